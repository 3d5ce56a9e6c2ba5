// tests/servers/serverpeer.h — one client connection of a scripted test server: listening,
// accepting, TLS (the server side), lines and bytes read and sent, every byte received recorded.
#pragma once

#include <chrono>
#include <cstdio>
#include <openssl/ssl.h>
#include <string>

// One accepted client. Every byte received is appended to `record` (under TLS the plain bytes)
// and, as it came over the connection (TLS records and all), to `wire`.
struct ServerPeer {
    int fd = -1;
    std::string pending; // bytes received and not yet read
    std::FILE* record = nullptr;
    std::FILE* wire = nullptr;
    SSL* tls = nullptr; // set from the handshake on: the bytes go through the session
    std::chrono::steady_clock::time_point deadline;
    // A server that takes in little ahead of what it answers, the way one with small buffers
    // does: few bytes per read, and little read ahead by peerTakeWaiting.
    bool small = false;
    std::string closeNotifyLog; // where a client's close_notify appends "close_notify" (empty: not)
};

enum class PeerRead { data, closed, timedOut };

// Whether a line read keeps the CR before its LF.
enum class PeerLineEnd { dropCr, keepCr };

// A listening socket on the numeric address `host` (IPv4 or IPv6), port `port`; -1 on failure,
// after a message that begins with `program`.
int peerListen(const std::string& host, int port, const char* program);
// Waits up to `timeoutSeconds` for a client; false when none came.
bool peerAccept(int listener, ServerPeer& peer, int timeoutSeconds);

// Makes the connection's socket buffers the smallest the system allows and the peer `small`.
void peerShrinkBuffers(ServerPeer& peer);

// Sends `bytes` (through TLS when it is on); `oneByteEach`: each byte in a write of its own, so
// the client receives them split at every byte. False when the connection is gone.
bool peerSend(ServerPeer& peer, const std::string& bytes, bool oneByteEach = false);
// Sends `bytes` straight onto the connection, outside TLS.
bool peerSendWire(ServerPeer& peer, const std::string& bytes);

// One line without its LF (and without the CR before it unless `keepCr`), waiting up to
// `timeoutSeconds`.
PeerRead peerReadLine(ServerPeer& peer, std::string& line, int timeoutSeconds,
                      PeerLineEnd end = PeerLineEnd::dropCr);
// Exactly `count` bytes (a literal), waiting up to `timeoutSeconds`.
PeerRead peerReadBytes(ServerPeer& peer, std::size_t count, std::string& bytes, int timeoutSeconds);
// Whether bytes from the client are waiting, after up to `waitMs`.
bool peerReadable(ServerPeer& peer, int waitMs);
// Takes in what the client has sent so far without waiting (with `small`, no more than about
// 2 KB ahead), so that the commands it sent ahead of an answer can be counted in `pending`.
void peerTakeWaiting(ServerPeer& peer);
// Reads and records everything until the client closes, or `timeoutSeconds` pass.
PeerRead peerDrain(ServerPeer& peer, int timeoutSeconds);
// Reads the client's first TLS record (its ClientHello) in clear and forgets it; false when the
// connection ends or `timeoutSeconds` pass first.
bool peerReadClientHello(ServerPeer& peer, int timeoutSeconds);

// The server handshake with `context` (nullptr: none, "no --cert and --key given"); the socket
// gets time-outs of `timeoutSeconds`, so a client that stops in the middle cannot hold the
// server. Appends "sni NAME" (or "sni none") to `tlsLog`. False with `why` when bytes came
// before it or it failed.
bool peerStartTls(ServerPeer& peer, SSL_CTX* context, int timeoutSeconds, const std::string& tlsLog,
                  std::string& why);
// Ends the connection; with TLS on, a close_notify first when `clean` (none for a cut).
void peerClose(ServerPeer& peer, bool clean = true);

// The reason of the TLS library's last error, or "connection closed" when it has none.
std::string peerTlsReason();

// Appends (or writes) `text` to the file `path`.
void peerWriteText(const std::string& path, const std::string& text, bool append);
