// report/passheading.h — the date line that heads each pass of a receiver: shown as the pass
// begins, or with --quiet only once the pass has something to say.
#pragma once

#include <string>
#include <string_view>

// Begins a pass headed by `line` (without its line end). Not `deferred`: the line is shown at
// once. Deferred: it waits for passHeadingShow, and a pass that shows nothing shows no line.
void passHeadingBegin(const std::string& line, bool deferred);

// Shows the waiting heading, once, on standard output, before the pass's first line (a
// summary, a report, a failure). Nothing when none waits.
void passHeadingShow();

// Draws `text` on standard error at once (a progress line that rewrites itself with CR): the
// one other thing a pass writes there besides its failures.
void passProgressDraw(std::string_view text);
