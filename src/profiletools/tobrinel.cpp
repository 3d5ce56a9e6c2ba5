// profiletools/tobrinel.cpp — tobrinel: lists the applications, keys and values of a profile.
#include "platform/profile.h"
#include "platform/stdfds.h"
#include "platform/termtext.h"
#include "suitelimits.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#ifndef SUITE_VERSION
#error "SUITE_VERSION is set by the build from the project's version"
#endif

namespace {

enum TobrinelExit : int {
    kTobrinelDone = 0,       // the listing was written
    kTobrinelUsage = 1,      // no profile named
    kTobrinelUnreadable = 2, // the profile is missing or cannot be read as one
    kTobrinelOutput = 3,     // the listing could not be written to standard output
};

constexpr int kFileWord = 1;
constexpr int kShowValueWord = 2;
constexpr const char* kUnknownValue = "-Unknown-";
constexpr const char* kUsageLine = "Usage: tobrinel profilename [showval]\n";

// The next name of a list ended by an empty name, or an empty view at its end. `at` steps past
// the name and its NUL; a list not terminated inside its buffer ends at the buffer's end.
std::string_view nextName(const char* list, std::size_t size, std::size_t& at) {
    if (at >= size) {
        return {};
    }
    std::size_t length = strnlen(list + at, size - at);
    if (at + length == size) {
        at = size;
        return {};
    }
    std::string_view name(list + at, length);
    at += length + 1;
    return name;
}

// A name or value from the file is shown with every control character as "?", C1 included, so
// that it can neither break the listing's lines nor drive the terminal.
void putLine(const char* lead, std::string_view text, const char* tail) {
    std::string line = lead;
    termAppendShown(line, text);
    line += tail;
    std::fwrite(line.data(), 1, line.size(), stdout);
}

} // namespace

int main(int argc, char** argv) {
    stdfdsMakeValid();
    // "--help" and "--version" alone are questions, not profiles; "./--help" names a file.
    std::string_view first = argc > kFileWord ? argv[kFileWord] : "";
    if (argc == kFileWord + 1 && first == "--help") {
        std::fputs(kUsageLine, stdout);
        return kTobrinelDone;
    }
    if (argc == kFileWord + 1 && first == "--version") {
        std::fputs("tobrinel (Vorlane POP Interface) " SUITE_VERSION "\n", stdout);
        return kTobrinelDone;
    }
    if (argc <= kFileWord) {
        std::fputs("tobrinel: name the profile to list\n", stderr);
        std::fputs(kUsageLine, stdout);
        return kTobrinelUsage;
    }
    const char* profileName = argv[kFileWord];
    bool showValues = argc > kShowValueWord;

    // A missing file would list as an empty profile, which looks like success.
    PrfOpenStatus status;
    HINI hini = PrfOpenProfile(0, profileName, &status);
    if (hini == kPrfNullHandle || !status.fileFound) {
        std::fprintf(stderr, "Unable to read profile %s : %s\n", profileName,
                     status.reason.c_str());
        if (hini != kPrfNullHandle) {
            PrfCloseProfile(hini);
        }
        return kTobrinelUnreadable;
    }

    char applicationList[kProfileListSize] = {};
    char keyList[kProfileListSize] = {};
    char value[kProfileValueSize] = {};
    ULONG size = kProfileListSize;
    PrfQueryProfileData(hini, nullptr, nullptr, applicationList, &size);
    std::size_t appAt = 0;
    for (std::string_view app = nextName(applicationList, sizeof applicationList, appAt);
         !app.empty(); app = nextName(applicationList, sizeof applicationList, appAt)) {
        putLine("Application: ", app, "\n");
        size = kProfileListSize;
        // Each name was ended by its NUL inside the list, so it serves as a C string.
        PrfQueryProfileData(hini, app.data(), nullptr, keyList, &size);
        std::size_t keyAt = 0;
        for (std::string_view key = nextName(keyList, sizeof keyList, keyAt); !key.empty();
             key = nextName(keyList, sizeof keyList, keyAt)) {
            putLine("     Key = ", key, "\n");
            if (showValues) {
                PrfQueryProfileString(hini, app.data(), key.data(), kUnknownValue, value,
                                      kProfileValueSize);
                value[kProfileValueSize - 1] = '\0';
                putLine("        Value = \"", value, "\"\n");
            }
        }
    }
    PrfCloseProfile(hini);

    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "Unable to write the listing : %s\n", std::strerror(errno));
        return kTobrinelOutput;
    }
    return kTobrinelDone;
}
