// tests/store/uidrecord_test.cpp — the record of filed messages in memory: every id found as a
// map of the same changes would find it, the ids the server no longer lists forgotten, and the
// record's file read back in blocks as it was written.
#include "store/uidrecord.h"
#include "store/uidstate.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace {

// Thousands of puts, erases and puts again, checked against a map after every change: the table
// grows, erased ids stay erased, and an id put again is found with its newest name.
TEST(UidRecord, FindsWhatAMapOfTheSameChangesFinds) {
    UidRecord record;
    std::map<std::string, std::pair<std::int64_t, std::string>> model;
    std::mt19937 random(7);
    for (int step = 0; step < 40000; ++step) {
        std::string uid = "id-" + std::to_string(random() % 9000);
        int what = static_cast<int>(random() % 4);
        if (what == 0) {
            bool was = model.erase(uid) != 0;
            EXPECT_EQ(uidRecordErase(record, uid), was) << uid;
        } else {
            std::string name = std::to_string(random() % 100000) + ".pop";
            auto filedAt = static_cast<std::int64_t>(random() % 1000000);
            bool fresh = model.count(uid) == 0;
            model[uid] = {filedAt, name};
            EXPECT_EQ(uidRecordPut(record, uid, filedAt, name), fresh) << uid;
        }
        ASSERT_EQ(uidRecordSize(record), model.size());
        UidFiled filed;
        auto it = model.find(uid);
        ASSERT_EQ(uidRecordFind(record, uid, filed), it != model.end()) << uid;
        if (it != model.end()) {
            EXPECT_EQ(filed.filedAt, it->second.first);
            EXPECT_EQ(filed.name, it->second.second);
        }
    }
    std::size_t seen = 0;
    uidRecordEach(record, [&](std::string_view uid, const UidFiled& filed) {
        auto it = model.find(std::string(uid));
        ASSERT_NE(it, model.end()) << uid;
        EXPECT_EQ(filed.name, it->second.second);
        ++seen;
    });
    EXPECT_EQ(seen, model.size());
    EXPECT_FALSE(uidRecordHas(record, "never"));
}

TEST(UidRecord, KeepsOnlyTheIdsTheServerStillLists) {
    UidRecord record;
    for (const char* uid : {"a", "b", "c", "d", "e"}) {
        uidRecordPut(record, uid, 1, std::string(uid) + ".pop");
    }
    uidRecordErase(record, "d");
    EXPECT_FALSE(uidRecordKeepOnly(record, uidListingOf({"x", "b", "d", "e", "b"})));
    EXPECT_EQ(uidRecordSize(record), 2u);
    EXPECT_TRUE(uidRecordHas(record, "b"));
    EXPECT_TRUE(uidRecordHas(record, "e"));
    EXPECT_FALSE(uidRecordHas(record, "d")); // erased before: not brought back by the listing
    EXPECT_TRUE(uidRecordKeepOnly(record, uidListingOf({"e", "b"})));
    EXPECT_FALSE(uidRecordKeepOnly(record, uidListingOf({})));
    EXPECT_EQ(uidRecordSize(record), 0u);
}

// The record's text reads back as the record, its end line counting what is left after erases.
TEST(UidRecord, FileTextReadsBackAsTheRecord) {
    UidRecord record;
    uidRecordPut(record, "u1", 700000000, "33020E14.pop");
    uidRecordPut(record, "u2", 700000001, "33020E15.pop");
    uidRecordPut(record, "u3", 700000002, "33020E16.pop");
    uidRecordErase(record, "u2");
    std::string text = uidRecordFileText(record, "pop.example.org alice");
    EXPECT_EQ(text, "quorbel filed messages 1\naccount pop.example.org alice\n"
                    "u1 700000000 33020E14.pop\nu3 700000002 33020E16.pop\nend 2\n");
    UidRecordReader reader;
    reader.path = "rec";
    reader.account = "pop.example.org alice";
    UidRecord back;
    std::string why;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        ASSERT_TRUE(uidRecordReadLine(reader, back, text.substr(start, lf - start), why)) << why;
        start = lf + 1;
    }
    EXPECT_TRUE(uidRecordReadEnd(reader, false, why)) << why;
    EXPECT_EQ(uidRecordFileText(back, "pop.example.org alice"), text);
}

// A record and a journal of many lines, far more than one block of the reader, lines cut by
// the blocks' ends at every place: every id is read, the journal's changes kept in order.
TEST(UidRecord, LargeRecordAndJournalReadInBlocks) {
    std::string dir = makeTestDir("uidrecord_large") + "/";
    const int count = 30000;
    std::string base = dir + uidStateBaseName("pop.example.org", "alice");
    std::string record = "quorbel filed messages 1\naccount pop.example.org alice\n";
    for (int n = 0; n < count; ++n) {
        record += "uid-" + std::to_string(n) + " " + std::to_string(700000000 + n) + " " +
                  std::to_string(30000000 + n) + ".pop\n";
    }
    record += "end " + std::to_string(count) + "\n";
    writeFile(base + ".uid", record);
    std::string journal;
    for (int n = 0; n < count; n += 3) {
        journal += "D new-" + std::to_string(n) + " " + std::to_string(40000000 + n) + ".pop 9\n";
        journal += "E uid-" + std::to_string(n) + "\n";
    }
    journal += "Q\nE uid-1\nD uid-2 renamed.pop 5\nF cut 1.pop 10 1"; // the last line torn
    writeFile(base + ".jnl", journal);
    ::chmod((base + ".uid").c_str(), 0600);
    ::chmod((base + ".jnl").c_str(), 0600);

    UidState state;
    std::string why;
    ASSERT_TRUE(uidStateLoad(state, dir, "pop.example.org", "alice", why)) << why;
    EXPECT_FALSE(state.journalEmpty);
    EXPECT_TRUE(state.unsettled.empty()); // the torn F line was never synced
    // A third of the ids gone at the Q line, as many new ones filed.
    EXPECT_EQ(uidRecordSize(state.filed), static_cast<std::size_t>(count));
    UidFiled filed;
    EXPECT_FALSE(uidRecordHas(state.filed, "uid-0"));
    EXPECT_TRUE(uidRecordHas(state.filed, "uid-1")); // its E has no Q after it
    ASSERT_TRUE(uidRecordFind(state.filed, "uid-2", filed));
    EXPECT_EQ(filed.name, "renamed.pop");
    ASSERT_TRUE(uidRecordFind(state.filed, "uid-29999", filed));
    EXPECT_EQ(filed.filedAt, 700029999);
    ASSERT_TRUE(uidRecordFind(state.filed, "new-29997", filed));
    EXPECT_EQ(filed.name, "40029997.pop");
    uidStateClose(state);

    // A record whose last line is cut short is damage, wherever the cut falls.
    writeFile(base + ".uid", record.substr(0, record.size() - 1));
    ::chmod((base + ".uid").c_str(), 0600);
    EXPECT_FALSE(uidStateLoad(state, dir, "pop.example.org", "alice", why));
    EXPECT_NE(why.find("the last line is cut short"), std::string::npos) << why;
    removeTree(dir);
}

} // namespace
