// tests/platform/datetext_test.cpp — the local date and time in the trace's form and a Date
// field's form.
#include "platform/datetext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

struct DateCase {
    const char* zone; // a POSIX TZ: no zone files needed
    std::time_t when;
    const char* local;
    const char* mail;
};

TEST(DateText, BothFormsInTheLocalZone) {
    const DateCase cases[] = {
        {"UTC0", 0, "Thu Jan 01 00:00:00 1970", "Thu, 1 Jan 1970 00:00:00 +0000"},
        {"UTC0", 1796292007, "Thu Dec 03 10:00:07 2026", "Thu, 3 Dec 2026 10:00:07 +0000"},
        // East of Greenwich by a half hour's step; the day and the month roll over.
        {"XST-5:30", 1798761599, "Fri Jan 01 05:29:59 2027", "Fri, 1 Jan 2027 05:29:59 +0530"},
        // West: the offset is negative, its minutes kept.
        {"NST3:30", 1798761599, "Thu Dec 31 20:29:59 2026", "Thu, 31 Dec 2026 20:29:59 -0330"},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.when));
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        EXPECT_EQ(localDateText(c.when), c.local);
        EXPECT_EQ(mailDateText(c.when), c.mail);
    }
}

} // namespace
