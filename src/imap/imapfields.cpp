// imap/imapfields.cpp — the fields of IMAP responses read from their text: words without
// regard to case, numbers, a status line's response code and text, an INTERNALDATE.
#include "imap/imapfields.h"

#include "platform/decimal.h"

namespace {

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digitsAt(std::string_view text, std::size_t at, std::size_t count, unsigned& value) {
    std::uint64_t v = 0;
    if (at + count > text.size() || !imapReadNumber(text.substr(at, count), 0, 9999, v)) {
        return false;
    }
    value = static_cast<unsigned>(v);
    return true;
}

} // namespace

std::string imapUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = upper(c);
    }
    return out;
}

bool imapSameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) {
            return false;
        }
    }
    return true;
}

bool imapReadNumber(std::string_view text, std::uint64_t lowest, std::uint64_t highest,
                    std::uint64_t& value) {
    return readDecimalWithin(text, lowest, highest, value) == DecimalRead::number;
}

bool imapReadInternalDate(std::string_view text, std::int64_t& seconds) {
    static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    if (!text.empty() && text[0] == ' ') {
        text.remove_prefix(1);
    }
    std::size_t dash = text.find('-');
    unsigned day = 0, year = 0, hour = 0, minute = 0, second = 0, zoneHours = 0, zoneMinutes = 0;
    if (dash == std::string_view::npos || dash == 0 || dash > 2 || !digitsAt(text, 0, dash, day)) {
        return false;
    }
    text.remove_prefix(dash + 1);
    if (text.size() != 3 + 1 + 4 + 1 + 8 + 1 + 5 || text[3] != '-' || text[8] != ' ' ||
        text[11] != ':' || text[14] != ':' || text[17] != ' ' ||
        (text[18] != '+' && text[18] != '-')) {
        return false;
    }
    unsigned month = 0;
    for (unsigned m = 0; m < 12; ++m) {
        if (imapSameWord(text.substr(0, 3), kMonths[m])) {
            month = m + 1;
        }
    }
    if (month == 0 || !digitsAt(text, 4, 4, year) || !digitsAt(text, 9, 2, hour) ||
        !digitsAt(text, 12, 2, minute) || !digitsAt(text, 15, 2, second) ||
        !digitsAt(text, 19, 2, zoneHours) || !digitsAt(text, 21, 2, zoneMinutes)) {
        return false;
    }
    static const unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day < 1 || day > kMonthDays[month - 1] || hour > 23 || minute > 59 || second > 60 ||
        zoneMinutes > 59) {
        return false;
    }
    std::int64_t zone = (static_cast<std::int64_t>(zoneHours) * 60 + zoneMinutes) * 60;
    seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
              (text[18] == '-' ? -zone : zone);
    return true;
}

bool imapReadStatusText(std::string_view line, ImapCode& code, std::string& text) {
    std::size_t close = line.find(']');
    if (line.empty() || line[0] != '[' || close == std::string_view::npos) {
        text = std::string(line);
        return true;
    }
    std::string_view inside = line.substr(1, close - 1);
    std::string_view rest = line.substr(close + 1);
    if (!rest.empty() && rest[0] == ' ') {
        rest.remove_prefix(1);
    }
    text = std::string(rest);
    std::size_t blank = inside.find(' ');
    code.name = imapUpper(inside.substr(0, blank));
    std::string_view argument =
        blank == std::string_view::npos ? std::string_view() : inside.substr(blank + 1);
    code.argument = std::string(argument);
    if (code.name.empty()) {
        return false;
    }
    // The words of the argument, split at blanks (a list's parentheses taken off first).
    auto words = [&](std::string_view list) {
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < list.size()) {
            std::size_t end = list.find(' ', at);
            end = end == std::string_view::npos ? list.size() : end;
            if (end > at) {
                out.emplace_back(list.substr(at, end - at));
            }
            at = end + 1;
        }
        return out;
    };
    std::uint64_t n = 0;
    const std::string& name = code.name;
    bool bare = argument.empty();
    if (name == "ALERT" && bare) {
        code.kind = ImapCodeKind::alert;
    } else if (name == "READ-ONLY" && bare) {
        code.kind = ImapCodeKind::readOnly;
    } else if (name == "READ-WRITE" && bare) {
        code.kind = ImapCodeKind::readWrite;
    } else if (name == "TRYCREATE" && bare) {
        code.kind = ImapCodeKind::tryCreate;
    } else if (name == "UIDNOTSTICKY" && bare) {
        code.kind = ImapCodeKind::uidNotSticky;
    } else if (name == "CAPABILITY") {
        code.kind = ImapCodeKind::capability;
        code.words = words(argument);
    } else if (name == "PERMANENTFLAGS") {
        if (argument.size() < 2 || argument.front() != '(' || argument.back() != ')') {
            return false;
        }
        code.kind = ImapCodeKind::permanentFlags;
        code.words = words(argument.substr(1, argument.size() - 2));
    } else if (name == "UIDVALIDITY" || name == "UIDNEXT" || name == "UNSEEN") {
        if (!imapReadNumber(argument, 1, kImapNumber32, n)) {
            return false;
        }
        code.kind = name == "UIDVALIDITY" ? ImapCodeKind::uidValidity
                    : name == "UIDNEXT"   ? ImapCodeKind::uidNext
                                          : ImapCodeKind::unseen;
        code.number = n;
    } else if (name == "APPENDUID" || name == "COPYUID") {
        // RFC 4315 section 3: the UIDVALIDITY, then one set (APPENDUID) or two (COPYUID).
        std::vector<std::string> parts = words(argument);
        std::size_t sets = name == "APPENDUID" ? 1 : 2;
        if (parts.size() != sets + 1 || !imapReadNumber(parts[0], 1, kImapNumber32, n)) {
            return false;
        }
        code.kind = name == "APPENDUID" ? ImapCodeKind::appendUid : ImapCodeKind::copyUid;
        code.number = n;
        code.words.assign(parts.begin() + 1, parts.end());
    } else {
        code.kind = ImapCodeKind::other;
    }
    return true;
}

const char* imapStatusWord(ImapStatus status) {
    switch (status) {
    case ImapStatus::ok:
        return "OK";
    case ImapStatus::no:
        return "NO";
    case ImapStatus::bad:
        return "BAD";
    case ImapStatus::bye:
        return "BYE";
    case ImapStatus::preauth:
        return "PREAUTH";
    case ImapStatus::none:
        break;
    }
    return "";
}
