// smtp/submitprepare.h — the message of `quorbel -s` made ready for submission before any
// connection: read whole from standard input, its envelope taken from its header, the fields it
// lacks added, so a message that cannot be read, or that names no sender or no recipient, never
// reaches a server.
#pragma once

#include "smtp/envelope.h"
#include "smtp/smtperror.h"

#include <ctime>
#include <string>
#include <string_view>

// Reads the message from the descriptor `fd` (standard input) to its end, as bytes: a line
// ends with LF or CR LF, a Ctrl+Z is data. The message is held once (smtp/messagetext): its
// header in `envelope.text`, its body in `envelope.body`. Builds its envelope and adds the Date
// and Message-ID fields it lacks (the id's domain that of the sender). Returns no failure, or:
// unreadable when the input cannot be read whole (`error`) or holds a NUL byte, noRecipient,
// noSender, longLine for a line longer than SMTP carries unchanged, unfitAddress for an address
// SMTP cannot carry as written, bareCr for a CR that does not end a line, beyondLimits for an
// address beyond the limits of smtpWithinLimits (smtp/commandlines).
SmtpError submitPrepare(int fd, Envelope& envelope);

// A fresh msg-id "<TIME.PID.RANDOM@DOMAIN>" with its brackets, DOMAIN that of `sender`.
std::string submitMessageId(std::string_view sender, std::time_t when);
