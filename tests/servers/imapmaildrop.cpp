// tests/servers/imapmaildrop.cpp — the scripted IMAP server's mailbox and its state file.
#include "tests/servers/imapmaildrop.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Reads in binary so the line ends seen are the file's own. A CR is added just where a LF has none
// before it, so "a\nb\r\n" becomes "a\r\nb\r\n". A file that cannot be opened gives an empty text.
std::string crlfText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) {
            out += '\r';
        }
        out += raw[i];
    }
    return out;
}

// The sort makes the order independent of how the directory lists its entries; addNew gives out
// UIDs in this order. Throws when the folder cannot be opened.
std::vector<std::string> folderFiles(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') {
            names.push_back(e.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Adds the folder's files that the mailbox does not hold yet; whether there were any.
bool addNew(Maildrop& drop, const std::vector<std::string>& deleted) {
    bool added = false;
    for (const std::string& name : folderFiles(drop.folder)) {
        // The name alone identifies a message: a file rewritten under a known name keeps its UID
        // and the text already loaded.
        bool known = std::any_of(drop.messages.begin(), drop.messages.end(),
                                 [&](const DropMessage& m) { return m.name == name; });
        if (known) {
            continue;
        }
        DropMessage m;
        m.name = name;
        // Taking the number and advancing uidNext in one step, then appending, keeps the messages
        // in UID order, so messages.back().uid is the highest.
        m.uid = drop.uidNext++;
        m.text = crlfText(drop.folder + "/" + name);
        if (listed(deleted, name)) {
            m.flags.push_back("\\Deleted");
        }
        drop.messages.push_back(m);
        added = true;
    }
    return added;
}

} // namespace

void maildropLoad(Maildrop& drop, const std::string& folder, const std::string& statePath,
                  std::uint32_t firstValidity, bool renumber,
                  const std::vector<std::string>& deleted) {
    drop = Maildrop{};
    drop.folder = folder;
    drop.statePath = statePath;
    drop.uidValidity = firstValidity;
    std::ifstream in(statePath);
    std::string line;
    std::vector<std::string> files = folderFiles(folder);
    // Without a first line (a missing or empty state file) `firstValidity` and a uidNext of 1
    // stand, and addNew below numbers every file.
    if (std::getline(in, line)) {
        std::istringstream head(line);
        std::string word;
        // `word` takes the two labels, which are not compared: the fields are read by position, as
        // in "uidvalidity 1700000000 uidnext 4".
        head >> word >> drop.uidValidity >> word >> drop.uidNext;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            DropMessage m;
            fields >> m.uid >> m.name;
            for (std::string flag; fields >> flag;) {
                m.flags.push_back(flag);
            }
            // A UID of 0 means the line did not parse. An entry whose file is gone is dropped
            // here, but uidNext came from the header line, so its number is not given out again.
            if (m.uid != 0 && listed(files, m.name)) {
                m.text = crlfText(folder + "/" + m.name);
                drop.messages.push_back(m);
            }
        }
    }
    if (renumber) {
        // Done before addNew, so known messages come first: UIDs 3 and 7 become 1 and 2 in name
        // order, and a new file then gets 3.
        ++drop.uidValidity;
        drop.uidNext = 1;
        std::sort(drop.messages.begin(), drop.messages.end(),
                  [](const DropMessage& a, const DropMessage& b) { return a.name < b.name; });
        for (DropMessage& m : drop.messages) {
            m.uid = drop.uidNext++;
        }
    }
    addNew(drop, deleted);
    maildropSave(drop);
}

bool maildropRescan(Maildrop& drop, const std::vector<std::string>& deleted) {
    bool added = addNew(drop, deleted);
    if (added) {
        maildropSave(drop);
    }
    return added;
}

void maildropSave(const Maildrop& drop) {
    // The whole state is rewritten each time, in the form maildropLoad reads: the header line,
    // then a line such as "3 a.eml \Seen" for each message.
    std::ofstream out(drop.statePath, std::ios::trunc);
    out << "uidvalidity " << drop.uidValidity << " uidnext " << drop.uidNext << "\n";
    for (const DropMessage& m : drop.messages) {
        out << m.uid << " " << m.name;
        for (const std::string& flag : m.flags) {
            out << " " << flag;
        }
        out << "\n";
    }
}

// `index` must be below messages.size(). Later messages move down one place, so a loop must look
// at the same index again. A file that cannot be removed is no error, and the entry goes all the
// same.
void maildropRemove(Maildrop& drop, std::size_t index) {
    std::error_code ignored;
    fs::remove(drop.folder + "/" + drop.messages[index].name, ignored);
    drop.messages.erase(drop.messages.begin() + static_cast<std::ptrdiff_t>(index));
    maildropSave(drop);
}

bool maildropHasFlag(const DropMessage& m, const std::string& flag) {
    return std::any_of(m.flags.begin(), m.flags.end(), [&](const std::string& f) {
        // The sizes must match first, since std::equal reads as many characters from `flag` as `f`
        // has.
        return f.size() == flag.size() &&
               std::equal(f.begin(), f.end(), flag.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) ==
                          std::tolower(static_cast<unsigned char>(b));
               });
    });
}

void maildropSetFlag(DropMessage& m, const std::string& flag, bool on) {
    bool has = maildropHasFlag(m, flag);
    if (on && !has) {
        m.flags.push_back(flag);
    } else if (!on && has) {
        m.flags.erase(std::remove_if(m.flags.begin(), m.flags.end(),
                                     [&](const std::string& f) {
                                         // Wrapping each flag in a message of its own reuses the
                                         // comparison of maildropHasFlag, so every spelling of the
                                         // flag goes, whatever its case.
                                         DropMessage one;
                                         one.flags = {f};
                                         return maildropHasFlag(one, flag);
                                     }),
                      m.flags.end());
    }
}

namespace {

// One seq-number: digits of a number from 1, or "*".
bool readSetNumber(const std::string& text, std::uint32_t star, std::uint32_t& value) {
    if (text == "*") {
        value = star;
        return true;
    }
    // Ten digits are enough for 4294967295 and cannot overflow strtoull. The digit test also
    // refuses the signs and blanks that strtoull would accept.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
    if (n == 0 || n > 0xFFFFFFFFull) {
        return false;
    }
    value = static_cast<std::uint32_t>(n);
    return true;
}

} // namespace

bool isSequenceSet(const std::string& set) {
    std::uint32_t ignored = 0;
    std::istringstream parts(set);
    // getline gives no empty last part after a closing comma, so "1," has to be caught here; the
    // empty part inside "1,,2" fails in readSetNumber.
    if (set.empty() || set.back() == ',') {
        return false;
    }
    for (std::string part; std::getline(parts, part, ',');) {
        std::size_t colon = part.find(':');
        if (!readSetNumber(part.substr(0, colon), 1, ignored) ||
            (colon != std::string::npos && !readSetNumber(part.substr(colon + 1), 1, ignored))) {
            return false;
        }
    }
    return true;
}

bool inSequenceSet(const std::string& set, std::uint32_t value, std::uint32_t star) {
    std::istringstream parts(set);
    for (std::string part; std::getline(parts, part, ',');) {
        std::size_t colon = part.find(':');
        std::uint32_t low = 0, high = 0;
        if (!readSetNumber(part.substr(0, colon), star, low)) {
            return false;
        }
        high = low;
        if (colon != std::string::npos && !readSetNumber(part.substr(colon + 1), star, high)) {
            return false;
        }
        // The ends may come in either order: "9:*" with a star of 5 covers 5 to 9.
        if (low > high) {
            std::swap(low, high);
        }
        if (value >= low && value <= high) {
            return true;
        }
    }
    return false;
}
