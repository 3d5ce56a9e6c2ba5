// sasl/offered.cpp — the SASL mechanisms a server offers, read from its list of names.
#include "sasl/offered.h"

#include "suitelimits.h"

void saslOfferedRead(SaslOffered& offered, std::string_view words) {
    std::size_t pos = 0;
    while (pos < words.size()) {
        while (pos < words.size() && (words[pos] == ' ' || words[pos] == '\t')) {
            ++pos;
        }
        std::size_t start = pos;
        while (pos < words.size() && words[pos] != ' ' && words[pos] != '\t') {
            ++pos;
        }
        if (pos == start) {
            break;
        }
        std::string mechanism(words.substr(start, pos - start));
        for (char& c : mechanism) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        if (offered.size() < kCapaMechanismLimit && !saslOffers(offered, mechanism)) {
            offered.push_back(mechanism);
        }
    }
}

bool saslOffers(const SaslOffered& offered, std::string_view name) {
    for (const std::string& mechanism : offered) {
        if (mechanism == name) {
            return true;
        }
    }
    return false;
}

std::string saslOfferedText(const SaslOffered& offered) {
    std::string list;
    for (const std::string& mechanism : offered) {
        if (!list.empty()) {
            list += ' ';
        }
        list += mechanism;
    }
    return list;
}
