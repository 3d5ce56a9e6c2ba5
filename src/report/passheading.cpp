// report/passheading.cpp — the pass's date line, held back under --quiet.
#include "report/passheading.h"

#include <cstdio>

namespace {

// Each thread's own: accounts served side by side head their own passes.
thread_local std::string waiting;
thread_local bool isWaiting = false;

} // namespace

void passHeadingBegin(const std::string& line, bool deferred) {
    waiting = line;
    isWaiting = true;
    if (!deferred) {
        passHeadingShow();
    }
}

void passHeadingShow() {
    if (!isWaiting) {
        return;
    }
    isWaiting = false;
    std::printf("%s\n", waiting.c_str());
    std::fflush(stdout);
}

void passProgressDraw(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
