// app/imapcycle.h — quorbel's passes over IMAP: the session opened (or kept from the pass
// before), the receiving pass, its failures said once, and the wait in IDLE between passes.
#pragma once

#include "app/startup.h"
#include "imap/imapclient.h"
#include "platform/wakesignal.h"
#include "report/exitcodes.h"

#include <cstdint>

struct LineConnection;
struct NewMailCount;

// One pass of an imap:// or imaps:// receiver on `client`: a session still open from the pass
// before goes on (its mailbox still selected), else one is opened and logged in with the
// pass's secret. Runs imapReceivePass, says any failure once (the trace, then standard error;
// a refused login as POP's with its server's answer; [ALERT]s shown as they came) and returns
// its exit code. The session stays open only for a cycling receiver whose server offers IDLE,
// after a pass that went well; otherwise it ends with LOGOUT.
// `filed` counts the messages the pass filed.
QuorbelExit imapPass(const QuorbelRun& run, LineConnection& conn, NewMailCount* check,
                     ImapClient& client, std::int64_t& filed);

// The session a cycling receiver keeps between passes; it ends with LOGOUT as it goes.
struct ImapKept {
    ImapClient client;
    ImapKept() = default;
    ImapKept(const ImapKept&) = delete;
    ImapKept& operator=(const ImapKept&) = delete;
    ~ImapKept();
};

// True when the pause before the next pass can be spent in IDLE on `client`'s session.
bool imapIdles(const ImapClient& client);

// The pause of `seconds` before the next pass, spent in IDLE (begun again every
// kImapIdleRenewMs): it ends as soon as the server announces a new message (woken, with
// `announced` set), on SIGUSR1 (woken) or SIGTERM (stop), or when the time is up. A session
// that fails meanwhile (the connection dropped, IDLE refused) is said once and dropped,
// `failed` set to its exit code: the cycle then counts a failed pass and backs off as after
// any other.
WakeReason imapPause(ImapClient& client, std::int32_t seconds, QuorbelExit& failed,
                     bool& announced);
