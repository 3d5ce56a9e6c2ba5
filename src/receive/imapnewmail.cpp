// receive/imapnewmail.cpp — --check's count and --max-size's messages over IMAP.
#include "receive/imapnewmail.h"

#include "msgindex/headerscan.h"
#include "msgindex/indexentry.h"
#include "platform/termtext.h"
#include "receive/newmail.h"
#include "report/failure.h"
#include "report/passheading.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <cstdio>
#include <map>
#include <string>

namespace {

// The header fields of the messages being named, by the order their texts came.
struct Headers {
    // Cleared by headerBegin and filled by headerBytes, so it has to be copied to `byUid` before
    // the next text begins.
    std::string text;                 // of the response being read
    std::map<std::uint32_t, std::string> byUid;
};

void headerBegin(void* context, const ImapBodyStart&) {
    static_cast<Headers*>(context)->text.clear();
}

// A text may come in several pieces, and the limit holds for their sum: were it 100 with 90 bytes
// held, a piece of 30 would add 10. The inner minimum keeps the unsigned subtraction from
// wrapping.
void headerBytes(void* context, std::string_view bytes) {
    std::string& text = static_cast<Headers*>(context)->text;
    // Two fields need no more; a server that sends more is not believed further.
    text.append(bytes.substr(0, kImapHeaderFieldsMost - std::min(text.size(),
                                                                  kImapHeaderFieldsMost)));
}

// "from ADDRESS, subject "SUBJECT"" as the user may see them, from the header fields' lines.
std::string senderAndSubject(const std::string& fields) {
    // Without an entry the loop is skipped and the result is the same as for empty fields: from
    // (no sender), subject "".
    IndexEntryPtr entry(newIndexEntry());
    std::size_t start = 0;
    while (entry != nullptr && start < fields.size()) {
        // The last line may lack its newline; it then runs to the end of the text, and `start` is
        // set there to end the loop.
        std::size_t end = fields.find('\n', start);
        std::string_view line(fields.data() + start,
                              (end == std::string::npos ? fields.size() : end) - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (isHeaderEnd(line)) {
            break;
        }
        scanHeaderLine(*entry, line);
        start = end == std::string::npos ? fields.size() : end + 1;
    }
    std::string who = "from ";
    // A field that was not found may be null, which must not reach the test of its first character
    // below.
    const char* from = entry != nullptr && entry->fromaddr != nullptr ? entry->fromaddr : "";
    const char* subject = entry != nullptr && entry->subject != nullptr ? entry->subject : "";
    termAppendShown(who, from[0] != '\0' ? from : "(no sender)");
    who += ", subject \"";
    termAppendShown(who, subject);
    who += "\"";
    return who;
}

std::string largeFileFailure(const std::string& why) {
    return why + " - nothing filed this pass; remove the file to have every large message "
                 "named again";
}

} // namespace

ReceiveError imapNewMailCheck(const ImapReceiveSettings& settings, std::uint32_t validity,
                             const std::vector<ImapListed>& listed, NewMailCount& out) {
    // Reset first, so a record that cannot be loaded leaves a count of zero, not an older one.
    out = NewMailCount{};
    const MailAccount& a = settings.account;
    UidState state;
    if (ReceiveError loaded = newMailLoadFiled(a, state)) {
        return loaded;
    }
    for (const ImapListed& m : listed) {
        // A limit of zero or less means none. With a limit of 1000, a message of 1000 bytes is
        // counted and one of 1001 is not; imapHoldLarge draws the line at the same size.
        bool tooLarge = settings.maxSize > 0 && m.size > static_cast<std::uint64_t>(settings.maxSize);
        if (!m.deleted && !tooLarge && !uidRecordHas(state.filed, imapRecordKey(validity, m.uid))) {
            ++out.messages;
            out.bytes += m.size;
        }
    }
    dbgTrace("%lld new messages, %llu bytes\n", static_cast<long long>(out.messages),
             static_cast<unsigned long long>(out.bytes));
    return {};
}

ReceiveError imapHoldLarge(ImapClient& client, const ImapReceiveSettings& settings,
                          const UidState& record, std::uint32_t validity,
                          const std::vector<ImapListed>& listed, std::set<std::uint32_t>& held) {
    // Whatever an earlier call held is forgotten, also when there is no limit now.
    held.clear();
    if (settings.maxSize <= 0) {
        return {};
    }
    const MailAccount& a = settings.account;
    std::string path = newMailLargeFileName(a.mailDir, a.server, a.user);
    std::set<std::string> namedBefore;
    std::string why;
    // Loaded before any header is asked for, so a list that cannot be read costs no exchange with
    // the server.
    if (!newMailLoadLarge(path, namedBefore, why)) {
        reportFailure("   %s\n", largeFileFailure(why).c_str());
        return receiveFailed(ReceiveFailure::largeRecord);
    }
    std::set<std::string> named;
    std::vector<std::uint32_t> toName;
    // Keyed by UID because the lines are printed after the fetches. The number is the place in
    // `listed` counted from 1: the third message listed is number 3.
    std::map<std::uint32_t, std::pair<std::size_t, std::uint64_t>> place; // number, size
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const ImapListed& m = listed[i];
        std::string key = imapRecordKey(validity, m.uid);
        if (m.size <= static_cast<std::uint64_t>(settings.maxSize) || m.deleted ||
            uidRecordHas(record.filed, key)) {
            continue;
        }
        // Every large message is held and kept in `named`, but only one not named in an earlier
        // pass goes to `toName`. A message named before is thus left on the server without a
        // second line.
        held.insert(m.uid);
        named.insert(key);
        place[m.uid] = {i + 1, m.size};
        if (namedBefore.count(key) == 0) {
            toName.push_back(m.uid);
        } else {
            dbgTrace("UID %u is larger than --max-size, named before\n", m.uid);
        }
    }
    if (!toName.empty()) {
        Headers headers;
        // The sink points to the local `headers`, so it must be taken out again before this
        // function returns.
        client.sink = ImapTextSink{&headers, headerBegin, headerBytes, nullptr};
        // All header requests are queued before any answer is read, so they need not wait for one
        // another.
        std::vector<std::uint32_t> ids;
        for (std::uint32_t uid : toName) {
            ids.push_back(imapEnqueueHeader(client, uid));
        }
        std::size_t done = 0;
        // Each finished command is counted without comparing its id, so no other command should be
        // pending on entry. A failed or idle client ends the wait early, since no further answer
        // would come.
        while (done < ids.size()) {
            ImapClientEvent event = imapNext(client);
            if (event.kind == ImapClientEventKind::failed ||
                event.kind == ImapClientEventKind::idle) {
                break;
            }
            // A server may also send a FETCH response unasked, for changed flags for example;
            // without a UID or a body it has no header to keep.
            if (event.kind == ImapClientEventKind::fetched && event.fetch->hasUid &&
                !event.fetch->bodies.empty()) {
                headers.byUid[event.fetch->uid] = headers.text;
            } else if (event.kind == ImapClientEventKind::done) {
                ++done;
                imapForget(client, event.command->id);
            }
        }
        client.sink = ImapTextSink{};
        // A broken connection is left for the caller to find in `client.failure`. The list is not
        // saved, so the messages not yet printed here are named in a later pass.
        if (client.failure.kind != ImapFailure::none) {
            return {};
        }
        for (std::uint32_t uid : toName) {
            // A command can finish without having brought a header, as when the message has gone
            // meanwhile; the message is still named, by its number and size.
            auto fields = headers.byUid.find(uid);
            std::string who = fields == headers.byUid.end()
                                  ? "(its header could not be had: sender and subject unknown)"
                                  : senderAndSubject(fields->second);
            passHeadingShow();
            std::printf("   Message %ld of %llu bytes is larger than --max-size=%lld, left on the "
                        "server: %s\n",
                        static_cast<long>(place[uid].first),
                        static_cast<unsigned long long>(place[uid].second), settings.maxSize,
                        who.c_str());
        }
        std::fflush(stdout);
    }
    // Only ids still on the server and still held are kept: a message fetched once the limit
    // was raised, or gone, is named again should it come back too large.
    if (named != namedBefore && !newMailSaveLarge(path, named, why)) {
        reportFailure("   %s\n", largeFileFailure(why).c_str());
        return receiveFailed(ReceiveFailure::largeRecord);
    }
    return {};
}
