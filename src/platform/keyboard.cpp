// platform/keyboard.cpp — raw reads of /dev/tty with the settings always given back.
#include "platform/keyboard.h"

#include "platform/breaksignal.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Takes single keys from the terminal by switching its settings for the length of a session.
// kbdOpen saves the old settings in the KbdSession and hands both sets to the break handler,
// KbdCharIn then reads byte by byte, and kbdClose undoes it all.
constexpr unsigned char kDel = 127;
constexpr unsigned char kCarriageReturn = 13;
constexpr unsigned char kLineFeed = 10;
} // namespace

bool kbdOpen(KbdSession& kbd) {
    kbd.fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (kbd.fd < 0) {
        return false;
    }
    if (::tcgetattr(kbd.fd, &kbd.saved) != 0) {
        // close may overwrite errno, and the caller is to see why tcgetattr failed.
        int error = errno;
        ::close(kbd.fd);
        kbd.fd = -1;
        errno = error;
        return false;
    }
    // A disabled erase character becomes -1, which no byte read can equal.
    kbd.eraseKey = kbd.saved.c_cc[VERASE] == _POSIX_VDISABLE ? -1 : kbd.saved.c_cc[VERASE];
    termios raw = kbd.saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | IEXTEN));
    // With these translations off, CR and LF arrive as typed; KbdCharIn maps both to Enter.
    raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR));
    // A read waits without time limit for at least one byte, so a return of 0 means the end of
    // input, not a pause.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Known to the break handler before the echo goes off, so no break finds it off unknown.
    breakSetTerminal(kbd.fd, kbd.saved, raw);
    if (::tcsetattr(kbd.fd, TCSAFLUSH, &raw) != 0) {
        int error = errno;
        // Undoes the break handler's registration as well as the open.
        kbdClose(kbd);
        errno = error;
        return false;
    }
    return true;
}

int KbdCharIn(KbdSession& kbd) {
    unsigned char byte = 0;
    for (;;) {
        ssize_t n = ::read(kbd.fd, &byte, 1);
        if (n == 1) {
            break;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return kKeyNone;
    }
    if (byte == kCarriageReturn || byte == kLineFeed) {
        return kKeyEnter;
    }
    if (byte == kDel || byte == kKeyBackspace || byte == kbd.eraseKey) {
        return kKeyBackspace;
    }
    return byte;
}

void kbdClose(KbdSession& kbd) {
    if (kbd.fd < 0) {
        return;
    }
    ::tcsetattr(kbd.fd, TCSAFLUSH, &kbd.saved);
    // Comes after the settings are back and before the descriptor is closed, so the registration
    // does not outlast the open terminal.
    breakClearTerminal();
    ::close(kbd.fd);
    kbd.fd = -1;
}
