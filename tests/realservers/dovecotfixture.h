// tests/realservers/dovecotfixture.h — the folder of one Dovecot test: the server started in it, the
// mail directory and index quorbel files into, a lock folder of the test's own; and a variant
// that keeps the messages it delivered, with the checks on where each one ended up.
#pragma once

#include "tests/realservers/dovecotserver.h"
#include "tests/realservers/mailbox.h"
#include "tests/support/filedmail.h"
#include "tests/support/process.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <vector>

class DovecotFolder : public ::testing::Test {
  protected:
    // `prefix` names the test folder; `traced` turns quorbel's trace on before the server starts.
    explicit DovecotFolder(std::string folderPrefix, bool traceOnStart = false)
        : prefix(std::move(folderPrefix)), traced(traceOnStart) {}

    void SetUp() override {
        std::string reason = dovecotUnavailableReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        dir = makeTestDir(prefix);
        mailDir = dir + "/mail";
        indexPath = dir + "/mail.idx";
        std::filesystem::create_directories(mailDir);
        // A lock folder of the test's own: a run never waits for another test's quorbel.
        std::filesystem::create_directories(dir + "/run");
        ::chmod((dir + "/run").c_str(), 0700);
        if (traced) {
            traceOn(dir);
        }
        ASSERT_EQ(startDovecot(server, dir), "");
    }
    void TearDown() override { stopDovecot(server); }

    // The environment of a quorbel run in this folder.
    std::vector<std::string> quorbelEnv() const {
        return {"QUORBEL=" + dir, "XDG_RUNTIME_DIR=" + dir + "/run"};
    }

    std::string prefix;
    bool traced;
    DovecotServer server;
    std::string dir, mailDir, indexPath;
};

// A Dovecot folder that keeps each message it delivers, by serial, to find it again on the
// server and in the mail directory.
class DovecotBox : public DovecotFolder {
  protected:
    using DovecotFolder::DovecotFolder;

    void deliver(const MailboxMessage& m, int serial) {
        box[serial] = m;
        deliverToDovecot(server, m.text);
    }

    // The serials of the delivered messages the server still holds.
    std::vector<int> onServer() const {
        std::vector<int> serials;
        for (const std::string& text : dovecotMailbox(server)) {
            for (const auto& [serial, m] : box) {
                if (text == m.text) {
                    serials.push_back(serial);
                }
            }
        }
        std::sort(serials.begin(), serials.end());
        return serials;
    }

    // How many files of the mail directory hold each delivered message; each file with exactly
    // one index line, and none a message that was never delivered whole.
    std::map<int, int> filedCopies() const {
        FiledMail filed = readFiledMail(mailDir, indexPath);
        EXPECT_TRUE(filed.strayLines.empty());
        std::map<int, std::string> stored; // each delivered text as the suite stores it, made
                                           // once: hundreds of large ones are compared
        for (const auto& [serial, m] : box) {
            stored[serial] = crlfText(m.text);
        }
        std::map<int, int> copies;
        for (const FiledMessage& f : filed.messages) {
            bool known = false;
            for (const auto& [serial, text] : stored) {
                if (f.content == text) {
                    ++copies[serial];
                    known = true;
                    EXPECT_EQ(f.indexLines.size(), 1u) << f.name;
                }
            }
            EXPECT_TRUE(known) << "a filed message that was never delivered whole: " << f.name;
        }
        return copies;
    }

    std::map<int, MailboxMessage> box;
};
