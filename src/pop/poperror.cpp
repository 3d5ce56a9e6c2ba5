// pop/poperror.cpp — the POP dialogue's error record, made and ended in one place.
#include "pop/poperror.h"

#include <utility>

PopError::PopError() = default;
PopError::PopError(PopFailure failed, NetError met, std::string command, std::string after)
    : kind(failed), net(std::move(met)), refused(std::move(command)), words(std::move(after)) {}
PopError::PopError(const PopError& other) = default;
PopError::PopError(PopError&& other) noexcept = default;
PopError& PopError::operator=(const PopError& other) = default;
PopError& PopError::operator=(PopError&& other) noexcept = default;
PopError::~PopError() = default;
