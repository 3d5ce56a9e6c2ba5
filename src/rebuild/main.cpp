// rebuild/main.cpp — brundel: empties an index file and writes one line per message file found.
#include "msgindex/headerscan.h"
#include "msgindex/indexentry.h"
#include "platform/dirsearch.h"
#include "platform/stdfds.h"
#include "platform/termtext.h"
#include "platform/textfile.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr const char* kVersionLine = "brundel (Vorlane POP Interface) " SUITE_VERSION "\n";

void showUsage() {
    std::fputs("Brundel: Vorlane Index Builder v1.0 Beta, by the Vorlane POP team\n"
               "Usage: brundel index_filename message_filename[s]\n"
               "\n"
               "Warning: Using this utility to rebuild an existing index may result in the\n"
               "loss of index file information, such as marked or read status of messages.\n",
               stdout);
}

// The first failed write to the index (a full disk, say), kept so the run can say so at its end.
struct IndexWriteFailure {
    bool failed = false;
    int error = 0;
};

void noteWriteFailure(IndexWriteFailure& failure, int error) {
    if (!failure.failed) {
        failure.failed = true;
        failure.error = error;
    }
}

// True when the pattern finds at least one file, as the indexing will look for them.
bool patternMatches(const char* pattern) {
    HDIR handle = HDIR_SYSTEM;
    FILEFINDBUF found{};
    std::uint16_t count = 1;
    std::uint16_t rc = DosFindFirst(pattern, &handle, FILE_NORMAL, &found, sizeof found, &count, 0);
    DosFindClose(handle);
    return rc == NO_ERROR;
}

// Writes the index line of one scanned file, or says that it could not be indexed; `indexed`
// counts the lines written.
void writeResult(TextOut& index, const std::string& path, IndexEntryPtr entry,
                 IndexWriteFailure& failure, std::size_t& indexed) {
    if (entry != nullptr) {
        // A stream's failure has no words of its own: the run says it at its end.
        if (IndexError lost = writeIndexEntry(nullptr, &index, entry.get(), 0)) {
            noteWriteFailure(failure, lost.number);
        } else {
            ++indexed;
        }
        return;
    }
    dbgPrintf("Unable to process file %s\n", path.c_str());
    std::printf("Unable to process file %s\n", path.c_str());
}

// One found file of a batch: scanned by any thread, written in the order it was found.
struct ScanSlot {
    std::string path;
    std::size_t namePosition = 0; // where the found name begins in `path`
    bool indexed = false;         // else it could not be processed
    std::string line;             // its index line
    std::string why;              // what the scan has to say on standard error
    std::atomic<int> ready{0};    // 1 once scanned: an int, which waits on the futex itself
};

// The files found so far, waiting to be scanned and indexed in the order of the search.
struct Rebuild {
    TextOut& index;
    IndexWriteFailure& failure;
    unsigned threads = 1; // 1: every file scanned and written in turn, trace lines and all
    std::vector<std::string> found;
    std::size_t namePosition = 0; // where the found names begin in their paths
    int dirFd = AT_FDCWD;         // the directory they were found in, when it could be opened
    std::size_t indexed = 0;      // index lines written
};

// Scans and indexes the files found so far. With several threads each takes the next file not
// yet taken, while this thread writes the results in the order of the search as they come, so
// the index holds the same lines in the same order as a scan of one file after another; what
// a scan says on standard error also comes in that order, before the file's own line.
void indexFound(Rebuild& rebuild) {
    if (rebuild.threads <= 1) {
        for (const std::string& path : rebuild.found) {
            std::string why;
            IndexEntryPtr entry(parseMessage(path.c_str(), why));
            std::fputs(why.c_str(), stderr);
            writeResult(rebuild.index, path, std::move(entry), rebuild.failure, rebuild.indexed);
        }
        rebuild.found.clear();
        return;
    }
    std::vector<ScanSlot> slots(rebuild.found.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        slots[i].path = std::move(rebuild.found[i]);
        slots[i].namePosition = rebuild.namePosition;
    }
    int dirFd = rebuild.dirFd;
    rebuild.found.clear();
    std::atomic<std::size_t> nextSlot{0};
    auto scanSlots = [&slots, &nextSlot, dirFd] {
        for (std::size_t i = nextSlot++; i < slots.size(); i = nextSlot++) {
            // The line is made here too: only the writing is left to the one writer.
            const std::string& path = slots[i].path;
            IndexEntryPtr entry = parseMessageQuietlyAt(
                dirFd, path.c_str() + (dirFd == AT_FDCWD ? 0 : slots[i].namePosition), path.c_str(),
                slots[i].why);
            if (entry != nullptr) {
                slots[i].indexed = true;
                slots[i].line = formatIndexLine(*entry, 0);
            }
            slots[i].ready.store(1, std::memory_order_release);
            slots[i].ready.notify_one();
        }
    };
    std::vector<std::thread> pool;
    unsigned workers = static_cast<unsigned>(std::min<std::size_t>(rebuild.threads, slots.size()));
    for (unsigned t = 0; t < workers; ++t) {
        pool.emplace_back(scanSlots);
    }
    for (ScanSlot& slot : slots) {
        slot.ready.wait(0, std::memory_order_acquire);
        std::fputs(slot.why.c_str(), stderr);
        if (slot.indexed) {
            // The trace is off here: writeIndexEntry would add nothing but its trace lines.
            if (textWrite(rebuild.index, slot.line) != 0) {
                noteWriteFailure(rebuild.failure, errno);
            } else {
                ++rebuild.indexed;
            }
            continue;
        }
        writeResult(rebuild.index, slot.path, nullptr, rebuild.failure, rebuild.indexed);
        std::fflush(stdout); // the line stays before what the next file says on stderr
    }
    for (std::thread& worker : pool) {
        worker.join();
    }
}

// Indexes every file that `argument` finds, in the order of the directory search. Each found
// name replaces the argument's last component, so the path keeps the directory part as typed.
void indexArgument(Rebuild& rebuild, const char* argument) {
    std::string path(argument);
    std::size_t separator = std::string_view(path).find_last_of("/\\");
    std::size_t namePosition = separator == std::string_view::npos ? 0 : separator + 1;

    // The scanning threads open each file in this directory, not by its whole path.
    rebuild.namePosition = namePosition;
    rebuild.dirFd = AT_FDCWD;
    if (rebuild.threads > 1 && namePosition > 0) {
        std::string dir = path.substr(0, namePosition);
        rebuild.dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (rebuild.dirFd < 0) {
            rebuild.dirFd = AT_FDCWD;
        }
    }

    HDIR handle = HDIR_SYSTEM;
    FILEFINDBUF found{};
    std::uint16_t count = 1;
    std::uint16_t rc =
        DosFindFirst(argument, &handle, FILE_NORMAL, &found, sizeof found, &count, 0);
    while (rc == NO_ERROR) {
        path.resize(namePosition);
        path.append(found.achName, found.cchName);
        rebuild.found.push_back(path);
        if (rebuild.found.size() >= (rebuild.threads <= 1 ? 1 : kRebuildBatch)) {
            indexFound(rebuild);
        }
        count = 1;
        rc = DosFindNext(handle, &found, sizeof found, &count);
    }
    DosFindClose(handle);
    indexFound(rebuild);
    if (rebuild.dirFd != AT_FDCWD) {
        ::close(rebuild.dirFd);
        rebuild.dirFd = AT_FDCWD;
    }
}

// Threads for the scans: one for each core this process may run on, unless the trace is on
// (the trace lines of one file must stay together and in order).
unsigned scanThreads() {
    if (dbgBuiltIn && dbgEnabled != 0) {
        return 1;
    }
    cpu_set_t cores;
    CPU_ZERO(&cores);
    int usable = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
    return std::clamp(static_cast<unsigned>(usable), 1u, kRebuildThreadsMost);
}

} // namespace

int main(int argc, char** argv) {
    stdfdsMakeValid();
    std::string_view first = argc > 1 ? argv[1] : "";
    if (argc == 2 && (first == "--help" || first == "--version")) {
        if (first == "--help") {
            showUsage();
        } else {
            std::fputs(kVersionLine, stdout);
        }
        return 0;
    }
    if (argc < 3) {
        std::fputs("brundel: give the index file and at least one message file pattern\n", stderr);
        showUsage();
        return 1;
    }

    // The trace log says nothing itself: a refused trace file is said here, on standard error.
    dbgSayRefusalWith([](std::string_view words) {
        std::fwrite(words.data(), 1, words.size(), stderr);
    });
    dbgFormFileName(argv[0]);
    dbgPrintf("BRUNDEL: Starting as command:\n   ");
    for (int i = 0; i < argc; ++i) {
        dbgPrintf("%s ", argv[i]);
    }
    dbgPrintf("\n");

    // A pattern that finds nothing is most likely mistyped: emptying the index for it would
    // lose every line of the messages it was meant to find.
    for (int i = 2; i < argc; ++i) {
        if (!patternMatches(argv[i])) {
            dbgPrintf("No file matches %s - index file %s left as it was\n", argv[i], argv[1]);
            std::fprintf(stderr,
                         "brundel: no file matches %s - the index file %s is left as it was; "
                         "check the pattern (quote it, as in \"$HOME/Mail/*.pop\")\n",
                         termShown(argv[i]).c_str(), termShown(argv[1]).c_str());
            return 1;
        }
    }

    // Emptied now, before any message is looked at. Every later write lands at the file's
    // current end, so lines that a receiving quorbel appends meanwhile are never overwritten.
    TextOut index;
    if (!textOpenOut(index, argv[1], true, kIndexFileMode)) {
        int error = errno;
        dbgPrintf("Unable to open index file %s\n", argv[1]);
        std::fprintf(stderr, "Unable to open index file %s : %s\n", argv[1], std::strerror(error));
        return 1;
    }
    // Lines go out in batches: a write per line would cost as much as reading the messages.
    index.batched = true;

    IndexWriteFailure failure;
    Rebuild rebuild{index, failure, scanThreads(), {}, 0, AT_FDCWD, 0};
    for (int i = 2; i < argc; ++i) {
        indexArgument(rebuild, argv[i]);
    }
    if (int closeError = textCloseOut(index); closeError != 0) {
        noteWriteFailure(failure, closeError);
    }
    // An index that lost lines must not pass for a rebuilt one: the run goes on to the end,
    // then says so and fails.
    if (failure.failed) {
        dbgPrintf("Unable to write index file %s\n", argv[1]);
        std::fprintf(stderr, "Unable to write index file %s : %s\n", argv[1],
                     std::strerror(failure.error));
        return 1;
    }
    // A completed run succeeds whatever it found; rejected files were reported one by one.
    std::printf("Indexed %zu file%s into %s\n", rebuild.indexed, rebuild.indexed == 1 ? "" : "s",
                termShown(argv[1]).c_str());
    return 0;
}
