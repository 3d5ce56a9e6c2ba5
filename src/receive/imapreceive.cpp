// receive/imapreceive.cpp — the IMAP receiving pass: the listing against the record, the
// texts fetched and filed, the filed ones removed once durable.
#include "receive/imapreceive.h"

#include "imap/imapmailbox.h"
#include "imap/imapsession.h"
#include "imap/imapuidset.h"
#include "receive/imapfiling.h"
#include "receive/imapnewmail.h"
#include "receive/progressline.h"
#include "report/failure.h"
#include "store/uidlist.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sys/stat.h>
#include <utility>

namespace {

// The text of the FETCH response being read, on its way to its file.
struct TextInFlight {
    bool open = false;     // a BODY[] text is going to `file`
    bool complete = false; // all of it came
    std::uint64_t announced = 0;
    std::uint64_t received = 0;
    MsgStoreFile file;
};

struct Pass {
    Pass(ImapClient& c, const ImapReceiveSettings& settings) : client(c), s(settings) {}
    ImapClient& client;
    const ImapReceiveSettings& s;
    std::uint32_t validity = 0;
    UidState record;
    ImapFiling filing;
    std::set<std::uint32_t> wanted; // asked for, not yet received
    std::vector<FilingMessage> group; // received whole, not yet closed for filing
    TextInFlight text;
    ProgressLine progress;
    // Files filed under an earlier UIDVALIDITY, by their size and CRC-32: a text that matches
    // one is that message again under its new UID.
    std::multimap<std::pair<std::uint64_t, std::uint32_t>, std::string> earlier;
    std::vector<std::vector<std::uint32_t>> pieces; // the UID FETCHes still to send
    std::size_t nextPiece = 0;
    std::set<std::uint32_t> fetches;  // ids of the UID FETCHes in flight
    std::set<std::uint32_t> removals; // ids of the UID STOREs and UID EXPUNGEs in flight
    bool flagged = false;             // a UID STORE of \Deleted went out
    bool removalRefused = false;
    bool stopped = false; // nothing more is asked for: SIGTERM, or the disk failed
};

bool newlyFiledGo(const KeepPolicy& keep) {
    return !keep.keep || keep.keepDays == 0;
}

// --- the sink of the texts

void textBegin(void* context, const ImapBodyStart& body) {
    Pass& p = *static_cast<Pass*>(context);
    p.text = TextInFlight{};
    if (body.section != "BODY[]" || body.nil || p.stopped) {
        return;
    }
    p.text.open = imapFilingOpen(p.filing, p.text.file);
    p.text.announced = body.size;
    if (p.text.open) {
        dbgTrace("Retrieving message UID %u\n", body.hasUid ? body.uid : 0u);
        progressBegin(p.progress, static_cast<std::int32_t>(body.sequence), body.size);
    } else {
        p.stopped = true; // every later message would meet the same fault
    }
}

void textBytes(void* context, std::string_view bytes) {
    Pass& p = *static_cast<Pass*>(context);
    if (p.text.open) {
        msgStoreAddBytes(p.text.file, bytes);
        p.text.received += bytes.size();
        progressAdd(p.progress, bytes.size());
    }
}

void textEnd(void* context) {
    Pass& p = *static_cast<Pass*>(context);
    if (p.text.open) {
        p.text.complete = p.text.received == p.text.announced;
        progressEnd(p.progress);
    }
}

// --- removing

void askRemoval(Pass& p, std::vector<std::uint32_t> uids) {
    if (uids.empty() || p.removalRefused) {
        return;
    }
    std::sort(uids.begin(), uids.end());
    for (const auto& piece : imapUidPieces(uids, {}, uids.size(), 0, kImapSetLongest)) {
        ImapRemoval r = imapEnqueueRemove(p.client, piece);
        p.removals.insert(r.store);
        if (r.expunge != 0) {
            p.removals.insert(r.expunge);
        }
        p.flagged = true;
    }
}

// What a group's filing came to: the pass stops where the disk or the record failed, and the
// filed messages are removed from the server unless kept.
void filedNow(Pass& p, std::vector<std::uint32_t> filed) {
    if (p.filing.recordFailed || p.filing.storeError != 0) {
        p.stopped = true;
    }
    if (newlyFiledGo(p.s.keep)) {
        askRemoval(p, std::move(filed));
    }
}

// The group received is closed for filing, its syncs made in the background while the next
// texts arrive (the group before it is finished first); with `wait`, finished too.
void closeGroup(Pass& p, bool wait) {
    filedNow(p, imapFilingClose(p.filing, p.group));
    if (wait) {
        filedNow(p, imapFilingFinish(p.filing, true));
    }
}

// A FETCH response whole: the text it held, if any, is that message's once its UID is one
// asked for and the text came whole.
void takeFetched(Pass& p, const ImapFetch& fetch) {
    if (!p.text.open) {
        return; // no text of ours: a flag change another client made, or a text not asked for
    }
    TextInFlight t = std::move(p.text);
    p.text = TextInFlight{};
    bool asked = fetch.hasUid && p.wanted.erase(fetch.uid) == 1;
    if (!asked || !t.complete) {
        dbgTrace("A text of %llu octets without a UID asked for, or cut short - not filed\n",
                 static_cast<unsigned long long>(t.received));
        msgStoreClose(t.file);
        return;
    }
    std::string key = imapRecordKey(p.validity, fetch.uid);
    FilingMessage message;
    if (!imapFilingPrepare(p.filing, t.file, key, message)) {
        p.stopped = p.stopped || p.filing.storeError != 0;
        return;
    }
    auto before = p.earlier.find({message.size, message.crc});
    if (before != p.earlier.end()) {
        // Filed under the UIDVALIDITY before: recorded under its new UID, not filed again.
        std::string why;
        dbgTrace("UID %u is %s, filed under an earlier UIDVALIDITY - not filed again\n",
                 fetch.uid, before->second.c_str());
        uidStateNoteFiled(p.record, key, before->second,
                          static_cast<std::int64_t>(std::time(nullptr)), why);
        p.earlier.erase(before);
        filingDrop(message);
        if (newlyFiledGo(p.s.keep)) {
            askRemoval(p, {fetch.uid});
        }
        return;
    }
    p.group.push_back(std::move(message));
    if (p.group.size() >= kFolderSyncGroup) {
        closeGroup(p, false);
    }
}

// Sends UID FETCHes as long as fewer than kImapFetchesInFlight are under way.
void askForTexts(Pass& p) {
    while (!p.stopped && p.fetches.size() < kImapFetchesInFlight &&
           p.nextPiece < p.pieces.size()) {
        if (p.s.stopRequested != nullptr && p.s.stopRequested()) {
            p.stopped = true;
            break;
        }
        const std::vector<std::uint32_t>& piece = p.pieces[p.nextPiece++];
        p.wanted.insert(piece.begin(), piece.end());
        p.fetches.insert(imapEnqueueTexts(p.client, piece));
    }
}

void takeDone(Pass& p, const ImapCommand& c) {
    std::uint32_t id = c.id;
    if (p.fetches.erase(id) == 1) {
        if (c.status != ImapStatus::ok) {
            imapFailRefused(p.client, c, "The server refused to hand out messages (UID FETCH)");
        }
        // The command's texts are all in: their group goes to disk while the next command's
        // texts arrive, and is filed at once when none are on their way.
        closeGroup(p, p.fetches.empty() && p.nextPiece >= p.pieces.size());
    } else if (p.removals.erase(id) == 1 && c.status != ImapStatus::ok && !p.removalRefused) {
        p.removalRefused = true;
        p.stopped = true;
        imapFailRefused(p.client, c,
                        std::string("The server refused to remove filed messages (") +
                            imapCommandName(c.kind) + ") - they stay on the server");
    }
    imapForget(p.client, id);
}

// Without UIDPLUS one EXPUNGE removes every message flagged \Deleted: it goes only when the
// flagged ones are all filed here (UID SEARCH DELETED asked right before).
void expungeWithoutUidplus(Pass& p) {
    if (!p.flagged || p.client.caps.uidplus || p.removalRefused || !imapSpeaks(p.client)) {
        return;
    }
    const ImapCommand* found = imapRunUntilDone(p.client, imapEnqueueSearchDeleted(p.client));
    if (found == nullptr || found->status != ImapStatus::ok) {
        dbgTrace("UID SEARCH DELETED failed: nothing expunged this pass\n");
        return;
    }
    for (std::uint32_t uid : found->found) {
        if (!uidRecordHas(p.record.filed, imapRecordKey(p.validity, uid))) {
            dbgTrace("UID %u is flagged \\Deleted and was not filed here: nothing expunged this "
                     "pass (without UIDPLUS EXPUNGE would remove it too)\n",
                     uid);
            return;
        }
    }
    imapForget(p.client, found->id);
    const ImapCommand* done = imapRunUntilDone(p.client, imapEnqueueExpungeAll(p.client));
    if (done != nullptr && done->status != ImapStatus::ok) {
        p.removalRefused = true;
        imapFailRefused(p.client, *done,
                        "The server refused to remove filed messages (EXPUNGE) - they stay on "
                        "the server");
    }
}

// --- the record

ReceiveError recordFailure(const std::string& why, bool foreign) {
    reportFailure("   %s - nothing filed this pass; %s\n", why.c_str(),
                  foreign ? "nothing deleted; if you did not make it, another user may have put "
                            "it there to have messages deleted unread: remove it and make the "
                            "mail directory writable by you alone (see quorbel(1))"
                          : "restore it from the backup of the mail directory, or remove it to "
                            "have every message still on the server filed again (see "
                            "quorbel(1))");
    return receiveFailed(ReceiveFailure::uidRecord);
}

// Measures the files filed under an earlier UIDVALIDITY whose size is that of a message to
// fetch: what a text of the new one is compared with.
void measureEarlier(Pass& p, const std::vector<std::string>& names,
                    const std::set<std::uint64_t>& sizes) {
    for (const std::string& name : names) {
        std::string path = p.s.account.mailDir + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            sizes.count(static_cast<std::uint64_t>(st.st_size)) == 0) {
            continue;
        }
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
        if (uidOwnFileChecksum(path, size, crc) == 0) {
            p.earlier.emplace(std::make_pair(size, crc), name);
        }
    }
}

// Loads, settles and commits the record against the listing. The ids of an earlier UIDVALIDITY
// stay while a listed message is not recorded under the new one: until then a text may still
// be one of them.
ReceiveError settleRecord(Pass& p, const std::vector<ImapListed>& listed) {
    const MailAccount& a = p.s.account;
    std::string why;
    if (!uidStateLoad(p.record, a.mailDir, a.server, a.user, why)) {
        return recordFailure(why, p.record.foreign);
    }
    std::vector<UidSettled> settled;
    if (!uidStateRecover(p.record, a.mailDir, a.indexFile, a.hostName,
                         static_cast<std::int64_t>(std::time(nullptr)), settled, why)) {
        return recordFailure(why, true);
    }
    for (const UidSettled& s : settled) {
        dbgTrace("Interrupted filing of %s as %s: %s\n", s.uid.c_str(), s.name.c_str(),
                 !s.filed ? "not filed, fetched again" : "filed");
    }
    std::string prefix = std::to_string(p.validity) + ".";
    std::vector<std::string> keys;
    std::set<std::uint64_t> unsettledSizes;
    for (const ImapListed& m : listed) {
        keys.push_back(imapRecordKey(p.validity, m.uid));
        if (!uidRecordHas(p.record.filed, keys.back()) && !m.deleted) {
            unsettledSizes.insert(m.size);
        }
    }
    std::vector<std::string> earlierNames;
    uidRecordEach(p.record.filed, [&](std::string_view key, const UidFiled& filed) {
        if (key.compare(0, prefix.size(), prefix) != 0) {
            earlierNames.emplace_back(filed.name);
            if (!unsettledSizes.empty()) {
                keys.emplace_back(key);
            }
        }
    });
    if (!earlierNames.empty() && !unsettledSizes.empty()) {
        dbgTrace("The mailbox has a new UIDVALIDITY (%u): %zu messages filed under the one "
                 "before are recognised by their text\n",
                 p.validity, earlierNames.size());
        measureEarlier(p, earlierNames, unsettledSizes);
    }
    if (!uidStateCommit(p.record, uidListingOf(keys), why)) {
        uidStateClose(p.record);
        reportFailure("   %s - nothing filed this pass; check the free space and the "
                      "permissions of the mail directory\n",
                      why.c_str());
        return receiveFailed(ReceiveFailure::uidRecord);
    }
    return {};
}

// What the pass does with each listed message: the texts to fetch, the filed ones to remove.
void sortListing(Pass& p, const std::vector<ImapListed>& listed, const std::set<std::uint32_t>& held,
                 std::vector<std::uint32_t>& remove) {
    std::vector<std::uint32_t> fetch;
    std::vector<std::uint64_t> sizes;
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    for (const ImapListed& m : listed) {
        UidFiled filed;
        if (uidRecordFind(p.record.filed, imapRecordKey(p.validity, m.uid), filed)) {
            bool goes = uidRecordedGoes(filed, p.s.keep, now);
            dbgTrace("UID %u was filed before - %s\n", m.uid,
                     goes ? "removing it" : "kept on the server");
            if (goes) {
                remove.push_back(m.uid);
            }
        } else if (m.deleted) {
            dbgTrace("UID %u is flagged \\Deleted by another client - left alone\n", m.uid);
        } else if (held.count(m.uid) == 0) {
            fetch.push_back(m.uid);
            sizes.push_back(m.size);
        }
    }
    p.pieces = imapUidPieces(fetch, sizes, kImapFetchMessagesMost, kImapFetchOctets,
                             kImapSetLongest);
}

} // namespace

ReceiveError imapReceivePass(ImapClient& client, const ImapReceiveSettings& settings) {
    bool examine = settings.check != nullptr || (settings.keep.keep && settings.keep.keepDays < 0);
    if (!client.mailbox.selected && !imapSelect(client, settings.mailbox, examine)) {
        return {};
    }
    std::vector<ImapListed> listed;
    if (!imapListMessages(client, listed)) {
        return {};
    }
    if (settings.check != nullptr) {
        return imapNewMailCheck(settings, client.mailbox.uidValidity, listed, *settings.check);
    }
    Pass p(client, settings);
    p.validity = client.mailbox.uidValidity;
    p.filing.account = &settings.account;
    p.filing.record = &p.record;
    p.progress.enabled = progressWanted();
    // The mail directory's lock is held: a hidden message file there is a killed receiver's.
    if (int stale = msgStoreReadFolder(settings.account.mailDir, p.filing.folder); stale > 0) {
        dbgTrace("Removed %d file(s) of messages a stopped receiver had in flight\n", stale);
    }
    if (ReceiveError failed = settleRecord(p, listed)) {
        return failed;
    }
    std::set<std::uint32_t> held;
    ReceiveError failed = imapHoldLarge(client, settings, p.record, p.validity, listed, held);
    std::vector<std::uint32_t> remove;
    if (!failed && client.failure.kind == ImapFailure::none) {
        sortListing(p, listed, held, remove);
        askRemoval(p, remove);
        client.sink = ImapTextSink{&p, textBegin, textBytes, textEnd};
        for (;;) {
            askForTexts(p);
            ImapClientEvent event = imapNext(client);
            if (event.kind == ImapClientEventKind::failed ||
                event.kind == ImapClientEventKind::idle) {
                break;
            }
            if (event.kind == ImapClientEventKind::fetched) {
                takeFetched(p, *event.fetch);
            } else if (event.kind == ImapClientEventKind::done) {
                takeDone(p, *event.command);
            }
            // Between two answers: a group whose syncs are done is filed, so its removal goes
            // with the next commands.
            filedNow(p, imapFilingFinish(p.filing, false));
        }
        client.sink = ImapTextSink{};
        msgStoreClose(p.text.file); // a text cut short is not filed
        closeGroup(p, true);        // the texts that came whole are, whatever ended the pass
        // Their removals are asked for; their answers read while the session still speaks.
        while (!p.removals.empty() && imapSpeaks(client)) {
            ImapClientEvent event = imapNext(client);
            if (event.kind == ImapClientEventKind::done) {
                takeDone(p, *event.command);
            } else if (event.kind != ImapClientEventKind::fetched) {
                break;
            }
        }
        expungeWithoutUidplus(p);
    }
    syncWorkerStop(p.filing.syncs); // its threads end before the journal closes
    uidStateClose(p.record);
    if (settings.filed != nullptr) {
        *settings.filed += p.filing.filed;
    }
    if (failed) {
        return failed;
    }
    if (p.filing.recordFailed) {
        return receiveFailed(ReceiveFailure::uidRecord);
    }
    if (p.filing.storeError != 0) {
        reportFailure("   A message could not be filed in %s (%s) - it stays on the server and "
                      "the pass ends here; make room in the mail directory's file system (or "
                      "mend it) and receive again\n",
                      settings.account.mailDir.c_str(), std::strerror(p.filing.storeError));
        return receiveFailed(ReceiveFailure::filing);
    }
    if (p.filing.indexLineLost) {
        reportFailure("   Index lines could not be written to %s - the messages are filed; "
                      "rebuild the index with brundel\n",
                      settings.account.indexFile.c_str());
        return receiveFailed(ReceiveFailure::indexWrite);
    }
    return {};
}
