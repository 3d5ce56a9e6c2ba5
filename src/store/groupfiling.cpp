// store/groupfiling.cpp — filing a group of messages: names announced, syncs together, names
// given, the folder synced, the index lines.
#include "store/groupfiling.h"

#include "msgindex/indexentry.h"
#include "platform/breaksignal.h"
#include "report/failure.h"
#include "report/passheading.h"
#include "store/msgname.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Every name of the message's hour is taken.
void reportNoFreeName(const std::string& mailDir, const MsgNameBase& base) {
    reportFailure("   No free file name left for %s in its hour - message left on the server\n",
                  (mailDir + base.digits + "xx.pop").c_str());
}

void reportUnwritten(const std::string& mailDir, int error) {
    reportFailure("   Unable to write temporary file %s for message : %s\n",
                  (mailDir + kInFlightName).c_str(), std::strerror(error));
}

// The name the message is to get, announced in the journal: on disk at once with `sync`,
// otherwise held for the group's one write. Returns false (said) when the journal took no line:
// the message must then not be placed. True without a record.
bool announce(FilingPlace& place, const FilingMessage& m, const std::string& name, bool sync) {
    if (place.record == nullptr) {
        return true;
    }
    std::string why;
    if (!uidStateNoteFiling(*place.record, m.uid, name, m.size, m.crc, why, sync)) {
        reportFailure("   %s - message left on the server; %s\n", why.c_str(), kFilingWriteAdvice);
        return false;
    }
    return true;
}

// The announcements of `messages` could not be put on disk, for `why`.
void reportAnnouncedLost(const std::string& why, std::size_t messages) {
    reportFailure("   %s - %s left on the server; %s\n", why.c_str(),
                  messages == 1 ? "message" : "messages", kFilingWriteAdvice);
}

// Gives the message's file its chosen name; a name taken since it was chosen gives way to the
// next free one, announced on its own first. Returns 0, or the errno of the failure (said; -1
// when no name is left, -2 when the journal failed): the message then stays on the server.
int place(FilingMessage& m, FilingPlace& where) {
    const std::string& mailDir = *where.mailDir;
    for (;;) {
        dbgTrace("Filing message as %s%s\n", mailDir.c_str(), m.name.c_str());
        int rc = msgStorePlace(m.file, *where.folder, mailDir, m.name);
        if (rc == 0) {
            msgStoreNoteName(*where.folder, m.name.c_str());
            return 0;
        }
        if (rc != EEXIST) {
            reportFailure("   Unable to file message as %s : %s\n", (mailDir + m.name).c_str(),
                          std::strerror(rc));
            return rc;
        }
        // Taken since it was chosen: the choice passes over it from now on (and traces it).
        msgStoreNoteName(*where.folder, m.name.c_str());
        MsgNameBase base = msgStoreNameBase(*m.entry);
        if (!msgStoreChooseName(*where.folder, mailDir, base, {}, m.name)) {
            reportNoFreeName(mailDir, base);
            return -1;
        }
        if (!announce(where, m, m.name, true)) {
            return -2;
        }
    }
}

// The outcome of sync `at` of the group's job.
int syncOutcome(const GroupFiling& g, int at) {
    if (at < 0) {
        return 0;
    }
    return static_cast<std::size_t>(at) < g.outcome.size() ? g.outcome[static_cast<std::size_t>(at)]
                                                           : EIO;
}

void noteError(int& first, int error) {
    first = first != 0 ? first : error;
}

// The index lines of the filed messages, with one append; the pass's waiting date line goes
// first, before anything the index may say, as their summaries follow in any case.
void writeIndexLines(const std::vector<FilingMessage*>& filed, FilingPlace& where,
                     GroupOutcome& out) {
    if (filed.empty()) {
        return;
    }
    passHeadingShow();
    std::vector<const IndexEntry*> entries;
    for (const FilingMessage* m : filed) {
        entries.push_back(m->entry.get());
    }
    // The message files are in the mail directory already: lost index lines do not keep the
    // messages on the server (brundel rebuilds the index from the files), but the pass says so.
    IndexError lost = writeIndexEntries(where.indexFile->c_str(), entries.data(), entries.size(), 0);
    if (lost) {
        reportWords(lost.words, lost.words);
    }
    out.indexLineLost = static_cast<bool>(lost);
}

} // namespace

void filingDrop(FilingMessage& message) {
    msgStoreClose(message.file);
    message.entry.reset();
}

bool groupClose(GroupFiling& g, std::vector<FilingMessage>& messages, FilingPlace& where,
                bool deletesGo, bool background) {
    const std::string& mailDir = *where.mailDir;
    breakHold();
    g = GroupFiling{};
    g.messages = std::move(messages);
    messages.clear();
    g.deletesGo = deletesGo;
    std::vector<SyncRequest> job;
    std::vector<std::string> chosen;
    bool announced = true;
    for (FilingMessage& m : g.messages) {
        g.syncOf.push_back(-1);
        SyncRequest sync;
        int rc = msgStoreFinishAhead(m.file, sync);
        if (rc != 0) {
            reportUnwritten(mailDir, rc);
            noteError(g.storeError, rc);
            filingDrop(m);
            continue;
        }
        MsgNameBase base = msgStoreNameBase(*m.entry);
        if (!msgStoreChooseName(*where.folder, mailDir, base, chosen, m.name)) {
            reportNoFreeName(mailDir, base);
            filingDrop(m);
            continue;
        }
        chosen.push_back(m.name);
        announced = announced && announce(where, m, m.name, false);
        g.syncOf.back() = static_cast<int>(job.size());
        job.push_back(sync);
    }
    if (announced && where.record != nullptr) {
        std::string why;
        SyncRequest sync;
        if (uidStateWriteJournal(*where.record, sync, why)) {
            job.push_back(sync);
            g.journalSync = static_cast<int>(job.size()) - 1;
        } else {
            reportAnnouncedLost(why, job.size());
            announced = false;
        }
    }
    if (!announced) {
        for (FilingMessage& m : g.messages) {
            filingDrop(m);
        }
        job.clear();
        g.journalSync = -1;
        std::fill(g.syncOf.begin(), g.syncOf.end(), -1);
    }
    g.active = true;
    g.background = background && !job.empty();
    if (g.background) {
        syncWorkerSubmit(*where.worker, std::move(job));
    } else {
        g.outcome = syncRun(job);
    }
    breakRelease();
    return announced;
}

bool groupSynced(GroupFiling& g, FilingPlace& where, bool wait) {
    if (!g.active) {
        return false;
    }
    if (g.background) {
        if (wait) {
            g.outcome = syncWorkerWait(*where.worker);
        } else if (!syncWorkerDone(*where.worker, g.outcome)) {
            return false;
        }
        g.background = false;
    }
    return true;
}

void groupFinish(GroupFiling& g, FilingPlace& where, GroupOutcome& out) {
    const std::string& mailDir = *where.mailDir;
    out = GroupOutcome{};
    out.deletesGo = g.deletesGo;
    out.storeError = g.storeError; // the pass ends after the group's good messages got DELEs
    for (std::size_t i = 0; i < g.messages.size(); ++i) {
        FilingMessage& m = g.messages[i];
        int rc = syncOutcome(g, g.syncOf[i]);
        if (m.entry != nullptr && rc != 0) {
            reportUnwritten(mailDir, rc);
            noteError(out.storeError, rc);
            filingDrop(m);
        }
    }
    std::size_t announcedCount = static_cast<std::size_t>(
        std::count_if(g.syncOf.begin(), g.syncOf.end(), [](int at) { return at >= 0; }));
    std::string why;
    if (where.record != nullptr &&
        !uidStateJournalSynced(*where.record, syncOutcome(g, g.journalSync), why)) {
        reportAnnouncedLost(why, announcedCount);
        out.recordFailed = true;
        for (FilingMessage& m : g.messages) {
            filingDrop(m);
        }
    }
    bool anyPlaced = false;
    for (FilingMessage& m : g.messages) {
        if (m.entry == nullptr) {
            continue;
        }
        int rc = place(m, where);
        if (rc != 0) {
            out.recordFailed = out.recordFailed || rc == -2;
            if (rc > 0) {
                noteError(out.storeError, rc);
            }
            filingDrop(m);
            continue;
        }
        m.placed = true;
        anyPlaced = true;
    }
    // Once for the group, and in the directory the names went to.
    int synced = anyPlaced ? msgStoreSyncFolder(*where.folder, mailDir) : 0;
    for (FilingMessage& m : g.messages) {
        if (!m.placed) {
            continue;
        }
        if (synced != 0) {
            // Not yet safe on disk: the name is taken back and the message left on the server,
            // so the next pass files it once, not a second time beside this copy.
            std::string path = mailDir + m.name;
            reportFailure("   Unable to sync mail directory for %s : %s\n", path.c_str(),
                          std::strerror(synced));
            int undone = msgStoreUnplace(m.file, *where.folder, mailDir, m.name);
            if (undone != 0) {
                reportFailure("   Unable to remove %s again : %s\n", path.c_str(),
                              std::strerror(undone));
            }
            out.storeError = synced;
            filingDrop(m);
            continue;
        }
        msgStoreClose(m.file);
        // The fields of the index line that come from the permanent name and the server.
        nameFiledEntry(*m.entry, m.name, *where.hostName);
        out.filed.push_back(&m);
    }
    writeIndexLines(out.filed, where, out);
}

void groupClear(GroupFiling& g) {
    for (FilingMessage& m : g.messages) {
        filingDrop(m);
    }
    g = GroupFiling{};
}
