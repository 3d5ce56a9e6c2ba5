// tests/receive/receiveuid_test.cpp — what a listed message needs in a pass: fetch, DELE or leave.
#include "receive/receiveuid.h"

#include <gtest/gtest.h>

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86400;

struct ActionCase {
    const char* what;
    bool active;      // the server answered UIDL
    bool recorded;    // message 1's id is in the record
    std::int64_t age; // seconds since it was filed
    bool keep;
    int keepDays;
    UidAction action;
    bool deletesNewlyFiled; // a message filed in this pass gets its DELE at once
    bool repeated = false;  // the listing gives message 1's id to message 2 too
};

TEST(UidPassAction, ByRecordAndKeeping) {
    const ActionCase cases[] = {
        {"no UIDL: every message fetched", false, true, 0, false, -1, UidAction::fetch, true},
        {"new id", true, false, 0, false, -1, UidAction::fetch, true},
        {"filed before: DELE only", true, true, 0, false, -1, UidAction::remove, true},
        {"--keep: left alone", true, true, 400 * kDay, true, -1, UidAction::leave, false},
        {"--keep, new id: fetched", true, false, 0, true, -1, UidAction::fetch, false},
        {"--keep=7 one second short", true, true, 7 * kDay - 1, true, 7, UidAction::leave, false},
        {"--keep=7 exactly 7 days", true, true, 7 * kDay, true, 7, UidAction::remove, false},
        {"--keep=0", true, true, 0, true, 0, UidAction::remove, true},
        {"filed in the future (clock set back)", true, true, -kDay, true, 7, UidAction::leave,
         false},
        // An id given to two messages cannot say which was filed: never deleted unread.
        {"repeated id filed before: fetched to be compared", true, true, 0, false, -1,
         UidAction::fetch, true, true},
        {"repeated id, --keep=7 and 7 days old: fetched", true, true, 7 * kDay, true, 7,
         UidAction::fetch, false, true},
        {"repeated id, --keep: left alone", true, true, 0, true, -1, UidAction::leave, false, true},
        {"repeated id never filed: fetched", true, false, 0, false, -1, UidAction::fetch, true,
         true},
    };
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(c.what);
        UidPass pass;
        pass.active = c.active;
        pass.listing = uidListingOf({"id-1", c.repeated ? "id-1" : "id-2"});
        if (c.repeated) {
            pass.repeated["id-1"] = 2;
        }
        if (c.recorded) {
            uidRecordPut(pass.state.filed, "id-1", kNow - c.age, "33020E14.pop");
        }
        KeepPolicy keep{c.keep, c.keepDays};
        EXPECT_EQ(uidPassAction(pass, keep, 1, kNow), c.action);
        EXPECT_EQ(uidDeletesNewlyFiled(keep), c.deletesNewlyFiled);
    }
}

} // namespace
