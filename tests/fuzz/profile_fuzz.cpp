// Fuzz target: the profile reader on arbitrary file contents. The input is profile text, then
// (after a NUL) an application, a key and a value to store: what is stored must read back the
// same, and a profile must survive being written out and read in again unchanged.
#include "platform/profile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "profile fuzz: %s\n", what);
    std::abort();
}

// Splits at NUL bytes into at most `parts` pieces (the last keeps any further NULs).
std::vector<std::string> splitAtNul(std::string_view in, std::size_t parts) {
    std::vector<std::string> out;
    while (out.size() + 1 < parts) {
        std::size_t at = in.find('\0');
        if (at == std::string_view::npos) {
            break;
        }
        out.emplace_back(in.substr(0, at));
        in.remove_prefix(at + 1);
    }
    out.emplace_back(in);
    return out;
}

std::vector<std::string> nameList(HINI hini, const char* app) {
    ULONG needed = 0;
    PrfQueryProfileData(hini, app, nullptr, nullptr, &needed);
    std::vector<char> buf(needed + 1, '\x7f');
    ULONG size = needed;
    PrfQueryProfileData(hini, app, nullptr, buf.data(), &size);
    if (size > needed || (size > 0 && buf[size - 1] != '\0')) {
        fail("name list not terminated within its size");
    }
    std::vector<std::string> names;
    for (std::size_t i = 0; i < size && buf[i] != '\0';) {
        std::string name(buf.data() + i);
        i += name.size() + 1;
        names.push_back(name);
    }
    return names;
}

std::string valueOf(HINI hini, const char* app, const char* key, bool& found) {
    ULONG needed = 0;
    found = PrfQueryProfileData(hini, app, key, nullptr, &needed) || needed > 0;
    std::vector<char> buf(needed + 1, '\0');
    ULONG size = needed;
    PrfQueryProfileData(hini, app, key, buf.data(), &size);
    return std::string(buf.data(), size > 0 ? size - 1 : 0);
}

// Every application, key and value, as the lister would see them.
std::string listing(HINI hini) {
    std::string all;
    for (const std::string& app : nameList(hini, nullptr)) {
        all += "[" + app + "]\n";
        for (const std::string& key : nameList(hini, app.c_str())) {
            bool found = false;
            all += key + "=" + valueOf(hini, app.c_str(), key.c_str(), found) + "\n";
            char small[8];
            PrfQueryProfileString(hini, app.c_str(), key.c_str(), "-Unknown-", small, sizeof small);
        }
    }
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> parts =
        splitAtNul(std::string_view(reinterpret_cast<const char*>(data), size), 4);
    HINI hini = prfOpenProfileText(parts[0]);
    if (hini == kPrfNullHandle) {
        return 0;
    }
    if (parts.size() == 4) {
        const std::string& app = parts[1];
        const std::string& key = parts[2];
        const std::string& value = parts[3];
        if (PrfWriteProfileString(hini, app.c_str(), key.c_str(), value.c_str())) {
            bool found = false;
            // A value holds no NUL: the write takes it as a C string.
            std::string stored = value.substr(0, value.find('\0'));
            if (valueOf(hini, app.c_str(), key.c_str(), found) != stored || !found) {
                fail("a stored value reads back different");
            }
        }
    }

    // Written out and read in again, the profile holds the same names and values.
    std::string before = listing(hini);
    std::string text = prfProfileText(hini);
    HINI again = prfOpenProfileText(text);
    if (again == kPrfNullHandle) {
        fail("the profile's own text is not read back");
    }
    if (listing(again) != before) {
        fail("the profile's own text reads back different");
    }
    if (prfProfileText(again) != text) {
        fail("the profile's text changes on a second round");
    }
    PrfCloseProfile(again);
    PrfCloseProfile(hini);
    return 0;
}
