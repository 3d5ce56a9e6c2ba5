// store/checksum.cpp — the message files' CRC-32, computed by zlib.
#include "store/checksum.h"

#include <zlib.h>

std::uint32_t checksumExtend(std::uint32_t checksum, const char* bytes, std::size_t length) {
    // crc32_z takes any length at once; zlib's CRC-32 is the IEEE one the record has kept.
    return static_cast<std::uint32_t>(
        ::crc32_z(checksum, reinterpret_cast<const Bytef*>(bytes), static_cast<z_size_t>(length)));
}
