// smtp/envelope.cpp — the envelope taken from a message header, and the fields a message lacks.
#include "smtp/envelope.h"

#include "smtp/addresslist.h"
#include "smtp/mailchars.h"
#include "smtp/smtppath.h"

#include <algorithm>

namespace {

struct HeaderField {
    std::string_view name; // without the colon and any blanks before it (obs-optional)
    std::size_t begin = 0; // the field's first byte in the message
    std::size_t body = 0;  // the first byte after the colon
    std::size_t end = 0;   // one past its last line end
};

// The header fields up to the first empty line, where `headerEnd` is set (the message's end when
// it has none). A line that is neither a field nor a folded continuation (a "From " line of a
// mailbox file, say) is passed over.
std::vector<HeaderField> headerFields(std::string_view message, std::size_t& headerEnd) {
    std::vector<HeaderField> fields;
    std::size_t pos = 0;
    headerEnd = message.size();
    while (pos < message.size()) {
        std::size_t lineEnd = message.find('\n', pos);
        std::size_t next = lineEnd == std::string_view::npos ? message.size() : lineEnd + 1;
        std::string_view line = message.substr(pos, next - pos);
        if (line == "\n" || line == "\r\n") {
            headerEnd = pos;
            break;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty() && fields.back().end == pos) {
            fields.back().end = next;
        } else {
            std::size_t colon = line.find(':');
            std::string_view name = line.substr(0, colon);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
                name.remove_suffix(1);
            }
            bool isField = colon != std::string_view::npos && !name.empty() &&
                           name.find_first_of(" \t") == std::string_view::npos;
            if (isField) {
                fields.push_back({name, pos, pos + colon + 1, next});
            }
        }
        pos = next;
    }
    return fields;
}

bool isResent(std::string_view name) {
    return name.size() > 7 && mailSameName(name.substr(0, 7), "resent-");
}

bool isTrace(std::string_view name) {
    return mailSameName(name, "received") || mailSameName(name, "return-path");
}

// The fields of the topmost Resent- block: it runs from the first Resent- field over Resent-
// and trace fields, and ends at any other field or at a Resent- field it already holds (the
// next older block).
std::vector<const HeaderField*> newestResentBlock(const std::vector<HeaderField>& fields) {
    std::vector<const HeaderField*> block;
    for (const HeaderField& field : fields) {
        if (isResent(field.name)) {
            for (const HeaderField* held : block) {
                if (mailSameName(held->name, field.name)) {
                    return block;
                }
            }
            block.push_back(&field);
        } else if (!block.empty() && !isTrace(field.name)) {
            break;
        }
    }
    return block;
}

enum class ListRead { read, unreadable, unfit };

// Reads the field's addresses onto `out`; each must be one an SMTP path carries unchanged.
ListRead listOf(std::string_view message, const HeaderField& field, std::vector<MailAddress>& out,
                std::string& why) {
    std::string reason;
    std::size_t before = out.size();
    if (!addressListRead(message.substr(field.body, field.end - field.body), out, reason)) {
        why = "The " + std::string(field.name) + " field cannot be read: " + reason;
        return ListRead::unreadable;
    }
    for (std::size_t i = before; i < out.size(); ++i) {
        if (!smtpPathFits(out[i].address, reason)) {
            why = "The " + std::string(field.name) + " field holds the address <" + out[i].address +
                  ">, which SMTP cannot carry as it is written: " + reason;
            return ListRead::unfit;
        }
    }
    return ListRead::read;
}

// One pass without a branch per byte, which the compiler turns into wide loads: a message
// is mostly ASCII, so the whole text is looked at in the usual case.
bool holdsHighByte(std::string_view text) {
    unsigned char seen = 0;
    for (char c : text) {
        seen = static_cast<unsigned char>(seen | static_cast<unsigned char>(c));
    }
    return (seen & 0x80) != 0;
}

} // namespace

EnvelopeFailure envelopeFromMessage(std::string_view message, Envelope& out, std::string& why) {
    std::size_t headerEnd = 0;
    std::vector<HeaderField> fields = headerFields(message, headerEnd);
    std::vector<const HeaderField*> chosen = newestResentBlock(fields);
    const char* prefix = chosen.empty() ? "" : "Resent-";
    if (chosen.empty()) {
        for (const HeaderField& field : fields) {
            chosen.push_back(&field);
        }
    }
    auto named = [&](std::string_view base, std::string& fullName) {
        fullName = std::string(prefix) + std::string(base);
        std::vector<const HeaderField*> found;
        for (const HeaderField* field : chosen) {
            if (mailSameName(field->name, fullName)) {
                found.push_back(field);
            }
        }
        return found;
    };

    std::string fieldName;
    std::vector<MailAddress> from;
    for (const HeaderField* field : named("From", fieldName)) {
        if (ListRead read = listOf(message, *field, from, why); read != ListRead::read) {
            return read == ListRead::unfit ? EnvelopeFailure::unfitAddress
                                           : EnvelopeFailure::noSender;
        }
    }
    std::string fromName = fieldName;
    std::vector<MailAddress> sender;
    for (const HeaderField* field : named("Sender", fieldName)) {
        if (ListRead read = listOf(message, *field, sender, why); read != ListRead::read) {
            return read == ListRead::unfit ? EnvelopeFailure::unfitAddress
                                           : EnvelopeFailure::noSender;
        }
    }
    if (from.size() == 1) {
        out.sender = from[0].address;
        out.senderField = fromName;
    } else if (sender.size() == 1) {
        out.sender = sender[0].address;
        out.senderField = fieldName;
    } else if (sender.size() > 1) {
        why = "The " + fieldName + " field holds more than one address";
        return EnvelopeFailure::noSender;
    } else if (from.size() > 1) {
        why = "The " + fromName + " field holds several addresses and the message has no " +
              fieldName + " field to tell which one sends it";
        return EnvelopeFailure::noSender;
    } else {
        why = "The message has no " + fromName + " address";
        return EnvelopeFailure::noSender;
    }

    std::vector<MailAddress> recipients;
    std::vector<std::string> fieldsOf; // the field of each of `recipients`
    for (const char* base : {"To", "Cc", "Bcc"}) {
        for (const HeaderField* field : named(base, fieldName)) {
            if (ListRead read = listOf(message, *field, recipients, why); read != ListRead::read) {
                return read == ListRead::unfit ? EnvelopeFailure::unfitAddress
                                               : EnvelopeFailure::noRecipient;
            }
            fieldsOf.resize(recipients.size(), fieldName);
        }
    }
    out.recipients.clear();
    out.recipientFields.clear();
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        bool seen = false;
        for (const std::string& held : out.recipients) {
            seen = seen || held == recipients[i].address;
        }
        if (!seen) {
            out.recipients.push_back(recipients[i].address);
            out.recipientFields.push_back(fieldsOf[i]);
        }
    }
    if (out.recipients.empty()) {
        why = std::string("The message names no recipient in its ") + prefix + "To, " + prefix +
              "Cc or " + prefix + "Bcc fields";
        return EnvelopeFailure::noRecipient;
    }

    // Fields the message must carry go where its header ends, or for a message sent on at the
    // top of the block that sends it.
    out.stampPrefix = prefix;
    out.hasDate = !named("Date", fieldName).empty();
    out.hasMessageId = !named("Message-ID", fieldName).empty();
    std::size_t stampAt = *prefix != '\0' ? chosen.front()->begin : headerEnd;

    // Blind copies stay blind: every Bcc field goes, older Resent- blocks' ones too.
    out.text.clear();
    out.stampAt = stampAt;
    std::size_t copied = 0;
    for (const HeaderField& field : fields) {
        if (mailSameName(field.name, "bcc") || mailSameName(field.name, "resent-bcc")) {
            out.text.append(message.substr(copied, field.begin - copied));
            copied = field.end;
            if (field.end <= stampAt) {
                out.stampAt -= field.end - field.begin;
            }
        }
    }
    out.text.append(message.substr(copied));

    out.eightBit = holdsHighByte(out.text);
    out.needsUtf8 = holdsHighByte(out.sender);
    for (const std::string& recipient : out.recipients) {
        out.needsUtf8 = out.needsUtf8 || holdsHighByte(recipient);
    }
    return EnvelopeFailure::none;
}

void envelopeAddMissingFields(Envelope& envelope, std::string_view date,
                              std::string_view messageId) {
    std::string fields;
    if (!envelope.hasDate) {
        fields += envelope.stampPrefix + "Date: " + std::string(date) + "\n";
    }
    if (!envelope.hasMessageId) {
        fields += envelope.stampPrefix + "Message-ID: " + std::string(messageId) + "\n";
    }
    std::size_t at = std::min(envelope.stampAt, envelope.text.size());
    if (fields.empty()) {
        return;
    }
    // A header without a line end on its last line, and no body: the line is ended first.
    if (at == envelope.text.size() && at > 0 && envelope.text[at - 1] != '\n') {
        fields.insert(0, "\n");
    }
    envelope.text.insert(at, fields);
    envelope.hasDate = true;
    envelope.hasMessageId = true;
}
