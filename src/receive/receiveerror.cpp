// receive/receiveerror.cpp — a receiving pass's error record, made and ended in one place.
#include "receive/receiveerror.h"

#include <utility>

// Defines the error record's special members out of line and the two helpers that build it, one
// from a bare kind, the other from a dialogue's result.
ReceiveError::ReceiveError() = default;
ReceiveError::ReceiveError(ReceiveFailure failed, PopError dialogue, PopError quitting)
    : kind(failed), pop(std::move(dialogue)), quit(std::move(quitting)) {}
ReceiveError::ReceiveError(const ReceiveError& other) = default;
ReceiveError::ReceiveError(ReceiveError&& other) noexcept = default;
ReceiveError& ReceiveError::operator=(const ReceiveError& other) = default;
ReceiveError& ReceiveError::operator=(ReceiveError&& other) noexcept = default;
ReceiveError::~ReceiveError() = default;

ReceiveError receiveFailed(ReceiveFailure kind) {
    return {kind};
}

ReceiveError receiveDialogue(const PopError& pop) {
    // The kind follows from whether `pop` holds a failure, so an empty one yields a record that
    // tests false.
    return {pop ? ReceiveFailure::dialogue : ReceiveFailure::none, pop};
}
