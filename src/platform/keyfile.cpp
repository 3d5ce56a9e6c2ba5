// platform/keyfile.cpp — key-file text read by GLib's GKeyFile, with the line of each group and key.
#include "platform/keyfile.h"

#include "platform/textfile.h"

#include <cstring>
#include <glib.h>
#include <map>
#include <memory>
#include <utility>

namespace {

struct KeyFileFree {
    void operator()(GKeyFile* keys) const { g_key_file_free(keys); }
};
using KeysHandle = std::unique_ptr<GKeyFile, KeyFileFree>;

// Translated keys ("key[de]") are kept: GLib would otherwise drop them without a word, and a
// line the user wrote must count for something (here, an unknown key).
constexpr GKeyFileFlags kFlags = G_KEY_FILE_KEEP_TRANSLATIONS;

// The bytes of the first `count` lines.
std::string_view firstLines(const std::vector<std::string_view>& lines, std::size_t count) {
    if (count == 0) {
        return {};
    }
    const char* begin = lines.front().data();
    const char* end = lines[count - 1].data() + lines[count - 1].size();
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

bool loads(std::string_view text) {
    KeysHandle keys(g_key_file_new());
    GError* error = nullptr;
    bool ok = g_key_file_load_from_data(keys.get(), text.data(), text.size(), kFlags, &error) != 0;
    if (error != nullptr) {
        g_error_free(error); // its message quotes the line: never shown
    }
    return ok;
}

bool isBlank(char c) {
    return g_ascii_isspace(c) != 0;
}

// A line as GKeyFile takes it: leading blanks skipped, the line end and a CR before it dropped.
std::string_view lineBody(std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    while (!line.empty() && isBlank(line.front())) {
        line.remove_prefix(1);
    }
    return line;
}

enum class LineKind { comment, group, key };

// What a line is, once GKeyFile has taken the text: a comment or blank line, a group line
// (`name` its group), or a key line (`name` the key, with the blanks before "=" dropped).
LineKind classify(std::string_view line, std::string_view& name) {
    std::string_view body = lineBody(line);
    if (body.empty() || body.front() == '#') {
        return LineKind::comment;
    }
    if (body.front() == '[') {
        std::size_t close = body.find(']');
        name = body.substr(1, close == std::string_view::npos ? 0 : close - 1);
        return LineKind::group;
    }
    std::string_view key = body.substr(0, body.find('='));
    while (!key.empty() && isBlank(key.back())) {
        key.remove_suffix(1);
    }
    name = key;
    return LineKind::key;
}

// Why GKeyFile refused `line` (the first line it refused), in words that do not quote it.
std::string refusalOf(std::string_view line, bool groupSeen) {
    std::string_view body = lineBody(line);
    if (line.find('\0') != std::string_view::npos) {
        return "it holds a NUL byte";
    }
    if (!body.empty() && body.front() == '[') {
        return "it is no [NAME] group line: a group name stands alone between [ and ], without "
               "[, ] or control characters";
    }
    std::size_t equals = body.find('=');
    if (equals == std::string_view::npos) {
        return "it is neither a [NAME] group line, a key=value line nor a # comment";
    }
    if (!groupSeen) {
        return "a key=value line stands before the first [NAME] group line";
    }
    if (equals == 0) {
        return "it has no key before its \"=\"";
    }
    return "its key or value cannot stand in a key file (a key holds no control characters, "
           "and the text must be UTF-8)";
}

} // namespace

bool keyFileParse(std::string_view text, std::vector<KeyFileGroup>& groups, KeyFileError& error) {
    groups.clear();
    error = KeyFileError{};
    std::vector<std::string_view> lines = textLines(text);

    // GLib would take a NUL as the end of its line and read the rest as more lines; the text
    // after it is no part of any line the user wrote.
    std::size_t nulLine = 0;
    for (std::size_t i = 0; i < lines.size() && nulLine == 0; ++i) {
        if (lines[i].find('\0') != std::string_view::npos) {
            nulLine = i + 1;
        }
    }
    std::size_t readable = nulLine != 0 ? nulLine - 1 : lines.size();
    std::size_t refused = nulLine; // 0: none
    if (!loads(firstLines(lines, readable))) {
        // GKeyFile refuses a text at its first bad line and takes every text before it, so
        // the shortest beginning it refuses ends at that line.
        std::size_t low = 1;
        std::size_t high = readable;
        while (low < high) {
            std::size_t middle = low + (high - low) / 2;
            if (loads(firstLines(lines, middle))) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        refused = low;
    }
    if (refused != 0) {
        bool groupSeen = false;
        for (std::size_t i = 0; i + 1 < refused; ++i) {
            std::string_view name;
            groupSeen = groupSeen || classify(lines[i], name) == LineKind::group;
        }
        error.problem = KeyFileProblem::notKeyFile;
        error.line = static_cast<int>(refused);
        error.why = refusalOf(lines[refused - 1], groupSeen);
        return false;
    }

    KeysHandle keys(g_key_file_new());
    GError* loadError = nullptr;
    if (!g_key_file_load_from_data(keys.get(), text.data(), text.size(), kFlags, &loadError)) {
        g_error_free(loadError); // not met: the text loaded above
        error.problem = KeyFileProblem::notKeyFile;
        error.line = static_cast<int>(lines.size());
        error.why = "GLib cannot read it";
        return false;
    }

    // GKeyFile merges groups of one name and keeps the last of a doubled key; either would let
    // a line the user wrote count for nothing, so both are refused.
    std::map<std::string, int> groupLines;
    std::map<std::string, int> keyLines;
    std::vector<KeyFileGroup> found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        int number = static_cast<int>(i + 1);
        std::string_view name;
        LineKind kind = classify(lines[i], name);
        if (kind == LineKind::comment) {
            continue;
        }
        if (kind == LineKind::group) {
            auto [at, fresh] = groupLines.emplace(std::string(name), number);
            if (!fresh) {
                error = KeyFileError{KeyFileProblem::groupTwice, number, at->second,
                                     std::string(name), "", ""};
                return false;
            }
            found.push_back(KeyFileGroup{std::string(name), number, {}});
            keyLines.clear();
            continue;
        }
        KeyFileGroup& group = found.back(); // GKeyFile took no key before the first group
        auto [at, fresh] = keyLines.emplace(std::string(name), number);
        if (!fresh) {
            error = KeyFileError{KeyFileProblem::keyTwice, number, at->second, group.name,
                                 std::string(name), ""};
            return false;
        }
        GError* valueError = nullptr;
        // A translated key ("key[de]") is read as written: GLib unescapes only the key itself.
        std::string key(name);
        gchar* value = key.find('[') != std::string::npos
                           ? g_key_file_get_value(keys.get(), group.name.c_str(), key.c_str(),
                                                  &valueError)
                           : g_key_file_get_string(keys.get(), group.name.c_str(), key.c_str(),
                                                   &valueError);
        if (value == nullptr) {
            if (valueError != nullptr) {
                g_error_free(valueError);
            }
            error = KeyFileError{KeyFileProblem::badValue, number, 0, group.name,
                                 std::string(name),
                                 "its value is no key-file text: a \\ begins only \\s, \\n, "
                                 "\\t, \\r or \\\\, and the text must be UTF-8"};
            return false;
        }
        group.entries.push_back(KeyFileEntry{std::string(name), WipedText(value), number});
        wipeBytes(value, std::strlen(value)); // it may be a password
        g_free(value);
    }
    groups = std::move(found);
    return true;
}
