// oauth/pkce.cpp — random values of the authorization and their URL encodings.
#include "oauth/pkce.h"

#include "platform/base64digits.h"
#include "platform/hexcode.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

// Makes the random and hashed values of an authorization and encodes or decodes what travels in
// URLs; random text and challenges both pass through this base64url step, so they fit a query
// unescaped.
std::string pkceBase64Url(std::string_view data) {
    return base64Text(data, Base64Alphabet::url, false);
}

bool pkceRandomText(std::size_t bytes, Secret& out) {
    WipedText raw(bytes, '\0');
    // On failure `out` is left untouched. 32 bytes would give 43 characters of text.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        return false;
    }
    std::string text = pkceBase64Url(raw);
    out.assign(text);
    return true;
}

std::string pkceChallenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return pkceBase64Url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string pkceUrlEncode(std::string_view text) {
    std::string out;
    for (char c : text) {
        // A plain char may be negative; as unsigned, byte 0xC3 is written "%C3".
        auto u = static_cast<unsigned char>(c);
        bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                          (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_' || u == '~';
        if (unreserved) {
            out += c;
        } else {
            hexAppendPercent(out, u, HexCase::upper);
        }
    }
    return out;
}

bool pkceUrlDecode(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            char byte = 0;
            if (!hexReadPercent(text, i, byte)) {
                // `out` then still holds the part decoded so far, so callers must discard it.
                return false;
            }
            out += byte;
            // Skips the two hex digits, and the loop's own step passes the "%": "%41" yields one
            // "A".
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}
