// smtp/smtpreply.h — the server's side of the SMTP dialogue: replies read from the line
// connection (RFC 5321 section 4.2, enhanced codes of RFC 3463), shown to the user, and the
// extensions an EHLO answer offers.
#pragma once

#include "net/lineconnection.h"
#include "sasl/offered.h"
#include "smtp/smtperror.h"

#include <string>
#include <vector>

// One reply: the code, the enhanced status code of RFC 3463 when the first line begins with
// one (RFC 2034), and the text of every line after "NNN-" or "NNN ".
struct SmtpReply {
    int code = 0;
    std::string enhanced;
    std::vector<std::string> lines;
};

// What the server offers in its EHLO answer.
struct SmtpExtensions {
    bool startTls = false;            // RFC 3207
    bool eightBitMime = false;        // RFC 6152
    bool smtpUtf8 = false;            // RFC 6531
    bool size = false;                // RFC 1870
    unsigned long long sizeLimit = 0; // 0: SIZE without a limit
    SaslOffered auth;                 // RFC 4954 mechanisms, upper case
};

// Reads one reply, its continuation lines included, to the command `answerTo` names. Returns
// no failure; notSmtp for lines that are no reply; or the connection's failure.
SmtpError smtpReadReply(LineConnection& conn, const char* answerTo, SmtpReply& reply);

// Sends the command `line` and reads its reply, as smtpReadReply.
SmtpError smtpExchange(LineConnection& conn, const std::string& line, SmtpReply& reply);

// The reply as the user sees it in a message: code and text, its lines joined, cut to a
// sensible length, control characters made harmless.
std::string smtpShownReply(const SmtpReply& reply);

// The EHLO answer's lines after the first (the server's name), one keyword each.
SmtpExtensions smtpReadExtensions(const SmtpReply& reply);
