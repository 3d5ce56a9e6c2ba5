// receive/receiveerror.h — what ended a receiving pass early: its kind, and what failed in the
// dialogue where that was the cause. Every failure is said (report/) where it is met, but a
// refused command's, which the program says with its exit status (pop/poperror.h).
#pragma once

#include "pop/poperror.h"

enum class ReceiveFailure {
    none,
    dialogue,       // the POP dialogue failed: `pop` says how (the connection, a reply that
                    // answers no command, a refused STAT)
    deleRefused,    // a DELE refused
    retrRefusals,   // a run of refused RETRs: the count is not believed
    uidListing,     // the UIDL listing cannot be used, or --keep without UIDL
    uidListingLong, // the id listing is longer than a pass takes
    list,           // LIST refused, or not matching STAT (--check, --max-size)
    unanswered,     // commands sent ahead left unanswered: the next pass sends one at a time
    outOfStep,      // an answer that is no status line: nothing more is filed or deleted
    shortText,      // a text ended short of the size its RETR answer announced
    uidRecord,      // the record of filed messages unusable, or its journal unwritable
    filing,         // a message could not be filed
    largeRecord,    // the file of messages named as too large is unusable
    indexWrite,     // an index line could not be written (the messages are filed)
};

struct ReceiveError {
    ReceiveFailure kind = ReceiveFailure::none;
    PopError pop;  // dialogue: what failed
    PopError quit; // the QUIT's own failure, besides the pass's; its refusal is still to be said

    // Made and ended out of line (receive/receiveerror.cpp), as PopError is.
    ReceiveError();
    ReceiveError(ReceiveFailure failed, PopError dialogue = {}, PopError quitting = {});
    ReceiveError(const ReceiveError& other);
    ReceiveError(ReceiveError&& other) noexcept;
    ReceiveError& operator=(const ReceiveError& other);
    ReceiveError& operator=(ReceiveError&& other) noexcept;
    ~ReceiveError();
    explicit operator bool() const { return kind != ReceiveFailure::none; }
};

ReceiveError receiveFailed(ReceiveFailure kind);

// The pass ended by what failed in the dialogue (none: no failure).
ReceiveError receiveDialogue(const PopError& pop);
