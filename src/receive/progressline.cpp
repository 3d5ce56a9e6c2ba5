// receive/progressline.cpp — the progress line of a long message on a terminal.
#include "receive/progressline.h"

#include "platform/consolelines.h"
#include "platform/decimal.h"
#include "report/passheading.h"
#include "suitelimits.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// "850 KB", "1.2 MB", "3.4 GB": two or three significant figures, binary units.
std::string amount(std::uint64_t bytes) {
    const char* units[] = {"bytes", "KB", "MB", "GB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Stops at GB, so `unit` stays a valid index into `units`, and anything larger is shown as a
    // bigger number of GB. 1,258,291 bytes are divided twice and give "1.2 MB".
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else {
        std::snprintf(text, sizeof text, value < 10.0 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    }
    return text;
}

void draw(ProgressLine& line, std::chrono::steady_clock::time_point now) {
    // A width of 0 means nothing is on the screen for this message, so the hook and the heading
    // run once per message, before its first draw. Both must come before the text, or their lines
    // would land on it.
    if (line.shownWidth == 0) {
        if (line.beforeDraw) {
            line.beforeDraw();
        }
        passHeadingShow();
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - line.start).count();
    std::string text = progressText(line.number, line.count, line.got, line.expected, elapsed);
    std::string out = "\r" + text;
    // The carriage return erases nothing: a text of 47 characters over one of 50 needs 3 spaces to
    // cover the old tail.
    if (text.size() < line.shownWidth) {
        out.append(line.shownWidth - text.size(), ' ');
    }
    passProgressDraw(out);
    // The widest text so far is kept, not the latest, so progressEnd blanks every column that was
    // written.
    line.shownWidth = std::max(line.shownWidth, text.size());
    line.drawn = now;
}

} // namespace

bool progressWanted() {
    // Accounts served side by side share the terminal: a line redrawn in place would tear theirs.
    return ::isatty(2) == 1 && !consoleLinesShared();
}

std::uint64_t progressAnnouncedSize(std::string_view reply) {
    if (reply.substr(0, 4) != "+OK ") {
        return 0;
    }
    std::string_view rest = reply.substr(4);
    // With no space after the number, find gives npos and the whole rest is taken.
    std::string_view digits = rest.substr(0, rest.find(' '));
    std::uint64_t size = 0;
    // No number, a word that is not one, or no size a server could mean: none announced.
    return readDecimal(digits, kProgressSizeLimit, size) ? size : 0;
}

std::string progressText(std::int32_t number, std::int32_t count, std::uint64_t got,
                         std::uint64_t expected, std::int64_t elapsedMs) {
    std::string text = "   Message " + std::to_string(number);
    if (count > 0) {
        text += " of " + std::to_string(count);
    }
    text += ": " + amount(got);
    if (expected > 0) {
        // More bytes than announced may arrive: 5300 of 5000 is capped to 100%, while the amount
        // before it still shows what came.
        std::uint64_t shown = got < expected ? got : expected;
        text += " of " + amount(expected) + " (" + std::to_string(shown * 100 / expected) + "%)";
    }
    if (elapsedMs > 0) {
        // 3,000,000 bytes in 2000 ms are 1,500,000 a second, shown as "1.4 MB/s".
        auto perSecond = static_cast<std::uint64_t>(static_cast<double>(got) * 1000.0 /
                                                    static_cast<double>(elapsedMs));
        text += ", " + amount(perSecond) + "/s";
    }
    return text;
}

// `drawn` keeps its old value: with the width at 0, progressAdd doesn't consult it.
void progressBegin(ProgressLine& line, std::int32_t number, std::uint64_t expected) {
    line.number = number;
    line.expected = expected;
    line.got = 0;
    line.shownWidth = 0;
    if (line.enabled) {
        line.start = std::chrono::steady_clock::now();
    }
}

void progressAdd(ProgressLine& line, std::size_t bytes) {
    // Counted even when the line is disabled; only the clock and the drawing are skipped.
    line.got += bytes;
    if (!line.enabled) {
        return;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - line.start < std::chrono::milliseconds(kProgressDelayMs)) {
        return;
    }
    if (line.shownWidth == 0 || now - line.drawn >= std::chrono::milliseconds(kProgressRefreshMs)) {
        draw(line, now);
    }
}

void progressEnd(ProgressLine& line) {
    if (line.shownWidth == 0) {
        return;
    }
    // The second carriage return puts the cursor back at the first column, where the summary
    // starts.
    std::string blank = "\r" + std::string(line.shownWidth, ' ') + "\r";
    passProgressDraw(blank);
    line.shownWidth = 0;
}
