// tests/servers/imapserver.cpp — the scripted IMAP server that tests run: a maildrop folder
// served as one mailbox, the commands a receiving client uses, and faults chosen by options.
//
// See tests/support/imapserver_support.h for the command line.
#include "tests/servers/imapmaildrop.h"
#include "tests/servers/serverprogram.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The common options (tests/servers/serverprogram.h), and this server's own.
struct Options : ServerOptions {
    std::string mailbox = "INBOX";      // the one mailbox served, as named on the wire
    std::string token = "imap-token-1"; // the bearer token XOAUTH2 and OAUTHBEARER take
    bool offerStarttls = true;
    std::string greeting; // the whole greeting line, in place of "* OK [CAPABILITY ...] ..."
    // Applies while the state file has no header line; after that the saved value is used.
    std::uint32_t uidValidity = 1700000000;
    std::vector<std::string> deleted; // files that start flagged \Deleted
    // Faults (every session, or the first only with --faults-once).
    bool splitLiterals = false;
    bool untaggedNoise = false;
    bool uidLast = false;
    bool offerUidplus = true;
    bool offerIdle = true;
    // Compared with Command::name, so "UID-FETCH" and not "UID FETCH". "GREETING" also works for
    // byeAt, cutAt and silentAt, but not for noAt and badAt, which need a tag to answer.
    std::string byeAt, noAt, badAt, cutAt, silentAt;
    // The UID of the message whose FETCH response stops halfway through its text. 0 matches no
    // message, since UIDs start at 1.
    std::uint32_t cutInText = 0;
    // The renumbering itself runs in session K alone; later sessions find its result in the state
    // file. 0 turns it off.
    int changeUidValidity = 0; // from session K on: a new UIDVALIDITY, new UIDs
    // Records.
    std::string logins, state;
};

// Set by main before the first session. Null means that there is no TLS, and then STARTTLS is
// neither listed nor accepted.
SSL_CTX* tlsContext = nullptr;

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// ---------------------------------------------------------------- base64 for the logins

const std::string kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and writes them as four characters from the top six bits down:
// "Man" gives "TWFu". One or two bytes left over are filled up with zero bits and "=": "M" gives
// "TQ==" and "Ma" gives "TWE=".
std::string base64Encode(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    // Written as `i + 2 < size` because `size - 2` would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                     static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) {
            out += kBase64[(v >> s) & 63];
        }
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Stops at the first "=" and drops leftover bits that make no full byte. "TQ==" holds 19 and 16,
// twelve bits in all; the upper eight are 77, "M", and the other four are dropped. A character
// outside the alphabet gives false, with `out` holding what was decoded until then.
bool base64Decode(const std::string& text, std::string& out) {
    out.clear();
    unsigned bits = 0;
    int held = 0;
    for (char c : text) {
        if (c == '=') {
            break;
        }
        std::size_t v = kBase64.find(c);
        if (v == std::string::npos) {
            return false;
        }
        bits = (bits << 6) | static_cast<unsigned>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            // Bits of bytes already written stay in `bits` and move upward, so the mask is what
            // keeps them out of this byte.
            out += static_cast<char>((bits >> held) & 0xFF);
        }
    }
    return true;
}

// ---------------------------------------------------------------- one session

struct Command {
    std::string tag;
    std::string name;              // upper case; "UID FETCH" is "UID-FETCH"
    std::vector<std::string> args; // after the name: atoms, strings and literals as their bytes,
                                   // lists with their parentheses
};

// What one connection knows. `o` and `peer` are references and must outlive it. The mailbox is
// loaded afresh for each session, so what passes from one session to the next is the folder and
// the state file.
struct Session {
    const Options& o;
    ServerPeer& peer;
    bool faults;
    int number;
    Maildrop drop;
    bool loggedIn = false;
    bool selected = false;
    bool readOnly = false;
    // Counts removals by EXPUNGE, UID EXPUNGE and CLOSE alike; reported in the session's status at
    // LOGOUT.
    int expunged = 0;
    std::string outcome; // set when the session ends by a fault
};

// `line` comes without its line end. A false result is passed up by the command handlers, and
// runSession then ends the session.
bool sendLine(Session& s, const std::string& line) {
    return peerSend(s.peer, line + "\r\n");
}

// An untagged answer the client must pass over, when --untagged-noise asks for it.
bool noise(Session& s) {
    // True when the noise is off, so that callers can chain the call with the real send.
    if (!(s.faults && s.o.untaggedNoise)) {
        return true;
    }
    // The EXISTS repeats the present count, so it tells the client nothing new and must not be
    // taken for new mail.
    return sendLine(s, "* OK Still here") &&
           (!s.selected || sendLine(s, "* " + std::to_string(s.drop.messages.size()) + " EXISTS"));
}

// The noise goes out before the tagged line, so a client has to pass over it to find its answer.
bool tagged(Session& s, const Command& c, const std::string& text) {
    return noise(s) && sendLine(s, c.tag + " " + text);
}

// Worked out anew at each call, because the list changes with the session: STARTTLS goes once TLS
// is on, and it and the login mechanisms go after login.
std::vector<std::string> capabilities(const Session& s) {
    std::vector<std::string> list{"IMAP4rev1"};
    if (!s.loggedIn) {
        if (tlsContext != nullptr && s.peer.tls == nullptr && s.o.offerStarttls) {
            list.push_back("STARTTLS");
        }
        for (const char* m :
             {"AUTH=PLAIN", "AUTH=LOGIN", "AUTH=XOAUTH2", "AUTH=OAUTHBEARER", "SASL-IR"}) {
            list.push_back(m);
        }
    }
    for (const char* c : {"LITERAL+", "ENABLE", "UTF8=ACCEPT"}) {
        list.push_back(c);
    }
    if (s.o.offerUidplus) {
        list.push_back("UIDPLUS");
    }
    if (s.o.offerIdle) {
        list.push_back("IDLE");
    }
    return list;
}

std::string capabilityText(const Session& s) {
    std::string out;
    for (const std::string& c : capabilities(s)) {
        out += (out.empty() ? "" : " ") + c;
    }
    return out;
}

// Splits a command line into arguments; a literal "{n}" (or "{n+}") at its end is read, after
// "+ Ready for literal data" unless it is "{n+}", and the line goes on after it.
PeerRead readCommand(Session& s, Command& command, bool& malformed) {
    std::string line;
    // The timeout is given to each read separately, so a command with literals may take several
    // times as long in all.
    PeerRead r = peerReadLine(s.peer, line, s.o.timeoutSeconds);
    if (r != PeerRead::data) {
        return r;
    }
    std::vector<std::string> words;
    malformed = false;
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && line[i] == ' ') {
            ++i;
        }
        if (i == line.size()) {
            break;
        }
        std::string word;
        if (line[i] == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                // A backslash takes the next character as it is, so an escaped quote does not end
                // the string: "a\"b" gives the word a"b.
                if (line[i] == '\\' && i + 1 < line.size()) {
                    ++i;
                }
                word += line[i];
            }
            ++i;
        } else if (line[i] == '{' && line.back() == '}') {
            // The text between the braces. "{12+}" gives "12+", and the plus is then taken off:
            // the client sends its 12 bytes without waiting, so no "+" line may be sent for it.
            std::string count = line.substr(i + 1, line.size() - i - 2);
            bool plus = !count.empty() && count.back() == '+';
            if (plus) {
                count.pop_back();
            }
            if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) {
                malformed = true;
                return PeerRead::data;
            }
            if (!plus && !sendLine(s, "+ Ready for literal data")) {
                return PeerRead::closed;
            }
            r = peerReadBytes(s.peer, std::stoul(count), word, s.o.timeoutSeconds);
            if (r != PeerRead::data ||
                (r = peerReadLine(s.peer, line, s.o.timeoutSeconds)) != PeerRead::data) {
                return r;
            }
            // `line` now holds what followed the literal's bytes, so scanning starts again at its
            // beginning. The words found before the literal are already in `words`.
            i = 0;
        } else {
            // An atom, or a list with what it holds (brackets and parentheses kept whole).
            int depth = 0;
            // A blank ends the word just outside brackets, so BODY.PEEK[HEADER.FIELDS (FROM TO)]
            // stays one word, as does a flag list such as (\Seen \Deleted).
            for (; i < line.size() && (depth > 0 || line[i] != ' '); ++i) {
                depth += line[i] == '(' || line[i] == '['   ? 1
                         : line[i] == ')' || line[i] == ']' ? -1
                                                            : 0;
                word += line[i];
            }
        }
        words.push_back(word);
    }
    // A command needs at least a tag and a name. With no words at all there is no tag to answer,
    // so "*" takes its place and the BAD goes out untagged.
    if (words.size() < 2) {
        malformed = true;
        command.tag = words.empty() ? "*" : words[0];
        return PeerRead::data;
    }
    command.tag = words[0];
    command.name = upper(words[1]);
    std::size_t first = 2;
    // "a3 UID FETCH 1:* FLAGS" becomes the name "UID-FETCH" with the arguments "1:*" and "FLAGS".
    // A "UID" with nothing after it keeps that name, and runSession has no such command.
    if (command.name == "UID" && words.size() > 2) {
        command.name = "UID-" + upper(words[2]);
        first = 3;
    }
    command.args.assign(words.begin() + static_cast<std::ptrdiff_t>(first), words.end());
    return PeerRead::data;
}

// The messages a set names: by UID or by sequence number.
std::vector<std::size_t> picked(const Session& s, const std::string& set, bool byUid) {
    // The result holds 0-based indexes into drop.messages, in mailbox order whatever the order of
    // the set. Numbers in the set that no message has are passed over without an error.
    std::vector<std::size_t> out;
    const auto& m = s.drop.messages;
    // "*" is the highest number in use: the last message's UID, as messages are in UID order, or
    // the count. With no messages the loop below does not run, so the 0 is not used.
    std::uint32_t star = m.empty() ? 0
                         : byUid   ? m.back().uid
                                   : static_cast<std::uint32_t>(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (inSequenceSet(set, byUid ? m[i].uid : static_cast<std::uint32_t>(i + 1), star)) {
            out.push_back(i);
        }
    }
    return out;
}

std::string flagList(const DropMessage& m) {
    std::string out = "(";
    for (std::size_t i = 0; i < m.flags.size(); ++i) {
        out += (i ? " " : "") + m.flags[i];
    }
    return out + ")";
}

// The file's modification time in UTC stands for the arrival time. When the file is gone, 0 is
// used, which gives 01-Jan-1970 00:00:00.
std::string internalDate(const Session& s, const DropMessage& m) {
    struct stat st {};
    std::time_t when = ::stat((s.drop.folder + "/" + m.name).c_str(), &st) == 0 ? st.st_mtime : 0;
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%d-%b-%Y %H:%M:%S +0000", &utc);
    return text;
}

// The items of a FETCH: a list "(A B)" or one item.
std::vector<std::string> fetchItems(const std::string& arg) {
    // Takes off the outer parentheses, then splits at blanks outside brackets, in upper case:
    // "(UID BODY.PEEK[HEADER.FIELDS (From To)])" gives "UID" and "BODY.PEEK[HEADER.FIELDS (FROM
    // TO)]". STORE uses it for flag lists and doFetch for header names.
    std::string inner = arg.size() >= 2 && arg.front() == '(' ? arg.substr(1, arg.size() - 2) : arg;
    std::vector<std::string> items;
    std::string item;
    int depth = 0;
    for (char c : inner) {
        if (c == ' ' && depth == 0) {
            if (!item.empty()) {
                items.push_back(upper(item));
            }
            item.clear();
            continue;
        }
        depth += c == '[' || c == '(' ? 1 : c == ']' || c == ')' ? -1 : 0;
        item += c;
    }
    if (!item.empty()) {
        items.push_back(upper(item));
    }
    return items;
}

// FETCH and UID FETCH. Returns false when the connection is gone or cut.
bool doFetch(Session& s, const Command& c, bool byUid, std::string& failure) {
    // A refused command still returns true: the connection is fine, and runSession sends `failure`
    // as the tagged answer. An empty `failure` means success.
    if (c.args.size() != 2 || !isSequenceSet(c.args[0])) {
        failure = "BAD Error in IMAP command FETCH: Invalid arguments.";
        return true;
    }
    std::vector<std::string> items = fetchItems(c.args[1]);
    for (std::size_t index : picked(s, c.args[0], byUid)) {
        DropMessage& m = s.drop.messages[index];
        std::string text = m.text;
        std::size_t headerEnd = text.find("\r\n\r\n");
        // The 4 keeps the last line end and the blank line in the header. A text without a blank
        // line is all header.
        std::string header = headerEnd == std::string::npos ? text : text.substr(0, headerEnd + 4);
        std::vector<std::string> parts;
        std::string literalText;
        bool seen = false;
        // A UID FETCH reports the UID even when it is not among the items. Being a switch and not
        // a part of its own, it appears once even when it is also asked for.
        bool uidAsked = byUid;
        for (const std::string& item : items) {
            if (item == "UID") {
                uidAsked = true;
            } else if (item == "RFC822.SIZE") {
                // Counted after the line ends became CR LF, so it agrees with the literal's length
                // for the whole text.
                parts.push_back("RFC822.SIZE " + std::to_string(text.size()));
            } else if (item == "FLAGS") {
                parts.push_back("FLAGS " + flagList(m));
            } else if (item == "INTERNALDATE") {
                parts.push_back("INTERNALDATE \"" + internalDate(s, m) + "\"");
            } else if (item == "BODY.PEEK[]" || item == "BODY[]" || item == "RFC822") {
                // Asking for BODY[] or RFC822 marks the message read; the PEEK form does not.
                seen = seen || item != "BODY.PEEK[]";
                std::string name = item == "RFC822" ? "RFC822" : "BODY[]";
                parts.push_back(name + " {" + std::to_string(text.size()) + "}\r\n" + text);
                literalText = text;
            } else if (item.rfind("BODY.PEEK[HEADER.FIELDS (", 0) == 0 && item.back() == ']') {
                // The header lines of the fields named (RFC 9051 section 6.4.5), then the
                // blank line; continuation lines go with their field.
                std::string names = item.substr(25, item.size() - 27);
                std::vector<std::string> wanted = fetchItems("(" + names + ")");
                std::string fields;
                bool taking = false;
                for (std::size_t at = 0; at < header.size();) {
                    std::size_t end = header.find("\r\n", at);
                    std::string line = header.substr(at, end - at + 2);
                    at = end + 2;
                    if (line == "\r\n") {
                        break;
                    }
                    if (line[0] != ' ' && line[0] != '\t') {
                        // Upper case, because fetchItems has put the wanted names in upper case
                        // too; header names match in any case.
                        std::string name = upper(line.substr(0, line.find(':')));
                        taking = std::find(wanted.begin(), wanted.end(), name) != wanted.end();
                    }
                    fields += taking ? line : "";
                }
                fields += "\r\n";
                parts.push_back("BODY[HEADER.FIELDS (" + names + ")] {" +
                                std::to_string(fields.size()) + "}\r\n" + fields);
            } else if (item == "BODY.PEEK[HEADER]" || item == "BODY[HEADER]") {
                seen = seen || item == "BODY[HEADER]";
                parts.push_back("BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" +
                                header);
            } else {
                failure = "BAD Error in IMAP command FETCH: Unknown item " + item + ".";
                return true;
            }
        }
        // Comes after the items, so a FLAGS item asked for shows the flags from before the read,
        // and the changed list follows as a further part. A mailbox opened with EXAMINE is left as
        // it was.
        if (seen && !maildropHasFlag(m, "\\Seen") && !s.readOnly) {
            maildropSetFlag(m, "\\Seen", true);
            maildropSave(s.drop);
            parts.push_back("FLAGS " + flagList(m));
        }
        std::string uidPart = "UID " + std::to_string(m.uid);
        if (uidAsked) {
            // The order of the items in a response is free, and a client that expects the UID
            // before the text is caught by having it come last.
            if (s.faults && s.o.uidLast) {
                parts.push_back(uidPart);
            } else {
                parts.insert(parts.begin(), uidPart);
            }
        }
        std::string response = "* " + std::to_string(index + 1) + " FETCH (";
        for (std::size_t i = 0; i < parts.size(); ++i) {
            response += (i ? " " : "") + parts[i];
        }
        response += ")\r\n";
        if (s.faults && s.o.cutInText == m.uid && !literalText.empty()) {
            // Half the text goes out after a literal count that promised all of it: of 100 bytes
            // the client gets 50. The outcome "cut" then makes runServer close the connection
            // differently from other endings.
            std::size_t at = response.find(literalText);
            peerSend(s.peer, response.substr(0, at + literalText.size() / 2));
            s.outcome = "cut";
            return false;
        }
        if (!noise(s) || !peerSend(s.peer, response, s.faults && s.o.splitLiterals)) {
            return false;
        }
    }
    return true;
}

// STORE and UID STORE: FLAGS, +FLAGS, -FLAGS, each with .SILENT.
bool doStore(Session& s, const Command& c, bool byUid, std::string& failure) {
    if (c.args.size() < 3 || !isSequenceSet(c.args[0])) {
        failure = "BAD Error in IMAP command STORE: Invalid arguments.";
        return true;
    }
    if (s.readOnly) {
        failure = "NO [READ-ONLY] Mailbox is read-only.";
        return true;
    }
    std::string how = upper(c.args[1]);
    // ".SILENT" has 7 characters: "+FLAGS.SILENT" becomes the verb "+FLAGS" with no responses. The
    // size test keeps the subtraction from wrapping on short words.
    bool silent = how.size() > 7 && how.substr(how.size() - 7) == ".SILENT";
    std::string verb = silent ? how.substr(0, how.size() - 7) : how;
    if (verb != "FLAGS" && verb != "+FLAGS" && verb != "-FLAGS") {
        failure = "BAD Error in IMAP command STORE: Unknown item.";
        return true;
    }
    std::vector<std::string> flags;
    // Flags may come as one list or as several loose arguments; both end up in one vector.
    for (std::size_t i = 2; i < c.args.size(); ++i) {
        for (const std::string& f : fetchItems(c.args[i])) {
            // fetchItems returned the flags in upper case, so these two get their usual spelling
            // back for the state file and the responses. Matching ignores case either way.
            flags.push_back(f == "\\DELETED" ? "\\Deleted" : f == "\\SEEN" ? "\\Seen" : f);
        }
    }
    for (std::size_t index : picked(s, c.args[0], byUid)) {
        DropMessage& m = s.drop.messages[index];
        // Plain FLAGS replaces the whole set: it is emptied here, and the loop below then adds the
        // flags as +FLAGS does.
        if (verb == "FLAGS") {
            m.flags.clear();
        }
        for (const std::string& f : flags) {
            maildropSetFlag(m, f, verb != "-FLAGS");
        }
        // The response carries the flags after the change. UID STORE adds the UID, so the client
        // need not map sequence numbers.
        if (!silent && !sendLine(s, "* " + std::to_string(index + 1) + " FETCH (" +
                                        (byUid ? "UID " + std::to_string(m.uid) + " " : "") +
                                        "FLAGS " + flagList(m) + ")")) {
            return false;
        }
    }
    maildropSave(s.drop);
    return true;
}

// EXPUNGE, UID EXPUNGE (only the set's messages) and CLOSE (`quiet`: no EXPUNGE responses).
bool doExpunge(Session& s, const std::string* set, bool quiet) {
    // Taken before anything is removed, so that "*" goes on meaning the same message while the
    // mailbox shrinks.
    std::uint32_t star = s.drop.messages.empty() ? 0 : s.drop.messages.back().uid;
    // `i` moves on just when a message stays, as a removal brings the next one to the same place.
    // With messages 1 and 2 of three flagged, the client gets "* 1 EXPUNGE" twice: each number
    // counts the mailbox as it is at that moment.
    for (std::size_t i = 0; i < s.drop.messages.size();) {
        const DropMessage& m = s.drop.messages[i];
        if (!maildropHasFlag(m, "\\Deleted") ||
            (set != nullptr && !inSequenceSet(*set, m.uid, star))) {
            ++i;
            continue;
        }
        // `m` refers into the vector that changes here, so it must not be used after this call.
        maildropRemove(s.drop, i);
        ++s.expunged;
        if (!quiet && !sendLine(s, "* " + std::to_string(i + 1) + " EXPUNGE")) {
            return false;
        }
    }
    return true;
}

bool doSearch(Session& s, const Command& c, bool byUid, std::string& failure) {
    std::vector<std::string> keys;
    for (const std::string& a : c.args) {
        keys.push_back(upper(a));
    }
    std::string found;
    for (std::size_t i = 0; i < s.drop.messages.size(); ++i) {
        const DropMessage& m = s.drop.messages[i];
        // Starts true and each key can just narrow it, so several keys mean all of them together,
        // and no keys match every message.
        bool match = true;
        std::uint32_t star = s.drop.messages.back().uid;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::string& key = keys[k];
            if (key == "CHARSET") {
                // Steps over the character set's name, which would otherwise be read as a key.
                ++k;
            } else if (key == "ALL") {
            } else if (key == "DELETED" || key == "UNDELETED") {
                match = match && maildropHasFlag(m, "\\Deleted") == (key == "DELETED");
            } else if (key == "SEEN" || key == "UNSEEN") {
                match = match && maildropHasFlag(m, "\\Seen") == (key == "SEEN");
            } else if (key == "UID" && k + 1 < keys.size() && isSequenceSet(keys[k + 1])) {
                // The `++k` consumes the set along with its key. A set after UID is matched
                // against UIDs, while a bare set, below, is matched against sequence numbers.
                match = match && inSequenceSet(keys[++k], m.uid, star);
            } else if (isSequenceSet(key)) {
                match = match && inSequenceSet(key, static_cast<std::uint32_t>(i + 1),
                                               static_cast<std::uint32_t>(s.drop.messages.size()));
            } else {
                failure = "BAD Error in IMAP command SEARCH: Unknown argument " + key;
                return true;
            }
        }
        if (match) {
            // UID SEARCH answers with UIDs and SEARCH with positions from 1. When nothing matches,
            // a bare "* SEARCH" is still sent.
            found += " " + std::to_string(byUid ? m.uid : i + 1);
        }
    }
    return sendLine(s, "* SEARCH" + found);
}

bool loginRight(const Session& s, const std::string& user, const std::string& secret) {
    return user == s.o.user && secret == s.o.pass;
}

void noteLogin(const Session& s, const std::string& what) {
    peerWriteText(s.o.logins, "session " + std::to_string(s.number) + ": " + what + "\n", true);
}

// AUTHENTICATE: the answer to a challenge (or the initial response) as bytes; false when the
// client cancelled or sent no base64.
bool saslAnswer(Session& s, const Command& c, std::size_t step, const std::string& challenge,
                std::string& answer, bool& gone) {
    std::string line;
    // An initial response replaces just the first challenge; later steps ask. "=" stands for an
    // initial response that is present but empty, since an empty argument could not be seen on the
    // line.
    if (step == 0 && c.args.size() >= 2) {
        line = c.args[1] == "=" ? "" : c.args[1];
    } else {
        if (!sendLine(s, "+ " + challenge) ||
            peerReadLine(s.peer, line, s.o.timeoutSeconds) != PeerRead::data) {
            // Tells a lost connection, which ends the session, from an answer that was cancelled
            // or is no base64, which is just a refused login.
            gone = true;
            return false;
        }
    }
    return line != "*" && base64Decode(line, answer);
}

// The value of "auth=Bearer TOKEN" among the \x01-separated fields of a bearer login.
std::string bearerToken(const std::string& message) {
    std::size_t at = message.find("auth=Bearer ");
    if (at == std::string::npos) {
        return "";
    }
    // "auth=Bearer " is 12 characters long. The token runs to the next \x01 or, when there is
    // none, to the end of the message.
    at += 12;
    return message.substr(at, message.find('\x01', at) - at);
}

bool doAuthenticate(Session& s, const Command& c, std::string& reply) {
    std::string mech = c.args.empty() ? "" : upper(c.args[0]);
    bool gone = false;
    std::string user, secret, answer;
    bool ok = false;
    // The record says " ir" when the client sent an initial response, so a test can tell the two
    // ways of logging in apart.
    std::string how = mech + (c.args.size() >= 2 ? " ir" : "");
    if (mech == "PLAIN") {
        if (saslAnswer(s, c, 0, "", answer, gone)) {
            std::size_t first = answer.find('\0');
            // When there is no first NUL, the search must not go on: npos + 1 is 0 and would start
            // again from the beginning.
            std::size_t second = first == std::string::npos ? first : answer.find('\0', first + 1);
            if (second != std::string::npos) {
                // The message is an authorization name, which is not looked at, then the user and
                // the password, with a NUL between them. In "\0bob\0pw" the NULs are at 0 and 4,
                // so the user is the 3 characters from 1 and the password starts at 5.
                user = answer.substr(first + 1, second - first - 1);
                ok = loginRight(s, user, answer.substr(second + 1));
            }
        }
    } else if (mech == "LOGIN") {
        // The password is asked for just when the user name arrived and decoded. With an initial
        // response the name comes from there and the "Username:" challenge is not sent.
        if (saslAnswer(s, c, 0, base64Encode("Username:"), user, gone) &&
            saslAnswer(s, c, 1, base64Encode("Password:"), secret, gone)) {
            ok = loginRight(s, user, secret);
        }
    } else if (mech == "XOAUTH2" || mech == "OAUTHBEARER") {
        if (saslAnswer(s, c, 0, "", answer, gone)) {
            std::size_t at = answer.find(mech == "XOAUTH2" ? "user=" : "a=");
            // The position after the "=". "user=bob\x01" gives 5 and the name ends at the \x01;
            // "n,a=bob,\x01" gives 4 and it ends at the comma.
            std::size_t from = at == std::string::npos ? at : answer.find('=', at) + 1;
            user = from == std::string::npos
                       ? ""
                       : answer.substr(
                             from,
                             answer.find_first_of(mech == "XOAUTH2" ? "\x01" : ",", from) - from);
            ok = user == s.o.user && bearerToken(answer) == s.o.token;
            if (!ok) {
                // RFC 7628 section 3.2.2 (and the XOAUTH2 form): an error challenge, which the
                // client answers with an empty line (or "\x01") before the refusal.
                std::string json = mech == "XOAUTH2" ? "{\"status\":\"401\",\"schemes\":\"bearer\"}"
                                                     : "{\"status\":\"invalid_token\"}";
                std::string ignored;
                if (!sendLine(s, "+ " + base64Encode(json)) ||
                    peerReadLine(s.peer, ignored, s.o.timeoutSeconds) != PeerRead::data) {
                    gone = true;
                }
            }
        }
    } else {
        reply = "NO Unsupported authentication mechanism.";
        return true;
    }
    // Comes before the login state and the record are touched, so an exchange broken off by a lost
    // connection leaves no line in the login record.
    if (gone) {
        return false;
    }
    s.loggedIn = ok;
    noteLogin(s, "AUTHENTICATE " + how + " " + (ok ? user : "refused"));
    // The list is made after loggedIn is set, so a client that just logged in sees the
    // capabilities without the login mechanisms.
    reply = ok ? "OK [CAPABILITY " + capabilityText(s) + "] Logged in"
               : "NO [AUTHENTICATIONFAILED] Authentication failed.";
    return true;
}

// The fault named for this command, if any: true when it ended or answered the command.
bool commandFault(Session& s, const std::string& name, const std::string& tag, bool& goOn) {
    // The result tells whether the command is dealt with, `goOn` whether the session continues.
    // Where several faults name the same command, the first in the order below wins: cut, silent,
    // BYE, NO, BAD.
    goOn = true;
    if (!s.faults) {
        return false;
    }
    if (s.o.cutAt == name) {
        // Ends without a word to the client; the outcome is what runServer looks at when it closes
        // the connection.
        s.outcome = "cut";
        goOn = false;
        return true;
    }
    if (s.o.silentAt == name) {
        peerDrain(s.peer, s.o.timeoutSeconds);
        s.outcome = "silenced";
        goOn = false;
        return true;
    }
    if (s.o.byeAt == name) {
        sendLine(s, "* BYE Server shutting down.");
        s.outcome = "bye";
        goOn = false;
        return true;
    }
    // The greeting has no tag, so there is nothing that a tagged NO or BAD could answer.
    if (tag.empty()) {
        return false;
    }
    if (s.o.noAt == name) {
        goOn = sendLine(s, tag + " NO [UNAVAILABLE] " + name + " refused.");
        return true;
    }
    if (s.o.badAt == name) {
        goOn = sendLine(s, tag + " BAD " + name + " refused.");
        return true;
    }
    return false;
}

bool doIdle(Session& s, const Command& c) {
    if (!sendLine(s, "+ idling")) {
        return false;
    }
    // One limit for the whole IDLE, which new messages do not extend. Short waits for the client
    // take turns with looks at the folder, so a DONE or a new file is noticed while the other is
    // awaited.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.o.timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (peerReadable(s.peer, 100)) {
            std::string line;
            if (peerReadLine(s.peer, line, s.o.timeoutSeconds) != PeerRead::data) {
                return false;
            }
            return tagged(s, c,
                          upper(line) == "DONE" ? "OK Idle completed." : "BAD Expected DONE.");
        }
        // RFC 2177: the server tells of a new message while the client idles.
        if (maildropRescan(s.drop, s.o.deleted) &&
            !sendLine(s, "* " + std::to_string(s.drop.messages.size()) + " EXISTS")) {
            return false;
        }
    }
    // Set so that runSession reports this ending by its name instead of as "dropped".
    s.outcome = "timed out";
    return false;
}

// Greets, then answers one command at a time until LOGOUT, a fault or a lost connection. The text
// returned is the session's status, which runServer hands on. The mailbox is loaded before the
// greeting, so a change of UIDVALIDITY takes effect even when a fault ends the session there.
std::string runSession(Session& s) {
    maildropLoad(s.drop, s.o.maildrop, s.o.state, s.o.uidValidity,
                 s.o.changeUidValidity > 0 && s.number == s.o.changeUidValidity, s.o.deleted);
    bool goOn = true;
    if (commandFault(s, "GREETING", "", goOn)) {
        return s.outcome;
    }
    if (!sendLine(s, s.o.greeting.empty()
                         ? "* OK [CAPABILITY " + capabilityText(s) + "] IMAP server ready."
                         : s.o.greeting)) {
        return "dropped";
    }
    for (;;) {
        Command c;
        bool malformed = false;
        PeerRead r = readCommand(s, c, malformed);
        if (r != PeerRead::data) {
            return !s.outcome.empty() ? s.outcome : r == PeerRead::closed ? "dropped" : "timed out";
        }
        if (malformed) {
            if (!sendLine(s, c.tag + " BAD Error in IMAP command.")) {
                return "dropped";
            }
            continue;
        }
        // Faults come before the login and mailbox checks, so they also strike a command that
        // would have been refused. With `goOn` true the NO or BAD has been sent, and the command
        // itself is not run.
        if (commandFault(s, c.name, c.tag, goOn)) {
            if (!goOn) {
                return s.outcome.empty() ? "dropped" : s.outcome;
            }
            continue;
        }
        std::string reply; // the tagged answer's status and text
        // Lists the commands allowed before login. Any other name, even an unknown one, is
        // answered with "Not logged in" until then.
        bool needsLogin = c.name != "CAPABILITY" && c.name != "NOOP" && c.name != "LOGOUT" &&
                          c.name != "STARTTLS" && c.name != "LOGIN" && c.name != "AUTHENTICATE";
        bool needsMailbox = c.name.rfind("UID-", 0) == 0 || c.name == "FETCH" ||
                            c.name == "STORE" || c.name == "SEARCH" || c.name == "EXPUNGE" ||
                            c.name == "CLOSE";
        // `ok` speaks of the connection and `reply` of the command: a refused command has `ok`
        // true and a NO or BAD text.
        bool ok = true;
        if (needsLogin && !s.loggedIn) {
            reply = "BAD Error in IMAP command: Not logged in.";
        } else if (needsMailbox && !s.selected) {
            reply = "BAD Error in IMAP command: No mailbox selected.";
        } else if (c.name == "CAPABILITY") {
            ok = sendLine(s, "* CAPABILITY " + capabilityText(s));
            reply = "OK Capability completed.";
        } else if (c.name == "NOOP" || c.name == "CHECK") {
            // New files are looked for just while a mailbox is selected, as an EXISTS means
            // nothing to the client otherwise.
            if (s.selected && maildropRescan(s.drop, s.o.deleted)) {
                ok = sendLine(s, "* " + std::to_string(s.drop.messages.size()) + " EXISTS");
            }
            reply = "OK " + c.name + " completed.";
        } else if (c.name == "LOGOUT") {
            // The results of both sends are not looked at, because the session ends here as a
            // logout either way.
            sendLine(s, "* BYE Logging out");
            tagged(s, c, "OK Logout completed.");
            return "logout, expunged " + std::to_string(s.expunged);
        } else if (c.name == "STARTTLS") {
            if (tlsContext == nullptr || s.peer.tls != nullptr || !s.o.offerStarttls ||
                s.loggedIn) {
                reply = "BAD STARTTLS not available.";
            } else {
                // RFC 9051 section 6.2.1: the answer in clear, then the handshake.
                if (!sendLine(s, c.tag + " OK Begin TLS negotiation now.")) {
                    return "dropped";
                }
                std::string why;
                if (!peerStartTls(s.peer, tlsContext, s.o.timeoutSeconds, s.o.tlsLog, why)) {
                    return "tls failed: " + why;
                }
                // The tagged answer went out before the handshake, so the common one at the end of
                // the loop must be passed over.
                continue;
            }
        } else if (c.name == "LOGIN") {
            if (s.loggedIn || c.args.size() != 2) {
                reply = "BAD Error in IMAP command LOGIN.";
            } else {
                // A wrong password leaves the session open and not logged in, so the client may
                // try again on the same connection.
                s.loggedIn = loginRight(s, c.args[0], c.args[1]);
                noteLogin(s, "LOGIN " + (s.loggedIn ? c.args[0] : std::string("refused")));
                reply = s.loggedIn ? "OK [CAPABILITY " + capabilityText(s) + "] Logged in"
                                   : "NO [AUTHENTICATIONFAILED] Authentication failed.";
            }
        } else if (c.name == "AUTHENTICATE") {
            if (s.loggedIn) {
                reply = "BAD Already logged in.";
            } else if (!doAuthenticate(s, c, reply)) {
                return "dropped";
            }
        } else if (c.name == "ENABLE") {
            // UTF8=ACCEPT is the one extension known here. For others the answer is a bare "*
            // ENABLED" and still OK.
            std::string enabled;
            for (const std::string& a : c.args) {
                if (upper(a) == "UTF8=ACCEPT") {
                    enabled = " UTF8=ACCEPT";
                }
            }
            ok = sendLine(s, "* ENABLED" + enabled);
            reply = "OK Enabled.";
        } else if (c.name == "SELECT" || c.name == "EXAMINE") {
            // The name INBOX matches in any case, as IMAP has it; another configured name must
            // match exactly.
            bool inbox = upper(s.o.mailbox) == "INBOX";
            if (c.args.size() != 1 ||
                (inbox ? upper(c.args[0]) != "INBOX" : c.args[0] != s.o.mailbox)) {
                // A failed SELECT or EXAMINE also gives up the mailbox that was open before, as
                // IMAP requires.
                s.selected = false;
                reply = "NO [NONEXISTENT] Mailbox doesn't exist: " +
                        (c.args.empty() ? std::string() : c.args[0]);
            } else {
                // Looks again before the counts go out, so EXISTS and UIDNEXT include files that
                // came since the session began.
                maildropRescan(s.drop, s.o.deleted);
                s.selected = true;
                s.readOnly = c.name == "EXAMINE";
                ok = sendLine(s, "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)") &&
                     sendLine(s, "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen "
                                 "\\Draft \\*)] Flags permitted.") &&
                     sendLine(s, "* " + std::to_string(s.drop.messages.size()) + " EXISTS") &&
                     sendLine(s, "* 0 RECENT") &&
                     sendLine(s, "* OK [UIDVALIDITY " + std::to_string(s.drop.uidValidity) +
                                     "] UIDs valid") &&
                     sendLine(s, "* OK [UIDNEXT " + std::to_string(s.drop.uidNext) +
                                     "] Predicted next UID");
                reply = s.readOnly ? "OK [READ-ONLY] Examine completed."
                                   : "OK [READ-WRITE] Select completed.";
            }
        } else if (c.name == "UID-SEARCH" || c.name == "SEARCH") {
            // `reply` serves as the failure text here and for FETCH and STORE below: still empty
            // after the call, it means the command succeeded.
            ok = doSearch(s, c, c.name == "UID-SEARCH", reply);
            reply = reply.empty() ? "OK Search completed." : reply;
        } else if (c.name == "UID-FETCH" || c.name == "FETCH") {
            ok = doFetch(s, c, c.name == "UID-FETCH", reply);
            reply = reply.empty() ? "OK Fetch completed." : reply;
        } else if (c.name == "UID-STORE" || c.name == "STORE") {
            ok = doStore(s, c, c.name == "UID-STORE", reply);
            reply = reply.empty() ? "OK Store completed." : reply;
        } else if (c.name == "UID-EXPUNGE" && s.o.offerUidplus) {
            if (c.args.size() != 1 || !isSequenceSet(c.args[0])) {
                reply = "BAD Error in IMAP command UID EXPUNGE: Invalid arguments.";
            } else if (s.readOnly) {
                reply = "NO [READ-ONLY] Mailbox is read-only.";
            } else {
                ok = doExpunge(s, &c.args[0], false);
                reply = "OK Expunge completed.";
            }
        } else if (c.name == "EXPUNGE") {
            ok = s.readOnly || doExpunge(s, nullptr, false);
            reply = s.readOnly ? "NO [READ-ONLY] Mailbox is read-only." : "OK Expunge completed.";
        } else if (c.name == "CLOSE") {
            // CLOSE on a mailbox opened with EXAMINE removes nothing but still succeeds; otherwise
            // the messages flagged \Deleted go without EXPUNGE responses.
            ok = s.readOnly || doExpunge(s, nullptr, true);
            s.selected = false;
            reply = "OK Close completed.";
        } else if (c.name == "IDLE" && s.o.offerIdle) {
            if (!doIdle(s, c)) {
                return s.outcome.empty() ? "dropped" : s.outcome;
            }
            // doIdle has sent the tagged answer itself, after the client's DONE.
            continue;
        } else {
            reply = "BAD Error in IMAP command " + c.name + ": Unknown command.";
        }
        if (!ok) {
            return s.outcome.empty() ? "dropped" : s.outcome;
        }
        if (!tagged(s, c, reply)) {
            return "dropped";
        }
    }
}

int runServer(const Options& o, const ServerRun& run) {
    return serverSessions(o, run, [&](ServerPeer& peer, int number) {
        // The values follow the order of Session's fields: a new field there needs its place here.
        // With --faults-once the faults are on in session 1 alone.
        Session session{o, peer, !o.faultsOnce || number == 1, number, {}, false, false, false,
                        0, {}};
        std::string why;
        std::string status =
            o.tlsImplicit && !peerStartTls(peer, tlsContext, o.timeoutSeconds, o.tlsLog, why)
                ? "tls failed: " + why
                : runSession(session);
        peerClose(peer, status != "cut");
        return status;
    });
}

bool parseOptions(int argc, char** argv, Options& o) {
    // Returns false for an option that is not this server's own; `ok` tells separately whether a
    // known option got its value.
    auto own = [&o](const std::string& a, const ServerValue& value, bool& ok) {
        std::string v;
        if (a == "--mailbox")
            ok = value(o.mailbox);
        else if (a == "--token")
            ok = value(o.token);
        else if (a == "--no-starttls")
            o.offerStarttls = false;
        else if (a == "--greeting")
            ok = value(o.greeting);
        else if (a == "--uidvalidity") {
            ok = value(v);
            o.uidValidity = static_cast<std::uint32_t>(std::stoul(v));
        } else if (a == "--deleted") {
            ok = value(v);
            o.deleted.push_back(v);
        } else if (a == "--split-literals")
            o.splitLiterals = true;
        else if (a == "--untagged-noise")
            o.untaggedNoise = true;
        else if (a == "--uid-last")
            o.uidLast = true;
        else if (a == "--no-uidplus")
            o.offerUidplus = false;
        else if (a == "--no-idle")
            o.offerIdle = false;
        else if (a == "--bye-at") {
            ok = value(v);
            // Upper case, here and for the other faults below, because commandFault compares with
            // command names in upper case: "uid-fetch" works as "UID-FETCH".
            o.byeAt = upper(v);
        } else if (a == "--no-at") {
            ok = value(v);
            o.noAt = upper(v);
        } else if (a == "--bad-at") {
            ok = value(v);
            o.badAt = upper(v);
        } else if (a == "--cut-at") {
            ok = value(v);
            o.cutAt = upper(v);
        } else if (a == "--silent-at") {
            ok = value(v);
            o.silentAt = upper(v);
        } else if (a == "--cut-in-text") {
            ok = value(v);
            o.cutInText = static_cast<std::uint32_t>(std::stoul(v));
        } else if (a == "--change-uidvalidity") {
            ok = value(v);
            o.changeUidValidity = std::atoi(v.c_str());
        } else {
            return false;
        }
        return true;
    };
    if (!serverParseOptions(argc, argv, o, own)) {
        return false;
    }
    if (o.dir.empty() || o.maildrop.empty()) {
        std::fprintf(stderr, "imapserver: give --dir and --maildrop\n");
        return false;
    }
    serverFileInDir(o, o.logins, "logins.txt");
    serverFileInDir(o, o.state, "imapstate.txt");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    options.program = "imapserver";
    options.port = 143;
    ServerRun run;
    // The server is started just when the options were read. Either failure ends with 2, before
    // any session.
    if (!parseOptions(argc, argv, options) || !serverStart(options, run)) {
        return 2;
    }
    // Must be set before runServer, since the capability list, STARTTLS and the implicit handshake
    // all read it.
    tlsContext = run.tls;
    return runServer(options, run);
}
