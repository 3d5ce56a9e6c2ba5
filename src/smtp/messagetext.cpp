// smtp/messagetext.cpp — the outgoing message read in pieces into header and body blocks, its
// lines checked as they come.
#include "smtp/messagetext.h"

#include "suitelimits.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace {

// One pass without a branch per byte, which the compiler turns into wide loads.
bool holdsHighByte(std::string_view text) {
    unsigned char seen = 0;
    for (char c : text) {
        seen = static_cast<unsigned char>(seen | static_cast<unsigned char>(c));
    }
    return (seen & 0x80) != 0;
}

// Bytes of a line as they are kept: into the header while it lasts, else onto the body's last
// block, a new block begun when it is full. A block is reserved whole once, so it never moves.
void keep(TextReader& reader, std::string_view bytes) {
    MessageText& text = reader.text;
    if (reader.inHeader) {
        text.header.append(bytes);
        return;
    }
    text.bodyEightBit = text.bodyEightBit || holdsHighByte(bytes);
    while (!bytes.empty()) {
        if (text.body.empty() || text.body.back().size() == kSubmitBlockBytes) {
            text.body.emplace_back();
            text.body.back().reserve(kSubmitBlockBytes);
        }
        std::string& block = text.body.back();
        std::size_t room = std::min(bytes.size(), kSubmitBlockBytes - block.size());
        block.append(bytes.substr(0, room));
        bytes.remove_prefix(room);
    }
}

bool refuse(TextReader& reader, TextRefusal refusal) {
    reader.refusal = refusal;
    return false;
}

// The line being read has ended (its LF, or a CR LF, just came).
bool endLine(TextReader& reader) {
    if (reader.lineTooLong) {
        return refuse(reader, TextRefusal::longLine);
    }
    bool empty = reader.lineLength == 0;
    keep(reader, "\n");
    // The header ends at its first empty line, which it keeps (RFC 5322 section 2.1).
    if (reader.inHeader && empty) {
        reader.inHeader = false;
    }
    ++reader.lineNumber;
    reader.lineLength = 0;
    return true;
}

} // namespace

bool textReaderTake(TextReader& reader, std::string_view piece) {
    if (reader.refusal != TextRefusal::none) {
        return false;
    }
    if (reader.pendingCr && !piece.empty()) {
        // The CR that ended the last piece is a line end only when an LF follows it.
        reader.pendingCr = false;
        if (piece.front() != '\n') {
            return refuse(reader, TextRefusal::bareCr);
        }
    }
    std::size_t pos = 0;
    while (pos < piece.size()) {
        std::size_t lineFeed = piece.find('\n', pos);
        bool ended = lineFeed != std::string_view::npos;
        std::size_t end = ended ? lineFeed : piece.size();
        std::string_view bytes = piece.substr(pos, end - pos);
        if (!bytes.empty() && bytes.back() == '\r') {
            // Before the LF it is part of the line end; at the piece's end it may be.
            bytes.remove_suffix(1);
            reader.pendingCr = !ended;
        }
        if (bytes.find('\0') != std::string_view::npos) {
            return refuse(reader, TextRefusal::nulByte);
        }
        // A CR anywhere else would reach the server, which takes it as a line end of its own
        // (so "\r.\r" would end the text early and pass what follows as commands).
        if (bytes.find('\r') != std::string_view::npos) {
            return refuse(reader, TextRefusal::bareCr);
        }
        reader.lineLength += bytes.size();
        reader.lineTooLong = reader.lineTooLong || reader.lineLength > kSubmitLineLimit;
        keep(reader, bytes);
        if (ended && !endLine(reader)) {
            return false;
        }
        pos = end + 1;
    }
    return true;
}

bool textReaderEnd(TextReader& reader) {
    if (reader.refusal != TextRefusal::none) {
        return false;
    }
    if (reader.pendingCr) {
        return refuse(reader, TextRefusal::bareCr);
    }
    return !reader.lineTooLong || refuse(reader, TextRefusal::longLine);
}
