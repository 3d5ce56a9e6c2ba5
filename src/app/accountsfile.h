// app/accountsfile.h — quorbel's accounts file: the settings of every account in one key file,
// read and judged whole before anything connects.
//
// $XDG_CONFIG_HOME/quorbel/accounts.conf (~/.config/quorbel/accounts.conf), or --accounts-file:
// one [NAME] group for each account, with the keys server (the receiving server word), send
// (smtp:// or smtps://), user, password, password-command, oauth2 (true or false), auth,
// maildir, index, keep (false, true or a number of days), max-size, every (seconds between
// passes; without it, one pass), ca-file, fingerprint and timeout. server, user, maildir and
// index are needed; a path is absolute or starts with "~/". The keys that are options of the
// command line take the option's values and rules.
#pragma once

#include "platform/secret.h"
#include "report/exitcodes.h"

#include <cstdint>
#include <string>
#include <vector>

// The name that --account gives for every account (quorbel-receive@all.service), so no account
// of the file may have it.
inline constexpr const char* kEveryAccount = "all";

// A key that stands for an option of the command line.
struct AccountOption {
    std::string key;          // its name in the file
    std::string word;         // the option word it stands for: "--timeout=30", "--keep"
    int line = 0;             // where it stands
    bool receiveOnly = false; // keep, max-size: options of receiving, left out when sending
};

struct AccountSettings {
    std::string name;      // the group's name
    int line = 0;          // the group's line
    std::string server;    // the receiving server word
    std::string send;      // the smtp:// or smtps:// word, or empty
    std::string user;
    Secret password;       // the password key's value
    bool hasPassword = false;
    std::string mailDir;   // "~/" made the home folder
    std::string indexFile; // the same
    std::int32_t cycleSeconds = 0;      // every; 0: one pass
    std::vector<AccountOption> options; // in file order
};

struct AccountsFile {
    std::string path;
    std::vector<AccountSettings> accounts; // in file order
};

// Where the accounts file is: `given` (the value of --accounts-file, "~/" made the home
// folder), else $XDG_CONFIG_HOME/quorbel/accounts.conf when XDG_CONFIG_HOME is an absolute
// path, else ~/.config/quorbel/accounts.conf. Empty when a home folder is needed and there is
// none.
std::string accountsFilePath(const std::string& given);

// Reads the accounts file at `path` and judges it whole: returns kExitOk with `out` filled, or,
// after reporting the first problem (naming the group, the key and the line), the exit code
// that names it: 70 the file cannot be read, 71 a line that is no key-file line, 72 a key that is
// unknown, given twice or missing (or a group given twice, or too many), 73 a value that is wrong
// or does not fit its account (a group named "all" too) (the checks of the command line's options included), 74 a file
// others may change, or a password key in a file others may read, 75 a file without any
// account, 76 two accounts of one mailbox.
QuorbelExit accountsFileRead(const std::string& path, AccountsFile& out);

// The account named `name`, or null after reporting that the file holds none of that name (the
// caller ends with kExitAccountsNone).
AccountSettings* accountsFileFind(AccountsFile& file, const std::string& name);

// The option words of `account` for a run (sending leaves out those of receiving).
std::vector<std::string> accountsOptionWords(const AccountSettings& account, bool sending);
