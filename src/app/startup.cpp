// app/startup.cpp — quorbel's start-up steps in their order, and their pure pieces.
#include "app/startup.h"

#include "app/accountsfile.h"
#include "app/exitof.h"
#include "app/oauthlogin.h"
#include "app/options.h"
#include "app/password.h"
#include "app/serverwords.h"
#include "net/serverword.h"
#include "platform/datetext.h"
#include "platform/decimal.h"
#include "platform/priority.h"
#include "platform/secret.h"
#include "platform/termtext.h"
#include "platform/textfile.h"
#include "platform/wakesignal.h"
#include "report/failure.h"
#include "store/filesafety.h"
#include "store/msgstore.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kModeWord = 1;
constexpr int kHostWord = 2;
constexpr int kUserWord = 3;
constexpr int kPasswordWord = 4;
constexpr int kMailDirWord = 5;
constexpr int kIndexFileWord = 6;
constexpr int kCycleWord = 7;
constexpr int kMsPerSecond = 1000;
// The option whose value may be a secret typed where it does not belong.
constexpr std::string_view kClientSecretOption = "--client-secret=";
// The first lines of the usage text and of the receive-mode banner, each with its credit.
constexpr const char* kUsageTitle =
    "Quorbel: Vorlane POP Interface v1.01 Beta - POSIX port by the suite's maintainers";
constexpr const char* kBannerTitle =
    "Vorlane POP Interface v1.0 - POSIX port by the suite's maintainers";

std::string withHyphenLine(const std::string& line) {
    return line + "\n" + std::string(line.size(), '-') + "\n";
}

// Shows the usage, after the reason when there is one (a bad option or server word), and
// returns the exit code of a usage error.
QuorbelExit failUsage(const std::string& why) {
    if (!why.empty()) {
        std::fprintf(stderr, "quorbel: %s\n", why.c_str());
    }
    std::fputs(startupUsageText().c_str(), stdout);
    dbgTrace("Invalid/missing arguments - exiting\n");
    return kExitUsage;
}

// The bare host: one IPv4 address, looked up once, and the port of the services database.
QuorbelExit findBareServer(QuorbelRun& run) {
    tcpip::HostEntry host;
    if (!tcpip::lookupIpv4Address(run.host.c_str(), host)) {
        reportFailure("Invalid or unknown host '%s'\n", termShown(run.host).c_str());
        return kExitUnknownHost;
    }
    tcpip::ServiceEntry service;
    std::uint16_t port = 0;
    if (tcpip::getservbyname("pop", "tcp", service)) {
        port = service.port;
    } else {
        reportFailure("Can't determine port for POP server - trying 110.\n");
        port = tcpip::htons(kPopDefaultPort);
    }
    run.server = tcpip::ServerAddress{};
    run.server.family = tcpip::kAfInet;
    run.server.port = port;
    std::size_t addressBytes = host.addrlength > 0 ? static_cast<std::size_t>(host.addrlength) : 0;
    std::memcpy(run.server.addr, host.addr, std::min(addressBytes, sizeof run.server.addr));
    return kExitOk;
}

// The bare form logs in with USER and PASS without TLS, as it always did: the password
// crosses the network readable. To this machine's own addresses (127.0.0.0/8, RFC 1122
// section 3.2.1.3) it crosses none; to any other host that is said once, with the form that
// protects it. APOP sends a digest, not the password.
void warnClearPassword(const QuorbelRun& run) {
    AuthMechanism auth = run.options.auth;
    bool clearLogin = auth == AuthMechanism::automatic || auth == AuthMechanism::user;
    if (run.serverWord.urlForm || !clearLogin || run.server.addr[0] == 127) {
        return;
    }
    std::string host = termShown(run.host);
    reportFailure("Warning: the password goes to %s without TLS, readable on the way - give the "
                  "server as pop3s://%s to protect it\n",
                  host.c_str(), host.c_str());
}

// Makes a message file the way each message's file is made and drops it at once, so a mail
// directory that cannot take files is found before any connection is made. The file has no
// name (or a hidden one of its own), so a receiver already at work there is never disturbed.
QuorbelExit checkMailDir(const QuorbelRun& run, const char* word) {
    FileSafety safety = mailDirSafety(run.mailDir, word);
    if (!safety.message.empty()) {
        reportFailure("%s", safety.message.c_str()); // a warning: the run goes on
    }
    if (!msgStoreCanFile(run.mailDir)) {
        int error = errno;
        // The fixed sentence first, as ever; then what was found and what to do about it.
        reportFailure("Unable to create files in mail directory %s\n   %s", word,
                      mailDirProblem(run.mailDir, word, error).c_str());
        return kExitMailDir;
    }
    return kExitOk;
}

// The index file is judged before any connection, and without opening it: a FIFO planted
// there would block the open for ever, with the lock held and no message deleted.
QuorbelExit checkIndexFile(const QuorbelRun& run) {
    FileSafety index = indexFileSafety(run.indexFile);
    if (index.verdict != FileVerdict::fine) {
        reportFailure("%s", index.message.c_str());
    }
    return exitOf(index.verdict);
}

// --ca-file is judged before any connection and opened without blocking: a FIFO or a device
// named there would otherwise hang the TLS start, past every time-out, with the connection
// open.
QuorbelExit checkCaFile(const QuorbelRun& run) {
    const std::string& path = run.options.caFile;
    if (path.empty()) {
        return kExitOk;
    }
    const char* why = nullptr;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {
        why = std::strerror(errno);
    } else if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    }
    if (fd >= 0) {
        ::close(fd);
    }
    if (why != nullptr) {
        reportFailure("Unable to use the certificates of --ca-file=%s : %s - give the file that "
                      "holds the CA certificates (PEM)\n",
                      path.c_str(), why);
        return kExitCaFile;
    }
    return kExitOk;
}

// A word of the command line inside quotes, with control characters shown as "?".
std::string quotedWord(const std::string& word) {
    std::string text = "\"";
    termAppendShown(text, word);
    return text + "\"";
}

bool allDigits(const std::string& word) {
    return !word.empty() &&
           std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr const char* kOptionsFirst = "options go before -r or -s";
constexpr const char* kModeWanted = "give -s to send a message or -r to receive mail";

} // namespace

std::string startupWordsProblem(const std::vector<std::string>& words) {
    int count = static_cast<int>(words.size());
    if (count == 0) {
        return std::string("no mode word: ") + kModeWanted;
    }
    // The mode word alone decides here; too few words are named after it.
    QuorbelMode mode = startupMode(2, words[0].c_str());
    if (mode == QuorbelMode::none) {
        return quotedWord(words[0]) + " is no mode word: " + kModeWanted;
    }
    if (!startupHasEnoughWords(mode, count)) {
        return mode == QuorbelMode::send
                   ? "-s needs a server, a user and a password"
                   : "-r needs a server, a user, a password, a mail directory and an index file";
    }
    if (mode == QuorbelMode::send) {
        // Every later word used to be ignored; an option among them would change nothing, and
        // nobody would know.
        for (int i = kPasswordWord; i < count; ++i) {
            if (words[i].rfind("--", 0) == 0) {
                return "the word " + quotedWord(words[i]) +
                       " after the password is not taken: " + kOptionsFirst;
            }
        }
        return {};
    }
    // A dropped --keep deleted the mail it was meant to keep, and "1h" polled every second.
    if (count > kCycleWord - kModeWord && !allDigits(words[kCycleWord - kModeWord])) {
        return "the cycle time " + quotedWord(words[kCycleWord - kModeWord]) +
               " is not a whole number of seconds (300 for five minutes); " + kOptionsFirst;
    }
    if (count > kCycleWord) {
        return "the word " + quotedWord(words[kCycleWord]) +
               " after the cycle time is not taken: " + kOptionsFirst;
    }
    return {};
}

QuorbelMode startupMode(int wordCount, const char* modeWord) {
    if (wordCount < 2) {
        return QuorbelMode::none;
    }
    if (strcasecmp(modeWord, "-s") == 0) {
        return QuorbelMode::send;
    }
    if (strcasecmp(modeWord, "-r") == 0) {
        return QuorbelMode::receive;
    }
    return QuorbelMode::none;
}

bool startupHasEnoughWords(QuorbelMode mode, int wordCount) {
    switch (mode) {
    case QuorbelMode::send:
        return wordCount >= kPasswordWord;
    case QuorbelMode::receive:
        return wordCount >= kIndexFileWord;
    case QuorbelMode::none:
        break;
    }
    return false;
}

std::int32_t startupCycleSeconds(const char* word) {
    const char* p = word;
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    std::string_view digits(p, std::strspn(p, "0123456789"));
    if (negative || digits.empty()) {
        return 0; // a pause cannot be negative: run the single pass
    }
    std::uint64_t value = 0;
    if (!readDecimal(digits, INT32_MAX, value)) {
        return INT32_MAX; // digits only, so beyond the range: the longest cycle
    }
    return static_cast<std::int32_t>(value);
}

std::string startupMailDir(const std::string& word) {
    if (word.empty()) {
        return "./";
    }
    if (word.back() == '/' || word.back() == '\\') {
        return word;
    }
    return word + "/";
}

std::string startupUsageText() {
    return startupClassicUsageText() + optionsUsageText();
}

std::string startupClassicUsageText() {
    return withHyphenLine(kUsageTitle) +
           "\n"
           "For sending mail:\n"
           "   quorbel -s host user password [...]\n"
           "For receiving mail:\n"
           "   quorbel -r host user password maildir indexfile [cycletime]\n"
           "\n"
           "In either case, you can specify '*' as a password to be\n"
           "prompted for the password.\n"
           "\n"
           "For receiving, if 'cycle' is specified, quorbel will loop\n"
           "continuously, checking for new mail every 'cycle' seconds.\n";
}

std::string startupBannerText(std::int32_t cycleSeconds) {
    char scan[96];
    std::snprintf(scan, sizeof scan, "[ Startup Complete - New mail scan every %ld seconds ]\n\n",
                  static_cast<long>(cycleSeconds));
    return withHyphenLine(kBannerTitle) + scan;
}

int startupModeWordIndex(int argc, char* const* argv) {
    int index = 1;
    while (index < argc && std::strncmp(argv[index], "--", 2) == 0) {
        ++index;
    }
    return index;
}

std::string startupCommandLineRecord(int argc, char* const* argv, std::time_t when) {
    std::string record =
        "Quorbel: Starting execution (" + localDateText(when) + ").  Command line:\n   ";
    int passwordIndex = startupModeWordIndex(argc, argv) - kModeWord + kPasswordWord;
    for (int i = 0; i < argc; ++i) {
        // --client-secret takes no secret in the word, but one given there stays out of here.
        bool clientSecret =
            i < passwordIndex && std::string_view(argv[i]).starts_with(kClientSecretOption);
        if (i == passwordIndex) {
            record += kSecretMask;
        } else if (clientSecret) {
            record += std::string(kClientSecretOption) + kSecretMask;
        } else {
            record += argv[i];
        }
        record += ' ';
    }
    record += '\n';
    return record;
}

namespace {

// The words of a run, from the command line or from an account of the accounts file.
struct RunWords {
    std::string server;
    std::string user;
    WipedText password; // the password word: "-", "*" (to be asked) or the password
    std::string mailDir;  // receive mode: the mail directory as given
    std::string indexFile;
    std::int32_t cycleSeconds = 0;
    bool banner = true; // the receive-mode banner (a run of every account shows its own lines)
};

// The start-up steps that follow from the words, the same for a command line and an account:
// the server word and the options that must fit it, the password, the receive-mode file checks,
// the look-ups, the banner and the priority.
std::optional<QuorbelExit> startupFromWords(QuorbelRun& run, RunWords& words) {
    std::string why;
    run.serverWordText = words.server;
    if (!readServerWord(run.serverWordText, run.serverWord, run.imapMailbox, why)) {
        return failUsage(why);
    }
    bool receive = run.mode == QuorbelMode::receive;
    if (!optionsFitServerWord(run.options, run.serverWord, !receive, why) ||
        !oauthOptionsFitLogin(run.options, run.serverWord, why)) {
        return failUsage(why);
    }
    if (QuorbelExit rc = checkCaFile(run); rc != kExitOk) {
        return rc;
    }
    // The node fields of index lines and the prompt name the host, never the URL.
    run.host = run.serverWord.host;
    run.user = words.user;
    run.cycleSeconds = receive ? words.cycleSeconds : 0;
    if (run.options.check && run.cycleSeconds != 0) {
        return failUsage("--check makes one count and ends: give it no cycle time");
    }
    if (run.options.timeoutSeconds > 0) {
        run.timeoutMs = run.options.timeoutSeconds * kMsPerSecond;
    } else if (run.serverWord.urlForm) {
        run.timeoutMs = kUrlFormTimeoutMs;
    }

    WipedText& passwordWord = words.password;
    if (!optionsFitPasswordWord(run.options, passwordWord, why)) {
        return failUsage(why);
    }
    // With --password-command the secret comes from the command at every login instead.
    // With --oauth2 the stored token is taken at every login.
    bool fromCommand = !run.options.passwordCommand.empty() || run.options.oauth2;
    if (fromCommand) {
        run.password.wipe();
    } else if (passwordWord[0] == '*') {
        std::string typed;
        if (!passwordPrompt(run.user, run.host, typed)) {
            reportFailure("No terminal to read the password from (/dev/tty) : %s\n",
                          std::strerror(errno));
            return kExitUsage;
        }
        run.password.assign(typed);
    } else {
        run.password.assign(passwordWord);
    }

    if (receive) {
        run.mailDir = startupMailDir(words.mailDir);
        run.indexFile = words.indexFile;
        QuorbelExit rc = checkMailDir(run, words.mailDir.c_str());
        if (rc == kExitOk) {
            rc = checkIndexFile(run);
        }
        if (rc != kExitOk) {
            return rc;
        }
    }

    if (run.serverWord.urlForm) {
        // A receiver's first lookup is its first pass's: a SIGTERM ends the wait for the
        // resolver, and the run with 0, as it ends a pass (app/cycle).
        wakeStopRule(receive && !run.options.check ? StopRule::atOnce : StopRule::none);
        bool found = tcpip::tcpResolve(serverWordLookupName(run.serverWord), run.serverWord.port,
                                       run.addresses, why);
        wakeStopRule(StopRule::none);
        if (!found && tcpip::lastError() == tcpip::kErrorInterrupted) {
            dbgTrace("Host lookup of %s stopped by SIGTERM - exiting\n", run.host.c_str());
            return kExitOk;
        }
        if (!found) {
            dbgTrace("Host lookup of %s: %s\n", run.host.c_str(), why.c_str());
            reportFailure("Invalid or unknown host '%s'\n", termShown(run.host).c_str());
            // An account among others that cycles is not given up for a name the network
            // cannot look up yet: each pass looks it up again (app/cycle.h).
            if (!(run.options.allAccounts && receive && run.cycleSeconds != 0)) {
                return kExitUnknownHost;
            }
        }
    } else if (QuorbelExit rc = findBareServer(run); rc != kExitOk) {
        return rc;
    } else {
        warnClearPassword(run);
    }

    if (receive && words.banner && !run.options.quiet && !run.options.check) {
        std::fputs(startupBannerText(run.cycleSeconds).c_str(), stdout);
    }
    dbgTrace("QUORBEL Startup complete.\n");
    if (receive && run.cycleSeconds != 0) {
        DosSetPrty(kPrtyScopeThread, kPrtyClassIdle, kPrtyIdleLevelChange, 0);
    }
    return std::nullopt;
}

// The command lines of the accounts file: "--accounts", "--account=NAME -r" or "-s",
// "--all-accounts -r", each with options and no other word. Empty when the words fit.
std::string accountsWordsProblem(const QuorbelOptions& options,
                                 const std::vector<std::string>& words) {
    if (options.listAccounts) {
        if (options.allAccounts || !options.account.empty() || !words.empty()) {
            return "--accounts lists the accounts of the accounts file: give it alone (with "
                   "--accounts-file=FILE when the file is elsewhere)";
        }
        return {};
    }
    if (options.allAccounts && !options.account.empty()) {
        return "give --account=NAME for one account or --all-accounts for all, not both";
    }
    if (options.account == kEveryAccount && words.size() == 1 &&
        startupMode(2, words[0].c_str()) == QuorbelMode::send) {
        return "--account=all stands for every account, which receive (-r): give the account "
               "to send as by its name";
    }
    if (!options.allAccounts && options.account.empty()) {
        return "--accounts-file=FILE goes with --account=NAME, --all-accounts or --accounts";
    }
    QuorbelMode mode = words.size() == 1 ? startupMode(2, words[0].c_str()) : QuorbelMode::none;
    if (options.allAccounts && mode != QuorbelMode::receive) {
        return "--all-accounts takes -r and no other word: the accounts file gives the rest";
    }
    if (mode == QuorbelMode::none) {
        return "--account=NAME takes -r or -s and no other word: the accounts file gives the "
               "rest";
    }
    return {};
}

} // namespace

std::optional<QuorbelExit> startupAccount(AccountSettings& account, QuorbelMode mode,
                                          const std::vector<std::string>& commandLineOptions,
                                          bool banner, QuorbelRun& run) {
    bool sending = mode == QuorbelMode::send;
    run.mode = mode;
    run.accountName = account.name;
    run.options = QuorbelOptions{};
    std::string seen = " ";
    std::string why;
    for (const std::string& word : accountsOptionWords(account, sending)) {
        optionsApply(word, run.options, seen, why); // each judged as the file was read
    }
    // The command line's options hold over the file's for this run.
    seen = " ";
    for (const std::string& word : commandLineOptions) {
        if (!optionsApply(word, run.options, seen, why)) {
            return failUsage(why);
        }
    }
    if (sending && account.send.empty()) {
        reportFailure("The accounts file %s, line %d, [%s]: no key send - give the smtp:// or "
                      "smtps:// server the account sends through\n",
                      termShown(run.accountsFile).c_str(), account.line,
                      termShown(account.name).c_str());
        return kExitAccountsKey;
    }
    RunWords words;
    words.server = sending ? account.send : account.server;
    words.user = account.user;
    if (account.hasPassword) {
        words.password = account.password.text();
    } else {
        bool fromCommand = !run.options.passwordCommand.empty() || run.options.oauth2;
        words.password = fromCommand ? "-" : "*";
    }
    words.mailDir = account.mailDir;
    words.indexFile = account.indexFile;
    // --check makes one count of an account that cycles, too.
    words.cycleSeconds = run.options.check ? 0 : account.cycleSeconds;
    words.banner = banner;
    return startupFromWords(run, words);
}

std::optional<QuorbelExit> quorbelStartup(int argc, char** argv, QuorbelRun& run,
                                          AccountsFile& accounts) {
    if constexpr (dbgBuiltIn) {
        dbgSayRefusalWith(reportTraceRefusal);
        dbgFormFileName(argc > 0 ? argv[0] : "");
        dbgPrintf("%s", startupCommandLineRecord(argc, argv, std::time(nullptr)).c_str());
    }
    // Options stand before the mode word; the words are counted from it as they always were.
    int modeIndex = startupModeWordIndex(argc, argv);
    int base = modeIndex - kModeWord;
    int words = argc - 1 - base;
    WipedText passwordWord;
    if (words >= kPasswordWord) {
        passwordWord = argv[base + kPasswordWord];
        passwordMaskWord(argv[base + kPasswordWord]);
    }

    std::string why;
    int parsedModeIndex = 0;
    // A client secret given in its word is refused below; the process list loses it at once.
    for (int i = 1; i < modeIndex; ++i) {
        std::string_view word(argv[i]);
        if (word.starts_with(kClientSecretOption) &&
            word.substr(kClientSecretOption.size()) != "-") {
            passwordMaskWord(argv[i] + kClientSecretOption.size());
        }
    }
    if (!optionsParse(argc, argv, run.options, parsedModeIndex, why)) {
        return failUsage(why);
    }
    if (run.options.help) {
        std::fputs(startupUsageText().c_str(), stdout);
        return kExitOk;
    }
    if (run.options.version) {
        std::fputs(optionsVersionText().c_str(), stdout);
        return kExitOk;
    }

    if (!run.options.oauth2Authorize.empty()) {
        int timeoutMs = run.options.timeoutSeconds * kMsPerSecond;
        QuorbelExit rc = oauthAuthorizeCommand(run.options, argc - parsedModeIndex,
                                               argv + parsedModeIndex, timeoutMs, why);
        return rc == kExitUsage ? failUsage(why) : rc;
    }

    // The password word is masked by now: its text is kept in `passwordWord` alone.
    std::vector<std::string> fromModeWord(argv + modeIndex, argv + argc);
    QuorbelOptions& given = run.options;
    if (given.listAccounts || given.allAccounts || !given.account.empty() ||
        !given.accountsFile.empty()) {
        why = accountsWordsProblem(given, fromModeWord);
        if (!why.empty()) {
            return failUsage(why);
        }
        std::string path = accountsFilePath(given.accountsFile);
        if (path.empty()) {
            reportFailure("There is no home folder for the accounts file - set HOME, or name the "
                          "file with --accounts-file=FILE\n");
            return kExitAccountsRead;
        }
        if (QuorbelExit rc = accountsFileRead(path, accounts); rc != kExitOk) {
            return rc;
        }
        run.accountsFile = path;
        if (given.listAccounts) {
            return kExitOk; // the caller lists them
        }
        QuorbelMode mode = startupMode(2, fromModeWord[0].c_str());
        if (mode == QuorbelMode::receive) {
            wakeInstall();
        }
        // The unit's instance "all" (quorbel-receive@all.service): every account.
        if (given.account == kEveryAccount) {
            given.account.clear();
            given.allAccounts = true;
        }
        if (given.allAccounts) {
            run.mode = mode;
            run.commandLineOptions.assign(argv + 1, argv + modeIndex);
            return std::nullopt; // the caller starts every account
        }
        AccountSettings* account = accountsFileFind(accounts, given.account);
        if (account == nullptr) {
            return kExitAccountsNone;
        }
        std::vector<std::string> options(argv + 1, argv + modeIndex);
        return startupAccount(*account, mode, options, true, run);
    }

    why = startupWordsProblem(fromModeWord);
    if (!why.empty()) {
        return failUsage(why);
    }
    run.mode = startupMode(words, argv[base + kModeWord]);
    if (run.mode == QuorbelMode::receive) {
        // From here on SIGUSR1 never ends a receiver, and SIGTERM ends it where nothing is
        // half done (the prompt, which restores the terminal first, aside).
        wakeInstall();
    }
    RunWords runWords;
    runWords.server = argv[base + kHostWord];
    runWords.user = argv[base + kUserWord];
    runWords.password.assign(passwordWord);
    if (run.mode == QuorbelMode::receive) {
        runWords.mailDir = argv[base + kMailDirWord];
        runWords.indexFile = argv[base + kIndexFileWord];
        runWords.cycleSeconds =
            words >= kCycleWord ? startupCycleSeconds(argv[base + kCycleWord]) : 0;
    }
    return startupFromWords(run, runWords);
}
