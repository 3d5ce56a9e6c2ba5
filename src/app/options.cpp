// app/options.cpp — reading quorbel's options, their usage lines and the version line.
#include "app/options.h"

#include "platform/decimal.h"
#include "suitelimits.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#ifndef SUITE_VERSION
#error "SUITE_VERSION is set by the build from the project's version"
#endif

namespace {

// A whole number in digits only, from `lowest` to `highest`.
bool parseNumber(std::string_view text, long lowest, long highest, long& value) {
    // Both bounds are cast to an unsigned type, so neither may be negative: -1 as `lowest` would
    // turn into the largest 64-bit value. The callers here pass 0 or 1. `value` is written only on
    // success, so a refused number leaves the caller's variable as it was.
    std::uint64_t number = 0;
    if (readDecimalWithin(text, static_cast<std::uint64_t>(lowest),
                          static_cast<std::uint64_t>(highest), number) != DecimalRead::number) {
        return false;
    }
    // The cast back loses nothing: the number lies within bounds that were themselves of type
    // long.
    value = static_cast<long>(number);
    return true;
}

// The hex digits of a SHA-256 fingerprint, with or without a colon between each pair, as
// "openssl x509 -fingerprint -sha256" prints it; kept in lower case.
bool parseFingerprint(std::string_view text, std::string& out) {
    // The digits gather in a local string and reach `out` only after the last check, so a
    // malformed fingerprint leaves the earlier one in place. Colons are dropped on the way, so
    // both spellings end up as the same text.
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // "ab:cd" passes, with two digits gathered when the colon comes. "a:bcd" fails with one
        // digit gathered, ":ab" with none, "ab::cd" on the colon that follows, and "ab:" at the
        // end of the text. The end is tested before text[i + 1] is read, which keeps that index in
        // range. Colons need not stand between all pairs: "ab:cdef" gets through this test too.
        if (c == ':') {
            // Only between two pairs: after an even, non-zero count of digits, not at the end.
            if (digits.empty() || digits.size() % 2 != 0 || i + 1 == text.size() ||
                text[i + 1] == ':') {
                return false;
            }
            continue;
        }
        // The cast to unsigned char is needed because a negative char, such as a byte of a UTF-8
        // letter, is outside what isxdigit and tolower accept.
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
        digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The loop checks only the form; a well-formed but short or long text such as "ab:cd" is
    // refused here. The count is of digits alone, without the colons.
    if (digits.size() != kFingerprintHexDigits) {
        return false;
    }
    out = digits;
    return true;
}

// One option word, "--name" or "--name=VALUE". `seen` holds the names given before;
// `emptyCommand` is set by "--password-command=" with nothing after it.
bool parseOption(std::string_view word, QuorbelOptions& out, std::string& seen, bool& emptyCommand,
                 std::string& why) {
    // The word is split at its first '=', so a value may hold further ones:
    // "--password-command=env A=b cmd" gives the value "env A=b cmd". Without any '=', substr up
    // to npos takes the whole word as the name.
    std::size_t equals = word.find('=');
    std::string name(word.substr(0, equals));
    // `value` is empty both for "--keep" and for "--keep="; `hasValue` is what tells the two apart
    // in the branches below.
    bool hasValue = equals != std::string_view::npos;
    std::string_view value = hasValue ? word.substr(equals + 1) : std::string_view();

    // The spaces on both sides make this a match of whole names: after "--accounts-file=F", `seen`
    // is " --accounts-file ", which does not contain " --account ". This relies on `seen` starting
    // with a space, or the first name recorded would not be found again. Values play no part, so
    // "--oauth2=yes" followed by "--oauth2=no" counts as given twice.
    if (seen.find(" " + name + " ") != std::string::npos) {
        why = "the option " + name + " is given twice";
        return false;
    }
    seen += name + " ";

    // For plain switches. Even an empty value is refused, as in "--quiet=", and a switch can only
    // be turned on, so a flag already set in `out` stays set.
    auto noValue = [&](bool& flag) {
        if (hasValue) {
            why = "the option " + name + " takes no value";
            return false;
        }
        flag = true;
        return true;
    };
    // Refuses both "--ca-file" and "--ca-file=", since `value` is empty in either case.
    auto needValue = [&]() {
        if (value.empty()) {
            why = "the option " + name + " needs a value: " + name + "=...";
            return false;
        }
        return true;
    };

    if (name == "--help") {
        return noValue(out.help);
    }
    if (name == "--version") {
        return noValue(out.version);
    }
    if (name == "--ca-file") {
        if (!needValue()) {
            return false;
        }
        out.caFile = std::string(value);
        return true;
    }
    if (name == "--fingerprint") {
        if (!needValue()) {
            return false;
        }
        if (!parseFingerprint(value, out.fingerprint)) {
            why = "--fingerprint needs the SHA-256 fingerprint of the server's certificate: 64 "
                  "hex digits, with or without a colon between each pair";
            return false;
        }
        return true;
    }
    if (name == "--auth") {
        if (!needValue()) {
            return false;
        }
        // Only the name is checked here. Whether the mechanism suits the server is left to
        // optionsFitServerWord, because the server word comes after the options.
        if (saslMechanismFromName(value, out.auth)) {
            return true;
        }
        why = "--auth=" + std::string(value) +
              " is not a login this program speaks: use user, plain, login, xoauth2, "
              "oauthbearer or apop";
        return false;
    }
    if (name == "--password-command") {
        // Empty only beside --oauth2=yes, checked once every option is read: the unit's one
        // command line names both settings, and an OAuth2 account's file has no command.
        if (hasValue && value.empty()) {
            // Cleared rather than left alone because `out` may already hold a command when the
            // word comes through optionsApply. The flag then lets optionsParse tell this spelling
            // from an option that was not given. "--password-command" without '=' does not come
            // here and is refused by needValue.
            out.passwordCommand.clear();
            emptyCommand = true;
            return true;
        }
        if (!needValue()) {
            return false;
        }
        out.passwordCommand = std::string(value);
        return true;
    }
    if (name == "--oauth2") {
        // --oauth2=yes, --oauth2=no or --oauth2= (no): the unit's QUORBEL_OAUTH2 setting.
        if (!hasValue || value == "yes") {
            out.oauth2 = true;
            return true;
        }
        if (value == "no" || value.empty()) {
            out.oauth2 = false; // also over an account's oauth2 = true
            return true;
        }
        why = "--oauth2=" + std::string(value) +
              " is not yes or no: give --oauth2, --oauth2=yes or --oauth2=no (in a unit's "
              "settings file QUORBEL_OAUTH2=yes)";
        return false;
    }
    if (name == "--device") {
        return noValue(out.device);
    }
    if (name == "--oauth2-keyring") {
        return noValue(out.oauth2Keyring);
    }
    if (name == "--client-secret") {
        // A secret given in the word would stand in the process list for all to read.
        if (value != "-") {
            // The message does not repeat the value, unlike the one for --auth: it may be a real
            // secret, and it would end up on the screen or in a log. A bare "--client-secret" gets
            // the same answer, as its empty value is not "-" either.
            why = "--client-secret takes no secret in the command line, where the process list "
                  "shows it: give --client-secret=- and type it (or pipe it in), or use "
                  "--client-secret-command=CMD";
            return false;
        }
        // Only the request is noted; nothing is read from the terminal or input while options are
        // still being parsed.
        out.clientSecretAsked = true;
        return true;
    }
    // Four options that store their text unchanged share one branch, and the pointer picks the
    // field. A null pointer means the name is none of them, and the search goes on below.
    std::string* text = name == "--oauth2-authorize"        ? &out.oauth2Authorize
                        : name == "--client-id"             ? &out.clientId
                        : name == "--client-secret-command" ? &out.clientSecretCommand
                        : name == "--oauth2-scope"          ? &out.oauth2Scope
                                                            : nullptr;
    if (text != nullptr) {
        if (!needValue()) {
            return false;
        }
        *text = std::string(value);
        return true;
    }
    if (name == "--timeout") {
        long seconds = 0;
        if (!needValue()) {
            return false;
        }
        // The range starts at 1 because 0 in `timeoutSeconds` stands for the default time-out, so
        // an explicit 0 could not be told from no option at all.
        if (!parseNumber(value, 1, kTimeoutLongestSeconds, seconds)) {
            why = "--timeout needs a whole number of seconds from 1 to " +
                  std::to_string(kTimeoutLongestSeconds);
            return false;
        }
        out.timeoutSeconds = static_cast<int>(seconds);
        return true;
    }
    if (name == "--keep") {
        out.keep = true;
        if (!hasValue) {
            // -1 lies outside the range accepted for DAYS, so it cannot clash with a given number:
            // "--keep" stores -1, "--keep=0" stores 0 and "--keep=7" stores 7. It is assigned
            // explicitly because `out` may already carry days from an earlier source.
            out.keepDays = -1; // every message kept, also over an account's days
            return true;
        }
        long days = 0;
        if (!parseNumber(value, 0, kKeepLongestDays, days)) {
            why = "--keep=DAYS needs a whole number of days from 0 to " +
                  std::to_string(kKeepLongestDays);
            return false;
        }
        out.keepDays = static_cast<int>(days);
        return true;
    }
    if (name == "--quiet") {
        return noValue(out.quiet);
    }
    if (name == "--all-accounts") {
        return noValue(out.allAccounts);
    }
    if (name == "--accounts") {
        return noValue(out.listAccounts);
    }
    if (name == "--syslog") {
        return noValue(out.syslog);
    }
    // Names are compared whole, so "--accounts", handled above, and "--account" do not get in each
    // other's way in spite of the shared beginning.
    if (name == "--accounts-file" || name == "--account") {
        if (!needValue()) {
            return false;
        }
        (name == "--account" ? out.account : out.accountsFile) = std::string(value);
        return true;
    }
    if (name == "--check") {
        return noValue(out.check);
    }
    if (name == "--max-size") {
        long bytes = 0;
        if (!needValue()) {
            return false;
        }
        // 0 is refused because `maxSize` uses it for "no limit", and optionsFitServerWord takes a
        // value above 0 as the sign that the option was given.
        if (!parseNumber(value, 1, kMaxSizeLongestBytes, bytes)) {
            why = "--max-size needs a whole number of bytes from 1 to " +
                  std::to_string(kMaxSizeLongestBytes);
            return false;
        }
        out.maxSize = bytes;
        return true;
    }
    // Reached when no branch above took the name; abbreviations such as "--time=5" end here too.
    // The message gives the name without its value, so a secret behind a mistyped option is not
    // shown.
    why = "unknown option " + name;
    return false;
}

} // namespace

// Works directly on the caller's `out`, so a word changes one setting and leaves the others
// standing, whereas optionsParse starts from the defaults. The caller must keep the same `seen`
// from word to word for duplicates to be noticed.
bool optionsApply(std::string_view word, QuorbelOptions& out, std::string& seen, std::string& why) {
    bool emptyCommand = false; // "--password-command=" leaves no command, as on a command line
    return parseOption(word, out, seen, emptyCommand, why);
}

bool optionsParse(int argc, char* const* argv, QuorbelOptions& out, int& modeWordIndex,
                  std::string& why) {
    // Parsing fills a fresh set of defaults, and `out` and `modeWordIndex` are assigned only after
    // every check has passed. A failed call leaves both untouched, and a successful one replaces
    // whatever `out` held.
    QuorbelOptions parsed;
    std::string seen = " ";
    bool emptyCommand = false;
    int index = 1;
    // Starts at 1 to skip the program's name. For "quorbel --keep=7 --quiet -r host" it reads the
    // words 1 and 2 and stops at "-r", index 3, which has a single dash. A lone "--" is not an end
    // marker: it is taken as an option and refused as unknown.
    for (; index < argc && std::strncmp(argv[index], "--", 2) == 0; ++index) {
        if (!parseOption(argv[index], parsed, seen, emptyCommand, why)) {
            return false;
        }
    }
    // This has to wait until the loop is done, because the options may come in either order:
    // "--password-command= --oauth2=yes" is accepted although the empty command is read first.
    if (emptyCommand && !parsed.oauth2) {
        why = "the option --password-command needs a value: --password-command=... (in a unit's "
              "settings file QUORBEL_PASSWORD_COMMAND=..., or QUORBEL_OAUTH2=yes for OAuth2)";
        return false;
    }
    out = parsed;
    modeWordIndex = index;
    return true;
}

// The checks run from top to bottom and the first misfit supplies `why`, so their order decides
// which message the user sees when several things are wrong. Nothing is changed in the options. A
// new option that depends on protocol, direction or TLS needs its rule here, since parseOption
// knows none of these.
bool optionsFitServerWord(const QuorbelOptions& options, const ServerWord& server, bool sending,
                          std::string& why) {
    bool smtp = server.protocol == ServerProtocol::smtp;
    bool imap = server.protocol == ServerProtocol::imap;
    if (smtp && !sending) {
        why = "smtp:// and smtps:// are for sending (-s): receive with pop3://, pop3s://, "
              "imap://, imaps:// or a bare host";
        return false;
    }
    if (imap && sending) {
        why = "imap:// and imaps:// are for receiving (-r): send with smtp://, smtps:// or a bare "
              "host";
        return false;
    }
    if (imap && options.auth == AuthMechanism::apop) {
        why = "--auth=apop is a POP login: for imap:// and imaps:// use plain, login, xoauth2, "
              "oauthbearer, or user for IMAP's LOGIN command";
        return false;
    }
    if (options.keep && sending) {
        why = "--keep is for receiving (-r) only";
        return false;
    }
    if ((options.quiet || options.check || options.maxSize > 0) && sending) {
        why = "--quiet, --check and --max-size are for receiving (-r) only";
        return false;
    }
    if (!server.urlForm && (!options.caFile.empty() || !options.fingerprint.empty())) {
        why = "--ca-file and --fingerprint are for TLS: give the server as pop3://, pop3s://, "
              "smtp:// or smtps://";
        return false;
    }
    // Comes after the check for the bare host, so there the user is first told that these options
    // need TLS and not merely to drop one of them.
    if (!options.caFile.empty() && !options.fingerprint.empty()) {
        why = "give --ca-file or --fingerprint, not both: a pinned fingerprint replaces the "
              "check against the certificate authorities";
        return false;
    }
    AuthMechanism auth = options.auth;
    bool popOnly = auth == AuthMechanism::user || auth == AuthMechanism::apop;
    if (!server.urlForm && auth != AuthMechanism::automatic && !popOnly) {
        why = std::string("--auth=") + saslMechanismName(auth) +
              " over the bare host would send the secret readable on the network: give the "
              "server as pop3:// or pop3s://";
        return false;
    }
    if (smtp && popOnly) {
        why = std::string("--auth=") + saslMechanismName(auth) +
              " is a POP login: for smtp:// and smtps:// use plain, login, xoauth2 or oauthbearer";
        return false;
    }
    return true;
}

// Accepted are "-" with --oauth2 or with a password command, and a word other than "-" with
// neither. --oauth2 is looked at first, so when a command is given as well, the word is judged by
// the --oauth2 rule alone. The messages leave the word out, because it may be the password itself.
bool optionsFitPasswordWord(const QuorbelOptions& options, const std::string& word,
                            std::string& why) {
    if (options.oauth2) {
        // The stored token is taken at every login; a word would be a second secret.
        if (word != "-") {
            why = "With --oauth2 the password word must be \"-\"";
            return false;
        }
        return true;
    }
    bool fromCommand = !options.passwordCommand.empty();
    if (fromCommand && word != "-") {
        why = "With --password-command the password word must be \"-\"";
        return false;
    }
    // Only "-" is special here: '*' passes like an ordinary password, and this function does not
    // ask for anything.
    if (!fromCommand && word == "-") {
        why = "the password word \"-\" stands for --password-command=CMD, which is not given: "
              "give the password, '*' to be asked for it, or --password-command=CMD before the "
              "mode word";
        return false;
    }
    return true;
}

// The text is written by hand, apart from the names parseOption compares, so an option added,
// renamed or removed there must be changed here as well. The two default time-outs are the
// exception: they are worked out from the constants in milliseconds by whole division, so 60000
// would show as 60 and 1500 as 1. The leading empty line separates this part from the usage lines
// printed before it.
std::string optionsUsageText() {
    return std::string("\n") +
           "With options (before -s or -r) and a server in a URL form:\n"
           "   quorbel [option...] -s server user password\n"
           "   quorbel [option...] -r server user password maildir indexfile [cycletime]\n"
           "\n"
           "Server:\n"
           "   host                 plain POP3 as above (no TLS)\n"
           "   pop3://host[:port]   POP3, STLS required before the login (port 110)\n"
           "   pop3s://host[:port]  POP3 over TLS (port 995)\n"
           "   smtp://host[:port]   sending only: submission, STARTTLS required (port 587)\n"
           "   smtps://host[:port]  sending only: submission over TLS (port 465)\n"
           "   imap://host[:port][/mailbox]   receiving only: IMAP, STARTTLS required\n"
           "                        (port 143; mailbox INBOX unless given)\n"
           "   imaps://host[:port][/mailbox]  receiving only: IMAP over TLS (port 993)\n"
           "   host may be a name, a dotted IPv4 address or an IPv6 address in brackets.\n"
           "\n"
           "Options:\n"
           "   --help                  show this text\n"
           "   --version               show the version\n"
           "   --ca-file=FILE          trust the certificates in FILE, not the system's\n"
           "   --fingerprint=SHA256    accept only the server certificate with this SHA-256\n"
           "                           fingerprint (hex, colons optional)\n"
           "   --auth=MECH             user, plain, login, xoauth2, oauthbearer or apop\n"
           "   --password-command=CMD  run CMD before each login; its first output line is\n"
           "                           the password or token (give '-' as the password)\n"
           "   --timeout=SECONDS       connect and read time-out (default " +
           std::to_string(kUrlFormTimeoutMs / 1000) + " in the URL forms,\n" +
           "                           " + std::to_string(kPopReceiveTimeoutMs / 1000) +
           " for a bare host)\n"
           "   --keep                  receiving: leave messages on the server, fetch new ones\n"
           "   --keep=DAYS             as --keep, and delete those fetched DAYS days ago\n"
           "   --quiet                 receiving: no banner, and no date line for a pass\n"
           "                           that brought nothing\n"
           "   --check                 receiving: count the new messages and bytes, fetch\n"
           "                           nothing; exit 0 with new mail, 1 without\n"
           "   --max-size=BYTES        receiving: leave larger messages on the server and\n"
           "                           name each once\n"
           "   --oauth2                log in with the stored OAuth2 token of user, refreshed\n"
           "                           when it expires (give '-' as the password);\n"
           "                           --oauth2=yes and --oauth2=no say it in a unit\n"
           "   --syslog                a line for each pass and each message sent in the\n"
           "                           system log\n"
           "\n"
           "The accounts in the accounts file (~/.config/quorbel/accounts.conf):\n"
           "   quorbel [option...] --account=NAME -r    receive for the account NAME\n"
           "   quorbel [option...] --account=NAME -s    send a message as the account NAME\n"
           "   quorbel [option...] --all-accounts -r    receive for every account at once\n"
           "   quorbel --accounts                       list them, with their last passes\n"
           "   --accounts-file=FILE    read FILE in place of ~/.config/quorbel/accounts.conf\n"
           "\n"
           "Authorizing once for --oauth2 (the tokens are stored for user):\n"
           "   quorbel --oauth2-authorize=PROVIDER --client-id=ID [option...] user\n"
           "   PROVIDER                google, microsoft, or the https address of the server\n"
           "   --client-secret=-       read the client's secret from the terminal or input\n"
           "   --client-secret-command=CMD  or take it from the first line CMD prints\n"
           "   --oauth2-scope=SCOPES   in place of the provider's scopes for mail\n"
           "   --device                show a code to enter on another device, no browser\n"
           "   --oauth2-keyring        keep the refresh token in the desktop keyring\n";
}

// SUITE_VERSION has to be a string literal, because it is joined to its neighbours by placing them
// side by side; a bare number would not compile.
std::string optionsVersionText() {
    return "quorbel (Vorlane POP Interface) " SUITE_VERSION "\n";
}
