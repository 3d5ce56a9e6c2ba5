// pop/client.cpp — the POP client: its state, its queue and window, its answers, its QUIT.
#include "pop/client.h"

#include "platform/secret.h"
#include "report/failure.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <string>

namespace {

// The connection failed: said once, and nothing more is sent.
bool fail(PopClient& client) {
    client.failure = PopError{PopFailure::transport, client.conn->failure, {}, {}};
    // With holdFailure set the words are only kept, and popClientSayFailure says them later if the
    // caller does not fall back.
    client.failureUnsaid = client.holdFailure;
    if (!client.holdFailure) {
        reportWords(client.failure.net.traced, client.failure.net.words);
    }
    // Cleared so that a later popClientNext does not try to skip the rest of an answer on the
    // failed connection, but goes on to the check in closed().
    client.inAnswer = false;
    popClientSetState(client, PopState::closed);
    return false;
}

// Nothing is sent on a dialogue that is closed; a caller that tries anyway meets a dialogue it
// can no longer trust.
bool closed(PopClient& client) {
    if (client.state != PopState::closed) {
        return false;
    }
    client.queued.clear();
    // A failure met earlier stays as the one reported; protocol is filled in only where none is
    // recorded.
    if (!client.failure) {
        client.failure = PopError{PopFailure::protocol, {}, {}, {}};
    }
    return true;
}

bool isQuit(const PopCommand& command) {
    // The match is exact and in lower case, as popCommand("quit") writes it. A QUIT enqueued in
    // other letters would not move the state to quitting, and popClientQuit would send a second
    // one.
    return command.words == "quit";
}

// The answer's status line has come: what it holds after it is read next.
void beginAnswer(PopClient& client, const PopCommand& command, PopReplyKind kind) {
    // A refused RETR or UIDL has nothing after its status line, so reading on would swallow the
    // next command's answer. answerHolds is set all the same, which lets popClientBodyFollows open
    // the body when the caller accepts the line.
    client.inAnswer = kind == PopReplyKind::ok && command.awaits != PopAwaits::status;
    client.answerHolds = command.awaits;
    client.undo = DotUndo{};
}

} // namespace

const char* popStateName(PopState state) {
    switch (state) {
    case PopState::closed:
        return "closed";
    case PopState::greeting:
        return "greeting";
    case PopState::authorizing:
        return "authorizing";
    case PopState::inStep:
        return "in step";
    case PopState::proving:
        return "proving";
    case PopState::quitting:
        return "quitting";
    }
    return "?";
}

PopCommand popCommand(std::string words, PopAwaits awaits, std::int32_t number) {
    return PopCommand{std::move(words), {}, awaits, number};
}

PopCommand popSecretCommand(std::string shown, std::string_view secret) {
    return PopCommand{std::move(shown), secret, PopAwaits::status, 0};
}

void popClientInit(PopClient& client, LineConnection& conn) {
    // Every field falls back to its default, lockstep and holdFailure included, so a caller sets
    // those after this call.
    client = PopClient{};
    client.conn = &conn;
}

void popClientSetState(PopClient& client, PopState state) {
    if (client.state == state) {
        return;
    }
    dbgTrace("POP session: %s -> %s\n", popStateName(client.state), popStateName(state));
    client.state = state;
}

void popClientLearnCapa(PopClient& client, const PopCapabilities& capa) {
    client.capa = capa;
    client.capaAsked = true;
    // lockstep outlives a repeated CAPA: a server that lists PIPELINING still gets a window of 1
    // once popClientOneAtATime was called.
    client.window = capa.pipelining && !client.lockstep ? kPopWindow : 1;
}

void popClientOneAtATime(PopClient& client) {
    client.lockstep = true;
    client.window = 1;
}

void popClientSayFailure(PopClient& client) {
    if (client.failureUnsaid) {
        client.failureUnsaid = false;
        reportWords(client.failure.net.traced, client.failure.net.words);
    }
}

void popClientEnqueue(PopClient& client, PopCommand command) {
    client.queued.push_back(std::move(command));
}

bool popClientHasRoom(const PopClient& client) {
    return popClientPending(client) < static_cast<std::size_t>(client.window);
}

std::size_t popClientPending(const PopClient& client) {
    return client.queued.size() + client.inFlight.size();
}

bool popClientSend(PopClient& client) {
    if (closed(client)) {
        return false;
    }
    // Every command the window holds goes in one write; one that carries a secret is put
    // together in a buffer reserved whole (so it is never copied on the way) that wipes itself.
    WipedText text;
    std::size_t room = static_cast<std::size_t>(client.window);
    std::size_t taking = 0;
    std::size_t size = 0;
    // Counts what fits before anything moves. With a window of 4, three in flight and three
    // queued, the first is taken (3 + 0 < 4) and the second is not (3 + 1 = 4).
    for (const PopCommand& c : client.queued) {
        if (client.inFlight.size() + taking >= room) {
            break;
        }
        // The 2 is for the line end: "pass " with a secret of 8 bytes takes 5 + 8 + 2 = 15. The
        // sum must match what is appended below, or the buffer could grow and copy the secret.
        size += c.words.size() + c.secret.size() + 2;
        ++taking;
    }
    if (taking == 0) {
        // An empty queue or a full window is no failure.
        return true;
    }
    text.reserve(size);
    for (std::size_t i = 0; i < taking; ++i) {
        PopCommand& c = client.queued.front();
        if (c.secret.empty()) {
            dbgTrace("Sending: \"%s\"\n", c.words.c_str());
        } else {
            dbgTrace("Sending: \"%s%s\"\n", c.words.c_str(), kSecretMask);
        }
        text.append(c.words);
        text.append(c.secret);
        text.append("\r\n");
        if (isQuit(c)) {
            popClientSetState(client, PopState::quitting);
        }
        // popClientNext takes this off again as it turns to the command's status line, so a text
        // already being read is not counted.
        client.textsInFlight += c.awaits == PopAwaits::text ? 1 : 0;
        // The secret is only a view of the caller's memory. Dropping it here keeps the command,
        // which lives on in inFlight and then in the answer, from pointing at bytes the caller may
        // have wiped.
        c.secret = {}; // sent: the command no longer needs it
        client.inFlight.push_back(std::move(c));
        client.queued.pop_front();
    }
    return lineSendText(*client.conn, text) || fail(client);
}

bool popClientNext(PopClient& client, PopAnswer& answer) {
    // What is left of a listing or text must go first, or its next line would be taken for a
    // status line.
    if (client.inAnswer && !popClientSkip(client)) {
        return false;
    }
    // Sends by itself only when nothing is in flight. With a window of 4 and ten commands queued,
    // they go out as 4, 4 and 2, unless the caller calls popClientSend between answers to refill
    // the window.
    if (client.inFlight.empty() && !client.queued.empty() && !popClientSend(client)) {
        return false;
    }
    if (closed(client) || client.inFlight.empty()) {
        return false;
    }
    answer.command = std::move(client.inFlight.front());
    client.inFlight.pop_front();
    client.textsInFlight -= answer.command.awaits == PopAwaits::text ? 1 : 0;
    const char* reply = lineRead(*client.conn);
    if (reply == nullptr) {
        // Tells a connection lost before a status line from one lost inside a listing or text.
        client.failedAwaitingStatus = true;
        return fail(client);
    }
    answer.reply = reply;
    answer.kind = popReplyKind(reply);
    beginAnswer(client, answer.command, answer.kind);
    return true;
}

bool popClientLine(PopClient& client, std::string_view& line, bool& ended) {
    ended = !client.inAnswer;
    if (ended) {
        return true;
    }
    const char* wire = lineRead(*client.conn);
    if (wire == nullptr) {
        return fail(client);
    }
    ended = !dotUndoLine(wire, line);
    client.inAnswer = !ended;
    return true;
}

bool popClientFailed(PopClient& client) {
    return fail(client);
}

void popClientBodyFollows(PopClient& client) {
    client.inAnswer = client.answerHolds != PopAwaits::status;
    client.undo = DotUndo{};
}

void popClientAbandon(PopClient& client) {
    client.inAnswer = false;
    popClientSetState(client, PopState::proving);
}

bool popClientSkip(PopClient& client) {
    // The loop ends because both readers clear inAnswer at the end line. A text is taken up by
    // pieces, since the caller may have stopped in the middle of a line and client.undo remembers
    // where.
    while (client.inAnswer) {
        if (client.answerHolds == PopAwaits::listing) {
            std::string_view line;
            bool ended = false;
            if (!popClientLine(client, line, ended)) {
                return false;
            }
        } else {
            PopTextPiece piece;
            if (!popClientPiece(client, piece)) {
                return false;
            }
        }
    }
    return true;
}

bool popClientUnasked(const PopClient& client) {
    // With commands in flight, waiting bytes may be their answers, so the test counts only when
    // none is.
    return client.inFlight.empty() && lineHasBuffered(*client.conn);
}

PopError popClientNothingMore(PopClient& client, const char* after) {
    if (!popClientUnasked(client)) {
        return {};
    }
    std::string traced =
        std::string("   The server sent more than one line in answer to ") + after + "\n";
    std::string words = std::string("   The server sent more than one line in answer to ") + after +
                        " - it does not speak POP3 as expected here (check the server name and "
                        "port)\n";
    reportWords(traced, words);
    // The state is left as it is, unlike in popClientOutOfStep: ending the dialogue falls to the
    // caller.
    return {PopFailure::protocol, {}, {}, {}};
}

PopError popClientOutOfStep(PopClient& client, const char* what) {
    reportFailure("   The server's answer to %s is not a POP3 status line - it does not speak POP3 "
                  "as expected here (check the server name and port)\n",
                  what);
    popClientGiveUp(client);
    return {PopFailure::protocol, {}, {}, {}};
}

bool popClientExchange(PopClient& client, PopCommand command, PopAnswer& answer) {
    // Nothing else may be queued or in flight, since popClientNext would then return an older
    // command's answer.
    popClientEnqueue(client, std::move(command));
    return popClientNext(client, answer);
}

void popClientGiveUp(PopClient& client) {
    client.queued.clear();
    popClientSetState(client, PopState::closed);
}

void popClientQuitAhead(PopClient& client) {
    popClientEnqueue(client, popCommand("quit"));
}

PopError popClientQuit(PopClient& client, bool& answered) {
    answered = false;
    if (client.state == PopState::closed) {
        return {};
    }
    // A QUIT from popClientQuitAhead may still be queued or already be sent; looking at the end of
    // both keeps it from going twice.
    if (client.queued.empty() || !isQuit(client.queued.back())) {
        if (client.inFlight.empty() || !isQuit(client.inFlight.back())) {
            popClientEnqueue(client, popCommand("quit"));
        }
    }
    // The answers still on their way come before the QUIT's.
    for (;;) {
        PopAnswer answer;
        if (!popClientNext(client, answer)) {
            return client.failure;
        }
        if (!isQuit(answer.command)) {
            // Any listing or text of this answer is skipped by the next popClientNext.
            continue;
        }
        popClientSetState(client, PopState::closed);
        if (answer.kind != PopReplyKind::ok) {
            return popRefusal(PopFailure::quitRefused, "QUIT");
        }
        answered = true;
        return {};
    }
}

void popClientDrop(PopClient& client) {
    // Capabilities, lockstep and the recorded failure stay readable after the drop.
    client.queued.clear();
    client.inFlight.clear();
    client.textsInFlight = 0;
    client.inAnswer = false;
    popClientSetState(client, PopState::closed);
    connectClose(client.server);
}
