// tests/servers/steptext.cpp — the escapes in the TEXT of a step of a scripted server or a probe.
#include "tests/servers/steptext.h"

std::string stepText(const std::string& text, OtherEscapes others) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 'r') {
            out += '\r';
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (c == '\\') {
            out += c;
        } else if (others == OtherEscapes::keep) {
            out += '\\';
            out += c;
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'a') {
            out += '\a';
        } else if (c == '0') {
            out += '\0';
        } else if (c != 'x') { // an \x cut short by the end gives nothing
            out += c;
        }
    }
    return out;
}
