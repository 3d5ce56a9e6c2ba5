// imap/imapclient.cpp — the IMAP client's queue, its sends, and the responses it reads.
#include "imap/imapclient.h"

#include "imap/imapfields.h"
#include "imap/imapresponse.h"
#include "net/lineconnection.h"
#include "platform/termtext.h"
#include "platform/wakesignal.h"
#include "sasl/authcodec.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <string>
#include <utility>

namespace {

// The tag is derived from the id alone, id 7 giving "q7", so sending and matching an answer must
// both go through here.
std::string tagOf(std::uint32_t id) {
    return "q" + std::to_string(id);
}

// Holds from the first part sent until the tagged answer, so a command whose later parts still
// wait for a "+" counts too.
bool inFlight(const ImapCommand& c) {
    return c.partsSent > 0 && !c.done;
}

// Looks only at commands in flight. The tag of a command that is still queued or already answered
// gives null, which takeResponse treats as a malformed session.
ImapCommand* commandOfTag(ImapClient& client, std::string_view tag) {
    for (ImapCommand& c : client.commands) {
        if (inFlight(c) && tagOf(c.id) == tag) {
            return &c;
        }
    }
    return nullptr;
}

// The in-flight command a continuation is for: the barrier alone in flight.
ImapCommand* continuationOwner(ImapClient& client) {
    // refill sends a barrier only when nothing else is in flight and holds back all that follows
    // it, so the first match is the only one.
    for (ImapCommand& c : client.commands) {
        if (inFlight(c) && c.barrier) {
            return &c;
        }
    }
    return nullptr;
}

// A window of 0 stands for the default.
std::size_t windowOf(const ImapClient& client) {
    return client.window > 0 ? client.window : kImapCommandsInFlight;
}

// The connection failed (`conn.failure` says how); after a BYE the close was the server's word.
bool failNet(ImapClient& client) {
    // The first failure is kept, since later ones are mostly its consequences. The result is false
    // in both cases, so callers can write `sent || failNet(client)`.
    if (client.failure.kind != ImapFailure::none) {
        return false;
    }
    client.failure.kind = ImapFailure::net;
    client.failure.net = client.conn->failure;
    dbgTrace("IMAP failure: the connection (%s)\n", client.conn->failure.traced.c_str());
    return false;
}

// Sends part `at` of `c`: its text with the tag before the first, and its secret after it.
bool sendPart(ImapClient& client, ImapCommand& c, std::size_t at) {
    ImapPart& part = c.parts[at];
    std::string text = at == 0 ? tagOf(c.id) + " " + part.text : part.text;
    bool sent = part.secret.empty() ? lineSendLines(*client.conn, {text})
                                    : lineSendSecret(*client.conn, text, part.secret.text());
    // The secret is wiped whether or not the send worked, so a part can go out only once.
    // partsSent moves on in both cases too, which keeps refill from taking the command for an
    // unsent one.
    part.secret.wipe();
    c.partsSent = at + 1;
    return sent || failNet(client);
}

// Sends what may go now, in the order given: up to the window, a barrier only alone, nothing
// behind a barrier in flight or while idling. Plain commands that go together go in one send.
bool refill(ImapClient& client) {
    // While idling this returns true without sending: holding back is no failure. False means that
    // the client has failed.
    if (client.state == ImapState::idling || client.failure.kind != ImapFailure::none) {
        return client.failure.kind == ImapFailure::none;
    }
    // Commands sent by earlier calls still fill the window. A barrier among them ends the call at
    // once, as nothing may go behind it until its tagged answer is in.
    std::size_t flying = 0;
    for (const ImapCommand& c : client.commands) {
        if (inFlight(c)) {
            if (c.barrier) {
                return true;
            }
            ++flying;
        }
    }
    std::vector<std::string> lines;
    std::vector<ImapCommand*> batch;
    // Sends the collected lines as one and only then marks their commands as sent. `lines` and
    // `batch` run in step and are emptied together. With nothing collected it does nothing and
    // returns true.
    auto flush = [&]() {
        if (lines.empty()) {
            return true;
        }
        bool sent = lineSendLines(*client.conn, lines);
        for (ImapCommand* c : batch) {
            c->partsSent = 1;
        }
        lines.clear();
        batch.clear();
        return sent || failNet(client);
    };
    for (ImapCommand& c : client.commands) {
        if (c.done || c.partsSent > 0) {
            continue;
        }
        // Stopping here, instead of skipping to a later command, keeps the queue's order. With a
        // window of 4 and two in flight, the next two plain commands are collected and the fifth
        // waits. A barrier also waits for lines collected in this very call, not just for those
        // already in flight.
        if (flying >= windowOf(client) || (c.barrier && (flying > 0 || !lines.empty()))) {
            break;
        }
        // A command with a secret or with several parts cannot join the batch, as sendPart handles
        // its parts one by one. What was collected before it is flushed first, so the server sees
        // the commands in queue order.
        if (c.barrier || !c.parts[0].secret.empty() || c.parts.size() > 1) {
            if (!flush()) {
                return false;
            }
            bool sent = sendPart(client, c, 0);
            // Ends the call after this one command. Whatever follows it is looked at again by the
            // next refill, which imapNext runs on each round.
            return sent;
        }
        lines.push_back(tagOf(c.id) + " " + c.parts[0].text);
        batch.push_back(&c);
        ++flying;
    }
    // Sends the plain commands still collected when the loop ran out or stopped at the window or a
    // barrier.
    return flush();
}

// A response in the trace: its kind and the words a reader of the trace needs, never a
// message text (the bodies are counted only).
void traceResponse(const ImapResponse& r) {
    switch (r.kind) {
    case ImapResponseKind::tagged:
    case ImapResponseKind::status:
        dbgTrace("Received: \"%s %s%s%s%s %s\"\n",
                 r.kind == ImapResponseKind::tagged ? r.tag.c_str() : "*",
                 imapStatusWord(r.status),
                 r.code.kind == ImapCodeKind::none ? "" : " [", r.code.name.c_str(),
                 r.code.kind == ImapCodeKind::none ? "" : "]", termShown(r.text).c_str());
        break;
    case ImapResponseKind::continuation:
        // Only the length is traced, as the text of a continuation can be a SASL challenge.
        dbgTrace("Received: \"+ ...\" (%zu octets)\n", r.text.size());
        break;
    case ImapResponseKind::fetch:
        dbgTrace("Received: \"* %u FETCH\" UID %u%s RFC822.SIZE %llu, %zu text(s)\n",
                 r.fetch.sequence, r.fetch.uid, r.fetch.hasUid ? "" : " (none)",
                 static_cast<unsigned long long>(r.fetch.size), r.fetch.bodies.size());
        break;
    case ImapResponseKind::exists:
    case ImapResponseKind::expunge:
    case ImapResponseKind::recent:
        dbgTrace("Received: \"* %u %s\"\n", r.number,
                 r.kind == ImapResponseKind::exists    ? "EXISTS"
                 : r.kind == ImapResponseKind::expunge ? "EXPUNGE"
                                                       : "RECENT");
        break;
    case ImapResponseKind::search:
        dbgTrace("Received: \"* SEARCH\" with %zu number(s)\n", r.numbers.size());
        break;
    default:
        dbgTrace("Received: an untagged response (%s)\n",
                 r.kind == ImapResponseKind::capability ? "CAPABILITY"
                 : r.kind == ImapResponseKind::enabled  ? "ENABLED"
                 : r.kind == ImapResponseKind::flags    ? "FLAGS"
                                                        : r.name.c_str());
        break;
    }
}

// The codes of a status response that tell about the session or the mailbox.
void takeCode(ImapClient& client, const ImapCode& code, const std::string& text) {
    switch (code.kind) {
    case ImapCodeKind::capability:
        // The new list replaces the old one whole, so a capability that the server no longer names
        // is gone.
        client.caps = imapCapabilitiesRead(code.words);
        break;
    case ImapCodeKind::uidValidity:
        // The flag tells a value the server has given from the default.
        client.mailbox.hasUidValidity = true;
        client.mailbox.uidValidity = static_cast<std::uint32_t>(code.number);
        break;
    case ImapCodeKind::uidNext:
        client.mailbox.uidNext = static_cast<std::uint32_t>(code.number);
        break;
    case ImapCodeKind::alert:
        // RFC 9051 section 7.1: the text must be shown to the user.
        client.alerts.push_back(text);
        break;
    default:
        break;
    }
}

// A continuation ("+"): the next part of the barrier in flight, its next SASL answer, its
// cancel answer, or IDLE accepted. Returns false after a failure.
bool takeContinuation(ImapClient& client, const ImapResponse& r, bool& idling) {
    // The tests below run in a fixed order: unsent parts come first, for whatever kind of command,
    // then the meaning of a "+" for IDLE, then the SASL exchange. Each "+" moves the command on by
    // exactly one step.
    ImapCommand* c = continuationOwner(client);
    if (c == nullptr) {
        return imapFail(client, ImapFailure::malformed,
                        "The server asks for more (\"+\") where nothing was sent that waits for "
                        "it - it does not speak IMAP as expected here");
    }
    // partsSent is also the index of the next part: with three parts, the first "+" sends parts[1]
    // and the second parts[2].
    if (c->partsSent < c->parts.size()) {
        return sendPart(client, *c, c->partsSent);
    }
    if (c->kind == ImapCommandKind::idle) {
        imapSetState(client, ImapState::idling);
        // Reaches imapNext as `settled`, so the caller gets control back as soon as IDLE is
        // accepted.
        idling = true;
        return true;
    }
    if (c->kind != ImapCommandKind::authenticate) {
        return imapFail(client, ImapFailure::malformed,
                        std::string("The server asks for more (\"+\") in answer to ") +
                            imapCommandName(c->kind) +
                            " - it does not speak IMAP as expected here");
    }
    bool sent = true;
    // One answer goes out per "+". With two answers, the first two continuations send them, a
    // third gets the cancel line, and a fourth is a failure.
    if (c->answersSent < c->answers.size()) {
        // Every answer is sent masked: the user name of LOGIN too, which costs nothing.
        sent = lineSendSecret(*client.conn, "", c->answers[c->answersSent].text());
        c->answers[c->answersSent].wipe();
        ++c->answersSent;
    } else if (!c->cancelled) {
        // A challenge after the last answer is the server's error report (the OAuth2
        // mechanisms send their reason so, in base64 JSON): it gets the cancel answer, and the
        // NO that follows is the refusal.
        c->cancelled = true;
        if (!base64Decode(r.text, c->reason)) {
            // A reason that is not valid base64 is left empty, so that no half-decoded text is
            // kept.
            c->reason.clear();
        }
        sent = lineSendLines(*client.conn, {c->cancel});
    } else {
        return imapFail(client, ImapFailure::malformed,
                        "The server goes on asking after the login was cancelled - it does not "
                        "speak SASL as expected here (try another --auth)");
    }
    return sent || failNet(client);
}

// Takes one whole response into the client. Returns true with `out` set when it is an event for
// the caller; sets `settled` when the caller may go on without more (the greeting read, IDLE
// accepted).
bool takeResponse(ImapClient& client, const ImapResponse& r, ImapClientEvent& out,
                  bool& settled) {
    traceResponse(r);
    // The first response must be a status response. Anything else points to a wrong host or port,
    // so it fails before it can change the client.
    if (client.state == ImapState::greeting && r.kind != ImapResponseKind::status) {
        imapFail(client, ImapFailure::malformed,
                 "The server's greeting is not an IMAP status response - check the server name "
                 "and port");
        return false;
    }
    switch (r.kind) {
    case ImapResponseKind::tagged: {
        ImapCommand* c = commandOfTag(client, r.tag);
        if (c == nullptr) {
            imapFail(client, ImapFailure::malformed,
                     "The server answered a command that was not sent (tag \"" +
                         termShown(r.tag) + "\") - it does not speak IMAP as expected here");
            return false;
        }
        takeCode(client, r.code, r.text);
        // The command stays in the queue with its result, for imapFind and the caller to read,
        // until imapForget removes it.
        c->done = true;
        c->status = r.status;
        c->code = r.code;
        c->text = r.text;
        // The tagged answer to IDLE ends idling. Without this change of state refill would go on
        // holding back each queued command.
        if (c->kind == ImapCommandKind::idle && client.state == ImapState::idling) {
            imapSetState(client, client.mailbox.selected ? ImapState::selected
                                                         : ImapState::authenticated);
        }
        out.kind = ImapClientEventKind::done;
        // Points at the queue entry itself, not at a copy, so it must not be used after imapForget
        // has removed that command.
        out.command = c;
        return true;
    }
    case ImapResponseKind::status:
        if (client.state == ImapState::greeting) {
            if (r.status == ImapStatus::ok || r.status == ImapStatus::preauth) {
                // A greeting may carry a CAPABILITY code; taking it here can spare a separate
                // command.
                takeCode(client, r.code, r.text);
                // PREAUTH means that the server already knows the user, so the session starts out
                // authenticated.
                imapSetState(client, r.status == ImapStatus::ok ? ImapState::notAuthenticated
                                                                : ImapState::authenticated);
                settled = true;
                return false;
            }
            if (r.status != ImapStatus::bye) {
                imapFail(client, ImapFailure::malformed,
                         "The server's greeting is neither OK, PREAUTH nor BYE - check the "
                         "server name and port");
                return false;
            }
        }
        if (r.status == ImapStatus::bye) {
            client.byeText = r.text.empty() ? "BYE" : r.text;
            // In loggingOut a BYE is the expected part of a LOGOUT: its text is kept, and the
            // tagged answer is still awaited.
            if (client.state != ImapState::loggingOut) {
                // Unasked: whatever is in flight gets no answer, and the session is over.
                imapFail(client, ImapFailure::bye,
                         (client.state == ImapState::greeting
                              ? "The server refused the session (\""
                              : "The server ended the session (\"") +
                             termShown(client.byeText) + "\")");
                // Comes after imapFail because the message above depends on whether the state is
                // still greeting.
                imapSetState(client, ImapState::loggingOut);
            }
            return false;
        }
        if (r.status == ImapStatus::preauth) {
            imapFail(client, ImapFailure::malformed,
                     "The server sent PREAUTH in the middle of the session - it does not speak "
                     "IMAP as expected here");
            return false;
        }
        // An untagged OK, NO or BAD settles no command; only its code is taken.
        takeCode(client, r.code, r.text);
        return false;
    case ImapResponseKind::continuation: {
        // The result can be ignored: a failure is recorded in client.failure, which imapNext
        // checks before it returns anything.
        takeContinuation(client, r, settled);
        return false;
    }
    case ImapResponseKind::capability:
        client.caps = imapCapabilitiesRead(r.words);
        return false;
    case ImapResponseKind::enabled:
        for (const std::string& word : r.words) {
            // Once true it stays true, so a later ENABLED without the word does not undo it.
            client.utf8Accepted = client.utf8Accepted || imapSameWord(word, "UTF8=ACCEPT");
        }
        return false;
    case ImapResponseKind::exists:
        out.kind = ImapClientEventKind::exists;
        // Only a higher count is an event: going from 5 to 7 is reported, a repeated 7 is not. The
        // old count has to be compared before it is overwritten below. `arrived` keeps the news
        // even if the caller passes over the event.
        settled = r.number > client.mailbox.exists;
        client.arrived = client.arrived || settled;
        client.mailbox.exists = r.number;
        return settled;
    case ImapResponseKind::expunge:
        // Each EXPUNGE lowers the count by one, stopping at zero. This matters for the arrival
        // test: after 5 drops to 4, an EXISTS of 5 is seen as a new message.
        client.mailbox.exists -= client.mailbox.exists > 0 ? 1 : 0;
        return false;
    case ImapResponseKind::search:
        // SEARCH answers carry no tag, so the numbers go to the first search in flight. They are
        // appended, as a server may spread its result over several responses.
        for (ImapCommand& c : client.commands) {
            if (inFlight(c) && c.kind == ImapCommandKind::search) {
                c.found.insert(c.found.end(), r.numbers.begin(), r.numbers.end());
                break;
            }
        }
        return false;
    case ImapResponseKind::fetch:
        out.kind = ImapClientEventKind::fetched;
        // Points into the parser's event, not at a copy, so the caller should be done with it
        // before calling imapNext again.
        out.fetch = &r.fetch;
        return true;
    default:
        return false; // FLAGS, RECENT, LIST, ... tell a receiver nothing it acts on
    }
}

// The greeting is awaited although no command asked for it. Commands still queued count as well as
// those in flight, so true means that reading on could only block for something unasked.
bool nothingAwaited(const ImapClient& client) {
    if (client.state == ImapState::greeting) {
        return false;
    }
    for (const ImapCommand& c : client.commands) {
        if (!c.done) {
            return false;
        }
    }
    return true;
}

// Bytes can lie in the line buffer or inside the TLS layer, where a wait on the socket would not
// see them. Both must be empty before imapNext hands an idling session back to wait.
bool bytesWaiting(const ImapClient& client) {
    return lineHasBuffered(*client.conn) || tlsHasPending(client.server.tls.get());
}

} // namespace

const char* imapStateName(ImapState state) {
    switch (state) {
    case ImapState::closed:
        return "closed";
    case ImapState::greeting:
        return "greeting";
    case ImapState::notAuthenticated:
        return "not authenticated";
    case ImapState::authenticating:
        return "authenticating";
    case ImapState::authenticated:
        return "authenticated";
    case ImapState::selected:
        return "selected";
    case ImapState::idling:
        return "idling";
    case ImapState::loggingOut:
        return "logging out";
    }
    return "?";
}

const char* imapCommandName(ImapCommandKind kind) {
    switch (kind) {
    case ImapCommandKind::capability:
        return "CAPABILITY";
    case ImapCommandKind::starttls:
        return "STARTTLS";
    case ImapCommandKind::login:
        return "LOGIN";
    case ImapCommandKind::authenticate:
        return "AUTHENTICATE";
    case ImapCommandKind::enable:
        return "ENABLE";
    case ImapCommandKind::select:
        return "SELECT";
    case ImapCommandKind::examine:
        return "EXAMINE";
    case ImapCommandKind::fetch:
        return "UID FETCH";
    case ImapCommandKind::search:
        return "UID SEARCH";
    case ImapCommandKind::store:
        return "UID STORE";
    case ImapCommandKind::expunge:
        return "EXPUNGE";
    case ImapCommandKind::uidExpunge:
        return "UID EXPUNGE";
    case ImapCommandKind::noop:
        return "NOOP";
    case ImapCommandKind::idle:
        return "IDLE";
    case ImapCommandKind::logout:
        return "LOGOUT";
    }
    // Reached only for a value outside the enumeration.
    return "?";
}

// Setting the state it already has changes nothing and writes no trace line, so callers need not
// check first.
void imapSetState(ImapClient& client, ImapState state) {
    if (client.state != state) {
        dbgTrace("IMAP: %s -> %s\n", imapStateName(client.state), imapStateName(state));
        client.state = state;
    }
}

// `words` must come without a tag, which is put before them on sending. The first part is made
// here because refill reads parts[0] unchecked; further parts, secrets or answers are for the
// caller to add before imapEnqueue.
ImapCommand imapCommand(ImapCommandKind kind, std::string words, bool barrier) {
    ImapCommand c;
    c.kind = kind;
    c.parts.emplace_back();
    c.parts.back().text = std::move(words);
    c.barrier = barrier;
    return c;
}

// Nothing is sent yet: the command goes out when a later imapNext runs refill and the window
// allows it. The id is set here, over any value the caller gave, and is the handle for imapFind,
// imapRunUntilDone and imapForget.
std::uint32_t imapEnqueue(ImapClient& client, ImapCommand command) {
    command.id = client.nextId++;
    client.commands.push_back(std::move(command));
    return client.commands.back().id;
}

// Each round sends what may go, reads some bytes and feeds the parser, until there is something
// for the caller. Failures are not returned where they happen: they are recorded, and the check at
// the top of the next round turns them into a failed event. Once failed, the client therefore
// gives that event on each further call.
ImapClientEvent imapNext(ImapClient& client) {
    ImapClientEvent out;
    for (;;) {
        if (client.failure.kind != ImapFailure::none || !refill(client)) {
            out.kind = ImapClientEventKind::failed;
            return out;
        }
        // An idling session with no bytes at hand goes back to the caller instead of blocking in
        // the read, so the caller can wait in its own way or end the IDLE.
        if (nothingAwaited(client) ||
            (client.state == ImapState::idling && !bytesWaiting(client))) {
            out.kind = ImapClientEventKind::idle;
            return out;
        }
        std::string_view bytes;
        if (!lineReadBytes(*client.conn, bytes)) {
            failNet(client);
            continue;
        }
        // imapFeed shortens `bytes` to what it did not use, so the difference is what it consumed:
        // of 100 offered with 40 left over, 60 are taken off the connection. The 40 are offered
        // again in the next round, after this event has been handled.
        std::size_t offered = bytes.size();
        const ImapEvent& event = imapFeed(client.parser, bytes);
        lineTakeBytes(*client.conn, offered - bytes.size());
        switch (event.kind) {
        case ImapEventKind::needMore:
            continue;
        case ImapEventKind::bodyStart:
            // A text is under way: a SIGTERM now lets it come whole within the grace.
            wakeStopGraceBegins();
            // Stays true when the connection or the parser fails in the middle of a text, which
            // tells a cut text from a whole one.
            client.textOpen = true;
            if (client.sink.begin != nullptr) {
                client.sink.begin(client.sink.context, event.body);
            }
            continue;
        case ImapEventKind::bodyChunk:
            // Each of the sink's callbacks may be null; the text is then read and dropped, and the
            // session goes on in step.
            if (client.sink.bytes != nullptr) {
                client.sink.bytes(client.sink.context, event.chunk);
            }
            continue;
        case ImapEventKind::bodyEnd:
            client.textOpen = false;
            if (client.sink.end != nullptr) {
                client.sink.end(client.sink.context);
            }
            continue;
        case ImapEventKind::failed:
            // Input that breaks the grammar is kept apart from input that exceeds a limit, so the
            // caller can tell the two cases.
            imapFail(client,
                     event.error.kind == ImapParseErrorKind::malformed ? ImapFailure::malformed
                                                                  : ImapFailure::bounds,
                     "The server's response cannot be read (" + event.error.words + ")");
            continue;
        case ImapEventKind::response: {
            lineNoteProgress(*client.conn);
            bool settled = false;
            // Cleared for each response, since one that is not for the caller can still leave
            // marks: an EXISTS without growth sets the kind and then returns false.
            out = ImapClientEvent{};
            bool forCaller = takeResponse(client, event.response, out, settled);
            if (client.failure.kind == ImapFailure::none && (forCaller || settled)) {
                return out; // an event, or the greeting read, or IDLE accepted (idle)
            }
            continue;
        }
        }
    }
}

// Returns the command once it is answered, also when the answer is NO or BAD, so the caller must
// check its status. Null means an unknown id, a failure, or an idling session. Events of other
// commands met on the way are dropped here, though their results stay in the queue and texts still
// reach the sink.
const ImapCommand* imapRunUntilDone(ImapClient& client, std::uint32_t id) {
    for (;;) {
        // Looked up anew in each round instead of keeping a pointer across imapNext.
        const ImapCommand* c = imapFind(client, id);
        if (c == nullptr || c->done) {
            return c;
        }
        ImapClientEvent event = imapNext(client);
        if (event.kind == ImapClientEventKind::failed) {
            return nullptr;
        }
        if (event.kind == ImapClientEventKind::idle && client.state == ImapState::idling) {
            return nullptr; // only DONE may go now: the caller asked for what cannot be sent
        }
    }
}

const ImapCommand* imapFind(const ImapClient& client, std::uint32_t id) {
    for (const ImapCommand& c : client.commands) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

// Does nothing for an unknown id or an unanswered command. Removing one in flight would leave its
// tagged answer without an owner, and takeResponse would fail the session as malformed.
void imapForget(ImapClient& client, std::uint32_t id) {
    auto at = std::find_if(client.commands.begin(), client.commands.end(),
                           [id](const ImapCommand& c) { return c.id == id && c.done; });
    if (at != client.commands.end()) {
        client.commands.erase(at);
    }
}

// Counts queued and in-flight commands alike; answered ones that are not yet forgotten are left
// out.
std::size_t imapPending(const ImapClient& client) {
    return static_cast<std::size_t>(std::count_if(client.commands.begin(), client.commands.end(),
                                                   [](const ImapCommand& c) { return !c.done; }));
}

// Only the first failure is recorded and traced, so the cause is not overwritten by what follows
// from it. The result is false so that callers can return it directly.
bool imapFail(ImapClient& client, ImapFailure kind, const std::string& words) {
    if (client.failure.kind == ImapFailure::none) {
        client.failure.kind = kind;
        client.failure.words = words;
        dbgTrace("IMAP failure: %s\n", words.c_str());
    }
    return false;
}

bool imapFailRefused(ImapClient& client, const ImapCommand& command, const std::string& words) {
    // The details must be filled in before imapFail sets the kind, and only if no failure stands
    // yet; otherwise the words of one failure would be paired with the command and status of
    // another.
    if (client.failure.kind == ImapFailure::none) {
        client.failure.command = command.kind;
        client.failure.status = command.status;
        client.failure.code = command.code;
        client.failure.serverText = command.text;
    }
    return imapFail(client, ImapFailure::refused, words);
}

// Closes the connection and forgets the mailbox, whose counts and UID values belong to that
// session. The command queue, the failure and the capabilities are left as they are, so the cause
// can still be read afterwards.
void imapDrop(ImapClient& client) {
    connectClose(client.server);
    client.mailbox = ImapMailbox{};
    imapSetState(client, ImapState::closed);
}
