// tests/imapserver/imappeer.h — one client connection of the scripted IMAP server: listening,
// accepting, TLS (the server side), and lines and bytes read and sent, every byte received
// recorded as tests/popserver records it.
#pragma once

#include <chrono>
#include <cstdio>
#include <openssl/ssl.h>
#include <string>

struct ImapPeer {
    int fd = -1;
    std::string pending;         // bytes received and not yet read
    std::FILE* record = nullptr; // every byte received (under TLS the plain bytes)
    std::FILE* wire = nullptr;   // every byte as it came over the connection
    SSL* tls = nullptr;
    std::chrono::steady_clock::time_point deadline;
};

enum class PeerRead { data, closed, timedOut };

// A listening socket on the numeric address `host`, port `port`; -1 (with a message) on failure.
int peerListen(const std::string& host, int port);
// Waits up to `timeoutSeconds` for a client; false when none came.
bool peerAccept(int listener, ImapPeer& peer, int timeoutSeconds);

// Sends `bytes` (through TLS when it is on); `oneByteEach`: each byte in a write of its own, so
// the client receives them split at every byte. False when the connection is gone.
bool peerSend(ImapPeer& peer, const std::string& bytes, bool oneByteEach = false);
// Sends `bytes` straight onto the connection, outside TLS.
bool peerSendWire(ImapPeer& peer, const std::string& bytes);

// One line without its line end (CR LF or LF), waiting up to `timeoutSeconds`.
PeerRead peerReadLine(ImapPeer& peer, std::string& line, int timeoutSeconds);
// Exactly `count` bytes (a literal), waiting up to `timeoutSeconds`.
PeerRead peerReadBytes(ImapPeer& peer, std::size_t count, std::string& bytes, int timeoutSeconds);
// Whether bytes from the client are waiting, after up to `waitMs`.
bool peerReadable(ImapPeer& peer, int waitMs);
// Reads and records everything until the client closes, or `timeoutSeconds` pass.
PeerRead peerDrain(ImapPeer& peer, int timeoutSeconds);

// The server handshake with `context`; appends "sni NAME" (or "sni none") to `tlsLog`.
bool peerStartTls(ImapPeer& peer, SSL_CTX* context, int timeoutSeconds, const std::string& tlsLog,
                  std::string& why);
// Ends the connection; with TLS on, a close_notify first when `clean`.
void peerClose(ImapPeer& peer, bool clean = true);

// Appends (or writes) `text` to the file `path`.
void peerWriteText(const std::string& path, const std::string& text, bool append);
