// receive/receive.cpp — a receiving pass driven: STAT, the listings, the window of RETRs and
// DELEs kept full as the answers come, and the QUIT with the record's note of it.
#include "receive/receive.h"

#include "platform/termtext.h"
#include "pop/session.h"
#include "receive/newmail.h"
#include "receive/receiveanswer.h"
#include "receive/receivepass.h"
#include "receive/receivetext.h"
#include "report/failure.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The listings that go out with STAT, in one send, when the window takes commands ahead of
// their answers (RFC 2449): UIDL, and LIST where the pass asks for sizes; in the order the pass
// reads their answers. One command at a time, UIDL waits for STAT's count (an empty maildrop's
// dialogue is then STAT alone).
struct AskedAhead {
    bool uidl = false;
    bool list = false;
};

AskedAhead pipelinedAhead(const ReceiveSettings& settings) {
    return {true, settings.check != nullptr || settings.maxSize > 0};
}

AskedAhead askAhead(const PopClient& client, const ReceiveSettings& settings) {
    return client.window <= 1 ? AskedAhead{} : pipelinedAhead(settings);
}

PopCommand listing(const char* words) {
    return popCommand(words, PopAwaits::listing);
}

// STAT and the listings of `ahead`, in the order the pass reads their answers.
std::vector<PopCommand> firstCommands(const ReceiveSettings& settings, const AskedAhead& ahead) {
    bool checking = settings.check != nullptr;
    std::vector<PopCommand> commands;
    commands.push_back(popCommand("stat"));
    if (ahead.list && checking) {
        commands.push_back(listing("list"));
    }
    if (ahead.uidl) {
        commands.push_back(listing("uidl"));
    }
    if (ahead.list && !checking) {
        commands.push_back(listing("list"));
    }
    return commands;
}

// Sends STAT (with the listings of `ahead`), unless they went with the login. Returns false
// after a transport failure (said).
bool askMessageCount(ReceivePass& pass, const AskedAhead& ahead) {
    PopClient& client = *pass.client;
    if (client.sentWithLogin == 0) {
        for (PopCommand& command : firstCommands(*pass.settings, ahead)) {
            popClientEnqueue(client, std::move(command));
        }
    }
    return popClientSend(client);
}

// The STAT that went with the login was refused: the answers sent with it are read and passed
// over, and STAT is asked again alone, the dialogue one command at a time from here on, and for
// this server's later passes (the notes). Returns no failure, or the dialogue's.
ReceiveError askCountAgain(ReceivePass& pass) {
    PopClient& client = *pass.client;
    std::size_t behind = client.sentWithLogin - 1;
    client.sentWithLogin = 0;
    dbgTrace("STAT sent with the login was refused - asked again alone, and one command at a "
             "time from now on\n");
    for (std::size_t i = 0; i < behind && !client.inFlight.empty(); ++i) {
        const char* name = client.inFlight.front().words == "list" ? "LIST" : "UIDL";
        if (ReceiveError rc = receiveDropListing(client, name); rc) {
            return rc;
        }
    }
    popClientOneAtATime(client);
    pass.notes.lockstep = true;
    pass.notes.changed = true;
    popClientEnqueue(client, popCommand("stat"));
    return {};
}

// Reads the message count, STAT's answer. Returns no failure with `pass.count` set, or the
// dialogue's failure: a refusal, an answer that answers no command (reported; either way
// nothing more is said to the server), or a transport failure.
ReceiveError takeMessageCount(ReceivePass& pass, std::uint64_t& octets) {
    PopClient& client = *pass.client;
    PopAnswer answer;
    if (!popClientNext(client, answer)) {
        return receiveDialogue(client.failure);
    }
    const char* reply = answer.reply;
    if (answer.kind == PopReplyKind::err && client.sentWithLogin > 0) {
        if (ReceiveError rc = askCountAgain(pass); rc) {
            return rc;
        }
        return takeMessageCount(pass, octets);
    }
    client.sentWithLogin = 0;
    if (answer.kind == PopReplyKind::other) {
        receiveReportOutOfStep(reply, "STAT");
        popClientGiveUp(client);
        return receiveDialogue({PopFailure::protocol, {}, {}, {}});
    }
    // A server that will not count its maildrop after the login is not in its transaction
    // state: nothing more is said to it.
    if (answer.kind != PopReplyKind::ok || !receiveStatCount(reply, pass.count)) {
        popClientGiveUp(client);
        return receiveDialogue(popRefusal(PopFailure::statRefused, "STAT"));
    }
    if (!receiveStatHasCount(reply)) {
        // "+OK" without a count answers some other command: the replies are out of step.
        std::string shown;
        termAppendShown(shown, reply);
        reportFailure("   STAT reply \"%s\" holds no message count - the server's answers are "
                      "out of step (check the server name and port)\n",
                      shown.c_str());
        popClientGiveUp(client);
        return receiveDialogue({PopFailure::protocol, {}, {}, {}});
    }
    octets = receiveStatOctets(reply);
    dbgTrace("There are %ld new messages\n", static_cast<long>(pass.count));
    return {};
}

// The window of one kind of command: its own bound, held within the client's window (one
// command in all where the server does not pipeline).
int windowOf(const ReceivePass& pass, bool retr) {
    return std::min(retr ? pass.retrWindow : kDeleteWindow, pass.client->window);
}

// Whether one more RETR (`retr`) or DELE may go out now.
bool windowHasRoom(const ReceivePass& pass, bool retr) {
    int inFlight = retr ? pass.retrsInFlight : pass.delesInFlight;
    return popClientHasRoom(*pass.client) && inFlight < windowOf(pass, retr);
}

// A kind's window is filled again only once half of it is answered, so commands go out in
// batches of half a window or more, each one write: the server then holds at most two unread
// writes of each kind, and however small the buffers, we never block in a send while its
// answers wait for us to read them. A window of one refills as soon as it is empty.
bool windowRefills(const ReceivePass& pass, bool retr) {
    int inFlight = retr ? pass.retrsInFlight : pass.delesInFlight;
    return inFlight <= windowOf(pass, retr) / 2;
}

// Every message was asked for, answered and filed: what is left to send is DELEs and the QUIT.
bool nothingMoreToFetch(const ReceivePass& pass) {
    return pass.stop == ReceiveFailure::none && !passProving(pass) && pass.retrsInFlight == 0 &&
           pass.group.empty() && !pass.inFlight.active && pass.refetch.empty() &&
           pass.next > pass.count;
}

// Commands whose answers the pass still reads itself: all pending but a QUIT sent ahead.
std::size_t awaiting(const ReceivePass& pass) {
    return popClientPending(*pass.client) - (pass.quitAhead ? 1 : 0);
}

// The last guard of "delete only once filed": a DELE for a message whose text was not filed
// in this pass (nor recorded as filed) never goes out; the pass then ends, as it has lost
// track of what it received.
void sendCommand(ReceivePass& pass, bool retr, std::int32_t number) {
    if (!retr && !isFiled(pass, number)) {
        reportFailure("   Message %ld was not filed in this pass - it is not deleted, and nothing "
                      "more is filed or deleted in this pass\n",
                      static_cast<long>(number));
        stopPass(pass, ReceiveFailure::outOfStep);
        return;
    }
    popClientEnqueue(*pass.client, popCommand((retr ? "retr " : "dele ") + std::to_string(number),
                                              retr ? PopAwaits::text : PopAwaits::status, number));
    ++(retr ? pass.retrsInFlight : pass.delesInFlight);
}

// Asks for what the next messages need, as far as the window has room: first the DELEs of
// messages filed and safe, then RETRs. A message filed in an earlier pass gets its DELE only.
void askForMessages(ReceivePass& pass) {
    if (pass.quitAhead) {
        return;
    }
    const ReceiveSettings& settings = *pass.settings;
    // A DELE asked for is for a message filed safely: it goes out even after the pass was
    // stopped (the group filed before a stop gets its DELEs), but not while the dialogue is
    // being proven in step.
    // The last DELEs go as soon as the window has room for them all, without waiting for half
    // of it to be answered: the QUIT goes with them, and no batch comes after.
    bool delesGo = windowRefills(pass, false) ||
                   (nothingMoreToFetch(pass) &&
                    pass.delesInFlight + static_cast<int>(pass.deletes.size()) <= kDeleteWindow);
    while (delesGo && (pass.stop != ReceiveFailure::none || !passProving(pass)) &&
           windowHasRoom(pass, false) && !pass.deletes.empty()) {
        sendCommand(pass, false, pass.deletes.front());
        pass.deletes.pop_front();
    }
    // The DELEs of messages filed before come in here too: with no RETR in flight, their
    // window's batches are kept.
    bool asksGo =
        windowRefills(pass, true) && (pass.retrsInFlight > 0 || windowRefills(pass, false));
    while (asksGo && pass.stop == ReceiveFailure::none && !passProving(pass) &&
           windowHasRoom(pass, true) && windowHasRoom(pass, false) &&
           (settings.stopRequested == nullptr || !settings.stopRequested()) &&
           (!pass.refetch.empty() || pass.next <= pass.count)) {
        std::int32_t number = 0;
        if (!pass.refetch.empty()) {
            number = pass.refetch.front();
            pass.refetch.pop_front();
        } else {
            number = pass.next++;
            UidAction action = actionFor(pass, number);
            if (action == UidAction::fetch && newMailHeld(pass.held, number)) {
                continue;
            }
            if (action != UidAction::fetch) {
                dbgTrace("Message %d was filed before - %s\n", number,
                         action == UidAction::remove ? "deleting it" : "kept on the server");
                if (action == UidAction::remove) {
                    noteFiled(pass, number); // recorded as filed by an earlier pass
                    sendCommand(pass, false, number);
                }
                continue;
            }
        }
        if (pass.client->window == 1) {
            // The RETR goes out alone: its file is made first, so a mail directory that takes
            // no file asks nothing of the server.
            dbgTrace("Retrieving message %d\n", number - 1);
            noteStoreError(pass, openMessageFile(pass, pass.file));
            if (pass.stop != ReceiveFailure::none) {
                break;
            }
            pass.fileAhead = true;
        }
        sendCommand(pass, true, number);
    }
}

// The connection is gone: the messages of the open group, received whole, are still filed,
// but no DELE goes out any more. Returns `rc`.
ReceiveError endOnTransportFailure(ReceivePass& pass, ReceiveError rc) {
    stopPass(pass, rc.kind);
    commitGroup(pass);
    return rc;
}

// A wait for a status line ran out while other commands were in flight behind it: a server
// that lists PIPELINING but drops commands sent ahead. The account is noted to go one command
// at a time from the next pass on. Returns unanswered, or `rc` for any other failure.
ReceiveError judgeUnanswered(ReceivePass& pass, ReceiveError rc, std::size_t inFlight) {
    const PopClient& client = *pass.client;
    if (!client.failedAwaitingStatus || !netTimedOut(client.failure.net) || inFlight < 2) {
        return rc;
    }
    pass.notes.lockstep = true;
    pass.notes.changed = true;
    dbgTrace("Commands sent ahead went unanswered - the next pass sends one at a time\n");
    reportFailure("   The server did not answer commands sent ahead of its answers although it "
                  "lists PIPELINING - the next pass for this account sends one command at a "
                  "time\n");
    return {ReceiveFailure::unanswered, rc.pop, {}};
}

// The QUIT goes with the last DELEs instead of a round trip after their answers, where the
// window has room for it: once every message was asked for, answered and filed, and no DELE
// waits for room. The journal first notes every DELE still in flight as accepted and puts that
// on disk, as it would before a QUIT sent after their answers; should the journal fail, the
// QUIT waits.
void sendQuitWithLastDeletes(ReceivePass& pass) {
    PopClient& client = *pass.client;
    if (pass.quitAhead || pass.deletesNotedAhead || !nothingMoreToFetch(pass) ||
        !pass.deletes.empty() || awaiting(pass) == 0 || !popClientHasRoom(client)) {
        return;
    }
    std::vector<std::int32_t> numbers; // DELEs alone: no RETR is in flight
    for (const PopCommand& c : client.inFlight) {
        numbers.push_back(c.number);
    }
    for (const PopCommand& c : client.queued) {
        numbers.push_back(c.number);
    }
    pass.deletesNotedAhead = true;
    if (!uidDeletesAheadOfQuit(*pass.uids, numbers)) {
        return;
    }
    popClientQuitAhead(client);
    pass.quitAhead = true;
}

// Reads the next answer, the oldest command's. Returns false after a transport failure (the
// client's, said).
bool takeAnswer(ReceivePass& pass) {
    PopClient& client = *pass.client;
    const PopCommand& next = client.inFlight.front();
    std::int32_t number = next.number;
    if (next.awaits == PopAwaits::text) {
        return takeMessage(pass, number);
    }
    --pass.delesInFlight;
    PopAnswer answer;
    if (!popClientNext(client, answer)) {
        return false;
    }
    takeDeleteAnswer(pass, answer, number);
    return true;
}

ReceiveError receiveMessages(ReceivePass& pass) {
    PopClient& client = *pass.client;
    // A message slow enough for its progress line: the messages received before it are filed
    // first, so their summaries come before that line.
    pass.progress.beforeDraw = [&pass] { commitGroup(pass); };
    for (;;) {
        askForMessages(pass);
        sendQuitWithLastDeletes(pass);
        if (!popClientSend(client)) {
            return endOnTransportFailure(pass, receiveDialogue(client.failure));
        }
        if (awaiting(pass) == 0) {
            if (pass.inFlight.active) {
                // Its DELEs still go out before the pass ends.
                finishGroup(pass, true);
                continue;
            }
            if (passProving(pass) && pass.stop == ReceiveFailure::none) {
                // Every answer of the window is in: the dialogue proven in step, the messages
                // passed over are asked for again, one command at a time from here on.
                ReceiveError rc = receiveProveInStep(client);
                if (rc.kind == ReceiveFailure::outOfStep) {
                    stopPass(pass, rc.kind);
                } else if (rc) {
                    return endOnTransportFailure(pass, rc);
                }
                popClientOneAtATime(client);
                continue;
            }
            break;
        }
        std::size_t inFlight = awaiting(pass);
        if (!takeAnswer(pass)) {
            return endOnTransportFailure(
                pass, judgeUnanswered(pass, receiveDialogue(client.failure), inFlight));
        }
        // A group is closed when it is full, when no more answers are on their way, or when
        // the pass stops; POP deletes nothing before QUIT, so a later DELE costs no safety.
        if (pass.group.size() >= kFolderSyncGroup || pass.retrsInFlight == 0 ||
            pass.stop != ReceiveFailure::none) {
            // The window is filled again before the group's syncs, so the server sends the
            // next texts while the disk works; the group's DELEs still wait for its syncs. With
            // a window of one the group's DELE goes first, as a plain client's would.
            if (client.window > 1 && !pass.group.empty() && pass.stop == ReceiveFailure::none) {
                askForMessages(pass);
                if (!popClientSend(client)) {
                    return endOnTransportFailure(pass, receiveDialogue(client.failure));
                }
            }
            // With more texts on their way, the group's syncs run while they are received and
            // written; it is filed once they are done, at the latest when the next group
            // closes. Otherwise there is nothing to do meanwhile: it is filed now.
            if (pass.stop == ReceiveFailure::none && !passProving(pass) && pass.retrsInFlight > 0) {
                closeGroup(pass, true);
            } else {
                commitGroup(pass);
            }
        } else {
            // Between two answers: a group whose syncs are done is filed, so its DELEs go out
            // with the next commands.
            finishGroup(pass, false);
        }
    }
    if (pass.stop == ReceiveFailure::filing) {
        reportFailure("   A message could not be filed in %s (%s) - it stays on the server and "
                      "the pass ends here; make room in the mail directory's file system (or "
                      "mend it) and receive again\n",
                      pass.settings->account.mailDir.c_str(), std::strerror(pass.storeError));
    }
    if (pass.stop != ReceiveFailure::none) {
        return receiveFailed(pass.stop);
    }
    if (pass.indexLineLost) {
        reportFailure("   Index lines could not be written to %s - the messages are filed; "
                      "rebuild the index with brundel\n",
                      pass.settings->account.indexFile.c_str());
        return receiveFailed(ReceiveFailure::indexWrite);
    }
    return pass.shortTexts > 0 ? receiveFailed(ReceiveFailure::shortText) : ReceiveError{};
}

// How many commands go at once: as the server's capabilities say (RFC 2449) where two messages
// or more need a command; the URL forms asked CAPA at login, the bare form asks now, and only
// then, so the dialogue of an empty, a one-message or an all-kept maildrop stays as it was. An
// account whose server left commands sent ahead unanswered goes one at a time.
ReceiveError learnWindow(ReceivePass& pass) {
    PopClient& client = *pass.client;
    int needing = 0;
    std::time_t now = std::time(nullptr);
    for (std::int32_t number = 1; number <= pass.count && needing < 2; ++number) {
        needing +=
            uidPassAction(*pass.uids, pass.settings->keep, number, now) != UidAction::leave ? 1 : 0;
    }
    if (needing < 2) {
        popClientOneAtATime(client);
        return {};
    }
    if (pass.notes.lockstep) {
        dbgTrace("Commands are sent one at a time: this server left commands sent ahead "
                 "unanswered before\n");
        return {};
    }
    if (!client.capaAsked) {
        if (PopError e = sessionAskCapa(client, true); e) {
            return receiveDialogue(e);
        }
    }
    dbgTrace("Commands are %s\n", client.window > 1 ? "pipelined" : "sent one at a time");
    return {};
}

// The pass up to its QUIT. `noteQuit` is set when the record's journal noted DELEs the server
// accepted, which an answered QUIT makes take effect.
ReceiveError runPass(ReceivePass& pass, bool& noteQuit) {
    const ReceiveSettings& settings = *pass.settings;
    PopClient& client = *pass.client;
    pass.progress.enabled = progressWanted();
    // The notes say whether this server left commands sent ahead unanswered before.
    accountNotesLoad(pass.notes, settings.account.mailDir, settings.account.server,
                     settings.account.user);
    if (pass.notes.lockstep) {
        popClientOneAtATime(client);
    }
    AskedAhead ahead = askAhead(client, settings);
    std::uint64_t octets = 0;
    if (!askMessageCount(pass, ahead)) {
        return receiveDialogue(client.failure);
    }
    // While the server counts its messages (and lists them), the record is read: at 100 000
    // messages each takes tens of milliseconds.
    if (settings.check == nullptr) {
        uidPassPrepare(settings.account, *pass.uids);
    }
    ReceiveError rc = takeMessageCount(pass, octets);
    if (client.window <= 1) {
        ahead = {}; // STAT asked again alone: nothing else went with it
    }
    pass.retrWindow = receiveRetrWindow(pass.count, octets);
    pass.progress.count = pass.count;
    if (rc || settings.check != nullptr) {
        return rc ? rc
                  : newMailCheck(client, settings.account, settings.keep, settings.maxSize,
                                 pass.count, *settings.check, ahead.uidl);
    }
    UidPass& uids = *pass.uids;
    rc = uidPassBegin(client, settings.account, settings.keep, pass.count, uids, ahead.uidl);
    if (!rc) {
        rc = newMailHoldLarge(client, settings.account, settings.keep, settings.maxSize, uids,
                              pass.count, pass.held, pass.notes, ahead.list);
    } else if (ahead.list && client.state != PopState::closed) {
        // The LIST answer still on its way comes before the QUIT's.
        ReceiveError dropped = receiveDropListing(client, "LIST");
        rc = dropped ? dropped : rc;
    }
    if (!rc) {
        rc = learnWindow(pass);
    }
    if (!rc) {
        rc = receiveMessages(pass);
    }
    // Every group is filed by now; the worker's thread ends here, before the journal closes.
    syncWorkerStop(pass.syncs);
    noteQuit = uids.deletesNoted && !pass.noteAheadRefused;
    uidPassEnd(uids);
    // Every message was looked at: notes of texts no longer met are dropped.
    bool complete =
        pass.stop == ReceiveFailure::none && pass.next > pass.count && pass.refetch.empty();
    // What the server said of itself in this session, for the next pass of a URL form.
    if (settings.urlForm && client.capaAsked) {
        accountNotesPutCapa(pass.notes, capaLines(client.capa));
    }
    accountNotesSave(pass.notes, complete);
    return rc;
}

} // namespace

ReceiveError receiveMail(PopClient& client, const ReceiveSettings& settings) {
    UidPass uids;
    ReceivePass pass;
    pass.client = &client;
    pass.settings = &settings;
    pass.uids = &uids;
    bool noteQuit = false;
    ReceiveError rc = runPass(pass, noteQuit);
    // The QUIT and its outcome: an answered QUIT makes the DELEs the server accepted take
    // effect, which the record's journal notes at once.
    bool answered = false;
    rc.quit = popClientQuit(client, answered);
    if (answered && noteQuit) {
        ReceiveError noted = uidQuitAnswered(settings.account.mailDir, settings.account.server,
                                             settings.account.user);
        if (!rc) {
            rc.kind = noted.kind;
        }
    }
    return rc;
}

PopError receiveSessionOpen(PopClient& client, const ServerSettings& server,
                            const LoginSettings& login, const Secret& secret,
                            const ReceiveSettings& settings) {
    if (login.bareForm) {
        return sessionOpen(client, server, login, secret);
    }
    const MailAccount& account = settings.account;
    AccountNotes notes;
    accountNotesLoad(notes, account.mailDir, account.server, account.user);
    SessionAhead ahead;
    if (notes.lockstep) {
        popClientOneAtATime(client); // the login too: the server left commands unanswered
    } else if (!notes.capa.empty()) {
        ahead.known = true;
        ahead.capa = capaParse(notes.capa);
        ahead.commands = firstCommands(settings, pipelinedAhead(settings));
    }
    PopError e = sessionOpen(client, server, login, secret, &ahead);
    if (ahead.fellBack == LoginAhead::unanswered) {
        notes.lockstep = true;
        notes.changed = true;
        accountNotesSave(notes, false);
    }
    return e;
}
