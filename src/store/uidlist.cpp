// store/uidlist.cpp — the server's unique-id listing, read and checked.
#include "store/uidlist.h"

#include "platform/decimal.h"
#include "suitelimits.h"

#include <limits>

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

bool uidIsValid(std::string_view uid) {
    if (uid.empty() || uid.size() > kUidLongest) {
        return false;
    }
    for (char c : uid) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E) {
            return false;
        }
    }
    return true;
}

bool uidParseLine(std::string_view line, UidListEntry& entry, std::string& why) {
    std::size_t at = 0;
    while (at < line.size() && isDigit(line[at])) {
        ++at;
    }
    if (at == 0) {
        why = "no message number";
        return false;
    }
    std::uint64_t number = 0;
    if (!readDecimal(line.substr(0, at), std::numeric_limits<std::int32_t>::max(), number)) {
        why = "message number out of range";
        return false;
    }
    if (number == 0) {
        why = "message number 0";
        return false;
    }
    // RFC 1939 puts one blank here; a run of blanks or a tab costs nothing to accept.
    std::size_t blanks = at;
    while (at < line.size() && isBlank(line[at])) {
        ++at;
    }
    if (at == blanks) {
        why = at == line.size() ? "no id" : "no blank after the message number";
        return false;
    }
    std::string_view uid = line.substr(at);
    if (uid.empty()) {
        why = "no id";
        return false;
    }
    if (uid.size() > kUidLongest) {
        why = "id longer than " + std::to_string(kUidLongest) + " characters";
        return false;
    }
    if (!uidIsValid(uid)) {
        why = "id holds a blank or a character outside 0x21-0x7E";
        return false;
    }
    entry.number = static_cast<std::int32_t>(number);
    entry.uid.assign(uid);
    return true;
}

bool uidParseListing(const std::vector<std::string>& lines, std::int32_t count,
                     std::vector<UidListEntry>& entries, std::string& why) {
    entries.clear();
    // Checked before anything is sized by `count`, which comes from the server.
    if (count < 0 || lines.size() != static_cast<std::size_t>(count)) {
        why = "the listing's length (" + std::to_string(lines.size()) +
              ") differs from the message count (" + std::to_string(count) + ")";
        return false;
    }
    entries.resize(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Made only for a message: a listing of 100 000 lines is read at every pass.
        auto where = [i] { return "line " + std::to_string(i + 1) + " of the listing: "; };
        UidListEntry entry;
        std::string lineWhy;
        if (!uidParseLine(lines[i], entry, lineWhy)) {
            why = where() + lineWhy;
            entries.clear();
            return false;
        }
        if (entry.number > count) {
            why = where() + "message " + std::to_string(entry.number) + " of only " +
                  std::to_string(count);
            entries.clear();
            return false;
        }
        UidListEntry& slot = entries[static_cast<std::size_t>(entry.number - 1)];
        if (!slot.uid.empty()) {
            why = where() + "message " + std::to_string(entry.number) + " listed twice";
            entries.clear();
            return false;
        }
        slot = std::move(entry);
    }
    // Every slot is filled now (count lines, no number twice, all in range). An id given to
    // two messages is kept: RFC 1939 section 7 asks clients to cope with a server that lists
    // copies of one message under one id, and the receiving steps compare such copies.
    return true;
}
