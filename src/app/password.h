// app/password.h — the password: typed at the terminal, or taken from the command line.
#pragma once

#include <string>

// Applies one key code (platform/keyboard.h) to the password typed so far and returns what
// the screen shows for it: "*" for a stored character, "\b \b" for a backspace that drops one,
// "" for a backspace with nothing typed and for Enter. Sets `done` on Enter.
const char* passwordApplyKey(std::string& typed, int key, bool& done);

// Writes "Enter password for USER@HOST: " to standard output and reads the password at the
// controlling terminal without echo, one asterisk per character, then "\n\n". There is no
// length limit. Returns false with errno set when there is no terminal to read, before the
// prompt is shown.
bool passwordPrompt(const std::string& user, const std::string& host, std::string& password);

// Overwrites a command-line word in place with asterisks, so the process list no longer shows
// the password once it has been copied.
void passwordMaskWord(char* word);

// Makes the process not dumpable: no core file, and no reading of its memory by another
// process of the user (ptrace, /proc/PID/mem). Best effort.
void passwordProtectProcess();
