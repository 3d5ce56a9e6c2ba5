// profiletools/pelwin.cpp — pelwin: writes the mailer name and options into a mail reader's
// profile.
#include "platform/profile.h"
#include "platform/stdfds.h"
#include "suitelimits.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#ifndef SUITE_VERSION
#error "SUITE_VERSION is set by the build from the project's version"
#endif

namespace {

enum PelwinExit : int {
    kPelwinDone = 0,        // both keys written
    kPelwinUsage = 1,       // fewer than four words, or an option pelwin does not know
    kPelwinTooLong = 2,     // options, host, user and password do not fit the mailer options
    kPelwinUnreadable = 3,  // the profile exists but cannot be read as one; left as it was
    kPelwinUnwritable = 4,  // the profile cannot be written; left as it was
    kPelwinBlankOption = 5, // an option holds a blank, which the mail reader would split at
};

constexpr int kWordsAfterOptions = 4; // inifile host user password
constexpr int kWordsAfterAccount = 1; // inifile: the account of quorbel's accounts file says the rest

constexpr const char* kMailerApplication = "VRL";
constexpr const char* kMailerNameKey = "Mailer Name";
constexpr const char* kMailerOptionsKey = "Mailer Options";
constexpr const char* kMailerProgram = "quorbel.exe";
constexpr std::size_t kOptionsFixedChars = 5; // "-s " and the two blanks between the words

// The options of quorbel that a mail reader's mailer line may carry before "-s"; each takes a
// value after "=".
constexpr const char* kQuorbelOptions[] = {
    "--ca-file=", "--fingerprint=", "--auth=", "--password-command=", "--timeout="};

// quorbel's --oauth2, which takes no value: the mailer then sends with the stored token.
constexpr std::string_view kOauth2Option = "--oauth2";

// quorbel's account of its accounts file: the mailer line then names the account alone
// ("--account=NAME -s"), and sends with its send server and login.
constexpr std::string_view kAccountOption = "--account=";
constexpr std::string_view kAccountsFileOption = "--accounts-file=";

bool isQuorbelOption(std::string_view word) {
    if (word == kOauth2Option) {
        return true;
    }
    for (std::string_view name : {kAccountOption, kAccountsFileOption}) {
        if (word.size() > name.size() && word.substr(0, name.size()) == name) {
            return true;
        }
    }
    for (const char* option : kQuorbelOptions) {
        std::string_view name = option;
        if (word.size() > name.size() && word.substr(0, name.size()) == name) {
            return true;
        }
    }
    return false;
}

constexpr const char* kVersionLine = "pelwin (Vorlane POP Interface) " SUITE_VERSION "\n";

// Why a word that begins with "--" is no option pelwin writes.
std::string optionProblem(std::string_view word) {
    std::string name(word.substr(0, word.find('=')));
    for (const char* option : kQuorbelOptions) {
        if (name + "=" == option) {
            return "the option " + name + " needs a value: " + name + "=...";
        }
    }
    if (name + "=" == kAccountOption || name + "=" == kAccountsFileOption) {
        return "the option " + name + " needs a value: " + name + "=...";
    }
    // The words of before: the line that every existing command line shows stays as it was.
    return "unknown option " + name +
           ": the mailer line takes --ca-file=, --fingerprint=, --auth=, --password-command= "
           "and --timeout=";
}

// The usage, after the reason line when there is one (a usage error); with --help, the
// options too, and exit 0.
int showUsage(bool withOptions, const std::string& why) {
    if (!why.empty()) {
        std::fprintf(stderr, "pelwin: %s\n", why.c_str());
    }
    std::fputs("Usage: pelwin inifile host user password\n", stdout);
    if (withOptions) {
        std::fputs("       pelwin [--ca-file=FILE] [--fingerprint=SHA256] [--auth=MECH]\n"
                   "              [--password-command=CMD] [--timeout=SECONDS]\n"
                   "              inifile host user password\n",
                   stdout);
    }
    return kPelwinUsage;
}

} // namespace

int main(int argc, char** argv) {
    stdfdsMakeValid();
    // Options come only before the profile's name, as in quorbel: a word beginning with "--"
    // stands there for an option, never for a file.
    int first = 1;
    std::string options;
    bool oauth2 = false;
    bool passwordCommand = false;
    bool account = false;
    bool accountsFile = false;
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        showUsage(true, "");
        return kPelwinDone;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::fputs(kVersionLine, stdout);
        return kPelwinDone;
    }
    for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
        if (!isQuorbelOption(argv[first])) {
            return showUsage(true, optionProblem(argv[first]));
        }
        // The mail reader splits its mailer options at blanks: a command with blanks would
        // reach quorbel as several words.
        if (std::strpbrk(argv[first], " \t") != nullptr) {
            std::string_view word(argv[first]);
            const char* fix = word.starts_with(kAccountOption)
                                  ? "give the account a name without blanks"
                              : word.starts_with(kAccountsFileOption)
                                  ? "keep the accounts file where its path has no blank"
                                  : "put the command in a script and name the script";
            std::fprintf(stderr,
                         "Option %s holds a blank, which the mail reader would take as two "
                         "words: %s\n",
                         argv[first], fix);
            return kPelwinBlankOption;
        }
        oauth2 = oauth2 || argv[first] == kOauth2Option;
        account = account || std::string_view(argv[first]).starts_with(kAccountOption);
        accountsFile =
            accountsFile || std::string_view(argv[first]).starts_with(kAccountsFileOption);
        passwordCommand =
            passwordCommand || std::strncmp(argv[first], "--password-command=", 19) == 0;
        options.append(argv[first]).push_back(' ');
    }
    if (accountsFile && !account) {
        return showUsage(true, "--accounts-file= goes with --account=NAME");
    }
    if (account) {
        // The account's keys give the server, the user and the secret: no word of them here.
        if (argc - first != kWordsAfterAccount) {
            return showUsage(true, "with --account=NAME give the profile alone: quorbel's "
                                   "accounts file gives the server, the user and the secret");
        }
        if (oauth2 || passwordCommand) {
            return showUsage(true, "with --account=NAME the account's keys say how it logs in: "
                                   "leave out --oauth2 and --password-command=");
        }
    } else if (argc - first < kWordsAfterOptions) {
        return showUsage(first > 1, "give the profile, the server, the user and the password");
    }
    const char* profileName = argv[first];

    // With --oauth2 quorbel takes the stored token: a password in the profile would be a
    // second secret there for nothing, and quorbel refuses any word but "-".
    const char* host = account ? "" : argv[first + 1];
    const char* user = account ? "" : argv[first + 2];
    const char* password = account ? "-" : argv[first + 3];
    if (oauth2 && passwordCommand) {
        return showUsage(true, "give --oauth2 or --password-command=, not both: --oauth2 sends "
                               "with the token that quorbel --oauth2-authorize stored");
    }
    if (oauth2 && std::string_view(password) != "-") {
        return showUsage(true, "with --oauth2 the password must be \"-\": quorbel sends with "
                               "the stored token of the user");
    }

    // Cutting the options would store a wrong host, user or password without a word.
    if (account) {
        options.append("-s");
    } else {
        options.append("-s ").append(host).append(" ").append(user).append(" ").append(password);
    }
    if (options.size() >= kMailerOptionsSize) {
        if (first > 1) {
            std::fprintf(stderr,
                         "Options, host, user and password are too long: the mailer options "
                         "hold at most %zu characters\n",
                         kMailerOptionsSize - 1);
        } else {
            std::fprintf(stderr,
                         "Host, user and password are too long: at most %zu characters "
                         "together\n",
                         kMailerOptionsSize - 1 - kOptionsFixedChars);
        }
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
    // Neither write can be refused: the names are fixed and the options start with "-". Each
    // replaces every copy of its key (the profile keeps one), so no old password stays behind.
    PrfWriteProfileString(hini, kMailerApplication, kMailerNameKey, kMailerProgram);
    PrfWriteProfileString(hini, kMailerApplication, kMailerOptionsKey, options.c_str());
    std::string reason;
    if (!PrfCloseProfile(hini, &reason)) {
        std::fprintf(stderr, "Unable to write profile %s : %s\n", profileName, reason.c_str());
        return kPelwinUnwritable;
    }
    return kPelwinDone;
}
