// receive/progressline.h — the progress line of a long message: one line on standard error
// while it arrives, when standard error is a terminal, erased before the message's summary.
//
// Only for a person watching: never drawn when standard error is a file, a pipe or a journal,
// and never written to the trace.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct ProgressLine {
    bool enabled = false;       // standard error is a terminal (progressWanted)
    std::int32_t count = 0;     // the messages of the maildrop (STAT), 0 when not known
    std::int32_t number = 0;    // the message being received
    std::uint64_t expected = 0; // its size as the server gave it, 0 when not given
    std::uint64_t got = 0;      // bytes of its text received so far
    std::chrono::steady_clock::time_point start{};
    std::chrono::steady_clock::time_point drawn{};
    std::size_t shownWidth = 0; // characters of the line on the screen, 0 when none
    // Called before the line is first drawn for a message: what the pass has filed by then
    // shows its summary lines first, so a line never stands before the summaries of the
    // messages that came before it.
    std::function<void()> beforeDraw;
};

// True when standard error is a terminal that no other thread's lines share
// (platform/consolelines.h).
bool progressWanted();

// The size at the start of a RETR or LIST answer: the first number after "+OK " (RFC 1939
// servers commonly say "+OK 1234 octets"). Returns 0 when the answer gives none.
std::uint64_t progressAnnouncedSize(std::string_view reply);

// The text of the line, without line end: for example
// "   Message 3 of 12: 1.2 MB of 5.0 MB (23%), 819 KB/s". `count` 0 (not known) leaves out
// " of 12", `expected` 0 the size and the share; an elapsed time of 0 leaves out the rate.
std::string progressText(std::int32_t number, std::int32_t count, std::uint64_t got,
                         std::uint64_t expected, std::int64_t elapsedMs);

// Starts the count for message `number`; nothing is shown yet.
void progressBegin(ProgressLine& line, std::int32_t number, std::uint64_t expected);

// Counts `bytes` more; draws the line when bytes come after the message has taken longer than
// kProgressDelayMs (after `beforeDraw` and the pass's waiting date line, the first time), and
// redraws it at most every kProgressRefreshMs.
void progressAdd(ProgressLine& line, std::size_t bytes);

// Erases the line if it was drawn, so the next text starts on a clean line.
void progressEnd(ProgressLine& line);
