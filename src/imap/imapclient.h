// imap/imapclient.h — one IMAP session's client: the connection, the session's state, what the
// server said it can do, and the tagged commands queued and in flight, each with what it awaits
// and what becomes of its answer. The second client of the shape POP's has: one state enum
// changed through one traced function, a queue the client sends from as its rules allow, errors
// of its own that only the program turns into exit codes.
//
// The caller enqueues commands (imapEnqueue) and pulls events (imapNext): a FETCH response
// whole (its message text streamed to the caller's sink before it), a command done, a new
// message announced. Texts go to the sink as they arrive, so a literal of any size costs no
// memory here.
#pragma once

#include "imap/imapcapability.h"
#include "imap/imapdata.h"
#include "net/connect.h"
#include "net/neterror.h"
#include "platform/secret.h"
#include "sasl/mechanism.h"

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

struct LineConnection;

// The session's state (RFC 9051 section 3, and the steps between).
enum class ImapState {
    closed,           // no connection
    greeting,         // connected, the greeting awaited
    notAuthenticated, // greeted; STARTTLS and the login go here
    authenticating,   // LOGIN or AUTHENTICATE in flight
    authenticated,    // logged in, no mailbox selected
    selected,         // a mailbox selected (or examined)
    idling,           // IDLE accepted: only DONE may be sent
    loggingOut,       // LOGOUT sent, or the server said BYE
};

const char* imapStateName(ImapState state);

// What went wrong in a session, in the client's own terms; app/ turns it into an exit code.
enum class ImapFailure {
    none,
    net,           // the connection or TLS failed: `net` says how, in net/'s words
    bounds,        // a response beyond the reader's bounds (line, literal, nesting, items)
    malformed,     // a response outside IMAP's grammar, or one that answers nothing sent
    bye,           // the server ended the session with BYE (`serverText`)
    refused,       // a command answered NO or BAD (`command`, `status`, `code`, `serverText`)
    tlsNotOffered, // imap:// and the server offers no STARTTLS, or greets as logged in (PREAUTH)
                   // before TLS: nothing was sent
    tlsInjection,  // bytes came behind the STARTTLS answer before TLS began
    noLogin,       // no login both sides speak (LOGINDISABLED and no mechanism, --auth not
                   // offered, a name or secret LOGIN cannot carry)
    noUidValidity, // SELECT's answer gave no UIDVALIDITY: UIDs cannot be trusted
    mailboxName,   // the mailbox name cannot be sent
};

// The commands the client speaks.
enum class ImapCommandKind {
    capability,
    starttls,
    login,
    authenticate,
    enable,
    select,
    examine,
    fetch,  // UID FETCH of items (a listing, texts, headers)
    search, // UID SEARCH
    store,  // UID STORE
    expunge,
    uidExpunge,
    noop,
    idle,
    logout,
};

// The words of a command in messages: "LOGIN", "UID FETCH".
const char* imapCommandName(ImapCommandKind kind);

struct ImapError {
    ImapFailure kind = ImapFailure::none;
    ImapCommandKind command = ImapCommandKind::noop; // refused: the command answered
    ImapStatus status = ImapStatus::none;            // refused: NO or BAD
    ImapCode code;                                   // refused, bye: the response code
    std::string serverText; // refused, bye: the server's text as sent (shown only filtered)
    std::string words;      // what failed, a sentence for the user without a line end; any
                            // outside bytes in it already shown through platform/termtext
    NetError net;           // net, tlsInjection: net/'s record of the failure
};

// One part of a command that goes out in one send: its text and, after it, a secret sent
// through the one secret path (traced as a mask). A part ending in a synchronizing literal
// ("{n}") waits for the server's "+" before the next part goes.
struct ImapPart {
    std::string text;
    Secret secret;
};

// A command: its words, what it awaits, and what became of it.
struct ImapCommand {
    ImapCommandKind kind = ImapCommandKind::noop;
    std::uint32_t id = 0;   // its tag's number: the tag is "q" and the number
    std::vector<ImapPart> parts;
    // A barrier goes out only when nothing else is in flight and nothing goes after it until it
    // is done (or, for IDLE, accepted): it talks through continuations (AUTHENTICATE, IDLE, a
    // synchronizing literal) or changes what later commands mean (STARTTLS, SELECT, LOGIN).
    bool barrier = false;
    // AUTHENTICATE: the answers to the server's challenges after the initial response, and the
    // mechanism's cancel answer for a challenge after the last (its error report).
    SaslAnswers answers;
    std::string cancel;

    // The client's own, as the command goes.
    std::size_t partsSent = 0;
    std::size_t answersSent = 0;
    bool cancelled = false;
    std::string reason;                  // AUTHENTICATE: the error report decoded, if any
    bool done = false;
    ImapStatus status = ImapStatus::none; // its tagged answer
    ImapCode code;
    std::string text;
    std::vector<std::uint32_t> found; // search: the numbers of its SEARCH answers
};

// What the selected mailbox is, as the server tells.
struct ImapMailbox {
    bool selected = false;
    bool readOnly = false;
    std::uint32_t exists = 0;
    bool hasUidValidity = false;
    std::uint32_t uidValidity = 0;
    std::uint32_t uidNext = 0; // 0: not told
};

// Where the message texts of FETCH responses go as they arrive: begin with the text's size,
// its bytes in pieces, end once the text is whole; the FETCH response it came in follows as an
// event (its UID certain only then). Unset functions drop the text.
struct ImapTextSink {
    void* context = nullptr;
    void (*begin)(void* context, const ImapBodyStart& body) = nullptr;
    void (*bytes)(void* context, std::string_view bytes) = nullptr;
    void (*end)(void* context) = nullptr;
};

struct ImapClient {
    LineConnection* conn = nullptr; // the run's line connection (the caller's)
    ServerConnection server;        // the socket and the TLS session over it
    ImapState state = ImapState::closed;
    ImapCapabilities caps;
    bool utf8Accepted = false; // ENABLE UTF8=ACCEPT was taken
    ImapMailbox mailbox;
    ImapParser parser;
    std::deque<ImapCommand> commands; // queued and in flight, in the order given
    std::size_t window = 0;           // commands in flight at most (0: kImapCommandsInFlight)
    std::uint32_t nextId = 1;
    ImapTextSink sink;
    bool textOpen = false;      // a text is going to the sink
    std::vector<std::string> alerts; // [ALERT] texts not yet shown (the caller shows them)
    bool arrived = false; // the server announced more messages (EXISTS) since the last listing
    ImapError failure;        // the first failure: once set, the session speaks no more
    std::string byeText;        // the server's BYE, when one came
};

// Changes the state, tracing "IMAP: old -> new". The one way the state changes.
void imapSetState(ImapClient& client, ImapState state);

// Adds a command to the queue (its id given here) and returns that id. Nothing is sent yet.
std::uint32_t imapEnqueue(ImapClient& client, ImapCommand command);

// A command of one part of plain words (no secret, no literal).
ImapCommand imapCommand(ImapCommandKind kind, std::string words, bool barrier = false);

enum class ImapClientEventKind {
    idle,    // nothing queued and nothing in flight: the caller may enqueue or stop
    fetched, // a FETCH response, whole: `fetch` (a text it held went to the sink before)
    done,    // a command is answered: `command` (still in the queue until imapForget)
    exists,  // the mailbox holds `exists` messages now (more than before: new mail)
    failed,  // the session failed: client.failure says how; nothing more comes
};

struct ImapClientEvent {
    ImapClientEventKind kind = ImapClientEventKind::idle;
    const ImapFetch* fetch = nullptr;     // fetched; valid until the next call
    const ImapCommand* command = nullptr; // done; valid until imapForget or the next enqueue
};

// Sends what the queue and the window let go, reads and handles responses, and returns the
// next event for the caller. Untagged data is taken into the client (capabilities, the
// mailbox's counts and codes, SEARCH results into their command, alerts) and the texts of
// FETCH responses go to the sink. Returns failed once client.failure is set.
ImapClientEvent imapNext(ImapClient& client);

// Runs until command `id` is done (every event before it handled as imapNext does, FETCH
// responses and texts passed to the sink and dropped as events). Returns the command, or
// nullptr after a failure (client.failure).
const ImapCommand* imapRunUntilDone(ImapClient& client, std::uint32_t id);

// The command of `id` while it is queued, or nullptr.
const ImapCommand* imapFind(const ImapClient& client, std::uint32_t id);

// Drops a done command from the queue.
void imapForget(ImapClient& client, std::uint32_t id);

// Commands queued or in flight that are not done.
std::size_t imapPending(const ImapClient& client);

// Sets `client.failure` to a refusal of `command` (its status, code and text) with `words`
// before the server's text, unless a failure is set already. Returns false, for the caller's
// return.
bool imapFailRefused(ImapClient& client, const ImapCommand& command, const std::string& words);

// Sets `client.failure` to `kind` with `words`, unless one is set already. Returns false.
bool imapFail(ImapClient& client, ImapFailure kind, const std::string& words);

// Ends the session's connection: TLS and the socket, nothing more said; the state is closed.
void imapDrop(ImapClient& client);
