// store/uidrecord.cpp — the record of filed messages in memory, its file's lines and the
// journal's.
#include "store/uidrecord.h"

#include "platform/decimal.h"
#include "store/uidlist.h"
#include "suitelimits.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

constexpr std::string_view kRecordTitle = "quorbel filed messages 1";
constexpr std::string_view kAccountWord = "account ";
constexpr std::string_view kEndWord = "end ";

std::size_t hashOf(std::string_view uid) {
    return std::hash<std::string_view>{}(uid);
}

// Appends `word` after its length byte; returns where the byte is.
std::uint32_t store(UidRecord& record, std::string_view word) {
    auto at = static_cast<std::uint32_t>(record.text.size());
    record.text.push_back(static_cast<char>(std::min<std::size_t>(word.size(), 255)));
    record.text.append(word.substr(0, 255));
    return at;
}

// The slot that holds `uid`'s entry, or the empty slot where it would go.
std::size_t slotOf(const UidRecord& record, std::string_view uid) {
    std::size_t mask = record.slots.size() - 1;
    for (std::size_t at = hashOf(uid) & mask;; at = (at + 1) & mask) {
        std::uint32_t held = record.slots[at];
        if (held == 0 || uidRecordText(record, record.entries[held - 1].id) == uid) {
            return at;
        }
    }
}

// Room for one more entry: the table is kept at most half full.
void makeRoom(UidRecord& record) {
    if ((record.entries.size() + 1) * 2 <= record.slots.size()) {
        return;
    }
    std::size_t size = std::max<std::size_t>(record.slots.size() * 2, 1024);
    record.slots.assign(size, 0);
    std::size_t mask = size - 1;
    for (std::size_t i = 0; i < record.entries.size(); ++i) {
        std::string_view uid = uidRecordText(record, record.entries[i].id);
        std::size_t at = hashOf(uid) & mask;
        while (record.slots[at] != 0) {
            at = (at + 1) & mask;
        }
        record.slots[at] = static_cast<std::uint32_t>(i + 1);
    }
}

// The entry of `uid`, erased or not, or nullptr.
const UidRecord::Entry* entryOf(const UidRecord& record, std::string_view uid) {
    if (record.slots.empty()) {
        return nullptr;
    }
    std::uint32_t held = record.slots[slotOf(record, uid)];
    return held == 0 ? nullptr : &record.entries[held - 1];
}

// The blank-separated fields of a line: the first kMostFields of them, and how many it holds
// (a line of more fields reads as no line of the record or the journal). Nothing is allocated:
// a record of 100 000 ids is read in one go at every pass. An empty field (two blanks, a
// leading blank) is kept empty, so it fails the field's own check.
struct Fields {
    static constexpr std::size_t kMostFields = 5;
    std::string_view at[kMostFields];
    std::size_t count = 0;
    std::size_t size() const { return count; }
    std::string_view operator[](std::size_t i) const { return at[i]; }
};

Fields fields(std::string_view line) {
    Fields out;
    std::size_t start = 0;
    for (;;) {
        std::size_t blank = line.find(' ', start);
        std::string_view field =
            line.substr(start, blank == std::string_view::npos ? blank : blank - start);
        if (out.count < Fields::kMostFields) {
            out.at[out.count] = field;
        }
        ++out.count;
        if (blank == std::string_view::npos) {
            return out;
        }
        start = blank + 1;
    }
}

std::string damaged(const std::string& path, std::size_t lineNumber, const std::string& what) {
    return path + " is damaged at line " + std::to_string(lineNumber) + ": " + what;
}

void appendDecimal(std::string& text, std::int64_t number) {
    char digits[24];
    int length = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(number));
    text.append(digits, static_cast<std::size_t>(length));
}

} // namespace

std::size_t uidRecordSize(const UidRecord& record) {
    return record.count;
}

void uidRecordClear(UidRecord& record) {
    record = UidRecord{};
}

std::string_view uidRecordText(const UidRecord& record, std::uint32_t at) {
    auto length = static_cast<unsigned char>(record.text[at]);
    return std::string_view(record.text.data() + at + 1, length);
}

bool uidRecordFind(const UidRecord& record, std::string_view uid, UidFiled& filed) {
    const UidRecord::Entry* e = entryOf(record, uid);
    if (e == nullptr || e->name == UidRecord::kErased) {
        return false;
    }
    filed = UidFiled{e->filedAt, uidRecordText(record, e->name)};
    return true;
}

bool uidRecordHas(const UidRecord& record, std::string_view uid) {
    const UidRecord::Entry* e = entryOf(record, uid);
    return e != nullptr && e->name != UidRecord::kErased;
}

bool uidRecordPut(UidRecord& record, std::string_view uid, std::int64_t filedAt,
                  std::string_view name) {
    makeRoom(record);
    std::size_t at = slotOf(record, uid);
    std::uint32_t held = record.slots[at];
    if (held == 0) {
        UidRecord::Entry e;
        e.id = store(record, uid);
        e.name = store(record, name);
        e.filedAt = filedAt;
        record.entries.push_back(e);
        record.slots[at] = static_cast<std::uint32_t>(record.entries.size());
        ++record.count;
        return true;
    }
    UidRecord::Entry& e = record.entries[held - 1];
    bool fresh = e.name == UidRecord::kErased;
    // The same name again (a journal's D line for an id the record holds) takes no more room.
    if (fresh || uidRecordText(record, e.name) != name) {
        e.name = store(record, name);
    }
    e.filedAt = filedAt;
    record.count += fresh ? 1 : 0;
    return fresh;
}

bool uidRecordErase(UidRecord& record, std::string_view uid) {
    if (record.slots.empty()) {
        return false;
    }
    std::uint32_t held = record.slots[slotOf(record, uid)];
    if (held == 0 || record.entries[held - 1].name == UidRecord::kErased) {
        return false;
    }
    // The entry stays, marked: the table never has to be made again for an erase.
    record.entries[held - 1].name = UidRecord::kErased;
    --record.count;
    return true;
}

bool uidRecordKeepOnly(UidRecord& record, const UidListing& listing) {
    std::vector<bool> listed(record.entries.size(), false);
    for (std::int32_t n = 1; n <= uidListingCount(listing); ++n) {
        const UidRecord::Entry* e = entryOf(record, uidListingId(listing, n));
        if (e != nullptr) {
            listed[static_cast<std::size_t>(e - record.entries.data())] = true;
        }
    }
    std::size_t before = record.count;
    for (std::size_t i = 0; i < record.entries.size(); ++i) {
        UidRecord::Entry& e = record.entries[i];
        if (!listed[i] && e.name != UidRecord::kErased) {
            e.name = UidRecord::kErased;
            --record.count;
        }
    }
    return record.count == before;
}

bool uidIsPlainName(std::string_view name) {
    if (name.empty() || name.size() >= kFindNameSize || name[0] == '.') {
        return false;
    }
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x21 || byte > 0x7E) {
            return false;
        }
    }
    return true;
}

bool uidRecordReadLine(UidRecordReader& reader, UidRecord& record, std::string_view line,
                       std::string& why) {
    const std::string& path = reader.path;
    std::size_t lineNumber = ++reader.lineNumber;
    if (reader.ended) {
        why = damaged(path, lineNumber, "text after the end line");
        return false;
    }
    if (lineNumber == 1) {
        if (line != kRecordTitle) {
            why = damaged(path, lineNumber, "not a record of filed messages");
            return false;
        }
        return true;
    }
    if (lineNumber == 2) {
        if (line.substr(0, kAccountWord.size()) != kAccountWord) {
            why = damaged(path, lineNumber, "no account line");
            return false;
        }
        if (line.substr(kAccountWord.size()) != reader.account) {
            why = path + " belongs to another account (" +
                  std::string(line.substr(kAccountWord.size())) + ")";
            return false;
        }
        return true;
    }
    if (line.substr(0, kEndWord.size()) == kEndWord) {
        std::uint64_t count = 0;
        if (!readDecimal(line.substr(kEndWord.size()), UINT64_MAX, count) ||
            count != reader.entries) {
            why = damaged(path, lineNumber, "the end line does not count the lines before it");
            return false;
        }
        reader.ended = true;
        return true;
    }
    Fields f = fields(line);
    std::uint64_t filedAt = 0;
    if (f.size() != 3 || !uidIsValid(f[0]) || !readDecimal(f[1], INT64_MAX, filedAt) ||
        !uidIsPlainName(f[2])) {
        why = damaged(path, lineNumber, "not \"id time name\"");
        return false;
    }
    if (!uidRecordPut(record, f[0], static_cast<std::int64_t>(filedAt), f[2])) {
        why = damaged(path, lineNumber, "an id recorded twice");
        return false;
    }
    ++reader.entries;
    return true;
}

bool uidRecordReadEnd(UidRecordReader& reader, bool cutShort, std::string& why) {
    if (cutShort) {
        why = damaged(reader.path, reader.lineNumber + 1, "the last line is cut short");
        return false;
    }
    if (!reader.ended) {
        why = damaged(reader.path, reader.lineNumber + 1, "the end line is missing");
        return false;
    }
    return true;
}

std::string uidRecordFileText(const UidRecord& record, const std::string& account) {
    std::string text;
    text.reserve(64 + account.size() + record.text.size() + record.count * 14);
    text.append(kRecordTitle).append("\n");
    text.append(kAccountWord).append(account).append("\n");
    uidRecordEach(record, [&text](std::string_view uid, const UidFiled& filed) {
        text.append(uid).append(" ");
        appendDecimal(text, filed.filedAt);
        text.append(" ").append(filed.name).append("\n");
    });
    text.append(kEndWord);
    appendDecimal(text, static_cast<std::int64_t>(record.count));
    text.append("\n");
    return text;
}

bool uidJournalReadLine(UidJournalReader& reader, UidRecord& record,
                        std::vector<UidUnsettled>& unsettled, std::string_view line,
                        std::string& why) {
    ++reader.lineNumber;
    Fields f = fields(line);
    std::uint64_t size = 0;
    std::uint64_t number = 0;
    if (f.size() == 5 && f[0] == "F" && uidIsValid(f[1]) && uidIsPlainName(f[2]) &&
        readDecimal(f[3], UINT64_MAX, size) && readDecimal(f[4], UINT32_MAX, number)) {
        unsettled.push_back(
            {std::string(f[1]), std::string(f[2]), size, static_cast<std::uint32_t>(number)});
    } else if (f.size() == 4 && f[0] == "D" && uidIsValid(f[1]) && uidIsPlainName(f[2]) &&
               readDecimal(f[3], INT64_MAX, number)) {
        std::string_view uid = f[1];
        uidRecordPut(record, uid, static_cast<std::int64_t>(number), f[2]);
        // The filings of a group are closed in the group that follows: their F lines are
        // among the last ones.
        std::erase_if(unsettled, [uid](const UidUnsettled& u) { return u.uid == uid; });
    } else if (f.size() == 2 && f[0] == "E" && uidIsValid(f[1])) {
        reader.deleted.push_back(static_cast<char>(f[1].size()));
        reader.deleted.append(f[1]);
    } else if (f.size() == 1 && f[0] == "Q") {
        // Ids whose DELE the server accepted are gone from the server, and so from the record,
        // once the QUIT after them was answered (RFC 1939 section 6: the UPDATE state). A server
        // may give a deleted message's id to a new one: the id is forgotten, so the new message
        // is fetched, never deleted unread.
        const std::string& ids = reader.deleted;
        for (std::size_t at = 0; at < ids.size();) {
            auto length = static_cast<unsigned char>(ids[at]);
            std::string_view uid(ids.data() + at + 1, length);
            uidRecordErase(record, uid);
            std::erase_if(unsettled, [uid](const UidUnsettled& u) { return u.uid == uid; });
            at += 1 + length;
        }
        reader.deleted.clear();
    } else {
        why = damaged(reader.path, reader.lineNumber,
                      "not \"F id name size crc\", \"D id name time\", \"E id\" nor \"Q\"");
        return false;
    }
    reader.anyLine = true;
    return true;
}
