// app/startup.h — quorbel's start-up: command line, trace record, password, file checks.
#pragma once

#include "app/accountsfile.h"
#include "app/options.h"
#include "net/serverword.h"
#include "net/tcpip.h"
#include "platform/secret.h"
#include "report/exitcodes.h"
#include "suitelimits.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

enum class QuorbelMode { none, send, receive };

// What a run keeps for its whole life, filled once by quorbelStartup.
struct QuorbelRun {
    QuorbelMode mode = QuorbelMode::none;
    QuorbelOptions options;     // the options before the mode word
    std::string serverWordText; // the server word as given (names the account with the user)
    ServerWord serverWord;      // what it says: the bare host, or a URL form
    std::string imapMailbox;    // imap:// and imaps://: the mailbox (UTF-8), INBOX when none
    std::vector<tcpip::NetAddress> addresses; // URL forms: every address of the host, in order
    std::string host;      // the bare host of the server word (the word itself in the bare form)
    std::string user;      // command-line word, unchanged
    Secret password;       // copied from the command line or typed at the prompt, any length
    std::string mailDir;   // receive mode: the mail directory ended by "/" ("./" for an empty word)
    std::string indexFile; // receive mode: command-line word, unchanged
    std::int32_t cycleSeconds = 0;        // 0: a single pass
    tcpip::ServerAddress server;          // found once at start-up, used by every cycle
    int timeoutMs = kPopReceiveTimeoutMs; // the longest wait for the server to make progress
    // A run of the accounts file: the account's name (empty for a command line), the file,
    // and for --all-accounts the option words of the command line, for each account's run.
    std::string accountName;
    std::string accountsFile;
    std::vector<std::string> commandLineOptions;
};

// The mode of a command line of `wordCount` words after the program name: none with fewer
// than two words, else send for "-s" and receive for "-r", in either case.
QuorbelMode startupMode(int wordCount, const char* modeWord);

// True when the words after the program name are enough for the mode: send mode needs host,
// user and password, receive mode also the mail directory and the index file.
bool startupHasEnoughWords(QuorbelMode mode, int wordCount);

// What is wrong with the words from the mode word on (`words[0]` is the mode word; none when
// empty), as the reason line of a usage error without "quorbel: " and line end; empty when they
// are fine. Names a missing or unknown mode word, too few words for the mode, a cycle time that
// is not all digits, any word after the cycle time, and in send mode a word after the password
// that begins with "--" (an option put after the mode word, which would be dropped unseen).
// Other words after the password of a send are ignored, as they always were.
std::string startupWordsProblem(const std::vector<std::string>& words);

// Reads a cycle time word like the run time's atol: blanks and tabs skipped, an optional sign,
// the digits up to the first other character (none gives 0). A value beyond the 32-bit range
// counts as the nearest end of it; a negative cycle time counts as 0, a single pass.
std::int32_t startupCycleSeconds(const char* word);

// The mail directory ended by a separator: "/" is added unless the word ends in "/" or "\"
// (the separator of the other desktop, taken as it stands, like everywhere else). An empty
// word stands for the current directory, "./".
std::string startupMailDir(const std::string& word);

// The usage text: the classic lines with their line of hyphens, then those of the options and
// the server forms. The receive-mode banner with its line of hyphens.
std::string startupUsageText();
std::string startupClassicUsageText();
std::string startupBannerText(std::int32_t cycleSeconds);

// The index of the mode word: the first word after the program name that is no option
// (options begin with "--"); argc when there is none.
int startupModeWordIndex(int argc, char* const* argv);

// The trace's command-line record: the start line with the date, then every word and a blank,
// with a mask in place of the password word (the third after the mode word), then "\n".
std::string startupCommandLineRecord(int argc, char* const* argv, std::time_t when);

// The start-up steps after the break handler: trace file, command-line record, arguments, a
// receiver's SIGUSR1 and SIGTERM (platform/wakesignal.h), password, the receive-mode file
// checks, the host and port look-ups (every address of the host in the URL forms), the banner
// and, for a cycling receiver, the idle-time priority. Returns nothing when the run goes on to
// the cycle (app/cycle.h) with `run` filled. Returns the exit code when the run ends here,
// after its message: 0 after --help or --version, the authorize command's code for
// --oauth2-authorize, or the code of a usage error or a missing terminal for the prompt (1), a
// --ca-file that cannot be used, a mail directory that takes no files, an index file that is
// read-only or unsafe or whose folder is missing, or an unknown host. Overwrites the password
// word in `argv` with a mask once it is copied, so the process list does not show it.
//
// The accounts file's command lines: --accounts reads the file into `accounts` and returns 0
// (the caller lists them); --all-accounts -r reads it, installs the receiver's signals and
// returns nothing with `run.mode`, `run.accountsFile` and `run.commandLineOptions` set (the
// caller starts every account with startupAccount); --account=NAME -r or -s fills `run` for
// that account as startupAccount does. A file that cannot be used ends the run with its code
// (app/accountsfile.h), before anything connects.
std::optional<QuorbelExit> quorbelStartup(int argc, char** argv, QuorbelRun& run,
                                          AccountsFile& accounts);

// Fills `run` for `account` as if its command line had been typed in `mode`: the account's
// options, then `commandLineOptions` (option words) over them, its words, and then the same
// steps as for a command line (password or prompt, file checks, look-ups; the banner only with
// `banner`). Returns like quorbelStartup; kExitAccountsKey for sending from an account without
// a send key.
std::optional<QuorbelExit> startupAccount(AccountSettings& account, QuorbelMode mode,
                                          const std::vector<std::string>& commandLineOptions,
                                          bool banner, QuorbelRun& run);
