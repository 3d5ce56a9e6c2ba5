// platform/consolelines.h — standard output and standard error shared by threads that each serve
// one thing (an account): every line goes out whole, led by the name of what its thread serves.
//
// consoleLinesInstall puts streams of this module in place of stdout and stderr, so every
// printf, fputs and fprintf of the program takes part without knowing it. Each thread's text is
// gathered line by line, on its own for each stream; a line goes out with one write(), led by
// the thread's prefix, under a lock, so two threads' lines never mix and a thread's lines keep
// their order. While partial lines are not held (one thread at work: the start-up, a prompt
// waiting on its line), the beginning of a line goes out at once. The descriptors are not
// changed: what writes to them directly (a break message, a child process) is not led.
#pragma once

#include <string>

// Puts the line streams in place of stdout and stderr (once; later calls do nothing). Output
// written before is flushed first.
void consoleLinesInstall();

// True once consoleLinesInstall has run: no line is the program's alone any more, and a
// progress line redrawn in place would tear the others.
bool consoleLinesShared();

// The calling thread's prefix ("[work] "), put before each of its lines; empty for none.
void consoleLinesSetPrefix(const std::string& prefix);
const std::string& consoleLinesPrefix();

// From now on a line is held until its end comes (several threads write).
void consoleLinesHoldPartial();

// Sends what the calling thread holds of an unfinished line, ended by a line end, on both
// streams: its last words are not lost when the thread ends.
void consoleLinesEndThread();
