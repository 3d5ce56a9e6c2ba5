// app/password.cpp — the password prompt with its asterisk echo, and the argument mask.
#include "app/password.h"

#include "platform/keyboard.h"

#include <cstdio>
#include <sys/prctl.h>

// kKeyNone finishes the entry as Enter does, or the loop in passwordPrompt would go on asking for
// keys. Typing a, b, backspace, c leaves "ac" with two asterisks on the screen.
const char* passwordApplyKey(std::string& typed, int key, bool& done) {
    if (key == kKeyEnter || key == kKeyNone) {
        done = true;
        return "";
    }
    if (key == kKeyBackspace) {
        if (typed.empty()) {
            return "";
        }
        typed.pop_back();
        return "\b \b";
    }
    typed += static_cast<char>(key);
    return "*";
}

bool passwordPrompt(const std::string& user, const std::string& host, std::string& password) {
    KbdSession kbd;
    if (!kbdOpen(kbd)) {
        return false;
    }
    std::printf("Enter password for %s@%s: ", user.c_str(), host.c_str());
    // The prompt has no line end, so a line-buffered stdout would hold it back while the keyboard
    // is read.
    std::fflush(stdout);
    password.clear();
    bool done = false;
    while (!done) {
        const char* echo = passwordApplyKey(password, KbdCharIn(kbd), done);
        if (echo[0] != '\0') {
            std::fputs(echo, stdout);
            std::fflush(stdout);
        }
    }
    kbdClose(kbd);
    std::fputs("\n\n", stdout);
    std::fflush(stdout);
    return true;
}

// Stops at the terminating NUL and leaves it, so the word keeps its length; the memory must be
// writable.
void passwordMaskWord(char* word) {
    for (; *word != '\0'; ++word) {
        *word = '*';
    }
}

void passwordProtectProcess() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
