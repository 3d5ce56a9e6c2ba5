// imap/imapmailbox.cpp — selecting a mailbox, listing it, the fetch and removal commands, IDLE.
#include "imap/imapmailbox.h"

#include "imap/imapfields.h"
#include "imap/imapuidset.h"
#include "imap/mutf7.h"
#include "net/lineconnection.h"
#include "net/tlsstream.h"
#include "platform/termtext.h"
#include "platform/wakesignal.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>

namespace {

bool hasFlag(const ImapFetch& fetch, std::string_view flag) {
    for (const std::string& f : fetch.flags) {
        if (imapSameWord(f, flag)) {
            return true;
        }
    }
    return false;
}

// Reads events until command `id` is done; FETCH responses with UID and size go to `listed`.
const ImapCommand* collectListing(ImapClient& client, std::uint32_t id,
                                  std::map<std::uint32_t, ImapListed>& listed) {
    for (;;) {
        ImapClientEvent event = imapNext(client);
        if (event.kind == ImapClientEventKind::failed) {
            return nullptr;
        }
        if (event.kind == ImapClientEventKind::fetched && event.fetch->hasUid && event.fetch->hasSize) {
            ImapListed& m = listed[event.fetch->uid];
            m.uid = event.fetch->uid;
            m.size = event.fetch->size;
            m.deleted = hasFlag(*event.fetch, "\\Deleted");
        }
        if (event.kind == ImapClientEventKind::done && event.command->id == id) {
            return event.command;
        }
        if (event.kind == ImapClientEventKind::idle) {
            return imapFind(client, id);
        }
    }
}

// After DONE: the IDLE's own answer, and whatever came before it.
bool endIdle(ImapClient& client, std::uint32_t id, bool& newMail) {
    if (!lineSendLines(*client.conn, {"DONE"})) {
        client.failure.kind = ImapFailure::net;
        client.failure.net = client.conn->failure;
        return false;
    }
    // The answer to DONE is read as any other: the state leaves idling with it.
    imapSetState(client, client.mailbox.selected ? ImapState::selected : ImapState::authenticated);
    for (;;) {
        ImapClientEvent event = imapNext(client);
        if (event.kind == ImapClientEventKind::failed) {
            return false;
        }
        newMail = newMail || event.kind == ImapClientEventKind::exists;
        if (event.kind == ImapClientEventKind::done && event.command->id == id) {
            bool ok = event.command->status == ImapStatus::ok ||
                      imapFailRefused(client, *event.command, "The server refused IDLE");
            imapForget(client, id);
            return ok;
        }
        if (event.kind == ImapClientEventKind::idle) {
            return true;
        }
    }
}

} // namespace

bool imapSelect(ImapClient& client, const std::string& name, bool readOnly) {
    ImapAstring form;
    std::string why;
    if (!imapMailboxArgument(name, client.utf8Accepted, form, why)) {
        return imapFail(client, ImapFailure::mailboxName,
                        "The mailbox name cannot be sent (" + why + ")");
    }
    ImapCommandKind kind = readOnly ? ImapCommandKind::examine : ImapCommandKind::select;
    ImapCommand c = imapCommand(kind, imapCommandName(kind), true);
    c.parts[0].text += " ";
    if (form.form == ImapAstringForm::literal) {
        c.parts[0].text += "{" + std::to_string(form.text.size()) + "}";
        c.parts.emplace_back();
        c.parts.back().text = form.text;
    } else {
        c.parts[0].text += form.text;
    }
    client.mailbox = ImapMailbox{};
    std::uint32_t id = imapEnqueue(client, std::move(c));
    const ImapCommand* done = imapRunUntilDone(client, id);
    if (done == nullptr) {
        return false;
    }
    if (done->status != ImapStatus::ok) {
        return imapFailRefused(client, *done,
                               "The server refused to open the mailbox \"" + termShown(name) +
                                   "\" (" + imapCommandName(kind) + ")");
    }
    client.mailbox.selected = true;
    client.mailbox.readOnly = readOnly || done->code.kind == ImapCodeKind::readOnly;
    imapForget(client, id);
    imapSetState(client, ImapState::selected);
    if (!client.mailbox.hasUidValidity) {
        return imapFail(client, ImapFailure::noUidValidity,
                        "The server gave no UIDVALIDITY for the mailbox \"" + termShown(name) +
                            "\", so its UIDs cannot tell a message filed before from a new one");
    }
    dbgTrace("Mailbox: %u messages, UIDVALIDITY %u, UIDNEXT %u%s\n", client.mailbox.exists,
             client.mailbox.uidValidity, client.mailbox.uidNext,
             client.mailbox.readOnly ? ", read-only" : "");
    return true;
}

bool imapListMessages(ImapClient& client, std::vector<ImapListed>& messages) {
    messages.clear();
    client.arrived = false; // what the server announced so far is in the listing
    if (client.mailbox.exists == 0) {
        return true;
    }
    std::uint32_t id = imapEnqueue(
        client, imapCommand(ImapCommandKind::fetch, "UID FETCH 1:* (UID RFC822.SIZE FLAGS)"));
    std::map<std::uint32_t, ImapListed> listed;
    const ImapCommand* done = collectListing(client, id, listed);
    if (done == nullptr) {
        return false;
    }
    if (done->status != ImapStatus::ok) {
        return imapFailRefused(client, *done,
                               "The server refused to list the mailbox's messages (UID FETCH)");
    }
    imapForget(client, id);
    for (const auto& [uid, m] : listed) {
        messages.push_back(m);
    }
    dbgTrace("Listed %zu messages\n", messages.size());
    return true;
}

std::uint32_t imapEnqueueTexts(ImapClient& client, const std::vector<std::uint32_t>& uids) {
    return imapEnqueue(client, imapCommand(ImapCommandKind::fetch,
                                           "UID FETCH " + imapUidSet(uids) +
                                               " (UID RFC822.SIZE BODY.PEEK[])"));
}

std::uint32_t imapEnqueueHeader(ImapClient& client, std::uint32_t uid) {
    return imapEnqueue(client,
                       imapCommand(ImapCommandKind::fetch,
                                   "UID FETCH " + std::to_string(uid) +
                                       " (UID BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)])"));
}

ImapRemoval imapEnqueueRemove(ImapClient& client, const std::vector<std::uint32_t>& uids) {
    std::string set = imapUidSet(uids);
    ImapRemoval removal;
    removal.store = imapEnqueue(
        client,
        imapCommand(ImapCommandKind::store, "UID STORE " + set + " +FLAGS.SILENT (\\Deleted)"));
    if (client.caps.uidplus) {
        removal.expunge =
            imapEnqueue(client, imapCommand(ImapCommandKind::uidExpunge, "UID EXPUNGE " + set));
    }
    return removal;
}

std::uint32_t imapEnqueueSearchDeleted(ImapClient& client) {
    return imapEnqueue(client, imapCommand(ImapCommandKind::search, "UID SEARCH DELETED"));
}

std::uint32_t imapEnqueueExpungeAll(ImapClient& client) {
    return imapEnqueue(client, imapCommand(ImapCommandKind::expunge, "EXPUNGE"));
}

ImapIdleEnd imapIdle(ImapClient& client, std::uint64_t milliseconds) {
    if (client.arrived) {
        // Announced during the pass, after its listing: IDLE would not tell of it again.
        dbgTrace("Idle: new mail announced before it began\n");
        return ImapIdleEnd::newMail;
    }
    std::uint32_t id = imapEnqueue(client, imapCommand(ImapCommandKind::idle, "IDLE", true));
    bool newMail = false;
    // Until the server takes IDLE ("+"): an EXISTS before it counts as well.
    while (client.state != ImapState::idling) {
        ImapClientEvent event = imapNext(client);
        if (event.kind == ImapClientEventKind::failed) {
            return ImapIdleEnd::failed;
        }
        newMail = newMail || event.kind == ImapClientEventKind::exists;
        if (event.kind == ImapClientEventKind::done && event.command->id == id) {
            imapFailRefused(client, *event.command, "The server refused IDLE");
            return ImapIdleEnd::failed;
        }
    }
    IdleEnd waited = IdleEnd::ready;
    std::uint64_t left = milliseconds;
    auto start = std::chrono::steady_clock::now();
    while (!newMail) {
        // What was read already is taken first: a wait on the socket would not see it.
        ImapClientEvent event = imapNext(client);
        if (event.kind == ImapClientEventKind::failed) {
            return ImapIdleEnd::failed;
        }
        if (event.kind == ImapClientEventKind::exists) {
            newMail = true;
            break;
        }
        if (event.kind != ImapClientEventKind::idle) {
            continue;
        }
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
        left = spent >= 0 && static_cast<std::uint64_t>(spent) < milliseconds
                   ? milliseconds - static_cast<std::uint64_t>(spent)
                   : 0;
        waited = wakeIdle(client.server.socket.handle(), left);
        if (waited != IdleEnd::ready) {
            break;
        }
        // Bytes came: imapNext reads them now (one receive, with the session's time-out).
        if (!lineHasBuffered(*client.conn) && !tlsHasPending(client.server.tls.get())) {
            std::string_view bytes;
            if (!lineReadBytes(*client.conn, bytes)) {
                client.failure.kind = ImapFailure::net;
                client.failure.net = client.conn->failure;
                return ImapIdleEnd::failed;
            }
        }
    }
    if (waited == IdleEnd::stop) {
        dbgTrace("Idle ended by SIGTERM\n");
        imapDrop(client);
        return ImapIdleEnd::stop;
    }
    if (!endIdle(client, id, newMail)) {
        return ImapIdleEnd::failed;
    }
    if (newMail) {
        dbgTrace("Idle: new mail\n");
        return ImapIdleEnd::newMail;
    }
    dbgTrace(waited == IdleEnd::woken ? "Idle ended by SIGUSR1\n" : "Idle: time up\n");
    return waited == IdleEnd::woken ? ImapIdleEnd::woken : ImapIdleEnd::timeUp;
}
