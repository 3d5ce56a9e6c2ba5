// quorbel -r killed with SIGKILL at random moments, then run again to the end: no message is
// lost, none is filed half, and only a killed session's messages are filed twice; with a
// server that answers UIDL, none is filed twice.
//
// The moments are drawn from a seeded generator (KILLTEST_SEED overrides the default), so a
// failing round can be run again with the seed the test prints. Three kinds of moment, in turn:
// a delay after the start drawn from the length of an undisturbed run, the moment the server
// has received the k-th command (plus a few microseconds), and the moment the message in flight
// holds a drawn number of bytes of a large message's text. A second test kills it while a group
// of messages is synced in the background (a slow disk made by a preloaded library keeps that
// moment long), or in the steps that follow.
#include "suitelimits.h"
#include "tests/support/filedmail.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int kMessages = 20;
// With more messages than one group, a group closes while texts are still on their way.
constexpr int kGroupMessages = static_cast<int>(kFolderSyncGroup) + 8;
constexpr int kGroupRounds = 8;
constexpr int kSlowSyncMs = 3; // each background sync waits this long: some 100 ms a group
constexpr long kAfterBackgroundMaxUs = 150000; // the kill, after the first background sync
constexpr int kRounds = 30;
constexpr std::uint32_t kDefaultSeed = 20261223;
constexpr std::size_t kLargeMessageBytes = 192 * 1024; // several store blocks: a long RETR
constexpr int kRunTimeoutSeconds = 60;
// USER, PASS, STAT, RETR and DELE for each message, QUIT.
constexpr int kCommandsPerRun = 4 + 2 * kMessages + 1; // UIDL after STAT
constexpr long kCommandDelayMaxUs = 1500; // after the k-th command: up to this much later
constexpr int kSessionEndWaitMs = 5000;   // for the server to see a killed client's end
constexpr int kNoSessionWaitMs = 300;     // the same when the client may not have connected

enum class Trigger { afterDelay, afterCommand, inMessageText, afterBackgroundSync };

const char* triggerName(Trigger t) {
    switch (t) {
    case Trigger::afterDelay:
        return "delay";
    case Trigger::afterCommand:
        return "command";
    case Trigger::inMessageText:
        return "text";
    case Trigger::afterBackgroundSync:
        return "background sync";
    }
    return "?";
}

std::uint32_t seedFromEnvironment() {
    const char* given = std::getenv("KILLTEST_SEED");
    if (given == nullptr || *given == '\0') {
        return kDefaultSeed;
    }
    return static_cast<std::uint32_t>(std::strtoul(given, nullptr, 0));
}

// Message n (1 to 40): a distinct minute, so each has a name of its own; every fourth one is
// large. The body has lines that begin with a dot and a line that is only a dot.
std::string messageText(int n) {
    char head[512];
    std::snprintf(head, sizeof head,
                  "Date: Tue, 12 Mar 2024 10:%02d:00 +0000\n"
                  "From: Sender %d <sender%d@relay.example.org>\n"
                  "To: alice@pop.example.net\n"
                  "Subject: Kill test message %d\n"
                  "Message-ID: <kill.%d@relay.example.org>\n"
                  "\n",
                  n, n, n, n, n);
    std::string text = head;
    std::size_t size = n % 4 == 0 ? kLargeMessageBytes : 600 + static_cast<std::size_t>(n) * 97;
    for (int line = 1; text.size() < size; ++line) {
        if (line % 50 == 7) {
            text += ".a line of message " + std::to_string(n) + " that begins with a dot\n.\n";
        } else {
            text += "Line " + std::to_string(line) + " of message " + std::to_string(n) +
                    ": the quick brown fox jumps over the lazy dog.\n";
        }
    }
    return text + "The end of message " + std::to_string(n) + ".\n";
}

std::string maildropName(int n) {
    char name[16];
    std::snprintf(name, sizeof name, "%02d.txt", n);
    return name;
}

long fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The size of the message file that process `pid` has in flight: an open regular file without
// a name, or with a hidden one, seen through the process's descriptors. -1 when there is none.
long inFlightSize(pid_t pid) {
    std::error_code ec;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : fs::directory_iterator(fds, ec)) {
        struct stat st {};
        std::error_code linkError;
        std::string target = fs::read_symlink(e.path(), linkError).filename().string();
        if (::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            (st.st_nlink == 0 || target.rfind(".quorbel-in-", 0) == 0)) {
            return static_cast<long>(st.st_size);
        }
    }
    return -1;
}

int countLines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The command lines (LF ended, CR dropped) in `bytes`.
std::vector<std::string> commandLines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    if (!bytes.empty() && bytes.back() != '\n' && !lines.empty()) {
        lines.pop_back(); // a command cut short by the kill
    }
    return lines;
}

struct KillMoment {
    Trigger trigger = Trigger::afterDelay;
    long delayUs = 0;   // afterDelay: after the start; afterCommand: after the command;
                        // afterBackgroundSync: after the first sync made in the background
    int command = 0;    // afterCommand: the 1-based command count
    int message = 0;    // inMessageText: the message whose text is being stored
    long textBytes = 0; // inMessageText: bytes the message in flight must hold
};

std::string describe(const KillMoment& m) {
    std::ostringstream s;
    s << triggerName(m.trigger);
    if (m.trigger == Trigger::afterDelay) {
        s << " " << m.delayUs << " us after the start";
    } else if (m.trigger == Trigger::afterCommand) {
        s << " " << m.delayUs << " us after command " << m.command;
    } else if (m.trigger == Trigger::afterBackgroundSync) {
        s << " " << m.delayUs << " us after the first";
    } else {
        s << " at " << m.textBytes << " bytes of message " << m.message;
    }
    return s.str();
}

// A mail directory as a run left it.
struct MailState {
    FiledMail filed;
    std::vector<std::string> otherFiles; // names that are neither "*.pop" nor the index
};

// The parameter: the server answers UIDL, so the record of filed messages is in use.
class KillTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        dir = makeTestDir("k");
        drop = dir + "/drop";
        ::mkdir(drop.c_str(), 0700);
        ::mkdir((dir + "/run").c_str(), 0700);
        for (int n = 1; n <= kGroupMessages; ++n) {
            texts.push_back(messageText(n));
            stored.push_back(crlfText(texts.back()));
        }
        std::vector<std::string> args = {"--maildrop", drop};
        if (!GetParam()) {
            args.push_back("--no-uidl");
        }
        server = startPopServer(dir, args);
        ASSERT_GT(server, 0) << readFile(dir + "/popserver.err");
    }
    void TearDown() override {
        if (server > 0) {
            stopPopServer(server);
        }
        if (!HasFailure()) {
            removeTree(dir);
        }
    }

    void fillMaildrop() {
        for (int n = 1; n <= messages; ++n) {
            writeFile(drop + "/" + maildropName(n), texts[static_cast<std::size_t>(n - 1)]);
        }
    }
    bool onServer(int n) const { return fileExists(drop + "/" + maildropName(n)); }

    // The message number whose stored form is `content`, or 0.
    int messageOf(const std::string& content) const {
        for (int n = 1; n <= messages; ++n) {
            if (stored[static_cast<std::size_t>(n - 1)] == content) {
                return n;
            }
        }
        return 0;
    }

    // With `slowDisk`, the recorder of tests/receive/fsfault.cpp makes each background sync
    // slow and logs it to dir/fs.log.
    ProcessRun quorbelRun(const std::string& mailDir, bool slowDisk = false) const {
        ProcessRun run;
        run.argv = {suiteProgram("quorbel"), "-r", "localhost", "alice", "secret", mailDir,
                    mailDir + ".idx"};
        if (slowDisk) {
            run.env = popserverEnv(dir, {FSFAULT_LIBRARY}); // before socket_wrapper's send
            run.env.push_back("FSFAULT_LOG=" + dir + "/fs.log");
            run.env.push_back("FSFAULT_MODE=slow-sync:" + std::to_string(kSlowSyncMs));
        } else {
            run.env = popserverEnv(dir);
        }
        run.env.push_back("XDG_RUNTIME_DIR=" + dir + "/run");
        run.env.push_back("QUORBEL=" + dir); // no quorbel.dbg there: tracing off
        run.timeoutSeconds = kRunTimeoutSeconds;
        return run;
    }

    MailState mailState(const std::string& mailDir) const {
        MailState state;
        state.filed = readFiledMail(mailDir, mailDir + ".idx");
        for (const auto& e : fs::directory_iterator(mailDir)) {
            std::string name = e.path().filename();
            // Hidden names are the receiver's own: its lock, its record of filed messages.
            if (name[0] != '.' && (name.size() < 4 || name.substr(name.size() - 4) != ".pop")) {
                state.otherFiles.push_back(name);
            }
        }
        return state;
    }

    // The invariant that holds at every moment: every index line whole and naming a file;
    // every file under a permanent name a whole message with at most one index line; no other
    // file left behind, a message in flight least of all; every message on the server or filed
    // with its index line.
    void expectSafe(const MailState& state, const std::string& when) const {
        EXPECT_TRUE(state.filed.strayLines.empty())
            << when << ": a half-written or stray index line: \"" << state.filed.strayLines[0]
            << "\"";
        EXPECT_TRUE(state.otherFiles.empty()) << when << ": a file " << state.otherFiles[0];
        std::set<int> indexed;
        for (const FiledMessage& f : state.filed.messages) {
            int n = messageOf(f.content);
            EXPECT_NE(n, 0) << when << ": " << f.name << " holds no whole message ("
                            << f.content.size() << " bytes)";
            EXPECT_LE(f.indexLines.size(), 1u) << when << ": " << f.name;
            if (n != 0 && !f.indexLines.empty()) {
                indexed.insert(n);
                EXPECT_EQ(f.indexLines[0].size, static_cast<long long>(f.content.size()))
                    << when << ": " << f.name;
            }
        }
        for (int n = 1; n <= messages; ++n) {
            EXPECT_TRUE(onServer(n) || indexed.count(n) != 0)
                << when << ": message " << n << " is neither on the server nor filed";
        }
    }

    // What the first group in the background had come to, told by the recorder's log.
    static std::string groupPhase(const std::string& log) {
        std::size_t background = log.find(" (background)\n");
        std::size_t place = log.find("\nplace ", background);
        if (place == std::string::npos) {
            return "group syncing in the background";
        }
        std::size_t lastPlace = log.rfind("\nplace ");
        if (log.find("\nsync-dir ", lastPlace) == std::string::npos) {
            return "group being named";
        }
        return "after a group's folder sync";
    }

    // Starts quorbel -r, kills it at `moment` unless it ends first, and returns the phase that
    // the kill hit, told by the server's record and the message in flight.
    std::string killRun(const std::string& mailDir, const KillMoment& moment) {
        std::string record = dir + "/received.bin";
        long recordStart = std::max(0L, fileSize(record));
        std::string retrLine = "retr " + std::to_string(moment.message);
        int sessionsBefore = countLines(popserverSessions(dir));

        const bool slowDisk = moment.trigger == Trigger::afterBackgroundSync;
        std::string fsLog = dir + "/fs.log";
        ::unlink(fsLog.c_str());
        pid_t pid =
            startProcess(quorbelRun(mailDir, slowDisk), dir + "/kill.out", dir + "/kill.err");
        if (pid <= 0) {
            ADD_FAILURE() << "quorbel could not be started";
            return "not started";
        }
        auto start = std::chrono::steady_clock::now();
        auto deadline = start + std::chrono::seconds(kRunTimeoutSeconds);
        auto sinceStartUs = [&] {
            return std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - start)
                .count();
        };
        long seenSize = recordStart;
        std::vector<std::string> sessionLines;
        long commandSeenAtUs = -1;
        long backgroundSeenAtUs = -1;
        long inFlightAtKill = -1;
        bool ended = false;
        int status = 0;
        for (;;) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            long now = sinceStartUs();
            bool fire = false;
            if (moment.trigger == Trigger::afterDelay) {
                fire = now >= moment.delayUs;
            } else if (moment.trigger == Trigger::afterBackgroundSync) {
                if (backgroundSeenAtUs < 0 &&
                    readFile(fsLog).find(" (background)\n") != std::string::npos) {
                    backgroundSeenAtUs = now;
                }
                fire = backgroundSeenAtUs >= 0 && now - backgroundSeenAtUs >= moment.delayUs;
            } else {
                long size = fileSize(record);
                if (size != seenSize) {
                    seenSize = size;
                    sessionLines = commandLines(
                        readFile(record).substr(static_cast<std::size_t>(recordStart)));
                }
                if (moment.trigger == Trigger::afterCommand) {
                    if (commandSeenAtUs < 0 &&
                        static_cast<int>(sessionLines.size()) >= moment.command) {
                        commandSeenAtUs = now;
                    }
                    fire = commandSeenAtUs >= 0 && now - commandSeenAtUs >= moment.delayUs;
                } else {
                    // While this message's text is being stored; at the latest once the
                    // client has gone past it.
                    bool retrSeen = std::find(sessionLines.begin(), sessionLines.end(), retrLine) !=
                                    sessionLines.end();
                    fire = retrSeen && (sessionLines.back() != retrLine ||
                                        inFlightSize(pid) >= moment.textBytes);
                }
            }
            bool hung = std::chrono::steady_clock::now() > deadline;
            EXPECT_FALSE(hung) << "quorbel neither ended nor reached " << describe(moment);
            if (fire || hung) {
                inFlightAtKill = inFlightSize(pid);
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }

        if (ended) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "quorbel ended by itself with status " << status << ": "
                << readFile(dir + "/kill.err");
            return "ended before the kill";
        }
        if (slowDisk) {
            return groupPhase(readFile(fsLog));
        }
        // The phase: the last command the client sent before it died. Once the server has
        // ended the session it has read all of them; a client killed before it connected
        // leaves no session.
        auto deadlineForSession =
            std::chrono::steady_clock::now() +
            std::chrono::milliseconds(fileSize(record) > recordStart ? kSessionEndWaitMs
                                                                     : kNoSessionWaitMs);
        while (countLines(popserverSessions(dir)) == sessionsBefore &&
               std::chrono::steady_clock::now() < deadlineForSession) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        long size = fileSize(record);
        std::vector<std::string> lines =
            size > recordStart
                ? commandLines(readFile(record).substr(static_cast<std::size_t>(recordStart)))
                : std::vector<std::string>{};
        if (lines.empty()) {
            return "before the first command";
        }
        std::string last = lines.back();
        std::string verb = last.substr(0, last.find(' '));
        if (verb == "user" || verb == "pass") {
            return "login";
        }
        if (verb == "stat" || verb == "uidl") {
            return "STAT and UIDL";
        }
        if (verb == "retr") {
            int n = std::atoi(last.c_str() + 5);
            long have = inFlightAtKill;
            long whole = n >= 1 && n <= messages
                             ? static_cast<long>(stored[static_cast<std::size_t>(n - 1)].size())
                             : 0;
            if (have >= 0 && have < whole) {
                return "RETR, text partly stored";
            }
            return "RETR, text whole: filing";
        }
        if (verb == "dele") {
            return "DELE";
        }
        if (verb == "quit") {
            return "QUIT";
        }
        return "after \"" + verb + "\"";
    }

    // One round: a fresh maildrop into the mail folder PREFIX-NN, quorbel killed at `moment`,
    // what the kill left and what the run to the end makes of it checked. Returns the phase of
    // the dialogue the kill hit.
    std::string killRound(const char* prefix, int round, std::uint32_t seed,
                          const KillMoment& moment) {
        char name[32];
        std::snprintf(name, sizeof name, "/%s-%02d", prefix, round);
        std::string mailDir = dir + name;
        ::mkdir(mailDir.c_str(), 0700);
        fillMaildrop();
        std::string when = "round " + std::to_string(round) + " (seed " + std::to_string(seed) +
                           ", " + describe(moment) + ")";
        std::string phase = killRun(mailDir, moment);
        MailState afterKill = mailState(mailDir);
        expectSafe(afterKill, when + ", after the kill in phase \"" + phase + "\"");
        finishAndCheck(mailDir, afterKill, when);
        return phase;
    }

    static void printPhases(const std::map<std::string, int>& phases) {
        std::printf("phases the kills hit:\n");
        for (const auto& [phase, count] : phases) {
            std::printf("  %-28s %d\n", phase.c_str(), count);
        }
    }

    // Runs quorbel again to the end after a kill that left `afterKill`, and checks that every
    // message is filed and deleted, and filed twice only where the rules allow.
    void finishAndCheck(const std::string& mailDir, const MailState& afterKill,
                        const std::string& when) {
        const bool uidl = GetParam();
        std::set<std::string> namesAtKill;
        std::set<std::string> unindexedAtKill;
        for (const FiledMessage& f : afterKill.filed.messages) {
            namesAtKill.insert(f.name);
            if (f.indexLines.empty()) {
                unindexedAtKill.insert(f.name);
            }
        }

        ProcessResult rest = runProcess(quorbelRun(mailDir));
        ASSERT_EQ(rest.exitCode, 0) << when << ": " << rest.err;
        MailState end = mailState(mailDir);
        expectSafe(end, when + ", after the run to the end");
        std::map<int, int> copies;
        for (const FiledMessage& f : end.filed.messages) {
            int n = messageOf(f.content);
            ++copies[n];
            if (namesAtKill.count(f.name) == 0 || uidl) {
                // Filed by the run to the end: once, with its index line; with the record, one
                // the killed session left unindexed has its index line by now too.
                EXPECT_EQ(f.indexLines.size(), 1u) << when << ": " << f.name;
            } else if (f.indexLines.empty()) {
                // Only the killed session may leave a message without its index line, and the
                // next run files that message again.
                EXPECT_EQ(unindexedAtKill.count(f.name), 1u) << when << ": " << f.name;
            }
        }
        for (int n = 1; n <= messages; ++n) {
            EXPECT_FALSE(onServer(n)) << when << ": message " << n << " is still on the server";
            int filedAtKill = 0;
            for (const FiledMessage& f : afterKill.filed.messages) {
                filedAtKill += messageOf(f.content) == n ? 1 : 0;
            }
            // A second copy only where the killed session had filed the message already.
            EXPECT_GE(copies[n], 1) << when << ": message " << n;
            // Never with the record of filed messages.
            EXPECT_LE(copies[n], uidl ? 1 : filedAtKill + 1) << when << ": message " << n;
        }
    }

    std::string dir, drop;
    int messages = kMessages; // in the maildrop of each round
    std::vector<std::string> texts, stored;
    pid_t server = -1;
};

TEST_P(KillTest, KilledAtRandomMomentsLosesNothingAndFilesNothingHalf) {
    const std::uint32_t seed = seedFromEnvironment();
    std::printf("kill test seed %u (set KILLTEST_SEED to repeat a run)\n", seed);
    std::mt19937 random(seed);

    // An undisturbed run first: all 20 filed, and its length for the delay-based moments.
    fillMaildrop();
    std::string firstDir = dir + "/mail-00";
    ::mkdir(firstDir.c_str(), 0700);
    auto started = std::chrono::steady_clock::now();
    ProcessResult whole = runProcess(quorbelRun(firstDir));
    long runUs = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    MailState first = mailState(firstDir);
    expectSafe(first, "undisturbed run");
    ASSERT_EQ(first.filed.messages.size(), static_cast<std::size_t>(kMessages));
    std::printf("undisturbed run: %ld us\n", runUs);

    std::uniform_int_distribution<long> delayAfterStart(0, runUs);
    std::uniform_int_distribution<long> delayAfterCommand(0, kCommandDelayMaxUs);
    // The command-count moments are spread over the dialogue: the n-th such round draws from
    // the n-th tenth of the commands, so the login, STAT, RETR, DELE and QUIT all get theirs.
    constexpr int kCommandRounds = kRounds / 3;
    int commandRound = 0;
    std::uniform_int_distribution<int> largeMessage(1, kMessages / 4);
    std::uniform_int_distribution<long> textBytes(1, static_cast<long>(kLargeMessageBytes) - 1);

    std::map<std::string, int> phases;
    for (int round = 1; round <= kRounds; ++round) {
        KillMoment moment;
        moment.trigger = static_cast<Trigger>(round % 3);
        if (moment.trigger == Trigger::afterDelay) {
            moment.delayUs = delayAfterStart(random);
        } else if (moment.trigger == Trigger::afterCommand) {
            int lowest = 1 + commandRound * kCommandsPerRun / kCommandRounds;
            int highest = (commandRound + 1) * kCommandsPerRun / kCommandRounds;
            ++commandRound;
            moment.command = std::uniform_int_distribution<int>(lowest, highest)(random);
            moment.delayUs = delayAfterCommand(random);
        } else {
            moment.message = 4 * largeMessage(random);
            moment.textBytes = textBytes(random);
        }
        ++phases[killRound("mail", round, seed, moment)];
        if (HasFailure()) {
            break;
        }
    }
    printPhases(phases);
    // The moments are meant to land all over the dialogue, the middle of a message's text too.
    EXPECT_GE(phases.size(), 3u);
    EXPECT_GT(phases["RETR, text partly stored"], 0);
}

// A group closed while the next texts arrive has its syncs made in the background: a kill then,
// while its names are given, or after, loses nothing and files nothing twice where the record
// is in use.
TEST_P(KillTest, KilledWhileAGroupIsSyncedInTheBackgroundLosesNothing) {
    messages = kGroupMessages;
    const std::uint32_t seed = seedFromEnvironment();
    std::printf("kill test seed %u (set KILLTEST_SEED to repeat a run)\n", seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay(0, kAfterBackgroundMaxUs);
    std::map<std::string, int> phases;
    int killed = 0;
    for (int round = 1; round <= kGroupRounds; ++round) {
        KillMoment moment;
        moment.trigger = Trigger::afterBackgroundSync;
        // The first round kills at once, inside the group's syncs.
        moment.delayUs = round == 1 ? 0 : delay(random);
        std::string phase = killRound("group", round, seed, moment);
        ++phases[phase];
        killed += phase != "ended before the kill" ? 1 : 0;
        if (HasFailure()) {
            break;
        }
    }
    printPhases(phases);
    EXPECT_GT(killed, 0) << "every run ended before its kill: nothing was tested";
}

INSTANTIATE_TEST_SUITE_P(Server, KillTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "WithUidl" : "WithoutUidl";
                         });

} // namespace
