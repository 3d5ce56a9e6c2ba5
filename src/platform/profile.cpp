// platform/profile.cpp — the profile interface over GLib key files, with atomic rewrites.
#include "platform/profile.h"
#include "platform/atomicfile.h"
#include "platform/fdread.h"
#include "platform/textfile.h"

#include "suitelimits.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <map>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

struct PrfProfile {
    GKeyFile* keys = nullptr;
    std::string path; // empty: text from memory, never written
    bool changed = false;
};

namespace {

// Comments, blank lines and translated keys of the mail reader's own are kept on a rewrite.
constexpr GKeyFileFlags kLoadFlags =
    static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// The names that GKeyFile accepts and reads back unchanged; it would log and ignore others.
bool isApplicationName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (unsigned char c : name) {
        if (isControl(c) || c == '[' || c == ']') {
            return false;
        }
    }
    return true;
}

bool isKeyName(std::string_view name) {
    // A leading "#" would make the line a comment; blanks around a key are trimmed on reading.
    if (name.empty() || name.front() == '#' || name.front() == ' ' || name.back() == ' ') {
        return false;
    }
    for (unsigned char c : name) {
        if (isControl(c) || c == '=' || c == '[' || c == ']') {
            return false;
        }
    }
    return true;
}

// The key file's string escapes. Blanks at the start are dropped by the reader and blanks at
// the end by many editors, so both runs are written as "\s".
std::string escapeValue(std::string_view value) {
    std::size_t lead = 0;
    while (lead < value.size() && value[lead] == ' ') {
        ++lead;
    }
    std::size_t trailFrom = value.size();
    while (trailFrom > lead && value[trailFrom - 1] == ' ') {
        --trailFrom;
    }
    std::string out;
    out.reserve(value.size() + 8);
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        switch (c) {
        case ' ':
            out += (i < lead || i >= trailFrom) ? "\\s" : " ";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Undoes escapeValue. A backslash before any other character is kept as it stands, so a value
// written by hand with a stray backslash reads back as it looks.
std::string unescapeValue(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        switch (raw[i + 1]) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            out += '\\';
            continue;
        }
        ++i;
    }
    return out;
}

void setReason(PrfOpenStatus* status, std::string reason) {
    if (status != nullptr) {
        status->reason = std::move(reason);
    }
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && g_ascii_isspace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && g_ascii_isspace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// How the key file reader takes one line: a group header sets `group`, a key line sets `key`
// (with its locale suffix, which makes it a key of its own); comments and blank lines set
// neither. Returns true for a key line.
bool keyOfLine(std::string_view line, std::string& group, std::string_view& key) {
    line = trimBlanks(line);
    if (line.empty() || line.front() == '#') {
        return false;
    }
    if (line.front() == '[') {
        std::size_t close = line.rfind(']');
        group.assign(close == std::string_view::npos ? line.substr(1) : line.substr(1, close - 1));
        return false;
    }
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return false;
    }
    key = trimBlanks(line.substr(0, equals));
    return true;
}

// GKeyFile keeps every copy of a doubled key but reads and replaces only the last one, so the
// earlier copies would stay in the file on every rewrite (an old password among them) for a
// reader that takes the first match. Groups of the same name are one application to it (it
// merges them into the first), so a key is doubled across them too. Returns the text with one
// line for each key of each application, the last copy's line (the value every reader here
// sees) standing where the first stood, or false when nothing is doubled.
bool dropShadowedKeys(std::string_view text, std::string& kept) {
    std::vector<std::string_view> lines = textLines(text);
    using AppKey = std::pair<std::string, std::string_view>;
    std::map<AppKey, std::size_t> firstCopy;
    std::map<AppKey, std::size_t> lastCopy;
    std::vector<AppKey> keyOf(lines.size());
    std::vector<bool> isKey(lines.size(), false);
    std::string group;
    bool doubled = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view key;
        if (keyOfLine(lines[i], group, key)) {
            isKey[i] = true;
            keyOf[i] = {group, key};
            firstCopy.insert({keyOf[i], i});
            doubled = !lastCopy.insert_or_assign(keyOf[i], i).second || doubled;
        }
    }
    if (!doubled) {
        return false;
    }
    kept.clear();
    kept.reserve(text.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!isKey[i]) {
            kept.append(lines[i]);
        } else if (firstCopy[keyOf[i]] == i) {
            std::string_view last = lines[lastCopy[keyOf[i]]];
            kept.append(last);
            if (last.back() != '\n') {
                kept.push_back('\n'); // the file's last line, now followed by others
            }
        }
    }
    return true;
}

HINI parseText(std::string_view text, PrfOpenStatus* status) {
    // GKeyFile would stop a line at a NUL and drop the rest on the next rewrite.
    if (text.find('\0') != std::string_view::npos) {
        setReason(status, "Not in profile format");
        return kPrfNullHandle;
    }
    std::string kept;
    if (dropShadowedKeys(text, kept)) {
        text = kept;
    }
    GKeyFile* keys = g_key_file_new();
    GError* error = nullptr;
    if (!g_key_file_load_from_data(keys, text.data(), text.size(), kLoadFlags, &error)) {
        // GLib's message quotes the offending line, which may hold a password.
        g_error_free(error);
        g_key_file_free(keys);
        setReason(status, "Not in profile format");
        return kPrfNullHandle;
    }
    HINI hini = new PrfProfile;
    hini->keys = keys;
    return hini;
}

// Reads the whole file. Returns 0, or an errno; `notRegular` is set, and nothing read, for a
// device, pipe or socket: none of them is a profile, and a pipe could block the reader.
int readWholeFile(const char* path, std::string& text, bool& notRegular) {
    notRegular = false;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return err;
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return EISDIR;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        notRegular = true;
        return 0;
    }
    text.clear();
    text.reserve(static_cast<std::size_t>(st.st_size));
    int err = readAll(fd, text, text.max_size()) == ReadAllEnd::failed ? errno : 0;
    ::close(fd);
    return err;
}

// The file that a rewrite replaces: a symbolic link's target, so the link stays a link.
std::string rewriteTarget(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) {
        return resolved;
    }
    return path;
}

// Writes `text` to a new file beside `target` and renames it over `target`. Returns 0 or an
// errno; on failure `target` is untouched and the new file removed.
int replaceFile(const std::string& target, std::string_view text) {
    struct stat old {};
    bool exists = ::stat(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) {
        return errno;
    }
    // The rename would succeed in a writable directory, so the file's own permission is
    // checked here: a read-only profile stays read-only.
    if (exists && ((old.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)) {
        return EACCES;
    }
    AtomicReplaceRule rule{exists ? (old.st_mode & 07777)
                                  : static_cast<mode_t>(kProfileNewFileMode)};
    // Root rewriting a user's profile must leave it the user's.
    rule.keepOwner = exists;
    rule.owner = old.st_uid;
    rule.group = old.st_gid;
    return atomicReplace(target, text, rule);
}

// Stores `names` as a list ended by an empty name within `capacity` bytes; a name repeated in
// the file (GKeyFile lists a doubled key twice) is stored once. Returns whether all fitted.
bool storeNameList(gchar** names, gsize count, char* buffer, ULONG* size) {
    std::unordered_set<std::string_view> seen;
    std::size_t needed = 1;
    std::size_t used = 0;
    std::size_t capacity = *size;
    bool complete = true;
    for (gsize i = 0; i < count; ++i) {
        std::string_view name = names[i];
        if (name.empty() || !seen.insert(name).second) {
            continue;
        }
        needed += name.size() + 1;
        if (buffer == nullptr) {
            continue;
        }
        // Room for the name, its NUL and the list's closing NUL.
        if (!complete || used + name.size() + 2 > capacity) {
            complete = false;
            continue;
        }
        std::memcpy(buffer + used, name.data(), name.size());
        used += name.size();
        buffer[used++] = '\0';
    }
    if (buffer == nullptr) {
        *size = static_cast<ULONG>(needed);
        return true;
    }
    if (capacity == 0) {
        *size = 0;
        return false;
    }
    buffer[used++] = '\0';
    *size = static_cast<ULONG>(used);
    return complete;
}

// The reader refuses the whole text when the first group holds the key "Encoding" with a
// value other than "UTF-8", so such a key is only written with that value.
bool isReadableEncoding(const char* key, const char* storedValue) {
    return std::strcmp(key, "Encoding") != 0 || g_ascii_strcasecmp(storedValue, "UTF-8") == 0;
}

// Whether removing group `app` leaves a text the reader accepts: a later group holding another
// "Encoding" may not become the first.
bool removalKeepsTextReadable(HINI hini, const char* app) {
    gsize count = 0;
    gchar** groups = g_key_file_get_groups(hini->keys, &count);
    bool readable = true;
    if (count >= 2 && std::strcmp(groups[0], app) == 0) {
        gchar* raw = g_key_file_get_value(hini->keys, groups[1], "Encoding", nullptr);
        readable = raw == nullptr || isReadableEncoding("Encoding", raw);
        g_free(raw);
    }
    g_strfreev(groups);
    return readable;
}

// The unescaped value of `key` under `app`, or false when there is none.
bool lookupValue(HINI hini, const char* app, const char* key, std::string& value) {
    if (hini == kPrfNullHandle || !g_key_file_has_key(hini->keys, app, key, nullptr)) {
        return false;
    }
    gchar* raw = g_key_file_get_value(hini->keys, app, key, nullptr);
    if (raw == nullptr) {
        return false;
    }
    value = unescapeValue(raw);
    g_free(raw);
    return true;
}

} // namespace

HINI PrfOpenProfile(HAB, const char* fileName, PrfOpenStatus* status) {
    if (status != nullptr) {
        *status = PrfOpenStatus{};
    }
    if (fileName == nullptr || *fileName == '\0') {
        setReason(status, std::strerror(ENOENT));
        return kPrfNullHandle;
    }
    std::string text;
    bool notRegular = false;
    int err = readWholeFile(fileName, text, notRegular);
    if (err == ENOENT) {
        setReason(status, std::strerror(ENOENT));
        text.clear();
    } else if (err != 0) {
        setReason(status, std::strerror(err));
        return kPrfNullHandle;
    } else if (notRegular) {
        setReason(status, "Not a regular file");
        return kPrfNullHandle;
    }
    HINI hini = parseText(text, status);
    if (hini == kPrfNullHandle) {
        return kPrfNullHandle;
    }
    hini->path = fileName;
    if (status != nullptr && err == 0) {
        status->fileFound = true;
    }
    return hini;
}

HINI prfOpenProfileText(std::string_view text, PrfOpenStatus* status) {
    if (status != nullptr) {
        *status = PrfOpenStatus{};
    }
    HINI hini = parseText(text, status);
    if (hini != kPrfNullHandle && status != nullptr) {
        status->fileFound = true;
    }
    return hini;
}

std::string prfProfileText(HINI hini) {
    if (hini == kPrfNullHandle) {
        return {};
    }
    gsize length = 0;
    gchar* data = g_key_file_to_data(hini->keys, &length, nullptr);
    // The reader takes a CR before a line feed as part of the line end (CR LF files), so a
    // line whose own text ends in a CR (a value or comment read from such a file) is written
    // with one more CR; otherwise the CR would be lost when the file is read again.
    std::string text;
    text.reserve(length);
    for (gsize i = 0; i < length; ++i) {
        if (data[i] == '\n' && !text.empty() && text.back() == '\r') {
            text += '\r';
        }
        text += data[i];
    }
    g_free(data);
    return text;
}

bool PrfWriteProfileString(HINI hini, const char* app, const char* key, const char* value) {
    if (hini == kPrfNullHandle || app == nullptr || !isApplicationName(app)) {
        return false;
    }
    if (key == nullptr) {
        if (!removalKeepsTextReadable(hini, app)) {
            return false;
        }
        if (g_key_file_remove_group(hini->keys, app, nullptr)) {
            hini->changed = true;
        }
        return true;
    }
    if (!isKeyName(key)) {
        return false;
    }
    if (value == nullptr) {
        if (g_key_file_remove_key(hini->keys, app, key, nullptr)) {
            hini->changed = true;
        }
        return true;
    }
    std::string stored = escapeValue(value);
    if (*value == '\f' || !isReadableEncoding(key, stored.c_str())) {
        return false;
    }
    g_key_file_set_value(hini->keys, app, key, stored.c_str());
    hini->changed = true;
    return true;
}

bool PrfQueryProfileData(HINI hini, const char* app, const char* key, void* buffer, ULONG* size) {
    if (size == nullptr) {
        return false;
    }
    char* out = static_cast<char*>(buffer);
    if (hini == kPrfNullHandle) {
        gchar* none[] = {nullptr};
        storeNameList(none, 0, out, size);
        return false;
    }
    if (app == nullptr || key == nullptr) {
        gsize count = 0;
        gchar** names = app == nullptr ? g_key_file_get_groups(hini->keys, &count)
                                       : g_key_file_get_keys(hini->keys, app, &count, nullptr);
        // An application that is not there gives an empty list.
        bool found = names != nullptr;
        bool complete = storeNameList(names, found ? count : 0, out, size);
        g_strfreev(names);
        return found && complete;
    }
    std::string value;
    if (!lookupValue(hini, app, key, value)) {
        *size = 0;
        return false;
    }
    std::size_t whole = value.size() + 1;
    if (out == nullptr) {
        *size = static_cast<ULONG>(whole);
        return true;
    }
    std::size_t stored = whole < *size ? whole : *size;
    std::memcpy(out, value.c_str(), stored);
    *size = static_cast<ULONG>(stored);
    return stored == whole;
}

ULONG PrfQueryProfileString(HINI hini, const char* app, const char* key, const char* defaultText,
                            void* buffer, ULONG size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    if (app == nullptr || key == nullptr) {
        ULONG stored = size;
        PrfQueryProfileData(hini, app, key, buffer, &stored);
        return stored;
    }
    std::string value;
    std::string_view text = defaultText != nullptr ? defaultText : "";
    if (lookupValue(hini, app, key, value)) {
        text = value;
    }
    std::size_t count = text.size() < size - 1 ? text.size() : size - 1;
    char* out = static_cast<char*>(buffer);
    std::memcpy(out, text.data(), count);
    out[count] = '\0';
    return static_cast<ULONG>(count + 1);
}

bool PrfCloseProfile(HINI hini, std::string* reason) {
    if (hini == kPrfNullHandle) {
        if (reason != nullptr) {
            *reason = std::strerror(EBADF);
        }
        return false;
    }
    int err = 0;
    if (hini->changed && !hini->path.empty()) {
        err = replaceFile(rewriteTarget(hini->path), prfProfileText(hini));
    }
    g_key_file_free(hini->keys);
    delete hini;
    if (err != 0 && reason != nullptr) {
        *reason = std::strerror(err);
    }
    return err == 0;
}
