// tests/smtp/envelope_test.cpp — address lists and the envelope read from a message header.
#include "smtp/addresslist.h"
#include "smtp/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Flattens a list into one string so that a whole result can be compared with a single table
// entry, and a failed check prints it whole. Order and repeats are kept, so a recipient out of
// place or listed twice changes the string and fails the comparison.
std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        // The separator goes in once there is text before it: {"a", "b"} gives "a | b", one part
        // gives just that part, and no parts give "". The parentheses make the choice between the
        // two literals happen before part is appended.
        text += (text.empty() ? "" : " | ") + part;
    }
    return text;
}

// Drops the display names and keeps the address of each entry, in list order, so the list cases
// check addresses alone. Names have their own test, GivesDisplayNamesUnquoted.
std::string addressesOf(const std::vector<MailAddress>& list) {
    std::vector<std::string> parts;
    for (const MailAddress& a : list) {
        parts.push_back(a.address);
    }
    return joined(parts);
}

// One header field value and what reading it must give. An empty addresses string differs from
// nullptr: "" means that the list is accepted and holds nobody, as for "undisclosed-recipients:;".
struct ListCase {
    const char* what;
    const char* text;
    const char* addresses; // " | " between them; nullptr: the list is refused
};

const ListCase kListCases[] = {
    {"bare address", "joe@example.org", "joe@example.org"},
    {"name-addr", "Joe Bloggs <joe@example.org>", "joe@example.org"},
    {"several, comma-separated", "a@x.org, B <b@y.org>,c@z.org", "a@x.org | b@y.org | c@z.org"},
    {"quoted display name with a comma", "\"Bloggs, Joe\" <joe@example.org>, k@x.org",
     "joe@example.org | k@x.org"},
    {"quoted local part kept quoted", "\"joe bloggs\"@example.org", "\"joe bloggs\"@example.org"},
    {"quoted pair in a quoted local part", "\"a\\\"b\"@example.org", "\"a\\\"b\"@example.org"},
    {"comments everywhere", "(lead) joe(c1)@(c2)example.org (trail (nested) )", "joe@example.org"},
    {"comment holding specials", "joe@example.org (Joe <not@this>, no)", "joe@example.org"},
    {"old comment form of the name", "joe@example.org (Joe Bloggs)", "joe@example.org"},
    {"folded list", "a@x.org,\n b@y.org,\n\t\"C\n D\" <c@z.org>", "a@x.org | b@y.org | c@z.org"},
    {"group", "Team: a@x.org, B <b@y.org>;, c@z.org", "a@x.org | b@y.org | c@z.org"},
    {"empty group", "undisclosed-recipients:;", ""},
    {"group left open at the end", "Team: a@x.org, b@y.org", "a@x.org | b@y.org"},
    {"empty elements", ", a@x.org,, ,b@y.org,", "a@x.org | b@y.org"},
    {"encoded-word display name with a comma", "=?UTF-8?Q?M=C3=BCller,_Hans?= <hans@example.org>",
     "hans@example.org"},
    {"encoded words next to plain words", "Hans =?ISO-8859-1?B?TfxsbGVy?= <h@x.org>", "h@x.org"},
    // Found by fuzzing: only a whole encoded word is taken whole, or the "@" of an address
    // that merely looks like one's start was swallowed.
    {"address that begins like an encoded word", "=??@==?p?=?", "=??@==?p?=?"},
    {"not an encoded word, then the address", "=?UTF-8??x?= <a@b.org>", "a@b.org"},
    {"UTF-8 address",
     "J\xc3\xb6rg <j\xc3\xb6rg@b\xc3\xbc"
     "cher.example>",
     "j\xc3\xb6rg@b\xc3\xbc"
     "cher.example"},
    {"route before the address", "<@relay1.org,@relay2.org:joe@example.org>", "joe@example.org"},
    {"blanks around the dots", "joe . bloggs @ example . org", "joe.bloggs@example.org"},
    {"dots in a display name", "John Q. Public <jqp@example.org>", "jqp@example.org"},
    {"double dot of old mobile mailers", "a..b@example.jp", "a..b@example.jp"},
    {"address literal", "joe@[192.0.2.1]", "joe@[192.0.2.1]"},
    {"folding inside a quoted local part is undone", "\"a\r\n b\"@x.org, \"c\\\n\"@y.org",
     "\"a b\"@x.org | \"c\"@y.org"},
    {"control character in a quoted string", "\"a\x01\"@x.org", nullptr},
    {"escaped control character", "\"a\\\x01\"@x.org", nullptr},
    {"empty field", "  ", ""},
    {"no @", "Joe Bloggs", nullptr},
    {"two words as local part", "joe bloggs@example.org", nullptr},
    {"unclosed comment", "joe@example.org (oops", nullptr},
    {"unclosed quote", "\"joe@example.org", nullptr},
    {"unclosed angle", "Joe <joe@example.org", nullptr},
    {"empty angle", "Joe <>", nullptr},
    {"missing comma", "<a@x.org> <b@y.org>", nullptr},
    {"group in a group", "A: B: c@z.org;;", nullptr},
    {"stray character", "joe\\@example.org", nullptr},
    {"domain ends in a dot", "joe@example.", nullptr},
    // A group's name never holds "@": an address followed by ":" is an address whose comma is
    // missing, and reading it as a name would drop a recipient.
    {"address followed by a group", "bob@example.net team: carol@example.com;", nullptr},
    {"address followed by a colon", "bob@example.net:, carol@example.com", nullptr},
    {"address followed by an empty group", "bob@example.net Undisclosed:;", nullptr},
    {"address as an unquoted name", "bob@example.net <carol@example.com>", nullptr},
    {"name that repeats the address", "Bob@Example.net <bob@example.net>", "bob@example.net"},
    {"quoted name with an @", "\"bob@example.net\" <carol@example.com>", "carol@example.com"},
};

// Runs each row through addressListRead and takes one of two paths: a refused row needs a false
// result and a reason, an accepted row needs a true result and exactly the expected addresses. The
// checks are non-fatal, so one failing row does not hide the rows after it.
TEST(AddressList, ReadsTheFormsOfRealHeaders) {
    for (const ListCase& c : kListCases) {
        // Names the row in every failure reported below; without it a failure would show just the
        // line number, which is the same for all rows.
        SCOPED_TRACE(c.what);
        // The list and the reason are made anew for each row, so nothing left from an earlier row
        // can satisfy a check.
        std::vector<MailAddress> list;
        std::string why;
        bool ok = addressListRead(c.text, list, why);
        // The null test has to come before the comparison with c.addresses, because comparing a
        // std::string with a null char pointer is undefined.
        if (c.addresses == nullptr) {
            // If a row is accepted against expectation, the addresses that were read are printed,
            // which shows how the text was understood.
            EXPECT_FALSE(ok) << addressesOf(list);
            EXPECT_FALSE(why.empty());
        } else {
            EXPECT_TRUE(ok) << why;
            EXPECT_EQ(addressesOf(list), c.addresses);
        }
    }
}

// Covers the name half of MailAddress, which the table above leaves out. The three entries are a
// quoted name, a plain name with a dot, and an encoded word.
TEST(AddressList, GivesDisplayNamesUnquoted) {
    std::vector<MailAddress> list;
    std::string why;
    // A fatal check, since the lines below index into the list and mean nothing if reading failed.
    ASSERT_TRUE(addressListRead(
        "\"Bloggs, Joe\" <j@x.org>, John Q. Public <q@x.org>, =?UTF-8?Q?a?= <e@x.org>", list, why));
    // Also fatal: with fewer than three entries list[2] would be out of range. The count shows too
    // that the comma inside "Bloggs, Joe" did not split the entry, which would have changed the
    // number of elements.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "Bloggs, Joe");
    EXPECT_EQ(list[1].name, "John Q. Public");
    // An encoded word comes back as it was written. Code that shows names to a person has to
    // decode it itself.
    EXPECT_EQ(list[2].name, "=?UTF-8?Q?a?=");
}

// A whole message and the envelope it must give. For a row whose failure is not none, sender and
// recipients are "" as filler, since the test compares them just for envelopes that were read
// successfully.
struct EnvelopeCase {
    const char* what;
    const char* message;
    // The rows tell the failures apart by cause. A From that is absent, unreadable or ambiguous
    // gives noSender; recipient fields that are unreadable or name nobody give noRecipient; an
    // address that can be read but not carried in an SMTP path gives unfitAddress.
    EnvelopeFailure failure;
    const char* sender;
    const char* recipients;
};

const EnvelopeCase kEnvelopeCases[] = {
    {"one From, To and Cc",
     "From: Ann <ann@x.org>\nTo: bob@y.org\nCc: Cy <cy@z.org>, dee@z.org\n\nHi\n",
     EnvelopeFailure::none, "ann@x.org", "bob@y.org | cy@z.org | dee@z.org"},
    {"field names in any case, several To fields",
     "FROM: ann@x.org\nto: bob@y.org\nTO: cy@z.org\n\n", EnvelopeFailure::none, "ann@x.org",
     "bob@y.org | cy@z.org"},
    {"Bcc recipients served", "From: ann@x.org\nTo: bob@y.org\nBcc: hid@w.org\n\n",
     EnvelopeFailure::none, "ann@x.org", "bob@y.org | hid@w.org"},
    {"a recipient named twice is served once",
     "From: ann@x.org\nTo: bob@y.org\nCc: Bob <bob@y.org>\n\n", EnvelopeFailure::none, "ann@x.org",
     "bob@y.org"},
    {"several From: Sender sends",
     "From: ann@x.org, bea@x.org\nSender: sec@x.org\nTo: bob@y.org\n\n", EnvelopeFailure::none,
     "sec@x.org", "bob@y.org"},
    {"several From without Sender", "From: ann@x.org, bea@x.org\nTo: bob@y.org\n\n",
     EnvelopeFailure::noSender, "", ""},
    {"no From", "To: bob@y.org\nSubject: x\n\n", EnvelopeFailure::noSender, "", ""},
    {"unreadable From", "From: Ann <ann@x.org\nTo: bob@y.org\n\n", EnvelopeFailure::noSender, "",
     ""},
    {"no recipient", "From: ann@x.org\nSubject: x\n\nTo: in@body.org\n",
     EnvelopeFailure::noRecipient, "", ""},
    {"only an empty group", "From: ann@x.org\nTo: undisclosed-recipients:;\n\n",
     EnvelopeFailure::noRecipient, "", ""},
    {"unreadable Cc", "From: ann@x.org\nTo: bob@y.org\nCc: Cy Young\n\n",
     EnvelopeFailure::noRecipient, "", ""},
    {"To in the body is not a recipient", "From: ann@x.org\nTo: bob@y.org\n\nTo: in@body.org\n",
     EnvelopeFailure::none, "ann@x.org", "bob@y.org"},
    {"header without a body", "From: ann@x.org\nTo: bob@y.org", EnvelopeFailure::none, "ann@x.org",
     "bob@y.org"},
    {"Resent- block wins over the original fields",
     "Resent-From: fwd@r.org\nResent-To: new@n.org\nResent-Bcc: nb@n.org\nFrom: ann@x.org\n"
     "To: bob@y.org\n\n",
     EnvelopeFailure::none, "fwd@r.org", "new@n.org | nb@n.org"},
    {"the topmost Resent- block is the newest",
     "Received: from a\nResent-From: two@r.org\nResent-To: t2@n.org\nReceived: from b\n"
     "Resent-From: one@r.org\nResent-To: t1@n.org\nFrom: ann@x.org\nTo: bob@y.org\n\n",
     EnvelopeFailure::none, "two@r.org", "t2@n.org"},
    {"Resent- block with several Resent-From",
     "Resent-From: a@r.org, b@r.org\nResent-Sender: s@r.org\nResent-To: t@n.org\n"
     "From: ann@x.org\nTo: bob@y.org\n\n",
     EnvelopeFailure::none, "s@r.org", "t@n.org"},
    {"Resent- block without recipients does not fall back",
     "Resent-From: fwd@r.org\nResent-Date: Mon, 1 Jan 2024 00:00:00 +0000\nFrom: ann@x.org\n"
     "To: bob@y.org\n\n",
     EnvelopeFailure::noRecipient, "", ""},
    {"folded From", "From: Ann\n <ann@x.org>\nTo:\n bob@y.org\n\n", EnvelopeFailure::none,
     "ann@x.org", "bob@y.org"},
    {"blank before the colon", "From : ann@x.org\nTo  : bob@y.org\n\n", EnvelopeFailure::none,
     "ann@x.org", "bob@y.org"},
    {"an address taken for a group's name",
     "From: ann@x.org\nTo: bob@y.org Undisclosed:;\n"
     "Cc: carol@z.org\n\n",
     EnvelopeFailure::noRecipient, "", ""},
    {"a Ctrl+Z inside To", "From: ann@x.org\nTo: bob@y.org\x1a, carol@z.org\n\n",
     EnvelopeFailure::noRecipient, "", ""},
    // What an SMTP path carries as it is (RFC 5321 section 4.1.2).
    {"parameters smuggled in a recipient's literal",
     "From: ann@x.org\nTo: bob@[127.0.0.1> NOTIFY=NEVER]\n\n", EnvelopeFailure::unfitAddress, "",
     ""},
    {"parameters smuggled in the sender's literal",
     "From: ann@[127.0.0.1> RET=HDRS]\nTo: bob@y.org\n\n", EnvelopeFailure::unfitAddress, "", ""},
    {"a path's brackets inside a general literal, no blank",
     "From: ann@x.org\nTo: bob@[tag:a>b<c]\n\n", EnvelopeFailure::unfitAddress, "", ""},
    {"a folded literal leaves a blank", "From: ann@x.org\nTo: bob@[192.0.2.1\n 7]\n\n",
     EnvelopeFailure::unfitAddress, "", ""},
    {"a literal that is no address", "From: ann@x.org\nTo: bob@[example]\n\n",
     EnvelopeFailure::unfitAddress, "", ""},
    {"a TAB in a quoted local part", "From: ann@x.org\nTo: \"b\tob\"@y.org\n\n",
     EnvelopeFailure::unfitAddress, "", ""},
    {"a quoted word mixed with plain ones", "From: ann@x.org\nTo: \"b\".ob@y.org\n\n",
     EnvelopeFailure::unfitAddress, "", ""},
    {"a domain with a character DNS names lack", "From: ann@x.org\nTo: bob@ex!ample.org\n\n",
     EnvelopeFailure::unfitAddress, "", ""},
    {"a domain label ending in a hyphen", "From: ann-@x-.org\nTo: bob@y.org\n\n",
     EnvelopeFailure::unfitAddress, "", ""},
    {"literals, quoted local parts with blanks and UTF-8 that SMTP carries",
     "From: \"ann smith\"@[192.0.2.1]\nTo: bob@[IPv6:2001:db8::1], j\xc3\xb6rg@b\xc3\xbc"
     "cher.example\n\n",
     EnvelopeFailure::none, "\"ann smith\"@[192.0.2.1]",
     "bob@[IPv6:2001:db8::1] | j\xc3\xb6rg@b\xc3\xbc"
     "cher.example"},
};

// Compares the failure first, then goes by the result that was actually returned: a success has
// its sender and recipients checked, a failure has to come with a reason.
TEST(Envelope, SenderAndRecipientsComeFromTheHeader) {
    for (const EnvelopeCase& c : kEnvelopeCases) {
        SCOPED_TRACE(c.what);
        Envelope envelope;
        std::string why;
        EnvelopeFailure failure = envelopeFromMessage(c.message, envelope, why);
        EXPECT_EQ(failure, c.failure) << why;
        if (failure == EnvelopeFailure::none) {
            EXPECT_EQ(envelope.sender, c.sender);
            EXPECT_EQ(joined(envelope.recipients), c.recipients);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
}

// Pins the exact wording of the reasons, which the table test merely requires to be non-empty. The
// same envelope and why serve all four calls, so each call has to replace the earlier reason
// rather than add to it.
TEST(Envelope, FailureTellsWhichField) {
    Envelope envelope;
    std::string why;
    // To is fine here and Cc is not, so the reason has to name the field that failed and quote the
    // element without an address.
    envelopeFromMessage("From: ann@x.org\nTo: bob@y.org\nCc: Cy Young\n\n", envelope, why);
    EXPECT_EQ(why, "The Cc field cannot be read: \"Cy Young\" is not an address (no @)");
    envelopeFromMessage("From: a@x.org, b@x.org\nTo: bob@y.org\n\n", envelope, why);
    EXPECT_EQ(why, "The From field holds several addresses and the message has no Sender field "
                   "to tell which one sends it");
    envelopeFromMessage("From: a@x.org\nTo: b@y.org\nCc: bob@example.net team: c@z.org;\n\n",
                        envelope, why);
    EXPECT_EQ(why, "The Cc field cannot be read: \"bob@example.net team\" is followed by \":\" as "
                   "a group's name is, but a name holds no @ - put a comma after the address");
    // The list reader accepts this address; it is refused later, as unfit for SMTP. Written
    // between "<" and ">", it would end at the inner ">" and the rest would stand where parameters
    // of the command go.
    EXPECT_EQ(envelopeFromMessage("From: a@x.org\nTo: b@y.org\nBcc: x@[1.2.3.4> NOTIFY=NEVER]\n\n",
                                  envelope, why),
              EnvelopeFailure::unfitAddress);
    EXPECT_EQ(why, "The Bcc field holds the address <x@[1.2.3.4> NOTIFY=NEVER]>, which SMTP cannot "
                   "carry as it is written: its address literal holds a blank, a \">\" or another "
                   "character SMTP does not take there, or is no IP address");
}

// The fields a message must carry are added where they belong, every other byte kept.
TEST(Envelope, MissingDateAndMessageIdAreAddedToTheHeader) {
    // The expected texts hold the markers DATE and <ID> that the test passes in, so they do not
    // depend on the clock or on a generated id. Field names match in any case: "date:" and
    // "Message-Id:" count as present. Added lines end in LF even among CR LF lines, and a header
    // that stops without a line end gets one before the first added field. With a Resent- block,
    // Resent-Date and Resent-Message-ID go right above Resent-From, below the Received line, and
    // the old Date stays.
    const struct {
        const char* what;
        const char* message;
        const char* sent;
    } cases[] = {
        {"both missing: at the end of the header, the Bcc still gone",
         "From: a@x.org\nBcc: h@w.org\nTo: b@y.org\n\nbody\n",
         "From: a@x.org\nTo: b@y.org\nDate: DATE\nMessage-ID: <ID>\n\nbody\n"},
        {"only the Message-ID missing",
         "date: Mon, 1 Jan 2024 00:00:00 +0000\nFrom: a@x.org\n"
         "To: b@y.org\n\n",
         "date: Mon, 1 Jan 2024 00:00:00 +0000\nFrom: a@x.org\nTo: b@y.org\nMessage-ID: <ID>\n\n"},
        {"both there: nothing changes",
         "From: a@x.org\nTo: b@y.org\nMessage-Id: <x@y>\n"
         "Date: now\n\n.\n",
         "From: a@x.org\nTo: b@y.org\nMessage-Id: <x@y>\nDate: now\n\n.\n"},
        {"a header without a body or a last line end", "From: a@x.org\nTo: b@y.org",
         "From: a@x.org\nTo: b@y.org\nDate: DATE\nMessage-ID: <ID>\n"},
        {"CR LF line ends kept as they are", "From: a@x.org\r\nTo: b@y.org\r\n\r\nx\r\n",
         "From: a@x.org\r\nTo: b@y.org\r\nDate: DATE\nMessage-ID: <ID>\n\r\nx\r\n"},
        {"sent on: the Resent- fields at the top of the newest block",
         "Received: x\nResent-From: r@x.org\nResent-Bcc: h@w.org\nResent-To: t@n.org\n"
         "From: a@x.org\nDate: old\nMessage-ID: <old@x>\n\n",
         "Received: x\nResent-Date: DATE\nResent-Message-ID: <ID>\nResent-From: r@x.org\n"
         "Resent-To: t@n.org\nFrom: a@x.org\nDate: old\nMessage-ID: <old@x>\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Envelope envelope;
        std::string why;
        // Fatal, because adding fields to an envelope that was not read would give a meaningless
        // text. It leaves the whole test, so the rows after a failing one are not run.
        ASSERT_EQ(envelopeFromMessage(c.message, envelope, why), EnvelopeFailure::none) << why;
        // Works on the envelope that envelopeFromMessage has just filled and changes its text in
        // place, so the call must come second. By then the Bcc is gone, as the first row shows.
        envelopeAddMissingFields(envelope, "DATE", "<ID>");
        EXPECT_EQ(envelope.text, c.sent);
    }
}

// The text to be sent is compared byte for byte, so a changed blank, a lost CR or an added last
// line end fails the row.
struct BccCase {
    const char* what;
    const char* message;
    const char* sent;
};

// A Bcc goes together with its continuation lines, those that begin with a blank or a tab; leaving
// one behind would attach hidden addresses to the field above. The old Bcc of a resent message
// goes as well, although its addresses are not recipients of the resending. Bccx and X-Bcc stay,
// so the whole field name has to match, and a "Bcc:" line after the empty line is body text and
// stays.
const BccCase kBccCases[] = {
    {"Bcc with its folded lines",
     "From: a@x.org\nBcc: h1@w.org,\n  h2@w.org,\n\th3@w.org\nTo: b@y.org\n\nBody\n",
     "From: a@x.org\nTo: b@y.org\n\nBody\n"},
    {"empty Bcc, lower case, first field", "bcc:\nFrom: a@x.org\nTo: b@y.org\n\n",
     "From: a@x.org\nTo: b@y.org\n\n"},
    {"every Bcc and Resent-Bcc",
     "Resent-From: r@x.org\nResent-Bcc: h@w.org\nResent-To: t@n.org\nFrom: a@x.org\n"
     "Bcc: old@w.org\nTo: b@y.org\n\n",
     "Resent-From: r@x.org\nResent-To: t@n.org\nFrom: a@x.org\nTo: b@y.org\n\n"},
    {"Bcc last in the header",
     "From: a@x.org\nTo: b@y.org\nBcc: h@w.org\n\nBcc: in the body stays\n",
     "From: a@x.org\nTo: b@y.org\n\nBcc: in the body stays\n"},
    {"field names that only begin like Bcc stay",
     "From: a@x.org\nTo: b@y.org\nBccx: keep\nX-Bcc: keep\n\n",
     "From: a@x.org\nTo: b@y.org\nBccx: keep\nX-Bcc: keep\n\n"},
    {"nothing else changes: odd spacing, CR, last line without end",
     "From:  a@x.org \nTo: b@y.org\n\n.\n..x\r\nend",
     "From:  a@x.org \nTo: b@y.org\n\n.\n..x\r\nend"},
};

// Checks the text alone. That the removed Bcc addresses still become recipients is covered by the
// row "Bcc recipients served" in kEnvelopeCases.
TEST(Envelope, BccFieldsAreLeftOutAndNothingElse) {
    for (const BccCase& c : kBccCases) {
        SCOPED_TRACE(c.what);
        Envelope envelope;
        std::string why;
        EXPECT_EQ(envelopeFromMessage(c.message, envelope, why), EnvelopeFailure::none) << why;
        EXPECT_EQ(envelope.text, c.sent);
    }
}

// The two flags answer different questions: eightBit is about bytes anywhere in the text that is
// sent, needsUtf8 about the envelope's addresses. They are kept apart because a message with an
// 8-bit body or display name can still have plain ASCII addresses.
TEST(Envelope, TellsEightBitTextAndAddressesThatNeedUtf8) {
    struct Case {
        const char* what;
        const char* message;
        bool eightBit;
        bool needsUtf8;
    };
    const Case cases[] = {
        {"ASCII", "From: a@x.org\nTo: b@y.org\n\nplain\n", false, false},
        {"8-bit body", "From: a@x.org\nTo: b@y.org\n\ncaf\xc3\xa9\n", true, false},
        {"8-bit display name only", "From: J\xc3\xb6rg <a@x.org>\nTo: b@y.org\n\n", true, false},
        {"UTF-8 recipient",
         "From: a@x.org\nTo: b@b\xc3\xbc"
         "cher.example\n\n",
         true, true},
        {"UTF-8 sender", "From: j\xc3\xb6rg@x.org\nTo: b@y.org\n\n", true, true},
        {"8-bit only in a Bcc that goes",
         "From: a@x.org\nTo: b@y.org\nBcc: \"J\xc3\xb6\" <h@w.org>\n\n", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Envelope envelope;
        std::string why;
        EXPECT_EQ(envelopeFromMessage(c.message, envelope, why), EnvelopeFailure::none) << why;
        EXPECT_EQ(envelope.eightBit, c.eightBit);
        EXPECT_EQ(envelope.needsUtf8, c.needsUtf8);
    }
}

} // namespace
