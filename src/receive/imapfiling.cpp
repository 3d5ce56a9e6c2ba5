// receive/imapfiling.cpp — filing a group of messages received over IMAP, durable before the
// server may remove them.
#include "receive/imapfiling.h"

#include "msgindex/headerscan.h"
#include "platform/breaksignal.h"
#include "platform/syncworker.h"
#include "receive/receivetext.h"
#include "report/failure.h"
#include "report/passheading.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// What a message in flight is called in messages: it has no name until it is filed.
constexpr const char* kInFlightName = "(message in flight)";

std::string inFlight(const ImapFiling& filing) {
    return filing.account->mailDir + kInFlightName;
}

void noteError(ImapFiling& filing, int error) {
    if (filing.storeError == 0 && error != 0) {
        filing.storeError = error;
    }
}

void drop(ImapReceived& r) {
    msgStoreClose(r.file);
    r.entry.reset();
}

void reportWriteFailure(ImapFiling& filing, int error) {
    reportFailure("   Unable to write temporary file %s for message : %s\n",
                  inFlight(filing).c_str(), std::strerror(error));
    noteError(filing, error);
}

bool chooseName(ImapFiling& filing, ImapReceived& r, const std::vector<std::string>& chosen) {
    const std::string& mailDir = filing.account->mailDir;
    MsgNameBase base = msgStoreNameBase(*r.entry);
    if (msgStoreChooseName(filing.folder, mailDir, base, chosen, r.name)) {
        return true;
    }
    reportFailure("   No free file name left for %s in its hour - message left on the server\n",
                  (mailDir + base.digits + "xx.pop").c_str());
    return false;
}

bool announce(ImapFiling& filing, const ImapReceived& r, bool sync) {
    std::string why;
    if (uidStateNoteFiling(*filing.record, r.key, r.name, r.file.size, r.file.checksum, why,
                           sync)) {
        return true;
    }
    reportFailure("   %s - nothing more is filed this pass; check the free space and the "
                  "permissions of the mail directory\n",
                  why.c_str());
    filing.recordFailed = true;
    return false;
}

// Gives the file its chosen name; a name taken since it was chosen gives way to the next free
// one, announced (and synced) on its own first. Returns false (reported) when the message
// stays on the server.
bool place(ImapFiling& filing, ImapReceived& r) {
    const std::string& mailDir = filing.account->mailDir;
    for (;;) {
        std::string path = mailDir + r.name;
        dbgTrace("Filing message as %s\n", path.c_str());
        int rc = msgStorePlace(r.file, path.c_str());
        if (rc == 0) {
            msgStoreNoteName(filing.folder, r.name.c_str());
            return true;
        }
        if (rc != EEXIST) {
            reportFailure("   Unable to file message as %s : %s\n", path.c_str(),
                          std::strerror(rc));
            noteError(filing, rc);
            return false;
        }
        msgStoreNoteName(filing.folder, r.name.c_str());
        if (!chooseName(filing, r, {}) || !announce(filing, r, true)) {
            return false;
        }
    }
}

// The placed messages from their names to their summaries: their index lines with one append,
// their summaries with one write, then each noted in the record.
std::vector<std::uint32_t> complete(ImapFiling& filing, std::vector<ImapReceived*>& filed) {
    std::vector<std::uint32_t> uids;
    if (filed.empty()) {
        return uids;
    }
    std::vector<const IndexEntry*> entries;
    for (ImapReceived* r : filed) {
        msgStoreClose(r->file);
        nameFiledEntry(*r->entry, r->name, filing.account->hostName);
        entries.push_back(r->entry.get());
    }
    // The files are in the mail directory already: lost index lines keep no message on the
    // server (brundel rebuilds the index from the files), but the pass says so.
    bool indexed = writeIndexEntries(filing.account->indexFile.c_str(), entries.data(),
                                     entries.size(), 0) == 0;
    filing.indexLineLost = filing.indexLineLost || !indexed;
    std::string summaries;
    for (ImapReceived* r : filed) {
        std::string summary =
            receiveSummaryLine(r->name.c_str(), r->entry->fromaddr, r->entry->subject);
        dbgTrace("%s", summary.c_str());
        summaries += summary;
    }
    passHeadingShow();
    std::fputs(summaries.c_str(), stdout);
    std::fflush(stdout);
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    for (ImapReceived* r : filed) {
        std::string why;
        uidStateNoteFiled(*filing.record, r->key, r->name, now, why);
        uids.push_back(r->uid);
        r->entry.reset();
    }
    return uids;
}

} // namespace

bool imapFilingOpen(ImapFiling& filing, MsgStoreFile& file) {
    if (msgStoreCreate(file, filing.account->mailDir)) {
        return true;
    }
    int error = errno != 0 ? errno : EIO;
    reportFailure("   Unable to open temporary file %s for message\n", inFlight(filing).c_str());
    noteError(filing, error);
    return false;
}

IndexEntryPtr imapFilingPrepare(ImapFiling& filing, MsgStoreFile& file) {
    if (int rc = msgStoreWriteOut(file); rc != 0) {
        reportWriteFailure(filing, rc);
        msgStoreClose(file);
        return nullptr;
    }
    dbgTrace("Received - now parsing and adding to index.\n");
    std::string why;
    IndexEntryPtr entry(headerScanFinish(file.header, inFlight(filing).c_str(),
                                         static_cast<long long>(file.size), why));
    if (!why.empty()) {
        reportFailure("%s", why.c_str());
    }
    if (entry == nullptr) {
        reportFailure("   Unable to parse file %s\n", inFlight(filing).c_str());
        msgStoreClose(file);
    }
    return entry;
}

std::vector<std::uint32_t> imapFilingCommit(ImapFiling& filing, std::vector<ImapReceived>& group) {
    std::vector<std::uint32_t> uids;
    if (group.empty()) {
        return uids;
    }
    // A break in here would leave messages half filed; nothing here waits for the server.
    breakHold();
    std::vector<SyncRequest> job;
    std::vector<int> syncOf(group.size(), -1);
    std::vector<std::string> chosen;
    for (std::size_t i = 0; i < group.size() && !filing.recordFailed; ++i) {
        ImapReceived& r = group[i];
        SyncRequest sync;
        if (int rc = msgStoreFinishAhead(r.file, sync); rc != 0) {
            reportWriteFailure(filing, rc);
            drop(r);
            continue;
        }
        if (!chooseName(filing, r, chosen) || !announce(filing, r, false)) {
            drop(r);
            continue;
        }
        chosen.push_back(r.name);
        syncOf[i] = static_cast<int>(job.size());
        job.push_back(sync);
    }
    // The announcements and the data go to disk in one job: a crash before the names are
    // given leaves nothing named, and after it the journal tells the next pass each file.
    SyncRequest journal;
    std::string why;
    bool written = !filing.recordFailed && !job.empty() &&
                   uidStateWriteJournal(*filing.record, journal, why);
    if (written) {
        job.push_back(journal);
    }
    // Side by side on the worker's threads: the file system commits many with one journal
    // commit.
    std::vector<int> outcome;
    if (written) {
        syncWorkerSubmit(filing.syncs, std::move(job));
        outcome = syncWorkerWait(filing.syncs);
    }
    if (!filing.recordFailed && !syncOf.empty() &&
        std::any_of(syncOf.begin(), syncOf.end(), [](int at) { return at >= 0; }) &&
        (!written || outcome.empty() ||
         !uidStateJournalSynced(*filing.record, outcome.back(), why))) {
        reportFailure("   %s - nothing more is filed this pass; check the free space and the "
                      "permissions of the mail directory\n",
                      why.c_str());
        filing.recordFailed = true;
    }
    std::string placedPath;
    for (std::size_t i = 0; i < group.size(); ++i) {
        ImapReceived& r = group[i];
        if (r.entry == nullptr || syncOf[i] < 0) {
            drop(r);
            continue;
        }
        int rc = filing.recordFailed ? 0 : outcome[static_cast<std::size_t>(syncOf[i])];
        if (filing.recordFailed || rc != 0) {
            if (rc != 0) {
                reportWriteFailure(filing, rc);
            }
            drop(r);
            continue;
        }
        if (!place(filing, r)) {
            drop(r);
            continue;
        }
        r.placed = true;
        placedPath = filing.account->mailDir + r.name;
    }
    int synced = placedPath.empty() ? 0 : msgStoreSyncDir(placedPath.c_str());
    std::vector<ImapReceived*> filed;
    for (ImapReceived& r : group) {
        if (!r.placed) {
            continue;
        }
        if (synced != 0) {
            // Not yet safe on disk: the name is taken back and the message left on the server,
            // so the next pass files it once, not a second time beside this copy.
            std::string path = filing.account->mailDir + r.name;
            reportFailure("   Unable to sync mail directory for %s : %s\n", path.c_str(),
                          std::strerror(synced));
            if (int undone = msgStoreUnplace(r.file, path.c_str()); undone != 0) {
                reportFailure("   Unable to remove %s again : %s\n", path.c_str(),
                              std::strerror(undone));
            }
            noteError(filing, synced);
            drop(r);
            continue;
        }
        filed.push_back(&r);
    }
    uids = complete(filing, filed);
    group.clear();
    breakRelease();
    return uids;
}
