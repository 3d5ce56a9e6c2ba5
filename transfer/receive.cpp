// transfer/receive.cpp — the receiving steps: STAT, then per message RETR, file, index, DELE.
#include "transfer/receive.h"

#include "msgindex/headerscan.h"
#include "msgindex/indexentry.h"
#include "msgindex/tracelog.h"
#include "platform/breaksignal.h"
#include "suitelimits.h"
#include "transfer/failure.h"
#include "transfer/msgname.h"
#include "transfer/msgstore.h"
#include "transfer/popline.h"
#include "transfer/receivetext.h"
#include "transfer/receiveuid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

namespace {

// What a message in flight is called in messages and the trace: it has no name in the mail
// directory until it is filed.
constexpr const char* kInFlightName = "(message in flight)";
constexpr const char* kMessageType = "pop";

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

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
        reportFailure("   STAT reply \"%s\" holds no message count - the server's answers are "
                      "out of step (check the server name and port)\n",
                      reply);
        return kExitProtocol;
    }
    dbgTrace("There are %ld new messages\n", static_cast<long>(count));
    return kExitOk;
}

enum class Fetched { stored, refused, failed };

// Sends RETR for message `number` and stores its text, dot-stuffing undone, in `file`, up to
// the end line. The text is stored piece by piece as it arrives, so a line of any length is
// never held whole. A refused message (reported) or a transport failure drops the file.
Fetched fetchMessage(PopConnection& conn, std::int32_t number, MsgStoreFile& file) {
    const char* reply = popSendLine(conn, "retr %d", number) ? popGetLine(conn) : nullptr;
    if (reply == nullptr) {
        msgStoreClose(file);
        return Fetched::failed;
    }
    if (reply[0] != '+') {
        reportFailure("   RETR failed.\n");
        msgStoreClose(file);
        return Fetched::refused;
    }
    bool lineStart = true;
    for (;;) {
        std::string_view piece;
        bool lineEnded = false;
        if (!popGetTextPiece(conn, piece, lineEnded)) {
            msgStoreClose(file);
            return Fetched::failed;
        }
        if (lineStart) {
            std::string_view text;
            if (lineEnded && !receiveTextLine(piece, text)) {
                return Fetched::stored;
            }
            // The server put a dot before a line that begins with one (RFC 1939, section 3).
            if (!piece.empty() && piece.front() == '.') {
                piece.remove_prefix(1);
            }
        }
        msgStoreAddBytes(file, piece);
        if (lineEnded) {
            msgStoreAddLineEnd(file);
        }
        lineStart = lineEnded;
    }
}

// Gives the complete message file its date-based name. Returns the name (8 digits and
// ".pop"), or an empty text when the message must stay on the server.
std::string placeMessage(const IndexEntry& entry, const std::string& mailDir,
                         MsgStoreFile& file, UidFiling& filing) {
    std::time_t now = std::time(nullptr);
    std::tm received{};
    ::localtime_r(&now, &received);
    MsgNameBase base = msgNameBase(
        msgNameDate(entry.year, entry.month, entry.day, entry.hour, entry.minute, received));
    char name[kMsgNameLength + 1];
    for (int attempt = 0; msgNameForAttempt(base, attempt, name); ++attempt) {
        std::string newPath = mailDir + name;
        // The existence test keeps the trace of an ordinary clash; the move itself refuses a
        // name that was taken since.
        if (pathExists(newPath)) {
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
            continue;
        }
        if (rc != 0) {
            reportFailure("   Unable to file message as %s : %s\n", newPath.c_str(),
                          std::strerror(rc));
            return "";
        }
        rc = msgStoreSyncDir(newPath.c_str());
        if (rc != 0) {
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
        return name;
    }
    reportFailure("   No free file name left for %s in its hour - message left on the server\n",
                  (mailDir + base.digits + "xx.pop").c_str());
    return "";
}

enum class Filed { no, yes, withoutIndexLine };

// From the complete message file to the summary line. Returns yes, or withoutIndexLine when its
// index line could not be written (reported), once the message is on disk under its permanent
// name, so it may be deleted from the server; no when it stays there. The file is closed.
Filed fileMessage(MsgStoreFile& file, const ReceivePaths& paths, UidFiling& filing) {
    const std::string inFlight = paths.mailDir + kInFlightName;
    int rc = msgStoreFinish(file);
    if (rc != 0) {
        reportFailure("   Unable to write temporary file %s for message : %s\n", inFlight.c_str(),
                      std::strerror(rc));
        msgStoreClose(file);
        return Filed::no;
    }
    dbgTrace("Received - now parsing and adding to index.\n");

    // Read back through this receiver's own descriptor: what is scanned is what it wrote.
    IndexEntry* entry = parseMessageFd(file.fd, inFlight.c_str());
    if (entry == nullptr) {
        reportFailure("   Unable to parse file %s\n", inFlight.c_str());
        msgStoreClose(file);
        return Filed::no;
    }
    if (!uidFilingMeasure(filing, file.fd)) {
        msgStoreClose(file);
        freeIndexEntry(entry);
        return Filed::no;
    }
    std::string name = placeMessage(*entry, paths.mailDir, file, filing);
    msgStoreClose(file);
    if (name.empty()) {
        freeIndexEntry(entry);
        return Filed::no;
    }
    setField(entry->filename, name.c_str(), sizeof entry->filename - 1);
    setField(entry->filetype, kMessageType, sizeof entry->filetype - 1);
    if (entry->tonode[0] == '\0') {
        setField(entry->tonode, paths.hostName.c_str(), kMsgNodeChars);
    }
    if (entry->fromnode[0] == '\0') {
        setField(entry->fromnode, paths.hostName.c_str(), kMsgNodeChars);
    }
    // The message file is in the mail directory already: a lost index line does not keep the
    // message on the server (brundel rebuilds the index from the files), but the pass says so.
    bool indexed = writeIndexEntry(paths.indexFile.c_str(), nullptr, entry, 0) == 0;
    uidFilingDone(filing, name);

    std::string summary = receiveSummaryLine(name.c_str(), entry->fromaddr, entry->subject);
    std::fputs(summary.c_str(), stdout);
    std::fflush(stdout);
    dbgTrace("%s", summary.c_str());
    freeIndexEntry(entry);
    return indexed ? Filed::yes : Filed::withoutIndexLine;
}

// Sends DELE for message `number`. Returns kExitOk, kExitDele (reported) or the exit code of
// a transport failure.
QuorbelExit deleteMessage(PopConnection& conn, std::int32_t number) {
    const char* reply = popSendLine(conn, "dele %d", number) ? popGetLine(conn) : nullptr;
    if (reply == nullptr) {
        return popFailureExit(conn);
    }
    if (reply[0] != '+') {
        reportFailure("   DELE command failed\n");
        return kExitDele;
    }
    return kExitOk;
}

QuorbelExit receiveMessages(PopConnection& conn, const ReceivePaths& paths, std::int32_t count,
                            UidPass& pass) {
    MsgStoreFile file;
    int refusedInARow = 0;
    bool indexLineLost = false;
    for (std::int32_t counter = 0; counter < count; ++counter) {
        dbgTrace("Retrieving message %d\n", counter);
        std::int32_t number = counter + 1;
        UidAction action = uidPassAction(pass, paths, number, std::time(nullptr));
        if (action != UidAction::fetch) {
            dbgTrace("Message %d was filed before - %s\n", number,
                     action == UidAction::remove ? "deleting it" : "kept on the server");
            QuorbelExit rc = action == UidAction::remove ? deleteMessage(conn, number) : kExitOk;
            if (rc != kExitOk) {
                return rc;
            }
            continue;
        }
        if (!msgStoreCreate(file, paths.mailDir)) {
            reportFailure("   Unable to open temporary file %s for message\n",
                          (paths.mailDir + kInFlightName).c_str());
            continue;
        }
        Fetched fetched = fetchMessage(conn, number, file);
        if (fetched == Fetched::failed) {
            return popFailureExit(conn);
        }
        if (fetched == Fetched::refused) {
            // A count that no RETR bears out is not believed for ever: the rest stays on the
            // server for the next pass.
            if (++refusedInARow >= kRetrRefusalRun) {
                reportFailure("   %d RETR commands refused in a row - the other messages are left "
                              "on the server for the next pass\n",
                              refusedInARow);
                return kExitRetrRefusals;
            }
            continue;
        }
        refusedInARow = 0;
        UidFiling filing{pass.active ? &pass : nullptr, number};
        // A break between here and the summary line would leave a half-filed message.
        breakHold();
        Filed filed = fileMessage(file, paths, filing);
        breakRelease();
        if (filing.journalFailed) {
            return kExitUidRecord;
        }
        if (filed == Filed::no) {
            continue;
        }
        indexLineLost = indexLineLost || filed == Filed::withoutIndexLine;
        if (pass.active && !uidDeletesNewlyFiled(paths)) {
            continue;
        }
        QuorbelExit rc = deleteMessage(conn, number);
        if (rc != kExitOk) {
            return rc;
        }
    }
    if (indexLineLost) {
        reportFailure("   Index lines could not be written to %s - the messages are filed; "
                      "rebuild the index with brundel\n",
                      paths.indexFile.c_str());
        return kExitIndexWrite;
    }
    return kExitOk;
}

} // namespace

QuorbelExit receiveMail(PopConnection& conn, const ReceivePaths& paths) {
    std::int32_t count = 0;
    QuorbelExit rc = askMessageCount(conn, count);
    if (rc != kExitOk) {
        return rc;
    }
    // The mail directory's lock is held: a hidden message file there is a killed receiver's.
    if (int stale = msgStoreSweep(paths.mailDir); stale > 0) {
        dbgTrace("Removed %d file(s) of messages a stopped receiver had in flight\n", stale);
    }
    UidPass pass;
    rc = uidPassBegin(conn, paths, count, pass);
    if (rc == kExitOk) {
        rc = receiveMessages(conn, paths, count, pass);
    }
    uidPassEnd(pass);
    return rc;
}
