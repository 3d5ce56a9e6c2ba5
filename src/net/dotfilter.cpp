// net/dotfilter.cpp — dot-stuffing undone for what servers send, and done for what is sent.
#include "net/dotfilter.h"

bool dotUndoLine(std::string_view wire, std::string_view& text) {
    // A fresh state per call treats `wire` as the start of a line, so nothing carries over between
    // calls.
    DotUndo undo;
    text = wire;
    return dotUndoPiece(undo, text, true);
}

void dotStuffAppend(DotStuffer& stuffer, std::string_view piece, std::string& out) {
    std::size_t pos = 0;
    while (pos < piece.size()) {
        std::size_t lineFeed = piece.find('\n', pos);
        std::size_t end = lineFeed == std::string_view::npos ? piece.size() : lineFeed;
        // The flag outlives the call: "a\n" then ".b" gives "a\r\n..b", but "a" then ".b" gives
        // "a.b".
        if (stuffer.atLineStart && piece[pos] == '.') {
            out += '.';
        }
        out.append(piece.substr(pos, end - pos));
        if (lineFeed == std::string_view::npos) {
            stuffer.atLineStart = false;
            return;
        }
        out += "\r\n";
        stuffer.atLineStart = true;
        pos = end + 1;
    }
}

void dotStuffEnd(DotStuffer& stuffer, std::string& out) {
    // An empty text, or one ending in LF, gains nothing here, and neither does a second call.
    if (!stuffer.atLineStart) {
        out += "\r\n";
        stuffer.atLineStart = true;
    }
}
