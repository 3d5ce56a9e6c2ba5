// platform/breaksignal.h — the user's break (Ctrl+C and the break key Ctrl+\): message, then exit.
//
// Stand-in for the control program's signal handler. The handler does only what is safe in a
// signal handler: one write() of the message to descriptor 0, the terminal's settings given
// back when a prompt had changed them, and _exit(). Buffered output streams are not flushed by
// a break, so a program that must not lose a finished line keeps its standard output line
// buffered (or flushes it) before a break can come.
#pragma once

struct termios;

// Installs the handler for SIGINT and SIGQUIT. On a break the handler writes `message` (kept by
// pointer: it must live for the whole run, a string literal say) with one write() to
// descriptor 0 and ends the process with `exitCode`.
void breakInstall(const char* message, int exitCode);

// Defers breaks until the matching breakRelease, so a step that must not be cut in half (write
// a message file, rename it, append its index line, show its summary line) is either done
// whole or not begun. Holds nest, and add up over threads: a break is acted on when the last
// hold of any thread is released, and a hold that begins while a break is acted on waits for
// the end of the process.
// breakRelease flushes standard output and standard error before it acts on a deferred break.
void breakHold();
void breakRelease();

// While set, a break first gives the terminal on `fd` the settings `saved` (with tcsetattr),
// so a prompt that turned the echo off never leaves the terminal without it. SIGTERM and SIGHUP
// give the settings back too before they end the process; SIGTSTP (Ctrl+Z) gives them back
// before the process stops and puts `prompt` in force again when it is continued.
void breakSetTerminal(int fd, const termios& saved, const termios& prompt);
// Forgets the terminal given to breakSetTerminal and gives SIGTERM, SIGHUP and SIGTSTP back
// what they did before.
void breakClearTerminal();
