// smtp/submitprepare.cpp — the message read, its envelope taken and its fields completed.
#include "smtp/submitprepare.h"

#include "platform/datetext.h"
#include "platform/hexcode.h"
#include "platform/secret.h"
#include "platform/stdfds.h"
#include "platform/termtext.h"
#include "smtp/commandlines.h"
#include "smtp/messagetext.h"
#include "suitelimits.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/random.h>
#include <unistd.h>
#include <utility>

namespace {

// Standard input to its end, as bytes (a Ctrl+Z is data here, not the end of a text file), each
// piece handed to the reader as it comes. After a refusal the rest is still read and dropped: a
// mail reader still writing gets no broken pipe, and the message is judged whole as before.
bool readMessage(int fd, TextReader& reader) {
    WipedBytes<kSubmitChunkBytes> buffer;
    for (;;) {
        long count = ::read(fd, buffer.bytes, sizeof buffer.bytes);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return count == 0;
        }
        textReaderTake(reader, std::string_view(buffer.bytes, static_cast<std::size_t>(count)));
    }
}

SmtpError unreadable(int error) {
    SmtpError failure = smtpFailure(SmtpFailure::unreadable,
                                    "   Unable to read the message from standard input : %s\n",
                                    std::strerror(error));
    failure.error = error;
    return failure;
}

// The message's lines end with LF or CR LF; a CR anywhere else is refused, as are NUL bytes and
// lines longer than SMTP carries (smtp/messagetext).
SmtpError refusal(const TextReader& reader) {
    switch (reader.refusal) {
    case TextRefusal::none:
        break;
    case TextRefusal::nulByte:
        return smtpFailure(SmtpFailure::unreadable,
                           "   Message holds a NUL byte and cannot be sent\n");
    case TextRefusal::bareCr:
        return smtpFailure(SmtpFailure::bareCr,
                           "   Line %ld of the message holds a carriage return (CR) that does not "
                           "end the line - nothing was sent; end every line with LF or CR LF\n",
                           reader.lineNumber);
    case TextRefusal::longLine:
        // Servers cut or refuse longer lines (RFC 5321 section 4.5.3.1.6): the message would
        // arrive changed without a word.
        return smtpFailure(SmtpFailure::longLine,
                           "   Line %ld of the message has %zu characters, more than the %zu that "
                           "SMTP carries unchanged - nothing was sent; send it encoded "
                           "(quoted-printable or base64)\n",
                           reader.lineNumber, reader.lineLength, kSubmitLineLimit);
    }
    return {};
}

} // namespace

SmtpError submitPrepare(int fd, Envelope& envelope) {
    // Started with standard input closed, the program reads /dev/null there: no message.
    if (stdfdsWasClosed(fd)) {
        return unreadable(EBADF);
    }
    TextReader reader;
    if (!readMessage(fd, reader)) {
        return unreadable(errno);
    }
    if (!textReaderEnd(reader)) {
        return refusal(reader);
    }
    // The envelope comes from the header alone; the body stays in the blocks it was read into.
    std::string why;
    EnvelopeFailure failure = envelopeFromMessage(reader.text.header, envelope, why);
    envelope.body = std::move(reader.text.body);
    envelope.eightBit = envelope.eightBit || reader.text.bodyEightBit;
    switch (failure) {
    case EnvelopeFailure::none:
        break;
    case EnvelopeFailure::noSender:
        return smtpFailure(SmtpFailure::noSender,
                           "   %s - nothing was sent; give the message one From address\n",
                           termShown(why).c_str());
    case EnvelopeFailure::noRecipient:
        return smtpFailure(SmtpFailure::noRecipient,
                           "   %s - nothing was sent; give the message a To, Cc or Bcc address\n",
                           termShown(why).c_str());
    case EnvelopeFailure::unfitAddress:
        return smtpFailure(SmtpFailure::unfitAddress,
                           "   %s - nothing was sent; correct the address\n",
                           termShown(why).c_str());
    }
    std::time_t now = std::time(nullptr);
    envelopeAddMissingFields(envelope, mailDateText(now), submitMessageId(envelope.sender, now));
    if (!smtpWithinLimits(envelope, why)) {
        return smtpFailure(SmtpFailure::beyondLimits,
                           "   %s - nothing was sent; correct the address\n",
                           termShown(why).c_str());
    }
    return {};
}

std::string submitMessageId(std::string_view sender, std::time_t when) {
    // The time and 16 random bytes: unique without any state kept between runs.
    unsigned char random[16] = {};
    std::size_t got = 0;
    while (got < sizeof random) {
        long n = ::getrandom(random + got, sizeof random - got, 0);
        if (n <= 0 && errno != EINTR) {
            break;
        }
        got += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%lld.%d.", static_cast<long long>(when),
                  static_cast<int>(::getpid()));
    std::string id = text;
    id += hexEncode(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    std::size_t at = sender.rfind('@');
    std::string_view domain = at == std::string_view::npos ? "localhost" : sender.substr(at + 1);
    return "<" + id + "@" + std::string(domain) + ">";
}
