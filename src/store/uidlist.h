// store/uidlist.h — the ids of an account's messages: the server's unique-id listing (UIDL, RFC 1939
// section 7), read and checked against what an id may be.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One line of the listing: the message number and the id the server gives that message.
struct UidListEntry {
    std::int32_t number = 0;
    std::string uid;
};

// True when `uid` is an id as RFC 1939 defines it: 1 to 70 characters, each 0x21 to 0x7E.
bool uidIsValid(std::string_view uid);

// Reads one listing line "n id" (the line end already removed): a message number of decimal
// digits from 1 up to the 32-bit limit, blanks, the id. Returns false with `why` set to what
// is wrong with the line.
bool uidParseLine(std::string_view line, UidListEntry& entry, std::string& why);

// Reads the lines of a whole listing (without its end line) for a mailbox of `count` messages.
// The listing must name every message from 1 to `count` once: on anything else it returns
// false with `why` saying which line is wrong. An id may stand for more than one message (a
// server that holds copies of one message). On success `entries` holds the ids in message
// order (entries[n - 1] for message n).
bool uidParseListing(const std::vector<std::string>& lines, std::int32_t count,
                     std::vector<UidListEntry>& entries, std::string& why);
