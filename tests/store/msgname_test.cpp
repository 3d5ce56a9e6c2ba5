// tests/store/msgname_test.cpp — the date-based message file name and its slot counter.
#include "store/msgname.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Chains the two steps under test, date to base and base plus attempt to name. A refused attempt
// comes back as "(none)", so tests compare it like a name.
std::string nameFor(const MsgNameDate& date, int attempt) {
    char name[kMsgNameLength + 1] = {};
    if (!msgNameForAttempt(msgNameBase(date), attempt, name)) {
        return "(none)";
    }
    return name;
}

// `date` lists year, month, day, hour and minute; `attempt` 0 asks for the first slot of that
// minute.
struct NameCase {
    const char* what;
    MsgNameDate date;
    int attempt;
    const char* name;
};

// Year 93 gives (93 - 90) mod 16 = 3, then month 3, day 02, hour 14 as 0E and minute 5 times 4 =
// 20 as 14: 33020E14. A month, day, hour or minute out of range becomes zeros.
TEST(MsgName, DigitsFromTheDate) {
    const NameCase cases[] = {
        {"worked example", {93, 3, 2, 14, 5}, 0, "33020E14.pop"},
        {"second of the same minute", {93, 3, 2, 14, 5}, 1, "33020E15.pop"},
        {"first name of the table", {90, 1, 1, 0, 0}, 0, "01010000.pop"},
        {"last year and latest time", {105, 12, 31, 23, 59}, 0, "FC1F17EC.pop"},
        {"2006 starts the year digits over", {106, 6, 1, 8, 0}, 0, "06010800.pop"},
        {"2026", {126, 12, 3, 10, 0}, 0, "4C030A00.pop"},
        {"two-digit 05 is 2005", {5, 1, 1, 0, 0}, 0, "F1010000.pop"},
        {"two-digit 26 is 2026", {26, 1, 1, 0, 0}, 0, "41010000.pop"},
        {"year 1900 as the scanner keeps it", {1900, 1, 1, 0, 0}, 0, "21010000.pop"},
        {"negative year", {-5, 1, 1, 0, 0}, 0, "11010000.pop"},
        {"huge year", {32767, 1, 1, 0, 0}, 0, "51010000.pop"},
        {"month 13", {94, 13, 1, 0, 0}, 0, "40010000.pop"},
        {"day 32 and hour 24", {94, 1, 32, 24, 0}, 0, "41000000.pop"},
        {"negative day, hour and minute", {94, 1, -1, -1, -1}, 0, "41000000.pop"},
        {"minute 60", {94, 1, 1, 1, 60}, 0, "41010100.pop"},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(nameFor(c.date, c.attempt), c.name) << c.what;
    }
}

// Only the last two digits count up: EC + 19 is FF, attempt 20 wraps to 00 with hour 0A unchanged,
// and attempt 255 ends at EB, just before the start.
TEST(MsgName, SlotCounterTriesEveryNameOfTheHourOnce) {
    MsgNameDate date{94, 3, 15, 10, 59}; // first slot EC: only 20 slots before FF
    EXPECT_EQ(nameFor(date, 0), "430F0AEC.pop");
    EXPECT_EQ(nameFor(date, 19), "430F0AFF.pop");
    EXPECT_EQ(nameFor(date, 20), "430F0A00.pop");
    EXPECT_EQ(nameFor(date, 255), "430F0AEB.pop");
    EXPECT_EQ(nameFor(date, 256), "(none)");
    EXPECT_EQ(nameFor(date, -1), "(none)");

    // A set drops duplicates, so a repeated name would leave it smaller than kMsgNameSlots.
    std::set<std::string> names;
    for (int attempt = 0; attempt < kMsgNameSlots; ++attempt) {
        names.insert(nameFor(date, attempt));
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kMsgNameSlots));
}

TEST(MsgName, UndatedMessageIsNamedByItsArrival) {
    std::tm arrival{};
    arrival.tm_year = 126;
    arrival.tm_mon = 11; // December
    arrival.tm_mday = 3;
    arrival.tm_hour = 10;
    arrival.tm_min = 7;

    // All zeros mean no date, so the arrival time is used; minute 7 gives slot 28, hex 1C.
    MsgNameDate undated = msgNameDate(0, 0, 0, 0, 0, arrival);
    EXPECT_EQ(nameFor(undated, 0), "4C030A1C.pop");

    // A message with its own date ignores the arrival time.
    MsgNameDate dated = msgNameDate(93, 3, 2, 14, 5, arrival);
    EXPECT_EQ(nameFor(dated, 0), "33020E14.pop");
}

} // namespace
