// tests/support/popserver_support.h — starting the scripted POP server for a process test.
//
// The program `popserver` listens on 127.0.0.1, port 110 (--port N for another), inside
// socket_wrapper: it and the client under test get the environment of popserverEnv(dir), so
// the "network" is a Unix socket file in the test's own directory and a client reaches the
// server as host "localhost". Every byte it receives is appended to DIR/received.bin (under
// TLS the plain bytes of the dialogue) and, as it came over the connection (TLS records and
// all), to DIR/wire.bin: a secret found there went in clear. --listen ADDRESS takes another
// numeric address, IPv6 too, on a real socket outside socket_wrapper.
//
//   popserver --dir DIR --script FILE [--timeout S] [TLS...]
//   popserver --dir DIR --maildrop FOLDER [--user U] [--pass P] [--sessions N] [TLS...]
//             [faults...]
//
// TLS: --cert FILE --key FILE give the server's certificate (a PEM chain, leaf first) and key;
// --tls-implicit then runs the server handshake on every connection before anything else
// (POP3 over TLS, port 995 style), in both modes. --tls-max 1.2 (or 1.1) offers no newer
// version than that. Each handshake appends "sni NAME" (or "sni none") to DIR/tls.txt: the
// host name the client sent; a client's close_notify appends "close_notify".
//
// Script mode: one step per line of FILE ('#' lines and empty lines are skipped). TEXT takes
// the escapes \r \n \t \a \0 \xHH \\. The first step that talks waits for a client; after a
// close the next such step waits for the next client, so one script can cover several cycles.
//   send TEXT            sends TEXT and CR LF
//   send-raw TEXT        sends TEXT as it is (no line end added)
//   send-lines N TEXT    sends N lines, each TEXT with "{n}" replaced by its number from 1
//                        (a listing of a million messages in one step)
//   message FILE         sends the file's lines (LF or CR LF ended) dot-stuffed, each with
//                        CR LF, then ".\r\n" (RFC 1939 section 3); FILE relative to the script
//   expect TEXT          reads one line; it must equal TEXT exactly, without its LF (a CR sent
//                        before the LF is part of the line: "expect hello\r")
//   expect-any           reads one line, whatever it holds
//   expect-until TEXT    reads lines until one equals TEXT
//   expect-close         reads (and records) until the client closes the connection
//   silent               sends nothing more; reads until the client closes the connection
//   close                closes the connection
//   close-mid-line TEXT  sends TEXT with no line end, then closes
//   wait MS              sleeps MS milliseconds
//   tls-start            runs the server handshake on this connection (after a step such as
//                        "send +OK Begin TLS"); from here on every step talks through TLS.
//                        Unmet when the handshake fails or bytes came before it
//   tls-refused          runs the server handshake, which the client must abort (a
//                        certificate it refuses); then closes the connection
//   tls-cut              reads the client's first TLS record (the ClientHello), then closes
//   send-wire TEXT       sends TEXT straight onto the connection, outside TLS: a forged or
//                        broken record in the middle of a session
// Under TLS, "close" sends close_notify first; "close-mid-line" sends none (a cut).
// At the end DIR/result.txt holds "met" or "unmet: line N (step): what happened"; the exit
// code is 0 when met, 1 otherwise. Every wait for a client or a line gives up after --timeout
// seconds (60).
//
// Maildrop mode: an RFC 1939 server for the maildrop FOLDER, whose regular files are the
// messages 1 to n in the order of their names (use names that sort, like "01.txt").
// Greeting "+OK POP3 server ready" (--greeting TEXT); USER any name, PASS right only for
// --user/--pass (default alice/secret); STAT and LIST count octets with CR LF line ends before
// stuffing; RETR n sends message n dot-stuffed with CR LF; DELE n marks it, RSET clears the
// marks, NOOP; QUIT answers "+OK bye" and only then removes the marked files, so a session that
// ends any other way deletes nothing; "XTND XMIT" answers "+OK ...", reads the message up to
// its dot line and stores it unstuffed, line ends as received, as OUTBOX/xmit-001.txt,
// xmit-002.txt, ... (--store OUTBOX, default DIR/outbox), then answers "+OK message accepted".
// CAPA (RFC 2449, before or after login) lists USER, TOP, UIDL and PIPELINING; --no-top,
// --no-uidl and --no-pipelining leave one out, and a command left out is refused. TOP n m
// sends the header, the blank line and m lines of the body. UIDL and UIDL n give each message
// the name of its file as its unique id (characters outside '!' to '~' as '_'), so an id
// stays while its file stays; with --uid-salt the ids of session K begin "sK-", so they
// change from one session to the next; with --reused-uids message n has the id "mn" in every
// session, so a message delivered after others were deleted gets one of their ids (a server
// whose ids come from a counter that starts again, or from a hash).
// With --cert and --key, CAPA lists STLS too until TLS is on, and STLS (RFC 2595) before
// the login answers "+OK Begin TLS negotiation" and runs the server handshake; a failed one ends
// the session as "tls failed: REASON". Without them STLS is refused like any unknown command.
// Commands are matched without regard to case and may end in LF or CR LF. It serves one
// session after another until killed, or N sessions with --sessions N; after each session it
// appends "session K: quit, deleted D" (or "dropped", "cut", "silenced", "quit refused",
// "timed out") to DIR/sessions.txt, after "session K: N" to DIR/inflight.txt (--inflight
// FILE): N is the most commands that were in flight at once, that is the command being
// answered and those that had come in after it before its answer went out (1 for a client
// that waits for each answer, 0 for a session without commands). The count sees what has
// reached the server, so a pipelining client may show fewer than it sent ahead.
// Login modes: --login-delay N lists "LOGIN-DELAY N" in CAPA (RFC 2449 section 6.5) and
// answers a right PASS less than N seconds after the last accepted one with "-ERR
// [LOGIN-DELAY] ..." (the session's line in sessions.txt then ends "(login refused:
// LOGIN-DELAY)"). --utf8 lists UTF8 in CAPA (RFC 6856) and takes the command UTF8 before the
// login ("+OK"); a client that did not send it gets each message whose header holds a byte
// beyond ASCII as a short notice ("Subject: Cannot display Unicode content"), in STAT, LIST,
// TOP and RETR alike. --refuse-utf8 lists UTF8 but answers the command with -ERR.
// Faults (every session, or the first only with --faults-once):
//   --cut-after-lines N     closes the connection instead of sending line N+1 (greeting = 1)
//   --silent-after-lines N  stops answering after N lines, keeps the connection open
//   --silent-at WHAT        the same from a point: "handshake" (with --tls-implicit the client's
//                           hello is never answered), "greeting" (none is sent), or a command
//                           ("capa", "pass", "stat", "dele", ...) that gets no answer
//   --silent-in-retr K      stops answering in the middle of a line half-way through message
//                           K's text
//                           Each silencing appends "session K: silent" to DIR/silent.txt at once
//   --cut-in-retr K         closes in the middle of a line of message K's text
//   --refuse-pass TEXT      answers PASS with "-ERR TEXT" (a response code such as
//                           "[IN-USE] Mailbox is locked"), whatever the password
//   --refuse-retr K, --refuse-dele K (or "all"), --refuse-stat, --refuse-user,
//   --refuse-quit, --refuse-xmit, --refuse-message (answers -ERR after the dot line)
//   --refuse-capa, --refuse-uidl (listed in CAPA, answered -ERR)
//   --repeat-uid K          message K has the unique id of message K-1
//   --long-uid K            message K has a unique id of 71 characters (RFC 1939: 1 to 70)
//   --unstuffed-retr K      message K's lines that begin with "." go out without the extra dot
//   --unstuffed-top K       the same in the answer to TOP K: a header line "." ends it early,
//                           and the header lines after it (a forged "+OK ..." among them) are
//                           read as the answers to the commands that follow
//   --announce-more K       the RETR answer of message K announces 100 octets more than it sends
//   --drop-pipelined        commands that arrived behind the one being read are thrown away
//                           (a server that lists PIPELINING but keeps one command per segment)
//   --small-buffers         the smallest socket buffers, 256 bytes per read and at most about
//                           2 KB read ahead of the command answered, so a client that sends
//                           more than that without reading blocks both sides
#pragma once

#include "tests/support/process.h"
#include "tests/support/serverprocess.h"

#include <string>
#include <sys/types.h>
#include <vector>

// socketWrapperEnv (tests/support/serverprocess.h): the environment of the socket_wrapper
// network of `dir`, for the server and the client.
std::vector<std::string> popserverEnv(const std::string& dir,
                                      const std::vector<std::string>& preloads = {});

// popserverEnv(dir, preloads) with what a quorbel run in `dir` needs besides: its lock folder
// dir/run and its QUORBEL folder (the trace).
std::vector<std::string> quorbelClientEnv(const std::string& dir,
                                          const std::vector<std::string>& preloads = {});

// Path of the built popserver program (build/<preset>/tests/servers/popserver).
std::string popserverProgram();

// The socket file that shows the server of `dir` listening on `port` (socketWrapperFile).
std::string popserverSocketFile(const std::string& dir, int port = 110);

// Starts `popserver --dir dir args...` with popserverEnv(dir) and `env` after it, its output
// in dir/popserver.out and dir/popserver.err, and waits until it listens on the port given by
// "--port" (110). Returns its pid, or -1 (after stopping it) when it did not come up within 10
// seconds.
pid_t startPopServer(const std::string& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});

// Waits for a server that ends by itself (script mode, --sessions); kills it by its pid after
// `timeoutSeconds`.
ProcessResult waitPopServer(pid_t pid, int timeoutSeconds = 30);

// Ends a server by its pid (SIGTERM, then SIGKILL after 5 seconds) and reaps it
// (stopServerProcess).
void stopPopServer(pid_t pid);

// The client's run of `argv` (argv[0] a path) in the socket_wrapper network of `dir`, with the
// extra environment `env`.
ProcessResult runPopClient(const std::string& dir, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env = {}, int timeoutSeconds = 60);

// DIR/result.txt of a script run ("met\n" when the script was met).
std::string popserverResult(const std::string& dir);
// DIR/received.bin: every byte the server received.
std::string popserverReceived(const std::string& dir);
// DIR/wire.bin: every byte the server received as it came over the connection.
std::string popserverWire(const std::string& dir);
// DIR/sessions.txt of the maildrop mode.
std::string popserverSessions(const std::string& dir);
// DIR/silent.txt of the maildrop mode: "session N: silent" for each session a fault silenced.
std::string popserverSilenced(const std::string& dir);
// DIR/inflight.txt of the maildrop mode: "session N: M", M the most commands waiting at once.
std::string popserverInFlight(const std::string& dir);
// DIR/retrinflight.txt of the maildrop mode: as many of them RETRs.
std::string popserverRetrsInFlight(const std::string& dir);
