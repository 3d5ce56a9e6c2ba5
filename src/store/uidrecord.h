// store/uidrecord.h — the record of filed messages in memory, and the lines of its two files
// read into it and written from it, without I/O (store/uidstate.h has the files).
//
// Each id filed is found in constant time, and held compactly: the ids and names one after the
// other in one block of text, and for each id a small entry and a slot of a table that finds
// it by its hash. A record of 100 000 ids takes some 6 MB (a tree of strings took 20), and
// reading or looking up costs no allocation for each id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the record holds of one filed message: when it was filed (seconds since 1970) and the
// name of its file in the mail directory. `name` views the record: valid until it changes.
struct UidFiled {
    std::int64_t filedAt = 0;
    std::string_view name;
};

struct UidRecord {
    struct Entry {
        std::uint32_t id = 0;   // where the id's length byte is in `text`
        std::uint32_t name = 0; // where the name's is; kErased for an id no longer recorded
        std::int64_t filedAt = 0;
    };
    static constexpr std::uint32_t kErased = UINT32_MAX;
    std::string text;                 // each id and name after its length byte
    std::vector<Entry> entries;       // in the order the ids came first
    std::vector<std::uint32_t> slots; // by hash: an entry's place + 1, or 0 for none
    std::size_t count = 0;            // entries not erased
};

// The ids recorded.
std::size_t uidRecordSize(const UidRecord& record);

// Forgets every id.
void uidRecordClear(UidRecord& record);

// True with `filed` set when `uid` is recorded.
bool uidRecordFind(const UidRecord& record, std::string_view uid, UidFiled& filed);
bool uidRecordHas(const UidRecord& record, std::string_view uid);

// Records `uid` as filed at `filedAt` as `name` (an id and a name of at most 255 bytes: RFC 1939
// ids are at most 70, names kFindNameSize). Returns false when it was recorded already (it is
// recorded anew all the same).
bool uidRecordPut(UidRecord& record, std::string_view uid, std::int64_t filedAt,
                  std::string_view name);

// Forgets `uid`. Returns false when it was not recorded.
bool uidRecordErase(UidRecord& record, std::string_view uid);

// Forgets every id that `listing` does not hold (the server no longer lists it). Returns true
// when every id recorded is listed, so nothing changed.
struct UidListing;
bool uidRecordKeepOnly(UidRecord& record, const UidListing& listing);

// Each id recorded, in the order they came first, with what the record holds of it.
template <typename Visit> void uidRecordEach(const UidRecord& record, Visit visit);

// The id and the name at `at` in the record's text.
std::string_view uidRecordText(const UidRecord& record, std::uint32_t at);

template <typename Visit> void uidRecordEach(const UidRecord& record, Visit visit) {
    for (const UidRecord::Entry& e : record.entries) {
        if (e.name != UidRecord::kErased) {
            visit(uidRecordText(record, e.id), UidFiled{e.filedAt, uidRecordText(record, e.name)});
        }
    }
}

// The lines of the record's file (store/uidstate.h) one by one, each without its LF:
//   quorbel filed messages 1
//   account ACCOUNT
//   UID TIME NAME
//   end COUNT
// A record of another account, a damaged line or a line after the end line ends the reading:
// `why` then says what is wrong and where (the record's file `path`).
struct UidRecordReader {
    std::string path;
    std::string account; // the account line's text after "account "
    std::size_t lineNumber = 0;
    std::size_t entries = 0;
    bool ended = false;
};

// Takes the next line of the record into `record`. Returns false with `why`.
bool uidRecordReadLine(UidRecordReader& reader, UidRecord& record, std::string_view line,
                       std::string& why);

// After the last line (`cutShort`: bytes after the last LF). Returns false with `why` when the
// record did not end as a record must.
bool uidRecordReadEnd(UidRecordReader& reader, bool cutShort, std::string& why);

// The record's text for `account`: its lines as above, in the record's order.
std::string uidRecordFileText(const UidRecord& record, const std::string& account);

// A filing that the journal announced ("F") and never closed ("D").
struct UidUnsettled {
    std::string uid;
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

// The journal's lines one by one, each without its LF (store/uidstate.h):
//   F UID NAME SIZE CRC, D UID NAME TIME, E UID, Q
// D lines go into the record and settle the F lines of their id; the ids of E lines leave the
// record at the Q line after them. A line of any other shape ends the reading with `why`.
struct UidJournalReader {
    std::string path;
    std::size_t lineNumber = 0;
    std::string deleted; // the ids of the E lines since the last Q, each after its length byte
    bool anyLine = false;
};

bool uidJournalReadLine(UidJournalReader& reader, UidRecord& record,
                        std::vector<UidUnsettled>& unsettled, std::string_view line,
                        std::string& why);

// A file name the record may hold: one plain name in the mail directory, never a path, never
// hidden, so a damaged or planted line cannot point recovery at another file.
bool uidIsPlainName(std::string_view name);
