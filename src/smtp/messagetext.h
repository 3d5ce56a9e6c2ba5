// smtp/messagetext.h — the text of an outgoing message, held once: read in pieces with its
// lines checked and ended by LF, and handed on after DATA in pieces (dot-stuffed and CR LF ended
// by net/dotfilter).
//
// Pure: functions over bytes. The header is kept whole and apart (the envelope is read from
// it); the body goes into blocks of kSubmitBlockBytes as it arrives, so a message of any size
// is neither copied nor moved while it is read, and never held twice.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The message as read: every line ended by LF (a CR LF made LF), a last line without an end
// kept so.
struct MessageText {
    // The header with the empty line that ends it; the whole message when it has none.
    std::string header;
    // The rest, in blocks filled to kSubmitBlockBytes (the last one less); a block may end in
    // the middle of a line.
    std::vector<std::string> body;
    bool bodyEightBit = false; // the body holds a byte above 127
};

// Why a message is not sent as it is.
enum class TextRefusal {
    none,
    nulByte,  // a NUL byte
    bareCr,   // a CR that does not end a line: a server takes it as a line end of its own
    longLine, // a line longer than kSubmitLineLimit, which servers cut or refuse
};

// The reader's state between pieces. Start with a fresh one for each message.
struct TextReader {
    MessageText text;
    TextRefusal refusal = TextRefusal::none;
    long lineNumber = 1;        // of the line being read (the refused one once refused)
    std::size_t lineLength = 0; // its bytes so far, without its line end
    bool pendingCr = false;     // the last piece ended in a CR that the next may make a CR LF
    bool inHeader = true;       // the empty line that ends the header has not come yet
    bool lineTooLong = false;   // refused at the line's end, unless a NUL or a CR comes first
};

// Takes the next piece of the message (pieces may split it anywhere, a CR LF too). Returns
// false once the message is refused: `reader.refusal` says why, `lineNumber` (from 1) and
// `lineLength` which line; later pieces are then passed over.
bool textReaderTake(TextReader& reader, std::string_view piece);

// Ends the message: a CR at its very end is a bare CR, a last line without an end is checked
// like the others. Returns false when the message is refused, as textReaderTake.
bool textReaderEnd(TextReader& reader);
