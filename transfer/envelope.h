// transfer/envelope.h — the envelope of an outgoing message, read from its own header.
//
// Pure: functions over the message's bytes. Address lists are read as RFC 5322 section 3.4
// writes them (groups, comments, quoted local parts, folded lines, display names, encoded
// words), with the obsolete forms of section 4.4 that real mail still carries: empty list
// elements, a route before the address, CFWS around the dots, dots in display names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One mailbox of an address list. `address` is the bare address as SMTP takes it between "<" and
// ">": local part and domain without comments or folding, a quoted local part kept quoted.
// `name` is the display name with its quotes taken off; encoded words stay as they are.
struct MailAddress {
    std::string name;
    std::string address;
};

// Reads the body of an address-list field (To, Cc, Bcc, From, ...; folded or unfolded).
// Groups give their members; an empty group ("undisclosed-recipients:;") gives none. Returns
// false with `why` (a sentence for the user, without a line end) for a list that cannot be
// read: an unclosed comment, quote, "<" or literal, a mailbox without "@", a stray character.
bool envelopeParseAddressList(std::string_view text, std::vector<MailAddress>& out,
                              std::string& why);

// What goes to the submission server for one message.
struct Envelope {
    std::string sender;                  // MAIL FROM
    std::vector<std::string> recipients; // RCPT TO, each once, in the order the header has them
    std::string text;       // the message without its Bcc fields, "\n" line ends as given
    bool eightBit = false;  // the text holds a byte above 127
    bool needsUtf8 = false; // the sender or a recipient holds a byte above 127
};

enum class EnvelopeFailure { none, noSender, noRecipient };

// Builds the envelope of `message` (text with "\n" line ends; the header ends at the first
// empty line). The sender comes from From, or from Sender when From holds several mailboxes
// (or none); the recipients from To, Cc and Bcc. A message with Resent- fields is being sent
// on: then the most recent Resent- block (the topmost) gives them instead. Every Bcc and
// Resent-Bcc field, its folded lines included, is left out of `text`; no other byte changes.
// Returns none, or the failure with `why` (a sentence for the user, without a line end):
// noSender for a missing or unreadable sender, noRecipient for no recipient or an unreadable
// recipient field.
EnvelopeFailure envelopeFromMessage(std::string_view message, Envelope& out, std::string& why);
