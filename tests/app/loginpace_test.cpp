// tests/app/loginpace_test.cpp — the pause a cycling receiver keeps to for the server's
// LOGIN-DELAY, from what the passes noted.
#include "app/loginpace.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each row notes its passes in order, then asks for the wait. The expected value is the larger of
// the planned wait and what is left of the delay.
TEST(LoginPace, NoPassStartsSoonerThanTheDelayAfterTheLastLogin) {
    // A made-up time, so no row depends on the real clock or sleeps.
    const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
    PopCapabilities delay300 = capaParse({"USER", "LOGIN-DELAY 300"});
    PopCapabilities none = capaParse({"USER"});
    // Unlike `none`, an answer that lists no delay and so clears a known one, this leaves the
    // known delay in force.
    PopCapabilities unanswered; // CAPA refused, or no session at all

    const struct {
        const char* name;
        std::vector<std::pair<const PopCapabilities*, bool>> passes; // capa, login answered
        milliseconds since;                                          // from t0 to now
        std::int32_t planned;
        // In whole seconds, rounded up so a login never comes early: 100500 ms into 300 s leaves
        // 199.5 s, so 200; 1 ms left gives 1.
        std::int32_t wait;
    } cases[] = {
        {"a delay, the pass just logged in", {{&delay300, true}}, milliseconds(0), 60, 300},
        {"part of it gone, rounded up", {{&delay300, true}}, milliseconds(100500), 60, 200},
        {"the planned wait is longer", {{&delay300, true}}, milliseconds(0), 600, 600},
        {"the delay is over", {{&delay300, true}}, milliseconds(300000), 60, 60},
        {"no login yet", {{&delay300, false}}, milliseconds(0), 60, 60},
        {"no delay listed", {{&none, true}}, milliseconds(0), 60, 60},
        {"a pass without CAPA keeps the delay known",
         {{&delay300, true}, {&unanswered, false}},
         milliseconds(10000),
         60,
         290},
        {"a later CAPA without it drops it",
         {{&delay300, true}, {&none, true}},
         milliseconds(0),
         60,
         60},
        {"for SIGUSR1: nothing planned", {{&delay300, true}}, milliseconds(299999), 0, 1},
        {"for SIGUSR1: due", {{&delay300, true}}, milliseconds(300000), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each row, so no delay or login carries over from the row before.
        LoginPace pace;
        for (const auto& [capa, answered] : c.passes) {
            loginPaceNote(pace, *capa, answered, t0);
        }
        EXPECT_EQ(loginPaceWait(pace, c.planned, t0 + c.since), c.wait);
    }
}

} // namespace
