// store/uidstate.cpp — the record of filed messages and its journal.
#include "store/uidstate.h"

#include "msgindex/headerscan.h"
#include "msgindex/indexentry.h"
#include "platform/atomicfile.h"
#include "platform/decimal.h"
#include "platform/fdread.h"
#include "platform/fdwrite.h"
#include "platform/hexcode.h"
#include "platform/ownfile.h"
#include "platform/textfile.h"
#include "report/failure.h"
#include "store/checksum.h"
#include "suitelimits.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

constexpr const char* kRecordSuffix = ".uid";
constexpr const char* kJournalSuffix = ".jnl";

// An account word as one blank-free field: "%" and bytes outside 0x21-0x7E become %HH.
std::string escapedWord(const std::string& word) {
    std::string out;
    for (char c : word) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E || c == '%') {
            hexAppendPercent(out, byte, HexCase::lower);
        } else {
            out += c;
        }
    }
    return out;
}

// Why the file at `path` judged `doubt` is no file of this user's own that only this user may
// write (a record, a journal or a message file planted in a mail directory others may write),
// or an empty text when it is one (or could not be examined: errno tells that).
std::string foreignText(const std::string& path, OwnFileDoubt doubt) {
    switch (doubt) {
    case OwnFileDoubt::none:
    case OwnFileDoubt::unexamined:
        return "";
    case OwnFileDoubt::notRegular:
        return path + " is not a regular file";
    case OwnFileDoubt::othersOwn:
        return path + " belongs to another user";
    case OwnFileDoubt::othersMode:
    case OwnFileDoubt::moreNames:
        return path + " may be written by other users";
    }
    return "";
}

// Opens a file of the mail directory that this receiver reads: never through a link, never
// blocking on a FIFO, and only a regular file of the user's own that nobody else may write.
// Returns the descriptor; -1 with errno (ENOENT: not there) and `why` empty when it cannot be
// opened, or -1 with `why` saying what is wrong with the file.
int openOwnFile(const std::string& path, std::string& why, struct stat& st) {
    OwnFileDoubt doubt = OwnFileDoubt::none;
    int fd = ownFileOpen(path.c_str(), O_RDONLY, 0, {}, st, doubt);
    int saved = errno;
    why = foreignText(path, doubt);
    errno = saved;
    return fd;
}

// Hands the lines of the file at `path`, of at most `largest` bytes, to `take` one by one
// without their LF, as they are read in blocks: the file is never held whole. Returns true once
// every line was taken (`cutShort` set when bytes follow the last LF); false with `why` set when
// it is no file of the user's own (`foreign` then set), when it is too large, or when `take`
// refused a line (and said why); or with `why` empty and errno set (ENOENT for a file that is
// not there) when it cannot be read.
template <typename Take>
bool readOwnLines(const std::string& path, std::uint64_t largest, Take take, bool& cutShort,
                  std::string& why, bool& foreign) {
    cutShort = false;
    struct stat st {};
    int fd = openOwnFile(path, why, st);
    foreign = fd < 0 && !why.empty();
    if (fd < 0) {
        return false;
    }
    // Checked before anything is read: a huge (or sparse) file is refused.
    if (static_cast<std::uint64_t>(st.st_size) > largest) {
        ::close(fd);
        why = path + " is larger than such a file can be (" + std::to_string(st.st_size) +
              " bytes, at most " + std::to_string(largest) + ")";
        return false;
    }
    std::string block(kUidReadBlock, '\0');
    std::size_t held = 0; // the start of a line read in the block before
    std::uint64_t total = 0;
    for (;;) {
        if (held == block.size()) {
            block.resize(block.size() * 2); // a line longer than a block: only a damaged one
        }
        ssize_t n = ::read(fd, block.data() + held, block.size() - held);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(n);
        // A file that grows while it is read is bounded all the same.
        if (total > largest) {
            ::close(fd);
            why = path + " is larger than such a file can be (at most " + std::to_string(largest) +
                  " bytes)";
            return false;
        }
        std::size_t end = held + static_cast<std::size_t>(n);
        std::size_t start = 0;
        for (;;) {
            const void* lf = std::memchr(block.data() + start, '\n', end - start);
            if (lf == nullptr) {
                break;
            }
            std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - block.data());
            if (!take(std::string_view(block.data() + start, at - start))) {
                ::close(fd);
                return false;
            }
            start = at + 1;
        }
        std::memmove(block.data(), block.data() + start, end - start);
        held = end - start;
    }
    ::close(fd);
    cutShort = held > 0;
    return true;
}

// Reads the record at `state.recordPath` into `record` (`state.account`'s). Returns true, or
// false as readOwnLines does, the record's damage in `why`.
bool readRecord(const std::string& path, const std::string& account, UidRecord& record,
                std::string& why, bool& foreign) {
    UidRecordReader reader;
    reader.path = path;
    reader.account = account;
    bool cutShort = false;
    auto take = [&](std::string_view line) {
        return uidRecordReadLine(reader, record, line, why);
    };
    return readOwnLines(path, kUidRecordLargest, take, cutShort, why, foreign) &&
           uidRecordReadEnd(reader, cutShort, why);
}

std::string unreadable(const std::string& path, int error) {
    return "Unable to read " + path + " : " + std::strerror(error);
}


// True when the index file holds a line for the message file `name`. An index that cannot be
// read holds none as far as recovery can tell: a second line is the lesser harm than none.
bool indexHasLine(const std::string& indexFile, const std::string& name) {
    // The name as a line for this file holds it, so a field cut to its width still matches.
    IndexEntry named{};
    setIndexFileName(named, name);
    std::string wanted = indexLineFileName(formatIndexLine(named, 0));
    TextIn in;
    if (!textOpenIn(in, indexFile.c_str())) {
        return false;
    }
    std::string line;
    bool hadNewline = false;
    bool found = false;
    while (!found && textGetLine(in, line, hadNewline)) {
        found = indexLineFileName(line) == wanted;
    }
    textCloseIn(in);
    return found;
}

// The index line of a filed message, rebuilt from its file (open as `fd`, the one whose checksum
// was taken) as the receiving steps build it.
bool writeIndexLineFor(int fd, const std::string& path, const std::string& name,
                       const std::string& indexFile, const std::string& hostName) {
    std::string why;
    IndexEntryPtr entry = parseMessageFd(fd, path.c_str(), why);
    if (entry == nullptr) {
        reportWords(why, why);
        return false;
    }
    nameFiledEntry(*entry, name, hostName);
    IndexError lost = writeIndexEntry(indexFile.c_str(), nullptr, entry.get(), 0);
    if (lost) {
        reportWords(lost.words, lost.words);
    }
    return !lost;
}

// Opens (creating it with mode 0600) a file of ours that must not be a link planted there.
int openPrivate(const std::string& path, int flags) {
    // A file put there by someone else since the pass read it is never written to.
    struct stat st {};
    OwnFileDoubt doubt = OwnFileDoubt::none;
    int fd = ownFileOpen(path.c_str(), flags | O_CREAT, kUidFileMode, {.forbidden = 0}, st, doubt);
    if (fd < 0) {
        if (doubt != OwnFileDoubt::none && doubt != OwnFileDoubt::unexamined) {
            errno = EPERM;
        }
        return -1;
    }
    if (::fchmod(fd, kUidFileMode) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int appendLine(int fd, const std::string& line) {
    return writeAll(fd, line.data(), line.size());
}

// Writes the held journal lines with one write.
int writeHeld(UidState& state) {
    if (state.journalFd < 0) {
        return EBADF;
    }
    int rc = state.heldLines.empty() ? 0 : appendLine(state.journalFd, state.heldLines);
    state.heldLines.clear();
    return rc;
}

// Holds `line` for the journal's next write. Returns false with `why` when the journal is not
// open; the line is held either way.
bool holdLine(UidState& state, const std::string& line, std::string& why) {
    state.heldLines += line;
    if (state.journalFd < 0) {
        why = "Unable to write " + state.journalPath + " : " + std::strerror(EBADF);
        return false;
    }
    state.journalEmpty = false;
    return true;
}

} // namespace

std::string uidStateBaseName(const std::string& server, const std::string& user) {
    // FNV-1a over both words with a separator no word holds: a fixed-length name for any
    // account, the account itself written inside the record.
    std::uint64_t hash = 14695981039346656037ull;
    auto add = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    for (char c : server) {
        add(static_cast<unsigned char>(c));
    }
    add(0);
    for (char c : user) {
        add(static_cast<unsigned char>(c));
    }
    return ".quorbel-" + hexNumber(hash, 16);
}

bool uidStateTakeOver(const std::string& mailDir, const std::string& formerServer,
                      const std::string& server, const std::string& user, std::string& moved,
                      std::string& why, bool& foreign) {
    moved.clear();
    why.clear();
    foreign = false;
    std::string former = mailDir + uidStateBaseName(formerServer, user);
    std::string now = mailDir + uidStateBaseName(server, user);
    if (former == now) {
        return true;
    }
    auto present = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    };
    if (present(former + kRecordSuffix)) {
        if (present(now + kRecordSuffix)) {
            return true; // the new name is in use: its record is the one
        }
        // Read and checked whole, as a pass would read it, then written with its new account
        // line: a record that names another account is never taken over.
        std::string formerPath = former + kRecordSuffix;
        UidRecord record;
        if (!readRecord(formerPath, escapedWord(formerServer) + " " + escapedWord(user), record,
                        why, foreign)) {
            if (why.empty()) {
                why = unreadable(formerPath, errno);
            }
            return false;
        }
        AtomicReplaceRule rule;
        rule.mode = kUidFileMode;
        std::string account = escapedWord(server) + " " + escapedWord(user);
        if (int rc = atomicReplace(now + kRecordSuffix, uidRecordFileText(record, account), rule);
            rc != 0) {
            why = "Unable to write " + now + kRecordSuffix + " : " + std::strerror(rc);
            return false;
        }
        // Left behind after a crash, it is never read again: the new name is in use.
        ::unlink(formerPath.c_str());
        moved = formerPath;
    }
    // The journal after the record: until it is renamed, the former name still holds it, and
    // the next pass takes it over (a new journal is made only after this step succeeded).
    for (const char* suffix : {kJournalSuffix, ".big", ".notes"}) {
        std::string from = former + suffix;
        std::string to = now + suffix;
        if (!present(from) || present(to)) {
            continue;
        }
        int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0
                     ? 0
                     : errno;
        if (rc == EINVAL || rc == ENOSYS) {
            // A file system without RENAME_NOREPLACE (NFS): a link cannot replace either.
            rc = ::link(from.c_str(), to.c_str()) == 0 && ::unlink(from.c_str()) == 0 ? 0 : errno;
        }
        if (rc != 0) {
            why = "Unable to rename " + from + " to " + to + " : " + std::strerror(rc);
            return false;
        }
        moved += (moved.empty() ? "" : ", ") + from;
    }
    if (!moved.empty()) {
        if (int rc = atomicSyncFolderOf(now + kRecordSuffix); rc != 0) {
            why = "Unable to sync the mail directory " + mailDir + " : " + std::strerror(rc);
            return false;
        }
    }
    return true;
}

bool uidStateLoad(UidState& state, const std::string& mailDir, const std::string& server,
                  const std::string& user, std::string& why) {
    uidStateClose(state);
    std::string base = mailDir + uidStateBaseName(server, user);
    state.recordPath = base + kRecordSuffix;
    state.journalPath = base + kJournalSuffix;
    state.account = escapedWord(server) + " " + escapedWord(user);
    uidRecordClear(state.filed);
    state.unsettled.clear();
    state.journalEmpty = true;
    state.foreign = false;

    bool foreign = false;
    if (!readRecord(state.recordPath, state.account, state.filed, why, foreign)) {
        if (!why.empty()) {
            state.foreign = foreign;
            return false;
        }
        if (errno != ENOENT) {
            why = unreadable(state.recordPath, errno);
            return false;
        }
    }
    UidJournalReader reader;
    reader.path = state.journalPath;
    bool cutShort = false;
    auto take = [&](std::string_view line) {
        return uidJournalReadLine(reader, state.filed, state.unsettled, line, why);
    };
    if (readOwnLines(state.journalPath, kUidJournalLargest, take, cutShort, why, foreign)) {
        // An append cut short by a crash was never synced, so never acted on; it is still a
        // line the journal holds.
        state.journalEmpty = !reader.anyLine && !cutShort;
        return true;
    }
    if (!why.empty()) {
        state.foreign = foreign;
        return false;
    }
    if (errno != ENOENT) {
        why = unreadable(state.journalPath, errno);
        return false;
    }
    return true;
}

bool uidStateRecover(UidState& state, const std::string& mailDir, const std::string& indexFile,
                     const std::string& hostName, std::int64_t now,
                     std::vector<UidSettled>& settled, std::string& why) {
    settled.clear();
    for (const UidUnsettled& u : state.unsettled) {
        if (uidRecordHas(state.filed, u.uid)) {
            continue; // an earlier announcement of the same id already settled it
        }
        UidSettled result{u.uid, u.name, false, false};
        std::string path = mailDir + u.name;
        struct stat st {};
        int fd = openOwnFile(path, why, st);
        if (fd < 0 && !why.empty()) {
            // Taken for the message, a file of someone else's would get its index line and
            // the message would be deleted from the server unread.
            state.foreign = true;
            return false;
        }
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
        result.filed =
            fd >= 0 && uidFdChecksum(fd, size, crc) == 0 && size == u.size && crc == u.crc;
        if (result.filed) {
            uidRecordPut(state.filed, u.uid, now, u.name);
            if (!indexHasLine(indexFile, u.name)) {
                result.indexed = writeIndexLineFor(fd, path, u.name, indexFile, hostName);
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
        settled.push_back(result);
    }
    state.unsettled.clear();
    return true;
}

bool uidStateCommit(UidState& state, const UidListing& onServer, std::string& why) {
    bool kept = uidRecordKeepOnly(state.filed, onServer);
    bool unchanged = kept && state.journalEmpty;
    struct stat st {};
    if (!unchanged || ::lstat(state.recordPath.c_str(), &st) != 0) {
        int rc =
            atomicReplace(state.recordPath, uidRecordFileText(state.filed, state.account),
                          AtomicReplaceRule{kUidFileMode});
        if (rc != 0) {
            why = "Unable to write " + state.recordPath + " : " + std::strerror(rc);
            return false;
        }
    }
    if (state.journalFd < 0) {
        state.journalFd = openPrivate(state.journalPath, O_WRONLY | O_APPEND);
        if (state.journalFd < 0) {
            why = "Unable to open " + state.journalPath + " : " + std::strerror(errno);
            return false;
        }
    }
    // The record now holds all the journal told; an empty journal on disk says so too.
    if (!state.journalEmpty &&
        (::ftruncate(state.journalFd, 0) != 0 || ::fsync(state.journalFd) != 0)) {
        why = "Unable to empty " + state.journalPath + " : " + std::strerror(errno);
        return false;
    }
    state.journalEmpty = true;
    return true;
}

int uidFdChecksum(int fd, std::uint64_t& size, std::uint32_t& crc) {
    size = 0;
    std::uint32_t c = 0;
    char buffer[64 * 1024];
    for (;;) {
        // pread from the start: the descriptor's own offset is left to its owner.
        ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(size));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            break;
        }
        c = checksumExtend(c, buffer, static_cast<std::size_t>(n));
        size += static_cast<std::uint64_t>(n);
    }
    crc = c;
    return 0;
}

int uidFileChecksum(const char* path, std::uint64_t& size, std::uint32_t& crc) {
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int rc = uidFdChecksum(fd, size, crc);
    ::close(fd);
    return rc;
}

int uidOwnFileChecksum(const std::string& path, std::uint64_t& size, std::uint32_t& crc) {
    std::string why;
    struct stat st {};
    int fd = openOwnFile(path, why, st);
    if (fd < 0) {
        return why.empty() ? errno : EPERM;
    }
    int rc = uidFdChecksum(fd, size, crc);
    ::close(fd);
    return rc;
}

bool uidStateSyncJournal(UidState& state, std::string& why) {
    SyncRequest sync;
    return uidStateWriteJournal(state, sync, why) &&
           uidStateJournalSynced(state, syncRun({sync}).front(), why);
}

bool uidStateWriteJournal(UidState& state, SyncRequest& sync, std::string& why) {
    sync = SyncRequest{state.journalFd, true};
    return uidStateJournalSynced(state, writeHeld(state), why);
}

bool uidStateJournalSynced(const UidState& state, int error, std::string& why) {
    if (error != 0) {
        why = "Unable to write " + state.journalPath + " : " + std::strerror(error);
        return false;
    }
    return true;
}

bool uidStateNoteFiling(UidState& state, const std::string& uid, const std::string& name,
                        std::uint64_t size, std::uint32_t crc, std::string& why, bool sync) {
    std::string line =
        "F " + uid + " " + name + " " + std::to_string(size) + " " + std::to_string(crc) + "\n";
    // Without `sync` the line waits for the sync of its group, which writes it.
    state.heldLines += line;
    int rc = state.journalFd < 0 ? EBADF : 0;
    if (rc == 0 && sync) {
        rc = writeHeld(state);
    }
    if (rc == 0 && sync && ::fdatasync(state.journalFd) != 0) {
        rc = errno;
    }
    if (rc != 0) {
        why = "Unable to write " + state.journalPath + " : " + std::strerror(rc);
        return false;
    }
    state.journalEmpty = false;
    return true;
}

bool uidStateNoteFiled(UidState& state, const std::string& uid, const std::string& name,
                       std::int64_t now, std::string& why) {
    uidRecordPut(state.filed, uid, now, name);
    return holdLine(state, "D " + uid + " " + name + " " + std::to_string(now) + "\n", why);
}

bool uidStateNoteDeleted(UidState& state, const std::string& uid, std::string& why) {
    // Held like the D lines before it, so the journal keeps their order; the Q line that gives
    // it effect is written after uidStateClose has written it.
    return holdLine(state, "E " + uid + "\n", why);
}

bool uidStateNoteQuit(const std::string& mailDir, const std::string& server,
                      const std::string& user, std::string& why) {
    std::string path = mailDir + uidStateBaseName(server, user) + kJournalSuffix;
    // Never made here: without a journal no DELE of this account was noted.
    struct stat st {};
    OwnFileDoubt doubt = OwnFileDoubt::none;
    int fd = ownFileOpen(path.c_str(), O_WRONLY | O_APPEND, 0, {}, st, doubt);
    if (fd < 0 && doubt == OwnFileDoubt::none) {
        if (errno == ENOENT) {
            return true;
        }
        why = "Unable to open " + path + " : " + std::strerror(errno);
        return false;
    }
    if (doubt == OwnFileDoubt::unexamined) {
        why = "Unable to write " + path + " : " + std::strerror(errno);
        return false;
    }
    // An empty journal noted no DELE; one that is not the user's own was refused by the pass
    // (and took none): the record then keeps its ids, as it would without this note.
    if (fd < 0 || st.st_size == 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return true;
    }
    int rc = appendLine(fd, "Q\n");
    if (rc == 0 && ::fdatasync(fd) != 0) {
        rc = errno;
    }
    ::close(fd);
    if (rc != 0) {
        why = "Unable to write " + path + " : " + std::strerror(rc);
        return false;
    }
    return true;
}

void uidStateClose(UidState& state) {
    if (state.journalFd >= 0) {
        // D and E lines only: a lost D costs nothing (the next pass settles it), and a lost E
        // has no Q after it either, which gives an E its effect.
        writeHeld(state);
        ::close(state.journalFd);
        state.journalFd = -1;
    }
}
