// pop/client.h — one POP session's dialogue, owned by one record: the line connection, the
// session's state, the capabilities learned at login, the queue of commands and their answers
// in order, and the QUIT.
//
// The caller enqueues commands and takes the answers as they come: the status line, then what
// its command awaits (a listing line by line, a text piece by piece with the server's
// dot-stuffing undone). The client sends what its window holds: one command at a time where
// the server does not pipeline, many where it does (RFC 2449), through the one code path. Every
// answer is read in full, whatever the caller takes of it, so the dialogue never falls behind.
// A transport failure is said once (report/) as the client meets it and closes the dialogue.
#pragma once

#include "net/connect.h"
#include "net/dotfilter.h"
#include "net/lineconnection.h"
#include "pop/capa.h"
#include "pop/poperror.h"
#include "pop/popreply.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

// Where the session stands (RFC 1939's states, and ours for a dialogue in doubt). It changes only
// through popClientSetState, which traces every change.
enum class PopState {
    closed,      // no connection, or one that may no longer be spoken to
    greeting,    // connected: the sign-on line is awaited
    authorizing, // CAPA, STLS, UTF8 and the login (the AUTHORIZATION state)
    inStep,      // logged in, every answer matched to its command (TRANSACTION)
    proving,     // an answer may not have been what its command asked for: what is in flight is
                 // read and passed over, and NOOP proves the dialogue in step again; QUIT may go
    quitting,    // QUIT sent: its answer says whether the DELEs take effect (UPDATE)
};

// The state's name in the trace.
const char* popStateName(PopState state);

// What a command's answer holds after its status line, when that line is "+OK".
enum class PopAwaits {
    status,  // nothing: USER, PASS, STAT, DELE, NOOP, QUIT...
    listing, // lines up to the end line: CAPA, UIDL, LIST
    text,    // a message text up to the end line: RETR, TOP
};

// One command: its words, or the part of them shown before a secret that goes out through the
// one secret path (traced as a mask; the secret must outlive the command's send), what its
// answer holds, and the message it names.
struct PopCommand {
    std::string words;
    std::string_view secret;
    PopAwaits awaits = PopAwaits::status;
    std::int32_t number = 0; // RETR, DELE, TOP: the message; 0 for none
};

// A command whose answer is a status line alone, or holds `awaits` after "+OK", naming message
// `number`; one whose words end with a secret.
PopCommand popCommand(std::string words, PopAwaits awaits = PopAwaits::status,
                      std::int32_t number = 0);
PopCommand popSecretCommand(std::string shown, std::string_view secret);

// The answer being read: its command and its status line.
struct PopAnswer {
    PopCommand command;
    const char* reply = nullptr; // the status line; valid until the client reads again
    PopReplyKind kind = PopReplyKind::other;
};

// A piece of a text answer.
struct PopTextPiece {
    std::string_view bytes; // text of one line, the server's stuffing dot taken off
    bool lineEnded = false; // the last piece of its line
    std::size_t wire = 0; // what it took on the wire: its bytes, a stuffing dot, a line end as two
    bool ended = false;   // the end line came: no bytes, the answer is over
};

struct PopClient {
    LineConnection* conn = nullptr;
    ServerConnection server; // the socket, and TLS over it once started
    PopState state = PopState::closed;
    std::string greeting;            // the sign-on line, for APOP's time stamp
    PopCapabilities capa;            // what CAPA said (under TLS where STLS started it)
    bool capaAsked = false;          // CAPA was asked in this session
    int window = 1;                  // commands in flight at most
    bool lockstep = false;           // one command at a time, whatever CAPA says
    // The commands that went with the login (sessionOpen's `ahead`), still in flight after it:
    // their answers come first.
    std::size_t sentWithLogin = 0;
    std::deque<PopCommand> queued;   // enqueued, not yet sent
    std::deque<PopCommand> inFlight; // sent: their answers come in this order
    int textsInFlight = 0;           // of those, the ones that await a text
    // The answer whose listing or text is being read, and where its lines stand.
    bool inAnswer = false;
    PopAwaits answerHolds = PopAwaits::status;
    DotUndo undo;
    // The transport failure that closed the dialogue (said when met, unless `holdFailure`:
    // then `failureUnsaid`, for the caller to say or to fall back from), and whether a status
    // line was awaited then.
    PopError failure;
    bool failedAwaitingStatus = false;
    bool holdFailure = false;
    bool failureUnsaid = false;
};

// A client over `conn` (the caller's, for the whole run), with nothing sent and no connection.
void popClientInit(PopClient& client, LineConnection& conn);

// Changes the session's state, tracing "POP session: OLD -> NEW".
void popClientSetState(PopClient& client, PopState state);

// The window by what CAPA said: kPopWindow where the server lists PIPELINING, else one (and one
// once the client goes one command at a time).
void popClientLearnCapa(PopClient& client, const PopCapabilities& capa);

// One command at a time from now on, whatever CAPA said or says (an account whose server left
// commands sent ahead unanswered, a dialogue proven in step again).
void popClientOneAtATime(PopClient& client);

// Says the transport failure held back while `holdFailure` was set, if any.
void popClientSayFailure(PopClient& client);

// Adds `command` to the queue; it goes out when the window has room for it.
void popClientEnqueue(PopClient& client, PopCommand command);

// True while one more command would be sent at once: the queued and the in flight together are
// fewer than the window.
bool popClientHasRoom(const PopClient& client);

// Commands sent or queued whose answers have not been read.
std::size_t popClientPending(const PopClient& client);

// Sends the queued commands the window has room for, in one write. Returns false after a
// transport failure (said; the dialogue is closed).
bool popClientSend(PopClient& client);

// The status line of the next answer, in the order the commands went: what is queued is sent
// first as far as the window lets it, and what is left of the answer before is read and passed
// over. Returns false after a transport failure (said; closed), or when nothing is awaited
// (`client.failure` then empty).
bool popClientNext(PopClient& client, PopAnswer& answer);

// The next line of the listing being read, dot-stuffing undone; `ended` at its end line. Returns
// false after a transport failure (said; closed).
bool popClientLine(PopClient& client, std::string_view& line, bool& ended);

// The next piece of the text being read. Returns false after a transport failure (said; closed).
// Inline: it runs for every line of every message text.
bool popClientPiece(PopClient& client, PopTextPiece& piece);

// The transport failed while the text was read: said, and the dialogue closed. Returns false.
bool popClientFailed(PopClient& client);

inline bool popClientPiece(PopClient& client, PopTextPiece& piece) {
    piece.ended = !client.inAnswer;
    if (piece.ended) {
        piece.bytes = {};
        piece.wire = 0;
        return true;
    }
    if (!lineReadPiece(*client.conn, piece.bytes, piece.lineEnded)) {
        return popClientFailed(client);
    }
    piece.wire = piece.bytes.size() + (piece.lineEnded ? 2 : 0);
    piece.ended = !dotUndoPiece(client.undo, piece.bytes, piece.lineEnded);
    client.inAnswer = !piece.ended;
    return true;
}

// The caller takes the status line just read as a "+OK" (CAPA takes any "+"): what its command
// awaits is read next.
void popClientBodyFollows(PopClient& client);

// The answer being read is taken as over where it stands: its end cannot be found (a text that
// runs on past its size, out of step), so nothing more of it is read, and the dialogue is in
// doubt (proving).
void popClientAbandon(PopClient& client);

// Reads and passes over what is left of the answer being read. Returns false after a transport
// failure (said; closed).
bool popClientSkip(PopClient& client);

// True when bytes wait that no command in flight asked for: checked after the last answer.
bool popClientUnasked(const PopClient& client);

// Before another command, after the answer to `after`: nothing may wait unasked, or every answer
// from here on would be one behind. Returns no failure, or protocol (said).
PopError popClientNothingMore(PopClient& client, const char* after);

// The answer to `what` is no status line (popReplyKind other) where one was awaited before the
// transaction: said, and nothing more is sent. Returns protocol.
PopError popClientOutOfStep(PopClient& client, const char* what);

// Sends `command` alone and reads its status line: the exchange of the login's steps.
bool popClientExchange(PopClient& client, PopCommand command, PopAnswer& answer);

// The dialogue can no longer be trusted (an answer that answers no command, a count that cannot
// be believed): nothing more is sent, not even QUIT.
void popClientGiveUp(PopClient& client);

// The QUIT goes out behind the commands in flight, with the last of them, as far as the window
// has room (RFC 2449): popClientQuit then reads its answer.
void popClientQuitAhead(PopClient& client);

// Ends the dialogue where it is in step (or proving): what is still in flight is read and passed
// over, then QUIT's answer (the QUIT sent first unless it went ahead). `answered` is true when the
// server answered it with +OK: the DELEs it accepted take effect. Returns no failure, the QUIT's
// refusal (quitRefused, said by the program), or a transport failure (said). A dialogue that is
// closed sends nothing.
PopError popClientQuit(PopClient& client, bool& answered);

// Ends TLS and closes the socket, saying nothing more.
void popClientDrop(PopClient& client);
