// imap/mutf7.cpp — modified UTF-7 both ways, through UTF-16 code units, and the astring forms.
#include "imap/mutf7.h"

#include "platform/base64digits.h"

#include <cstdint>
#include <vector>

namespace {

// Printable ASCII, space to "~". "&" passes as well, so both callers treat it separately; control
// characters and DEL do not, and go into a base64 run.
bool isDirect(std::uint32_t c) {
    return c >= 0x20 && c <= 0x7E;
}

// The next character of UTF-8 text at `at`, strictly: no overlong form, no surrogate, nothing
// beyond U+10FFFF.
bool nextUtf8(std::string_view text, std::size_t& at, std::uint32_t& c) {
    // Goes through unsigned char because a plain char may be signed, which would turn bytes from
    // 0x80 up into negative numbers. The caller ensures that `at` is inside the text.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 0;
    // Length 0 is a continuation byte or an impossible lead byte. The bounds test comes before the
    // loop, which reads up to `length - 1` bytes further on.
    if (length == 0 || at + length > text.size()) {
        return false;
    }
    // Keeps the payload bits of the lead byte; each continuation byte adds six more. E2 82 AC
    // gives 0x2, then 0x82, then 0x20AC.
    c = length == 1 ? lead : length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return false;
        }
        c = (c << 6) | (byte(at + i) & 0x3Fu);
    }
    // The least value that needs each length, indexed by `length`. C0 80 decodes to 0, below 0x80,
    // and is refused as overlong.
    static const std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return false;
    }
    // Moves on only after success, so a refused sequence leaves `at` at its lead byte.
    at += length;
    return true;
}

// Does no checking of its own: the decoder passes only values that are neither surrogates nor
// above U+10FFFF.
void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A run of UTF-16 code units in modified base64, without padding, between "&" and "-".
void appendShifted(std::string& out, const std::vector<std::uint16_t>& units) {
    out += '&';
    // `bits` holds the `held` low bits not yet written. At most 4 stay over from one unit to the
    // next, so no more than 20 are in use and 32 suffice. U+20AC gives the digits 8 and 10 with
    // 1100 left over.
    std::uint32_t bits = 0;
    int held = 0;
    for (std::uint16_t unit : units) {
        bits = (bits << 16) | unit;
        held += 16;
        while (held >= 6) {
            held -= 6;
            out += base64Digit(bits >> held, Base64Alphabet::modified);
        }
        bits &= (1u << held) - 1;
    }
    // Fills the last digit with zero bits on the right: the 1100 left from U+20AC becomes 110000,
    // digit 48, and the whole run reads "&IKw-". Three units make 48 bits and leave nothing over.
    if (held > 0) {
        out += base64Digit(bits << (6 - held), Base64Alphabet::modified);
    }
    out += '-';
}

// Folds only ASCII letters, so the locale has no say. The whole name must match: "inbox" does,
// "Inbox/Work" does not and keeps its case.
bool hasAsciiUpperInbox(std::string_view name) {
    static constexpr std::string_view kInbox = "INBOX";
    if (name.size() != kInbox.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != kInbox[i]) {
            return false;
        }
    }
    return true;
}

// ATOM-CHAR, and "]" which an astring may hold too (RFC 9051 section 9: ASTRING-CHAR).
bool isAstringChar(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) {
        return false;
    }
    switch (c) {
    case '(':
    case ')':
    case '{':
    case '%':
    case '*':
    case '"':
    case '\\':
        return false;
    default:
        return true;
    }
}

} // namespace

bool mutf7Encode(std::string_view utf8, std::string& out) {
    out.clear();
    // Collects neighbouring characters outside printable ASCII so that they share one run; the
    // next direct character, or the end of the text, writes it out.
    std::vector<std::uint16_t> run;
    std::size_t at = 0;
    while (at < utf8.size()) {
        std::uint32_t c = 0;
        if (!nextUtf8(utf8, at, c) || c == 0) {
            return false;
        }
        if (isDirect(c)) {
            if (!run.empty()) {
                appendShifted(out, run);
                run.clear();
            }
            out += c == '&' ? "&-" : std::string(1, static_cast<char>(c));
            continue;
        }
        if (c >= 0x10000) {
            // Splits the character into a surrogate pair of ten bits each: U+1F600 leaves 0xF600,
            // giving 0xD83D and 0xDE00.
            c -= 0x10000;
            run.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
            run.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            run.push_back(static_cast<std::uint16_t>(c));
        }
    }
    if (!run.empty()) {
        appendShifted(out, run);
    }
    return true;
}

// Undoes mutf7Encode strictly. `out` is written as the text is read, so after a failure it may
// hold the part before the fault.
bool mutf7Decode(std::string_view text, std::string& out) {
    out.clear();
    std::size_t at = 0;
    while (at < text.size()) {
        char c = text[at++];
        if (!isDirect(static_cast<unsigned char>(c))) {
            return false;
        }
        if (c != '&') {
            out += c;
            continue;
        }
        // "&-" stands for "&" itself and must be caught before the run loop, which would take it
        // for an empty run and refuse it.
        if (at < text.size() && text[at] == '-') {
            out += '&';
            ++at;
            continue;
        }
        std::uint32_t bits = 0;
        int held = 0;
        std::uint32_t high = 0; // a high surrogate waiting for its low one
        bool any = false;
        for (;;) {
            if (at == text.size()) {
                return false; // the run is not closed
            }
            char d = text[at++];
            if (d == '-') {
                break;
            }
            int value = base64DigitValue(d, Base64Alphabet::modified);
            if (value < 0) {
                return false;
            }
            // At most 15 bits are waiting here, so a digit brings `held` to 21 at most and
            // completes no more than one unit.
            bits = (bits << 6) | static_cast<std::uint32_t>(value);
            held += 6;
            if (held < 16) {
                continue;
            }
            held -= 16;
            std::uint32_t unit = (bits >> held) & 0xFFFF;
            bits &= (1u << held) - 1;
            any = true;
            // A waiting high surrogate accepts nothing but a low one. 0xD83D then 0xDE00 gives
            // 0x10000 + 0xF400 + 0x200, which is U+1F600.
            if (high != 0) {
                if (unit < 0xDC00 || unit > 0xDFFF) {
                    return false;
                }
                appendUtf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
                high = 0;
            } else if (unit >= 0xD800 && unit <= 0xDBFF) {
                high = unit;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                return false;
            } else if (unit == 0 || isDirect(unit)) {
                return false; // NUL, or a character that must stand as itself
            } else {
                appendUtf8(out, unit);
            }
        }
        // The bits left over are the padding of the last unit: fewer than six, all zero.
        if (!any || high != 0 || held >= 6 || bits != 0) {
            return false;
        }
    }
    return true;
}

// Picks the plainest form that can carry all the bytes, trying atom, then quoted, then literal.
// One pass settles both flags, and neither can become true again once a byte has cleared it.
ImapAstring imapAstring(std::string_view bytes, bool utf8Accepted) {
    ImapAstring out;
    // An empty atom would leave no argument at all, so an empty text falls through to the quoted
    // form "".
    bool atom = !bytes.empty();
    bool quotable = true;
    for (unsigned char c : bytes) {
        if (c == 0) {
            return out; // refused: no string form carries NUL
        }
        atom = atom && isAstringChar(c);
        quotable = quotable && c != '\r' && c != '\n' && (c < 0x80 ? true : utf8Accepted);
    }
    if (atom) {
        out.form = ImapAstringForm::atom;
        out.text = std::string(bytes);
    } else if (quotable) {
        out.form = ImapAstringForm::quoted;
        out.text = "\"";
        for (char c : bytes) {
            if (c == '"' || c == '\\') {
                out.text += '\\';
            }
            out.text += c;
        }
        out.text += '"';
    } else {
        out.form = ImapAstringForm::literal;
        out.text = std::string(bytes);
    }
    return out;
}

bool imapMailboxArgument(std::string_view utf8Name, bool utf8Accepted, ImapAstring& out,
                         std::string& why) {
    // Must come before the encoding, which would accept CR and LF and hide them in a base64 run.
    // With NUL gone too, an encoder failure below can only mean bad UTF-8.
    for (char c : utf8Name) {
        if (c == '\0' || c == '\r' || c == '\n') {
            why = "a mailbox name cannot hold NUL, CR or LF";
            return false;
        }
    }
    std::string wire;
    if (hasAsciiUpperInbox(utf8Name)) {
        wire = "INBOX";
    } else if (utf8Accepted) {
        // The name goes out unchanged here; the encoder runs only to validate it.
        std::string ignored;
        if (!mutf7Encode(utf8Name, ignored)) {
            why = "the mailbox name is not valid UTF-8";
            return false;
        }
        wire = std::string(utf8Name);
    } else if (!mutf7Encode(utf8Name, wire)) {
        why = "the mailbox name is not valid UTF-8";
        return false;
    }
    // `wire` has no NUL, CR or LF, and bytes above 127 only when `utf8Accepted` is set, so the
    // form is an atom or a quoted string here, never a literal.
    out = imapAstring(wire, utf8Accepted);
    return true;
}
