// tests/popserver/popserver.cpp — the scripted POP server and the maildrop server that tests run.
//
// See tests/popserver/popserver_support.h for the command line, the script language and the
// maildrop mode.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Options {
    std::string dir;
    std::string listen = "127.0.0.1";
    int port = 110;
    std::string script;
    std::string maildrop;
    std::string user = "alice";
    std::string pass = "secret";
    std::string store;
    std::string record;
    std::string result;
    std::string status;
    std::string inflight;
    std::string retrInflight;
    std::string greeting = "+OK POP3 server ready";
    std::string wire; // every byte as it came over the connection, TLS records included
    std::string cert; // TLS: the server's certificate (chain) and its key, PEM
    std::string key;
    bool tlsImplicit = false; // TLS from the first byte of every connection
    std::string tlsMax;       // "1.1" or "1.2": the newest TLS version offered (empty: any)
    std::string tlsLog;       // one line per handshake: the name the client sent (SNI)
    int sessions = 0;         // maildrop mode: end after this many sessions (0: run until killed)
    int timeoutSeconds = 60;  // longest wait for a client or for its next bytes
    // Faults of the maildrop mode.
    bool faultsOnce = false;
    long cutAfterLines = -1;
    long silentAfterLines = -1;
    std::string silentAt;  // "handshake", "greeting" or a command: no answer from there on
    int silentInRetr = 0;  // half of message K's text, then no more answers
    std::string silentLog; // DIR/silent.txt: "session K: silent" as a fault silences it
    int cutInRetr = 0;
    int refuseRetr = 0;
    int refuseDele = 0; // -1: every DELE
    bool refuseStat = false;
    bool refuseUser = false;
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
    bool utf8 = false;
    bool refuseUtf8 = false;
};

// One accepted client; every byte received is appended to the record file (after TLS, the
// plain bytes) and, as it came over the connection, to the wire file.
struct Peer {
    int fd = -1;
    // Bytes received but not yet taken as lines. Commands that a client sends ahead wait here,
    // which is what noteInFlight counts and what startTls requires to be empty.
    std::string pending;
    std::FILE* record = nullptr;
    std::FILE* wire = nullptr;
    SSL* tls = nullptr; // set from the handshake on: the bytes go through the session
    std::chrono::steady_clock::time_point deadline;
    // --small-buffers: a server that takes in little ahead of what it answers, the way one
    // with small buffers does: few bytes per read, and nothing more read while it cannot send.
    bool small = false;
};

constexpr std::size_t kSmallRead = 256;     // bytes per read with --small-buffers
constexpr std::size_t kSmallPending = 2048; // bytes read ahead with --small-buffers

// The server side of TLS, made once from --cert and --key; nullptr without them.
SSL_CTX* tlsContext = nullptr;
// A copy of Options::tlsLog for startTls and receiveMore, which are not handed the options. main
// sets it when it sets up tlsContext.
std::string tlsLog; // DIR/tls.txt

// From readLine, line means that a whole line was taken; from receiveMore it means just that some
// bytes were added to pending. closed also stands for a read that failed.
enum class ReadResult { line, closed, timedOut };

// Turns the backslash escapes of a script into bytes. The x escape takes exactly two digits, so
// \x9b2J gives the byte 0x9b followed by 2J. A backslash before an unlisted character yields that
// character, so a doubled backslash gives one, and a lone backslash at the end of the text is
// kept.
std::string decodeEscapes(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        switch (c) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'a':
            out += '\a';
            break;
        case '0':
            out += '\0';
            break;
        case 'x':
            if (i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            }
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

// Makes a line readable in the result file: 0x1b, for example, shows as \x1B. Taking the bytes as
// unsigned char keeps 0x9b at two digits; sign-extended it would print as FFFFFF9B and not fit in
// hex.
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

// The stream is closed on return, so the text is in the file before the server goes on, and a test
// that reads the file from another process finds it. Without append the previous contents are
// replaced.
void writeText(const std::string& path, const std::string& text, bool append) {
    std::ofstream out(path, append ? std::ios::binary | std::ios::app : std::ios::binary);
    out << text;
}

// Takes the oldest error from OpenSSL's queue and then empties the queue, so that a leftover
// cannot be mistaken for the reason of a later failure. Call it right after the operation that
// failed.
std::string tlsReason() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return text != nullptr ? text : "connection closed";
}

// Bytes outside the TLS session, straight onto the connection.
bool sendWire(Peer& peer, const std::string& bytes) {
    // send may take just part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns writing to a client that is gone into a false return instead of a
    // SIGPIPE.
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(peer.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool sendBytes(Peer& peer, const std::string& bytes) {
    if (peer.tls == nullptr) {
        return sendWire(peer, bytes);
    }
    // The queue is emptied first so that an old error is not read as one of this call. An empty
    // text counts as sent and skips SSL_write, which is not meant for zero bytes.
    ERR_clear_error();
    return bytes.empty() || SSL_write(peer.tls, bytes.data(), static_cast<int>(bytes.size())) ==
                                static_cast<int>(bytes.size());
}

// Copies what the socket BIO reads to the wire file, so a test can see what went in clear.
long recordWire(BIO* bio, int operation, const char* bytes, std::size_t, int, long, int result,
                std::size_t* processed) {
    // OpenSSL calls this both before and after an operation. Received bytes are there just after a
    // successful read, with their number in processed. The value returned takes the place of the
    // read's own result, so result has to be passed on unchanged.
    if (operation == (BIO_CB_READ | BIO_CB_RETURN) && result > 0 && processed != nullptr) {
        auto* wire = reinterpret_cast<std::FILE*>(BIO_get_callback_arg(bio));
        std::fwrite(bytes, 1, *processed, wire);
        std::fflush(wire);
    }
    return result;
}

// The server handshake on the peer's connection. The socket gets time-outs of
// `timeoutSeconds`, so a client that stops in the middle cannot hold the server.
bool startTls(Peer& peer, int timeoutSeconds, std::string& why) {
    if (tlsContext == nullptr) {
        why = "no --cert and --key given";
        return false;
    }
    // Bytes already in pending came in clear. If kept, they would later be read as if they had
    // arrived inside the TLS session; and if they were the start of the ClientHello, SSL_accept
    // would miss them.
    if (!peer.pending.empty()) {
        why = "bytes came before the handshake";
        return false;
    }
    timeval limit{timeoutSeconds, 0};
    ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(peer.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    peer.tls = SSL_new(tlsContext);
    // BIO_NOCLOSE leaves the descriptor to closePeer, while the BIO itself belongs to the session
    // after SSL_set_bio and goes with SSL_free. The callback is set before SSL_accept so that the
    // records of the handshake reach the wire file too.
    BIO* bio = BIO_new_socket(peer.fd, BIO_NOCLOSE);
    BIO_set_callback_ex(bio, recordWire);
    BIO_set_callback_arg(bio, reinterpret_cast<char*>(peer.wire));
    SSL_set_bio(peer.tls, bio, bio);
    ERR_clear_error();
    int accepted = SSL_accept(peer.tls);
    // The name is read and logged before the outcome is looked at, so a refused handshake leaves
    // its sni line as well.
    const char* name = SSL_get_servername(peer.tls, TLSEXT_NAMETYPE_host_name);
    writeText(tlsLog, std::string("sni ") + (name != nullptr ? name : "none") + "\n", true);
    if (accepted != 1) {
        why = tlsReason();
        // Clearing peer.tls returns the peer to plain reading and sending, and keeps closePeer
        // from freeing the session again.
        SSL_free(peer.tls);
        peer.tls = nullptr;
        return false;
    }
    return true;
}

// Waits for more bytes from the client until the deadline.
ReadResult receiveMore(Peer& peer) {
    for (;;) {
        // Worked out anew on each turn, so interrupted or empty polls do not lengthen the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        peer.deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            return ReadResult::timedOut;
        }
        // Bytes the session holds already decrypted show no sign on the socket.
        if (peer.tls == nullptr || SSL_pending(peer.tls) == 0) {
            pollfd p{peer.fd, POLLIN, 0};
            // Waits at most a second at a time and then goes back to check the deadline. With 2500
            // ms left and no bytes coming, the waits are about 1000, 1000 and 500 ms.
            int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                continue;
            }
        }
        char buffer[65536];
        ssize_t n;
        if (peer.tls != nullptr) {
            ERR_clear_error();
            n = SSL_read(peer.tls, buffer, sizeof buffer);
            // SSL_ERROR_ZERO_RETURN means that the client ended TLS with a close_notify. It is
            // logged so that a test can tell this from a plain disconnect; the caller gets closed
            // for both.
            if (n <= 0 && SSL_get_error(peer.tls, static_cast<int>(n)) == SSL_ERROR_ZERO_RETURN) {
                writeText(tlsLog, "close_notify\n", true);
            }
        } else {
            n = ::recv(peer.fd, buffer, peer.small ? kSmallRead : sizeof buffer, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n > 0) {
                // With TLS, recordWire has already written the encrypted bytes, so just the plain
                // branch writes the wire file here.
                std::fwrite(buffer, 1, static_cast<std::size_t>(n), peer.wire);
                std::fflush(peer.wire);
            }
        }
        if (n <= 0) {
            return ReadResult::closed;
        }
        std::fwrite(buffer, 1, static_cast<std::size_t>(n), peer.record);
        std::fflush(peer.record);
        peer.pending.append(buffer, static_cast<std::size_t>(n));
        return ReadResult::line;
    }
}

// One line from the client, without its LF (a CR before it stays).
ReadResult readLine(Peer& peer, std::string& line, int timeoutSeconds) {
    // The deadline covers the whole line, not a single read, so a client that sends a byte now and
    // then cannot stretch it. A line that is already in pending is returned without touching the
    // socket.
    peer.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        std::size_t lf = peer.pending.find('\n');
        if (lf != std::string::npos) {
            line = peer.pending.substr(0, lf);
            // What follows the line stays for the next call, which is how commands sent together
            // are answered one by one.
            peer.pending.erase(0, lf + 1);
            return ReadResult::line;
        }
        ReadResult r = receiveMore(peer);
        if (r != ReadResult::line) {
            return r;
        }
    }
}

// Reads and records everything until the client closes the connection.
ReadResult drainUntilClosed(Peer& peer, int timeoutSeconds) {
    peer.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        // receiveMore has already written these bytes to the record file, so the test can still
        // see them.
        peer.pending.clear();
        ReadResult r = receiveMore(peer);
        if (r != ReadResult::line) {
            return r;
        }
    }
}

// Returns a listening socket on a numeric IPv4 or IPv6 address, or -1 after a message on stderr.
// AI_NUMERICHOST keeps a host name from being looked up, so a test does not depend on name
// resolution.
int listenOn(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        std::fprintf(stderr, "popserver: %s is not a numeric address\n", host.c_str());
        return -1;
    }
    // Copied because the list from getaddrinfo is freed before bind uses the address;
    // sockaddr_storage has room for either family.
    sockaddr_storage address{};
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    socklen_t length = found->ai_addrlen;
    ::freeaddrinfo(found);
    auto portNumber = htons(static_cast<std::uint16_t>(port));
    if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = portNumber;
    } else {
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = portNumber;
    }
    int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
    if (fd < 0) {
        std::perror("popserver: socket");
        return -1;
    }
    // SO_REUSEADDR lets the server bind a port on which connections of an earlier server are still
    // in TIME_WAIT, as can happen when tests run one after another.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0) {
        std::perror("popserver: bind");
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for a client in poll, so that a missing one ends in false after the time-out. pending is
// emptied because in script mode one Peer serves several connections, and bytes left from the last
// one must not be read as the new client's.
bool acceptPeer(int listener, Peer& peer, int timeoutSeconds) {
    pollfd p{listener, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeoutSeconds * 1000);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        return false;
    }
    peer.fd = ::accept(listener, nullptr, nullptr);
    peer.pending.clear();
    return peer.fd >= 0;
}

// Reads the client's first TLS record (its ClientHello) in clear.
bool readClientHello(Peer& peer, int timeoutSeconds) {
    peer.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    // A record: type, version (2 bytes), length (2 bytes), then that many bytes.
    auto whole = [&] {
        // The length is big-endian in bytes 3 and 4: 0x02 0x00 is 512, so 517 bytes are needed in
        // all. The casts to unsigned char keep a byte such as 0x80 from becoming a negative number
        // before it is widened.
        return peer.pending.size() >= 5 &&
               peer.pending.size() >=
                   5 + (static_cast<std::size_t>(static_cast<unsigned char>(peer.pending[3])) << 8 |
                        static_cast<unsigned char>(peer.pending[4]));
    };
    while (!whole()) {
        if (receiveMore(peer) != ReadResult::line) {
            return false;
        }
    }
    peer.pending.clear();
    return true;
}

// Ends the connection: with TLS on, a close_notify goes first when `clean`, none for a cut.
void closePeer(Peer& peer, bool clean = true) {
    // SSL_shutdown sends the close_notify and must come before SSL_free; the client's own
    // close_notify is not waited for. Setting tls to nullptr and fd to -1 makes a second call do
    // nothing, as when a script ends after its close step.
    if (peer.tls != nullptr) {
        if (clean) {
            ERR_clear_error();
            SSL_shutdown(peer.tls);
        }
        SSL_free(peer.tls);
        peer.tls = nullptr;
    }
    if (peer.fd >= 0) {
        ::close(peer.fd);
        peer.fd = -1;
    }
}

// The lines of a message file: split at LF, one CR before it dropped; a last line without LF
// counts as a line.
std::vector<std::string> messageLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A file that ends in LF gives no extra empty line, because the loop stops once start reaches
    // the end. The text a CR LF CR LF b gives three lines: a, an empty one and b.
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

// The size that STAT, LIST and RETR announce. Two octets per line stand for CR LF, whatever the
// file uses; added dots and the closing dot line are not counted. The lines Subject: one, an empty
// one and body one make 14 + 2 + 10 = 26.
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
    // The line's place in the script file, comments and blank lines counted, so that a failure
    // message points at the right line.
    int number;
    std::string verb;
    // Kept with its escapes: runScript decodes it for the steps that send or compare text, but
    // uses it as written for wait and for the path of message.
    std::string arg;
};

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

int runScript(const Options& options, int listener, std::FILE* record, std::FILE* wire) {
    std::vector<ScriptStep> steps = readScript(options.script);
    fs::path scriptDir = fs::path(options.script).parent_path();
    Peer peer;
    peer.record = record;
    peer.wire = wire;
    std::string failure;
    for (const ScriptStep& step : steps) {
        std::string where = "line " + std::to_string(step.number) + " (" + step.verb + "): ";
        if (step.verb == "wait") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(step.arg.c_str())));
            continue;
        }
        if (peer.fd < 0) {
            if (!acceptPeer(listener, peer, options.timeoutSeconds)) {
                failure = where + "no client connected";
                break;
            }
            std::string why;
            if (options.tlsImplicit && !startTls(peer, options.timeoutSeconds, why)) {
                failure = where + "TLS handshake failed: " + why;
                break;
            }
        }
        std::string arg = decodeEscapes(step.arg);
        bool ok = true;
        if (step.verb == "tls-start" || step.verb == "tls-refused") {
            std::string why;
            bool started = startTls(peer, options.timeoutSeconds, why);
            if (step.verb == "tls-start" && !started) {
                failure = where + "TLS handshake failed: " + why;
                break;
            }
            if (step.verb == "tls-refused") {
                if (started) {
                    failure = where + "the client completed the TLS handshake";
                    break;
                }
                closePeer(peer, false);
            }
        } else if (step.verb == "tls-cut") {
            if (!readClientHello(peer, options.timeoutSeconds)) {
                failure = where + "no ClientHello came";
                break;
            }
            closePeer(peer, false);
        } else if (step.verb == "send-wire") {
            ok = sendWire(peer, arg);
        } else if (step.verb == "send") {
            ok = sendBytes(peer, arg + "\r\n");
        } else if (step.verb == "send-raw") {
            ok = sendBytes(peer, arg);
        } else if (step.verb == "send-lines") {
            // "N TEMPLATE": N lines, each the template with "{n}" as its number from 1.
            std::size_t blank = arg.find(' ');
            long lines = std::atol(arg.substr(0, blank).c_str());
            std::string line = blank == std::string::npos ? "" : arg.substr(blank + 1);
            std::size_t mark = line.find("{n}");
            std::string batch;
            for (long n = 1; n <= lines && ok; ++n) {
                batch += mark == std::string::npos
                             ? line
                             : line.substr(0, mark) + std::to_string(n) + line.substr(mark + 3);
                batch += "\r\n";
                if (batch.size() >= 256 * 1024 || n == lines) {
                    ok = sendBytes(peer, batch);
                    batch.clear();
                }
            }
        } else if (step.verb == "message") {
            fs::path file = step.arg;
            if (file.is_relative()) {
                file = scriptDir / file;
            }
            ok = sendBytes(peer, stuffedMessage(messageLines(file.string())));
        } else if (step.verb == "close") {
            closePeer(peer);
        } else if (step.verb == "close-mid-line") {
            sendBytes(peer, arg);
            closePeer(peer, false);
        } else if (step.verb == "expect" || step.verb == "expect-any") {
            std::string line;
            ReadResult r = readLine(peer, line, options.timeoutSeconds);
            if (r != ReadResult::line) {
                failure = where + (r == ReadResult::closed ? "connection closed" : "timed out") +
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
            ReadResult r;
            while ((r = readLine(peer, line, options.timeoutSeconds)) == ReadResult::line &&
                   line != arg) {
            }
            if (r != ReadResult::line) {
                failure = where + "no line \"" + printable(arg) + "\" came";
                break;
            }
        } else if (step.verb == "expect-close" || step.verb == "silent") {
            ReadResult r = drainUntilClosed(peer, options.timeoutSeconds);
            closePeer(peer);
            if (r != ReadResult::closed) {
                failure = where + "the client did not close the connection";
                break;
            }
        } else {
            failure = where + "unknown step";
            break;
        }
        if (!ok) {
            failure = where + "send failed";
            break;
        }
    }
    closePeer(peer);
    writeText(options.result, failure.empty() ? "met\n" : "unmet: " + failure + "\n", false);
    return failure.empty() ? 0 : 1;
}

// ---------------------------------------------------------------- maildrop mode

struct Message {
    std::string path;
    std::vector<std::string> lines;
    bool deleted = false;
    std::string uid;
    bool rawHeader = false; // its header holds bytes beyond ASCII (raw UTF-8)
};

struct Session {
    const Options& options;
    Peer& peer;
    bool faults;
    int number; // sessions are counted from 1
    long linesSent = 0;
    int maxInFlight = 0;      // most commands seen waiting at once, the one being answered included
    int maxRetrsInFlight = 0; // as many of them RETRs
    bool cut = false;         // the connection was cut by a fault
    bool silent = false;      // a fault stopped the answers
    bool utf8Mode = false;    // the client sent UTF8 and it was taken (--utf8)
    bool loginDelayRefused = false;
};

// When the last login was accepted, for --login-delay: the server's memory across sessions.
bool anyLogin = false;
std::chrono::steady_clock::time_point lastLogin;

// What --utf8 sends in place of a message whose header holds raw UTF-8, to a client that did
// not send UTF8 (RFC 6856 section 3 lets a server give such a client a notice instead).
const std::vector<std::string> kUnicodeNotice = {
    "From: Mail server <postmaster@localhost>", "Subject: Cannot display Unicode content", "",
    "This message holds raw UTF-8 in its header; a client that sends UTF8 gets it as it is."};

// The lines of message `m` as this session is given them.
const std::vector<std::string>& shownLines(const Message& m, const Session& s) {
    return s.options.utf8 && m.rawHeader && !s.utf8Mode ? kUnicodeNotice : m.lines;
}

// The server says nothing more in this session; a test sees it in DIR/silent.txt at once.
void goSilent(Session& s) {
    if (!s.silent) {
        writeText(s.options.silentLog, "session " + std::to_string(s.number) + ": silent\n", true);
    }
    s.silent = true;
}

// Sends one line, unless a fault cuts the connection or silences the server first.
bool sendLine(Session& s, const std::string& line) {
    if (s.faults && s.options.cutAfterLines >= 0 && s.linesSent >= s.options.cutAfterLines) {
        s.cut = true;
        return false;
    }
    if (s.faults && s.options.silentAfterLines >= 0 && s.linesSent >= s.options.silentAfterLines) {
        goSilent(s);
        return false;
    }
    ++s.linesSent;
    return sendBytes(s.peer, line + "\r\n");
}

std::vector<Message> scanMaildrop(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            names.push_back(entry.path().string());
        }
    }
    std::sort(names.begin(), names.end());
    std::vector<Message> messages;
    for (const auto& name : names) {
        Message m{name, messageLines(name), false, "", false};
        for (std::size_t i = 0; i < m.lines.size() && !m.lines[i].empty(); ++i) {
            for (unsigned char c : m.lines[i]) {
                m.rawHeader = m.rawHeader || c >= 0x80;
            }
        }
        messages.push_back(m);
    }
    return messages;
}

// Turns a message number, counted from 1, into its message, or gives nullptr for one that is
// empty, not a number, out of range or deleted. The range is tested before the element is looked
// at. The pointer holds for the session, since the vector does not change size after scanMaildrop.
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
        // Works whether char is signed or not: bytes from 0x80 up lie below the blank when it is
        // signed and above the tilde when it is unsigned, so they become underscores either way.
        if (c <= ' ' || c > '~') {
            c = '_';
        }
    }
    if (s.options.uidSalt) {
        uid = "s" + std::to_string(s.number) + "-" + uid;
    }
    // Cuts the id to 70 characters, the longest that RFC 1939 allows. This comes after the salt is
    // put in front, so a long file name loses its end and the salt stays.
    return uid.substr(0, 70);
}

void assignUids(std::vector<Message>& messages, const Session& s) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // With reused ids the first message is m1 in each session: once the old message 1 has been
        // deleted, the next one moves up and gets its id.
        messages[i].uid =
            s.options.reusedUids ? "m" + std::to_string(i + 1) : baseUid(messages[i], s);
    }
    // Gives nullptr for 0, the value of an option not set, and for a number past the last message,
    // so such a fault changes nothing. A repeatUid of 1 has no effect either, there being no
    // message 0.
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

// Takes in what the client has sent so far without waiting, so that the commands it sent
// ahead of an answer can be counted.
void takeWaitingBytes(Peer& peer) {
    for (;;) {
        pollfd p{peer.fd, POLLIN, 0};
        // The size is tested before the read, so without TLS up to 2048 + 256 bytes can be held
        // here. The rest stays in the socket, and once the buffers are full the client cannot send
        // on.
        if (peer.small && peer.pending.size() > kSmallPending) {
            return;
        }
        bool decrypted = peer.tls != nullptr && SSL_pending(peer.tls) > 0;
        if (!decrypted && (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0)) {
            return;
        }
        // receiveMore gives up when the deadline has passed, and the one that readLine set may be
        // nearly used up by now.
        peer.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        if (receiveMore(peer) != ReadResult::line) {
            return;
        }
    }
}

bool isRetr(std::string_view line) {
    // The length is tested first because a string_view has no terminating NUL at which strncasecmp
    // would stop.
    return line.size() >= 5 && ::strncasecmp(line.data(), "retr ", 5) == 0;
}

// Has to run after the command's own line has left pending and before its answer goes out. If six
// commands have come in together, five line feeds wait behind the first, which gives 1 + 5 = 6. An
// unfinished last line is not counted.
void noteInFlight(Session& s, const std::string& line) {
    takeWaitingBytes(s.peer);
    int waiting =
        1 + static_cast<int>(std::count(s.peer.pending.begin(), s.peer.pending.end(), '\n'));
    s.maxInFlight = std::max(s.maxInFlight, waiting);
    int retrs = isRetr(line) ? 1 : 0;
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

// Counts through all sessions of the process, so a second message goes to xmit-002.txt instead of
// replacing xmit-001.txt.
int storeCount = 0;

// Receives an XTND XMIT message up to its end line and stores it unstuffed, line ends kept.
bool receiveXmit(Session& s) {
    std::string text;
    for (;;) {
        std::string line;
        if (readLine(s.peer, line, s.options.timeoutSeconds) != ReadResult::line) {
            return false;
        }
        // Compared without its CR, so a dot line ends the message whether it came with CR LF or LF
        // alone. line keeps the CR for the stored text.
        std::string bare = line;
        if (!bare.empty() && bare.back() == '\r') {
            bare.pop_back();
        }
        if (bare == ".") {
            break;
        }
        // Undoes the stuffing: ..x is stored as .x. A line with a single leading dot and more text
        // is stored as it came.
        if (line.size() >= 2 && line[0] == '.' && line[1] == '.') {
            line.erase(0, 1);
        }
        text += line + "\n";
    }
    fs::create_directories(s.options.store);
    char name[32];
    std::snprintf(name, sizeof name, "xmit-%03d.txt", ++storeCount);
    writeText((fs::path(s.options.store) / name).string(), text, false);
    return true;
}

// One session of the maildrop mode; returns its status line.
std::string runMaildropSession(Session& s) {
    std::vector<Message> messages = scanMaildrop(s.options.maildrop);
    assignUids(messages, s);
    bool loggedIn = false;
    std::string userGiven;
    if (s.faults && s.options.silentAt == "greeting") {
        goSilent(s);
        drainUntilClosed(s.peer, s.options.timeoutSeconds);
        return "silenced";
    }
    if (!sendLine(s, s.options.greeting)) {
        return s.silent ? (drainUntilClosed(s.peer, s.options.timeoutSeconds), "silenced")
                        : "dropped";
    }
    for (;;) {
        std::string line;
        ReadResult r = readLine(s.peer, line, s.options.timeoutSeconds);
        if (r != ReadResult::line) {
            return r == ReadResult::closed ? "dropped" : "timed out";
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        noteInFlight(s, line);
        if (s.faults && s.options.dropPipelined && !s.peer.pending.empty()) {
            // A server that reads one command per segment and throws the rest of it away.
            s.peer.pending.clear();
        }
        std::size_t blank = line.find(' ');
        std::string command = line.substr(0, blank);
        std::string arg = blank == std::string::npos ? "" : line.substr(blank + 1);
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
            if (s.faults && s.options.refuseQuit) {
                sendLine(s, "-ERR quit refused");
                return "quit refused";
            }
            // RFC 1939 section 6: the UPDATE state, only when QUIT is answered.
            int removed = 0;
            for (const Message& m : messages) {
                if (loggedIn && m.deleted) {
                    fs::remove(m.path);
                    ++removed;
                }
            }
            sendLine(s, "+OK bye");
            return "quit, deleted " + std::to_string(removed);
        }
        if (command == "stls" && tlsContext != nullptr && s.peer.tls == nullptr && !loggedIn) {
            // RFC 2595 section 4: the answer goes in clear, then the handshake; what was said
            // before it is forgotten.
            if (!sendLine(s, "+OK Begin TLS negotiation")) {
                break;
            }
            std::string why;
            if (!startTls(s.peer, s.options.timeoutSeconds, why)) {
                return "tls failed: " + why;
            }
            userGiven.clear();
            continue;
        }
        if (command == "user") {
            refuse = s.faults && s.options.refuseUser;
            userGiven = arg;
            reply = "+OK user accepted";
        } else if (command == "pass") {
            loggedIn = !userGiven.empty() && userGiven == s.options.user && arg == s.options.pass;
            refuse = !loggedIn;
            reply = "+OK maildrop has " + std::to_string(messages.size()) + " messages";
            auto now = std::chrono::steady_clock::now();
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
                anyLogin = true;
                lastLogin = now;
            }
        } else if (command == "utf8" && s.options.utf8 && !loggedIn) {
            // RFC 6856 section 2: in the AUTHORIZATION state only.
            refuse = s.options.refuseUtf8;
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
                    ok = ok && sendLine(s, c);
                }
                if (!ok) {
                    break;
                }
                reply = ".";
            }
        } else if (!loggedIn) {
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
                        break;
                    }
                }
                reply = ".";
            }
        } else if (command == "uidl" && s.options.offerUidl) {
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
            refuse = m == nullptr || countText.empty() || *end != '\0' || bodyLines < 0;
            if (!refuse) {
                const std::vector<std::string>& lines = shownLines(*m, s);
                std::size_t headerEnd = 0;
                while (headerEnd < lines.size() && !lines[headerEnd].empty()) {
                    ++headerEnd;
                }
                std::size_t count =
                    std::min(lines.size(), headerEnd + 1 + static_cast<std::size_t>(bodyLines));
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
                long extra =
                    s.faults && s.options.announceMoreRetr == number ? s.options.announcedExtra : 0;
                if (!sendLine(s,
                              "+OK " + std::to_string(messageOctets(lines) + extra) + " octets")) {
                    break;
                }
                bool cutHere = s.faults && s.options.cutInRetr == number;
                bool silentHere = s.faults && s.options.silentInRetr == number;
                bool stuffed = !(s.faults && s.options.unstuffedRetr == number);
                std::size_t cutLine = lines.size() / 2;
                bool ok = true;
                for (std::size_t i = 0; i < lines.size() && ok; ++i) {
                    std::string l = lines[i];
                    if (stuffed && !l.empty() && l[0] == '.') {
                        l.insert(0, ".");
                    }
                    if (silentHere && i == cutLine) {
                        sendBytes(s.peer, l.substr(0, l.size() / 2 + 1));
                        goSilent(s);
                        ok = false;
                        break;
                    }
                    if (cutHere && i == cutLine) {
                        sendBytes(s.peer, l.substr(0, l.size() / 2 + 1));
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
            refuse = m == nullptr ||
                     (s.faults && (s.options.refuseDele == -1 || s.options.refuseDele == number));
            if (!refuse) {
                m->deleted = true;
                reply = "+OK message " + arg + " deleted";
            }
        } else if (command == "rset") {
            for (Message& m : messages) {
                m.deleted = false;
            }
            reply = "+OK";
        } else if (command == "xtnd" && strcasecmp(arg.c_str(), "xmit") == 0) {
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
        if (!sendLine(s, refuse ? "-ERR " + command + " refused" : reply)) {
            break;
        }
    }
    if (s.silent) {
        drainUntilClosed(s.peer, s.options.timeoutSeconds);
        return "silenced";
    }
    return s.cut ? "cut" : "dropped";
}

int runMaildrop(const Options& options, int listener, std::FILE* record, std::FILE* wire) {
    for (int number = 1; options.sessions == 0 || number <= options.sessions; ++number) {
        Peer peer;
        peer.record = record;
        peer.wire = wire;
        if (!acceptPeer(listener, peer,
                        options.sessions == 0 ? 24 * 3600 : options.timeoutSeconds)) {
            writeText(options.status, "session " + std::to_string(number) + ": no client\n", true);
            return 1;
        }
        if (options.smallBuffers) {
            int smallest = 1; // the system raises it to its least buffer
            ::setsockopt(peer.fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
            ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
            peer.small = true;
        }
        Session session{options, peer, !options.faultsOnce || number == 1, number};
        std::string why;
        std::string status;
        if (options.tlsImplicit && session.faults && options.silentAt == "handshake") {
            // The client's hello is read and never answered.
            goSilent(session);
            drainUntilClosed(peer, options.timeoutSeconds);
            status = "silenced";
        } else {
            status = options.tlsImplicit && !startTls(peer, options.timeoutSeconds, why)
                         ? "tls failed: " + why
                         : runMaildropSession(session);
        }
        if (session.loginDelayRefused) {
            status += " (login refused: LOGIN-DELAY)";
        }
        closePeer(peer);
        // The in-flight line comes first: a test that sees the session line may read it.
        writeText(options.inflight,
                  "session " + std::to_string(number) + ": " + std::to_string(session.maxInFlight) +
                      "\n",
                  true);
        writeText(options.retrInflight,
                  "session " + std::to_string(number) + ": " +
                      std::to_string(session.maxRetrsInFlight) + "\n",
                  true);
        writeText(options.status, "session " + std::to_string(number) + ": " + status + "\n", true);
    }
    return 0;
}

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                return false;
            }
            into = argv[++i];
            return true;
        };
        std::string v;
        bool ok = true;
        if (a == "--dir")
            ok = value(o.dir);
        else if (a == "--listen")
            ok = value(o.listen);
        else if (a == "--port") {
            ok = value(v);
            o.port = std::atoi(v.c_str());
        } else if (a == "--script")
            ok = value(o.script);
        else if (a == "--maildrop")
            ok = value(o.maildrop);
        else if (a == "--user")
            ok = value(o.user);
        else if (a == "--pass")
            ok = value(o.pass);
        else if (a == "--store")
            ok = value(o.store);
        else if (a == "--record")
            ok = value(o.record);
        else if (a == "--result")
            ok = value(o.result);
        else if (a == "--status")
            ok = value(o.status);
        else if (a == "--greeting")
            ok = value(o.greeting);
        else if (a == "--wire")
            ok = value(o.wire);
        else if (a == "--cert")
            ok = value(o.cert);
        else if (a == "--key")
            ok = value(o.key);
        else if (a == "--tls-implicit")
            o.tlsImplicit = true;
        else if (a == "--tls-max")
            ok = value(o.tlsMax);
        else if (a == "--sessions") {
            ok = value(v);
            o.sessions = std::atoi(v.c_str());
        } else if (a == "--timeout") {
            ok = value(v);
            o.timeoutSeconds = std::atoi(v.c_str());
        } else if (a == "--faults-once")
            o.faultsOnce = true;
        else if (a == "--cut-after-lines") {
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
        else {
            std::fprintf(stderr, "popserver: unknown option %s\n", a.c_str());
            return false;
        }
        if (!ok) {
            std::fprintf(stderr, "popserver: %s needs a value\n", a.c_str());
            return false;
        }
    }
    if (o.dir.empty() || o.script.empty() == o.maildrop.empty()) {
        std::fprintf(stderr, "popserver: give --dir and one of --script or --maildrop\n");
        return false;
    }
    if (o.cert.empty() != o.key.empty() || (o.tlsImplicit && o.cert.empty())) {
        std::fprintf(stderr, "popserver: TLS needs both --cert and --key\n");
        return false;
    }
    auto inDir = [&](std::string& path, const char* name) {
        if (path.empty()) {
            path = (fs::path(o.dir) / name).string();
        }
    };
    inDir(o.record, "received.bin");
    inDir(o.wire, "wire.bin");
    inDir(o.tlsLog, "tls.txt");
    inDir(o.result, "result.txt");
    inDir(o.status, "sessions.txt");
    inDir(o.silentLog, "silent.txt");
    inDir(o.inflight, "inflight.txt");
    inDir(o.retrInflight, "retrinflight.txt");
    inDir(o.store, "outbox");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        return 2;
    }
    // sendWire asks for no signal itself, but writes made inside OpenSSL do not. Without this line
    // a client that hangs up during one could kill the server.
    std::signal(SIGPIPE, SIG_IGN);
    std::FILE* record = std::fopen(options.record.c_str(), "ab");
    std::FILE* wire = std::fopen(options.wire.c_str(), "ab");
    if (record == nullptr || wire == nullptr) {
        std::perror("popserver: record file");
        return 2;
    }
    if (!options.cert.empty()) {
        tlsContext = SSL_CTX_new(TLS_server_method());
        // The key is loaded after the certificate, so OpenSSL can check that they belong together,
        // and a pair that does not match fails here instead of in the first handshake.
        if (tlsContext == nullptr ||
            SSL_CTX_use_certificate_chain_file(tlsContext, options.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tlsContext, options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
            std::fprintf(stderr, "popserver: certificate: %s\n", tlsReason().c_str());
            return 2;
        }
        // An old version is offered only to show that the client refuses it: the library's
        // own floor for it (its security level) is lowered here, on the server only.
        if (options.tlsMax == "1.1") {
            // With 1.1 the minimum and maximum are the same, so no other version can be agreed on.
            // For 1.2 just the maximum is set, and the library's own minimum stays.
            SSL_CTX_set_security_level(tlsContext, 0);
            SSL_CTX_set_min_proto_version(tlsContext, TLS1_1_VERSION);
            SSL_CTX_set_max_proto_version(tlsContext, TLS1_1_VERSION);
        } else if (options.tlsMax == "1.2") {
            SSL_CTX_set_max_proto_version(tlsContext, TLS1_2_VERSION);
        }
        tlsLog = options.tlsLog;
    }
    // The port opens last, after the record files and the certificate are ready, so a client that
    // can connect finds a server able to answer it.
    int listener = listenOn(options.listen, options.port);
    if (listener < 0) {
        return 2;
    }
    int rc = options.script.empty() ? runMaildrop(options, listener, record, wire)
                                    : runScript(options, listener, record, wire);
    ::close(listener);
    std::fclose(record);
    std::fclose(wire);
    SSL_CTX_free(tlsContext);
    return rc;
}
