// app/passwordcommand.h — the password or token from the command of --password-command.
#pragma once

#include <string>

// Runs `/bin/sh -c command` with standard input from /dev/null, standard error passed
// through and no other descriptor of ours, and takes the first line of its standard output,
// without its line end (LF, and a CR before it), as the secret. Waits at most `timeoutMs` for
// the command to end; kPasswordCommandOutputLimit bytes of its output are kept, the rest is
// read and dropped up to kPasswordCommandReadLimit. Returns false with `why` (a sentence for
// the user, without a line end) when the command cannot be started, ends with a status other
// than 0, is ended by a signal, outlasts the time-out or prints more than the read limit (it is
// then killed), prints a first line longer than the kept limit, or prints an empty first line
// or nothing. `secret` is filled only on success. A SIGTERM ends the wait as platform/
// wakesignal's stop rule says: the command's process group is then killed and the command
// waited for, and the result is false.
bool passwordCommandRun(const std::string& command, int timeoutMs, std::string& secret,
                        std::string& why);
