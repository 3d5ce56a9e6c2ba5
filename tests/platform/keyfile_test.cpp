// tests/platform/keyfile_test.cpp — the key-file reader: what GLib reads, each group and key with
// the line it stands on, and the first problem of a text named by its line.
#include "platform/keyfile.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

// The groups as "[NAME]@LINE key=value@LINE ...", one group a line.
std::string shown(const std::vector<KeyFileGroup>& groups) {
    // Names, values and line numbers go into one string, so a single comparison catches a wrong
    // line as well as a wrong value. A group without keys leaves just its header.
    std::ostringstream out;
    for (const KeyFileGroup& group : groups) {
        out << "[" << group.name << "]@" << group.line;
        for (const KeyFileEntry& entry : group.entries) {
            out << " " << entry.key << "=" << entry.value << "@" << entry.line;
        }
        out << "\n";
    }
    return out.str();
}

TEST(KeyFile, GroupsAndKeysWithTheirLines) {
    struct Row {
        const char* name;
        std::string text;
        std::string groups;
    };
    // Lines count from 1, with comments and blank lines included. Blanks before a value are
    // dropped and those after it stay, which is why a space stands before "@3" in the row about
    // blanks. The line splits at its first '=', so "k = =v" has the value "=v". In the escapes row
    // "\s" gives a blank, a doubled backslash a single one, and "\t" a tab.
    const Row rows[] = {
        {"empty", "", ""},
        {"comments and blank lines only", "# a\n\n   # b\n", ""},
        {"blanks around the key and before the value",
         "# accounts\n[work]\n  server =  pop3s://x \n\tuser=jdoe\n",
         "[work]@2 server=pop3s://x @3 user=jdoe@4\n"},
        {"CR LF line ends and no end on the last line", "[a]\r\nkeep=true\r\nevery=5",
         "[a]@1 keep=true@2 every=5@3\n"},
        {"the escapes of GLib", "[a]\npassword=\\sp\\\\w\\tx\n",
         "[a]@1 password= p\\w\tx@2\n"},
        {"an empty group between two", "[a]\n[b]\n\n[c]\nk=v\n", "[a]@1\n[b]@2\n[c]@4 k=v@5\n"},
        {"a translated key is a key of its own", "[a]\nserver=x\nserver[de]=y\n",
         "[a]@1 server=x@2 server[de]=y@3\n"},
        {"blanks after the group line", "[a]  \nk = =v\n", "[a]@1 k==v@2\n"},
        {"UTF-8 text", "[Büro]\nuser=jürgen\n", "[Büro]@1 user=jürgen@2\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<KeyFileGroup> groups;
        KeyFileError error;
        // The error is printed only if the parse fails, to name the line that a good text was
        // refused for.
        EXPECT_TRUE(keyFileParse(row.text, groups, error)) << error.line << " " << error.why;
        EXPECT_EQ(shown(groups), row.groups);
    }
}

TEST(KeyFile, TheFirstProblemByItsLine) {
    // The first line is filled in only for a doubled group or key, where it tells where the
    // earlier one stands; otherwise it is 0. The group and key stay empty when the line could not
    // be read as part of a key file.
    struct Row {
        const char* name;
        std::string text;
        KeyFileProblem problem;
        int line;
        int firstLine;
        std::string group;
        std::string key;
    };
    const Row rows[] = {
        {"a line of prose", "[a]\nk=v\nhello there\n[b]\n", KeyFileProblem::notKeyFile, 3, 0, "",
         ""},
        {"a key before any group", "# top\nk=v\n[a]\n", KeyFileProblem::notKeyFile, 2, 0, "", ""},
        {"a group line not closed", "[a]\nk=v\n[b\n", KeyFileProblem::notKeyFile, 3, 0, "", ""},
        {"a bracket in a group name", "[a]\n[b]c]\n", KeyFileProblem::notKeyFile, 2, 0, "", ""},
        {"no key before the =", "[a]\n=v\n", KeyFileProblem::notKeyFile, 2, 0, "", ""},
        {"the first of two bad lines", "[a]\nbad\nworse\n", KeyFileProblem::notKeyFile, 2, 0, "",
         ""},
        {"a NUL byte, and a bad line after it", std::string("[a]\nk=v\0w\nbad\n", 14),
         KeyFileProblem::notKeyFile, 2, 0, "", ""},
        {"a bad line before a NUL", std::string("[a]\nbad\nk=\0\n", 12),
         KeyFileProblem::notKeyFile, 2, 0, "", ""},
        {"a group twice", "[a]\nk=v\n[b]\n[a]\n", KeyFileProblem::groupTwice, 4, 1, "a", ""},
        {"a key twice", "[a]\nk=v\n# again\n k = w\n", KeyFileProblem::keyTwice, 4, 2, "a", "k"},
        {"a value that is not UTF-8", "[a]\nk=v\nuser=j\xfcrgen\n", KeyFileProblem::badValue, 3,
         0, "a", "user"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<KeyFileGroup> groups;
        KeyFileError error;
        EXPECT_FALSE(keyFileParse(row.text, groups, error));
        // Groups read before the bad line are not handed over: a caller gets all of a text or none
        // of it.
        EXPECT_TRUE(groups.empty());
        EXPECT_EQ(error.problem, row.problem);
        EXPECT_EQ(error.line, row.line);
        EXPECT_EQ(error.firstLine, row.firstLine);
        EXPECT_EQ(error.group, row.group);
        EXPECT_EQ(error.key, row.key);
    }
}

// A refused line may hold a password: its words say what is wrong, never what it holds.
TEST(KeyFile, AProblemNeverQuotesItsLine) {
    std::vector<KeyFileGroup> groups;
    KeyFileError error;
    // The line has no '=', so the reader cannot tell a key from a secret in it.
    EXPECT_FALSE(keyFileParse("[a]\npassword hunter2\n", groups, error));
    EXPECT_EQ(error.line, 2);
    // Kept apart from the exact wording below, so this rule is still checked if the wording
    // changes.
    EXPECT_EQ(error.why.find("hunter2"), std::string::npos) << error.why;
    EXPECT_EQ(error.why, "it is neither a [NAME] group line, a key=value line nor a # comment");
}

} // namespace
