// smtp/smtpreply.cpp — SMTP replies read, shown and taken for the extensions they offer.
#include "smtp/smtpreply.h"

#include "platform/decimal.h"
#include "platform/termtext.h"
#include "suitelimits.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

// Collects the lines a server sends into one SmtpReply, then turns that reply into text for the
// user or into the set of offered extensions. smtpExchange sends a command and leaves the answer
// to smtpReadReply, which reads until a line has no hyphen after its code. A refusal such as 550
// is still a successful read, so callers must check reply.code themselves.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// "class.subject.detail" at the start of `text`, each part 1 to 3 digits (RFC 3463), the class
// that of the reply code. Returns its length, or 0 when there is none.
std::size_t enhancedCodeLength(std::string_view text, int code) {
    // Integer division leaves the class digit: 535 / 100 is 5, so "5.7.8 Bad" can match and "4.7.8
    // Bad" cannot.
    if (text.empty() || text[0] != static_cast<char>('0' + code / 100)) {
        return 0;
    }
    std::size_t i = 1;
    for (int part = 0; part < 2; ++part) {
        if (i >= text.size() || text[i] != '.') {
            return 0;
        }
        std::size_t start = ++i;
        // At most three digits are taken, so in "5.7.1234" the scan stops before the 4 and the
        // final check returns 0.
        while (i < text.size() && isDigit(text[i]) && i - start < 3) {
            ++i;
        }
        if (i == start) {
            return 0;
        }
    }
    return (i == text.size() || text[i] == ' ') ? i : 0;
}

} // namespace

SmtpError smtpReadReply(LineConnection& conn, const char* answerTo, SmtpReply& reply) {
    // Callers reuse one reply for several commands, so lines of the previous answer must go first.
    reply = SmtpReply{};
    for (std::size_t count = 0;; ++count) {
        const char* line = lineRead(conn);
        if (line == nullptr) {
            return smtpConnectionFailure(conn.failure);
        }
        std::size_t length = std::strlen(line);
        // The length test comes first, so the digits are read only when they exist; a bare "250"
        // also counts as a final line.
        bool wellFormed = length >= 3 && line[0] >= '2' && line[0] <= '5' && isDigit(line[1]) &&
                          isDigit(line[2]) && (length == 3 || line[3] == ' ' || line[3] == '-');
        int code = wellFormed ? (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0') : 0;
        // Every continuation line must repeat the first line's code, and the line limit stops a
        // server that never ends its reply.
        if (!wellFormed || (count > 0 && code != reply.code) || count >= kSmtpReplyLineLimit) {
            return smtpFailure(SmtpFailure::notSmtp,
                               "   The server's answer to %s is not an SMTP reply - check the "
                               "server name and port\n",
                               answerTo);
        }
        reply.code = code;
        // "250-SIZE 1000" is kept as "SIZE 1000"; a line with no text still adds an empty entry,
        // so lines[0] exists after the loop.
        reply.lines.emplace_back(length > 4 ? line + 4 : "");
        if (length == 3 || line[3] == ' ') {
            break;
        }
    }
    std::size_t enhanced = enhancedCodeLength(reply.lines[0], reply.code);
    reply.enhanced = reply.lines[0].substr(0, enhanced);
    return {};
}

SmtpError smtpExchange(LineConnection& conn, const std::string& line, SmtpReply& reply) {
    // The command goes in as an argument, so a "%" in an address is not read as a format.
    if (!lineSend(conn, "%s", line.c_str())) {
        return smtpConnectionFailure(conn.failure);
    }
    // Only the first word names the command in an error, without its arguments.
    return smtpReadReply(conn, line.substr(0, line.find(' ')).c_str(), reply);
}

std::string smtpShownReply(const SmtpReply& reply) {
    std::string text = std::to_string(reply.code);
    for (const std::string& line : reply.lines) {
        text += ' ';
        text += line;
        if (text.size() > kSmtpShownReplyLimit) {
            text.resize(kSmtpShownReplyLimit);
            text += "...";
            break;
        }
    }
    return termShown(text);
}

SmtpExtensions smtpReadExtensions(const SmtpReply& reply) {
    SmtpExtensions ext;
    for (std::size_t i = 1; i < reply.lines.size(); ++i) {
        std::string_view line = reply.lines[i];
        std::size_t end = line.find_first_of(" =");
        std::string keyword = upper(line.substr(0, end));
        // Without a separator `end` is npos, and npos + 1 would wrap to 0 and return the keyword
        // as its own parameter.
        std::string_view params = end == std::string_view::npos ? "" : line.substr(end + 1);
        if (keyword == "STARTTLS") {
            ext.startTls = true;
        } else if (keyword == "8BITMIME") {
            ext.eightBitMime = true;
        } else if (keyword == "SMTPUTF8") {
            ext.smtpUtf8 = true;
        } else if (keyword == "SIZE") {
            ext.size = true;
            std::size_t digits = 0;
            while (digits < params.size() && isDigit(params[digits])) {
                ++digits;
            }
            // No number, or one past any real limit: the server declares no limit.
            std::uint64_t limit = 0;
            if (digits <= kSmtpSizeDigits &&
                readDecimal(params.substr(0, digits), UINT64_MAX, limit)) {
                ext.sizeLimit = limit;
            }
        } else if (keyword == "AUTH") {
            // "AUTH=PLAIN LOGIN" is the form of servers older than RFC 4954.
            saslOfferedRead(ext.auth, params);
        }
    }
    return ext;
}
