// pop/capa.cpp — reading the lines of a CAPA answer into a record.
#include "pop/capa.h"

#include "platform/decimal.h"
#include "suitelimits.h"

#include <cstddef>
#include <strings.h>
#include <utility>

namespace {

// The next blank-separated word of `line` from `pos`, or an empty view at the end.
std::string_view nextWord(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
        ++pos;
    }
    std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') {
        ++pos;
    }
    return line.substr(start, pos - start);
}

bool sameName(std::string_view word, const char* name) {
    return word.size() == std::char_traits<char>::length(name) &&
           strncasecmp(word.data(), name, word.size()) == 0;
}

} // namespace

void capaParseLine(PopCapabilities& caps, std::string_view line) {
    std::size_t pos = 0;
    std::string_view name = nextWord(line, pos);
    if (sameName(name, "USER")) {
        caps.user = true;
    } else if (sameName(name, "STLS")) {
        caps.stls = true;
    } else if (sameName(name, "PIPELINING")) {
        caps.pipelining = true;
    } else if (sameName(name, "UIDL")) {
        caps.uidl = true;
    } else if (sameName(name, "TOP")) {
        caps.top = true;
    } else if (sameName(name, "RESP-CODES")) {
        caps.respCodes = true;
    } else if (sameName(name, "AUTH-RESP-CODE")) {
        caps.authRespCode = true;
    } else if (sameName(name, "UTF8")) {
        caps.utf8 = true; // "UTF8 USER" says user names may be UTF-8 too: nothing to do here
    } else if (sameName(name, "LOGIN-DELAY")) {
        // Its number, and "USER" after it where the delay may differ from user to user: the
        // number given before the login is all a client learns without asking again. A number
        // past the bound is taken as the bound; one that is no number is passed over.
        std::uint64_t seconds = 0;
        DecimalRead read =
            readDecimalWithin(nextWord(line, pos), 0, kLoginDelayLongestSeconds, seconds);
        if (read == DecimalRead::number) {
            caps.loginDelaySeconds = static_cast<std::int32_t>(seconds);
        } else if (read == DecimalRead::outOfRange) {
            caps.loginDelaySeconds = kLoginDelayLongestSeconds;
        }
    } else if (sameName(name, "SASL")) {
        saslOfferedRead(caps.sasl, line.substr(pos));
    }
}

PopCapabilities capaParse(const std::vector<std::string>& lines) {
    PopCapabilities caps;
    caps.answered = true;
    for (const std::string& line : lines) {
        capaParseLine(caps, line);
    }
    return caps;
}

std::vector<std::string> capaLines(const PopCapabilities& caps) {
    std::vector<std::string> lines;
    if (!caps.answered) {
        return lines;
    }
    const std::pair<bool, const char*> named[] = {
        {caps.user, "USER"},          {caps.stls, "STLS"},
        {caps.pipelining, "PIPELINING"}, {caps.uidl, "UIDL"},
        {caps.top, "TOP"},            {caps.respCodes, "RESP-CODES"},
        {caps.authRespCode, "AUTH-RESP-CODE"}, {caps.utf8, "UTF8"},
    };
    for (const auto& [listed, name] : named) {
        if (listed) {
            lines.emplace_back(name);
        }
    }
    if (caps.loginDelaySeconds > 0) {
        lines.push_back("LOGIN-DELAY " + std::to_string(caps.loginDelaySeconds));
    }
    if (!caps.sasl.empty()) {
        lines.push_back("SASL " + saslOfferedText(caps.sasl));
    }
    return lines;
}

bool capaHasSasl(const PopCapabilities& caps, std::string_view name) {
    return saslOffers(caps.sasl, name);
}

std::string capaSaslList(const PopCapabilities& caps) {
    return saslOfferedText(caps.sasl);
}
