// pop/login.h — the login steps of a POP session: USER/PASS, APOP, SASL.
#pragma once

#include "pop/client.h"
#include "pop/poperror.h"
#include "sasl/mechanism.h"

#include <string>
#include <string_view>
#include <vector>

struct LoginSettings {
    AuthMechanism mechanism = AuthMechanism::automatic; // --auth, or automatic
    bool bareForm = true; // the bare host: today's USER/PASS, nothing of the dialogue changes
    std::string user;
    bool tokenLogin = false; // --oauth2: automatic picks OAUTHBEARER, else XOAUTH2, as offered
};

// Logs in on `client`, which has read the greeting and, in the URL forms, is protected by TLS
// with its capabilities read inside it (empty when CAPA was refused, or not asked in the bare
// form), with `secret`, the password or token, borrowed for the login (it goes out only through
// the client's secret path, so the trace shows a mask). In the URL forms a server whose CAPA
// lists UTF8 gets the command UTF8 first (RFC 6856); a refusal changes nothing, an answer that
// is no status line is protocol. Which login:
// - bare form: USER/PASS exactly as before ("   USER failed.", "   PASS failed."); --auth=apop is
//   the one other choice (the others would send the secret readable);
// - URL forms, automatic: USER/PASS when CAPA lists USER or was not answered, else SASL PLAIN
//   when offered, else authUnavailable with the mechanisms the server offers named; USER and
//   PASS go in one send where CAPA lists PIPELINING;
// - --auth=MECH: that one; in the URL forms, authUnavailable when CAPA was answered and does not
//   list it (USER, or the SASL mechanism; APOP has no capability). SASL runs the two-step
//   exchange: "AUTH MECH", then the answer to the "+" challenge (LOGIN: two answers); APOP needs
//   a valid time stamp in the greeting (else apopTimestamp).
// A refused AUTH or APOP is authRefused, with the server's reply in its words; in the URL forms a
// refused login on a server that offers XOAUTH2 or OAUTHBEARER also says that it may need an
// OAuth2 token. A refusal whose response code names a passing state has its own kind, in the
// URL forms at USER, PASS and AUTH and in either form at APOP: [IN-USE] inUse, [LOGIN-DELAY]
// loginDelay, [SYS/TEMP] sysTemp (RFC 2449 section 8, RFC 3206), each with words saying that
// nothing of the account is wrong; [AUTH], [SYS/PERM] and a refusal without a code keep the
// kinds above. The bare form's USER and PASS judge only the first character, as they always did,
// and have no words but their line. Returns no failure when logged in.
PopError loginPop(PopClient& client, const LoginSettings& settings, std::string_view secret);

// What came of a login sent ahead (loginPopAhead).
enum class LoginAhead {
    none,       // nothing was sent: the last pass's capabilities do not allow it
    sent,       // the login went with the commands after it: the error tells how it ended
    changed,    // the server's CAPA answer no longer bears out what went ahead: nothing more of
                // this session may be trusted, it is to be opened again
    unanswered, // an answer to a command sent ahead did not come in time: the session is to be
                // opened again, one command at a time
};

// The login of a URL form sent ahead (RFC 2449), where the server's capabilities of the last
// pass (`known`) list PIPELINING and the login is USER/PASS: CAPA, UTF8 where `known` lists it,
// USER, PASS and the commands `after` (the pass's first ones) go in one send. This session's
// CAPA answer becomes the client's capabilities; where it no longer lists PIPELINING or USER, or
// lists UTF8 that did not go, the outcome is `changed`. The answers to USER and PASS are judged
// as loginPop judges them. Returns no failure when logged in (`after` then in flight:
// client.sentWithLogin), or what failed (a time-out awaiting an answer is not said: the outcome
// is then `unanswered`).
PopError loginPopAhead(PopClient& client, const LoginSettings& settings, std::string_view secret,
                       const PopCapabilities& known, std::vector<PopCommand> after,
                       LoginAhead& outcome);

// Reads the lines of a CAPA answer whose "+OK" was just read: they become the client's
// capabilities (answered), which set its window, whatever the outcome. Returns no failure,
// protocol (said, nothing more sent) for an answer that goes on past kCapaLineLimit lines, or a
// transport failure.
PopError loginTakeCapaList(PopClient& client);

// Whether `error` ends a login the server answered with a refusal: the server saw a login then,
// which its LOGIN-DELAY counts.
bool loginRefused(const PopError& error);
