// tests/net/dotfilter_test.cpp — the dot filters each way: a server's stuffing undone
// however its lines come cut, and stuffing done however the text is cut.
#include "net/dotfilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One line of a multi-line answer as the server sent it (without its line end), and what the
// filter makes of it.
struct UndoCase {
    std::string wire;
    bool isText; // false: the end line
    std::string text;
};

const UndoCase kUndoCases[] = {
    {"", true, ""},
    {".", false, ""},
    {"..", true, "."},
    {"..x", true, ".x"},
    {"...", true, ".."},
    // A server that forgot to stuff still loses its first dot, as RFC 1939 has a client read it.
    {".x", true, "x"},
    {"x.", true, "x."},
    {"a.b", true, "a.b"},
    {" .", true, " ."},
    {"ab.cd", true, "ab.cd"},
    {".\r", true, "\r"},
};

// The pieces of `wire` as the line connection may hand them out: the first holds `first` bytes
// (at least two, or the whole line), the others `rest` bytes each.
std::vector<std::string> cutLine(const std::string& wire, std::size_t first, std::size_t rest) {
    std::vector<std::string> pieces;
    std::size_t at = std::min(wire.size(), std::max<std::size_t>(first, 2));
    pieces.push_back(wire.substr(0, at));
    while (at < wire.size()) {
        pieces.push_back(wire.substr(at, rest));
        at += rest;
    }
    return pieces;
}

TEST(DotUndo, WholeLinesGiveTheirTextOrTheEnd) {
    for (const UndoCase& c : kUndoCases) {
        std::string_view text;
        EXPECT_EQ(dotUndoLine(c.wire, text), c.isText) << c.wire;
        if (c.isText) {
            EXPECT_EQ(text, c.text) << c.wire;
        }
    }
}

// Every cut of every line gives the same text as the whole line: only the first piece of a line
// may lose a dot, and a dot at the start of a later piece is text.
TEST(DotUndo, EveryCutOfTheLinesGivesTheSameText) {
    for (const UndoCase& c : kUndoCases) {
        for (std::size_t first = 2; first <= c.wire.size() + 1; ++first) {
            for (std::size_t rest = 1; rest <= 3; ++rest) {
                DotUndo undo;
                std::string text;
                bool isText = true;
                std::vector<std::string> pieces = cutLine(c.wire, first, rest);
                for (std::size_t i = 0; i < pieces.size(); ++i) {
                    std::string_view piece = pieces[i];
                    if (!dotUndoPiece(undo, piece, i + 1 == pieces.size())) {
                        isText = false;
                        break;
                    }
                    text.append(piece);
                }
                SCOPED_TRACE(c.wire + " cut at " + std::to_string(first) + "/" +
                             std::to_string(rest));
                EXPECT_EQ(isText, c.isText);
                EXPECT_EQ(undo.ended, !c.isText);
                EXPECT_TRUE(undo.atLineStart);
                if (c.isText) {
                    EXPECT_EQ(text, c.text);
                }
            }
        }
    }
}

// A whole answer: the lines of a message whose dots the server stuffed, then the end line; what
// comes after the end is no concern of the filter.
TEST(DotUndo, AnAnswerEndsAtItsEndLineOnly) {
    const std::vector<std::string> lines = {"Subject: x", "", "..", "...", "x.", "."};
    DotUndo undo;
    std::string text;
    for (const std::string& line : lines) {
        std::string_view piece = line;
        if (!dotUndoPiece(undo, piece, true)) {
            break;
        }
        text.append(piece).append("\n");
    }
    EXPECT_TRUE(undo.ended);
    EXPECT_EQ(text, "Subject: x\n\n.\n..\nx.\n");
}

// A text with LF line ends and what goes on the wire for it (the end line is the caller's).
struct StuffCase {
    std::string text;
    std::string wire;
};

const StuffCase kStuffCases[] = {
    {"", ""},
    {"a\n", "a\r\n"},
    {".\n", "..\r\n"},
    {"..\n", "...\r\n"},
    {".a\n.b", "..a\r\n..b\r\n"},
    {"a.\nb.c\n", "a.\r\nb.c\r\n"},
    {"\n.\n\n", "\r\n..\r\n\r\n"},
    {"last line without its end", "last line without its end\r\n"},
    {"x\r\n", "x\r\r\n"},
};

// However the text is cut into pieces, the bytes on the wire are the same.
TEST(DotStuffer, EveryCutGivesTheSameWire) {
    for (const StuffCase& c : kStuffCases) {
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            for (std::size_t second = cut; second <= c.text.size(); ++second) {
                DotStuffer stuffer;
                std::string out;
                dotStuffAppend(stuffer, std::string_view(c.text).substr(0, cut), out);
                dotStuffAppend(stuffer, std::string_view(c.text).substr(cut, second - cut), out);
                dotStuffAppend(stuffer, std::string_view(c.text).substr(second), out);
                dotStuffEnd(stuffer, out);
                EXPECT_EQ(out, c.wire) << c.text << " cut at " << cut << ", " << second;
            }
        }
    }
}

// What one filter does the other undoes: every line comes back as it was.
TEST(DotFilters, StuffedLinesComeBackAsTheyWere) {
    const std::string text = ".\n..\n.x\nx.\n\n. \nend";
    DotStuffer stuffer;
    std::string wire;
    dotStuffAppend(stuffer, text, wire);
    dotStuffEnd(stuffer, wire);
    wire += ".\r\n";
    std::string back;
    DotUndo undo;
    std::size_t at = 0;
    while (at < wire.size()) {
        std::size_t end = wire.find("\r\n", at);
        std::string_view line = std::string_view(wire).substr(at, end - at);
        at = end + 2;
        if (!dotUndoPiece(undo, line, true)) {
            break;
        }
        back.append(line).append("\n");
    }
    EXPECT_TRUE(undo.ended);
    EXPECT_EQ(at, wire.size());
    EXPECT_EQ(back, text + "\n");
}

} // namespace
