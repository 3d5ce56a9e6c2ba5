// rebuild/main.cpp — brundel: empties an index file and writes one line per message file found.
#include "msgindex/headerscan.h"
#include "msgindex/indexentry.h"
#include "msgindex/tracelog.h"
#include "platform/dirsearch.h"
#include "platform/stdfds.h"
#include "platform/textfile.h"
#include "suitelimits.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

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

// Scans one found message file and writes its index line.
void indexMessage(TextOut& index, const std::string& path, IndexWriteFailure& failure) {
    IndexEntry* entry = parseMessage(path.c_str());
    if (entry != nullptr) {
        if (writeIndexEntry(nullptr, &index, entry, 0) != 0) {
            noteWriteFailure(failure, errno);
        }
        freeIndexEntry(entry);
        return;
    }
    dbgPrintf("Unable to process file %s\n", path.c_str());
    std::printf("Unable to process file %s\n", path.c_str());
}

// Indexes every file that `argument` finds, in the order of the directory search. Each found
// name replaces the argument's last component, so the path keeps the directory part as typed.
void indexArgument(TextOut& index, const char* argument, IndexWriteFailure& failure) {
    std::string path(argument);
    std::size_t separator = std::string_view(path).find_last_of("/\\");
    std::size_t namePosition = separator == std::string_view::npos ? 0 : separator + 1;

    HDIR handle = HDIR_SYSTEM;
    FILEFINDBUF found{};
    std::uint16_t count = 1;
    std::uint16_t rc =
        DosFindFirst(argument, &handle, FILE_NORMAL, &found, sizeof found, &count, 0);
    while (rc == NO_ERROR) {
        path.resize(namePosition);
        path.append(found.achName, found.cchName);
        indexMessage(index, path, failure);
        count = 1;
        rc = DosFindNext(handle, &found, sizeof found, &count);
    }
    DosFindClose(handle);
}

} // namespace

int main(int argc, char** argv) {
    stdfdsMakeValid();
    if (argc < 3) {
        showUsage();
        return 1;
    }

    dbgFormFileName(argv[0]);
    dbgPrintf("BRUNDEL: Starting as command:\n   ");
    for (int i = 0; i < argc; ++i) {
        dbgPrintf("%s ", argv[i]);
    }
    dbgPrintf("\n");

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
    for (int i = 2; i < argc; ++i) {
        indexArgument(index, argv[i], failure);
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
    return 0;
}
