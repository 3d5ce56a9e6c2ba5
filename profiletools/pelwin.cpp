// profiletools/pelwin.cpp — pelwin: writes the mailer name and options into a mail reader's
// profile.
#include "platform/profile.h"
#include "platform/stdfds.h"
#include "suitelimits.h"

#include <cstdio>
#include <string>

namespace {

enum PelwinExit : int {
    kPelwinDone = 0,       // both keys written
    kPelwinUsage = 1,      // fewer than four words
    kPelwinTooLong = 2,    // host, user and password do not fit the options
    kPelwinUnreadable = 3, // the profile exists but cannot be read as one; left as it was
    kPelwinUnwritable = 4, // the profile cannot be written; left as it was
};

constexpr int kFileWord = 1;
constexpr int kHostWord = 2;
constexpr int kUserWord = 3;
constexpr int kPasswordWord = 4;

constexpr const char* kMailerApplication = "VRL";
constexpr const char* kMailerNameKey = "Mailer Name";
constexpr const char* kMailerOptionsKey = "Mailer Options";
constexpr const char* kMailerProgram = "quorbel.exe";
constexpr std::size_t kOptionsFixedChars = 5; // "-s " and the two blanks between the words

} // namespace

int main(int argc, char** argv) {
    stdfdsMakeValid();
    if (argc <= kPasswordWord) {
        std::fputs("Usage: pelwin inifile host user password\n", stdout);
        return kPelwinUsage;
    }
    const char* profileName = argv[kFileWord];

    // Cutting the options would store a wrong host, user or password without a word.
    char options[kMailerOptionsSize];
    int length = std::snprintf(options, sizeof options, "-s %s %s %s", argv[kHostWord],
                               argv[kUserWord], argv[kPasswordWord]);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof options) {
        std::fprintf(stderr,
                     "Host, user and password are too long: at most %zu characters together\n",
                     kMailerOptionsSize - 1 - kOptionsFixedChars);
        return kPelwinTooLong;
    }

    // A profile that cannot be read would be replaced by one holding only these two keys,
    // losing the mail reader's other settings.
    PrfOpenStatus status;
    HINI hini = PrfOpenProfile(0, profileName, &status);
    if (hini == kPrfNullHandle) {
        std::fprintf(stderr, "Unable to read profile %s : %s\n", profileName,
                     status.reason.c_str());
        return kPelwinUnreadable;
    }
    // Neither write can be refused: the names are fixed and the options start with "-".
    PrfWriteProfileString(hini, kMailerApplication, kMailerNameKey, kMailerProgram);
    PrfWriteProfileString(hini, kMailerApplication, kMailerOptionsKey, options);
    std::string reason;
    if (!PrfCloseProfile(hini, &reason)) {
        std::fprintf(stderr, "Unable to write profile %s : %s\n", profileName, reason.c_str());
        return kPelwinUnwritable;
    }
    return kPelwinDone;
}
