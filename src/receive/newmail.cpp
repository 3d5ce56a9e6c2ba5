// receive/newmail.cpp — --check's count and --max-size's messages left on the server.
#include "receive/newmail.h"

#include "msgindex/headerscan.h"
#include "net/lineconnection.h"
#include "platform/atomicfile.h"
#include "platform/decimal.h"
#include "platform/fdread.h"
#include "platform/ownfile.h"
#include "platform/termtext.h"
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

// LIST: the size of every message, by number (sizes[n - 1]).
QuorbelExit askSizes(LineConnection& conn, std::int32_t count, std::vector<std::uint64_t>& sizes,
                     bool sent) {
    if (QuorbelExit rc = sent ? kExitOk : popSendLine(conn, "list"); rc != kExitOk) {
        return rc;
    }
    std::vector<std::string> lines;
    std::uint64_t total = 0;
    bool refused = false;
    QuorbelExit rc = receiveReadListing(conn, "LIST", kUidListingMost, lines, total, refused);
    if (rc != kExitOk) {
        return rc;
    }
    if (refused) {
        reportFailure("   LIST failed - the sizes of the messages are unknown; nothing fetched "
                      "this pass (try again without --check and --max-size)\n");
        return kExitList;
    }
    sizes.assign(static_cast<std::size_t>(count), 0);
    std::vector<bool> seen(static_cast<std::size_t>(count), false);
    std::size_t listed = 0;
    for (const std::string& line : lines) {
        std::int32_t number = 0;
        std::uint64_t size = 0;
        bool parsed = parseSizeLine(line, count, number, size);
        auto at = static_cast<std::size_t>(parsed ? number - 1 : 0);
        if (!parsed || seen[at]) {
            reportFailure("   The server's LIST line \"%s\" cannot be used - nothing fetched "
                          "this pass\n",
                          line.c_str());
            return kExitList;
        }
        seen[at] = true;
        sizes[at] = size;
        ++listed;
    }
    if (listed != static_cast<std::size_t>(count) || total != listed) {
        reportFailure("   The server's LIST names %llu messages, STAT %ld - nothing fetched "
                      "this pass\n",
                      static_cast<unsigned long long>(total), static_cast<long>(count));
        return kExitList;
    }
    return kExitOk;
}

// For --check: by number, whether the message was filed before, from the UIDL listing and
// the record read as it stands (an interrupted filing counts when its file is there whole).
QuorbelExit askFiledBefore(LineConnection& conn, const MailAccount& account, const KeepPolicy& keep,
                           std::int32_t count, std::vector<bool>& filed, bool sent) {
    filed.assign(static_cast<std::size_t>(count), false);
    if (QuorbelExit rc = sent ? kExitOk : popSendLine(conn, "uidl"); rc != kExitOk) {
        return rc;
    }
    std::vector<UidListEntry> listing;
    bool refused = false;
    std::string why;
    QuorbelExit rc = uidReadListing(conn, count, listing, refused, why);
    if (rc == kExitUidListing) {
        reportFailure("   The server's UIDL listing cannot be used (%s)\n", why.c_str());
    }
    if (rc != kExitOk) {
        return rc;
    }
    if (refused) {
        if (keep.keep) {
            reportFailure("   The server refuses UIDL, so --keep cannot tell new messages from "
                          "those filed before; check this server without --keep\n");
            return kExitUidListing;
        }
        return kExitOk; // no record: every message is new
    }
    UidState state;
    bool loaded = uidStateLoad(state, account.mailDir, account.server, account.user, why);
    uidStateClose(state);
    if (!loaded) {
        reportFailure("   %s - see quorbel(1)\n", why.c_str());
        return kExitUidRecord;
    }
    for (const UidUnsettled& u : state.unsettled) {
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
        std::string path = account.mailDir + u.name;
        if (uidFileChecksum(path.c_str(), size, crc) == 0 && size == u.size && crc == u.crc) {
            state.filed[u.uid] = UidFiled{0, u.name};
        }
    }
    for (std::size_t i = 0; i < listing.size(); ++i) {
        filed[i] = state.filed.count(listing[i].uid) != 0;
    }
    return kExitOk;
}

// TOP n 0 for the sender and the subject, as the user may see them.
QuorbelExit nameLargeMessage(LineConnection& conn, std::int32_t number, std::uint64_t size,
                             long long limit) {
    if (QuorbelExit sent = popSendLine(conn, "top %ld 0", static_cast<long>(number));
        sent != kExitOk) {
        return sent;
    }
    const char* reply = popGetLine(conn);
    if (reply == nullptr) {
        return popFailureExit(conn);
    }
    std::string who = "(the server refuses TOP: sender and subject unknown)";
    if (reply[0] == '+') {
        IndexEntryPtr entry(newIndexEntry());
        bool inHeader = true;
        for (;;) {
            const char* line = popGetLine(conn);
            if (line == nullptr) {
                return popFailureExit(conn);
            }
            if (std::strcmp(line, ".") == 0) {
                break;
            }
            std::string_view text = line[0] == '.' ? line + 1 : line;
            inHeader = inHeader && !isHeaderEnd(text);
            if (inHeader && entry != nullptr) {
                scanHeaderLine(*entry, text);
            }
        }
        who = "from ";
        const char* from = entry != nullptr && entry->fromaddr != nullptr ? entry->fromaddr : "";
        const char* subject = entry != nullptr && entry->subject != nullptr ? entry->subject : "";
        termAppendShown(who, from[0] != '\0' ? from : "(no sender)");
        who += ", subject \"";
        termAppendShown(who, subject);
        who += "\"";
    }
    passHeadingShow();
    std::printf("   Message %ld of %llu bytes is larger than --max-size=%lld, left on the "
                "server: %s\n",
                static_cast<long>(number), static_cast<unsigned long long>(size), limit,
                who.c_str());
    std::fflush(stdout);
    return kExitOk;
}

std::string largeFileFailure(const std::string& why) {
    return why + " - nothing filed this pass; remove the file to have every large message "
                 "named again";
}

} // namespace

QuorbelExit newMailCheck(LineConnection& conn, const MailAccount& account, const KeepPolicy& keep,
                         long long maxSize, std::int32_t count, NewMailCount& out, bool sentAhead) {
    out = NewMailCount{};
    if (count <= 0) {
        QuorbelExit rc = sentAhead ? receiveDropListing(conn, "LIST") : kExitOk;
        return rc == kExitOk && sentAhead ? receiveDropListing(conn, "UIDL") : rc;
    }
    std::vector<std::uint64_t> sizes;
    QuorbelExit rc = askSizes(conn, count, sizes, sentAhead);
    std::vector<bool> filed;
    if (rc == kExitOk) {
        rc = askFiledBefore(conn, account, keep, count, filed, sentAhead);
    } else if (sentAhead && passEndsWithQuit(rc)) {
        // The UIDL answer still on its way comes before the QUIT's.
        QuorbelExit dropped = receiveDropListing(conn, "UIDL");
        rc = dropped != kExitOk ? dropped : rc;
    }
    if (rc != kExitOk) {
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
    return kExitOk;
}

QuorbelExit newMailHoldLarge(LineConnection& conn, const MailAccount& account,
                             const KeepPolicy& keep, long long maxSize, const UidPass& uids,
                             std::int32_t count, std::vector<bool>& held, bool listSent) {
    held.clear();
    if (maxSize <= 0 || count <= 0) {
        return listSent ? receiveDropListing(conn, "LIST") : kExitOk;
    }
    std::vector<std::uint64_t> sizes;
    QuorbelExit rc = askSizes(conn, count, sizes, listSent);
    if (rc != kExitOk) {
        return rc;
    }
    std::string path = newMailLargeFileName(account.mailDir, account.server, account.user);
    std::set<std::string> namedBefore;
    std::string why;
    if (uids.active && !newMailLoadLarge(path, namedBefore, why)) {
        reportFailure("   %s\n", largeFileFailure(why).c_str());
        return kExitLargeRecord;
    }
    held.assign(static_cast<std::size_t>(count), false);
    std::set<std::string> named;
    std::time_t now = std::time(nullptr);
    for (std::int32_t number = 1; number <= count; ++number) {
        auto at = static_cast<std::size_t>(number - 1);
        if (sizes[at] <= static_cast<std::uint64_t>(maxSize) ||
            uidPassAction(uids, keep, number, now) != UidAction::fetch) {
            continue;
        }
        held[at] = true;
        std::string uid = uids.active ? uids.listing[at].uid : "";
        if (!uid.empty()) {
            named.insert(uid);
        }
        if (uid.empty() || namedBefore.count(uid) == 0) {
            rc = nameLargeMessage(conn, number, sizes[at], maxSize);
            if (rc != kExitOk) {
                return rc;
            }
        } else {
            dbgTrace("Message %ld is larger than --max-size, named before\n",
                     static_cast<long>(number));
        }
    }
    // Only ids still on the server and still held are kept: a message fetched once the limit
    // was raised, or gone, is named again should it come back too large.
    if (uids.active && named != namedBefore && !newMailSaveLarge(path, named, why)) {
        reportFailure("   %s\n", largeFileFailure(why).c_str());
        return kExitLargeRecord;
    }
    return kExitOk;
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
