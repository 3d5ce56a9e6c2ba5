// pop/login.h — the login steps on a connected POP connection: USER/PASS, APOP, SASL.
#pragma once

#include "pop/capa.h"
#include "pop/linecompat.h"
#include "report/exitcodes.h"
#include "sasl/mechanism.h"

#include <string>
#include <string_view>

struct LoginSettings {
    AuthMechanism mechanism = AuthMechanism::automatic; // --auth, or automatic
    bool bareForm = true; // the bare host: today's USER/PASS, nothing of the dialogue changes
    std::string user;
    std::string_view secret; // password or OAuth2 token, borrowed from the caller's Secret
    bool tokenLogin = false; // --oauth2: automatic picks OAUTHBEARER, else XOAUTH2, as offered
};

// Sends CAPA and reads its answer into `caps` (RFC 2449). A server that refuses CAPA leaves
// `caps` empty with `answered` false: not an error. Returns kExitOk, kExitProtocol (after its
// message) for an answer that does not end within kCapaLineLimit lines, or the exit code of a
// transport failure (reported by the transport).
QuorbelExit loginQueryCapabilities(LineConnection& conn, PopCapabilities& caps);

// Logs in on `conn`, which has read `greeting` (the sign-on line) and, in the URL forms, is
// protected by TLS with `capa` read inside it (empty when CAPA was refused, or not asked in the
// bare form). In the URL forms a server whose CAPA lists UTF8 gets the command UTF8 first
// (RFC 6856); a refusal changes nothing, an answer that is no status line is kExitProtocol.
// Which login:
// - bare form: USER/PASS exactly as before ("   USER failed." 100, "   PASS failed." 102);
//   --auth=apop is the one other choice (the others would send the secret readable);
// - URL forms, automatic: USER/PASS when CAPA lists USER or was not answered, else SASL PLAIN
//   when offered, else kExitAuthUnavailable with the mechanisms the server offers named;
// - --auth=MECH: that one; in the URL forms, kExitAuthUnavailable when CAPA was answered and
//   does not list it (USER, or the SASL mechanism; APOP has no capability). SASL runs the two-step
//   exchange: "AUTH MECH", then the answer to the "+" challenge (LOGIN: two answers); APOP needs a
//   valid time stamp in the greeting (else kExitApopTimestamp).
// A refused AUTH or APOP is kExitAuth, with the server's reply shown; in the URL forms a
// refused login on a server that offers XOAUTH2 or OAUTHBEARER also says that it may need an
// OAuth2 token. A refusal whose response code names a passing state has its own code, in the
// URL forms at USER, PASS and AUTH and in either form at APOP: [IN-USE] kExitInUse,
// [LOGIN-DELAY] kExitLoginDelay, [SYS/TEMP] kExitSysTemp (RFC 2449 section 8, RFC 3206), each
// with words saying that nothing of the account is wrong; [AUTH], [SYS/PERM] and a refusal
// without a code keep the codes above. The bare form's USER and PASS judge only the first
// character, as they always did. Secrets go out through popSendSecret only, so the trace shows a
// mask. Returns kExitOk when logged in; on a transport failure, popFailureExit's code.
QuorbelExit loginPop(LineConnection& conn, const LoginSettings& settings,
                     const PopCapabilities& capa, const std::string& greeting);

// Whether `code` ends a login the server answered with a refusal (loginPop's refusal codes):
// the server saw a login then, which its LOGIN-DELAY counts.
bool loginRefused(QuorbelExit code);
