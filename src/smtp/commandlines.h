// smtp/commandlines.h — the transaction's command lines: MAIL FROM and RCPT TO as they go out,
// the message's size as SIZE counts it, and the lengths RFC 5321 lets a server refuse.
#pragma once

#include "smtp/envelope.h"

#include <cstddef>
#include <string>
#include <string_view>

// The message as it goes out after DATA: its size as SIZE counts it (CR LF line ends, without
// the dots of stuffing) and its line count, for the trace.
struct TextMeasure {
    unsigned long long bytes = 0;
    std::size_t lines = 0;
};

TextMeasure smtpMeasure(const Envelope& envelope);

// MAIL FROM as it goes out (without its line end): SIZE= when the server takes it (RFC 1870),
// BODY=8BITMIME for 8-bit text (RFC 6152), SMTPUTF8 for a UTF-8 address (RFC 6531).
std::string smtpMailFromLine(const Envelope& envelope, bool withSize, unsigned long long bytes);

// RCPT TO as it goes out (without its line end).
std::string smtpRcptToLine(std::string_view recipient);

// Whether every command of the transaction keeps what RFC 5321 section 4.5.3.1 lets a server
// refuse: MAIL FROM at its longest (SIZE= of the text as measured now, BODY=8BITMIME and SMTPUTF8
// as the envelope needs them) and each RCPT TO within 512 octets with CR LF, every local part
// within 64 octets, every domain within 255. Checked for the sender, then each recipient, the
// command line first. Returns false with `why` (a sentence for the user, without a line end,
// naming the field, the address and the limit; it holds header text, so it is shown through the
// terminal filter).
bool smtpWithinLimits(const Envelope& envelope, std::string& why);
