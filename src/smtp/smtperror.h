// smtp/smtperror.h — what failed in submission: its kind, the errno or the connection's failure
// behind it, and its words, returned to the program, which has them said once (report/) and
// ends with the exit status of its kind (app/exitof). smtp/ itself prints nothing.
#pragma once

#include "net/neterror.h"

#include <string>

enum class SmtpFailure {
    none,
    connection,    // the connection failed (`net` says how), the start of TLS included
    notSmtp,       // an answer of the server is no SMTP reply
    greeting,      // the server refused the session or EHLO
    tlsNotOffered, // STARTTLS is not offered, or refused
    noLogin,       // no login that both sides speak (or --auth names one SMTP lacks)
    loginRefused,  // the server refused the login
    sender,        // MAIL FROM refused
    recipient,     // a recipient refused: nothing was sent, to no one
    tooLarge,      // the message is larger than the server takes
    eightBit,      // 8-bit text for a server without 8BITMIME
    utf8,          // a UTF-8 address for a server without SMTPUTF8
    dataRefused,   // DATA refused, or the message refused after its end
    unconfirmed,   // the message's end went out and no answer came: it may have arrived
    // The message itself, refused before any connection:
    unreadable,   // standard input cannot be read (`error`), or it holds a NUL byte
    bareCr,       // a CR that does not end a line
    longLine,     // a line longer than SMTP carries unchanged
    noSender,     // no sender, or one that cannot be read
    noRecipient,  // no recipient, or a recipient field that cannot be read
    unfitAddress, // an address that an SMTP path cannot carry as written
    beyondLimits, // an address beyond the lengths RFC 5321 lets a server refuse
};

struct SmtpError {
    SmtpFailure kind = SmtpFailure::none;
    int error = 0;      // the host's errno behind it (reading the message); 0 for none
    NetError net;       // kind connection: the connection's own record
    std::string traced; // its lines for the trace, in the order they arose
    std::string words;  // its lines for the terminal
    explicit operator bool() const { return kind != SmtpFailure::none; }
};

// A failure of submission's own, printf-formatted: its words go to the trace and the terminal
// alike.
SmtpError smtpFailure(SmtpFailure kind, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// A failure of the connection, in its own words.
SmtpError smtpConnectionFailure(const NetError& net);

// What failed after `first` (the RSET or QUIT after a refusal) goes on `first`'s lines: `first`
// keeps its kind, and the words of both are said in the order they arose.
void smtpThenFailed(SmtpError& first, const SmtpError& later);

// `failure`, with the words `before` had said ahead of it (refused recipients, say) first.
SmtpError smtpAfter(SmtpError before, const SmtpError& failure);
