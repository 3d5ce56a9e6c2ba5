// store/uidlist.cpp — the server's unique-id listing, read, checked and held compactly.
#include "store/uidlist.h"

#include "platform/decimal.h"
#include "suitelimits.h"

#include <algorithm>
#include <limits>

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// A message the listing has not named yet.
constexpr std::uint32_t kNotListed = UINT32_MAX;

// Puts the id of message `index` + 1 at the end of the block: its length byte, then itself. At
// most kUidListingMost ids of 71 bytes: the offsets fit 32 bits.
void appendId(UidListing& listing, std::size_t index, std::string_view uid) {
    listing.starts[index] = static_cast<std::uint32_t>(listing.text.size());
    listing.text.push_back(static_cast<char>(uid.size()));
    listing.text.append(uid);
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

bool uidParseLine(std::string_view line, std::int32_t& number, std::string_view& uid,
                  std::string& why) {
    std::size_t at = 0;
    while (at < line.size() && isDigit(line[at])) {
        ++at;
    }
    if (at == 0) {
        why = "no message number";
        return false;
    }
    std::uint64_t value = 0;
    if (!readDecimal(line.substr(0, at), std::numeric_limits<std::int32_t>::max(), value)) {
        why = "message number out of range";
        return false;
    }
    if (value == 0) {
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
    std::string_view id = line.substr(at);
    if (id.empty()) {
        why = "no id";
        return false;
    }
    if (id.size() > kUidLongest) {
        why = "id longer than " + std::to_string(kUidLongest) + " characters";
        return false;
    }
    if (!uidIsValid(id)) {
        why = "id holds a blank or a character outside 0x21-0x7E";
        return false;
    }
    number = static_cast<std::int32_t>(value);
    uid = id;
    return true;
}

std::int32_t uidListingCount(const UidListing& listing) {
    return static_cast<std::int32_t>(listing.starts.size());
}

std::string_view uidListingId(const UidListing& listing, std::int32_t number) {
    std::size_t at = listing.starts[static_cast<std::size_t>(number - 1)];
    return std::string_view(listing.text)
        .substr(at + 1, static_cast<unsigned char>(listing.text[at]));
}

void uidListingBegin(UidListing& listing, std::int32_t count) {
    std::size_t messages = static_cast<std::size_t>(count < 0 ? 0 : count);
    listing.text.clear();
    listing.text.shrink_to_fit();
    // Room for the longest ids, taken at once: the system gives pages only as they are
    // written, so this costs what the ids take, and no growing copy doubles it on the way.
    listing.text.reserve(messages * (kUidLongest + 1));
    listing.lines = 0;
    listing.starts.assign(messages, kNotListed);
}

bool uidListingAdd(UidListing& listing, std::string_view line, std::string& why) {
    ++listing.lines;
    auto wrong = [&](const std::string& what) {
        why = "line " + std::to_string(listing.lines) + " of the listing: " + what;
        return false;
    };
    std::int32_t number = 0;
    std::string_view uid;
    std::string lineWhy;
    if (!uidParseLine(line, number, uid, lineWhy)) {
        return wrong(lineWhy);
    }
    std::int32_t count = uidListingCount(listing);
    if (number > count) {
        return wrong("message " + std::to_string(number) + " of only " + std::to_string(count));
    }
    std::size_t index = static_cast<std::size_t>(number - 1);
    if (listing.starts[index] != kNotListed) {
        return wrong("message " + std::to_string(number) + " listed twice");
    }
    appendId(listing, index, uid);
    return true;
}

bool uidListingEnd(UidListing& listing, std::string& why) {
    std::size_t named = static_cast<std::size_t>(
        std::count_if(listing.starts.begin(), listing.starts.end(),
                      [](std::uint32_t start) { return start != kNotListed; }));
    if (named != listing.starts.size()) {
        why = "the listing's length (" + std::to_string(listing.lines) +
              ") differs from the message count (" + std::to_string(listing.starts.size()) + ")";
        return false;
    }
    // An id given to two messages is kept: RFC 1939 section 7 asks clients to cope with a
    // server that lists copies of one message under one id, and the receiving steps compare
    // such copies.
    return true;
}

UidListing uidListingOf(const std::vector<std::string>& ids) {
    UidListing listing;
    uidListingBegin(listing, static_cast<std::int32_t>(ids.size()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        appendId(listing, i, ids[i]);
    }
    listing.lines = ids.size();
    return listing;
}

bool uidParseListing(const std::vector<std::string>& lines, std::int32_t count, UidListing& listing,
                     std::string& why) {
    uidListingBegin(listing, 0);
    // Checked before anything is sized by `count`, which comes from the server.
    if (count < 0 || lines.size() != static_cast<std::size_t>(count)) {
        why = "the listing's length (" + std::to_string(lines.size()) +
              ") differs from the message count (" + std::to_string(count) + ")";
        return false;
    }
    uidListingBegin(listing, count);
    for (const std::string& line : lines) {
        if (!uidListingAdd(listing, line, why)) {
            uidListingBegin(listing, 0);
            return false;
        }
    }
    if (!uidListingEnd(listing, why)) {
        uidListingBegin(listing, 0);
        return false;
    }
    return true;
}
