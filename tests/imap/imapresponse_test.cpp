// tests/imap/imapresponse_test.cpp — the IMAP response reader: a table of responses as servers
// send them, each fed whole, a byte at a time and cut at every byte; the bounds; hostile input;
// and a message text of 50 MB that costs no memory.
#include "imap/imapresponse.h"
#include "tests/imap/imapevents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the IMAP response parser mainly through its events written out as text. One table pairs
// server input with the exact text expected, the other pairs broken or oversized input with the
// kind of failure it must end in. Both are run through imapEventsText whole and in pieces, where
// the way of cutting must not change the result. Where text cannot show the point, the tests call
// imapFeed themselves: to see that a failed parser stays failed, and that a large message text is
// passed on as views and not stored.
struct ResponseCase {
    const char* name;
    std::string input;
    std::string expected;
};

// A FETCH of one message text given as a literal.
std::string fetchLiteral(const std::string& before, const std::string& text,
                         const std::string& after = ")") {
    // The count is taken from the text, so the two cannot disagree. The part before must end with
    // the item's name and a blank, and the part after must close the list. With " uid 9)" as the
    // last argument, the text "abc" gives "{3}", a line end, then "abc uid 9)".
    return before + "{" + std::to_string(text.size()) + "}\r\n" + text + after + "\r\n";
}

// Expected values are those after decoding. The quoted header text counts 6 octets, a: "b",
// because its backslashes are gone. The date 17-Jul-1996 02:44:25 -0700 is 09:44:25 UTC, which is
// 9694 days and 35065 seconds after the epoch, so 837596665. A date that does not exist, such as
// 31 February, keeps its raw form and has the time "unknown", but does not fail the response.
const std::vector<ResponseCase>& responseCases() {
    // Built once at the first call and then handed out by reference. An input that holds a NUL
    // needs std::string with an explicit length, since a plain literal would end at the NUL. The
    // last row stops inside a response on purpose and so expects "more".
    static const std::vector<ResponseCase> table = {
        // Greetings and status responses with their codes.
        {"greeting with capabilities",
         "* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ "
         "AUTH=PLAIN] Dovecot ready.\r\n",
         "status OK [capability CAPABILITY (IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE "
         "LITERAL+ AUTH=PLAIN)] text=Dovecot ready.\n"},
        {"tagged OK with READ-WRITE", "A0003 OK [READ-WRITE] Select completed (0.001 secs).\r\n",
         "tagged A0003 OK [readWrite READ-WRITE] text=Select completed (0.001 secs).\n"},
        {"UIDVALIDITY, UIDNEXT, UNSEEN at their 32-bit ends",
         "* OK [UIDVALIDITY 4294967295] UIDs valid\r\n* OK [UIDNEXT 1] Predicted next UID\r\n"
         "* OK [UNSEEN 12] first unseen\r\n",
         "status OK [uidValidity UIDVALIDITY 4294967295] text=UIDs valid\n"
         "status OK [uidNext UIDNEXT 1] text=Predicted next UID\n"
         "status OK [unseen UNSEEN 12] text=first unseen\n"},
        {"NO with TRYCREATE, an untagged NO with ALERT, BAD without a code",
         "a2 NO [TRYCREATE] Mailbox doesn't exist: Foo\r\n* NO [ALERT] Disk quota reached\r\n"
         "a3 BAD Error in IMAP command: Unknown command.\r\n",
         "tagged a2 NO [tryCreate TRYCREATE] text=Mailbox doesn't exist: Foo\n"
         "status NO [alert ALERT] text=Disk quota reached\n"
         "tagged a3 BAD text=Error in IMAP command: Unknown command.\n"},
        {"UIDPLUS codes",
         "A3 OK [APPENDUID 38505 3955] APPEND completed\r\n"
         "A4 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n"
         "* OK [UIDNOTSTICKY] Non-persistent UIDs\r\n",
         "tagged A3 OK [appendUid APPENDUID 38505 (3955)] text=APPEND completed\n"
         "tagged A4 OK [copyUid COPYUID 38505 (304,319:320 3956:3958)] text=Done\n"
         "status OK [uidNotSticky UIDNOTSTICKY] text=Non-persistent UIDs\n"},
        {"READ-ONLY, PERMANENTFLAGS, an unknown code with its argument",
         "t1 OK [READ-ONLY] Examine completed\r\n"
         "* OK [PERMANENTFLAGS (\\Answered \\Deleted \\Seen \\*)] Flags permitted.\r\n"
         "* OK [HIGHESTMODSEQ 715194045007] Highest\r\n* OK [CLOSED] Previous mailbox closed.\r\n",
         "tagged t1 OK [readOnly READ-ONLY] text=Examine completed\n"
         "status OK [permanentFlags PERMANENTFLAGS (\\Answered \\Deleted \\Seen \\*)] "
         "text=Flags permitted.\n"
         "status OK [other HIGHESTMODSEQ arg=715194045007] text=Highest\n"
         "status OK [other CLOSED] text=Previous mailbox closed.\n"},
        {"text that only looks like a code or a literal stays text",
         "* OK no code [ALERT] here {5}\r\nA1 OK [unclosed code\r\n* OK\r\nA2 NO\r\n",
         "status OK text=no code [ALERT] here {5}\n"
         "tagged A1 OK text=[unclosed code\nstatus OK text=\ntagged A2 NO text=\n"},
        {"BYE and PREAUTH",
         "* BYE Disconnected for inactivity.\r\n* PREAUTH [CAPABILITY "
         "IMAP4rev1] Logged in as tester\r\n",
         "status BYE text=Disconnected for inactivity.\n"
         "status PREAUTH [capability CAPABILITY (IMAP4rev1)] text=Logged in as tester\n"},
        {"continuation requests: text, base64, bare", "+ idling\r\n+ dGVzdA==\r\n+\r\n+ \r\n",
         "continue text=idling\ncontinue text=dGVzdA==\ncontinue text=\ncontinue text=\n"},
        // Untagged data.
        {"capability and enabled",
         "* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN SASL-IR\r\n"
         "* ENABLED UTF8=ACCEPT\r\n* ENABLED\r\n",
         "capability (IMAP4rev1 STARTTLS AUTH=PLAIN SASL-IR)\nenabled (UTF8=ACCEPT)\n"
         "enabled ()\n"},
        {"counts, in any case, with bare LF line ends",
         "* 23 EXISTS\r\n* 5 expunge\n* 0 Recent\r\n* 0 EXISTS\r\n",
         "exists 23\nexpunge 5\nrecent 0\nexists 0\n"},
        {"flags",
         "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded)\r\n* FLAGS ()\r\n",
         "flags (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded)\nflags ()\n"},
        {"list with a quoted, a literal and an atom name, a NIL delimiter, extended data",
         "* LIST (\\HasNoChildren) \"/\" \"Sent Items\"\r\n"
         "* LIST () \".\" {11}\r\nFoo &AOk- B\r\n"
         "* LSUB (\\Noselect) NIL INBOX\r\n"
         "* LIST (\\Subscribed) \"/\" Drafts (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n",
         "list (\\HasNoChildren) / name=Sent Items\nlist () . name=Foo &AOk- B\n"
         "lsub (\\Noselect) NIL name=INBOX\nlist (\\Subscribed) / name=Drafts\n"},
        {"search: numbers, none, a MODSEQ after them",
         "* SEARCH 2 84 882\r\n* SEARCH\r\n* SEARCH 1 4294967295 (MODSEQ 917162500)\r\n",
         "search 2 84 882\nsearch\nsearch 1 4294967295\n"},
        {"esearch",
         "* ESEARCH (TAG \"A282\") UID MIN 2 COUNT 3 ALL 2,10:11\r\n* ESEARCH (TAG \"A3\") UID "
         "COUNT 0\r\n* ESEARCH MAX 7 PARTIAL (1:10 1,3)\r\n",
         "esearch tag=A282 uid min=2 count=3 all=2,10:11\nesearch tag=A3 uid count=0\n"
         "esearch tag= max=7\n"},
        {"other untagged data is named",
         "* STATUS blurdybloop (MESSAGES 231 UIDNEXT 44292)\r\n* NAMESPACE ((\"\" \"/\")) NIL "
         "NIL\r\n"
         "* ID (\"name\" \"x\")\r\n* 3 VANISHED-LIKE 4\r\n",
         "other STATUS\nother NAMESPACE\nother ID\nother VANISHED-LIKE 3\n"},
        // FETCH.
        {"fetch of everything a receiving client asks",
         fetchLiteral("* 12 FETCH (UID 42 RFC822.SIZE 5 FLAGS (\\Seen $Junk) INTERNALDATE "
                      "\"17-Jul-1996 02:44:25 -0700\" BODY[] ",
                      "hello"),
         "body-start 12 BODY[] 5 uid=42\nbody hello\nbody-end\n"
         "fetch 12 uid=42 size=5 flags=(\\Seen $Junk) date=17-Jul-1996 02:44:25 -0700 "
         "time=837596665 BODY[]=5\n"},
        {"the UID after the text, lower case, a one-digit day with its blank",
         fetchLiteral("* 1 fetch (internaldate \" 1-Jan-2024 00:00:00 +0000\" body[] ", "abc",
                      " uid 9)"),
         "body-start 1 BODY[] 3\nbody abc\nbody-end\n"
         "fetch 1 uid=9 date= 1-Jan-2024 00:00:00 +0000 time=1704067200 BODY[]=3\n"},
        {"a text that holds what would end a line, a list or a literal",
         fetchLiteral("* 2 FETCH (UID 3 BODY[] ", "a)\r\n* 1 EXISTS\r\n{5}\r\n\"x"),
         "body-start 2 BODY[] 23 uid=3\nbody a)\\x0D\\x0A* 1 EXISTS\\x0D\\x0A{5}\\x0D\\x0A\"x\n"
         "body-end\nfetch 2 uid=3 BODY[]=23\n"},
        {"NIL, quoted and empty texts",
         "* 2 FETCH (UID 3 BODY[] NIL)\r\n* 3 FETCH (UID 4 BODY[HEADER] \"a: \\\"b\\\"\")\r\n"
         "* 4 FETCH (BODY[] \"\" UID 5)\r\n* 5 FETCH (BODY[] {0}\r\n UID 6)\r\n",
         "body-start 2 BODY[] NIL uid=3\nbody-end\nfetch 2 uid=3 BODY[]=NIL\n"
         "body-start 3 BODY[HEADER] 6 uid=4\nbody a: \"b\"\nbody-end\n"
         "fetch 3 uid=4 BODY[HEADER]=6\n"
         "body-start 4 BODY[] 0\nbody-end\nfetch 4 uid=5 BODY[]=0\n"
         "body-start 5 BODY[] 0\nbody-end\nfetch 5 uid=6 BODY[]=0\n"},
        {"two texts in one fetch, a section with a list, an origin",
         "* 7 FETCH (UID 8 BODY[HEADER.FIELDS (FROM TO)] {4}\r\nf: x BODY[]<0> {2}\r\nhi)\r\n",
         "body-start 7 BODY[HEADER.FIELDS (FROM TO)] 4 uid=8\nbody f: x\nbody-end\n"
         "body-start 7 BODY[]<0> 2 uid=8\nbody hi\nbody-end\n"
         "fetch 7 uid=8 BODY[HEADER.FIELDS (FROM TO)]=4 BODY[]<0>=2\n"},
        {"a binary literal, RFC822, items passed over with their lists and literals",
         "* 1 FETCH (BINARY[] ~{3}\r\n" + std::string("\x01\0\x02", 3) +
             " RFC822 {1}\r\nz ENVELOPE (\"d\" {2}\r\nsu NIL "
             "((NIL NIL \"a\" \"b\"))) MODSEQ (12) X-GM-LABELS (\\Inbox))\r\n",
         "body-start 1 BINARY[] 3\nbody \\x01\\x00\\x02\nbody-end\nbody-start 1 RFC822 1\nbody "
         "z\nbody-end\nfetch 1 BINARY[]=3 RFC822=1 others=(ENVELOPE MODSEQ X-GM-LABELS)\n"},
        {"flags only, a date that cannot be read, a size beyond 32 bits",
         "* 9 FETCH (FLAGS (\\Deleted) UID 10)\r\n"
         "* 9 FETCH (INTERNALDATE \"31-Feb-2024 00:00:00 +0000\" RFC822.SIZE 5000000000)\r\n",
         "fetch 9 uid=10 flags=(\\Deleted)\n"
         "fetch 9 size=5000000000 date=31-Feb-2024 00:00:00 +0000 time=unknown\n"},
        {"responses back to back, the next one begun", "* 1 EXISTS\r\nA1 OK done\r\n* 2 EX",
         "exists 1\ntagged A1 OK text=done\nmore\n"},
    };
    return table;
}

// Every case gives the same events fed whole, a byte at a time, and cut once at every byte.
TEST(ImapResponse, ReadsEveryResponseHoweverItIsSplit) {
    for (const ResponseCase& c : responseCases()) {
        // Names the case in any failure reported below, since the loop runs the whole table within
        // one test.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(imapEventsText(c.input), c.expected);
        std::vector<std::size_t> everyByte;
        // Offsets 1 to size - 1 give pieces of one byte each: the 12 bytes of "* 1 EXISTS" with
        // its line end get 11 cuts and 12 pieces. Offsets 0 and size are left out, as they would
        // only add empty pieces.
        for (std::size_t i = 1; i < c.input.size(); ++i) {
            everyByte.push_back(i);
        }
        EXPECT_EQ(imapEventsText(c.input, everyByte), c.expected) << "a byte at a time";
        // A single cut leaves long runs on both sides, which feeding one byte at a time never
        // does, so it can show a state lost only between two larger pieces. The work grows with
        // the square of the input's length; keep the inputs of this table short.
        for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
            std::string got = imapEventsText(c.input, {cut});
            // Compared by hand so that a broken case reports its first bad cut and not one failure
            // for nearly every offset. The break leaves the loop over cuts alone; the remaining
            // cases still run.
            if (got != c.expected) {
                ADD_FAILURE() << "cut at " << cut << ":\n" << got;
                break;
            }
        }
    }
}

// The failure holds the kind without its colon or words. Lines written before the failure are not
// part of what is expected.
struct HostileCase {
    const char* name;
    std::string input;
    std::string failure; // how the events end: "failed KIND"
};

// Reserves the full length first, as the rows that test the bounds build long strings. With times
// 0 the result is empty.
std::string repeated(const std::string& unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        out += unit;
    }
    return out;
}

// The rows for bounds derive their sizes from the parser's constants, so they follow when a bound
// changes. Several have no line end: the failure must come once the bound is passed, not when the
// line is complete. A literal that is too large is refused by its count, without one octet of it
// being sent.
const std::vector<HostileCase>& hostileCases() {
    // Some sizes depend on each other. The nesting row opens one list for FETCH and then
    // kImapDepthMost more, one too many. The row for a long response repeats 60001 bytes
    // kImapLineLongest / 60000 + 1 times, which is sure to exceed the bound; its atoms of 60000
    // must themselves stay within kImapStringLongest, or another failure would come first. The
    // control character row splits its literal because B would otherwise be read as a digit of the
    // \x escape.
    static const std::vector<HostileCase> table = {
        {"a line that ends inside a list", "* 1 FETCH (UID 5\r\n", "failed malformed"},
        {"a list closed that was never opened", "* SEARCH 1)\r\n", "failed malformed"},
        {"a list before the kind", "* (1) EXISTS\r\n", "failed malformed"},
        {"an empty line", "\r\n", "failed malformed"},
        {"a star alone", "* \r\n", "failed malformed"},
        {"a tag without a status word", "A1 FOO bar\r\n", "failed malformed"},
        {"a tagged BYE", "A1 BYE now\r\n", "failed malformed"},
        {"a quoted tag", "\"A1\" OK x\r\n", "failed malformed"},
        {"a count without its keyword", "* 3\r\n", "failed malformed"},
        {"a count too large", "* 4294967296 EXISTS\r\n", "failed malformed"},
        {"words after a count", "* 3 EXISTS now\r\n", "failed malformed"},
        {"a sequence number of 0", "* 0 FETCH (UID 1)\r\n", "failed malformed"},
        {"a UID of 0", "* 1 FETCH (UID 0)\r\n", "failed malformed"},
        {"a UID beyond 32 bits", "* 1 FETCH (UID 4294967296)\r\n", "failed malformed"},
        {"a UID that is no number", "* 1 FETCH (UID x)\r\n", "failed malformed"},
        {"an item without its value", "* 1 FETCH (UID)\r\n", "failed malformed"},
        {"a fetch without its list", "* 1 FETCH UID 5\r\n", "failed malformed"},
        {"words after the fetch list", "* 1 FETCH (UID 5) x\r\n", "failed malformed"},
        {"a text that is an atom", "* 1 FETCH (BODY[] TEXT)\r\n", "failed malformed"},
        {"a text that is a list", "* 1 FETCH (BODY[] (x))\r\n", "failed malformed"},
        {"a section never closed", "* 1 FETCH (BODY[HEADER {3}\r\nabc)\r\n", "failed malformed"},
        {"a UIDVALIDITY that is no number", "* OK [UIDVALIDITY x] y\r\n", "failed malformed"},
        {"a UIDVALIDITY of 0", "* OK [UIDVALIDITY 0] y\r\n", "failed malformed"},
        {"an APPENDUID without its set", "A1 OK [APPENDUID 5] y\r\n", "failed malformed"},
        {"PERMANENTFLAGS without a list", "* OK [PERMANENTFLAGS \\Seen] y\r\n", "failed malformed"},
        {"an empty code", "* OK [] y\r\n", "failed malformed"},
        {"a CR alone", "* 3 EXISTS\rX\n", "failed malformed"},
        {"a control character",
         "* CAPABILITY A\x01"
         "B\r\n",
         "failed malformed"},
        {"a NUL in a quoted string", std::string("* LIST () \"/\" \"a\0b\"\r\n", 20),
         "failed malformed"},
        {"a line end in a quoted string", "* LIST () \"/\" \"ab\r\n", "failed malformed"},
        {"a stray backslash", "* LIST () \"/\" \"a\\b\"\r\n", "failed malformed"},
        {"a literal count that is no number", "* LIST () \"/\" {1a}\r\nx\r\n", "failed malformed"},
        {"an empty literal count", "* LIST () \"/\" {}\r\n\r\n", "failed malformed"},
        {"a literal count not at the line end", "* LIST () \"/\" {1} x\r\n", "failed malformed"},
        {"a tilde without a literal", "* LIST () \"/\" ~x\r\n", "failed malformed"},
        {"a literal before the kind", "* {1}\r\nx EXISTS\r\n", "failed malformed"},
        {"a delimiter of two characters", "* LIST () \"//\" INBOX\r\n", "failed malformed"},
        {"a search with a word", "* SEARCH 1 two\r\n", "failed malformed"},
        // The bounds.
        {"a literal count beyond any size", "* 1 FETCH (BODY[] {99999999999999999999}\r\n",
         "failed literal too large"},
        {"a literal held in a response beyond its bound",
         "* LIST () \"/\" {" + std::to_string(kImapStringLongest + 1) + "}\r\n",
         "failed literal too large"},
        {"an atom beyond its bound", "* CAPABILITY " + std::string(kImapStringLongest + 1, 'A'),
         "failed string too long"},
        {"a quoted string beyond its bound",
         "* LIST () \"/\" \"" + std::string(kImapStringLongest + 1, 'a'), "failed string too long"},
        {"a status line beyond its bound", "* OK " + std::string(kImapTextLongest + 1, 'x'),
         "failed line too long"},
        {"lists nested too deep", "* 1 FETCH (X " + std::string(kImapDepthMost, '('),
         "failed too deep"},
        {"a response longer than its bound",
         "* CAPABILITY " + repeated(std::string(60000, 'A') + " ", kImapLineLongest / 60000 + 1),
         "failed line too long"},
        {"a response of too many items", "* SEARCH " + repeated("1 ", kImapItemsMost),
         "failed too many items"},
    };
    return table;
}

// Each hostile input ends in the failure of its own kind, and the parser stays failed: what
// comes after is not read as responses.
TEST(ImapResponse, RefusesWhatBreaksTheGrammarOrABound) {
    for (const HostileCase& c : hostileCases()) {
        SCOPED_TRACE(c.name);
        std::string got = imapEventsText(c.input);
        std::size_t at = got.find("failed ");
        // Must stop the test here: without a failure in the text, the substr below would be called
        // with npos and throw.
        ASSERT_NE(at, std::string::npos) << got;
        // The added colon makes the kind match in full and not merely as the beginning of a longer
        // one. The words after it are left open here.
        EXPECT_THAT(got.substr(at), StartsWith(c.failure + ": ")) << got;
        // Long rows are fed whole only, since one cut per byte would be costly for them. For the
        // short ones the full text must be equal, so the words of the failure may not depend on
        // the split either.
        if (c.input.size() < 256) {
            std::vector<std::size_t> everyByte;
            for (std::size_t i = 1; i < c.input.size(); ++i) {
                everyByte.push_back(i);
            }
            EXPECT_EQ(imapEventsText(c.input, everyByte), got) << "a byte at a time";
        }
    }
    // A parser of its own, because imapEventsText stops at the first failure and cannot show what
    // the parser does afterwards.
    ImapParser parser;
    std::string_view bad = "* 1 FETCH (UID 0)\r\n* 1 EXISTS\r\n";
    // The UID of 0 is what ends this loop. The valid EXISTS behind it in the same input must not
    // turn up as a response.
    while (imapFeed(parser, bad).kind != ImapEventKind::failed) {
    }
    std::string_view good = "* 1 EXISTS\r\n";
    // A valid response from a new buffer is refused too, and the error still has the kind of the
    // first failure. To read on, a caller needs a new parser.
    EXPECT_EQ(imapFeed(parser, good).kind, ImapEventKind::failed);
    EXPECT_EQ(parser.event.error.kind, ImapParseErrorKind::malformed);
}

// The words of a failure name it, and show the response's first bytes through the terminal
// filter: an escape sequence from the server does not reach the terminal.
TEST(ImapResponse, FailureWordsShowTheResponseSafely) {
    // The escape byte stands outside a quoted string, so the parser fails right at it. The words
    // therefore end with the "?" that replaces it, and "[2J" is not shown.
    EXPECT_EQ(imapEventsText("* 1 FETCH (UID 0 \x1b[2J)\r\n"),
              "failed malformed: a control character in a response: \"* 1 FETCH (UID 0 ?\"\n");
    // Inside quotes the byte 0x9B is accepted as such, and the response fails only once its line
    // is complete. The words then show the whole line, with 0x9B, CR and LF each turned into "?".
    // The literal is split after \x9b because the 2 would otherwise count as a further hex digit.
    EXPECT_EQ(imapEventsText("* 1 FETCH (UID 0 \"\x9b"
                             "2J\")\r\n"),
              "failed malformed: a response that does not follow the IMAP grammar: "
              "\"* 1 FETCH (UID 0 \"?2J\")??\"\n");
    // The bound is set to 100 and the count is 101, one too many. No text follows, so the count
    // alone must cause the failure.
    std::string got = imapEventsText("* 1 FETCH (BODY[] {101}\r\n", {}, 100);
    EXPECT_EQ(got, "failed literal too large: a message text of 101 octets, more than the 100 "
                   "allowed\n");
    // The caller's bound is a bound on message texts only; a text of exactly the bound passes.
    EXPECT_EQ(imapEventsText(fetchLiteral("* 1 FETCH (BODY[] ", std::string(100, 'x')), {}, 100)
                  .substr(0, 23),
              "body-start 1 BODY[] 100");
}

// A message text of 50 MB streams through in the caller's own buffers: every chunk is a view
// of the bytes fed, and the parser holds none of them.
TEST(ImapResponse, StreamsAFiftyMegabyteTextWithoutHoldingIt) {
    // 50 times 2 to the 20th is 52428800 octets, the size the last line of this test expects. The
    // parser below is made without a bound of its own, so the default bound has to allow this
    // much.
    constexpr std::size_t kText = 50u << 20;
    // 65536 divides the text evenly into 800 pieces, so the last piece is a full one as well.
    constexpr std::size_t kBuffer = 64 * 1024;
    ImapParser parser;
    std::string head = "* 1 FETCH (UID 7 BODY[] {" + std::to_string(kText) + "}\r\n";
    std::string_view bytes = head;
    // Kept as a pointer because the loop below has to point it at the result of each new call,
    // which a reference could not do.
    const ImapEvent* e = &imapFeed(parser, bytes);
    ASSERT_EQ(e->kind, ImapEventKind::bodyStart);
    EXPECT_EQ(e->body.size, kText);
    EXPECT_TRUE(e->body.hasUid);
    // The head ends with the literal's line end, so nothing is left to read and the text has not
    // begun.
    ASSERT_EQ(imapFeed(parser, bytes).kind, ImapEventKind::needMore);
    // One buffer serves for all pieces, as a caller would reuse its receive buffer. Its content is
    // never looked at, only where the chunks point.
    std::string buffer(kBuffer, 'm');
    std::size_t streamed = 0;
    std::size_t chunks = 0;
    while (streamed < kText) {
        // Limited to what the text still lacks: an octet beyond the count would be read as part of
        // the FETCH list.
        std::string_view piece(buffer.data(), std::min(kBuffer, kText - streamed));
        // Feeds the same piece again until something other than a chunk comes back. That last
        // event stays in e and is checked after the loop.
        for (e = &imapFeed(parser, piece); e->kind == ImapEventKind::bodyChunk;
             e = &imapFeed(parser, piece)) {
            // A chunk has to lie between the start and the end of the buffer. A copy held by the
            // parser would have an address outside it.
            ASSERT_GE(e->chunk.data(), buffer.data());
            ASSERT_LE(e->chunk.data() + e->chunk.size(), buffer.data() + buffer.size());
            streamed += e->chunk.size();
            ++chunks;
        }
        // The end of the text is reported as soon as its last octet is taken, without waiting for
        // the bytes that follow. After any earlier piece the parser can only ask for more.
        if (streamed == kText) {
            ASSERT_EQ(e->kind, ImapEventKind::bodyEnd);
        } else {
            ASSERT_EQ(e->kind, ImapEventKind::needMore);
        }
    }
    // One chunk for each piece, 800 in all: the parser neither cuts a piece further nor joins two.
    EXPECT_EQ(chunks, kText / kBuffer);
    // Measures capacity and not size, since a buffer that was filled and then cleared would still
    // show its growth. It is checked while the response is open, before the tail completes it.
    EXPECT_LT(parser.arena.capacity() + parser.text.capacity(), 4096u);
    // Closes the list and the line. Only now does the response itself arrive, and it carries the
    // size of the text but not the text.
    std::string_view tail = ")\r\n";
    e = &imapFeed(parser, tail);
    ASSERT_EQ(e->kind, ImapEventKind::response);
    EXPECT_EQ(imapResponseText(e->response), "fetch 1 uid=7 BODY[]=52428800");
}

} // namespace
