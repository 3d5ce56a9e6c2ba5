// tests/platform/trustedfile_test.cpp — which files are trusted and read, and which refused
// (a FIFO without waiting for a writer).
#include "platform/trustedfile.h"
#include "tests/support/process.h"

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every row puts a different thing at the same path and reads it with a limit of 100, then checks
// the verdict, its wording and what is left in the text. Only the rows without a problem may
// deliver "PEM"; the 101 bytes of one row are just past the limit.
TEST(TrustedFile, WhatIsReadAndWhatIsRefused) {
    std::string dir = makeTestDir("trusted");
    const std::string path = dir + "/ca.pem";
    struct Row {
        const char* name;
        std::function<void()> make;
        TrustedFileProblem problem;
        std::string words;
    };
    const Row rows[] = {
        {"a file of the user's own", [&] { writeFile(path, "PEM"); }, TrustedFileProblem::none, ""},
        {"readable by all, written by its owner",
         [&] {
             writeFile(path, "PEM");
             ::chmod(path.c_str(), 0644);
         },
         TrustedFileProblem::none, ""},
        {"a FIFO nobody writes", [&] { ::mkfifo(path.c_str(), 0600); },
         TrustedFileProblem::notRegular, "not a regular file"},
        {"a folder", [&] { ::mkdir(path.c_str(), 0700); }, TrustedFileProblem::notRegular,
         "not a regular file"},
        {"group may write",
         [&] {
             // 0620 adds the group's write bit to an owner-only file; chmod sets it whatever the
             // umask is.
             writeFile(path, "PEM");
             ::chmod(path.c_str(), 0620);
         },
         TrustedFileProblem::othersWrite, "writable by others"},
        {"empty", [&] { writeFile(path, ""); }, TrustedFileProblem::empty, "empty"},
        {"longer than the limit", [&] { writeFile(path, std::string(101, 'x')); },
         TrustedFileProblem::tooLarge, "too large for a file of certificates"},
        {"missing", [] {}, TrustedFileProblem::cannotOpen, "No such file or directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // mkfifo and mkdir fail on a path that exists, so what the last row made has to go first.
        removeTree(path);
        row.make();
        // Not empty at the start, so that a refusal must clear it: left alone, it would fail the
        // last check.
        std::string text = "left over";
        int error = 0;
        EXPECT_EQ(trustedFileRead(path, 100, text, error), row.problem);
        // The "missing" row expects the system's words for ENOENT, so the read has to hand that
        // number back in `error`.
        EXPECT_EQ(trustedFileProblemText(row.problem, error), row.words);
        EXPECT_EQ(text, row.problem == TrustedFileProblem::none ? "PEM" : "");
    }
    if (::geteuid() == 0) {
        // Root may give a file away: one of another user is refused, one of root's is not.
        writeFile(path, "PEM");
        ::chmod(path.c_str(), 0644);
        std::string text;
        int error = 0;
        EXPECT_EQ(trustedFileRead(path, 100, text, error), TrustedFileProblem::none);
        // Only the owner changes between the two reads, the mode stays 0644, so the new verdict
        // can come from nothing else.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        EXPECT_EQ(trustedFileRead(path, 100, text, error), TrustedFileProblem::othersOwn);
    }
    removeTree(dir);
}

} // namespace
