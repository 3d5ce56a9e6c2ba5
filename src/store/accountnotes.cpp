// store/accountnotes.cpp — the account's notes file: read, believed only when it is the
// user's own, written anew whole.
#include "store/accountnotes.h"

#include "platform/atomicfile.h"
#include "platform/decimal.h"
#include "platform/fdread.h"
#include "platform/ownfile.h"
#include "store/uidstate.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Carries what one pass learned about a server over to the next through a small line-based text
// file. accountNotesLoad fills an AccountNotes from disk, the put and find functions work on it in
// memory, and accountNotesSave writes it back whole or removes the file when nothing is left to
// keep. Load has to come first, since it resets the struct and sets the path that Save needs. The
// `changed` flag decides whether Save touches the disk, and each note's `seen` flag, which is not
// stored, decides whether the note outlives a complete pass.
constexpr const char* kNotesSuffix = ".notes";
constexpr const char* kNotesTitle = "quorbel account notes 1";
constexpr const char* kLockstepWord = "lockstep";
constexpr const char* kTopWord = "top-unstuffed";
constexpr const char* kShortWord = "short";
constexpr std::string_view kCapaWord = "capa ";

// A capability line as the notes keep it: printable, and short.
bool isCapaLine(std::string_view line) {
    // Only bytes 0x20 to 0x7e pass, so a kept line can hold no line break that would split it in
    // two when the notes are read back. Bytes from 0x80 up fail whether char is signed or not.
    if (line.empty() || line.size() > kAccountNotesCapaLine) {
        return false;
    }
    return std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// The whole notes file, or false when it is missing, not a regular file of the user's own,
// writable by others, larger than any notes file, or unreadable.
bool readNotes(const std::string& path, std::string& text) {
    struct stat st {};
    OwnFileDoubt doubt = OwnFileDoubt::none;
    int fd = ownFileOpen(path.c_str(), O_RDONLY, 0, {}, st, doubt);
    // No descriptor and no doubt means the open itself failed, so errno tells why. A missing file
    // is the ordinary case of an account without notes and leaves no trace line.
    if (fd < 0 && doubt == OwnFileDoubt::none) {
        if (errno != ENOENT) {
            dbgTrace("Account notes %s not read: %s\n", path.c_str(), std::strerror(errno));
        }
        return false;
    }
    if (fd < 0 || static_cast<std::uint64_t>(st.st_size) > kAccountNotesLimit) {
        dbgTrace("Account notes %s not believed: not a private file of this user\n", path.c_str());
        // The size test can fail with the file already open, so the descriptor is closed here too.
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    text.clear();
    ReadAllEnd end = readAll(fd, text, kAccountNotesLimit);
    // Saved before close, which may overwrite errno.
    int error = errno;
    ::close(fd);
    if (end != ReadAllEnd::whole) {
        dbgTrace("Account notes %s not read: %s\n", path.c_str(),
                 end == ReadAllEnd::failed ? std::strerror(error) : "grown past any notes file");
        return false;
    }
    return true;
}

// Reads what follows the word "short": exactly five fields parted by blanks, so a sixth word fails
// the line. The received count must be below the announced one: 900 of 1000 is a note, 1000 of
// 1000 is refused.
bool parseShort(std::istringstream& words, ShortText& s) {
    std::string announced, received, crc, extra;
    std::uint64_t checksum = 0;
    if (!(words >> s.key >> announced >> received >> crc >> s.name) || (words >> extra) ||
        !readDecimal(announced, UINT64_MAX, s.announced) ||
        !readDecimal(received, UINT64_MAX, s.received) || !readDecimal(crc, UINT32_MAX, checksum) ||
        s.received >= s.announced) {
        return false;
    }
    // readDecimal was given UINT32_MAX as its bound, so the cast loses nothing.
    s.crc = static_cast<std::uint32_t>(checksum);
    return true;
}

// One bad line fails the whole text, and what was read before it stays in `notes`; the caller has
// to clear that. The title must match exactly, while the lines after it may come in any order.
bool parseNotes(AccountNotes& notes, const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kNotesTitle) {
        return false;
    }
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        // The whole line is compared, not just its first word: "lockstep now" matches neither
        // flag, reaches the test for "short" and fails the file, as an empty line does.
        if (line == kLockstepWord) {
            notes.lockstep = true;
            continue;
        }
        if (line == kTopWord) {
            notes.topUnstuffed = true;
            continue;
        }
        if (line.compare(0, kCapaWord.size(), kCapaWord) == 0) {
            std::string capa = line.substr(kCapaWord.size());
            // accountNotesPutCapa applies the same two limits before keeping a line, so what it
            // kept passes here again.
            if (!isCapaLine(capa) ||
                notes.capa.size() >= static_cast<std::size_t>(kCapaLineLimit)) {
                return false;
            }
            notes.capa.push_back(capa);
            continue;
        }
        ShortText s;
        if (word != kShortWord || !parseShort(words, s)) {
            return false;
        }
        notes.shorts.push_back(s);
    }
    return true;
}

// The counterpart of parseNotes: a line form changed here must change there too, or the next load
// discards the file.
std::string notesText(const AccountNotes& notes) {
    std::string text = std::string(kNotesTitle) + "\n";
    for (const std::string& line : notes.capa) {
        text.append(kCapaWord).append(line).append("\n");
    }
    if (notes.lockstep) {
        text.append(kLockstepWord).append("\n");
    }
    if (notes.topUnstuffed) {
        text.append(kTopWord).append("\n");
    }
    for (const ShortText& s : notes.shorts) {
        text.append(kShortWord)
            .append(" " + s.key + " " + std::to_string(s.announced) + " " +
                    std::to_string(s.received) + " " + std::to_string(s.crc) + " " + s.name + "\n");
    }
    return text;
}

} // namespace

void accountNotesLoad(AccountNotes& notes, const std::string& mailDir, const std::string& server,
                      const std::string& user) {
    notes = AccountNotes{};
    notes.path = mailDir + uidStateBaseName(server, user) + kNotesSuffix;
    std::string text;
    if (!readNotes(notes.path, text)) {
        return;
    }
    if (!parseNotes(notes, text)) {
        dbgTrace("Account notes %s do not read - written anew\n", notes.path.c_str());
        // Removes what parseNotes stored before the bad line but keeps the path. With `changed`
        // set, the next save replaces the damaged file, or unlinks it if nothing has been learned
        // by then.
        notes.capa.clear();
        notes.lockstep = false;
        notes.topUnstuffed = false;
        notes.shorts.clear();
        notes.changed = true;
    }
}

void accountNotesPutCapa(AccountNotes& notes, const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        if (isCapaLine(line) && kept.size() < static_cast<std::size_t>(kCapaLineLimit)) {
            kept.push_back(line);
        }
    }
    // The comparison covers order as well, and an unchanged answer causes no write.
    if (kept != notes.capa) {
        notes.capa = std::move(kept);
        notes.changed = true;
    }
}

ShortText* accountNotesFindShort(AccountNotes& notes, const std::string& key,
                                 std::uint64_t announced, std::uint64_t received,
                                 std::uint32_t crc) {
    for (ShortText& s : notes.shorts) {
        // A unique id alone decides, so a note is found even when the sizes or checksum differ
        // this time. Notes under "-" share that key, so all three values must agree to tell them
        // apart. The pointer returned points into the vector and holds only until notes are added
        // or dropped.
        bool same =
            s.key == key &&
            (key != "-" || (s.announced == announced && s.received == received && s.crc == crc));
        if (same) {
            return &s;
        }
    }
    return nullptr;
}

ShortText* accountNotesKeptFiled(AccountNotes& notes, const std::string& key) {
    for (ShortText& s : notes.shorts) {
        // A name of "-" marks a text that came short but was not filed yet, which does not count
        // here.
        if (s.key == key && key != "-" && s.name != "-") {
            return &s;
        }
    }
    return nullptr;
}

void accountNotesPutShort(AccountNotes& notes, const ShortText& text) {
    ShortText* old =
        accountNotesFindShort(notes, text.key, text.announced, text.received, text.crc);
    if (old == nullptr) {
        notes.shorts.push_back(text);
        old = &notes.shorts.back();
    } else {
        *old = text;
    }
    // Set after the copy, because assigning `text` also overwrites `seen` with the caller's value.
    old->seen = true;
    notes.changed = true;
}

bool accountNotesSave(AccountNotes& notes, bool passComplete) {
    // Loaded notes start with `seen` false. After a pass that was cut short, an unseen note may
    // belong to a message not reached yet, so dropping happens only when the pass was complete.
    if (passComplete) {
        auto unseen = std::remove_if(notes.shorts.begin(), notes.shorts.end(),
                                     [](const ShortText& s) { return !s.seen; });
        if (unseen != notes.shorts.end()) {
            notes.shorts.erase(unseen, notes.shorts.end());
            notes.changed = true;
        }
    }
    if (!notes.changed || notes.path.empty()) {
        return true;
    }
    int rc = 0;
    if (notes.capa.empty() && !notes.lockstep && !notes.topUnstuffed && notes.shorts.empty()) {
        // A file already gone counts as removed; another unlink error is kept as rc.
        rc = ::unlink(notes.path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    } else {
        // Not synced: lost notes cost a pass a time-out or a refetch, never a message.
        AtomicReplaceRule rule{kAccountNotesMode};
        rule.durable = false;
        rc = atomicReplace(notes.path, notesText(notes), rule);
    }
    // `changed` stays true on failure, so a later save with the same notes tries again.
    if (rc != 0) {
        dbgTrace("Account notes %s not written: %s\n", notes.path.c_str(), std::strerror(rc));
        return false;
    }
    notes.changed = false;
    return true;
}
