// tests/msgindex/indexdriver.cpp — a small program that drives the index writer and the trace
// log as quorbel and brundel do, so tests can compare builds and run it under a faked clock.
//
//   indexdriver path FILE     append the sample entry to FILE by path
//   indexdriver stream FILE   open FILE as a stream, append the sample entry twice through it
//   indexdriver none          neither stream nor path
//   indexdriver trace TAG N   N trace lines of TAG, each long enough to need the heap
// It places the trace file by QUORBEL or beside itself, prints each result on standard output
// (and with "timed" before the mode also the milliseconds the call took), and says on standard
// error what the writer and the trace log hand back, as the programs do.
#include "msgindex/indexentry.h"
#include "tests/msgindex/workedexample.h"
#include "trace/tracelog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

long nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// What a failed append hands back, said as the programs say it.
int said(const IndexError& error) {
    std::fputs(error.words.c_str(), stderr);
    return error ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    dbgSayRefusalWith([](std::string_view words) {
        std::fwrite(words.data(), 1, words.size(), stderr);
    });
    dbgFormFileName(argv[0]);
    int first = 1;
    bool timed = argc > 1 && std::strcmp(argv[1], "timed") == 0;
    if (timed) {
        ++first;
    }
    if (argc <= first) {
        return 2;
    }
    std::string mode = argv[first];
    const char* arg = argc > first + 1 ? argv[first + 1] : nullptr;

    if (mode == "trace" && arg != nullptr && argc > first + 2) {
        std::string body(3000, arg[0]);
        for (int i = 0, n = std::atoi(argv[first + 2]); i < n; ++i) {
            dbgPrintf("%s %d\n", body.c_str(), i);
        }
        return 0;
    }

    IndexEntry* entry = workedExample();
    long start = nowMs();
    int result = 0;
    if (mode == "path" && arg != nullptr) {
        result = said(writeIndexEntry(arg, nullptr, entry, 0));
    } else if (mode == "stream" && arg != nullptr) {
        TextOut out;
        if (!textOpenOut(out, arg, true, 0666)) {
            return 2;
        }
        result = said(writeIndexEntry(nullptr, &out, entry, 0));
        result += said(writeIndexEntry(nullptr, &out, entry, 1));
        textCloseOut(out);
    } else if (mode == "none") {
        result = said(writeIndexEntry(nullptr, nullptr, entry, 0));
    } else {
        return 2;
    }
    long elapsed = nowMs() - start;
    freeIndexEntry(entry);
    std::printf("result %d\n", result);
    if (timed) {
        std::printf("elapsed %ld\n", elapsed);
    }
    return 0;
}
