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

constexpr std::string_view kRecordTitle = "quorbel filed messages 1";
constexpr std::string_view kAccountWord = "account ";
constexpr std::string_view kEndWord = "end ";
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

// A file name the record may hold: one plain name in the mail directory, never a path, never
// hidden, so a damaged or planted line cannot point recovery at another file.
bool isPlainName(std::string_view name) {
    if (name.empty() || name.size() >= kFindNameSize || name[0] == '.') {
        return false;
    }
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x21 || byte > 0x7E) {
            return false;
        }
    }
    return true;
}

// The line's fields at single blanks; an empty field (two blanks, a leading blank) is kept
// empty, so it fails the field's own check.
// The blank-separated fields of a line: the first kMostFields of them, and how many it holds
// (a line of more fields reads as no line of the record or the journal). Nothing is allocated:
// a record of 100 000 ids is read in one go at every pass.
struct Fields {
    static constexpr std::size_t kMostFields = 5;
    std::string_view at[kMostFields];
    std::size_t count = 0;
    std::size_t size() const { return count; }
    std::string_view operator[](std::size_t i) const { return at[i]; }
};

Fields fields(std::string_view line) {
    Fields out;
    std::size_t start = 0;
    for (;;) {
        std::size_t blank = line.find(' ', start);
        std::string_view field =
            line.substr(start, blank == std::string_view::npos ? blank : blank - start);
        if (out.count < Fields::kMostFields) {
            out.at[out.count] = field;
        }
        ++out.count;
        if (blank == std::string_view::npos) {
            return out;
        }
        start = blank + 1;
    }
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

// The whole file at `path`, of at most `largest` bytes. Returns true; false with `why` set
// when it is no file of the user's own (`foreign` then set) or too large, or with `why` empty
// and errno set (ENOENT for a file that is not there) when it cannot be read.
bool readOwnFile(const std::string& path, std::uint64_t largest, std::string& text,
                 std::string& why, bool& foreign) {
    text.clear();
    struct stat st {};
    int fd = openOwnFile(path, why, st);
    foreign = fd < 0 && !why.empty();
    if (fd < 0) {
        return false;
    }
    // Checked before anything is allocated: a huge (or sparse) file is refused, not read.
    if (static_cast<std::uint64_t>(st.st_size) > largest) {
        ::close(fd);
        why = path + " is larger than such a file can be (" + std::to_string(st.st_size) +
              " bytes, at most " + std::to_string(largest) + ")";
        return false;
    }
    text.reserve(static_cast<std::size_t>(st.st_size));
    // A file that grows while it is read is bounded all the same.
    ReadAllEnd end = readAll(fd, text, static_cast<std::size_t>(largest));
    int saved = errno;
    ::close(fd);
    errno = saved;
    if (end == ReadAllEnd::tooLarge) {
        why = path + " is larger than such a file can be (at most " + std::to_string(largest) +
              " bytes)";
    }
    return end == ReadAllEnd::whole;
}

std::string unreadable(const std::string& path, int error) {
    return "Unable to read " + path + " : " + std::strerror(error);
}

std::string damaged(const std::string& path, std::size_t lineNumber, const std::string& what) {
    return path + " is damaged at line " + std::to_string(lineNumber) + ": " + what;
}

bool parseRecord(UidState& state, const std::string& text, std::string& why) {
    const std::string& path = state.recordPath;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    bool ended = false;
    std::size_t entries = 0;
    while (start < text.size()) {
        ++lineNumber;
        std::size_t lf = text.find('\n', start);
        if (lf == std::string::npos) {
            why = damaged(path, lineNumber, "the last line is cut short");
            return false;
        }
        std::string_view line(text.data() + start, lf - start);
        start = lf + 1;
        if (ended) {
            why = damaged(path, lineNumber, "text after the end line");
            return false;
        }
        if (lineNumber == 1) {
            if (line != kRecordTitle) {
                why = damaged(path, lineNumber, "not a record of filed messages");
                return false;
            }
            continue;
        }
        if (lineNumber == 2) {
            if (line.substr(0, kAccountWord.size()) != kAccountWord) {
                why = damaged(path, lineNumber, "no account line");
                return false;
            }
            if (line.substr(kAccountWord.size()) != state.account) {
                why = path + " belongs to another account (" +
                      std::string(line.substr(kAccountWord.size())) + ")";
                return false;
            }
            continue;
        }
        if (line.substr(0, kEndWord.size()) == kEndWord) {
            std::uint64_t count = 0;
            if (!readDecimal(line.substr(kEndWord.size()), UINT64_MAX, count) || count != entries) {
                why = damaged(path, lineNumber, "the end line does not count the lines before it");
                return false;
            }
            ended = true;
            continue;
        }
        Fields f = fields(line);
        std::uint64_t filedAt = 0;
        if (f.size() != 3 || !uidIsValid(f[0]) || !readDecimal(f[1], INT64_MAX, filedAt) ||
            !isPlainName(f[2])) {
            why = damaged(path, lineNumber, "not \"id time name\"");
            return false;
        }
        // The record is written in the map's order, so each id goes at the end: a hint that
        // makes the insertion constant (a record in another order is read all the same).
        std::size_t before = state.filed.size();
        state.filed.emplace_hint(state.filed.end(), std::string(f[0]),
                                 UidFiled{static_cast<std::int64_t>(filedAt), std::string(f[2])});
        if (state.filed.size() == before) {
            why = damaged(path, lineNumber, "an id recorded twice");
            return false;
        }
        ++entries;
    }
    if (!ended) {
        why = damaged(path, lineNumber + 1, "the end line is missing");
        return false;
    }
    return true;
}

bool parseJournal(UidState& state, const std::string& text, std::string& why) {
    const std::string& path = state.journalPath;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    // Ids whose DELE the server accepted: gone from the server, and so from the record, once a
    // "Q" line says the QUIT after them was answered (RFC 1939 section 6: the UPDATE state).
    std::set<std::string> deleted;
    while (start < text.size()) {
        ++lineNumber;
        std::size_t lf = text.find('\n', start);
        if (lf == std::string::npos) {
            break; // an append cut short by a crash: never synced, so never acted on
        }
        std::string_view line(text.data() + start, lf - start);
        start = lf + 1;
        Fields f = fields(line);
        std::uint64_t size = 0;
        std::uint64_t number = 0;
        if (f.size() == 5 && f[0] == "F" && uidIsValid(f[1]) && isPlainName(f[2]) &&
            readDecimal(f[3], UINT64_MAX, size) && readDecimal(f[4], UINT32_MAX, number)) {
            state.unsettled.push_back(
                {std::string(f[1]), std::string(f[2]), size, static_cast<std::uint32_t>(number)});
        } else if (f.size() == 4 && f[0] == "D" && uidIsValid(f[1]) && isPlainName(f[2]) &&
                   readDecimal(f[3], INT64_MAX, number)) {
            std::string uid(f[1]);
            state.filed[uid] = UidFiled{static_cast<std::int64_t>(number), std::string(f[2])};
            std::erase_if(state.unsettled, [&](const UidUnsettled& u) { return u.uid == uid; });
        } else if (f.size() == 2 && f[0] == "E" && uidIsValid(f[1])) {
            deleted.emplace(f[1]);
        } else if (f.size() == 1 && f[0] == "Q") {
            // A server may give a deleted message's id to a new one: the id is forgotten, so
            // the new message is fetched, never deleted unread.
            for (const std::string& uid : deleted) {
                state.filed.erase(uid);
                std::erase_if(state.unsettled, [&](const UidUnsettled& u) { return u.uid == uid; });
            }
            deleted.clear();
        } else {
            why = damaged(path, lineNumber,
                          "not \"F id name size crc\", \"D id name time\", \"E id\" nor \"Q\"");
            return false;
        }
        state.journalEmpty = false;
    }
    if (start < text.size()) {
        state.journalEmpty = false;
    }
    return true;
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

std::string recordText(const UidState& state) {
    std::string text;
    text.reserve(64 + state.filed.size() * 48);
    text.append(kRecordTitle).append("\n");
    text.append(kAccountWord).append(state.account).append("\n");
    for (const auto& [uid, filed] : state.filed) {
        text.append(uid)
            .append(" ")
            .append(std::to_string(filed.filedAt))
            .append(" ")
            .append(filed.name)
            .append("\n");
    }
    text.append(kEndWord).append(std::to_string(state.filed.size())).append("\n");
    return text;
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
        UidState state;
        state.recordPath = former + kRecordSuffix;
        state.account = escapedWord(formerServer) + " " + escapedWord(user);
        std::string text;
        if (!readOwnFile(state.recordPath, kUidRecordLargest, text, why, foreign)) {
            if (why.empty()) {
                why = unreadable(state.recordPath, errno);
            }
            return false;
        }
        if (!parseRecord(state, text, why)) {
            return false;
        }
        state.account = escapedWord(server) + " " + escapedWord(user);
        AtomicReplaceRule rule;
        rule.mode = kUidFileMode;
        if (int rc = atomicReplace(now + kRecordSuffix, recordText(state), rule); rc != 0) {
            why = "Unable to write " + now + kRecordSuffix + " : " + std::strerror(rc);
            return false;
        }
        // Left behind after a crash, it is never read again: the new name is in use.
        ::unlink(state.recordPath.c_str());
        moved = state.recordPath;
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
    state.filed.clear();
    state.unsettled.clear();
    state.journalEmpty = true;
    state.foreign = false;

    std::string text;
    bool foreign = false;
    if (readOwnFile(state.recordPath, kUidRecordLargest, text, why, foreign)) {
        if (!parseRecord(state, text, why)) {
            return false;
        }
    } else if (!why.empty()) {
        state.foreign = foreign;
        return false;
    } else if (errno != ENOENT) {
        why = unreadable(state.recordPath, errno);
        return false;
    }
    if (readOwnFile(state.journalPath, kUidJournalLargest, text, why, foreign)) {
        return parseJournal(state, text, why);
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
        if (state.filed.count(u.uid) != 0) {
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
            state.filed[u.uid] = UidFiled{now, u.name};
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
    // The listed ids sorted, some 16 bytes each, searched for each recorded one.
    std::vector<std::string_view> listed;
    listed.reserve(static_cast<std::size_t>(uidListingCount(onServer)));
    for (std::int32_t n = 1; n <= uidListingCount(onServer); ++n) {
        listed.push_back(uidListingId(onServer, n));
    }
    std::sort(listed.begin(), listed.end());
    std::size_t before = state.filed.size();
    std::erase_if(state.filed, [&](const auto& item) {
        return !std::binary_search(listed.begin(), listed.end(), std::string_view(item.first));
    });
    bool unchanged = state.filed.size() == before && state.journalEmpty;
    struct stat st {};
    if (!unchanged || ::lstat(state.recordPath.c_str(), &st) != 0) {
        int rc =
            atomicReplace(state.recordPath, recordText(state), AtomicReplaceRule{kUidFileMode});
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
    state.filed[uid] = UidFiled{now, name};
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
