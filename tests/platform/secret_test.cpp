// tests/platform/secret_test.cpp — a secret leaves no copy of its bytes behind where it was.
#include "platform/secret.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <utility>

namespace {

// A secret long enough to live outside the string, and one short enough to live inside it.
const char* const kTexts[] = {"a password long enough to be kept on the heap", "pw-7"};

bool allZero(const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (bytes[i] != '\0') {
            return false;
        }
    }
    return true;
}

TEST(Secret, AssignWipesTheTextItWasGiven) {
    for (const char* text : kTexts) {
        SCOPED_TRACE(text);
        std::string given = text;
        const char* bytes = given.data(); // still the string's own buffer after the wipe
        std::size_t count = given.size();
        Secret secret;
        secret.assign(given);
        EXPECT_EQ(secret.text(), text);
        EXPECT_TRUE(given.empty());
        EXPECT_TRUE(allZero(bytes, count));
    }
}

TEST(Secret, WipeAndReplaceClearTheOldBytes) {
    for (const char* text : kTexts) {
        SCOPED_TRACE(text);
        Secret secret{std::string_view(text)};
        const char* bytes = secret.text().data();
        std::size_t count = secret.text().size();
        secret.wipe();
        EXPECT_TRUE(secret.empty());
        EXPECT_TRUE(allZero(bytes, count));

        std::string next = text;
        secret.assign(next);
        bytes = secret.text().data();
        std::string shorter = "x";
        secret.assign(shorter); // a shorter text must not leave the old one's tail
        EXPECT_EQ(secret.text(), "x");
        EXPECT_TRUE(allZero(bytes + 1, count - 1));
    }
}

TEST(Secret, AMoveLeavesTheSourceWiped) {
    for (const char* text : kTexts) {
        SCOPED_TRACE(text);
        Secret source{std::string_view(text)};
        const char* bytes = source.text().data();
        std::size_t count = source.text().size();
        Secret moved = std::move(source);
        EXPECT_EQ(moved.text(), text);
        EXPECT_TRUE(source.empty()); // NOLINT(bugprone-use-after-move): the point of the test
        EXPECT_TRUE(allZero(bytes, count));

        Secret target{std::string_view("old")};
        target = std::move(moved);
        EXPECT_EQ(target.text(), text);
        EXPECT_TRUE(moved.empty()); // NOLINT(bugprone-use-after-move)
    }
}

TEST(WipedText, AMoveOrAWipeLeavesNoCopyBehind) {
    for (const char* text : kTexts) {
        SCOPED_TRACE(text);
        WipedText source{std::string_view(text)};
        const char* bytes = source.data();
        std::size_t count = source.size();
        WipedText moved = std::move(source);
        EXPECT_EQ(moved, text);
        EXPECT_TRUE(source.empty()); // NOLINT(bugprone-use-after-move): the point of the test
        EXPECT_TRUE(allZero(bytes, count));

        bytes = moved.data();
        moved.wipe();
        EXPECT_TRUE(moved.empty());
        EXPECT_TRUE(allZero(bytes, count));
    }
}

// Dropped in storage of the test's own, which can be looked at once they are gone: a short
// text lives inside the string itself, a buffer's bytes inside the buffer.
TEST(WipedText, DroppedTextsAndBuffersAreWiped) {
    alignas(WipedText) unsigned char textRoom[sizeof(WipedText)];
    auto* text = new (textRoom) WipedText(std::string_view("pw-7"));
    const char* inside = text->data();
    ASSERT_TRUE(inside >= reinterpret_cast<char*>(textRoom) &&
                inside < reinterpret_cast<char*>(textRoom) + sizeof textRoom);
    text->~WipedText();
    EXPECT_TRUE(allZero(inside, 4));

    alignas(WipedBytes<64>) unsigned char bytesRoom[sizeof(WipedBytes<64>)];
    auto* buffer = new (bytesRoom) WipedBytes<64>;
    std::string(64, 's').copy(buffer->bytes, 64);
    buffer->~WipedBytes<64>();
    EXPECT_TRUE(allZero(reinterpret_cast<char*>(bytesRoom), sizeof bytesRoom));
}

} // namespace
