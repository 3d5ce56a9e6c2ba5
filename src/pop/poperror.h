// pop/poperror.h — what failed in the POP dialogue: its kind, what the connection met, and for a
// refused command the words the program says with its exit status.
#pragma once

#include "net/neterror.h"

#include <string>

enum class PopFailure {
    none,
    transport,       // the connection failed: `net` says how (said when the client met it)
    protocol,        // a reply that answers no command, or more than its command's answer
    tlsNotOffered,   // the server does not offer STLS, or refuses it
    authUnavailable, // no login both sides speak, or a name or secret the login cannot carry
    apopTimestamp,   // APOP asked for, and the greeting has no time stamp
    userRefused,     // USER refused
    passRefused,     // PASS refused
    authRefused,     // AUTH or APOP refused
    inUse,           // a login refused with [IN-USE]: another session holds the mailbox
    loginDelay,      // a login refused with [LOGIN-DELAY]: the last one was too recent
    sysTemp,         // a login refused with [SYS/TEMP]: a passing fault of the server
    xmitRefused,     // XTND XMIT refused
    transmission,    // the message not accepted after its end line, or not readable whole
    statRefused,     // STAT refused, or its count beyond belief
    quitRefused,     // QUIT refused: the DELEs did not take effect
};

// Every failure but a refused command is said (through report/) where it is met. A refused
// command's trace line names the program's exit status, so the program says it: its name
// (`refused`, for "   NAME failed.") and what follows that line (`words`).
struct PopError {
    PopFailure kind = PopFailure::none;
    NetError net;        // transport: what the connection met
    std::string refused; // the refused command's name, or empty
    std::string words;   // after "   NAME failed.": the server's answer, what to do; or empty

    // Made and ended out of line (pop/poperror.cpp): the record is returned by every step of
    // the dialogue, and its strings' code is better had once than at each return.
    PopError();
    PopError(PopFailure failed, NetError met = {}, std::string command = {},
             std::string after = {});
    PopError(const PopError& other);
    PopError(PopError&& other) noexcept;
    PopError& operator=(const PopError& other);
    PopError& operator=(PopError&& other) noexcept;
    ~PopError();
    explicit operator bool() const { return kind != PopFailure::none; }
};

// A refusal of `command`, with `words` to say after its line.
inline PopError popRefusal(PopFailure kind, std::string command, std::string words = {}) {
    return {kind, {}, std::move(command), std::move(words)};
}
