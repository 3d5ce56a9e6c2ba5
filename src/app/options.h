// app/options.h — quorbel's options: the "--name=VALUE" words before the mode word.
#pragma once

#include "net/serverword.h"
#include "sasl/mechanism.h"

#include <string>
#include <string_view>

struct QuorbelOptions {
    bool help = false;       // --help: the usage on standard output, exit 0
    bool version = false;    // --version: the version line on standard output, exit 0
    std::string caFile;      // --ca-file=FILE: trust these certificates in place of the system's
    std::string fingerprint; // --fingerprint=SHA256: 64 lower-case hex digits, or empty
    AuthMechanism auth = AuthMechanism::automatic;
    std::string passwordCommand; // --password-command=CMD, or empty (also for an empty
                                 // "--password-command=", allowed beside --oauth2=yes only)
    int timeoutSeconds = 0; // --timeout=SECONDS: connect and read time-out; 0 keeps the default
    bool keep = false;      // --keep: messages stay on the server
    int keepDays = -1;      // --keep=DAYS: delete those filed this many days ago; -1: never
    bool quiet = false;     // --quiet: no banner, no date line for a pass that brought nothing
    bool check = false;     // --check: count the new messages and bytes, fetch nothing
    long long maxSize = 0;  // --max-size=BYTES: larger messages stay on the server; 0: no limit
    // OAuth2 (see app/oauthlogin.h): --oauth2 takes the stored token at every login;
    // --oauth2-authorize=PROVIDER authorizes once, with the options below it.
    bool oauth2 = false;             // --oauth2 or --oauth2=yes (--oauth2=no and --oauth2=: false)
    std::string oauth2Authorize;     // --oauth2-authorize=PROVIDER, or empty
    std::string clientId;            // --client-id=ID
    bool clientSecretAsked = false;  // --client-secret=-: read from the terminal or standard input
    std::string clientSecretCommand; // --client-secret-command=CMD: its first output line
    std::string oauth2Scope;         // --oauth2-scope=SCOPES, or empty for the provider's own
    bool device = false;             // --device: the device grant in place of the browser
    bool oauth2Keyring = false;      // --oauth2-keyring: the refresh token in the keyring
    // The accounts file (app/accountsfile.h): --account=NAME -r or -s runs its account NAME,
    // --all-accounts -r every account at once, --accounts lists them.
    std::string accountsFile; // --accounts-file=FILE, or empty for the usual place
    std::string account;      // --account=NAME, or empty
    bool allAccounts = false; // --all-accounts
    bool listAccounts = false; // --accounts
    bool syslog = false;      // --syslog: a line for each pass and each sent message in the
                              // system log
};

// Reads the options of argv[1...]: every leading word that begins with "--" is an option, and
// the first word that does not is the mode word, whose index goes to `modeWordIndex` (argc
// when there is none). Words after the mode word are never options, so a user name or a
// password that begins with "--" stays a plain word. Returns false with `why` (a sentence for
// the user, without a line end) for an unknown option, a missing, malformed or out-of-range
// value, or an option given twice; the caller then shows the usage, and the run ends with 1.
bool optionsParse(int argc, char* const* argv, QuorbelOptions& out, int& modeWordIndex,
                  std::string& why);

// Applies one option word ("--name" or "--name=VALUE") to `out`, as optionsParse does for each
// word; `seen` holds the names applied before (start with " "), so one given twice is refused.
// Returns false with `why` as optionsParse does.
bool optionsApply(std::string_view word, QuorbelOptions& out, std::string& seen, std::string& why);

// Checks the options against the server word and the mode, once both are known. Returns false
// with `why` when they do not go together: smtp:// or smtps:// for receiving, --keep for
// sending, --quiet, --check or --max-size for sending, --ca-file or --fingerprint with the
// bare host (it has no TLS), both of them at once,
// an --auth that would send the secret readable over the bare host's plain connection (all but
// user and apop), user or apop for SMTP. Like a bad option, a usage error (exit 1).
bool optionsFitServerWord(const QuorbelOptions& options, const ServerWord& server, bool sending,
                          std::string& why);

// Checks the password word against the options that name the secret's source: with
// --password-command the word must be "-" (a word in its place would be a second source of the
// secret, and one the process list shows), and "-" stands for nothing without such an option.
// Returns false with `why` for a usage error (exit 1). Every option that supplies the secret
// joins the check here.
bool optionsFitPasswordWord(const QuorbelOptions& options, const std::string& word,
                            std::string& why);

// The lines the usage text gains for the options and the server forms, each ended by "\n";
// they follow the usage text's own lines.
std::string optionsUsageText();

// The version line for --version, ended by "\n".
std::string optionsVersionText();
