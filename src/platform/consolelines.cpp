// platform/consolelines.cpp — line streams over descriptors 1 and 2, each line led by its thread's prefix.
#include "platform/consolelines.h"

#include "platform/fdwrite.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

namespace {

struct Stream {
    int fd;
    int slot; // 0 standard output, 1 standard error
};

Stream outStream{STDOUT_FILENO, 0};
Stream errStream{STDERR_FILENO, 1};

std::mutex writeLock; // one line at a time on either descriptor
std::atomic<bool> installed{false};
std::atomic<bool> holdPartial{false};

// What a thread has written of a line not yet sent, for each stream; `midLine` once the line's
// beginning (and its prefix) went out already.
struct Pending {
    std::string text;
    bool midLine = false;
};

thread_local std::string threadPrefix;
thread_local Pending pending[2];

void sendOut(int fd, std::string_view text) {
    std::lock_guard<std::mutex> hold(writeLock);
    writeAll(fd, text.data(), text.size());
}

// Cuts the thread's text of `stream` into its whole lines and sends them; with `flushPartial`
// the rest goes too.
void sendLines(const Stream& stream, bool flushPartial) {
    Pending& p = pending[stream.slot];
    std::string out;
    std::size_t start = 0;
    for (std::size_t end; (end = p.text.find('\n', start)) != std::string::npos; start = end + 1) {
        if (!p.midLine) {
            out += threadPrefix;
        }
        out.append(p.text, start, end + 1 - start);
        p.midLine = false;
    }
    p.text.erase(0, start);
    if (flushPartial && !p.text.empty()) {
        if (!p.midLine) {
            out += threadPrefix;
        }
        out += p.text;
        p.text.clear();
        p.midLine = true;
    }
    if (!out.empty()) {
        sendOut(stream.fd, out);
    }
}

ssize_t writeLines(void* cookie, const char* data, std::size_t size) {
    const Stream& stream = *static_cast<const Stream*>(cookie);
    pending[stream.slot].text.append(data, size);
    sendLines(stream, !holdPartial.load());
    return static_cast<ssize_t>(size); // a failed write loses the line, as a plain stream's does
}

FILE* openLines(Stream& stream) {
    cookie_io_functions_t functions{};
    functions.write = writeLines;
    FILE* file = ::fopencookie(&stream, "w", functions);
    if (file != nullptr) {
        std::setvbuf(file, nullptr, _IONBF, 0); // the lines are gathered here, per thread
    }
    return file;
}

} // namespace

void consoleLinesInstall() {
    if (installed.exchange(true)) {
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* out = openLines(outStream);
    FILE* err = openLines(errStream);
    if (out != nullptr) {
        stdout = out;
    }
    if (err != nullptr) {
        stderr = err;
    }
}

bool consoleLinesShared() {
    return installed.load();
}

void consoleLinesSetPrefix(const std::string& prefix) {
    threadPrefix = prefix;
}

const std::string& consoleLinesPrefix() {
    return threadPrefix;
}

void consoleLinesHoldPartial() {
    holdPartial.store(true);
}

void consoleLinesEndThread() {
    if (!installed.load()) {
        return;
    }
    for (const Stream* stream : {&outStream, &errStream}) {
        Pending& p = pending[stream->slot];
        if (!p.text.empty() || p.midLine) {
            p.text += '\n';
        }
        sendLines(*stream, false);
        p.midLine = false;
    }
}
