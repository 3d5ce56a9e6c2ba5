// smtp/envelope.h — the envelope of an outgoing message, read from its own header.
//
// Pure: functions over the message's bytes. Its address lists are read by smtp/addresslist,
// each address checked by smtp/smtppath.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// What goes to the submission server for one message.
struct Envelope {
    std::string sender;                  // MAIL FROM
    std::vector<std::string> recipients; // RCPT TO, each once, in the order the header has them
    // The header fields they come from, as the messages name them ("From", "Resent-Cc"): one
    // for the sender, one for each recipient (the first field that names it).
    std::string senderField;
    std::vector<std::string> recipientFields;
    // The message without its Bcc fields, "\n" line ends as given; or only its header, when
    // `body` holds the rest in the blocks it was read into (smtp/messagetext). What goes after
    // DATA is `text`, then each block of `body`.
    std::string text;
    std::vector<std::string> body;
    bool eightBit = false;  // the text (and the body) holds a byte above 127
    bool needsUtf8 = false; // the sender or a recipient holds a byte above 127

    // The fields RFC 5322 section 3.6 asks of every message, for envelopeAddMissingFields.
    std::string stampPrefix;   // "Resent-" when the newest Resent- block is what is sent
    bool hasDate = false;      // the Date (Resent-Date) field is there
    bool hasMessageId = false; // the Message-ID (Resent-Message-ID) field is there
    std::size_t stampAt = 0;   // where in `text` added fields go
};

enum class EnvelopeFailure { none, noSender, noRecipient, unfitAddress };

// Builds the envelope of `message` (text with "\n" line ends; the header ends at the first
// empty line). The sender comes from From, or from Sender when From holds several mailboxes
// (or none); the recipients from To, Cc and Bcc. A message with Resent- fields is being sent
// on: then the most recent Resent- block (the topmost) gives them instead. Every Bcc and
// Resent-Bcc field, its folded lines included, is left out of `text`; no other byte changes.
// Every address of a field read must be one an SMTP path carries as it is written (RFC 5321
// section 4.1.2, with the UTF-8 of RFC 6531): a dot-string or one quoted string without TAB or
// control bytes, "@", and letters, digits and hyphens or an address literal without blanks.
// Returns none, or the failure with `why` (a sentence for the user, without a line end; it
// holds header text, so it is shown through the terminal filter): noSender for a missing or
// unreadable sender, noRecipient for no recipient or an unreadable recipient field,
// unfitAddress for an address that SMTP cannot carry (naming the field and the address).
EnvelopeFailure envelopeFromMessage(std::string_view message, Envelope& out, std::string& why);

// Adds the Date and Message-ID fields (Resent-Date and Resent-Message-ID for a message sent
// on) that the message lacks, each "NAME: VALUE" on a line of its own where the header ends or
// at the top of the Resent- block; no other byte of `text` changes. `date` is an RFC 5322
// date-time, `messageId` an msg-id with its angle brackets.
void envelopeAddMissingFields(Envelope& envelope, std::string_view date,
                              std::string_view messageId);

// Hands `each` the text after DATA, piece by piece: `text`, then the blocks of `body`.
template <typename Each> void envelopeEachPiece(const Envelope& envelope, Each each) {
    each(std::string_view(envelope.text));
    for (const std::string& block : envelope.body) {
        each(std::string_view(block));
    }
}
