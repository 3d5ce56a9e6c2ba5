// store/uidlist.h — the ids of an account's messages: the server's unique-id listing (UIDL, RFC
// 1939 section 7), read line by line, checked against what an id may be, and held compactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// True when `uid` is an id as RFC 1939 defines it: 1 to 70 characters, each 0x21 to 0x7E.
bool uidIsValid(std::string_view uid);

// Reads one listing line "n id" (the line end already removed): a message number of decimal
// digits from 1 up to the 32-bit limit, blanks, the id. Returns false with `why` set to what
// is wrong with the line; on success `uid` views the id inside `line`.
bool uidParseLine(std::string_view line, std::int32_t& number, std::string_view& uid,
                  std::string& why);

// The ids of a mailbox by message number, as compact as a listing of up to kUidListingMost ids
// allows: every id once in one block of text (its length in one byte, then its characters),
// and for each message where its id begins there. A million ids of 20 characters take some
// 25 MB, where a string each would take four times as much.
struct UidListing {
    std::string text;                  // the ids, one after the other, each after its length
    std::vector<std::uint32_t> starts; // by number (starts[n - 1]): where its length byte is
    std::size_t lines = 0;             // lines taken so far
};

// The number of messages the listing is made for.
std::int32_t uidListingCount(const UidListing& listing);

// The id of message `number` (1 to the count) of a listing made whole.
std::string_view uidListingId(const UidListing& listing, std::int32_t number);

// Starts a listing for a mailbox of `count` messages (0 to kUidListingMost: the caller keeps
// larger counts from sizing anything).
void uidListingBegin(UidListing& listing, std::int32_t count);

// Takes the next line of the listing. The listing must name every message from 1 to the count
// once: a bad line, a number beyond the count or a number listed twice returns false with
// `why` saying which line is wrong.
bool uidListingAdd(UidListing& listing, std::string_view line, std::string& why);

// After the last line: true when every message was named, else false with `why`. A listing of
// more lines than messages has already been refused by uidListingAdd.
bool uidListingEnd(UidListing& listing, std::string& why);

// A listing made from `ids` in message order (ids[n - 1] for message n), for callers and tests
// that have them at hand. The ids are not checked.
UidListing uidListingOf(const std::vector<std::string>& ids);

// Reads the lines of a whole listing (without its end line) for a mailbox of `count` messages,
// by uidListingBegin, uidListingAdd and uidListingEnd. An id may stand for more than one
// message (a server that holds copies of one message). Returns false with `why` saying which
// line is wrong; `listing` is then empty.
bool uidParseListing(const std::vector<std::string>& lines, std::int32_t count, UidListing& listing,
                     std::string& why);
