// platform/signalhandler.h — the one way the programs put a handler in for a signal.
#pragma once

#include <csignal>
#include <span>

// Installs `handler` for each signal of `signals`. While it runs, every one of `signals` is
// blocked, so the handler is never cut short by another of them; SA_RESTART lets the system
// call a signal lands in go on instead of failing with EINTR (the flags a handler sets are
// looked at where the program can act).
//
// With `before` (one place for each signal) the handler is put in for a while: the action in
// force goes to `before` first, to be given back with signalRestore, and a signal the process
// ignores stays ignored (a caller that asked for it to be ignored is not overruled).
void signalInstall(std::span<const int> signals, void (*handler)(int),
                   std::span<struct sigaction> before = {});

// Gives each signal of `signals` back the action signalInstall kept in `before`.
void signalRestore(std::span<const int> signals, std::span<const struct sigaction> before);
