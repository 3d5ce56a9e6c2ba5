// platform/keyboard.h — key codes read from the controlling terminal, without echo.
//
// Stand-in for the console keyboard read. It reads the controlling terminal (/dev/tty), never
// standard input, which may carry a message. While a session is open the terminal has echo and
// line editing off; a break, SIGTERM, SIGHUP or a stop in that time gives the terminal its
// settings back (breaksignal).
#pragma once

#include <termios.h>

inline constexpr int kKeyEnter = 13;    // the Enter key
inline constexpr int kKeyBackspace = 8; // the terminal's erase key (DEL or Ctrl+H)
inline constexpr int kKeyNone = -1;     // the terminal gave no more input

struct KbdSession {
    int fd = -1;       // the open controlling terminal
    termios saved{};   // its settings before the session
    int eraseKey = -1; // the terminal's own erase character
};

// Opens the controlling terminal and turns its echo and line editing off (Ctrl+C still
// breaks). Returns true, or false with errno set when there is no terminal to read.
bool kbdOpen(KbdSession& kbd);

// Reads one key: kKeyEnter for Enter (CR or LF), kKeyBackspace for DEL, Ctrl+H or the
// terminal's erase character, otherwise the byte's value (0 to 255); kKeyNone at the end of
// the terminal's input or on a read error.
int KbdCharIn(KbdSession& kbd);

// Gives the terminal its settings back and closes it. A closed session is accepted.
void kbdClose(KbdSession& kbd);
