// pop/popreply.h — the checks of a POP3 reply's shape and its response code, without I/O.
#pragma once

// The shape of a reply line (RFC 1939 section 3): a status indicator, "+OK" or "-ERR" (either
// case), alone or followed by a blank and text. Anything else answers no command: message text
// read as a reply, a dialogue out of step.
enum class PopReplyKind { ok, err, other };
PopReplyKind popReplyKind(const char* reply);

// The response code of a reply (RFC 2449 section 8, RFC 3206): "[CODE]" or "[CODE/DETAIL...]"
// right after the status indicator and one blank. Only the codes that change what a client
// does are told apart, without regard to case; detail past a known level is passed over, as
// RFC 2449 asks ("[IN-USE/x]" is IN-USE, "[SYS/TEMP/x]" is SYS/TEMP, "[SYS]" alone is other).
enum class PopResponseCode {
    none,       // no response code
    inUse,      // IN-USE: the login was right, but another session holds the maildrop
    loginDelay, // LOGIN-DELAY: logged in too recently (RFC 2449 section 8.1.1)
    sysTemp,    // SYS/TEMP: a passing fault of the server (RFC 3206 section 4)
    sysPerm,    // SYS/PERM: a lasting fault of the server
    auth,       // AUTH: the credentials were wrong (RFC 3206 section 5)
    other,      // a code this client does not act on
};
PopResponseCode popResponseCode(const char* reply);
