// receive/receiveuid.cpp — unique ids in the receiving steps: listing, record, per-message action.
#include "receive/receiveuid.h"

#include "receive/receiveanswer.h"
#include "report/failure.h"
#include "store/groupfiling.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>
#include <sys/stat.h>

namespace {

ReceiveError recordFailure(const std::string& why, const char* advice) {
    reportFailure("   %s - nothing filed this pass; %s\n", why.c_str(), advice);
    return receiveFailed(ReceiveFailure::uidRecord);
}

constexpr const char* kDamageAdvice =
    "restore it from the backup of the mail directory, or remove it to have every message "
    "still on the server filed again (see quorbel(1))";
constexpr const char* kForeignAdvice =
    "nothing deleted; if you did not make it, another user may have put it there to have "
    "messages deleted unread: remove it and make the mail directory writable by you alone "
    "(see quorbel(1))";
constexpr const char* kWriteAdvice = kFilingWriteAdvice;

// Loads the record and settles the journal, once a pass (uidPassPrepare may have done it while
// the server worked out its answers). Returns no failure, or uidRecord (reported).
ReceiveError loadRecord(const MailAccount& account, UidPass& pass) {
    if (!pass.prepared) {
        uidPassPrepare(account, pass);
    }
    pass.prepared = false;
    if (pass.preparedWhy.empty()) {
        return {};
    }
    return recordFailure(pass.preparedWhy, pass.preparedAdvice);
}

// Loads the record, settles the journal and commits, keeping of the record only the ids in
// `pass.listing`. Returns no failure, or uidRecord (reported).
ReceiveError settleRecord(const MailAccount& account, UidPass& pass) {
    if (ReceiveError rc = loadRecord(account, pass); rc) {
        return rc;
    }
    std::string why;
    if (!uidStateCommit(pass.state, pass.listing, why)) {
        uidStateClose(pass.state);
        return recordFailure(why, kWriteAdvice);
    }
    return {};
}

// An empty mailbox: a record there (a server without UIDL has none) is emptied, after its
// journal is settled; none is made.
ReceiveError trimEmptyRecord(const MailAccount& account, UidPass& pass) {
    std::string base = account.mailDir + uidStateBaseName(account.server, account.user);
    struct stat st {};
    if (::lstat((base + ".uid").c_str(), &st) != 0 && ::lstat((base + ".jnl").c_str(), &st) != 0) {
        return {};
    }
    ReceiveError rc = settleRecord(account, pass);
    uidStateClose(pass.state);
    if (!rc) {
        dbgTrace("The mailbox is empty: the record of filed messages holds no id now\n");
    }
    return rc;
}

// Finds the ids the listing gives to more than one message, through a table of message numbers
// by the hash of their ids (some 4 bytes a message, where a map of the ids would take far more).
void noteRepeatedIds(UidPass& pass) {
    pass.repeated.clear();
    pass.deletesAccepted.clear();
    pass.seen.clear();
    pass.deleteWith.clear();
    pass.recorded.clear();
    std::int32_t count = uidListingCount(pass.listing);
    std::size_t size = 1024;
    while (size < static_cast<std::size_t>(count) * 2) {
        size *= 2;
    }
    std::vector<std::int32_t> first(size, 0); // the first message with an id, by its hash
    std::size_t mask = size - 1;
    for (std::int32_t number = 1; number <= count; ++number) {
        std::string_view uid = uidListingId(pass.listing, number);
        std::size_t at = std::hash<std::string_view>{}(uid) & mask;
        while (first[at] != 0 && uidListingId(pass.listing, first[at]) != uid) {
            at = (at + 1) & mask;
        }
        if (first[at] == 0) {
            first[at] = number;
            continue;
        }
        auto [entry, fresh] = pass.repeated.try_emplace(std::string(uid), 1);
        entry->second += 1;
    }
    for (const auto& [uid, n] : pass.repeated) {
        dbgTrace("The server lists %d messages with the id %s: each is fetched and compared, "
                 "and only one of identical copies is filed\n",
                 n, uid.c_str());
    }
}

// Whether a message filed in an earlier pass is deleted from the server at `now`: without
// --keep, or with --keep=DAYS once it was filed at least DAYS days before.
bool recordedGoes(const UidFiled& filed, const KeepPolicy& keep, std::int64_t now) {
    return !keep.keep ||
           (keep.keepDays >= 0 &&
            now - filed.filedAt >= static_cast<std::int64_t>(keep.keepDays) * kUidSecondsPerDay);
}

std::string uidOf(const UidPass& pass, std::int32_t number) {
    return std::string(uidListingId(pass.listing, number));
}

} // namespace

ReceiveError uidTakeOverRecord(const MailAccount& account, const std::string& formerServer) {
    std::string moved;
    std::string why;
    bool foreign = false;
    if (!uidStateTakeOver(account.mailDir, formerServer, account.server, account.user, moved, why,
                          foreign)) {
        return recordFailure(why, foreign ? kForeignAdvice : kDamageAdvice);
    }
    if (!moved.empty()) {
        dbgTrace("The record of filed messages of %s at %s is taken over from %s\n",
                 account.user.c_str(), account.server.c_str(), moved.c_str());
    }
    return {};
}

void uidPassPrepare(const MailAccount& account, UidPass& pass) {
    pass.prepared = true;
    pass.preparedWhy.clear();
    std::string why;
    if (!uidStateLoad(pass.state, account.mailDir, account.server, account.user, why)) {
        pass.preparedWhy = why;
        pass.preparedAdvice = pass.state.foreign ? kForeignAdvice : kDamageAdvice;
        return;
    }
    std::vector<UidSettled> settled;
    if (!uidStateRecover(pass.state, account.mailDir, account.indexFile, account.hostName,
                         static_cast<std::int64_t>(std::time(nullptr)), settled, why)) {
        pass.preparedWhy = why;
        pass.preparedAdvice = kForeignAdvice;
        return;
    }
    for (const UidSettled& s : settled) {
        dbgTrace("Interrupted filing of %s as %s: %s\n", s.uid.c_str(), s.name.c_str(),
                 !s.filed    ? "not filed, fetched again"
                 : s.indexed ? "filed, index line written now"
                             : "filed");
    }
}

ReceiveError uidPassBegin(PopClient& client, const MailAccount& account, const KeepPolicy& keep,
                          std::int32_t count, UidPass& pass, bool uidlSent) {
    pass.active = false;
    uidListingBegin(pass.listing, 0);
    // An empty mailbox has no id to ask about, but its record still forgets every id: a server
    // may give one of them to the next new message.
    if (count <= 0) {
        ReceiveError rc = uidlSent ? receiveDropListing(client, "UIDL") : ReceiveError{};
        return rc ? rc : trimEmptyRecord(account, pass);
    }
    if (!uidlSent) {
        popClientEnqueue(client, popCommand("uidl", PopAwaits::listing));
    }
    bool refused = false;
    std::string why;
    ReceiveError rc = uidReadListing(client, count, pass.listing, refused, why);
    if (rc.kind == ReceiveFailure::uidListing) {
        reportFailure("   The server's UIDL listing cannot be used (%s) - nothing filed or "
                      "deleted this pass; the messages stay on the server\n",
                      why.c_str());
    }
    if (rc) {
        return rc;
    }
    if (refused) {
        if (keep.keep) {
            reportFailure("   The server refuses UIDL, so --keep cannot tell new messages from "
                          "those filed before - nothing filed this pass; receive from this "
                          "server without --keep\n");
            return receiveFailed(ReceiveFailure::uidListing);
        }
        dbgTrace("The server does not answer UIDL: messages are filed and deleted without a "
                 "record of filed messages\n");
        return {};
    }
    rc = settleRecord(account, pass);
    if (rc) {
        return rc;
    }
    noteRepeatedIds(pass);
    pass.active = true;
    dbgTrace("Record of filed messages: %s\n", pass.state.recordPath.c_str());
    dbgTrace("%ld of %ld messages on the server were filed before\n",
             static_cast<long>(uidRecordSize(pass.state.filed)), static_cast<long>(count));
    return {};
}

ReceiveError uidReadListing(PopClient& client, std::int32_t count, UidListing& listing,
                            bool& refused, std::string& why) {
    // Nothing is sized by a count beyond what a pass takes: such a listing is read and dropped,
    // and refused for its length.
    bool taken = count >= 0 && static_cast<std::size_t>(count) <= kUidListingMost;
    uidListingBegin(listing, taken ? count : 0);
    std::string lineWhy;
    bool lineBad = false;
    std::uint64_t total = 0;
    ReceiveError rc = receiveReadListing(
        client, "UIDL",
        [&](std::string_view line) {
            if (taken && !lineBad && listing.lines < static_cast<std::size_t>(count)) {
                lineBad = !uidListingAdd(listing, line, lineWhy);
            }
        },
        total, refused);
    if (!rc && !refused && total > kUidListingMost) {
        rc = receiveReportListingLong("UIDL", total);
    } else if (!rc && !refused && total != static_cast<std::uint64_t>(count)) {
        why = "the listing's length (" + std::to_string(total) +
              ") differs from the message count (" + std::to_string(count) + ")";
        rc = receiveFailed(ReceiveFailure::uidListing);
    } else if (!rc && !refused && (lineBad || !uidListingEnd(listing, why))) {
        why = lineBad ? lineWhy : why;
        rc = receiveFailed(ReceiveFailure::uidListing);
    }
    if (rc || refused) {
        uidListingBegin(listing, 0);
    }
    return rc;
}

UidAction uidPassAction(const UidPass& pass, const KeepPolicy& keep, std::int32_t number,
                        std::int64_t now) {
    if (!pass.active) {
        return UidAction::fetch;
    }
    std::string_view uid = uidListingId(pass.listing, number);
    UidFiled found;
    if (!uidRecordFind(pass.state.filed, uid, found)) {
        return UidAction::fetch;
    }
    // An id given to several messages cannot tell which of them was filed: each is fetched
    // and compared with the recorded file before anything is deleted, and in the pass that
    // first files one of them, before any is left alone.
    bool repeated = !pass.repeated.empty() && pass.repeated.count(uid) != 0;
    if (repeated && pass.seen.count(uid) != 0) {
        return UidAction::fetch;
    }
    if (!recordedGoes(found, keep, now)) {
        return UidAction::leave;
    }
    return repeated ? UidAction::fetch : UidAction::remove;
}

bool uidRecordedGoes(const UidFiled& filed, const KeepPolicy& keep, std::int64_t now) {
    return recordedGoes(filed, keep, now);
}

bool uidDeletesNewlyFiled(const KeepPolicy& keep) {
    return !keep.keep || keep.keepDays == 0;
}

bool uidFilingIsCopy(UidFiling& filing, const MailAccount& account, const KeepPolicy& keep) {
    if (filing.pass == nullptr ||
        filing.pass->repeated.count(uidOf(*filing.pass, filing.number)) == 0) {
        return false;
    }
    UidPass& pass = *filing.pass;
    const std::string uid = uidOf(pass, filing.number);
    // The file an earlier pass filed is measured before this pass files a copy of its own.
    auto [recorded, first] = pass.recorded.try_emplace(uid);
    UidFiled filed;
    if (first && uidRecordFind(pass.state.filed, uid, filed)) {
        UidRecordedCopy& r = recorded->second;
        r.usable =
            uidOwnFileChecksum(account.mailDir + std::string(filed.name), r.size, r.crc) == 0;
        r.deletes = recordedGoes(filed, keep, static_cast<std::int64_t>(std::time(nullptr)));
    }
    std::vector<UidCopySeen>& seen = pass.seen[uid];
    for (const UidCopySeen& c : seen) {
        if (c.size == filing.size && c.crc == filing.crc) {
            filing.copy = !uidDeletesNewlyFiled(keep) ? UidCopyAction::keep
                          : c.filed                   ? UidCopyAction::deleteNow
                                                      : UidCopyAction::deleteWith;
            if (filing.copy == UidCopyAction::deleteWith) {
                pass.deleteWith.emplace(c.number, filing.number);
            }
            dbgTrace("Message %d is a copy of message %d (the same id, size and checksum) - not "
                     "filed again\n",
                     filing.number, c.number);
            return true;
        }
    }
    const UidRecordedCopy& r = recorded->second;
    if (r.usable && r.size == filing.size && r.crc == filing.crc) {
        filing.copy = r.deletes ? UidCopyAction::deleteNow : UidCopyAction::keep;
        dbgTrace("Message %d is a copy of the message filed before under its id (the same size "
                 "and checksum) - not filed again\n",
                 filing.number);
        return true;
    }
    seen.push_back({filing.number, filing.size, filing.crc, false});
    return false;
}

std::vector<std::int32_t> uidCopiesDeletedWith(UidPass& pass, std::int32_t number) {
    std::vector<std::int32_t> copies;
    auto [from, to] = pass.deleteWith.equal_range(number);
    for (auto it = from; it != to; ++it) {
        copies.push_back(it->second);
    }
    pass.deleteWith.erase(from, to);
    return copies;
}

void uidFilingDone(UidFiling& filing, const std::string& name) {
    if (filing.pass == nullptr) {
        return;
    }
    const std::string uid = uidOf(*filing.pass, filing.number);
    if (auto seen = filing.pass->seen.find(uid); seen != filing.pass->seen.end()) {
        for (UidCopySeen& c : seen->second) {
            c.filed = c.filed || c.number == filing.number;
        }
    }
    std::string why;
    // A lost closing line costs nothing: the next pass settles the filing from the file.
    if (!uidStateNoteFiled(filing.pass->state, uid, name,
                           static_cast<std::int64_t>(std::time(nullptr)), why)) {
        dbgTrace("%s\n", why.c_str());
    }
}

void uidDeleteAccepted(UidPass& pass, std::int32_t number) {
    if (!pass.active) {
        return;
    }
    const std::string uid = uidOf(pass, number);
    // An id given to several messages stands for the copies still there until the last of
    // them is deleted.
    auto repeated = pass.repeated.find(uid);
    if (repeated != pass.repeated.end() && ++pass.deletesAccepted[uid] < repeated->second) {
        return;
    }
    std::string why;
    // A lost line keeps the id recorded: the next pass deletes a reused id's message unread
    // only as earlier versions did.
    if (!uidStateNoteDeleted(pass.state, uid, why)) {
        dbgTrace("%s\n", why.c_str());
        return;
    }
    pass.deletesNoted = true;
}

bool uidDeletesAheadOfQuit(UidPass& pass, const std::vector<std::int32_t>& numbers) {
    if (!pass.active) {
        return true;
    }
    for (std::int32_t number : numbers) {
        uidDeleteAccepted(pass, number);
    }
    std::string why;
    if (!uidStateSyncJournal(pass.state, why)) {
        dbgTrace("%s - QUIT waits for the answers to the DELEs\n", why.c_str());
        return false;
    }
    return true;
}

ReceiveError uidQuitAnswered(const std::string& mailDir, const std::string& account,
                             const std::string& user) {
    std::string why;
    if (uidStateNoteQuit(mailDir, account, user, why)) {
        return {};
    }
    reportFailure("   %s - the ids of the messages deleted in this pass stay in the record, so a "
                  "new message the server gives one of them would be deleted unread; %s\n",
                  why.c_str(), kWriteAdvice);
    return receiveFailed(ReceiveFailure::uidRecord);
}

void uidPassEnd(UidPass& pass) {
    uidStateClose(pass.state);
    pass.active = false;
}
