// receive/receivepass.cpp — what a receiving pass makes of each answer: a RETR's text into its
// file and judged, a DELE's answer noted, a group of messages filed, shown and deleted.
#include "receive/receivepass.h"

#include "msgindex/headerscan.h"
#include "msgindex/indexentry.h"
#include "platform/breaksignal.h"
#include "receive/newmail.h"
#include "receive/receiveanswer.h"
#include "receive/receivetext.h"
#include "report/failure.h"
#include "trace/tracelog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

enum class Fetched {
    stored,    // the whole text, in the file
    shortText, // the end line came before the octets the reply announced (file still open)
    refused,   // -ERR (reported when there was a file)
    outOfStep, // no status line (reported)
    failed,    // the transport failed inside the text
};

// The sizes of a RETR answer: the octets its status line announced (0: none) and the octets
// that came, counted as they came (stuffing dots and two for each line end included), so no
// honest way of counting (RFC 1939: before stuffing, line ends as CR LF) exceeds `received`.
struct TextSize {
    std::uint64_t announced = 0;
    std::uint64_t received = 0;
};

const MailAccount& accountOf(const ReceivePass& pass) {
    return pass.settings->account;
}

FilingPlace placeOf(ReceivePass& pass) {
    const MailAccount& account = accountOf(pass);
    return {&account.mailDir,
            &account.indexFile,
            &account.hostName,
            &pass.folder,
            pass.uids->active ? &pass.uids->state : nullptr,
            &pass.syncs};
}

// An answer that is no status line: the pass ends out of step. The text read just before it
// may have been cut by a line "." the server did not stuff, its tail now read as this answer:
// it is not filed.
void stopOutOfStep(ReceivePass& pass) {
    stopPass(pass, ReceiveFailure::outOfStep);
    popClientSetState(*pass.client, PopState::proving);
    if (!pass.group.empty() && pass.group.back().number == pass.textJustRead) {
        filingDrop(pass.group.back());
        pass.group.pop_back();
    }
}

void askForDelete(ReceivePass& pass, std::int32_t number) {
    pass.deletes.push_back(number);
}

// The DELE of a message filed in this pass, and of the identical copies that waited for it.
void askForDeleteWithCopies(ReceivePass& pass, std::int32_t number) {
    askForDelete(pass, number);
    for (std::int32_t copy : uidCopiesDeletedWith(*pass.uids, number)) {
        noteFiled(pass, copy); // its text, measured, is the one just filed
        askForDelete(pass, copy);
    }
}

// The key of message `number` in the account's notes: its unique id, or "-" without one.
std::string noteKey(const UidPass& uids, std::int32_t number) {
    return uids.active ? "uid:" + std::string(uidListingId(uids.listing, number)) : "-";
}

// A message whose text kept ending short has been filed as `name` and stays on the server.
void noteKeptShort(ReceivePass& pass, ShortText note, const std::string& name,
                   std::int32_t number) {
    note.name = name;
    accountNotesPutShort(pass.notes, note);
    reportFailure("   Message %d ended again after %llu of the %llu octets the server announced "
                  "- filed as %s as it came, and kept on the server: check it, then delete it "
                  "there\n",
                  number, static_cast<unsigned long long>(note.received),
                  static_cast<unsigned long long>(note.announced), name.c_str());
}

// The filed messages of a group from their index lines to their summary lines: the summaries go
// to the terminal with one write, then each is noted in the record and its DELE may go out.
void completeGroup(ReceivePass& pass, const std::vector<FilingMessage*>& filed, bool deletesGo) {
    if (filed.empty()) {
        return;
    }
    if (pass.settings->filed != nullptr) {
        *pass.settings->filed += static_cast<std::int64_t>(filed.size());
    }
    receiveShowFiled(filed);
    for (FilingMessage* m : filed) {
        UidFiling filing{pass.uids->active ? pass.uids : nullptr, m->number};
        uidFilingDone(filing, m->name);
        noteFiled(pass, m->number);
        if (m->keptShort) {
            noteKeptShort(pass, m->note, m->name, m->number);
        } else if (m->deleteAfter && deletesGo) {
            askForDeleteWithCopies(pass, m->number);
        }
    }
}

// Reads the text of a RETR answer whose status line is `answer`, dot-stuffing undone, into
// `file` up to the end line; with no file the text is read and dropped (a message in flight that
// cannot be filed, or one after the pass was stopped). The text is stored piece by piece as it
// arrives, so a line of any length is never held whole. A refused message (reported), one out
// of step (reported) or a transport failure drops the file; a text short of its announced size
// keeps it open for the caller. While the text arrives, `progress` counts it.
Fetched readRetrAnswer(ReceivePass& pass, const PopAnswer& answer, MsgStoreFile* file,
                       std::int32_t number, TextSize& size) {
    if (answer.kind != PopReplyKind::ok) {
        if (answer.kind == PopReplyKind::other) {
            receiveReportOutOfStep(answer.reply, ("RETR " + std::to_string(number)).c_str());
        } else if (file != nullptr) {
            reportFailure("   RETR failed.\n");
        }
        if (file != nullptr) {
            msgStoreClose(*file);
        }
        return answer.kind == PopReplyKind::other ? Fetched::outOfStep : Fetched::refused;
    }
    size = TextSize{progressAnnouncedSize(answer.reply), 0};
    progressBegin(pass.progress, number, size.announced);
    PopTextPiece piece;
    for (;;) {
        if (!popClientPiece(*pass.client, piece)) {
            progressEnd(pass.progress);
            if (file != nullptr) {
                msgStoreClose(*file);
            }
            return Fetched::failed;
        }
        if (piece.ended) {
            progressEnd(pass.progress);
            return size.received < size.announced ? Fetched::shortText : Fetched::stored;
        }
        progressAdd(pass.progress, piece.wire);
        size.received += piece.wire;
        if (file != nullptr) {
            msgStoreAddBytes(*file, piece.bytes);
            if (piece.lineEnded) {
                msgStoreAddLineEnd(*file);
            }
        }
    }
}

// The complete message file written out (its data on its way to disk), its header scanned
// and, with the record in use, its size and checksum taken: all it needs before its name.
// Returns the index entry, or none when the message stays on the server (the file is then
// closed).
IndexEntryPtr prepareMessage(ReceivePass& pass, MsgStoreFile& file, UidFiling& filing) {
    const MailAccount& account = accountOf(pass);
    const std::string inFlight = account.mailDir + kInFlightName;
    int rc = msgStoreWriteOut(file);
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
    IndexEntryPtr entry(
        headerScanFinish(file.header, inFlight.c_str(), static_cast<long long>(file.size), why));
    reportWords("", why); // what the scan noticed goes to the terminal only, as it always did
    if (entry == nullptr) {
        reportFailure("   Unable to parse file %s\n", inFlight.c_str());
        msgStoreClose(file);
        return nullptr;
    }
    filing.size = file.size;
    filing.crc = file.checksum;
    // One of identical copies under one id is filed; the others only follow its DELE.
    if (uidFilingIsCopy(filing, account, pass.settings->keep)) {
        msgStoreClose(file);
        return nullptr;
    }
    return entry;
}

// A text that ended short of the size its RETR answer announced: not filed as complete, not
// deleted; the next pass fetches it again. Met a second time with the same octets, the server
// keeps announcing a size it never sends: the text is filed as it came (`note` filled) and kept
// on the server. Met again after that (without unique ids, where the record cannot tell), it
// is passed over. Returns true when the caller files it.
bool judgeShortText(ReceivePass& pass, std::int32_t number, const TextSize& size, ShortText& note) {
    MsgStoreFile& file = pass.file;
    ++pass.shortTexts;
    note = ShortText{noteKey(*pass.uids, number), size.announced, size.received, 0, "-", true};
    // The checksum of the text as stored, taken as it is written out.
    note.crc = msgStoreWriteOut(file) == 0 ? file.checksum : 0;
    ShortText* seen =
        accountNotesFindShort(pass.notes, note.key, size.announced, size.received, note.crc);
    bool same = seen != nullptr && seen->announced == size.announced &&
                seen->received == size.received && seen->crc == note.crc && note.crc != 0;
    if (same && seen->name != "-") {
        seen->seen = true;
        --pass.shortTexts;
        dbgTrace("Message %d was filed as %s with a text shorter than announced - kept on the "
                 "server\n",
                 number, seen->name.c_str());
        msgStoreClose(file);
        return false;
    }
    if (same) {
        return true;
    }
    accountNotesPutShort(pass.notes, note);
    reportFailure("   Message %d ended after %llu of the %llu octets the server announced - it "
                  "stays on the server and the next pass fetches it again\n",
                  number, static_cast<unsigned long long>(size.received),
                  static_cast<unsigned long long>(size.announced));
    msgStoreClose(file);
    return false;
}

} // namespace

void stopPass(ReceivePass& pass, ReceiveFailure why) {
    if (pass.stop == ReceiveFailure::none) {
        pass.stop = why;
    }
}

void noteStoreError(ReceivePass& pass, int error) {
    if (error == 0) {
        return;
    }
    if (pass.storeError == 0) {
        pass.storeError = error;
    }
    stopPass(pass, ReceiveFailure::filing);
}

bool passProving(const ReceivePass& pass) {
    return pass.client->state == PopState::proving;
}

void noteFiled(ReceivePass& pass, std::int32_t number) {
    auto at = static_cast<std::size_t>(number - 1);
    if (pass.filed.size() <= at) {
        pass.filed.resize(at + 1, false);
    }
    pass.filed[at] = true;
}

bool isFiled(const ReceivePass& pass, std::int32_t number) {
    auto at = static_cast<std::size_t>(number - 1);
    return number >= 1 && at < pass.filed.size() && pass.filed[at];
}

UidAction actionFor(ReceivePass& pass, std::int32_t number) {
    UidAction action = uidPassAction(*pass.uids, pass.settings->keep, number, std::time(nullptr));
    if (action == UidAction::remove) {
        if (ShortText* kept = accountNotesKeptFiled(pass.notes, noteKey(*pass.uids, number))) {
            kept->seen = true;
            dbgTrace("Message %d was filed as %s with a text shorter than announced - kept on "
                     "the server\n",
                     number, kept->name.c_str());
            return UidAction::leave;
        }
    }
    return action;
}

int openMessageFile(ReceivePass& pass, MsgStoreFile& file) {
    readFolderOnce(pass); // before this pass has a file of its own there
    const std::string& mailDir = accountOf(pass).mailDir;
    if (msgStoreCreate(file, pass.folder, mailDir)) {
        return 0;
    }
    int error = errno != 0 ? errno : EIO;
    reportFailure("   Unable to open temporary file %s for message\n",
                  (mailDir + kInFlightName).c_str());
    return error;
}

void readFolderOnce(ReceivePass& pass) {
    if (pass.folderRead) {
        return;
    }
    pass.folderRead = true;
    // The mail directory's lock is held: a hidden message file there is a killed receiver's.
    if (int stale = msgStoreReadFolder(accountOf(pass).mailDir, pass.folder); stale > 0) {
        dbgTrace("Removed %d file(s) of messages a stopped receiver had in flight\n", stale);
    }
}

void closeGroup(ReceivePass& pass, bool background) {
    finishGroup(pass, true);
    if (pass.group.empty()) {
        return;
    }
    FilingPlace place = placeOf(pass);
    if (!groupClose(pass.inFlight, pass.group, place, pass.stop == ReceiveFailure::none,
                    background)) {
        stopPass(pass, ReceiveFailure::uidRecord);
    }
}

void finishGroup(ReceivePass& pass, bool wait) {
    FilingPlace place = placeOf(pass);
    if (!groupSynced(pass.inFlight, place, wait)) {
        return;
    }
    // A break in here would leave messages half-filed; nothing here waits for the server.
    breakHold();
    const ReceiveFailure stopBefore = pass.stop;
    GroupOutcome out;
    groupFinish(pass.inFlight, place, out);
    if (out.recordFailed) {
        stopPass(pass, ReceiveFailure::uidRecord);
    }
    pass.indexLineLost = pass.indexLineLost || out.indexLineLost;
    completeGroup(pass, out.filed, out.deletesGo && !out.recordFailed);
    groupClear(pass.inFlight);
    noteStoreError(pass, out.storeError);
    if (stopBefore == ReceiveFailure::none && pass.stop != ReceiveFailure::none) {
        // Had the group been filed as it closed, the messages received since would have been
        // passed over: they stay on the server, as then.
        for (FilingMessage& m : pass.group) {
            filingDrop(m);
        }
        pass.group.clear();
    }
    breakRelease();
}

void commitGroup(ReceivePass& pass) {
    closeGroup(pass, false);
    finishGroup(pass, true);
}

bool takeMessage(ReceivePass& pass, std::int32_t number) {
    --pass.retrsInFlight;
    bool fileOpen = pass.fileAhead;
    pass.fileAhead = false;
    int storeError = 0;
    bool passOver = pass.stop != ReceiveFailure::none || passProving(pass);
    if (!fileOpen && !passOver) {
        dbgTrace("Retrieving message %d\n", number - 1);
        storeError = openMessageFile(pass, pass.file);
        fileOpen = storeError == 0;
    }
    if (storeError != 0) {
        // The messages of the group already here are filed first, and get their DELEs.
        commitGroup(pass);
        noteStoreError(pass, storeError);
    }
    PopAnswer answer;
    if (!popClientNext(*pass.client, answer)) {
        msgStoreClose(pass.file);
        return false;
    }
    TextSize size;
    Fetched fetched =
        readRetrAnswer(pass, answer, fileOpen && !passOver ? &pass.file : nullptr, number, size);
    if (passOver) {
        msgStoreClose(pass.file);
    }
    if (fetched == Fetched::failed) {
        return false;
    }
    if (fetched == Fetched::outOfStep) {
        stopOutOfStep(pass);
        return true;
    }
    if (!passOver && pass.stop != ReceiveFailure::none) {
        // The pass stopped while the text came (filing the messages before it, so their
        // summaries precede its progress line, failed): it is passed over, as any text
        // received after a stop.
        msgStoreClose(pass.file);
        pass.textJustRead = 0;
        return true;
    }
    // A text already known to be short is judged by its own rule below.
    pass.textJustRead = fetched == Fetched::stored ? number : 0;
    if (passOver || !fileOpen) {
        if (passProving(pass) && pass.stop == ReceiveFailure::none) {
            pass.refetch.push_back(number);
        }
        return true;
    }
    if (fetched == Fetched::refused) {
        // A count that no RETR bears out is not believed for ever: the rest stays on the
        // server for the next pass.
        if (++pass.refusedInARow >= kRetrRefusalRun) {
            reportFailure("   %d RETR commands refused in a row - the other messages are left "
                          "on the server for the next pass\n",
                          pass.refusedInARow);
            stopPass(pass, ReceiveFailure::retrRefusals);
        }
        return true;
    }
    pass.refusedInARow = 0;
    UidPass& uids = *pass.uids;
    UidFiling filing{uids.active ? &uids : nullptr, number};
    FilingMessage m;
    m.number = number;
    m.deleteAfter = !uids.active || uidDeletesNewlyFiled(pass.settings->keep);
    if (fetched == Fetched::shortText) {
        // What follows may be the rest of this text: nothing more is believed until the
        // dialogue is proven in step.
        popClientSetState(*pass.client, PopState::proving);
        m.keptShort = judgeShortText(pass, number, size, m.note);
        if (!m.keptShort) {
            return true;
        }
        m.deleteAfter = false;
    }
    // Filed with the rest of its group once the group is closed (receiveMessages); with a
    // window of one the group is this message alone, closed as soon as its text is in.
    m.entry = prepareMessage(pass, pass.file, filing);
    if (m.entry != nullptr) {
        m.file = std::move(pass.file);
        m.uid = uids.active ? std::string(uidListingId(uids.listing, number)) : "";
        m.size = filing.size;
        m.crc = filing.crc;
        pass.group.push_back(std::move(m));
    }
    if (filing.copy == UidCopyAction::deleteNow) {
        noteFiled(pass, number); // the same text as a copy filed in this pass or before
        askForDelete(pass, number);
    }
    if (filing.storeError != 0) {
        commitGroup(pass);
        noteStoreError(pass, filing.storeError);
    }
    return true;
}

void takeDeleteAnswer(ReceivePass& pass, const PopAnswer& answer, std::int32_t number) {
    if (answer.kind == PopReplyKind::other) {
        receiveReportOutOfStep(answer.reply, ("DELE " + std::to_string(number)).c_str());
        stopOutOfStep(pass);
    } else if (answer.kind == PopReplyKind::err) {
        reportFailure("   DELE command failed\n");
        stopPass(pass, ReceiveFailure::deleRefused);
    } else if (!pass.deletesNotedAhead) {
        uidDeleteAccepted(*pass.uids, number);
    }
    pass.noteAheadRefused =
        pass.noteAheadRefused || (pass.deletesNotedAhead && answer.kind != PopReplyKind::ok);
    pass.textJustRead = 0;
}
