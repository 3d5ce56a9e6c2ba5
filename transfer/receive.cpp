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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

namespace {

constexpr const char* kIncomingName = "incoming.pop";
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

std::int32_t askMessageCount(PopConnection& conn) {
    popSendLine(conn, "stat");
    const char* reply = popGetLine(conn);
    std::int32_t count = 0;
    if (reply[0] != '+' || !receiveStatCount(reply, count)) {
        dbgTrace("   STAT failed (rc=%d).\n", static_cast<int>(kExitStat));
        std::fputs("   STAT failed.\n", stderr);
        quorbelExit(kExitStat);
    }
    dbgTrace("There are %ld new messages\n", static_cast<long>(count));
    return count;
}

// Sends RETR for message `number` and stores its text, dot-stuffing undone, in `file`, up to
// the end line. Returns false when the server refused the message (the file is then removed).
bool fetchMessage(PopConnection& conn, std::int32_t number, MsgStoreFile& file,
                  const std::string& tempPath) {
    popSendLine(conn, "retr %d", number);
    if (popGetLine(conn)[0] != '+') {
        reportFailure("   RETR failed.\n");
        msgStoreDiscard(file, tempPath.c_str());
        return false;
    }
    std::string wire;
    std::string_view text;
    for (;;) {
        popGetTextLine(conn, wire);
        if (!receiveTextLine(wire, text)) {
            return true;
        }
        msgStoreAddLine(file, text);
    }
}

// Gives the complete temporary file its date-based name. Returns the name (8 digits and
// ".pop"), or an empty text when the message must stay on the server.
std::string placeMessage(const IndexEntry& entry, const std::string& mailDir,
                         const std::string& tempPath) {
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
        dbgTrace("Renaming %s to %s\n", tempPath.c_str(), newPath.c_str());
        int rc = msgStorePlace(tempPath.c_str(), newPath.c_str());
        if (rc == EEXIST) {
            dbgTrace("File exists - incrementing seconds\n");
            continue;
        }
        if (rc != 0) {
            reportFailure("   Unable to rename %s to %s : %s\n", tempPath.c_str(), newPath.c_str(),
                          std::strerror(rc));
            return "";
        }
        rc = msgStoreSyncDir(newPath.c_str());
        if (rc != 0) {
            // Not yet safe on disk: left on the server, and not indexed, so the copy that the
            // next pass fetches is the one the mail reader sees.
            reportFailure("   Unable to sync mail directory for %s : %s\n", newPath.c_str(),
                          std::strerror(rc));
            return "";
        }
        return name;
    }
    reportFailure("   No free file name left for %s in its hour - message left on the server\n",
                  tempPath.c_str());
    return "";
}

// From the complete temporary file to the summary line. Returns true when the message is on
// disk under its permanent name, so it may be deleted from the server.
bool fileMessage(MsgStoreFile& file, const std::string& tempPath, const ReceivePaths& paths) {
    int rc = msgStoreFinish(file);
    if (rc != 0) {
        reportFailure("   Unable to write temporary file %s for message : %s\n", tempPath.c_str(),
                      std::strerror(rc));
        return false;
    }
    dbgTrace("Received - now parsing and adding to index.\n");

    IndexEntry* entry = parseMessage(tempPath.c_str());
    if (entry == nullptr) {
        reportFailure("   Unable to parse file %s\n", tempPath.c_str());
        return false;
    }
    std::string name = placeMessage(*entry, paths.mailDir, tempPath);
    if (name.empty()) {
        freeIndexEntry(entry);
        return false;
    }
    setField(entry->filename, name.c_str(), sizeof entry->filename - 1);
    setField(entry->filetype, kMessageType, sizeof entry->filetype - 1);
    if (entry->tonode[0] == '\0') {
        setField(entry->tonode, paths.hostName.c_str(), kMsgNodeChars);
    }
    if (entry->fromnode[0] == '\0') {
        setField(entry->fromnode, paths.hostName.c_str(), kMsgNodeChars);
    }
    // Its result does not matter here: the message file is already in the mail directory.
    writeIndexEntry(paths.indexFile.c_str(), nullptr, entry, 0);

    std::string summary = receiveSummaryLine(name.c_str(), entry->fromaddr, entry->subject);
    std::fputs(summary.c_str(), stdout);
    std::fflush(stdout);
    dbgTrace("%s", summary.c_str());
    freeIndexEntry(entry);
    return true;
}

} // namespace

void receiveMail(PopConnection& conn, const ReceivePaths& paths) {
    std::int32_t count = askMessageCount(conn);
    const std::string tempPath = paths.mailDir + kIncomingName;
    MsgStoreFile file;
    for (std::int32_t counter = 0; counter < count; ++counter) {
        dbgTrace("Retrieving message %d\n", counter);
        if (!msgStoreCreate(file, tempPath.c_str())) {
            reportFailure("   Unable to open temporary file %s for message\n", tempPath.c_str());
            continue;
        }
        std::int32_t number = counter + 1;
        if (!fetchMessage(conn, number, file, tempPath)) {
            continue;
        }
        // A break between here and the summary line would leave a half-filed message.
        breakHold();
        bool filed = fileMessage(file, tempPath, paths);
        breakRelease();
        if (!filed) {
            continue;
        }
        popSendLine(conn, "dele %d", number);
        if (popGetLine(conn)[0] != '+') {
            reportFailure("   DELE command failed\n");
            quorbelExit(kExitDele);
        }
    }
}
