// tests/app/exitof_test.cpp — each kind of each module's failure and the exit status it
// ends the run with: the one table, and every status one a cycling receiver knows.
#include "app/exitkind.h"
#include "app/exitof.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Checks that exitOf gives the expected status for failures of three nested kinds: a NetError, a
// PopError that can carry a NetError, and a ReceiveError that can carry a PopError. Hand-written
// tables pair each failure kind with its status, and a loop builds an error of that kind and
// compares. inKindTable then confirms that the status is listed, either in the general table or
// among the send-only codes; kExitOk is accepted without being looked up. The last checks cover
// which status wins when a receive error carries a dialogue failure as well.
bool inKindTable(QuorbelExit code) {
    // Kept in locals so that begin and end come from one object, however the functions return it.
    // The first holds rows with a code in them, the second bare codes, hence the two ways of
    // searching.
    auto table = exitKindTable();
    auto sendOnly = exitKindSendOnly();
    return std::any_of(table.begin(), table.end(),
                       [code](const ExitKindRow& row) { return row.code == code; }) ||
           std::find(sendOnly.begin(), sendOnly.end(), code) != sendOnly.end();
}

TEST(ExitOf, EveryNetFailureHasItsStatus) {
    // The rows are kept by hand: a kind added to NetFailure is not tested until it has a row here.
    const struct {
        NetFailure kind;
        QuorbelExit code;
    } rows[] = {
        {NetFailure::none, kExitOk},
        {NetFailure::socket, kExitSocket},
        {NetFailure::connect, kExitConnect},
        {NetFailure::tlsInjection, kExitTlsInjection},
        {NetFailure::caFile, kExitCaFile},
        {NetFailure::certUntrusted, kExitCertUntrusted},
        {NetFailure::certName, kExitCertName},
        {NetFailure::certExpired, kExitCertExpired},
        {NetFailure::tlsHandshake, kExitTlsHandshake},
        {NetFailure::receive, kExitReceiveError},
        {NetFailure::closed, kExitConnectionReset},
        {NetFailure::send, kExitSendError},
        {NetFailure::shortSend, kExitShortSend},
        {NetFailure::tlsSession, kExitTlsSession},
        {NetFailure::lineTooLong, kExitReplyTooLong},
    };
    for (const auto& row : rows) {
        // Only the kind is filled in, so the status has to follow from it without any system error
        // number or text.
        NetError e{row.kind, 0, {}, {}};
        EXPECT_EQ(exitOf(e), row.code) << static_cast<int>(row.kind);
        EXPECT_TRUE(row.code == kExitOk || inKindTable(row.code)) << row.code;
        // The connection's failures of a POP dialogue end the run with the same status.
        EXPECT_EQ(
            exitOf(PopError{row.kind == NetFailure::none ? PopFailure::none : PopFailure::transport,
                            e,
                            {},
                            {}}),
            row.code);
    }
}

TEST(ExitOf, EveryPopAndReceiveFailureHasItsStatus) {
    // PopFailure::transport has no row because its status depends on the NetError inside it; the
    // test above covers it with each net failure.
    const struct {
        PopFailure kind;
        QuorbelExit code;
    } pops[] = {
        {PopFailure::none, kExitOk},
        {PopFailure::protocol, kExitProtocol},
        {PopFailure::tlsNotOffered, kExitTlsNotOffered},
        {PopFailure::authUnavailable, kExitAuthUnavailable},
        {PopFailure::apopTimestamp, kExitApopTimestamp},
        {PopFailure::userRefused, kExitUser},
        {PopFailure::passRefused, kExitPass},
        {PopFailure::authRefused, kExitAuth},
        {PopFailure::inUse, kExitInUse},
        {PopFailure::loginDelay, kExitLoginDelay},
        {PopFailure::sysTemp, kExitSysTemp},
        {PopFailure::xmitRefused, kExitXmit},
        {PopFailure::transmission, kExitTransmission},
        {PopFailure::statRefused, kExitStat},
        {PopFailure::quitRefused, kExitQuit},
    };
    for (const auto& row : pops) {
        // The NetError inside is left empty, so the status can come only from the POP kind.
        EXPECT_EQ(exitOf(PopError{row.kind, {}, {}, {}}), row.code) << static_cast<int>(row.kind);
        EXPECT_TRUE(row.code == kExitOk || inKindTable(row.code)) << row.code;
    }
    const struct {
        ReceiveFailure kind;
        QuorbelExit code;
    } passes[] = {
        {ReceiveFailure::deleRefused, kExitDele},
        {ReceiveFailure::retrRefusals, kExitRetrRefusals},
        {ReceiveFailure::uidListing, kExitUidListing},
        {ReceiveFailure::uidListingLong, kExitUidListingLong},
        {ReceiveFailure::list, kExitList},
        {ReceiveFailure::unanswered, kExitUnanswered},
        {ReceiveFailure::outOfStep, kExitOutOfStep},
        {ReceiveFailure::shortText, kExitShortText},
        {ReceiveFailure::uidRecord, kExitUidRecord},
        {ReceiveFailure::filing, kExitFiling},
        {ReceiveFailure::largeRecord, kExitLargeRecord},
        {ReceiveFailure::indexWrite, kExitIndexWrite},
    };
    // Used in two ways below: next to a pass's own failure, where it must not change the status,
    // and as the only failure, where it must give kExitQuit.
    PopError quitRefused = popRefusal(PopFailure::quitRefused, "QUIT");
    for (const auto& row : passes) {
        EXPECT_EQ(exitOf(receiveFailed(row.kind)), row.code) << static_cast<int>(row.kind);
        // No exception for kExitOk as in the loops above, since every row here is a failure.
        EXPECT_TRUE(inKindTable(row.code)) << row.code;
        // A QUIT refused after the pass's own failure leaves the pass's status.
        EXPECT_EQ(exitOf(ReceiveError{row.kind, {}, quitRefused}), row.code);
    }
    // A pass whose only failure was its QUIT, and one the dialogue ended.
    EXPECT_EQ(exitOf(ReceiveError{ReceiveFailure::none, {}, quitRefused}), kExitQuit);
    // The pass adds no failure of its own here, so the refused STAT inside has to come through as
    // kExitStat.
    EXPECT_EQ(exitOf(receiveDialogue(popRefusal(PopFailure::statRefused, "STAT"))), kExitStat);
    // A default-constructed error has to mean success, so a pass that records nothing ends the run
    // with kExitOk.
    EXPECT_EQ(exitOf(ReceiveError{}), kExitOk);
}

} // namespace
