// Fuzz target: the header scanner on arbitrary message file contents, and the index line made
// from what it found.
#include "msgindex/headerscan.h"
#include "msgindex/indexentry.h"
#include "tests/fuzz/fuzzsupport.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Every fixed field must hold its terminator within its width, whatever the header said.
void checkFixedFields(const IndexEntry& e) {
    const char* fields[] = {e.touser, e.tonode, e.fromuser, e.fromnode, e.filename};
    for (const char* f : fields) {
        if (::memchr(f, '\0', 9) == nullptr) {
            std::abort();
        }
    }
    if (::memchr(e.filetype, '\0', 4) == nullptr) {
        std::abort();
    }
}

// The cut lengths of the owned texts.
void checkTextLimits(const IndexEntry& e) {
    struct Limit {
        const char* text;
        std::size_t max;
    };
    const Limit limits[] = {{e.subject, 40}, {e.reference, 35}, {e.toname, 35},
                            {e.toaddr, 60},  {e.fromname, 35},  {e.fromaddr, 60}};
    for (const Limit& l : limits) {
        if (l.text != nullptr && std::strlen(l.text) > l.max) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzSilenceStdout();
    fuzzTraceToSink();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzzScratchDir() + "/33020E14.pop";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    ::close(fd);

    std::string fileWhy;
    IndexEntry* entry = parseMessage(path.c_str(), fileWhy);
    // The same bytes scanned as they are stored, in pieces whose size the first byte picks,
    // give the same entry (or the same words of a rejection) as the file read back.
    HeaderScan scan;
    if (!headerScanBegin(scan)) {
        std::abort();
    }
    std::size_t piece = size == 0 ? 1 : 1 + data[0] % 97;
    for (std::size_t at = 0; at < size; at += piece) {
        headerScanFeed(scan, std::string_view(reinterpret_cast<const char*>(data) + at,
                                              std::min(piece, size - at)));
    }
    std::string why;
    IndexEntry* streamed = headerScanFinish(scan, path.c_str(), static_cast<long long>(size), why);
    if ((entry == nullptr) != (streamed == nullptr) || why != fileWhy ||
        (entry != nullptr && formatIndexLine(*entry, 0) != formatIndexLine(*streamed, 0))) {
        std::abort();
    }
    freeIndexEntry(streamed);
    if (entry != nullptr) {
        checkFixedFields(*entry);
        checkTextLimits(*entry);
        for (std::int16_t type : {std::int16_t{0}, std::int16_t{1}, std::int16_t{2}}) {
            std::string line = formatIndexLine(*entry, type);
            if (line.empty() || line.back() != '\n') {
                std::abort();
            }
        }
        freeIndexEntry(entry);
    }
    return 0;
}
