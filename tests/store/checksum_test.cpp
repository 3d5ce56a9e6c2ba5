// tests/store/checksum_test.cpp — the message files' CRC-32: the values records on disk already
// hold, whether a file is checked whole or in pieces.
#include "store/checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct CrcCase {
    std::string text;
    std::uint32_t crc;
};

// The IEEE CRC-32 check values: a different polynomial, seed or final inversion changes them,
// and with them every checksum a record of filed messages keeps.
TEST(Checksum, GivesTheIeeeValuesRecordsHold) {
    const CrcCase cases[] = {
        {"", 0u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string("\0\0\0\0", 4), 0x2144DF1Cu},
    };
    for (const CrcCase& c : cases) {
        EXPECT_EQ(checksumExtend(0, c.text.data(), c.text.size()), c.crc) << c.text;
    }
}

// A message is checked as its blocks arrive: every split gives the checksum of the whole.
TEST(Checksum, PiecesGiveTheChecksumOfTheWhole) {
    std::string text;
    for (int i = 0; i < 300; ++i) {
        text.push_back(static_cast<char>(i * 7 + 3));
    }
    std::uint32_t whole = checksumExtend(0, text.data(), text.size());
    for (std::size_t cut : {0u, 1u, 7u, 8u, 9u, 255u, 299u, 300u}) {
        std::uint32_t first = checksumExtend(0, text.data(), cut);
        EXPECT_EQ(checksumExtend(first, text.data() + cut, text.size() - cut), whole) << cut;
    }
}

} // namespace
