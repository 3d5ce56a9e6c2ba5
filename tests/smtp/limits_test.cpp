// tests/smtp/limits_test.cpp — SMTP's length limits (RFC 5321 section 4.5.3.1) at their
// boundaries: a local part of 64 octets, a domain of 255, a command line of 512 with its CR LF.
#include "smtp/commandlines.h"
#include "smtp/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A domain of exactly `length` octets (over 54): labels of letters joined by dots, ".org" last.
std::string domainOf(std::size_t length) {
    std::string rest = "org";
    while (length - rest.size() > 52) {
        rest = std::string(50, 'd') + "." + rest;
    }
    return std::string(length - rest.size() - 1, 'e') + "." + rest;
}

// A message with a Date and a Message-ID of its own (nothing is added) and a body that keeps
// its size to four digits while the addresses grow, so SIZE= keeps its length.
std::string messageOf(const std::string& header, bool eightBit) {
    std::string body;
    for (int line = 0; line < 40; ++line) {
        body += std::string(49, 'b') + "\n";
    }
    return header + "Date: Mon, 1 Jan 2024 00:00:00 +0000\nMessage-ID: <1@x.org>\n\n" +
           (eightBit ? "caf\xc3\xa9\n" : "") + body;
}

// MAIL FROM with SIZE= and its CR LF as a server counts it, apart from the code under test:
// SIZE= counts each line with CR LF.
std::size_t mailFromLength(const std::string& sender, const std::string& message, bool eightBit,
                           bool utf8) {
    std::size_t size =
        message.size() + static_cast<std::size_t>(std::count(message.begin(), message.end(), '\n'));
    std::string line = "MAIL FROM:<" + sender + "> SIZE=" + std::to_string(size) +
                       (eightBit ? " BODY=8BITMIME" : "") + (utf8 ? " SMTPUTF8" : "") + "\r\n";
    return line.size();
}

struct LimitCase {
    std::string what;
    std::string message;
    std::string refusal; // part of `why`; empty: within every limit
    std::string notInRefusal;
};

// A sender whose MAIL FROM (SIZE=, BODY=8BITMIME for an 8-bit body, SMTPUTF8 for a UTF-8
// local part) is `length` octets long.
LimitCase mailFromCase(std::size_t length, bool utf8, const std::string& refusal,
                       const std::string& notInRefusal) {
    for (std::size_t local = 1; local < 600; ++local) {
        std::string sender = (utf8 ? "\xc3\xa9" : "") + std::string(local, 's') + "@x.org";
        std::string message = messageOf("From: " + sender + "\nTo: t@y.org\n", true);
        if (mailFromLength(sender, message, true, utf8) == length) {
            return {"MAIL FROM of " + std::to_string(length) + " octets" +
                        (utf8 ? " with SMTPUTF8" : ""),
                    message, refusal, notInRefusal};
        }
    }
    ADD_FAILURE() << "no sender makes MAIL FROM " << length << " octets";
    return {};
}

TEST(SubmitLimits, EachLimitHoldsAtItsBoundaryAndNamesTheFieldWhenBroken) {
    const std::string local64(64, 'l');
    const LimitCase cases[] = {
        {"local part of 64 octets", messageOf("From: " + local64 + "@x.org\nTo: t@y.org\n", false),
         "", ""},
        {"local part of 65 octets", messageOf("From: " + local64 + "l@x.org\nTo: t@y.org\n", false),
         "The From field holds the address <" + local64 +
             "l@x.org>, whose local part is 65 octets long, more than the 64 an SMTP server must "
             "take (RFC 5321 section 4.5.3.1.1)",
         ""},
        {"a quoted local part counts its quotes: 64",
         messageOf("From: f@x.org\nTo: \"" + std::string(62, 'q') + "\"@y.org\n", false), "", ""},
        {"a quoted local part counts its quotes: 65",
         messageOf("From: f@x.org\nTo: \"" + std::string(63, 'q') + "\"@y.org\n", false),
         "The To field holds the address <\"" + std::string(63, 'q') +
             "\"@y.org>, whose local part is 65 octets long",
         ""},
        {"domain of 255 octets", messageOf("From: f@x.org\nTo: t@" + domainOf(255) + "\n", false),
         "", ""},
        {"domain of 256 octets, in a Bcc",
         messageOf("From: f@x.org\nTo: t@y.org\nBcc: b@" + domainOf(256) + "\n", false),
         "The Bcc field holds the address <b@" + domainOf(256) +
             ">, whose domain is 256 octets long, more than the 255 an SMTP server must take "
             "(RFC 5321 section 4.5.3.1.2)",
         ""},
        {"the sender from Sender when From holds two",
         messageOf("From: a@x.org, b@x.org\nSender: " + local64 + "l@x.org\nTo: t@y.org\n", false),
         "The Sender field holds the address <" + local64 + "l@x.org>", ""},
        {"a message sent on: the Resent- field is named",
         messageOf("Resent-From: r@x.org\nResent-To: " + local64 +
                       "l@y.org\nFrom: f@x.org\nTo: t@y.org\n",
                   false),
         "The Resent-To field holds the address <" + local64 + "l@y.org>", ""},
        // An address long enough to break the command line breaks the local part's limit too:
        // at 512 octets it is that limit that refuses it, at 513 the command line's.
        mailFromCase(512, false, "whose local part is", "command"),
        mailFromCase(513, false,
                     "makes the MAIL FROM command 513 octets long with its parameters (SIZE=", ""),
        mailFromCase(513, true,
                     " BODY=8BITMIME SMTPUTF8), more than the 512 of an SMTP command "
                     "line (RFC 5321 section 4.5.3.1.4)",
                     ""),
        {"RCPT TO of 512 octets",
         messageOf("From: f@x.org\nTo: t@y.org\nCc: " + std::string(494, 'c') + "@y.org\n", false),
         "The Cc field holds the address <" + std::string(494, 'c') + "@y.org>, whose local part",
         "command"},
        {"RCPT TO of 513 octets",
         messageOf("From: f@x.org\nTo: t@y.org\nCc: " + std::string(495, 'c') + "@y.org\n", false),
         "The address <" + std::string(495, 'c') +
             "@y.org> of the Cc field makes the RCPT TO command 513 octets long, more than the "
             "512 of an SMTP command line (RFC 5321 section 4.5.3.1.4)",
         ""},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.what);
        Envelope envelope;
        std::string why;
        ASSERT_EQ(envelopeFromMessage(c.message, envelope, why), EnvelopeFailure::none) << why;
        bool within = smtpWithinLimits(envelope, why);
        EXPECT_EQ(within, c.refusal.empty()) << why;
        if (!c.refusal.empty()) {
            EXPECT_THAT(why, HasSubstr(c.refusal));
        }
        if (!c.notInRefusal.empty()) {
            EXPECT_THAT(why, Not(HasSubstr(c.notInRefusal)));
        }
    }
}

} // namespace
