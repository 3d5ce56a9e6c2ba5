// app/accountsfile.cpp — reading the accounts file and judging every account in it.
#include "app/accountsfile.h"

#include "app/oauthlogin.h"
#include "app/options.h"
#include "app/serverwords.h"
#include "net/serverword.h"
#include "platform/decimal.h"
#include "platform/keyfile.h"
#include "platform/termtext.h"
#include "platform/trustedfile.h"
#include "platform/userfolders.h"
#include "report/failure.h"
#include "suitelimits.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace {

constexpr const char* kFileName = "/quorbel/accounts.conf";
constexpr const char* kKeyList =
    "server, send, user, password, password-command, oauth2, auth, maildir, index, keep, "
    "max-size, every, ca-file, fingerprint and timeout";
constexpr const char* kNeededKeys = "server, user, maildir and index";

enum class KeyKind {
    server,   // the receiving server word
    send,     // the submission server word
    user,     // the user name
    password, // the password itself
    text,     // an option with its value: "--NAME=VALUE"
    path,     // a path, kept as a setting
    pathText, // a path given as an option: "--NAME=PATH"
    flag,     // true or false: the option "--NAME" or nothing
    keep,     // false, true or days
    every,    // seconds between passes
};

struct KeyRule {
    const char* key;
    KeyKind kind;
    bool receiveOnly;
};

constexpr KeyRule kKeys[] = {
    {"server", KeyKind::server, false},        {"send", KeyKind::send, false},
    {"user", KeyKind::user, false},            {"password", KeyKind::password, false},
    {"password-command", KeyKind::text, false}, {"oauth2", KeyKind::flag, false},
    {"auth", KeyKind::text, false},            {"maildir", KeyKind::path, false},
    {"index", KeyKind::path, false},           {"keep", KeyKind::keep, true},
    {"max-size", KeyKind::text, true},         {"every", KeyKind::every, false},
    {"ca-file", KeyKind::pathText, false},     {"fingerprint", KeyKind::text, false},
    {"timeout", KeyKind::text, false},
};

const KeyRule* ruleOf(std::string_view key) {
    for (const KeyRule& rule : kKeys) {
        if (key == rule.key) {
            return &rule;
        }
    }
    return nullptr;
}

std::string shown(std::string_view text) {
    return termShown(text);
}

// Where a problem is: "The accounts file FILE, line N, [GROUP] KEY", each part when given.
std::string placeOf(const std::string& path, int line, const std::string& group,
                    const std::string& key) {
    std::string text = "The accounts file " + shown(path);
    if (line > 0) {
        text += ", line " + std::to_string(line);
    }
    if (!group.empty()) {
        text += ", [" + shown(group) + "]";
    }
    if (!key.empty()) {
        text += " " + shown(key);
    }
    return text;
}

QuorbelExit refuse(QuorbelExit code, const std::string& place, const std::string& what) {
    reportFailure("%s: %s\n", place.c_str(), what.c_str());
    return code;
}

// One account's keys as they are read, before they are judged together.
struct Reading {
    const std::string& path;
    const KeyFileGroup& group;
    AccountSettings& account;
    std::map<std::string, int> lines; // key -> line
    std::string home;
};

QuorbelExit refuseKey(const Reading& r, QuorbelExit code, const std::string& key,
                      const std::string& what) {
    auto at = r.lines.find(key);
    int line = at != r.lines.end() ? at->second : r.group.line;
    return refuse(code, placeOf(r.path, line, r.group.name, key), what);
}

// A path of the file: absolute, or "~/" and the rest under the home folder. A relative path
// would mean one thing from a terminal and another under the service manager.
bool readPath(const std::string& value, const std::string& home, std::string& out,
              std::string& why) {
    if (value.starts_with("~/")) {
        if (home.empty()) {
            why = "there is no home folder for \"~/\" - set HOME, or write the whole path";
            return false;
        }
        out = home + value.substr(1);
        return true;
    }
    if (!value.starts_with("/")) {
        why = "a path here starts with \"/\" or \"~/\": a relative one would change with the "
              "folder quorbel is started in";
        return false;
    }
    out = value;
    return true;
}

bool readFlag(const std::string& value, bool& out) {
    if (value == "true" || value == "false") {
        out = value == "true";
        return true;
    }
    return false;
}

// Checks `options` (the option words from the file) the way the command line's are checked
// against `server`, and when they fail, names the key whose leaving out would mend it, or
// `fallbackKey` (the server word itself) when no single key does.
bool optionsFit(const std::vector<AccountOption>& options, const ServerWord& server, bool sending,
                std::string& culprit, const std::string& fallbackKey, std::string& why) {
    auto check = [&](std::size_t skip, std::string& words) {
        QuorbelOptions parsed;
        std::string seen = " ";
        std::string ignored;
        for (std::size_t i = 0; i < options.size(); ++i) {
            if (i != skip && !(sending && options[i].receiveOnly)) {
                optionsApply(options[i].word, parsed, seen, ignored); // each read before
            }
        }
        return optionsFitServerWord(parsed, server, sending, words) &&
               oauthOptionsFitLogin(parsed, server, words);
    };
    if (check(options.size(), why)) {
        return true;
    }
    culprit = fallbackKey;
    for (std::size_t i = options.size(); i-- > 0;) {
        std::string ignored;
        if (!(sending && options[i].receiveOnly) && check(i, ignored)) {
            culprit = options[i].key;
            break;
        }
    }
    return false;
}

// One key of an account.
QuorbelExit readKey(Reading& r, const KeyFileEntry& entry, const TrustedFileOwner& owner) {
    const std::string& value = entry.value;
    const KeyRule* rule = ruleOf(entry.key);
    if (rule == nullptr) {
        return refuseKey(r, kExitAccountsKey, entry.key,
                         std::string("no such key - the keys of an account are ") + kKeyList);
    }
    AccountSettings& a = r.account;
    std::string why;
    if (value.empty() && rule->kind != KeyKind::password) {
        return refuseKey(r, kExitAccountsValue, entry.key,
                         "no value - give one, or leave the key out");
    }
    switch (rule->kind) {
    case KeyKind::server:
    case KeyKind::send: {
        ServerWord word;
        std::string mailbox;
        if (!readServerWord(value, word, mailbox, why)) {
            return refuseKey(r, kExitAccountsValue, entry.key, why);
        }
        bool submission = word.protocol == ServerProtocol::smtp;
        if (rule->kind == KeyKind::server && submission) {
            return refuseKey(r, kExitAccountsValue, entry.key,
                             "smtp:// and smtps:// are for sending - put that server under "
                             "send, and the receiving one (pop3s://, pop3://, imaps://, imap:// "
                             "or a bare host) under server");
        }
        if (rule->kind == KeyKind::send && !submission) {
            return refuseKey(r, kExitAccountsValue, entry.key,
                             "the sending server is smtp://HOST[:PORT] (STARTTLS) or "
                             "smtps://HOST[:PORT] (TLS)");
        }
        (rule->kind == KeyKind::server ? a.server : a.send) = value;
        return kExitOk;
    }
    case KeyKind::user:
        a.user = value;
        return kExitOk;
    case KeyKind::password: {
        // Anyone who may read the file has the password; anyone who may change another user's
        // file is not asked here.
        bool ownAlone = owner.owner == ::geteuid() && (owner.mode & 077) == 0;
        if (!ownAlone) {
            return refuseKey(r, kExitAccountsUnsafe, entry.key,
                             "a password may stand only in a file of your own that nobody else "
                             "may read - chmod 600 " +
                                 shown(r.path) +
                                 ", or take it out and give password-command in its place");
        }
        if (value.empty()) {
            return refuseKey(r, kExitAccountsValue, entry.key,
                             "no value - give the password, or leave the key out to be asked "
                             "for it");
        }
        std::string copy = value;
        a.password.assign(copy); // wipes the copy
        a.hasPassword = true;
        return kExitOk;
    }
    case KeyKind::path:
    case KeyKind::pathText: {
        std::string path;
        if (!readPath(value, r.home, path, why)) {
            return refuseKey(r, kExitAccountsValue, entry.key, why);
        }
        if (entry.key == "maildir") {
            a.mailDir = path;
        } else if (entry.key == "index") {
            a.indexFile = path;
        } else {
            a.options.push_back(AccountOption{entry.key, "--" + entry.key + "=" + path, entry.line,
                                              rule->receiveOnly});
        }
        return kExitOk;
    }
    case KeyKind::flag: {
        bool on = false;
        if (!readFlag(value, on)) {
            return refuseKey(r, kExitAccountsValue, entry.key, "give true or false");
        }
        if (on) {
            a.options.push_back(
                AccountOption{entry.key, "--" + entry.key, entry.line, rule->receiveOnly});
        }
        return kExitOk;
    }
    case KeyKind::keep: {
        bool on = false;
        std::string word = "--keep";
        if (readFlag(value, on)) {
            if (!on) {
                return kExitOk;
            }
        } else {
            word += "=" + value;
        }
        QuorbelOptions parsed;
        std::string seen = " ";
        if (!optionsApply(word, parsed, seen, why)) {
            return refuseKey(r, kExitAccountsValue, entry.key,
                             "give false, true, or the number of days (0 to " +
                                 std::to_string(kKeepLongestDays) +
                                 ") after which a message fetched is deleted from the server");
        }
        a.options.push_back(AccountOption{entry.key, word, entry.line, rule->receiveOnly});
        return kExitOk;
    }
    case KeyKind::every: {
        std::uint64_t seconds = 0;
        if (readDecimalWithin(value, 1, INT32_MAX, seconds) != DecimalRead::number) {
            return refuseKey(r, kExitAccountsValue, entry.key,
                             "give the seconds between passes in digits (300 for five minutes), "
                             "or leave the key out for one pass");
        }
        a.cycleSeconds = static_cast<std::int32_t>(seconds);
        return kExitOk;
    }
    case KeyKind::text: {
        std::string word = "--" + entry.key + "=" + value;
        QuorbelOptions parsed;
        std::string seen = " ";
        if (!optionsApply(word, parsed, seen, why)) {
            return refuseKey(r, kExitAccountsValue, entry.key, why);
        }
        a.options.push_back(AccountOption{entry.key, word, entry.line, rule->receiveOnly});
        return kExitOk;
    }
    }
    return kExitOk;
}

// The checks that need every key of the account.
QuorbelExit judgeAccount(Reading& r) {
    AccountSettings& a = r.account;
    const char* needed[] = {"server", "user", "maildir", "index"};
    for (const char* key : needed) {
        if (r.lines.count(key) == 0) {
            return refuse(kExitAccountsKey, placeOf(r.path, r.group.line, r.group.name, ""),
                          std::string("no key ") + key + " - every account needs " +
                              kNeededKeys);
        }
    }
    // One source of the secret: a second would be ignored by one of them without a word.
    std::vector<std::string> sources;
    for (const char* key : {"password", "password-command", "oauth2"}) {
        bool given = key == std::string_view("oauth2")
                         ? std::any_of(a.options.begin(), a.options.end(),
                                       [](const AccountOption& o) { return o.key == "oauth2"; })
                         : r.lines.count(key) != 0;
        if (given) {
            sources.push_back(key);
        }
    }
    if (sources.size() > 1) {
        std::string later =
            r.lines[sources[0]] > r.lines[sources[1]] ? sources[0] : sources[1];
        return refuseKey(r, kExitAccountsValue, later,
                         "give one of password, password-command and oauth2=true: the "
                         "account's secret comes from one place");
    }
    std::string why;
    std::string culprit;
    ServerWord server;
    std::string mailbox;
    readServerWord(a.server, server, mailbox, why); // read before
    if (!optionsFit(a.options, server, false, culprit, "server", why)) {
        return refuseKey(r, kExitAccountsValue, culprit, why);
    }
    if (!a.send.empty()) {
        ServerWord send;
        readServerWord(a.send, send, mailbox, why);
        if (!optionsFit(a.options, send, true, culprit, "send", why)) {
            return refuseKey(r, kExitAccountsValue, culprit, "for sending, " + why);
        }
    }
    return kExitOk;
}

// The mailbox an account receives from, as its lock and record know it (app/runlock): the
// server's key (the host in lower case, the port) and the user.
std::pair<std::string, std::string> mailboxOf(const AccountSettings& account) {
    ServerWord word;
    std::string why;
    std::string mailbox;
    readServerWord(account.server, word, mailbox, why); // judged as the file was read
    return {serverWordAccountKey(word), account.user};
}

QuorbelExit readFileText(const std::string& path, std::string& text, TrustedFileOwner& owner) {
    int error = 0;
    TrustedFileProblem problem = trustedFileRead(path, kAccountsFileLargest, text, error, owner);
    std::string place = placeOf(path, 0, "", "");
    switch (problem) {
    case TrustedFileProblem::none:
    case TrustedFileProblem::empty:
        return kExitOk;
    case TrustedFileProblem::othersOwn:
    case TrustedFileProblem::othersWrite:
        // It names the commands that run as the user: whoever may change it runs theirs.
        return refuse(kExitAccountsUnsafe, place,
                      trustedFileProblemText(problem, error) +
                          ", and it names the commands quorbel runs as you - make it a file of "
                          "your own that only you may change (chmod 600 " +
                          shown(path) + ")");
    case TrustedFileProblem::tooLarge:
        return refuse(kExitAccountsRead, place,
                      "larger than " + std::to_string(kAccountsFileLargest / 1024 / 1024) +
                          " MB, which is no accounts file - name the right one with "
                          "--accounts-file=FILE");
    case TrustedFileProblem::cannotOpen:
    case TrustedFileProblem::notRegular:
    case TrustedFileProblem::readFailed:
        break;
    }
    return refuse(kExitAccountsRead, place,
                  "cannot be read (" + trustedFileProblemText(problem, error) +
                      ") - write your accounts there (see quorbel(1), ACCOUNTS FILE), or name "
                      "the file with --accounts-file=FILE");
}

QuorbelExit refuseKeyFile(const std::string& path, const KeyFileError& e) {
    switch (e.problem) {
    case KeyFileProblem::none:
        break;
    case KeyFileProblem::notKeyFile:
        return refuse(kExitAccountsSyntax, placeOf(path, e.line, "", ""),
                      e.why + " - see quorbel(1), ACCOUNTS FILE");
    case KeyFileProblem::groupTwice:
        return refuse(kExitAccountsKey, placeOf(path, e.line, e.group, ""),
                      "the group stood before, at line " + std::to_string(e.firstLine) +
                          " - give each account one group, under a name of its own");
    case KeyFileProblem::keyTwice:
        return refuse(kExitAccountsKey, placeOf(path, e.line, e.group, e.key),
                      "the key stood before in this group, at line " +
                          std::to_string(e.firstLine) + " - give each key once");
    case KeyFileProblem::badValue:
        return refuse(kExitAccountsSyntax, placeOf(path, e.line, e.group, e.key), e.why);
    }
    return kExitAccountsSyntax;
}

} // namespace

std::string accountsFilePath(const std::string& given) {
    if (!given.empty()) {
        if (!given.starts_with("~/")) {
            return given;
        }
        std::string home = userHomeFolder();
        return home.empty() ? std::string() : home + given.substr(1);
    }
    std::string config = userConfigFolder();
    return config.empty() ? std::string() : config + kFileName;
}

QuorbelExit accountsFileRead(const std::string& path, AccountsFile& out) {
    out = AccountsFile{};
    out.path = path;
    WipedText text; // it may hold passwords
    TrustedFileOwner owner;
    QuorbelExit rc = readFileText(path, text, owner);
    if (rc != kExitOk) {
        return rc;
    }
    std::vector<KeyFileGroup> groups;
    KeyFileError error;
    bool parsed = keyFileParse(text, groups, error);
    text.wipe();
    if (!parsed) {
        return refuseKeyFile(path, error);
    }
    if (groups.size() > kAccountsMost) {
        return refuse(kExitAccountsKey, placeOf(path, groups[kAccountsMost].line, "", ""),
                      "more than " + std::to_string(kAccountsMost) +
                          " accounts, more than one receiver serves - give the others a file "
                          "of their own");
    }
    std::string home = userHomeFolder();
    for (const KeyFileGroup& group : groups) {
        if (group.name == kEveryAccount) {
            return refuse(kExitAccountsValue, placeOf(path, group.line, group.name, ""),
                          "the name all stands for every account (--account=all, "
                          "quorbel-receive@all.service) - give this account another name");
        }
        AccountSettings account;
        account.name = group.name;
        account.line = group.line;
        Reading reading{path, group, account, {}, home};
        for (const KeyFileEntry& entry : group.entries) {
            reading.lines[entry.key] = entry.line;
        }
        for (const KeyFileEntry& entry : group.entries) {
            rc = readKey(reading, entry, owner);
            if (rc != kExitOk) {
                break;
            }
        }
        if (rc == kExitOk) {
            rc = judgeAccount(reading);
        }
        if (rc != kExitOk) {
            out.accounts.clear();
            return rc;
        }
        out.accounts.push_back(std::move(account));
    }
    if (out.accounts.empty()) {
        return refuse(kExitAccountsNone, placeOf(path, 0, "", ""),
                      "holds no account - write a [NAME] group for each, with its server, "
                      "user, maildir and index (see quorbel(1), ACCOUNTS FILE)");
    }
    // Two accounts of one mailbox would take turns at its lock and file its mail twice over.
    std::vector<std::pair<std::string, std::string>> mailboxes;
    for (const AccountSettings& account : out.accounts) {
        mailboxes.push_back(mailboxOf(account));
    }
    for (std::size_t i = 0; i < out.accounts.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (mailboxes[i] == mailboxes[j]) {
                const AccountSettings& a = out.accounts[i];
                const AccountSettings& b = out.accounts[j];
                QuorbelExit same = refuse(
                    kExitAccountsSame, placeOf(path, a.line, a.name, ""),
                    "the mailbox of user " + shown(a.user) + " at " + shown(a.server) +
                        " is the account [" + shown(b.name) + "] of line " +
                        std::to_string(b.line) + " again - give each mailbox one account");
                out.accounts.clear();
                return same;
            }
        }
    }
    return kExitOk;
}

AccountSettings* accountsFileFind(AccountsFile& file, const std::string& name) {
    std::string names;
    for (AccountSettings& account : file.accounts) {
        if (account.name == name) {
            return &account;
        }
        names += (names.empty() ? "" : ", ") + shown(account.name);
    }
    refuse(kExitAccountsNone, placeOf(file.path, 0, "", ""),
           "holds no account [" + shown(name) + "] - its accounts are " + names);
    return nullptr;
}

std::vector<std::string> accountsOptionWords(const AccountSettings& account, bool sending) {
    std::vector<std::string> words;
    for (const AccountOption& option : account.options) {
        if (!(sending && option.receiveOnly)) {
            words.push_back(option.word);
        }
    }
    return words;
}
