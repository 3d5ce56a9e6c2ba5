// net/dotfilter.h — dot-stuffing undone and done, without I/O: the one filter each way for what
// POP servers send (multi-line answers and message texts, RFC 1939 section 3) and for the texts
// sent after SMTP DATA (RFC 5321 section 4.5.2) and POP's XTND XMIT.
#pragma once

#include <string>
#include <string_view>

// --- Undone: a multi-line answer as it comes ---

// Where a multi-line answer stands: whether the next piece begins a line, and whether its end
// line "." has come.
struct DotUndo {
    bool atLineStart = true;
    bool ended = false;
};

// Takes the next piece of a multi-line answer as the line connection gives it: the bytes of one
// line up to its end, without the line end, `lineEnded` true for the last piece of its line. The
// first piece of a line must hold two bytes or the whole line (net/lineconnection's pieces do),
// so the end line and a stuffed dot can be told apart. Returns false for the end line "."
// (`undo.ended` is then set; `piece` is left as it is); otherwise true, with `piece` shortened
// by the dot the server put before a line that begins with one: ".." gives ".", "..x" gives ".x".
// Inline: it runs for every line of every message text.
inline bool dotUndoPiece(DotUndo& undo, std::string_view& piece, bool lineEnded) {
    bool lineStart = undo.atLineStart;
    undo.atLineStart = lineEnded;
    if (!lineStart || piece.empty() || piece.front() != '.') {
        return true;
    }
    if (lineEnded && piece.size() == 1) {
        undo.ended = true;
        return false;
    }
    piece.remove_prefix(1);
    return true;
}

// The same for one whole line without its line end: false for the end line "."; otherwise true
// with `text` the line, its stuffing dot taken off.
bool dotUndoLine(std::string_view wire, std::string_view& text);

// --- Done: a text on its way out ---

// Whether the next byte of the text begins a line.
struct DotStuffer {
    bool atLineStart = true;
};

// Appends `piece` (LF line ends; pieces may split the text anywhere) to `out` as it goes on the
// wire: each LF as CR LF, a line that begins with a dot given one more.
void dotStuffAppend(DotStuffer& stuffer, std::string_view piece, std::string& out);

// Ends the text: a last line without its end gets CR LF. The end line "." is the caller's.
void dotStuffEnd(DotStuffer& stuffer, std::string& out);
