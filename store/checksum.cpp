// store/checksum.cpp — CRC-32 eight bytes a step (slicing by eight), with tables built at
// compile time.
#include "store/checksum.h"

#include <array>
#include <cstring>

namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320u; // reflected IEEE 802.3 polynomial
constexpr int kSlices = 8;

using Tables = std::array<std::array<std::uint32_t, 256>, kSlices>;

constexpr Tables makeTables() {
    Tables t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? kPolynomial ^ (c >> 1) : c >> 1;
        }
        t[0][n] = c;
    }
    // Table k gives the effect of a byte followed by k zero bytes.
    for (int k = 1; k < kSlices; ++k) {
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t prev = t[k - 1][n];
            t[k][n] = t[0][prev & 0xFF] ^ (prev >> 8);
        }
    }
    return t;
}

constexpr Tables kTables = makeTables();

} // namespace

std::uint32_t checksumExtend(std::uint32_t checksum, const char* bytes, std::size_t length) {
    std::uint32_t c = ~checksum;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    // Eight bytes a step read as two little-endian words; the tables assume that byte order.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    while (length >= 8) {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, p + 4, 4);
        low ^= c;
        c = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^
            kTables[5][(low >> 16) & 0xFF] ^ kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^
            kTables[2][(high >> 8) & 0xFF] ^ kTables[1][(high >> 16) & 0xFF] ^
            kTables[0][high >> 24];
        p += 8;
        length -= 8;
    }
    for (; length > 0; --length, ++p) {
        c = kTables[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    }
    return ~c;
}
