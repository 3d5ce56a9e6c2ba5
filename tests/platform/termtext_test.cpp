// tests/platform/termtext_test.cpp — what of a text from outside may reach the terminal.
#include "platform/termtext.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Feeds a table of byte strings to termAppendShown and compares the text it appends. A control
// byte comes out as one question mark, and so does a C1 control in its two-byte UTF-8 form. Whole
// UTF-8 characters and Latin-1 letters pass unchanged, even when a byte inside them has the value
// of a C1 control.
TEST(TermText, ControlCharactersShowAsQuestionMarksAndUtf8StaysWhole) {
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text", "Re: lunch", "Re: lunch"},
        {"C0 controls and DEL", "\x1b[2J\tgo\x7f\r\n\x07", "?[2J?go????"},
        {"NUL inside the text", std::string("a\0b", 3), "a?b"},
        {"C1 escape as a single byte",
         "\x9b"
         "2J",
         "?2J"},
        {"every single C1 byte", "\x80\x85\x9f", "???"},
        {"C1 escape in UTF-8",
         "\xc2\x9b"
         "2J",
         "?2J"},
        {"C1 range ends in UTF-8", "\xc2\x80\xc2\x9f", "??"},
        {"no-break space in UTF-8 and in Latin-1",
         "a\xc2\xa0"
         "b\xa0",
         "a\xc2\xa0"
         "b\xa0"},
        {"a UTF-8 letter whose last byte lies in the C1 range", "\xc5\x93uvre", "\xc5\x93uvre"},
        {"a three-byte UTF-8 character", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
        {"a four-byte UTF-8 character", "\xf0\x9f\x93\xa7!", "\xf0\x9f\x93\xa7!"},
        {"a Latin-1 letter before a C1 byte",
         "\xe9\x9b"
         "2J",
         "\xe9?2J"},
        {"a cut sequence: its continuation byte alone is C1", "\xe2\x82\x1b", "\xe2??"},
        {"a UTF-8 lead byte at the end", "end\xc3", "end\xc3"},
        {"a lead byte before a control", "\xc3\x1b", "\xc3?"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The text put in first shows that termAppendShown adds to what the string holds and does
        // not replace it.
        std::string out = "kept:";
        termAppendShown(out, c.text);
        EXPECT_EQ(out, "kept:" + c.shown);
    }
}

} // namespace
