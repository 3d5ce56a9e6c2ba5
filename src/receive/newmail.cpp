// receive/newmail.cpp — --check's count and --max-size's messages left on the server.
#include "receive/newmail.h"

#include "msgindex/headerscan.h"
#include "platform/atomicfile.h"
#include "platform/decimal.h"
#include "platform/fdread.h"
#include "platform/ownfile.h"
#include "platform/termtext.h"
#include "pop/popreply.h"
#include "pop/session.h"
#include "receive/receiveanswer.h"
#include "receive/receiveuid.h"
#include "report/failure.h"
#include "report/passheading.h"
#include "store/msgstore.h"
#include "store/uidlist.h"
#include "store/uidstate.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kLargeSuffix = ".big";
constexpr const char* kLargeTitle = "quorbel messages named as too large 1";

// One line of the LIST answer, "NUMBER SIZE".
bool parseSizeLine(std::string_view line, std::int32_t count, std::int32_t& number,
                   std::uint64_t& size) {
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) {
        return false;
    }
    std::string_view rest = line.substr(blank + 1);
    std::size_t end = rest.find(' ');
    std::uint64_t n = 0;
    if (!readDecimal(line.substr(0, blank), static_cast<std::uint64_t>(count), n) || n == 0 ||
        !readDecimal(rest.substr(0, end), kProgressSizeLimit, size)) {
        return false;
    }
    number = static_cast<std::int32_t>(n);
    return true;
}

// LIST: the size of every message, by number (sizes[n - 1]), each line taken as it comes.
ReceiveError askSizes(PopClient& client, std::int32_t count, std::vector<std::uint64_t>& sizes,
                      bool sent) {
    if (!sent) {
        popClientEnqueue(client, popCommand("list", PopAwaits::listing));
    }
    // Nothing is sized by a count beyond what a pass takes: its listing is read and refused.
    bool taken = count >= 0 && static_cast<std::size_t>(count) <= kUidListingMost;
    sizes.assign(taken ? static_cast<std::size_t>(count) : 0, 0);
    std::vector<bool> seen(sizes.size(), false);
    std::size_t listed = 0;
    std::string badLine;
    bool bad = false;
    std::uint64_t total = 0;
    bool refused = false;
    ReceiveError rc = receiveReadListing(
        client, "LIST",
        [&](std::string_view line) {
            if (bad || !taken) {
                return;
            }
            std::int32_t number = 0;
            std::uint64_t size = 0;
            bool parsed = parseSizeLine(line, count, number, size);
            auto at = static_cast<std::size_t>(parsed ? number - 1 : 0);
            if (!parsed || seen[at]) {
                bad = true;
                badLine = line;
                return;
            }
            seen[at] = true;
            sizes[at] = size;
            ++listed;
        },
        total, refused);
    if (rc) {
        return rc;
    }
    if (refused) {
        reportFailure("   LIST failed - the sizes of the messages are unknown; nothing fetched "
                      "this pass (try again without --check and --max-size)\n");
        return receiveFailed(ReceiveFailure::list);
    }
    if (total > kUidListingMost) {
        return receiveReportListingLong("LIST", total);
    }
    if (bad) {
        reportFailure("   The server's LIST line \"%s\" cannot be used - nothing fetched "
                      "this pass\n",
                      badLine.c_str());
        return receiveFailed(ReceiveFailure::list);
    }
    if (!taken || listed != static_cast<std::size_t>(count) || total != listed) {
        reportFailure("   The server's LIST names %llu messages, STAT %ld - nothing fetched "
                      "this pass\n",
                      static_cast<unsigned long long>(total), static_cast<long>(count));
        return receiveFailed(ReceiveFailure::list);
    }
    return {};
}

// For --check: by number, whether the message was filed before, from the UIDL listing and
// the record read as it stands (an interrupted filing counts when its file is there whole).
ReceiveError askFiledBefore(PopClient& client, const MailAccount& account, const KeepPolicy& keep,
                            std::int32_t count, std::vector<bool>& filed, bool sent) {
    filed.assign(static_cast<std::size_t>(count), false);
    if (!sent) {
        popClientEnqueue(client, popCommand("uidl", PopAwaits::listing));
    }
    UidListing listing;
    bool refused = false;
    std::string why;
    ReceiveError rc = uidReadListing(client, count, listing, refused, why);
    if (rc.kind == ReceiveFailure::uidListing) {
        reportFailure("   The server's UIDL listing cannot be used (%s)\n", why.c_str());
    }
    if (rc) {
        return rc;
    }
    if (refused) {
        if (keep.keep) {
            reportFailure("   The server refuses UIDL, so --keep cannot tell new messages from "
                          "those filed before; check this server without --keep\n");
            return receiveFailed(ReceiveFailure::uidListing);
        }
        return {}; // no record: every message is new
    }
    UidState state;
    if (ReceiveError loaded = newMailLoadFiled(account, state)) {
        return loaded;
    }
    for (std::int32_t n = 1; n <= uidListingCount(listing); ++n) {
        filed[static_cast<std::size_t>(n - 1)] = uidRecordHas(state.filed, uidListingId(listing, n));
    }
    return {};
}

// What came of a TOP answer.
enum class TopEnd {
    whole,   // the header and its end, or the whole message
    refused, // -ERR
    lost,    // out of step (reported): nothing read from here on can be matched to its command
};

// The header and its size as the answer to TOP came: counted as a RETR text is (dots and two
// octets a line end, so no honest count of the message is larger), and strictly (neither the
// dots nor the CRs, so no honest count of the message is smaller).
struct TopText {
    HeaderScan scan;
    std::uint64_t received = 0;
    std::uint64_t strict = 0;
    bool headerEnded = false; // the empty line that ends the header came
};

// The TOP answer of message `number` cannot be matched to its command any more, for `why`.
void reportTopOutOfStep(std::int32_t number, const std::string& why) {
    reportFailure("   The server's answer to TOP %ld 0 %s: the server does not dot-stuff TOP "
                  "answers, so its answers are out of step with the commands - nothing is filed "
                  "or deleted in this pass, and later passes name large messages without asking "
                  "TOP; tell the server's administrator\n",
                  static_cast<long>(number), why.c_str());
}

// Reads the text of a TOP answer up to its end line, dot-stuffing undone, into `top`, held to
// the rules of a RETR text: the message's size by LIST (`size`) bounds it, and an answer that
// ends before the header's end and short of that size was ended early by a line "." the server
// did not stuff (a header cannot end there honestly). Nothing may follow the end line unasked.
// Returns no failure with `end` whole or lost (reported), or a transport failure.
ReceiveError readTopText(PopClient& client, std::int32_t number, std::uint64_t size, TopText& top,
                         TopEnd& end) {
    end = TopEnd::lost;
    bool lineEmpty = true;
    for (;;) {
        PopTextPiece text;
        if (!popClientPiece(client, text)) {
            return receiveDialogue(client.failure);
        }
        if (text.ended) {
            break;
        }
        std::string_view piece = text.bytes;
        bool lineEnded = text.lineEnded;
        top.received += text.wire;
        top.strict += piece.size() + (lineEnded ? 1 : 0);
        if (top.strict > size) {
            reportTopOutOfStep(number, "runs past the " + std::to_string(size) +
                                           " octets LIST gave the message");
            popClientAbandon(client);
            return {};
        }
        lineEmpty = lineEmpty && piece.empty();
        if (!top.headerEnded) {
            headerScanFeed(top.scan, piece);
            if (lineEnded) {
                headerScanFeed(top.scan, "\r\n");
            }
        }
        if (lineEnded) {
            top.headerEnded = top.headerEnded || lineEmpty;
            lineEmpty = true;
        }
    }
    if (!top.headerEnded && top.received < size) {
        reportTopOutOfStep(number, "ended inside the message's header, after " +
                                       std::to_string(top.received) + " of the " +
                                       std::to_string(size) + " octets LIST gave it");
        popClientAbandon(client);
        return {};
    }
    if (popClientUnasked(client)) {
        reportTopOutOfStep(number, "was followed by lines nothing asked for");
        popClientAbandon(client);
        return {};
    }
    end = TopEnd::whole;
    return {};
}

// "from SENDER, subject "SUBJECT"" of a header read, as the user may see them.
std::string senderAndSubject(HeaderScan& scan) {
    std::string why;
    IndexEntryPtr entry(scan.entry != nullptr ? headerScanFinish(scan, "", 0, why) : nullptr);
    const char* from = entry != nullptr && entry->fromaddr != nullptr ? entry->fromaddr : "";
    const char* subject = entry != nullptr && entry->subject != nullptr ? entry->subject : "";
    std::string who = "from ";
    termAppendShown(who, from[0] != '\0' ? from : "(no sender)");
    who += ", subject \"";
    termAppendShown(who, subject);
    who += "\"";
    return who;
}

// Names message `number`, left on the server for its size: with TOP n 0 its sender and
// subject, unless `askTop` is false (the account's notes say its TOP answers cannot be
// trusted). Returns no failure, outOfStep (reported, the notes told) or a transport failure.
ReceiveError nameLargeMessage(PopClient& client, std::int32_t number, std::uint64_t size,
                              long long limit, AccountNotes& notes) {
    std::string who = "(sender and subject not asked: this server's TOP answers are not "
                      "dot-stuffed)";
    if (!notes.topUnstuffed) {
        PopAnswer answer;
        if (!popClientExchange(
                client, popCommand("top " + std::to_string(number) + " 0", PopAwaits::text, number),
                answer)) {
            return receiveDialogue(client.failure);
        }
        TopEnd end = answer.kind == PopReplyKind::err ? TopEnd::refused : TopEnd::lost;
        TopText top;
        if (answer.kind == PopReplyKind::other) {
            receiveReportOutOfStep(answer.reply, ("TOP " + std::to_string(number) + " 0").c_str());
            popClientAbandon(client);
        } else if (answer.kind == PopReplyKind::ok) {
            // Out of memory for the entry: the answer is still read, its header unscanned.
            top.scan.done = !headerScanBegin(top.scan);
            if (ReceiveError rc = readTopText(client, number, size, top, end); rc) {
                return rc;
            }
        }
        if (end == TopEnd::lost) {
            notes.topUnstuffed = true;
            notes.changed = true;
            return receiveFailed(ReceiveFailure::outOfStep);
        }
        who = end == TopEnd::whole ? senderAndSubject(top.scan)
                                   : "(the server refuses TOP: sender and subject unknown)";
    }
    passHeadingShow();
    std::printf("   Message %ld of %llu bytes is larger than --max-size=%lld, left on the "
                "server: %s\n",
                static_cast<long>(number), static_cast<unsigned long long>(size), limit,
                who.c_str());
    std::fflush(stdout);
    return {};
}

std::string largeFileFailure(const std::string& why) {
    return why + " - nothing filed this pass; remove the file to have every large message "
                 "named again";
}

} // namespace

ReceiveError newMailLoadFiled(const MailAccount& account, UidState& state) {
    std::string why;
    bool loaded = uidStateLoad(state, account.mailDir, account.server, account.user, why);
    uidStateClose(state);
    if (!loaded) {
        reportFailure("   %s - see quorbel(1)\n", why.c_str());
        return receiveFailed(ReceiveFailure::uidRecord);
    }
    for (const UidUnsettled& u : state.unsettled) {
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
        std::string path = account.mailDir + u.name;
        if (uidFileChecksum(path.c_str(), size, crc) == 0 && size == u.size && crc == u.crc) {
            uidRecordPut(state.filed, u.uid, 0, u.name);
        }
    }
    return {};
}

ReceiveError newMailCheck(PopClient& client, const MailAccount& account, const KeepPolicy& keep,
                          long long maxSize, std::int32_t count, NewMailCount& out,
                          bool sentAhead) {
    out = NewMailCount{};
    if (count <= 0) {
        ReceiveError rc = sentAhead ? receiveDropListing(client, "LIST") : ReceiveError{};
        return !rc && sentAhead ? receiveDropListing(client, "UIDL") : rc;
    }
    std::vector<std::uint64_t> sizes;
    ReceiveError rc = askSizes(client, count, sizes, sentAhead);
    std::vector<bool> filed;
    if (!rc) {
        rc = askFiledBefore(client, account, keep, count, filed, sentAhead);
    } else if (sentAhead && client.state != PopState::closed) {
        // The UIDL answer still on its way comes before the QUIT's.
        ReceiveError dropped = receiveDropListing(client, "UIDL");
        rc = dropped ? dropped : rc;
    }
    if (rc) {
        return rc;
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        bool tooLarge = maxSize > 0 && sizes[i] > static_cast<std::uint64_t>(maxSize);
        if (!filed[i] && !tooLarge) {
            ++out.messages;
            out.bytes += sizes[i];
        }
    }
    dbgTrace("%lld new messages, %llu bytes\n", static_cast<long long>(out.messages),
             static_cast<unsigned long long>(out.bytes));
    return {};
}

ReceiveError newMailHoldLarge(PopClient& client, const MailAccount& account, const KeepPolicy& keep,
                              long long maxSize, const UidPass& uids, std::int32_t count,
                              std::vector<bool>& held, AccountNotes& notes, bool listSent) {
    held.clear();
    if (maxSize <= 0 || count <= 0) {
        return listSent ? receiveDropListing(client, "LIST") : ReceiveError{};
    }
    std::vector<std::uint64_t> sizes;
    ReceiveError rc = askSizes(client, count, sizes, listSent);
    if (rc) {
        return rc;
    }
    std::string path = newMailLargeFileName(account.mailDir, account.server, account.user);
    std::set<std::string> namedBefore;
    std::string why;
    if (uids.active && !newMailLoadLarge(path, namedBefore, why)) {
        reportFailure("   %s\n", largeFileFailure(why).c_str());
        return receiveFailed(ReceiveFailure::largeRecord);
    }
    held.assign(static_cast<std::size_t>(count), false);
    std::set<std::string> named;
    std::time_t now = std::time(nullptr);
    bool topAsked = false;
    for (std::int32_t number = 1; number <= count; ++number) {
        auto at = static_cast<std::size_t>(number - 1);
        if (sizes[at] <= static_cast<std::uint64_t>(maxSize) ||
            uidPassAction(uids, keep, number, now) != UidAction::fetch) {
            continue;
        }
        held[at] = true;
        std::string uid = uids.active ? std::string(uidListingId(uids.listing, number)) : "";
        if (!uid.empty()) {
            named.insert(uid);
        }
        if (uid.empty() || namedBefore.count(uid) == 0) {
            topAsked = topAsked || !notes.topUnstuffed;
            rc = nameLargeMessage(client, number, sizes[at], maxSize, notes);
            if (rc) {
                return rc;
            }
        } else {
            dbgTrace("Message %ld is larger than --max-size, named before\n",
                     static_cast<long>(number));
        }
    }
    // A TOP answer may have ended early without a sign: nothing is fetched before the dialogue
    // is proven in step.
    if (topAsked) {
        rc = receiveProveInStep(client);
        if (rc.kind == ReceiveFailure::outOfStep) {
            notes.topUnstuffed = true;
            notes.changed = true;
        }
        if (rc) {
            return rc;
        }
    }
    // Only ids still on the server and still held are kept: a message fetched once the limit
    // was raised, or gone, is named again should it come back too large.
    if (uids.active && named != namedBefore && !newMailSaveLarge(path, named, why)) {
        reportFailure("   %s\n", largeFileFailure(why).c_str());
        return receiveFailed(ReceiveFailure::largeRecord);
    }
    return {};
}

bool newMailHeld(const std::vector<bool>& held, std::int32_t number) {
    return number >= 1 && static_cast<std::size_t>(number) <= held.size() &&
           held[static_cast<std::size_t>(number - 1)];
}

std::string newMailLargeFileName(const std::string& mailDir, const std::string& server,
                                 const std::string& user) {
    return mailDir + uidStateBaseName(server, user) + kLargeSuffix;
}

bool newMailLoadLarge(const std::string& path, std::set<std::string>& ids, std::string& why) {
    ids.clear();
    struct stat st {};
    OwnFileDoubt doubt = OwnFileDoubt::none;
    int fd = ownFileOpen(path.c_str(), O_RDONLY, 0, {}, st, doubt);
    if (fd < 0 && doubt == OwnFileDoubt::none) {
        if (errno == ENOENT) {
            return true;
        }
        why = "Unable to read " + path + " : " + std::strerror(errno);
        return false;
    }
    if (fd < 0) {
        why = path + " is not a file of your own that only you may write - refused";
        return false;
    }
    std::string text;
    ReadAllEnd ended = readAll(fd, text, kUidListingMost * (kUidLongest + 1));
    int error = errno;
    ::close(fd);
    if (ended == ReadAllEnd::failed) {
        why = "Unable to read " + path + " : " + std::strerror(error);
        return false;
    }
    if (ended == ReadAllEnd::tooLarge) {
        why = path + " is longer than any such file - refused";
        return false;
    }
    std::string_view rest = text;
    bool first = true;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            why = path + " ends in the middle of a line - damaged";
            return false;
        }
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (first ? line != kLargeTitle : !uidIsValid(line)) {
            why = path + " does not read as a list of message ids - damaged";
            return false;
        }
        if (!first) {
            ids.emplace(line);
        }
        first = false;
    }
    return true;
}

bool newMailSaveLarge(const std::string& path, const std::set<std::string>& ids, std::string& why) {
    std::string text = std::string(kLargeTitle) + "\n";
    for (const std::string& id : ids) {
        text += id + "\n";
    }
    int rc = atomicReplace(path, text, AtomicReplaceRule{kUidFileMode});
    if (rc != 0) {
        why = "Unable to write " + path + " : " + std::strerror(rc);
        return false;
    }
    return true;
}
