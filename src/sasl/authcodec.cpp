// sasl/authcodec.cpp — base64, the APOP time stamp and digest, the SASL initial responses.
#include "sasl/authcodec.h"

#include "platform/base64digits.h"
#include "platform/hexcode.h"
#include "platform/secret.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string.h>

namespace {

// RFC 5322 specials, which an atom of a msg-id may not hold ('.' only between atoms).
bool isAtomChar(char c) {
    // Where char is signed, 8-bit bytes are negative and fall to the first test; where it is
    // unsigned, the second catches them.
    if (c <= ' ' || c >= 127) {
        return false; // blanks, controls, DEL and 8-bit bytes
    }
    for (char special : std::string_view("()<>[]:;@\\,.\"")) {
        if (c == special) {
            return false;
        }
    }
    return true;
}

// Accepts atoms joined by single dots: "a.b" passes, while "", ".a", "a." and "a..b" fail.
bool isDotAtom(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.') {
            // The look-ahead stays in range because a text ending in '.' was refused above.
            if (text[i + 1] == '.') {
                return false;
            }
        } else if (!isAtomChar(text[i])) {
            return false;
        }
    }
    return true;
}

// Splits at the first '@'; a second one lands in the right half, where isAtomChar refuses it. A
// bracketed domain literal fails the same way.
bool isMsgId(std::string_view inside) {
    std::size_t at = inside.find('@');
    return at != std::string_view::npos && isDotAtom(inside.substr(0, at)) &&
           isDotAtom(inside.substr(at + 1));
}

std::string bearerResponse(std::string_view head, std::string_view token) {
    WipedText text(head);
    // The literal is split because 'a' is a hex digit: written in one piece, the escape would run
    // on into "auth".
    text += "\x01"
            "auth=Bearer ";
    text += token;
    text += "\x01\x01";
    return base64Encode(text);
}

} // namespace

std::string base64Encode(std::string_view bytes) {
    return base64Text(bytes, Base64Alphabet::standard, true);
}

// Strict decoding: no line breaks or missing padding are accepted. `out` is written only on
// success, and empty text succeeds with empty output.
bool base64Decode(std::string_view text, std::string& out) {
    if (text.size() % 4 != 0) {
        return false;
    }
    std::string decoded;
    decoded.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int padding = 0;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            int value = base64DigitValue(c, Base64Alphabet::standard);
            // '=' counts only in the last two places of the last group, so `padding` never exceeds
            // 2.
            if (c == '=' && last && k >= 2) {
                ++padding;
                value = 0;
            } else if (value < 0 || padding > 0) {
                return false; // a foreign byte, or data after padding
            }
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        // Bits that the padding leaves over must be zero, so each text has one decoding.
        if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) {
            // "TQ==" gives the group 0x4D0000 and decodes to "M"; "TR==" gives 0x4D1000 and is
            // refused here.
            return false;
        }
        decoded += static_cast<char>(group >> 16 & 0xFF);
        if (padding < 2) {
            decoded += static_cast<char>(group >> 8 & 0xFF);
        }
        if (padding < 1) {
            decoded += static_cast<char>(group & 0xFF);
        }
    }
    out = decoded;
    return true;
}

// Finds the first well-formed msg-id in the greeting and returns it with its angle brackets, which
// are part of what apopDigest hashes. `stamp` is untouched on failure.
bool apopTimestamp(std::string_view greeting, std::string& stamp) {
    std::size_t open = greeting.find('<');
    while (open != std::string_view::npos) {
        std::size_t close = greeting.find('>', open + 1);
        if (close == std::string_view::npos) {
            // With no '>' after this '<', no later '<' can have one either.
            return false;
        }
        std::string_view inside = greeting.substr(open + 1, close - open - 1);
        if (isMsgId(inside)) {
            stamp = std::string(greeting.substr(open, close - open + 1));
            return true;
        }
        // Resumes just after the failed '<', not after its '>', so "<<a@b>" still yields "<a@b>".
        open = greeting.find('<', open + 1);
    }
    return false;
}

bool authFitsCommandLine(std::string_view text) {
    // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Hashes the stamp, then the secret, with nothing between. Returns false, leaving `hex` alone,
// when OpenSSL offers no MD5 or a step fails.
bool apopDigest(std::string_view stamp, std::string_view secret, std::string& hex) {
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (md5 == nullptr) {
        return false;
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool done = context != nullptr && EVP_DigestInit_ex(context, md5, nullptr) == 1 &&
                EVP_DigestUpdate(context, stamp.data(), stamp.size()) == 1 &&
                EVP_DigestUpdate(context, secret.data(), secret.size()) == 1 &&
                EVP_DigestFinal_ex(context, digest, &length) == 1;
    // Reached on failure too; freeing a null context does nothing.
    EVP_MD_CTX_free(context);
    EVP_MD_free(md5);
    if (!done) {
        return false;
    }
    hex = hexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
    return true;
}

// The leading NUL leaves the authorization identity empty. User "u" with secret "p" becomes the
// bytes NUL u NUL p, sent as "AHUAcA==".
std::string saslPlainResponse(std::string_view user, std::string_view secret) {
    WipedText text(1, '\0');
    text += user;
    text += '\0';
    text += secret;
    return base64Encode(text);
}

std::string saslXoauth2Response(std::string_view user, std::string_view token) {
    return bearerResponse("user=" + std::string(user), token);
}

// User "a,b" gives the head "n,a=a=2Cb,"; unescaped, its comma would end the name early. The 'n'
// declares that no channel binding is used.
std::string saslOauthbearerResponse(std::string_view user, std::string_view token) {
    // RFC 5801 section 4: a saslname writes ',' as "=2C" and '=' as "=3D".
    std::string head = "n,a=";
    for (char c : user) {
        if (c == ',') {
            head += "=2C";
        } else if (c == '=') {
            head += "=3D";
        } else {
            head += c;
        }
    }
    head += ',';
    return bearerResponse(head, token);
}

// LOGIN sends the name and the secret as two separate answers, so neither needs a separator.
std::string saslLoginUserAnswer(std::string_view user) {
    return base64Encode(user);
}

std::string saslLoginSecretAnswer(std::string_view secret) {
    return base64Encode(secret);
}
