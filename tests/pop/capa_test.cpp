// tests/pop/capa_test.cpp — a CAPA answer read into the record of what the server can do.
#include "pop/capa.h"

#include "suitelimits.h"

#include <gtest/gtest.h>

namespace {

// USER is missing from the first answer and STLS from the second, so both flags are seen set and
// unset.
TEST(Capa, ReadsTheCapabilitiesOfARealAnswer) {
    // The answer of a stock IMAP/POP server before TLS, and after it.
    PopCapabilities before = capaParse(
        {"CAPA", "TOP", "UIDL", "RESP-CODES", "PIPELINING", "AUTH-RESP-CODE", "STLS", "SASL"});
    EXPECT_TRUE(before.answered);
    EXPECT_TRUE(before.top && before.uidl && before.respCodes && before.pipelining &&
                before.authRespCode && before.stls);
    EXPECT_FALSE(before.user);
    // A SASL line that names no mechanism gives an empty list, not one that holds an empty word.
    EXPECT_TRUE(before.sasl.empty());

    PopCapabilities after = capaParse({"CAPA", "TOP", "UIDL", "RESP-CODES", "PIPELINING",
                                       "AUTH-RESP-CODE", "USER", "SASL PLAIN LOGIN"});
    EXPECT_TRUE(after.user);
    EXPECT_FALSE(after.stls);
    EXPECT_EQ(after.sasl, (std::vector<std::string>{"PLAIN", "LOGIN"}));
    EXPECT_EQ(capaSaslList(after), "PLAIN LOGIN");
}

// Each line goes into a fresh record and all eight flags are checked, so a flag set by mistake
// fails as well: "utf8 USER" must set utf8 and leave user false.
TEST(Capa, EachLineByItself) {
    const struct {
        const char* line;
        bool PopCapabilities::*flag; // nullptr: the line sets no flag
        // The mechanisms expected, in upper case and in the order listed, a repeated one kept once
        // whatever its case; a tab parts them as a space does.
        std::vector<std::string> sasl;
    } cases[] = {
        {"USER", &PopCapabilities::user, {}},
        {"user", &PopCapabilities::user, {}},
        {"Stls", &PopCapabilities::stls, {}},
        {"PIPELINING", &PopCapabilities::pipelining, {}},
        {"UIDL", &PopCapabilities::uidl, {}},
        {"TOP", &PopCapabilities::top, {}},
        {"RESP-CODES", &PopCapabilities::respCodes, {}},
        {"AUTH-RESP-CODE", &PopCapabilities::authRespCode, {}},
        {"UTF8", &PopCapabilities::utf8, {}},
        {"utf8 USER", &PopCapabilities::utf8, {}},
        {"  UIDL  ", &PopCapabilities::uidl, {}},
        {"SASL xoauth2 OAUTHBEARER\tplain", nullptr, {"XOAUTH2", "OAUTHBEARER", "PLAIN"}},
        {"SASL PLAIN PLAIN plain", nullptr, {"PLAIN"}},
        {"USERS", nullptr, {}},      // a name is a whole word
        {"XUSER USER", nullptr, {}}, // only the first word names the capability
        {"IMPLEMENTATION USER", nullptr, {}},
        {"EXPIRE NEVER", nullptr, {}},
        {"", nullptr, {}},
        {"SASLPLAIN", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        PopCapabilities caps;
        capaParseLine(caps, c.line);
        for (bool PopCapabilities::*flag :
             {&PopCapabilities::user, &PopCapabilities::stls, &PopCapabilities::pipelining,
              &PopCapabilities::uidl, &PopCapabilities::top, &PopCapabilities::respCodes,
              &PopCapabilities::authRespCode, &PopCapabilities::utf8}) {
            // A row's flag equals one of the eight, which must be true while the other seven stay
            // false; nullptr equals none, so there all eight must be false.
            EXPECT_EQ(caps.*flag, flag == c.flag);
        }
        EXPECT_EQ(caps.sasl, c.sasl);
    }
}

// What is not a plain number after the whole word LOGIN-DELAY leaves the delay at 0, and a number
// past the limit is cut down to it: 86400 stays, 86401 becomes 86400.
TEST(Capa, LoginDelayIsTheLeastTimeBetweenLogins) {
    const struct {
        const char* line;
        // The long row of nines does not fit in 32 bits, so it has to end at the limit and not
        // wrap round.
        std::int32_t seconds;
    } cases[] = {
        {"LOGIN-DELAY 900", 900},
        {"login-delay 60", 60},
        {"LOGIN-DELAY 900 USER", 900}, // the delay may differ by user: this is all we learn
        {"LOGIN-DELAY 0", 0},
        {"LOGIN-DELAY", 0},
        {"LOGIN-DELAY -5", 0},
        {"LOGIN-DELAY 9x", 0},
        {"LOGIN-DELAY 86400", 86400},
        {"LOGIN-DELAY 86401", kLoginDelayLongestSeconds},
        {"LOGIN-DELAY 99999999999999999999999", kLoginDelayLongestSeconds},
        {"LOGIN-DELAYS 900", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        PopCapabilities caps;
        capaParseLine(caps, c.line);
        EXPECT_EQ(caps.loginDelaySeconds, c.seconds);
    }
    // Pins the limit, so that the rows 86400 and 86401 stay exactly at it and one past it.
    EXPECT_EQ(kLoginDelayLongestSeconds, 86400);
}

// One record takes all the lines here: the second adds LOGIN to the PLAIN of the first, and its
// "plain" is dropped as already listed.
TEST(Capa, SaslLinesAddUpAndStopAtTheLimit) {
    PopCapabilities caps;
    capaParseLine(caps, "SASL PLAIN");
    capaParseLine(caps, "SASL LOGIN plain");
    EXPECT_EQ(capaSaslList(caps), "PLAIN LOGIN");
    EXPECT_TRUE(capaHasSasl(caps, "LOGIN"));
    EXPECT_FALSE(capaHasSasl(caps, "login")); // callers ask in upper case
    EXPECT_FALSE(capaHasSasl(caps, "XOAUTH2"));

    // A server that lists mechanisms without end is not followed for ever.
    for (int i = 0; i < 1000; ++i) {
        // X-0 to X-999 all differ, so dropping repeats cannot keep the list short; only the limit
        // can. PLAIN and LOGIN already hold two of its places.
        capaParseLine(caps, "SASL X-" + std::to_string(i));
    }
    // Equal, not merely at most: the list fills up to the limit and what comes later is left out.
    EXPECT_EQ(caps.sasl.size(), kCapaMechanismLimit);
}

} // namespace
