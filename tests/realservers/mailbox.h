// tests/realservers/mailbox.h — a realistic mix of messages to put on a POP server, and its
// expectations.
#pragma once

#include <string>
#include <vector>

struct MailboxMessage {
    std::string text;     // as a mailbox stores it: LF line ends, the last line ended too
    std::string fromaddr; // what the header scanner takes from its From line
    std::string subject;  // what it takes from its Subject line (within 40 characters)
};

// A few dozen messages with real-world headers (encoded words, folded lines, several
// recipients, dates of the 1990s and of today, two of the same minute), body lines that begin
// with a dot and lines that are only a dot, a line of 20 000 characters, 8-bit bytes, and one
// message of 5 MB. The same every call but for the date of one message, which is the time of
// the call.
std::vector<MailboxMessage> realisticMailbox();

// A short plain message with the given serial in its subject and body; `fromaddr` and
// `subject` as in MailboxMessage.
MailboxMessage plainMessage(int serial);
