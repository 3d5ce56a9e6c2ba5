// tests/servers/popserver.cpp — the scripted POP server and the maildrop server that tests run.
//
// See tests/support/popserver_support.h for the command line, the script language and the
// maildrop mode.
#include "tests/servers/serverprogram.h"
#include "tests/servers/steptext.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The common options (tests/servers/serverprogram.h), and this server's own.
struct Options : ServerOptions {
    // Excludes `maildrop`: parseOptions wants exactly one of the two, and main picks the mode by
    // whether this is empty.
    std::string script;
    // Folder for the messages that come in by XTND XMIT; receiveXmit creates it when there is one
    // to store.
    std::string store;
    std::string result;
    std::string inflight;
    std::string retrInflight;
    std::string greeting = "+OK POP3 server ready";
    // Faults of the maildrop mode.
    long cutAfterLines = -1;
    // Counts the lines that went through sendLine, the greeting included, as cutAfterLines does.
    // With 0 not even the greeting goes out, with 1 the greeting does and the first answer
    // doesn't; a negative value switches the fault off.
    long silentAfterLines = -1;
    std::string silentAt;  // "handshake", "greeting" or a command: no answer from there on
    int silentInRetr = 0;  // half of message K's text, then no more answers
    std::string silentLog; // DIR/silent.txt: "session K: silent" as a fault silences it
    // Message K is sent up to the middle, then the connection is cut. Message numbers start at 1,
    // so 0 means no message here and in the other options that name one.
    int cutInRetr = 0;
    int refuseRetr = 0;
    int refuseDele = 0; // -1: every DELE
    bool refuseStat = false;
    bool refuseUser = false;
    // Empty means the fault is off, so the text itself is the switch.
    std::string refusePass; // PASS answered "-ERR " and this, right credentials or not
    bool refuseQuit = false;
    bool refuseXmit = false;
    bool refuseMessage = false;
    // What CAPA lists (RFC 2449); a capability left out is also refused as a command.
    bool offerPipelining = true;
    bool offerUidl = true;
    bool offerTop = true;
    // Faults of the capability list and the unique-id listing.
    bool refuseCapa = false;
    bool refuseUidl = false;
    int repeatUid = 0;       // message K gets the id of message K-1
    int longUid = 0;         // message K gets an id of 71 characters, one more than RFC 1939 allows
    bool uidSalt = false;    // ids carry the session number, so they change between sessions
    bool reusedUids = false; // ids are the message numbers: a new message gets a deleted one's
    // Faults of the text and the dialogue.
    int unstuffedRetr = 0;      // message K goes out without the dots RFC 1939 adds
    int unstuffedTop = 0;       // message K's TOP answer goes out without those dots
    int announceMoreRetr = 0;   // the RETR answer of message K announces more than it sends
    long announcedExtra = 100;  // that many octets more
    bool dropPipelined = false; // commands that came in behind the one read are thrown away
    bool smallBuffers = false;  // the smallest socket buffers, little read ahead
    // Login modes: LOGIN-DELAY (RFC 2449 section 6.5) listed in CAPA and kept to, and UTF8
    // (RFC 6856) listed, refused or taken.
    int loginDelay = 0;
    // Unlike the faults, the login modes don't look at Session::faults, so they hold in later
    // sessions too when --faults-once is given.
    bool utf8 = false;
    bool refuseUtf8 = false;
};

// The server side of TLS, made once from --cert and --key; nullptr without them.
SSL_CTX* tlsContext = nullptr;

// Makes text from the wire readable in the one-line failure messages of runScript, for example a
// tab as \x09. The loop variable is unsigned so that a byte such as 0xE9 compares as 233 and
// prints as two hex digits; a negative value would be widened to FFFFFFE9.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 32 || c >= 127) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The lines of a message file: split at LF, one CR before it dropped; a last line without LF
// counts as a line.
std::vector<std::string> messageLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The loop stops when `start` reaches the end, so "a\n" gives one line and not a second, empty
    // one, while "a\n\nb" keeps its blank line. An empty file gives no lines.
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        std::size_t end = lf == std::string::npos ? text.size() : lf;
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        start = lf == std::string::npos ? text.size() : lf + 1;
    }
    return lines;
}

// The size as STAT, LIST and RETR announce it: two octets are added to each line for CRLF, and
// neither stuffed dots nor the closing "." line count. The lines "a" and ".b" make 3 + 4 = 7
// octets, although 8 go out before the end line.
std::size_t messageOctets(const std::vector<std::string>& lines) {
    std::size_t size = 0;
    for (const auto& l : lines) {
        size += l.size() + 2;
    }
    return size;
}

// RFC 1939 section 3: a line that begins with a dot gets one more; the text ends with ".".
std::string stuffedMessage(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        // A line that is just "." becomes "..", so the client can't take it for the end of the
        // message.
        if (!l.empty() && l[0] == '.') {
            out += '.';
        }
        out += l;
        out += "\r\n";
    }
    out += ".\r\n";
    return out;
}

// ---------------------------------------------------------------- script mode

struct ScriptStep {
    // Position in the script file with blank and comment lines counted, so that a failure message
    // points at the right line.
    int number;
    std::string verb;
    // The text after the first blank, escapes not yet decoded; runScript decodes it when the step
    // is played.
    std::string arg;
};

// Only the first blank of a line separates, so "send +OK  two blanks" gives the verb "send" and
// keeps both inner blanks in the argument. A line without a blank is a verb with an empty
// argument.
std::vector<ScriptStep> readScript(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<ScriptStep> steps;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::size_t blank = line.find(' ');
        ScriptStep step{number, line.substr(0, blank),
                        blank == std::string::npos ? "" : line.substr(blank + 1)};
        steps.push_back(step);
    }
    return steps;
}

// Plays the steps in order until one fails. A failing step sets `failure` and leaves the loop, so
// that success and failure share the end, where the connection is closed and the result file is
// written. A new step should fail in the same way and not return from the middle.
int runScript(const Options& options, const ServerRun& run) {
    std::vector<ScriptStep> steps = readScript(options.script);
    fs::path scriptDir = fs::path(options.script).parent_path();
    ServerPeer peer = serverPeer(run);
    std::string failure;
    for (const ScriptStep& step : steps) {
        std::string where = "line " + std::to_string(step.number) + " (" + step.verb + "): ";
        // Handled before the accept below, so a wait at the start of a script delays taking the
        // client instead of first requiring one.
        if (step.verb == "wait") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(step.arg.c_str())));
            continue;
        }
        // A connection is accepted when a step needs one and none is open. With implicit TLS the
        // handshake belongs to the accept, so scripts need no tls-start step for it.
        if (peer.fd < 0) {
            if (!peerAccept(run.listener, peer, options.timeoutSeconds)) {
                failure = where + "no client connected";
                break;
            }
            std::string why;
            if (options.tlsImplicit &&
                !peerStartTls(peer, tlsContext, options.timeoutSeconds, options.tlsLog, why)) {
                failure = where + "TLS handshake failed: " + why;
                break;
            }
        }
        std::string arg = stepText(step.arg, OtherEscapes::decode);
        bool ok = true;
        // Both verbs run the same handshake and differ in the outcome they want: for tls-refused a
        // failed handshake is the expected result and a completed one fails the script.
        if (step.verb == "tls-start" || step.verb == "tls-refused") {
            std::string why;
            bool started =
                peerStartTls(peer, tlsContext, options.timeoutSeconds, options.tlsLog, why);
            if (step.verb == "tls-start" && !started) {
                failure = where + "TLS handshake failed: " + why;
                break;
            }
            if (step.verb == "tls-refused") {
                if (started) {
                    failure = where + "the client completed the TLS handshake";
                    break;
                }
                peerClose(peer, false);
            }
        } else if (step.verb == "tls-cut") {
            // Waiting for the hello makes sure the client is already in its handshake when the
            // connection goes.
            if (!peerReadClientHello(peer, options.timeoutSeconds)) {
                failure = where + "no ClientHello came";
                break;
            }
            peerClose(peer, false);
        } else if (step.verb == "send-wire") {
            ok = peerSendWire(peer, arg);
        } else if (step.verb == "send") {
            ok = peerSend(peer, arg + "\r\n");
        } else if (step.verb == "send-raw") {
            ok = peerSend(peer, arg);
        } else if (step.verb == "send-lines") {
            // "N TEMPLATE": N lines, each the template with "{n}" as its number from 1.
            std::size_t blank = arg.find(' ');
            long lines = std::atol(arg.substr(0, blank).c_str());
            std::string line = blank == std::string::npos ? "" : arg.substr(blank + 1);
            // The place of the mark is looked up once, in the template, so just the first "{n}" is
            // replaced; a second one goes out as it is.
            std::size_t mark = line.find("{n}");
            std::string batch;
            for (long n = 1; n <= lines && ok; ++n) {
                batch += mark == std::string::npos
                             ? line
                             : line.substr(0, mark) + std::to_string(n) + line.substr(mark + 3);
                batch += "\r\n";
                // Lines are gathered into pieces of about 256 KiB, so a large N costs neither one
                // send per line nor one huge string. The test for the last line sends the
                // remainder; an N of 0 sends nothing.
                if (batch.size() >= 256 * 1024 || n == lines) {
                    ok = peerSend(peer, batch);
                    batch.clear();
                }
            }
        } else if (step.verb == "message") {
            fs::path file = step.arg;
            // A relative name is taken from the script's own folder, so a script works whatever
            // the current directory is. The undecoded argument is used here, so escapes have no
            // effect in file names.
            if (file.is_relative()) {
                file = scriptDir / file;
            }
            ok = peerSend(peer, stuffedMessage(messageLines(file.string())));
        } else if (step.verb == "close") {
            peerClose(peer);
        } else if (step.verb == "close-mid-line") {
            peerSend(peer, arg);
            peerClose(peer, false);
        } else if (step.verb == "expect" || step.verb == "expect-any") {
            std::string line;
            // The CR stays on the line, which makes the client's line ending part of the
            // comparison: a command sent with CRLF equals the step's text only if that ends with a
            // CR too. expect-any takes whatever line comes.
            PeerRead r = peerReadLine(peer, line, options.timeoutSeconds, PeerLineEnd::keepCr);
            if (r != PeerRead::data) {
                failure = where + (r == PeerRead::closed ? "connection closed" : "timed out") +
                          ", expected \"" + printable(arg) + "\"";
                break;
            }
            if (step.verb == "expect" && line != arg) {
                failure =
                    where + "expected \"" + printable(arg) + "\", got \"" + printable(line) + "\"";
                break;
            }
        } else if (step.verb == "expect-until") {
            std::string line;
            PeerRead r;
            // Lines before the wanted one are read and dropped. The timeout is passed anew to each
            // read, so a client that keeps sending other lines can hold this step longer than
            // timeoutSeconds.
            while ((r = peerReadLine(peer, line, options.timeoutSeconds, PeerLineEnd::keepCr)) ==
                       PeerRead::data &&
                   line != arg) {
            }
            if (r != PeerRead::data) {
                failure = where + "no line \"" + printable(arg) + "\" came";
                break;
            }
        } else if (step.verb == "expect-close" || step.verb == "silent") {
            // Both verbs read on without answering until the client closes its side; a client that
            // is still there when the timeout runs out fails the step.
            PeerRead r = peerDrain(peer, options.timeoutSeconds);
            peerClose(peer);
            if (r != PeerRead::closed) {
                failure = where + "the client did not close the connection";
                break;
            }
        } else {
            failure = where + "unknown step";
            break;
        }
        // Gathers the result of the steps that send and record it in `ok`. close-mid-line leaves
        // `ok` alone, so a failed send there doesn't end the script.
        if (!ok) {
            failure = where + "send failed";
            break;
        }
    }
    peerClose(peer);
    peerWriteText(options.result, failure.empty() ? "met\n" : "unmet: " + failure + "\n", false);
    return failure.empty() ? 0 : 1;
}

// ---------------------------------------------------------------- maildrop mode

struct Message {
    std::string path;
    std::vector<std::string> lines;
    // A mark that RSET takes back; the file itself goes when QUIT is carried out.
    bool deleted = false;
    // Left empty by scanMaildrop and filled in by assignUids, which needs the whole list and the
    // session.
    std::string uid;
    bool rawHeader = false; // its header holds bytes beyond ASCII (raw UTF-8)
};

// The state of one connection, made anew by runMaildrop for each session. It is initialized by
// position with the first four members, so their order matters, and the references must outlive
// it. The messages are not kept here but in runMaildropSession.
struct Session {
    const Options& options;
    ServerPeer& peer;
    // Whether the faults apply in this session: with --faults-once just in the first. A new fault
    // has to test it along with its own option.
    bool faults;
    int number; // sessions are counted from 1
    long linesSent = 0;
    int maxInFlight = 0;      // most commands seen waiting at once, the one being answered included
    int maxRetrsInFlight = 0; // as many of them RETRs
    bool cut = false;         // the connection was cut by a fault
    bool silent = false;      // a fault stopped the answers
    bool utf8Mode = false;    // the client sent UTF8 and it was taken (--utf8)
    // Kept after the refusal so that runMaildrop can add a note to the status line, however the
    // session ends.
    bool loginDelayRefused = false;
};

// When the last login was accepted, for --login-delay: the server's memory across sessions.
bool anyLogin = false;
// Has a meaning only once anyLogin is set. The clock is the steady one, so a change of the system
// time can't shorten or stretch the delay.
std::chrono::steady_clock::time_point lastLogin;

// What --utf8 sends in place of a message whose header holds raw UTF-8, to a client that did
// not send UTF8 (RFC 6856 section 3 lets a server give such a client a notice instead).
const std::vector<std::string> kUnicodeNotice = {
    "From: Mail server <postmaster@localhost>", "Subject: Cannot display Unicode content", "",
    "This message holds raw UTF-8 in its header; a client that sends UTF8 gets it as it is."};

// The lines of message `m` as this session is given them.
const std::vector<std::string>& shownLines(const Message& m, const Session& s) {
    // STAT, LIST, TOP and RETR take the lines from here, so the sizes announced and the text sent
    // agree even when the notice stands in for the message. The result refers to the message or to
    // the constant and is not a copy.
    return s.options.utf8 && m.rawHeader && !s.utf8Mode ? kUnicodeNotice : m.lines;
}

// The server says nothing more in this session; a test sees it in DIR/silent.txt at once.
void goSilent(Session& s) {
    // May be called more than once in a session. When LIST is silenced halfway, its closing line
    // runs into the same limit again, and the flag keeps the log at one line per session.
    if (!s.silent) {
        peerWriteText(s.options.silentLog, "session " + std::to_string(s.number) + ": silent\n",
                      true);
    }
    s.silent = true;
}

// Sends one line, unless a fault cuts the connection or silences the server first.
bool sendLine(Session& s, const std::string& line) {
    // The limit is compared before the line is counted: with cutAfterLines 3 the lines sent so far
    // are 0, 1 and 2 for the first three, which go out, and the fourth returns false. If both
    // limits are reached at once the cut wins. A false result with neither flag set means that the
    // send itself failed.
    if (s.faults && s.options.cutAfterLines >= 0 && s.linesSent >= s.options.cutAfterLines) {
        s.cut = true;
        return false;
    }
    if (s.faults && s.options.silentAfterLines >= 0 && s.linesSent >= s.options.silentAfterLines) {
        goSilent(s);
        return false;
    }
    ++s.linesSent;
    return peerSend(s.peer, line + "\r\n");
}

std::vector<Message> scanMaildrop(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            names.push_back(entry.path().string());
        }
    }
    // A directory is listed in no particular order, and a message's number is its place in this
    // list, so the names are sorted to give the same numbers each time. The order is that of
    // characters: "10.txt" comes before "2.txt".
    std::sort(names.begin(), names.end());
    std::vector<Message> messages;
    for (const auto& name : names) {
        Message m{name, messageLines(name), false, "", false};
        // Stops at the first blank line, the end of the header, so raw bytes in the body don't
        // count. The inner loop takes the bytes as unsigned, since a signed char is never 0x80 or
        // more.
        for (std::size_t i = 0; i < m.lines.size() && !m.lines[i].empty(); ++i) {
            for (unsigned char c : m.lines[i]) {
                m.rawHeader = m.rawHeader || c >= 0x80;
            }
        }
        messages.push_back(m);
    }
    return messages;
}

// Turns a message number from the client into a message, or nullptr if it is empty, has trailing
// characters ("2x"), lies outside 1 to the number of messages, or names a deleted one. Callers
// refuse the command on nullptr. The pointer stays good for the session because the list isn't
// resized after the scan.
Message* pick(std::vector<Message>& messages, const std::string& arg) {
    char* end = nullptr;
    long n = std::strtol(arg.c_str(), &end, 10);
    if (arg.empty() || *end != '\0' || n < 1 || n > static_cast<long>(messages.size()) ||
        messages[static_cast<std::size_t>(n - 1)].deleted) {
        return nullptr;
    }
    return &messages[static_cast<std::size_t>(n - 1)];
}

// A message's unique id (RFC 1939 section 7): its file name, printable characters only, so it
// stays the same while the file stays in the maildrop.
std::string baseUid(const Message& m, const Session& s) {
    std::string uid = fs::path(m.path).filename().string();
    for (char& c : uid) {
        // The two comparisons catch bytes beyond ASCII whether char is signed (they are below the
        // blank) or unsigned (they are above the tilde). "my file.txt" becomes "my_file.txt".
        if (c <= ' ' || c > '~') {
            c = '_';
        }
    }
    if (s.options.uidSalt) {
        uid = "s" + std::to_string(s.number) + "-" + uid;
    }
    // Cut after the salt is added, so the session number survives and the end of a long name is
    // lost: "s1-" and a name of 69 characters make 72, of which the last two go.
    return uid.substr(0, 70);
}

// Normal ids first, then the faults on top of them. The repeated id is copied before the long one
// is set, so with --repeat-uid 2 and --long-uid 1 message 2 still gets message 1's normal id.
// reusedUids bypasses baseUid and with it the salt.
void assignUids(std::vector<Message>& messages, const Session& s) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
        messages[i].uid =
            s.options.reusedUids ? "m" + std::to_string(i + 1) : baseUid(messages[i], s);
    }
    // Gives nullptr for numbers outside the maildrop, which covers both 0, the fault switched off,
    // and a message that isn't there. --repeat-uid 1 therefore changes nothing, as there is no
    // message 0 to copy from.
    auto at = [&](int k) -> Message* {
        return k >= 1 && k <= static_cast<int>(messages.size())
                   ? &messages[static_cast<std::size_t>(k - 1)]
                   : nullptr;
    };
    if (s.faults && at(s.options.repeatUid) && at(s.options.repeatUid - 1)) {
        at(s.options.repeatUid)->uid = at(s.options.repeatUid - 1)->uid;
    }
    if (s.faults && at(s.options.longUid)) {
        at(s.options.longUid)->uid = std::string(71, 'u');
    }
}

// STLS is offered only before TLS and before the login (RFC 2595 section 4).
std::vector<std::string> capabilities(const Options& o, bool offerStls) {
    // The order here is the order on the wire, and the tests compare the list byte for byte, so a
    // capability that is on by default has to be added to their expected text as well.
    std::vector<std::string> list{"USER"};
    if (offerStls) {
        list.push_back("STLS");
    }
    if (o.offerTop) {
        list.push_back("TOP");
    }
    if (o.offerUidl) {
        list.push_back("UIDL");
    }
    if (o.offerPipelining) {
        list.push_back("PIPELINING");
    }
    if (o.loginDelay > 0) {
        list.push_back("LOGIN-DELAY " + std::to_string(o.loginDelay));
    }
    if (o.utf8) {
        list.push_back("UTF8");
    }
    return list;
}

// The blank is part of the match, so a bare "RETR" doesn't count. The length is tested first
// because a string_view need not end with a zero byte and the comparison must not run past it.
bool isRetr(std::string_view line) {
    return line.size() >= 5 && ::strncasecmp(line.data(), "retr ", 5) == 0;
}

// Called when a command has been read and before it is answered. peerTakeWaiting comes first so
// that input which has arrived but wasn't read yet is counted too. Six commands sent at once leave
// five line ends in `pending` after the first is taken, which makes 1 + 5 = 6; an unfinished line
// has no LF and doesn't count.
void noteInFlight(Session& s, const std::string& line) {
    peerTakeWaiting(s.peer);
    int waiting =
        1 + static_cast<int>(std::count(s.peer.pending.begin(), s.peer.pending.end(), '\n'));
    s.maxInFlight = std::max(s.maxInFlight, waiting);
    int retrs = isRetr(line) ? 1 : 0;
    // Walks the waiting lines one by one, as the RETRs among them can be told only at the start of
    // a line.
    for (std::size_t at = 0; at < s.peer.pending.size();) {
        std::size_t end = s.peer.pending.find('\n', at);
        if (end == std::string::npos) {
            break;
        }
        retrs += isRetr(std::string_view(s.peer.pending).substr(at, end - at)) ? 1 : 0;
        at = end + 1;
    }
    s.maxRetrsInFlight = std::max(s.maxRetrsInFlight, retrs);
}

// Sends message lines dot-stuffed (RFC 1939 section 3), or as they are without `stuffed`;
// false when the connection is gone.
bool sendStuffed(Session& s, const std::vector<std::string>& lines, std::size_t count,
                 bool stuffed = true) {
    // `count` may be larger than the number of lines. Each line goes through sendLine, so a cut or
    // a silence set by line count can fall in the middle of a message.
    for (std::size_t i = 0; i < count && i < lines.size(); ++i) {
        std::string l = lines[i];
        if (stuffed && !l.empty() && l[0] == '.') {
            l.insert(0, ".");
        }
        if (!sendLine(s, l)) {
            return false;
        }
    }
    return true;
}

// Numbers the stored files across sessions, so the second message is xmit-002.txt even when it
// comes in another connection.
int storeCount = 0;

// Receives an XTND XMIT message up to its end line and stores it unstuffed, line ends kept.
bool receiveXmit(Session& s) {
    std::string text;
    for (;;) {
        std::string line;
        // False when the client closes or the timeout runs out before the end line; nothing is
        // stored then, as the file is written after the loop.
        if (peerReadLine(s.peer, line, s.options.timeoutSeconds, PeerLineEnd::keepCr) !=
            PeerRead::data) {
            return false;
        }
        std::string bare = line;
        if (!bare.empty() && bare.back() == '\r') {
            bare.pop_back();
        }
        // Compared without the CR, so the end line is recognized with CRLF and with a bare LF.
        if (bare == ".") {
            break;
        }
        // One dot is taken off where the sender doubled it: "..x" is stored as ".x". A line with a
        // single leading dot and more text stays as it came.
        if (line.size() >= 2 && line[0] == '.' && line[1] == '.') {
            line.erase(0, 1);
        }
        text += line + "\n";
    }
    fs::create_directories(s.options.store);
    char name[32];
    std::snprintf(name, sizeof name, "xmit-%03d.txt", ++storeCount);
    peerWriteText((fs::path(s.options.store) / name).string(), text, false);
    return true;
}

// One session of the maildrop mode; returns its status line.
std::string runMaildropSession(Session& s) {
    // The folder is read again for each session, so files that an earlier QUIT removed are gone
    // and new ones have appeared. Within a session the list and its numbers stay fixed, whatever
    // happens in the folder.
    std::vector<Message> messages = scanMaildrop(s.options.maildrop);
    assignUids(messages, s);
    bool loggedIn = false;
    std::string userGiven;
    // The greeting is withheld but the connection stays open: the session waits for the client to
    // give up before it ends.
    if (s.faults && s.options.silentAt == "greeting") {
        goSilent(s);
        peerDrain(s.peer, s.options.timeoutSeconds);
        return "silenced";
    }
    if (!sendLine(s, s.options.greeting)) {
        return s.silent ? (peerDrain(s.peer, s.options.timeoutSeconds), "silenced") : "dropped";
    }
    for (;;) {
        std::string line;
        PeerRead r = peerReadLine(s.peer, line, s.options.timeoutSeconds);
        if (r != PeerRead::data) {
            return r == PeerRead::closed ? "dropped" : "timed out";
        }
        // Counted before --drop-pipelined empties the buffer, so the record shows what the client
        // had sent even when the server throws it away.
        noteInFlight(s, line);
        if (s.faults && s.options.dropPipelined && !s.peer.pending.empty()) {
            // A server that reads one command per segment and throws the rest of it away.
            s.peer.pending.clear();
        }
        std::size_t blank = line.find(' ');
        std::string command = line.substr(0, blank);
        std::string arg = blank == std::string::npos ? "" : line.substr(blank + 1);
        // Only the command is folded to lower case; the argument may be a password. The branches
        // below, --silent-at and the "-ERR uidl refused" texts all use the lower-case form.
        for (char& c : command) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        bool refuse = false;
        std::string reply;
        if (s.faults && command == s.options.silentAt) {
            goSilent(s);
            break;
        }
        if (command == "quit") {
            // Returns before the files are removed, so the messages marked deleted are still there
            // in the next session.
            if (s.faults && s.options.refuseQuit) {
                sendLine(s, "-ERR quit refused");
                return "quit refused";
            }
            // RFC 1939 section 6: the UPDATE state, only when QUIT is answered.
            int removed = 0;
            for (const Message& m : messages) {
                // The login is tested again because a later PASS that fails ends it while the
                // marks remain.
                if (loggedIn && m.deleted) {
                    // The files are removed before the answer goes out, so a client that has read
                    // "+OK bye" finds the change done.
                    fs::remove(m.path);
                    ++removed;
                }
            }
            sendLine(s, "+OK bye");
            return "quit, deleted " + std::to_string(removed);
        }
        // Without a certificate, once TLS is on, or after the login this branch is passed over,
        // and the command ends up refused further down like an unknown one.
        if (command == "stls" && tlsContext != nullptr && s.peer.tls == nullptr && !loggedIn) {
            // RFC 2595 section 4: the answer goes in clear, then the handshake; what was said
            // before it is forgotten.
            if (!sendLine(s, "+OK Begin TLS negotiation")) {
                break;
            }
            std::string why;
            if (!peerStartTls(s.peer, tlsContext, s.options.timeoutSeconds, s.options.tlsLog,
                              why)) {
                return "tls failed: " + why;
            }
            // USER has to be sent again inside TLS; a PASS alone would find no name and be
            // refused.
            userGiven.clear();
            continue;
        }
        if (command == "user") {
            refuse = s.faults && s.options.refuseUser;
            userGiven = arg;
            // Whatever the name, USER is accepted unless the fault is set; a wrong one shows when
            // PASS is checked.
            reply = "+OK user accepted";
        } else if (command == "pass") {
            // Assigned, not just raised, so a failed PASS also ends an earlier login.
            loggedIn = !userGiven.empty() && userGiven == s.options.user && arg == s.options.pass;
            refuse = !loggedIn;
            reply = "+OK maildrop has " + std::to_string(messages.size()) + " messages";
            auto now = std::chrono::steady_clock::now();
            // Comes before the delay check and overrides right credentials. `refuse` is cleared
            // because the reply already holds the whole error line; left set, the end of the loop
            // would send "-ERR pass refused" instead of the text asked for.
            if (s.faults && !s.options.refusePass.empty()) {
                loggedIn = false;
                refuse = false;
                reply = "-ERR " + s.options.refusePass;
            } else if (loggedIn && s.options.loginDelay > 0 && anyLogin &&
                       now - lastLogin < std::chrono::seconds(s.options.loginDelay)) {
                loggedIn = false;
                s.loginDelayRefused = true;
                reply = "-ERR [LOGIN-DELAY] Attempt to log in within the minimum login delay "
                        "interval";
            } else if (loggedIn) {
                // The time is taken at accepted logins only, so a refused attempt doesn't prolong
                // the wait. With a delay of 5 and a login at second 0, a try at second 3 is
                // refused and one at second 5 is accepted.
                anyLogin = true;
                lastLogin = now;
            }
        } else if (command == "utf8" && s.options.utf8 && !loggedIn) {
            // RFC 6856 section 2: in the AUTHORIZATION state only.
            refuse = s.options.refuseUtf8;
            // From here on shownLines gives this session the real text of messages with a raw
            // header. The mode has to be set before the login, hence the condition on this branch.
            s.utf8Mode = !refuse;
            reply = "+OK UTF8 mode on";
        } else if (command == "noop") {
            reply = "+OK";
        } else if (command == "capa") {
            // RFC 2449 section 5: allowed before and after login.
            refuse = s.faults && s.options.refuseCapa;
            if (!refuse) {
                if (!sendLine(s, "+OK capability list follows")) {
                    break;
                }
                bool ok = true;
                for (const std::string& c : capabilities(
                         s.options, tlsContext != nullptr && s.peer.tls == nullptr && !loggedIn)) {
                    // Once a line has failed, `ok` keeps the rest from being sent.
                    ok = ok && sendLine(s, c);
                }
                if (!ok) {
                    break;
                }
                // The last line of a multi-line answer is left to the sendLine at the end of the
                // loop, as in LIST, UIDL, TOP and RETR.
                reply = ".";
            }
        } else if (!loggedIn) {
            // A gate by position: the commands above are looked at before the login, those below
            // need it. A new command that must not work without a login belongs below this branch.
            refuse = true;
        } else if (command == "stat") {
            std::size_t count = 0, size = 0;
            for (const Message& m : messages) {
                if (!m.deleted) {
                    ++count;
                    size += messageOctets(shownLines(m, s));
                }
            }
            refuse = s.faults && s.options.refuseStat;
            reply = "+OK " + std::to_string(count) + " " + std::to_string(size);
        } else if (command == "list") {
            if (!arg.empty()) {
                Message* m = pick(messages, arg);
                refuse = m == nullptr;
                reply =
                    m ? "+OK " + arg + " " + std::to_string(messageOctets(shownLines(*m, s))) : "";
            } else {
                if (!sendLine(s, "+OK scan listing follows")) {
                    break;
                }
                for (std::size_t i = 0; i < messages.size(); ++i) {
                    if (!messages[i].deleted &&
                        !sendLine(s,
                                  std::to_string(i + 1) + " " +
                                      std::to_string(messageOctets(shownLines(messages[i], s))))) {
                        // Leaves only this inner loop. The closing "." then meets the same line
                        // limit in sendLine, fails too, and that ends the session.
                        break;
                    }
                }
                reply = ".";
            }
        } else if (command == "uidl" && s.options.offerUidl) {
            // With --no-uidl the branch isn't entered and the command falls through to the last
            // else, which refuses it. The fault refuses both forms, the listing and the single id,
            // before anything is sent.
            refuse = s.faults && s.options.refuseUidl;
            if (refuse) {
            } else if (!arg.empty()) {
                Message* m = pick(messages, arg);
                refuse = m == nullptr;
                reply = m ? "+OK " + arg + " " + m->uid : "";
            } else {
                if (!sendLine(s, "+OK unique-id listing follows")) {
                    break;
                }
                bool ok = true;
                for (std::size_t i = 0; i < messages.size() && ok; ++i) {
                    // Deleted messages are skipped but the others keep their numbers: after DELE 1
                    // the listing starts with "2 02.txt".
                    if (!messages[i].deleted) {
                        ok = sendLine(s, std::to_string(i + 1) + " " + messages[i].uid);
                    }
                }
                if (!ok) {
                    break;
                }
                reply = ".";
            }
        } else if (command == "top" && s.options.offerTop) {
            // RFC 1939 section 7: the header, the blank line, then N lines of the body.
            std::size_t blank2 = arg.find(' ');
            Message* m = pick(messages, arg.substr(0, blank2));
            char* end = nullptr;
            std::string countText = blank2 == std::string::npos ? "" : arg.substr(blank2 + 1);
            long bodyLines = std::strtol(countText.c_str(), &end, 10);
            // Both numbers are required: "TOP 1" has no count and is refused, as is a count with
            // other characters after it or a negative one. *end is readable here because strtol
            // has set it, even for an empty text.
            refuse = m == nullptr || countText.empty() || *end != '\0' || bodyLines < 0;
            if (!refuse) {
                const std::vector<std::string>& lines = shownLines(*m, s);
                std::size_t headerEnd = 0;
                while (headerEnd < lines.size() && !lines[headerEnd].empty()) {
                    ++headerEnd;
                }
                // The header lines, the blank line and the body lines asked for, but no more than
                // there are. For "Subject: one", "", "body one" headerEnd is 1, so TOP 1 0 sends
                // min(3, 2) = 2 lines and TOP 1 9 sends min(3, 11) = 3. The minimum also covers a
                // message without a blank line.
                std::size_t count =
                    std::min(lines.size(), headerEnd + 1 + static_cast<std::size_t>(bodyLines));
                // Reads the message number at the front of "1 0"; pick has already accepted it, so
                // it is at least 1 and can't equal an option left at 0.
                int number = std::atoi(arg.c_str());
                bool stuffed = !(s.faults && s.options.unstuffedTop == number);
                if (!sendLine(s, "+OK top of message follows") ||
                    !sendStuffed(s, lines, count, stuffed)) {
                    break;
                }
                reply = ".";
            }
        } else if (command == "retr") {
            Message* m = pick(messages, arg);
            int number = std::atoi(arg.c_str());
            refuse = m == nullptr || (s.faults && s.options.refuseRetr == number);
            if (!refuse) {
                const std::vector<std::string>& lines = shownLines(*m, s);
                // Added to the announced size alone; the text sent stays the same. A message of 26
                // octets is announced as 126 with the default extra.
                long extra =
                    s.faults && s.options.announceMoreRetr == number ? s.options.announcedExtra : 0;
                if (!sendLine(s,
                              "+OK " + std::to_string(messageOctets(lines) + extra) + " octets")) {
                    break;
                }
                bool cutHere = s.faults && s.options.cutInRetr == number;
                bool silentHere = s.faults && s.options.silentInRetr == number;
                bool stuffed = !(s.faults && s.options.unstuffedRetr == number);
                // The fault strikes at the middle line. Of four lines the first two go out whole,
                // then part of the third: 5 characters of an 8-character line. A message without
                // lines doesn't enter the loop, so neither fault happens there.
                std::size_t cutLine = lines.size() / 2;
                bool ok = true;
                for (std::size_t i = 0; i < lines.size() && ok; ++i) {
                    std::string l = lines[i];
                    if (stuffed && !l.empty() && l[0] == '.') {
                        l.insert(0, ".");
                    }
                    if (silentHere && i == cutLine) {
                        // Sent past sendLine, which would add CRLF: the client must be left with
                        // an unfinished line. The piece isn't counted in linesSent either.
                        peerSend(s.peer, l.substr(0, l.size() / 2 + 1));
                        goSilent(s);
                        ok = false;
                        break;
                    }
                    if (cutHere && i == cutLine) {
                        peerSend(s.peer, l.substr(0, l.size() / 2 + 1));
                        s.cut = true;
                        ok = false;
                        break;
                    }
                    ok = sendLine(s, l);
                }
                if (!ok) {
                    break;
                }
                reply = ".";
            }
        } else if (command == "dele") {
            Message* m = pick(messages, arg);
            int number = std::atoi(arg.c_str());
            // A message already marked is refused as well, since pick doesn't return deleted ones.
            refuse = m == nullptr ||
                     (s.faults && (s.options.refuseDele == -1 || s.options.refuseDele == number));
            if (!refuse) {
                m->deleted = true;
                reply = "+OK message " + arg + " deleted";
            }
        } else if (command == "rset") {
            // Clears the marks in the list; no file has been touched so far, so nothing else needs
            // undoing.
            for (Message& m : messages) {
                m.deleted = false;
            }
            reply = "+OK";
        } else if (command == "xtnd" && strcasecmp(arg.c_str(), "xmit") == 0) {
            // Refused before the client sends its message. refuseMessage further down refuses
            // after the text has been received and stored, so the file is in the store in that
            // case.
            if (s.faults && s.options.refuseXmit) {
                refuse = true;
            } else {
                if (!sendLine(s, "+OK send the message, end with a dot line")) {
                    break;
                }
                if (!receiveXmit(s)) {
                    return "dropped";
                }
                refuse = s.faults && s.options.refuseMessage;
                reply = "+OK message accepted";
            }
        } else {
            refuse = true;
        }
        // The one place where the last line of an answer goes out. `refuse` wins over `reply`, so
        // a branch may prepare its reply before it knows the outcome. Branches that sent earlier
        // lines themselves and failed leave the loop before they get here.
        if (!sendLine(s, refuse ? "-ERR " + command + " refused" : reply)) {
            break;
        }
    }
    // Reached by leaving the loop. A silenced server keeps the connection open until the client
    // goes or the timeout ends, because closing at once would look like a cut to the client.
    if (s.silent) {
        peerDrain(s.peer, s.options.timeoutSeconds);
        return "silenced";
    }
    // Tells a cut made by the fault from a connection that was lost while sending.
    return s.cut ? "cut" : "dropped";
}

int runMaildrop(const Options& options, const ServerRun& run) {
    return serverSessions(options, run, [&](ServerPeer& peer, int number) {
        // Done before the TLS handshake and the greeting, so the whole dialogue runs with the
        // small buffers.
        if (options.smallBuffers) {
            peerShrinkBuffers(peer);
        }
        Session session{options, peer, !options.faultsOnce || number == 1, number};
        std::string why;
        std::string status;
        if (options.tlsImplicit && session.faults && options.silentAt == "handshake") {
            // The client's hello is read and never answered.
            goSilent(session);
            peerDrain(peer, options.timeoutSeconds);
            status = "silenced";
        } else {
            // When the handshake fails no session is run, and the in-flight records below get 0
            // for this number.
            status = options.tlsImplicit && !peerStartTls(peer, tlsContext, options.timeoutSeconds,
                                                          options.tlsLog, why)
                         ? "tls failed: " + why
                         : runMaildropSession(session);
        }
        if (session.loginDelayRefused) {
            status += " (login refused: LOGIN-DELAY)";
        }
        peerClose(peer);
        // The in-flight line comes first: a test that sees the session line may read it.
        peerWriteText(options.inflight,
                      "session " + std::to_string(number) + ": " +
                          std::to_string(session.maxInFlight) + "\n",
                      true);
        peerWriteText(options.retrInflight,
                      "session " + std::to_string(number) + ": " +
                          std::to_string(session.maxRetrsInFlight) + "\n",
                      true);
        return status;
    });
}

// The common options are read by serverParseOptions, which gets `own` for this server's. `own`
// returns false for a name it doesn't know and reports through `ok` whether an option's value was
// there.
bool parseOptions(int argc, char** argv, Options& o) {
    auto own = [&o](const std::string& a, const ServerValue& value, bool& ok) {
        std::string v;
        if (a == "--script")
            ok = value(o.script);
        else if (a == "--store")
            ok = value(o.store);
        else if (a == "--result")
            ok = value(o.result);
        else if (a == "--greeting")
            ok = value(o.greeting);
        else if (a == "--cut-after-lines") {
            // Values arrive as text, so the numeric options read into `v` and convert afterwards.
            // atol and atoi give 0 for text that isn't a number.
            ok = value(v);
            o.cutAfterLines = std::atol(v.c_str());
        } else if (a == "--silent-after-lines") {
            ok = value(v);
            o.silentAfterLines = std::atol(v.c_str());
        } else if (a == "--silent-at") {
            ok = value(o.silentAt);
        } else if (a == "--silent-in-retr") {
            ok = value(v);
            o.silentInRetr = std::atoi(v.c_str());
        } else if (a == "--cut-in-retr") {
            ok = value(v);
            o.cutInRetr = std::atoi(v.c_str());
        } else if (a == "--refuse-retr") {
            ok = value(v);
            o.refuseRetr = std::atoi(v.c_str());
        } else if (a == "--refuse-dele") {
            ok = value(v);
            o.refuseDele = v == "all" ? -1 : std::atoi(v.c_str());
        } else if (a == "--refuse-stat")
            o.refuseStat = true;
        else if (a == "--refuse-user")
            o.refuseUser = true;
        else if (a == "--refuse-pass")
            ok = value(o.refusePass);
        else if (a == "--login-delay") {
            ok = value(v);
            o.loginDelay = std::atoi(v.c_str());
        } else if (a == "--utf8")
            o.utf8 = true;
        else if (a == "--refuse-utf8") {
            // Refusing the command makes sense when CAPA lists it, so this option switches the
            // capability on too.
            o.utf8 = true;
            o.refuseUtf8 = true;
        } else if (a == "--refuse-quit")
            o.refuseQuit = true;
        else if (a == "--refuse-xmit")
            o.refuseXmit = true;
        else if (a == "--refuse-message")
            o.refuseMessage = true;
        else if (a == "--no-pipelining")
            o.offerPipelining = false;
        else if (a == "--no-uidl")
            o.offerUidl = false;
        else if (a == "--no-top")
            o.offerTop = false;
        else if (a == "--refuse-capa")
            o.refuseCapa = true;
        else if (a == "--refuse-uidl")
            o.refuseUidl = true;
        else if (a == "--repeat-uid") {
            ok = value(v);
            o.repeatUid = std::atoi(v.c_str());
        } else if (a == "--long-uid") {
            ok = value(v);
            o.longUid = std::atoi(v.c_str());
        } else if (a == "--unstuffed-retr") {
            ok = value(v);
            o.unstuffedRetr = std::atoi(v.c_str());
        } else if (a == "--unstuffed-top") {
            ok = value(v);
            o.unstuffedTop = std::atoi(v.c_str());
        } else if (a == "--announce-more") {
            ok = value(v);
            o.announceMoreRetr = std::atoi(v.c_str());
        } else if (a == "--drop-pipelined")
            o.dropPipelined = true;
        else if (a == "--small-buffers")
            o.smallBuffers = true;
        else if (a == "--uid-salt")
            o.uidSalt = true;
        else if (a == "--reused-uids")
            o.reusedUids = true;
        else if (a == "--inflight")
            ok = value(o.inflight);
        else if (a == "--retr-inflight")
            ok = value(o.retrInflight);
        else
            return false;
        return true;
    };
    if (!serverParseOptions(argc, argv, o, own)) {
        return false;
    }
    // The two emptiness tests are equal when both modes are given and when neither is, so one
    // comparison rejects both cases.
    if (o.dir.empty() || o.script.empty() == o.maildrop.empty()) {
        std::fprintf(stderr, "popserver: give --dir and one of --script or --maildrop\n");
        return false;
    }
    // Done after parsing, since the default places lie in the directory that --dir names and the
    // options may come in any order.
    serverFileInDir(o, o.result, "result.txt");
    serverFileInDir(o, o.silentLog, "silent.txt");
    serverFileInDir(o, o.inflight, "inflight.txt");
    serverFileInDir(o, o.retrInflight, "retrinflight.txt");
    serverFileInDir(o, o.store, "outbox");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    options.program = "popserver";
    // The defaults are set before parsing so that the command line can still change them.
    options.port = 110;
    options.noteCloseNotify = true;
    ServerRun run;
    // Exit code 2 stands for bad options or a failed start, apart from the 1 that runScript
    // returns for a script that wasn't met.
    if (!parseOptions(argc, argv, options) || !serverStart(options, run)) {
        return 2;
    }
    // Has to be set before either mode runs: the handshakes take it as their context, and the
    // maildrop offers STLS only when it isn't null.
    tlsContext = run.tls;
    return options.script.empty() ? runMaildrop(options, run) : runScript(options, run);
}
