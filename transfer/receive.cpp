// transfer/receive.cpp — the receiving steps: STAT, then per message RETR, file, index, DELE,
// one at a time or pipelined.
#include "transfer/receive.h"

#include "msgindex/headerscan.h"
#include "msgindex/indexentry.h"
#include "msgindex/tracelog.h"
#include "platform/breaksignal.h"
#include "platform/termtext.h"
#include "suitelimits.h"
#include "transfer/failure.h"
#include "transfer/login.h"
#include "transfer/msgname.h"
#include "transfer/msgstore.h"
#include "transfer/newmail.h"
#include "transfer/passheading.h"
#include "transfer/popline.h"
#include "transfer/progressline.h"
#include "transfer/receivetext.h"
#include "transfer/receiveuid.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

namespace {

// What a message in flight is called in messages and the trace: it has no name in the mail
// directory until it is filed.
constexpr const char* kInFlightName = "(message in flight)";
constexpr const char* kMessageType = "pop";

// Copies at most the field's width of `text` into a fixed text field of the entry.
template <std::size_t N> void setField(char (&field)[N], const char* text, std::size_t limit) {
    std::size_t n = std::strlen(text);
    if (n > limit) {
        n = limit;
    }
    if (n > N - 1) {
        n = N - 1;
    }
    std::memcpy(field, text, n);
    field[n] = '\0';
}

// Sends STAT and reads the message count. Returns kExitOk with `count` set, or the exit code
// of a refusal (reported) or a transport failure.
QuorbelExit askMessageCount(PopConnection& conn, std::int32_t& count) {
    if (!popSendLine(conn, "stat")) {
        return popFailureExit(conn);
    }
    const char* reply = popGetLine(conn);
    if (reply == nullptr) {
        return popFailureExit(conn);
    }
    if (reply[0] != '+' || !receiveStatCount(reply, count)) {
        dbgTrace("   STAT failed (rc=%d).\n", static_cast<int>(kExitStat));
        std::fputs("   STAT failed.\n", stderr);
        return kExitStat;
    }
    if (!receiveStatHasCount(reply)) {
        // "+OK" without a count answers some other command: the replies are out of step.
        std::string shown;
        termAppendShown(shown, reply);
        reportFailure("   STAT reply \"%s\" holds no message count - the server's answers are "
                      "out of step (check the server name and port)\n",
                      shown.c_str());
        return kExitProtocol;
    }
    dbgTrace("There are %ld new messages\n", static_cast<long>(count));
    return kExitOk;
}

enum class Fetched { stored, refused, failed };

// Reads the answer to a RETR already sent and stores its text, dot-stuffing undone, in `file`,
// up to the end line; with no file the text is read and dropped (a message in flight that
// cannot be filed, or one after the pass was stopped). The text is stored piece by piece as it
// arrives, so a line of any length is never held whole. A refused message (reported) or a
// transport failure drops the file. While the text arrives, `progress` counts it.
Fetched readRetrAnswer(PopConnection& conn, MsgStoreFile* file, ProgressLine& progress,
                       std::int32_t number) {
    const char* reply = popGetLine(conn);
    if (reply == nullptr) {
        if (file != nullptr) {
            msgStoreClose(*file);
        }
        return Fetched::failed;
    }
    if (reply[0] != '+') {
        if (file != nullptr) {
            reportFailure("   RETR failed.\n");
            msgStoreClose(*file);
        }
        return Fetched::refused;
    }
    progressBegin(progress, number, progressAnnouncedSize(reply));
    bool lineStart = true;
    for (;;) {
        std::string_view piece;
        bool lineEnded = false;
        if (!popGetTextPiece(conn, piece, lineEnded)) {
            progressEnd(progress);
            if (file != nullptr) {
                msgStoreClose(*file);
            }
            return Fetched::failed;
        }
        progressAdd(progress, piece.size() + (lineEnded ? 2 : 0));
        if (lineStart) {
            std::string_view text;
            if (lineEnded && !receiveTextLine(piece, text)) {
                progressEnd(progress);
                return Fetched::stored;
            }
            // The server put a dot before a line that begins with one (RFC 1939, section 3).
            if (!piece.empty() && piece.front() == '.') {
                piece.remove_prefix(1);
            }
        }
        if (file != nullptr) {
            msgStoreAddBytes(*file, piece);
            if (lineEnded) {
                msgStoreAddLineEnd(*file);
            }
        }
        lineStart = lineEnded;
    }
}

// The name digits of a message: from its header's date, or from the time of arrival when the
// header has none.
MsgNameBase nameBaseOf(const IndexEntry& entry) {
    std::time_t now = std::time(nullptr);
    std::tm received{};
    ::localtime_r(&now, &received);
    return msgNameBase(
        msgNameDate(entry.year, entry.month, entry.day, entry.hour, entry.minute, received));
}

// Gives the complete message file its date-based name, and with `syncDir` syncs the folder
// entry. Returns the name (8 digits and ".pop"), or an empty text when the message must stay
// on the server.
std::string placeMessage(const IndexEntry& entry, const std::string& mailDir, MsgStoreFile& file,
                         UidFiling& filing, bool syncDir, MsgStoreFolder& folder) {
    MsgNameBase base = nameBaseOf(entry);
    char name[kMsgNameLength + 1];
    for (int attempt = 0; msgNameForAttempt(base, attempt, name); ++attempt) {
        std::string newPath = mailDir + name;
        // The existence test keeps the trace of an ordinary clash; the move itself refuses a
        // name that was taken since.
        if (msgStoreNameTaken(folder, mailDir, name)) {
            dbgTrace("File exists - incrementing seconds\n");
            continue;
        }
        // The record's journal learns the name first, so a crash right after the move still
        // lets the next pass know this file for this message.
        if (!uidFilingAnnounce(filing, name)) {
            return "";
        }
        dbgTrace("Filing message as %s\n", newPath.c_str());
        int rc = msgStorePlace(file, newPath.c_str());
        if (rc == EEXIST) {
            dbgTrace("File exists - incrementing seconds\n");
            msgStoreNoteName(folder, name);
            continue;
        }
        if (rc != 0) {
            reportFailure("   Unable to file message as %s : %s\n", newPath.c_str(),
                          std::strerror(rc));
            filing.storeError = rc;
            return "";
        }
        rc = syncDir ? msgStoreSyncDir(newPath.c_str()) : 0;
        if (rc != 0) {
            filing.storeError = rc;
            // Not yet safe on disk: the name is taken back and the message left on the server,
            // so the next pass files it once, not a second time beside this copy.
            reportFailure("   Unable to sync mail directory for %s : %s\n", newPath.c_str(),
                          std::strerror(rc));
            int undone = msgStoreUnplace(file, newPath.c_str());
            if (undone != 0) {
                reportFailure("   Unable to remove %s again : %s\n", newPath.c_str(),
                              std::strerror(undone));
            }
            return "";
        }
        msgStoreNoteName(folder, name);
        return name;
    }
    reportFailure("   No free file name left for %s in its hour - message left on the server\n",
                  (mailDir + base.digits + "xx.pop").c_str());
    return "";
}

enum class Filed { no, yes, withoutIndexLine };

// The complete message file written out (with `sync` also synced), its header scanned and,
// with the record in use, its size and checksum taken: all it needs before its name. Returns
// the index entry (the caller frees it), or nullptr when the message stays on the server (the
// file is then closed).
IndexEntry* prepareMessage(MsgStoreFile& file, const ReceivePaths& paths, UidFiling& filing,
                           bool sync) {
    const std::string inFlight = paths.mailDir + kInFlightName;
    int rc = sync ? msgStoreFinish(file) : msgStoreWriteOut(file);
    if (rc != 0) {
        reportFailure("   Unable to write temporary file %s for message : %s\n", inFlight.c_str(),
                      std::strerror(rc));
        filing.storeError = rc;
        msgStoreClose(file);
        return nullptr;
    }
    dbgTrace("Received - now parsing and adding to index.\n");

    // The header was scanned as the text was written: what is indexed is what the file holds.
    std::string why;
    IndexEntry* entry =
        headerScanFinish(file.header, inFlight.c_str(), static_cast<long long>(file.size), why);
    std::fputs(why.c_str(), stderr);
    if (entry == nullptr) {
        reportFailure("   Unable to parse file %s\n", inFlight.c_str());
        msgStoreClose(file);
        return nullptr;
    }
    filing.size = file.size;
    filing.crc = file.checksum;
    // One of identical copies under one id is filed; the others only follow its DELE.
    if (uidFilingIsCopy(filing, paths)) {
        msgStoreClose(file);
        freeIndexEntry(entry);
        return nullptr;
    }
    return entry;
}

// From the permanent name `name` to the summary line: the index line and the summary. Returns
// yes, or withoutIndexLine when the index line could not be written (reported). Frees `entry`.
void nameEntry(IndexEntry* entry, const std::string& name, const ReceivePaths& paths) {
    setField(entry->filename, name.c_str(), sizeof entry->filename - 1);
    setField(entry->filetype, kMessageType, sizeof entry->filetype - 1);
    if (entry->tonode[0] == '\0') {
        setField(entry->tonode, paths.hostName.c_str(), kMsgNodeChars);
    }
    if (entry->fromnode[0] == '\0') {
        setField(entry->fromnode, paths.hostName.c_str(), kMsgNodeChars);
    }
}

Filed completeMessage(IndexEntry* entry, const std::string& name, const ReceivePaths& paths) {
    nameEntry(entry, name, paths);
    // The message file is in the mail directory already: a lost index line does not keep the
    // message on the server (brundel rebuilds the index from the files), but the pass says so.
    bool indexed = writeIndexEntry(paths.indexFile.c_str(), nullptr, entry, 0) == 0;

    std::string summary = receiveSummaryLine(name.c_str(), entry->fromaddr, entry->subject);
    passHeadingShow();
    std::fputs(summary.c_str(), stdout);
    std::fflush(stdout);
    dbgTrace("%s", summary.c_str());
    freeIndexEntry(entry);
    return indexed ? Filed::yes : Filed::withoutIndexLine;
}

// From the complete message file to the summary line, one message at a time: synced, named,
// the folder synced, indexed, shown, noted in the record. Returns yes, or withoutIndexLine when
// its index line could not be written (reported), once the message is on disk under its
// permanent name, so it may be deleted from the server; no when it stays there. The file is
// closed.
Filed fileMessage(MsgStoreFile& file, const ReceivePaths& paths, UidFiling& filing,
                  MsgStoreFolder& folder) {
    IndexEntry* entry = prepareMessage(file, paths, filing, true);
    if (entry == nullptr) {
        return Filed::no;
    }
    std::string name = placeMessage(*entry, paths.mailDir, file, filing, true, folder);
    msgStoreClose(file);
    if (name.empty()) {
        freeIndexEntry(entry);
        return Filed::no;
    }
    Filed filed = completeMessage(entry, name, paths);
    uidFilingDone(filing, name);
    return filed;
}

// The first name of the message's hour that no file has and no message of `taken` was given.
// Returns it, or an empty text (reported) when the hour has none left.
std::string chooseName(const IndexEntry& entry, const std::string& mailDir,
                       const std::vector<std::string>& taken, const MsgStoreFolder& folder) {
    MsgNameBase base = nameBaseOf(entry);
    char name[kMsgNameLength + 1];
    for (int attempt = 0; msgNameForAttempt(base, attempt, name); ++attempt) {
        if (msgStoreNameTaken(folder, mailDir, name) ||
            std::find(taken.begin(), taken.end(), name) != taken.end()) {
            dbgTrace("File exists - incrementing seconds\n");
            continue;
        }
        return name;
    }
    reportFailure("   No free file name left for %s in its hour - message left on the server\n",
                  (mailDir + base.digits + "xx.pop").c_str());
    return "";
}

// A reply the pass waits for, in the order the commands went out.
struct Awaited {
    bool retr = true; // RETR, else DELE
    std::int32_t number = 0;
};

// A message received whole and written out, not yet synced nor named: it is named with the
// rest of its group. Until then a stop of the process leaves nothing of it behind.
struct Received {
    MsgStoreFile file;
    IndexEntry* entry = nullptr;
    UidFiling filing;
    bool dele = true; // deleted from the server once filed (not with --keep)
    std::string name;
    bool placed = false;
};

// One pass over the maildrop. In lockstep (a server without PIPELINING) one command is in
// flight at a time, exactly the dialogue of a plain RFC 1939 client. Pipelined, up to
// kPipelineWindow RETRs are in flight and the replies are read in order (RFC 2449 section
// 6.6); DELEs go out for a group of messages once one folder sync has made all of them safe.
struct ReceivePass {
    bool pipelined = false;
    std::int32_t count = 0;
    std::int32_t next = 1; // the next message to ask for
    std::deque<Awaited> awaited;
    std::vector<std::string> outgoing; // commands not yet sent
    int retrsInFlight = 0;
    std::vector<Received> group; // pipelined: received, waiting to be filed together
    int refusedInARow = 0;
    bool indexLineLost = false;
    int storeError = 0;    // errno of the first message that could not be filed: ends the pass
    ProgressLine progress; // of a long message, on a terminal only
    MsgStoreFolder folder; // the names taken in the mail directory
    // What stopped the pass early. From then on nothing more is asked, and nothing whose
    // answer is still on its way is taken as safe: the answers are read and passed over.
    QuorbelExit stop = kExitOk;
    std::vector<bool> held; // --max-size: by number, the messages left on the server
};

void stopPass(ReceivePass& pass, QuorbelExit why) {
    if (pass.stop == kExitOk) {
        pass.stop = why;
    }
}

// A message could not be filed (a full disk, a failed write): it stays on the server, and
// the pass ends, as every later message would meet the same fault.
void noteStoreError(ReceivePass& pass, int error) {
    if (error == 0) {
        return;
    }
    if (pass.storeError == 0) {
        pass.storeError = error;
    }
    stopPass(pass, kExitFiling);
}

void askForDelete(ReceivePass& pass, std::int32_t number) {
    pass.outgoing.push_back("dele " + std::to_string(number));
    pass.awaited.push_back({false, number});
}

// The DELE of a message filed in this pass, and of the identical copies that waited for it.
void askForDeleteWithCopies(ReceivePass& pass, UidPass& uids, std::int32_t number) {
    askForDelete(pass, number);
    for (std::int32_t copy : uidCopiesDeletedWith(uids, number)) {
        askForDelete(pass, copy);
    }
}

void dropReceived(Received& r) {
    msgStoreClose(r.file);
    freeIndexEntry(r.entry);
    r.entry = nullptr;
}

// The filed messages of a group from their permanent names to their summary lines: their index
// lines go to the index with one append and their summaries to the terminal with one write,
// then each is noted in the record and its DELE may go out.
void completeGroup(ReceivePass& pass, const ReceivePaths& paths, UidPass& uids,
                   const std::vector<Received*>& filed) {
    if (filed.empty()) {
        return;
    }
    std::vector<const IndexEntry*> entries;
    for (const Received* r : filed) {
        entries.push_back(r->entry);
    }
    // The message files are in the mail directory already: lost index lines do not keep the
    // messages on the server (brundel rebuilds the index from the files), but the pass says so.
    bool indexed =
        writeIndexEntries(paths.indexFile.c_str(), entries.data(), entries.size(), 0) == 0;
    pass.indexLineLost = pass.indexLineLost || !indexed;
    std::string summaries;
    for (Received* r : filed) {
        std::string summary =
            receiveSummaryLine(r->name.c_str(), r->entry->fromaddr, r->entry->subject);
        dbgTrace("%s", summary.c_str());
        summaries += summary;
        freeIndexEntry(r->entry);
        r->entry = nullptr;
    }
    if (!summaries.empty()) {
        passHeadingShow();
    }
    std::fputs(summaries.c_str(), stdout);
    std::fflush(stdout);
    for (Received* r : filed) {
        uidFilingDone(r->filing, r->name);
        if (r->dele && pass.stop == kExitOk) {
            askForDeleteWithCopies(pass, uids, r->filing.number);
        }
    }
}

// Files a group of received messages with one sync for each kind of thing instead of one per
// message: their data (the first fsync commits them all, the writes having been started as each
// message came), their names announced in the record's journal, their directory entries.
// Then each is indexed and shown, and its DELE may go out. A step that fails for one message
// leaves it on the server as one at a time would; a failed directory sync takes the group's
// names back.
void commitGroup(ReceivePass& pass, const ReceivePaths& paths, UidPass& uids) {
    if (pass.group.empty()) {
        return;
    }
    const std::string inFlight = paths.mailDir + kInFlightName;
    // A break in here would leave messages half-filed; nothing here waits for the server.
    breakHold();
    std::vector<std::string> taken;
    bool announced = true;
    int storeError = 0; // the pass ends after the group's good messages got their DELEs
    for (Received& r : pass.group) {
        int rc = msgStoreFinish(r.file);
        if (rc != 0) {
            reportFailure("   Unable to write temporary file %s for message : %s\n",
                          inFlight.c_str(), std::strerror(rc));
            storeError = storeError != 0 ? storeError : rc;
            dropReceived(r);
            continue;
        }
        r.name = chooseName(*r.entry, paths.mailDir, taken, pass.folder);
        if (r.name.empty()) {
            dropReceived(r);
            continue;
        }
        taken.push_back(r.name);
        announced = announced && uidFilingAnnounce(r.filing, r.name, false);
    }
    if (!announced || !uidFilingSyncAnnounced(uids)) {
        stopPass(pass, kExitUidRecord);
        for (Received& r : pass.group) {
            dropReceived(r);
        }
    }
    std::string placedPath;
    for (Received& r : pass.group) {
        if (r.entry == nullptr) {
            continue;
        }
        std::string path = paths.mailDir + r.name;
        dbgTrace("Filing message as %s\n", path.c_str());
        int rc = msgStorePlace(r.file, path.c_str());
        if (rc == EEXIST) {
            // Taken since it was chosen: the next free name, announced on its own.
            dbgTrace("File exists - incrementing seconds\n");
            msgStoreNoteName(pass.folder, r.name.c_str());
            r.name = placeMessage(*r.entry, paths.mailDir, r.file, r.filing, false, pass.folder);
            rc = r.name.empty() ? -1 : 0;
            if (r.filing.journalFailed) {
                stopPass(pass, kExitUidRecord);
            }
            storeError = storeError != 0 ? storeError : r.filing.storeError;
        } else if (rc != 0) {
            reportFailure("   Unable to file message as %s : %s\n", path.c_str(),
                          std::strerror(rc));
            storeError = storeError != 0 ? storeError : rc;
        }
        if (rc != 0) {
            dropReceived(r);
            continue;
        }
        r.placed = true;
        msgStoreNoteName(pass.folder, r.name.c_str());
        placedPath = paths.mailDir + r.name;
    }
    int synced = placedPath.empty() ? 0 : msgStoreSyncDir(placedPath.c_str());
    std::vector<Received*> filed;
    for (Received& r : pass.group) {
        if (!r.placed) {
            continue;
        }
        std::string path = paths.mailDir + r.name;
        if (synced != 0) {
            // Not yet safe on disk: the name is taken back and the message left on the server,
            // so the next pass files it once, not a second time beside this copy.
            reportFailure("   Unable to sync mail directory for %s : %s\n", path.c_str(),
                          std::strerror(synced));
            int undone = msgStoreUnplace(r.file, path.c_str());
            if (undone != 0) {
                reportFailure("   Unable to remove %s again : %s\n", path.c_str(),
                              std::strerror(undone));
            }
            storeError = synced;
            dropReceived(r);
            continue;
        }
        msgStoreClose(r.file);
        nameEntry(r.entry, r.name, paths);
        filed.push_back(&r);
    }
    completeGroup(pass, paths, uids, filed);
    pass.group.clear();
    noteStoreError(pass, storeError);
    breakRelease();
}

// Returns 0, or the errno (reported) when the message's file cannot be made.
int openMessageFile(MsgStoreFile& file, const ReceivePaths& paths) {
    if (msgStoreCreate(file, paths.mailDir)) {
        return 0;
    }
    int error = errno != 0 ? errno : EIO;
    reportFailure("   Unable to open temporary file %s for message\n",
                  (paths.mailDir + kInFlightName).c_str());
    return error;
}

// Asks for what the next messages need, as far as the dialogue allows: in lockstep one
// command, once nothing is awaited (the file of a RETR opened first, as a plain client does);
// pipelined, up to a window of RETRs in flight. A message filed in an earlier pass gets its
// DELE only.
void askForMessages(ReceivePass& pass, MsgStoreFile& file, const ReceivePaths& paths,
                    const UidPass& uids) {
    while (pass.stop == kExitOk && pass.next <= pass.count &&
           (paths.stopRequested == nullptr || !paths.stopRequested()) &&
           (pass.pipelined ? pass.retrsInFlight < kPipelineWindow
                           : pass.awaited.empty() && pass.outgoing.empty())) {
        std::int32_t number = pass.next++;
        if (!pass.pipelined) {
            dbgTrace("Retrieving message %d\n", number - 1);
        }
        UidAction action = uidPassAction(uids, paths, number, std::time(nullptr));
        if (action == UidAction::fetch && newMailHeld(pass.held, number)) {
            continue;
        }
        if (action != UidAction::fetch) {
            dbgTrace("Message %d was filed before - %s\n", number,
                     action == UidAction::remove ? "deleting it" : "kept on the server");
            if (action == UidAction::remove) {
                askForDelete(pass, number);
            }
            continue;
        }
        if (!pass.pipelined) {
            noteStoreError(pass, openMessageFile(file, paths));
            if (pass.stop != kExitOk) {
                break;
            }
        }
        pass.outgoing.push_back("retr " + std::to_string(number));
        pass.awaited.push_back({true, number});
        ++pass.retrsInFlight;
    }
}

// Reads the answer to RETR `number` and files the message. Returns kExitOk, or the exit code
// of a transport failure.
QuorbelExit takeMessage(PopConnection& conn, ReceivePass& pass, MsgStoreFile& file,
                        const ReceivePaths& paths, UidPass& uids, std::int32_t number) {
    --pass.retrsInFlight;
    bool fileOpen = !pass.pipelined;
    int storeError = 0;
    if (pass.pipelined && pass.stop == kExitOk) {
        dbgTrace("Retrieving message %d\n", number - 1);
        storeError = openMessageFile(file, paths);
        fileOpen = storeError == 0;
    }
    if (storeError != 0) {
        // The messages of the group already here are filed first, and get their DELEs.
        commitGroup(pass, paths, uids);
        noteStoreError(pass, storeError);
    }
    if (!fileOpen || pass.stop != kExitOk) {
        return readRetrAnswer(conn, nullptr, pass.progress, number) == Fetched::failed
                   ? popFailureExit(conn)
                   : kExitOk;
    }
    Fetched fetched = readRetrAnswer(conn, &file, pass.progress, number);
    if (fetched == Fetched::failed) {
        return popFailureExit(conn);
    }
    if (fetched == Fetched::refused) {
        // A count that no RETR bears out is not believed for ever: the rest stays on the
        // server for the next pass.
        if (++pass.refusedInARow >= kRetrRefusalRun) {
            reportFailure("   %d RETR commands refused in a row - the other messages are left "
                          "on the server for the next pass\n",
                          pass.refusedInARow);
            stopPass(pass, kExitRetrRefusals);
        }
        return kExitOk;
    }
    pass.refusedInARow = 0;
    UidFiling filing{uids.active ? &uids : nullptr, number};
    bool dele = !uids.active || uidDeletesNewlyFiled(paths);
    if (pass.pipelined) {
        IndexEntry* entry = prepareMessage(file, paths, filing, false);
        if (entry != nullptr) {
            pass.group.push_back({file, entry, filing, dele, "", false});
        }
        file = MsgStoreFile{}; // the group holds the file now
        if (filing.copy == UidCopyAction::deleteNow) {
            askForDelete(pass, number);
        }
        if (filing.storeError != 0) {
            commitGroup(pass, paths, uids);
            noteStoreError(pass, filing.storeError);
        }
        return kExitOk;
    }
    // A break between here and the summary line would leave a half-filed message.
    breakHold();
    Filed filed = fileMessage(file, paths, filing, pass.folder);
    breakRelease();
    if (filing.journalFailed) {
        stopPass(pass, kExitUidRecord);
        return kExitOk;
    }
    noteStoreError(pass, filing.storeError);
    if (filing.copy == UidCopyAction::deleteNow) {
        askForDelete(pass, number);
    }
    if (filed == Filed::no) {
        return kExitOk;
    }
    pass.indexLineLost = pass.indexLineLost || filed == Filed::withoutIndexLine;
    if (dele) {
        askForDeleteWithCopies(pass, uids, number);
    }
    return kExitOk;
}

// The connection is gone: the messages of the open group, received whole, are still filed,
// but no DELE goes out any more. Returns `rc`.
QuorbelExit endOnTransportFailure(ReceivePass& pass, const ReceivePaths& paths, UidPass& uids,
                                  QuorbelExit rc) {
    stopPass(pass, rc);
    commitGroup(pass, paths, uids);
    return rc;
}

QuorbelExit receiveMessages(PopConnection& conn, const ReceivePaths& paths, ReceivePass& pass,
                            UidPass& uids) {
    MsgStoreFile file;
    for (;;) {
        askForMessages(pass, file, paths, uids);
        bool sent = popSendLines(conn, pass.outgoing);
        pass.outgoing.clear();
        if (!sent) {
            return endOnTransportFailure(pass, paths, uids, popFailureExit(conn));
        }
        if (pass.awaited.empty()) {
            break;
        }
        Awaited next = pass.awaited.front();
        pass.awaited.pop_front();
        if (next.retr) {
            QuorbelExit rc = takeMessage(conn, pass, file, paths, uids, next.number);
            if (rc != kExitOk) {
                return endOnTransportFailure(pass, paths, uids, rc);
            }
        } else {
            const char* reply = popGetLine(conn);
            if (reply == nullptr) {
                return endOnTransportFailure(pass, paths, uids, popFailureExit(conn));
            }
            if (reply[0] != '+') {
                reportFailure("   DELE command failed\n");
                stopPass(pass, kExitDele);
            } else {
                uidDeleteAccepted(uids, next.number);
            }
        }
        // A group is closed when it is full, when no more answers are on their way, or when
        // the pass stops; POP deletes nothing before QUIT, so a later DELE costs no safety.
        if (pass.group.size() >= kFolderSyncGroup || pass.retrsInFlight == 0 ||
            pass.stop != kExitOk) {
            commitGroup(pass, paths, uids);
        }
    }
    if (pass.stop == kExitFiling) {
        reportFailure("   A message could not be filed in %s (%s) - it stays on the server and "
                      "the pass ends here; make room in the mail directory's file system (or "
                      "mend it) and receive again\n",
                      paths.mailDir.c_str(), std::strerror(pass.storeError));
    }
    if (pass.stop != kExitOk) {
        return pass.stop;
    }
    if (pass.indexLineLost) {
        reportFailure("   Index lines could not be written to %s - the messages are filed; "
                      "rebuild the index with brundel\n",
                      paths.indexFile.c_str());
        return kExitIndexWrite;
    }
    return kExitOk;
}

// Whether the server takes commands ahead of its answers (RFC 2449): the URL forms asked CAPA
// at login; the bare form asks now, after login, and only when two messages or more need a
// command, so the dialogue of an empty, a one-message or an all-kept maildrop stays as it was.
QuorbelExit learnPipelining(PopConnection& conn, const ReceivePaths& paths, const UidPass& uids,
                            ReceivePass& pass) {
    pass.pipelined = false;
    int needing = 0;
    std::time_t now = std::time(nullptr);
    for (std::int32_t number = 1; number <= pass.count && needing < 2; ++number) {
        needing += uidPassAction(uids, paths, number, now) != UidAction::leave ? 1 : 0;
    }
    if (needing < 2) {
        return kExitOk;
    }
    PopCapabilities caps = paths.capa;
    if (!paths.capaAsked) {
        QuorbelExit rc = loginQueryCapabilities(conn, caps);
        if (rc != kExitOk) {
            return rc;
        }
    }
    pass.pipelined = caps.pipelining;
    dbgTrace("Commands are %s\n", pass.pipelined ? "pipelined" : "sent one at a time");
    return kExitOk;
}

} // namespace

QuorbelExit receiveMail(PopConnection& conn, const ReceivePaths& paths) {
    ReceivePass pass;
    pass.progress.enabled = progressWanted();
    QuorbelExit rc = askMessageCount(conn, pass.count);
    if (rc != kExitOk || paths.check != nullptr) {
        return rc != kExitOk ? rc : newMailCheck(conn, paths, pass.count, *paths.check);
    }
    // The mail directory's lock is held: a hidden message file there is a killed receiver's.
    if (int stale = msgStoreReadFolder(paths.mailDir, pass.folder); stale > 0) {
        dbgTrace("Removed %d file(s) of messages a stopped receiver had in flight\n", stale);
    }
    UidPass uids;
    rc = uidPassBegin(conn, paths, pass.count, uids);
    if (rc == kExitOk) {
        rc = newMailHoldLarge(conn, paths, uids, pass.count, pass.held);
    }
    if (rc == kExitOk) {
        rc = learnPipelining(conn, paths, uids, pass);
    }
    if (rc == kExitOk) {
        rc = receiveMessages(conn, paths, pass, uids);
    }
    if (uids.deletesNoted && paths.deletesNoted != nullptr) {
        *paths.deletesNoted = true;
    }
    uidPassEnd(uids);
    return rc;
}
