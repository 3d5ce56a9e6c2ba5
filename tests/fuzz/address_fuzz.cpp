// Fuzz target: the address-list reader on arbitrary field bodies, and the envelope of an
// arbitrary message. Every address it gives must be one SMTP can carry and must read back as
// itself; the envelope's must also stand in an SMTP path unchanged.
#include "smtp/addresslist.h"
#include "smtp/envelope.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// An address goes between "<" and ">" on one command line: no line end, no control byte.
void checkAddress(const std::string& address) {
    if (address.find('@') == std::string::npos) {
        std::abort();
    }
    for (char c : address) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) {
            std::abort();
        }
    }
    std::vector<MailAddress> again;
    std::string why;
    if (!addressListRead(address, again, why) || again.size() != 1 || again[0].address != address) {
        std::abort();
    }
}

// An address of the envelope goes into MAIL FROM or RCPT TO as it is: no TAB anywhere, and
// outside a quoted local part nothing that ends the path or begins a parameter.
void checkPath(const std::string& address) {
    bool quoted = false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        char c = address[i];
        if (c == '\t') {
            std::abort();
        }
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ' ' || c == '<' || c == '>')) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<MailAddress> list;
    std::string why;
    if (addressListRead(input, list, why)) {
        for (const MailAddress& a : list) {
            checkAddress(a.address);
        }
    } else if (why.empty()) {
        std::abort();
    }

    Envelope envelope;
    if (envelopeFromMessage(input, envelope, why) == EnvelopeFailure::none) {
        if (envelope.recipients.empty() || envelope.text.size() > input.size()) {
            std::abort();
        }
        checkAddress(envelope.sender);
        checkPath(envelope.sender);
        for (const std::string& r : envelope.recipients) {
            checkAddress(r);
            checkPath(r);
        }
    } else if (why.empty()) {
        std::abort();
    }
    return 0;
}
