// smtp/commandlines.cpp — MAIL FROM and RCPT TO, the message's size, and their limits.
#include "smtp/commandlines.h"

#include "smtp/smtppath.h"
#include "suitelimits.h"

#include <algorithm>

namespace {

// The local part and the domain of `address` against RFC 5321 sections 4.5.3.1.1 and
// 4.5.3.1.2, in octets as they go out (a quoted local part with its quotes). Returns false
// with `why` naming `field`, the address and the limit.
bool pathWithinLimits(std::string_view address, const std::string& field, std::string& why) {
    std::size_t at = smtpPathAtSign(address);
    std::size_t local = at == std::string_view::npos ? address.size() : at;
    std::size_t domain = at == std::string_view::npos ? 0 : address.size() - at - 1;
    const char* part = nullptr;
    std::size_t length = 0;
    std::size_t limit = 0;
    std::string section;
    if (local > kSmtpLocalPartLimit) {
        part = "local part";
        length = local;
        limit = kSmtpLocalPartLimit;
        section = "4.5.3.1.1";
    } else if (domain > kSmtpDomainLimit) {
        part = "domain";
        length = domain;
        limit = kSmtpDomainLimit;
        section = "4.5.3.1.2";
    } else {
        return true;
    }
    why = "The " + field + " field holds the address <" + std::string(address) + ">, whose " +
          part + " is " + std::to_string(length) + " octets long, more than the " +
          std::to_string(limit) + " an SMTP server must take (RFC 5321 section " + section + ")";
    return false;
}

// One command line of the transaction against RFC 5321 section 4.5.3.1.4: `line` with its
// CR LF. Returns false with `why` naming `field`, the address and the limit.
bool lineWithinLimit(const std::string& line, std::string_view address, const std::string& field,
                     std::string& why) {
    std::size_t length = line.size() + 2;
    if (length <= kSmtpCommandLineLimit) {
        return true;
    }
    std::size_t command = line.find(':');
    std::size_t parameters = line.find(' ', line.find('>'));
    why = "The address <" + std::string(address) + "> of the " + field + " field makes the " +
          line.substr(0, command) + " command " + std::to_string(length) + " octets long" +
          (parameters == std::string::npos
               ? ""
               : " with its parameters (" + line.substr(parameters + 1) + ")") +
          ", more than the " + std::to_string(kSmtpCommandLineLimit) +
          " of an SMTP command line (RFC 5321 section 4.5.3.1.4)";
    return false;
}

} // namespace

TextMeasure smtpMeasure(const Envelope& envelope) {
    // Each LF becomes CR LF, and a last line without one gets it.
    std::size_t bytes = 0;
    std::size_t lineFeeds = 0;
    char last = '\n';
    envelopeEachPiece(envelope, [&](std::string_view piece) {
        bytes += piece.size();
        lineFeeds += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
        last = piece.empty() ? last : piece.back();
    });
    bool lastUnended = last != '\n';
    TextMeasure m;
    m.lines = lineFeeds + (lastUnended ? 1 : 0);
    m.bytes = bytes + lineFeeds + (lastUnended ? 2 : 0);
    return m;
}

std::string smtpMailFromLine(const Envelope& envelope, bool withSize, unsigned long long bytes) {
    std::string mail = "MAIL FROM:<" + envelope.sender + ">";
    if (withSize) {
        mail += " SIZE=" + std::to_string(bytes);
    }
    if (envelope.eightBit) {
        mail += " BODY=8BITMIME";
    }
    if (envelope.needsUtf8) {
        mail += " SMTPUTF8";
    }
    return mail;
}

std::string smtpRcptToLine(std::string_view recipient) {
    return "RCPT TO:<" + std::string(recipient) + ">";
}

bool smtpWithinLimits(const Envelope& envelope, std::string& why) {
    // The command line first: an address long enough to break it is beyond the other limits
    // too, and the command's own length tells the user the more of what is wrong.
    TextMeasure size = smtpMeasure(envelope);
    if (!lineWithinLimit(smtpMailFromLine(envelope, true, size.bytes), envelope.sender,
                         envelope.senderField, why) ||
        !pathWithinLimits(envelope.sender, envelope.senderField, why)) {
        return false;
    }
    for (std::size_t i = 0; i < envelope.recipients.size(); ++i) {
        const std::string& recipient = envelope.recipients[i];
        const std::string& field =
            i < envelope.recipientFields.size() ? envelope.recipientFields[i] : "To";
        if (!lineWithinLimit(smtpRcptToLine(recipient), recipient, field, why) ||
            !pathWithinLimits(recipient, field, why)) {
            return false;
        }
    }
    return true;
}
