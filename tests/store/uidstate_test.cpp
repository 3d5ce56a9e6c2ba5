// tests/store/uidstate_test.cpp — the record of filed messages: recovery from every state a pass
// can leave on disk, damage that must stop a pass, and the files' own shape.
#include "msgindex/indexentry.h"
#include "store/uidstate.h"
#include "suitelimits.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// This account is also spelled out in recordText and in the damage cases, so a change here must be
// made there too, or uidStateLoad refuses the planted records as another account's.
const std::string kServer = "pop.example.org";
const std::string kUser = "alice";
const std::string kHost = "localhost";

// Two message files, one without host parts so recovery fills the node fields.
const std::map<char, std::pair<std::string, std::string>> kMessages = {
    {'A',
     {"33020E14.pop", "From: bob\r\nTo: alice\r\nSubject: first\r\n"
                      "Date: Tue, 2 Mar 1993 14:05:00 +0000\r\n\r\nbody A\r\n"}},
    {'B',
     {"33020E15.pop", "From: carol@there\r\nTo: alice@here\r\nSubject: second\r\n"
                      "Date: Tue, 2 Mar 1993 14:05:30 +0000\r\n\r\nbody B\r\n"}},
    {'C', {"33020E16.pop", "From: dave@there\r\nSubject: third\r\n\r\nbody C\r\n"}},
};

// The letter must be a key of kMessages, since at() throws otherwise. The names have eight
// characters before the dot, which writeIndexLine and indexLinesFor rely on when they cut the name
// at 8.
std::string nameOf(char message) {
    return kMessages.at(message).first;
}

// The same length as the message, other bytes: a file that took the name meanwhile.
std::string otherBytes(char message) {
    // The byte changed is the last letter of the body, just before CR LF: 'A' (0x41) becomes '@'
    // (0x40). Size and line structure stay as they were, so only the CRC tells this file from the
    // announced one.
    std::string text = kMessages.at(message).second;
    text[text.size() - 3] ^= 1;
    return text;
}

// Paths are made by plain concatenation, so dir must keep its closing slash.
struct Folder {
    std::string dir;   // ends in "/"
    std::string index; // beside the messages
};

// The index file is only named here, not created. It appears when writeIndexLine or recovery
// appends to it, so a test can take its absence as proof that nothing was indexed.
Folder makeFolder(const std::string& name) {
    Folder f;
    f.dir = makeTestDir(name) + "/";
    f.index = f.dir + "index.idx";
    return f;
}

// The name comes from uidStateBaseName, so a record planted here is the one uidStateLoad opens for
// kServer and kUser.
std::string recordPath(const Folder& f) {
    return f.dir + uidStateBaseName(kServer, kUser) + ".uid";
}

// The journal shares the record's base name and differs in the suffix alone.
std::string journalPath(const Folder& f) {
    return f.dir + uidStateBaseName(kServer, kUser) + ".jnl";
}

// The count is given apart from the lines so that a case can make the two disagree: one line with
// count 2 is the "wrong count" damage. Each line passed in must bring its own line end, or the end
// line would be glued to it.
std::string recordText(const std::string& lines, int count) {
    return "quorbel filed messages 1\naccount pop.example.org alice\n" + lines + "end " +
           std::to_string(count) + "\n";
}

// The index line the receiving steps write for a filed message.
void writeIndexLine(const Folder& f, char message) {
    // Only the name and type are filled in, because indexLinesFor looks for nothing else. A line
    // planted here is therefore not the full line that recovery would build.
    IndexEntry entry{};
    std::string name = nameOf(message);
    std::snprintf(entry.filename, sizeof entry.filename, "%s", name.substr(0, 8).c_str());
    std::snprintf(entry.filetype, sizeof entry.filetype, "pop");
    writeIndexEntry(f.index.c_str(), nullptr, &entry, 0);
}

// Counts how often the name and type stand side by side, such as "33020E14 pop", in the whole
// index text. A missing index file counts as 0, so "A0 B0" holds whether or not the file was ever
// made.
int indexLinesFor(const Folder& f, char message) {
    std::string text = fileExists(f.index) ? readFile(f.index) : "";
    std::string field = nameOf(message).substr(0, 8) + " pop";
    int count = 0;
    for (std::size_t at = text.find(field); at != std::string::npos;
         at = text.find(field, at + 1)) {
        ++count;
    }
    return count;
}

// A journal written from tokens: "Fb:A" announces id b as file A (with A's size and CRC),
// "Db:A" closes it, "Eb" notes its accepted DELE, "Q" the answered QUIT; a token ending in "~"
// is cut short, as a crash leaves a last append.
std::string journalText(const Folder& f, const std::string& tokens) {
    std::istringstream in(tokens);
    std::string token;
    std::string text;
    while (in >> token) {
        bool torn = token.back() == '~';
        if (torn) {
            token.pop_back();
        }
        // For "Fb:B" the colon is at 2, so one character is taken: "b". "Eb" has no colon, so the
        // length becomes huge and substr stops at the end, again giving "b". A bare "Q" gives an
        // empty id, as starting at the string's length is allowed.
        std::string uid = token.substr(1, token.find(':') - 1);
        // This is a message letter only for F and D tokens. In "Eb" it is the id's own last
        // character, so the E and Q branch must not look it up.
        char message = token.back();
        std::string line;
        if (token[0] == 'E' || token[0] == 'Q') {
            line = token[0] == 'E' ? "E " + uid + "\n" : "Q\n";
        } else if (token[0] == 'F') {
            // The size and CRC are taken by uidFileChecksum from a scratch file with the true
            // message bytes, whatever stands under the message's own name. The scratch file is
            // removed again so that the folder holds only what the case asks for.
            std::string path = f.dir + "probe";
            writeFile(path, kMessages.at(message).second);
            std::uint64_t size = 0;
            std::uint32_t crc = 0;
            EXPECT_EQ(uidFileChecksum(path.c_str(), size, crc), 0);
            std::remove(path.c_str());
            line = "F " + uid + " " + nameOf(message) + " " + std::to_string(size) + " " +
                   std::to_string(crc) + "\n";
        } else {
            // The filing time is the same for all D tokens. It can be, because recordedText leaves
            // times out of the comparison.
            line = "D " + uid + " " + nameOf(message) + " 700000000\n";
        }
        // A torn line loses its line end and two more characters; "Q\n" is too short for that and
        // loses only the line end. "D b 33020E15.pop 700000000" becomes "D b 33020E15.pop
        // 7000000", which still has well-formed fields, so the missing line end alone shows that
        // it was cut.
        text += torn ? line.substr(0, line.size() > 3 ? line.size() - 3 : line.size() - 1) : line;
    }
    return text;
}

// One row sets up the folder as a broken-off pass left it, and says what the next pass must make
// of it. An empty record field would mean a record with no lines, which differs from "-". Index
// lines are checked for A and B only, so message C can show up in the record alone.
struct RecoveryCase {
    const char* what;
    std::string record;  // record lines "id time name", or "-" for no record at all
    std::string journal; // tokens, see journalText
    std::string files;   // message files on disk: "A", or "a" for other bytes under A's name
    std::string indexed; // messages whose index line is there before the pass
    std::string listed;  // ids the server lists
    // After the start of the next pass:
    std::string recorded;   // "id=name" of the record, in id order: these get DELE (or are kept)
                            // and every other listed id is fetched and filed
    std::string indexLines; // index lines per message, "A1 B0"
};

// The entries are sorted so that the result does not depend on the order in which uidRecordEach
// visits them. The views are copied into strings, since the list is used after the visit has
// ended.
std::string recordedText(const UidState& state) {
    std::vector<std::string> recorded;
    uidRecordEach(state.filed, [&recorded](std::string_view uid, const UidFiled& filed) {
        recorded.push_back(std::string(uid) + "=" + std::string(filed.name));
    });
    std::sort(recorded.begin(), recorded.end());
    std::string out;
    for (const std::string& r : recorded) {
        out += (out.empty() ? "" : " ") + r;
    }
    return out;
}

// Each row goes through a whole start of a pass: plant the files, load, recover, commit against
// the server's listing, close, then load again to see what reached the disk.
TEST(UidState, RecoveryFromWhatIsOnDisk) {
    const std::string a = nameOf('A');
    const std::string b = nameOf('B');
    // Two rows traced: with "Fb:A Fb:B" and files "a B", the file under A's name has the announced
    // size but another CRC, so b is recorded under B's name. With "Fb:B Db:B Ea Q Eb", the Q
    // settles only the Ea before it, so a is forgotten, while b stays because no Q follows its E.
    const RecoveryCase cases[] = {
        {"first use: nothing recorded, all is fetched", "-", "", "", "", "a b c", "", "A0 B0"},
        {"recorded id: deleted, not fetched", "a 100 " + a + "\n", "", "A", "A", "a b c", "a=" + a,
         "A1 B0"},
        {"closed filing in the journal", "-", "Fb:B Db:B", "B", "B", "a b c", "b=" + b, "A0 B1"},
        {"placed and indexed, closing line lost", "-", "Fb:B", "B", "B", "a b c", "b=" + b,
         "A0 B1"},
        {"placed, index line and closing line lost: the line is rebuilt", "-", "Fb:B", "B", "",
         "a b c", "b=" + b, "A0 B1"},
        {"closing line cut short: settled from the file", "-", "Fb:B Db:B~", "B", "", "a b c",
         "b=" + b, "A0 B1"},
        {"announced, never placed: fetched again", "-", "Fb:B", "", "", "a b c", "", "A0 B0"},
        {"announcement cut short: never acted on", "-", "Fb:B~", "B", "B", "a b c", "", "A0 B1"},
        {"name taken by other bytes: not this message", "-", "Fb:B", "b", "", "a b c", "", "A0 B0"},
        {"second name after a clash is the one filed", "-", "Fb:A Fb:B", "a B", "", "a b c",
         "b=" + b, "A0 B1"},
        {"one pass filed two, the second unsettled", "a 100 " + a + "\n", "Fb:B Db:B Fc:C", "A B",
         "A B", "a b c", "a=" + a + " b=" + b, "A1 B1"},
        {"ids gone from the server leave the record", "a 100 " + a + "\nz 100 " + b + "\n", "",
         "A B", "A B", "a b c", "a=" + a, "A1 B1"},
        {"a filing of an id no longer listed is indexed, then dropped", "-", "Fz:B", "B", "", "a",
         "", "A0 B1"},
        {"empty mailbox empties the record", "a 100 " + a + "\n", "Fb:B Db:B", "A B", "A B", "", "",
         "A1 B1"},
        // A deleted message's id may come back on a new message: once QUIT took the DELE into
        // effect it is forgotten, so the new message is fetched, not deleted unread.
        {"deleted, QUIT answered: the id is forgotten", "a 100 " + a + "\n", "Ea Q", "A", "A",
         "a b c", "", "A1 B0"},
        {"deleted, QUIT never answered: still recorded", "a 100 " + a + "\n", "Ea", "A", "A",
         "a b c", "a=" + a, "A1 B0"},
        {"QUIT line cut short: still recorded", "a 100 " + a + "\n", "Ea Q~", "A", "A", "a b c",
         "a=" + a, "A1 B0"},
        {"filed, deleted and QUIT answered in one pass", "-", "Fb:B Db:B Eb Q", "B", "B", "a b c",
         "", "A0 B1"},
        {"closing line lost, deleted, QUIT answered", "-", "Fb:B Eb Q", "B", "B", "a b c", "",
         "A0 B1"},
        {"only the DELEs before the QUIT", "a 100 " + a + "\n", "Fb:B Db:B Ea Q Eb", "A B", "A B",
         "a b c", "b=" + b, "A1 B1"},
        {"kept on the server (--keep): no DELE, still recorded", "a 100 " + a + "\n", "Q", "A", "A",
         "a b c", "a=" + a, "A1 B0"},
    };
    for (const RecoveryCase& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f = makeFolder("uidstate-recovery");
        if (c.record != "-") {
            // Each record line ends in one line feed, so counting those gives the number the end
            // line must state for the record to load.
            int count = static_cast<int>(std::count(c.record.begin(), c.record.end(), '\n'));
            writeFile(recordPath(f), recordText(c.record, count));
        }
        if (!c.journal.empty()) {
            writeFile(journalPath(f), journalText(f, c.journal));
        }
        for (char file : c.files) {
            if (file == ' ') {
                continue;
            }
            // Both cases of a letter mean the same file name; the case chooses the bytes. 'B' puts
            // the true message under 33020E15.pop, 'b' puts otherBytes there.
            char message = static_cast<char>(std::toupper(file));
            writeFile(f.dir + nameOf(message),
                      file == message ? kMessages.at(message).second : otherBytes(message));
        }
        // These lines are there before recovery runs, so an expected "B1" means that recovery
        // found the line and added no second one. Where this field is empty, "B1" means that
        // recovery wrote it.
        for (char message : c.indexed) {
            if (message != ' ') {
                writeIndexLine(f, message);
            }
        }
        // An empty list of ids becomes an empty listing, which is how the empty mailbox row makes
        // the commit drop all recorded ids.
        std::vector<std::string> listedIds;
        std::istringstream ids(c.listed);
        for (std::string id; ids >> id;) {
            listedIds.push_back(id);
        }
        UidListing listed = uidListingOf(listedIds);

        UidState state;
        std::string why;
        // A failed load gives up this row only, so the remaining rows still run.
        if (!uidStateLoad(state, f.dir, kServer, kUser, why)) {
            ADD_FAILURE() << why;
            continue;
        }
        std::vector<UidSettled> settled;
        // Recovery must come before the commit. It settles the announced filings into the record
        // and the index, and the commit then drops the ids the server no longer lists; this is how
        // Fz:B still gets its index line although z is gone. The 1000 is the filing time given to
        // messages settled here.
        EXPECT_TRUE(uidStateRecover(state, f.dir, f.index, kHost, 1000, settled, why)) << why;
        EXPECT_TRUE(uidStateCommit(state, listed, why)) << why;
        uidStateClose(state);
        // The record is read after uidStateClose, so closing must leave the ids in memory as they
        // are.
        EXPECT_EQ(recordedText(state), c.recorded);
        EXPECT_EQ(std::string("A") + std::to_string(indexLinesFor(f, 'A')) + " B" +
                      std::to_string(indexLinesFor(f, 'B')),
                  c.indexLines);

        // What the next pass reads back is what this one left, and the journal is empty.
        UidState again;
        // A fresh state is loaded, so this checks the files themselves and not what the first
        // state still had in memory.
        ASSERT_TRUE(uidStateLoad(again, f.dir, kServer, kUser, why)) << why;
        EXPECT_EQ(recordedText(again), c.recorded);
        EXPECT_TRUE(again.unsettled.empty());
        EXPECT_EQ(readFile(journalPath(f)), "");
        removeTree(f.dir);
    }
}

// Starts from an announced and placed message without an index line, so the line in the index can
// only come from recovery. The host passed in is longer than the node field shows, which brings
// the cutting into the test as well.
TEST(UidState, RebuiltIndexLineIsTheOneReceivingWrites) {
    Folder f = makeFolder("uidstate-indexline");
    writeFile(f.dir + nameOf('A'), kMessages.at('A').second);
    writeFile(journalPath(f), journalText(f, "Fa:A"));
    UidState state;
    std::string why;
    ASSERT_TRUE(uidStateLoad(state, f.dir, kServer, kUser, why)) << why;
    std::vector<UidSettled> settled;
    ASSERT_TRUE(uidStateRecover(state, f.dir, f.index, "localhost.example", 1000, settled, why))
        << why;
    // The single F line without its D gives a single settled entry. It must be marked both as
    // filed and as indexed, since the message matched its checksum and its line could be written.
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_TRUE(settled[0].filed);
    EXPECT_TRUE(settled[0].indexed);
    UidFiled a;
    ASSERT_TRUE(uidRecordFind(state.filed, "a", a));
    // An F line carries no time, so the filing time is the 1000 handed to uidStateRecover and not
    // the date in the message's header.
    EXPECT_EQ(a.filedAt, 1000);

    IndexEntry entry{};
    std::snprintf(entry.fromuser, sizeof entry.fromuser, "bob");
    // Message A's From line names no host, so the node is taken from the host argument:
    // "localhost.example" is kept as its first eight characters.
    std::snprintf(entry.fromnode, sizeof entry.fromnode, "localhos");
    std::snprintf(entry.filename, sizeof entry.filename, "33020E14");
    std::snprintf(entry.filetype, sizeof entry.filetype, "pop");
    // The size is that of the whole file, header and CR LF line ends included.
    entry.size = static_cast<std::int32_t>(kMessages.at('A').second.size());
    // The fields come from "Tue, 2 Mar 1993 14:05:00": the year without its century, the month
    // counted from 1.
    entry.year = 93;
    entry.month = 3;
    entry.day = 2;
    entry.hour = 14;
    entry.minute = 5;
    char subject[] = "first";
    // The From line holds the single word "bob", so the same text serves as the sender's name and
    // address.
    char address[] = "bob";
    entry.fromname = address;
    entry.subject = subject;
    entry.fromaddr = address;
    // The whole file is compared, so a second line or one differing byte fails the test.
    EXPECT_EQ(readFile(f.index), crlfText(formatIndexLine(entry, 0)));
    removeTree(f.dir);
}

// A filed message whose index line recovery cannot rebuild is still filed; what stood in the way
// is said once, by recovery, and the line is not counted as written.
TEST(UidState, IndexLineThatCannotBeRebuiltIsSaidOnce) {
    // The header line is 9 + 600 = 609 characters long, above the limit of 512 that the expected
    // message names.
    const std::string tooLong = "Subject: " + std::string(600, 's') + "\r\n\r\nbody\r\n";
    const struct {
        const char* what;
        bool indexIsFolder;
        bool headerTooLong;
        std::string said; // after the index file's path, or alone
    } cases[] = {
        {"the index file is a folder", true, false, " : Is a directory\n"},
        {"a header line too long to index", false, true,
         "   Can't process message: Header line exceeded 512 characters\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f = makeFolder("uidstate-unindexed");
        std::string path = f.dir + nameOf('A');
        writeFile(path, c.headerTooLong ? tooLong : kMessages.at('A').second);
        // The journal line is written by hand because journalText takes its checksum from
        // kMessages. The overlong message has other bytes, and with a wrong size and CRC recovery
        // would not take the file for the announced one at all.
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
        ASSERT_EQ(uidFileChecksum(path.c_str(), size, crc), 0);
        writeFile(journalPath(f), "F a " + nameOf('A') + " " + std::to_string(size) + " " +
                                      std::to_string(crc) + "\n");
        if (c.indexIsFolder) {
            // Appending to a folder fails for root as well, which taking away write permission
            // would not ensure.
            ASSERT_EQ(::mkdir(f.index.c_str(), 0700), 0);
        }
        UidState state;
        std::string why;
        ASSERT_TRUE(uidStateLoad(state, f.dir, kServer, kUser, why)) << why;
        std::vector<UidSettled> settled;
        ::testing::internal::CaptureStderr();
        bool recovered = uidStateRecover(state, f.dir, f.index, kHost, 1000, settled, why);
        // The captured text is fetched before the assertions, since one that ends the test early
        // would otherwise leave stderr captured for the tests that follow.
        std::string err = ::testing::internal::GetCapturedStderr();
        uidStateClose(state);
        EXPECT_TRUE(recovered) << why;
        ASSERT_EQ(settled.size(), 1u);
        EXPECT_TRUE(settled[0].filed);
        EXPECT_FALSE(settled[0].indexed);
        // Comparing all of stderr with a single message is what proves that it was said once.
        EXPECT_EQ(err, c.indexIsFolder ? "   Unable to append to index file " + f.index + c.said
                                       : c.said);
        removeTree(f.dir);
    }
}

// Each row damages one file only. The reason is held without the path because the folder is made
// anew for each row.
struct DamageCase {
    const char* what;
    std::string record;  // whole text of the record, "-" for none
    std::string journal; // whole text of the journal, "-" for none
    std::string why;     // what the refusal says after the file's path
};

TEST(UidState, DamageStopsThePassAndNamesTheFile) {
    const std::string good = recordText("a 100 33020E14.pop\n", 1);
    const DamageCase cases[] = {
        {"not a record", "hello\n", "-", " is damaged at line 1: not a record of filed messages"},
        {"empty record", "", "-", " is damaged at line 1: the end line is missing"},
        {"another account", "quorbel filed messages 1\naccount pop.example.org bob\nend 0\n", "-",
         " belongs to another account (pop.example.org bob)"},
        {"no account line", "quorbel filed messages 1\nend 0\n", "-",
         " is damaged at line 2: no account line"},
        {"cut short", good.substr(0, good.size() - 4), "-",
         " is damaged at line 4: the last line is cut short"},
        {"end line missing", "quorbel filed messages 1\naccount pop.example.org alice\na 1 x\n",
         "-", " is damaged at line 4: the end line is missing"},
        {"wrong count", recordText("a 100 x.pop\n", 2), "-",
         " is damaged at line 4: the end line does not count the lines before it"},
        {"text after the end", good + "b 100 y.pop\n", "-",
         " is damaged at line 5: text after the end line"},
        {"a line of two fields", recordText("a 100\n", 1), "-",
         " is damaged at line 3: not \"id time name\""},
        {"a time that is no number", recordText("a 1x0 x.pop\n", 1), "-",
         " is damaged at line 3: not \"id time name\""},
        {"a path for a name", recordText("a 100 ../x.pop\n", 1), "-",
         " is damaged at line 3: not \"id time name\""},
        {"a hidden name", recordText("a 100 .x\n", 1), "-",
         " is damaged at line 3: not \"id time name\""},
        {"an id of 71 characters", recordText(std::string(71, 'i') + " 100 x.pop\n", 1), "-",
         " is damaged at line 3: not \"id time name\""},
        {"an id twice", recordText("a 100 x.pop\na 200 y.pop\n", 2), "-",
         " is damaged at line 4: an id recorded twice"},
        {"CR LF line ends", "quorbel filed messages 1\r\n", "-",
         " is damaged at line 1: not a record of filed messages"},
        {"journal line of another kind", good, "X a x.pop\n",
         " is damaged at line 1: not \"F id name size crc\", \"D id name time\", \"E id\" nor "
         "\"Q\""},
        {"journal with a bad CRC", good, "F a x.pop 10 4294967296\n",
         " is damaged at line 1: not \"F id name size crc\", \"D id name time\", \"E id\" nor "
         "\"Q\""},
        {"a DELE line without its id", good, "E\n",
         " is damaged at line 1: not \"F id name size crc\", \"D id name time\", \"E id\" nor "
         "\"Q\""},
        {"a QUIT line with more", good, "E a\nQ a\n",
         " is damaged at line 2: not \"F id name size crc\", \"D id name time\", \"E id\" nor "
         "\"Q\""},
        {"journal damaged after a good line", "-", "D a x.pop 5\nD a\n",
         " is damaged at line 2: not \"F id name size crc\", \"D id name time\", \"E id\" nor "
         "\"Q\""},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f = makeFolder("uidstate-damage");
        // "-" leaves the file out, while "" writes an empty one. The difference matters: having no
        // record is a first use, but an empty record lacks its end line and is damage.
        if (c.record != "-") {
            writeFile(recordPath(f), c.record);
        }
        if (c.journal != "-") {
            writeFile(journalPath(f), c.journal);
        }
        UidState state;
        std::string why;
        EXPECT_FALSE(uidStateLoad(state, f.dir, kServer, kUser, why));
        // Rows with a journal have a record that is either good or absent, so the journal must be
        // the file named. In the other rows the record is the damaged one.
        std::string file = c.journal != "-" && c.record == good ? journalPath(f)
                           : c.record == "-"                    ? journalPath(f)
                                                                : recordPath(f);
        EXPECT_EQ(why, file + c.why);
        removeTree(f.dir);
    }
}

// Were this taken for a missing record, the next pass would treat it as a first use and fetch
// messages already filed.
TEST(UidState, UnreadableRecordIsAnErrorNotAnEmptyRecord) {
    Folder f = makeFolder("uidstate-unreadable");
    ASSERT_EQ(::mkdir(recordPath(f).c_str(), 0700), 0);
    UidState state;
    std::string why;
    EXPECT_FALSE(uidStateLoad(state, f.dir, kServer, kUser, why));
    EXPECT_EQ(why, recordPath(f) + " is not a regular file");

    ::rmdir(recordPath(f).c_str());
    // The link's target does not exist. Following the link would report a missing file, which
    // looks like a first use; the expected text shows that the link itself is refused.
    ASSERT_EQ(::symlink("elsewhere", recordPath(f).c_str()), 0);
    EXPECT_FALSE(uidStateLoad(state, f.dir, kServer, kUser, why));
    EXPECT_EQ(why, "Unable to read " + recordPath(f) + " : Too many levels of symbolic links");
    removeTree(f.dir);
}

// The file field is a selector, not a path; the test turns it into one. Each row changes a single
// property of one file, so the reason given can come from that property only.
struct ForeignCase {
    const char* what;
    const char* file; // "record", "journal", or "message": the file a journal line names
    mode_t mode;
    bool otherOwner;      // given to the nobody account (root only)
    std::uint64_t sparse; // made this large, with holes, instead of holding a good text
    std::string why;      // after the file's path
    bool foreign;         // refused as not the user's own (else: as damage)
};

// A record, a journal, or a file a journal line names, that another user could have put into
// a mail directory others may write, is never believed: the pass stops before anything is
// filed or deleted. A huge file is refused by its size before anything is read.
TEST(UidState, FilesNotOfTheUsersOwnOrTooLargeAreRefused) {
    // 3 * 2^30 = 3221225472 bytes, the figure in the expected messages. The ull suffix is needed
    // because the value does not fit a 32-bit int.
    const std::uint64_t huge = 3ull << 30;
    // The rows about the owner use modes that let nobody else write (0600, 0644), so the owner is
    // the only fault. 0620 opens the file to the group alone and 0606 to others alone, which tests
    // the two write bits separately.
    const ForeignCase cases[] = {
        {"record of another user", "record", 0600, true, 0, " belongs to another user", true},
        {"record others may write", "record", 0606, false, 0, " may be written by other users",
         true},
        {"record the group may write", "record", 0620, false, 0, " may be written by other users",
         true},
        {"journal of another user", "journal", 0600, true, 0, " belongs to another user", true},
        {"journal others may write", "journal", 0666, false, 0, " may be written by other users",
         true},
        {"announced file of another user", "message", 0644, true, 0, " belongs to another user",
         true},
        {"announced file others may write", "message", 0666, false, 0,
         " may be written by other users", true},
        {"sparse record of 3 GB", "record", 0600, false, huge,
         " is larger than such a file can be (3221225472 bytes, at most " +
             std::to_string(kUidRecordLargest) + ")",
         false},
        {"sparse journal of 3 GB", "journal", 0600, false, huge,
         " is larger than such a file can be (3221225472 bytes, at most " +
             std::to_string(kUidJournalLargest) + ")",
         false},
    };
    for (const ForeignCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Only root can give a file away, so without root these rows are skipped with a printed
        // note and do not fail.
        if (c.otherOwner && ::geteuid() != 0) {
            std::printf("skipped \"%s\": needs root to make a file of another user\n", c.what);
            continue;
        }
        Folder f = makeFolder("uidstate-foreign");
        // The starting point is a state that recovery would accept: an empty record, b announced,
        // and the message in place with matching size and CRC. One of these three files is then
        // altered.
        writeFile(recordPath(f), recordText("", 0));
        writeFile(journalPath(f), journalText(f, "Fb:B"));
        writeFile(f.dir + nameOf('B'), kMessages.at('B').second);
        std::string file = std::string(c.file) == "record"    ? recordPath(f)
                           : std::string(c.file) == "journal" ? journalPath(f)
                                                              : f.dir + nameOf('B');
        if (c.sparse != 0) {
            // Lengthening a file with truncate writes no data, so the 3 GB take up next to no disk
            // space.
            ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(c.sparse)), 0);
        }
        // chmod sets the mode exactly, whereas the mode of a newly created file is narrowed by the
        // umask.
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        }
        UidState state;
        std::string why;
        bool loaded = uidStateLoad(state, f.dir, kServer, kUser, why);
        std::vector<UidSettled> settled;
        // A faulty record or journal already fails the load, and recovery is then not run. The
        // message file is first looked at when recovery settles the F line, so only that row gets
        // past the load.
        bool recovered =
            loaded && uidStateRecover(state, f.dir, f.index, kHost, 1000, settled, why);
        EXPECT_EQ(loaded, std::string(c.file) == "message");
        EXPECT_FALSE(recovered);
        EXPECT_EQ(why, file + c.why);
        EXPECT_EQ(state.foreign, c.foreign);
        // Had recovery accepted the message file, b would be in the record and its line in the
        // index.
        EXPECT_EQ(uidRecordSize(state.filed), 0u); // nothing taken from the file
        EXPECT_FALSE(fileExists(f.index));
        removeTree(f.dir);
    }
}

TEST(UidState, FilesArePrivateHiddenAndPerAccount) {
    // The name has the nine characters of the prefix and sixteen more. The leading dot keeps it
    // out of plain directory listings.
    EXPECT_EQ(uidStateBaseName(kServer, kUser).substr(0, 9), ".quorbel-");
    EXPECT_EQ(uidStateBaseName(kServer, kUser).size(), 25u);
    EXPECT_NE(uidStateBaseName(kServer, kUser), uidStateBaseName(kServer, "bob"));
    // Joined together, both pairs read "abc", so the name must also depend on where the server
    // ends and the user begins.
    EXPECT_NE(uidStateBaseName("ab", "c"), uidStateBaseName("a", "bc"));
    EXPECT_EQ(uidStateBaseName(kServer, kUser), uidStateBaseName(kServer, kUser));

    Folder f = makeFolder("uidstate-files");
    ::umask(0);
    UidState state;
    std::string why;
    ASSERT_TRUE(uidStateLoad(state, f.dir, "pop://h x", "a%b", why)) << why;
    // The commit comes first because it leaves the journal empty: filings noted before it would
    // not be found in the .jnl text compared below.
    ASSERT_TRUE(uidStateCommit(state, {}, why)) << why;
    ASSERT_TRUE(uidStateNoteFiling(state, "u1", "33020E14.pop", 5, 7, why)) << why;
    ASSERT_TRUE(uidStateNoteFiled(state, "u1", "33020E14.pop", 1234, why)) << why;
    uidStateClose(state);
    ::umask(022);
    std::string base = f.dir + uidStateBaseName("pop://h x", "a%b");
    // The account line parts server and user by a blank, so a blank inside either is written as
    // %20. The percent sign is escaped too, as %25, so that a user name containing "%20" cannot be
    // mistaken for one with a blank.
    EXPECT_EQ(readFile(base + ".uid"),
              "quorbel filed messages 1\naccount pop://h%20x a%25b\nend 0\n");
    EXPECT_EQ(readFile(base + ".jnl"), "F u1 33020E14.pop 5 7\nD u1 33020E14.pop 1234\n");
    for (const char* suffix : {".uid", ".jnl"}) {
        struct stat st {};
        EXPECT_EQ(::stat((base + suffix).c_str(), &st), 0) << suffix;
        // With the umask at 0 while the files were made, nothing was masked off for them, so 0600
        // must come from the code that creates them.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
    EXPECT_FALSE(fileExists(base + ".uid.new"));

    // The next pass folds the journal in, keeping the time of filing.
    ASSERT_TRUE(uidStateLoad(state, f.dir, "pop://h x", "a%b", why)) << why;
    // The listing must name u1, or this commit would drop it. The 1234 in the record comes from
    // the journal's D line.
    ASSERT_TRUE(uidStateCommit(state, uidListingOf({"u1"}), why)) << why;
    uidStateClose(state);
    EXPECT_EQ(readFile(base + ".uid"), "quorbel filed messages 1\naccount pop://h%20x a%25b\n"
                                       "u1 1234 33020E14.pop\nend 1\n");
    EXPECT_EQ(readFile(base + ".jnl"), "");
    removeTree(f.dir);
}

TEST(UidState, ChecksumIsCrc32) {
    Folder f = makeFolder("uidstate-crc");
    writeFile(f.dir + "m", "123456789");
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    EXPECT_EQ(uidFileChecksum((f.dir + "m").c_str(), size, crc), 0);
    EXPECT_EQ(size, 9u);
    // 0xCBF43926 is the well-known check value of CRC-32 for the text "123456789". Another variant
    // of the checksum would make the sizes and CRCs in existing journals useless.
    EXPECT_EQ(crc, 0xCBF43926u);
    // Failure is reported as the errno value itself, with 0 for success.
    EXPECT_EQ(uidFileChecksum((f.dir + "none").c_str(), size, crc), ENOENT);
    removeTree(f.dir);
}

// A takeover cut short after the record got its new name: the next one moves the journal that
// stayed behind, so its filings are not lost; a journal whose new name is taken is left alone.
TEST(UidState, TakeOverCutShortIsFinishedByTheNextOne) {
    Folder f = makeFolder("uidstate-takeover");
    // Two spellings of the server give two base names, so the state under the former one would not
    // be found under the new one without a takeover.
    std::string former = f.dir + uidStateBaseName("pop3s://Pop.Example.org", kUser);
    std::string now = f.dir + uidStateBaseName("pop.example.org:995", kUser);
    // The state between the two renames: the record already has its new name and account line,
    // while the journal still has its old name.
    writeFile(now + ".uid", "quorbel filed messages 1\naccount pop.example.org:995 alice\nend 0\n");
    writeFile(former + ".jnl", "D u1 33020E14.pop 1234\n");
    for (const std::string& path : {now + ".uid", former + ".jnl"}) {
        ::chmod(path.c_str(), 0600);
    }
    std::string moved, why;
    bool foreign = false;
    ASSERT_TRUE(uidStateTakeOver(f.dir, "pop3s://Pop.Example.org", "pop.example.org:995", kUser,
                                 moved, why, foreign))
        << why;
    // The path reported is the one the file was moved from, not the one it has now.
    EXPECT_EQ(moved, former + ".jnl");
    EXPECT_FALSE(fileExists(former + ".jnl"));
    UidState state;
    ASSERT_TRUE(uidStateLoad(state, f.dir, "pop.example.org:995", kUser, why)) << why;
    // The load applies the journal's D line to the record in memory, so u1 is there before any
    // recovery or commit.
    EXPECT_TRUE(uidRecordHas(state.filed, "u1"));

    // Both journals there: neither is touched, and nothing is reported as taken over.
    writeFile(former + ".jnl", "D u2 33020E15.pop 1235\n");
    // The new journal name is now taken by the file moved above. Moving the former journal over it
    // would lose the filing of u1.
    ASSERT_TRUE(uidStateTakeOver(f.dir, "pop3s://Pop.Example.org", "pop.example.org:995", kUser,
                                 moved, why, foreign))
        << why;
    // The string still held the path from the first call, so the function must clear it when
    // nothing is moved.
    EXPECT_EQ(moved, "");
    EXPECT_EQ(readFile(former + ".jnl"), "D u2 33020E15.pop 1235\n");
    EXPECT_EQ(readFile(now + ".jnl"), "D u1 33020E14.pop 1234\n");
    removeTree(f.dir);
}

} // namespace
