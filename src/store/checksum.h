// store/checksum.h — the CRC-32 (IEEE 802.3, as zlib and PNG define it) that the record of
// filed messages keeps for each message file, computed as the bytes go by.
#pragma once

#include <cstddef>
#include <cstdint>

// The checksum of the bytes given so far followed by `bytes`: start from 0 (the checksum of
// nothing) and pass each result on, so a text checked in pieces gives the checksum of the whole.
std::uint32_t checksumExtend(std::uint32_t checksum, const char* bytes, std::size_t length);
