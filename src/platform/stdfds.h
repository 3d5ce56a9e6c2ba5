// platform/stdfds.h — descriptors 0, 1 and 2 made valid before a program opens anything.
//
// A program started with one of them closed would hand that number to the first file it
// opens: a lock file would become its standard input, an index file its standard output.
#pragma once

// Opens /dev/null (for reading and writing) on each of descriptors 0, 1 and 2 that is closed,
// and remembers which were. Call first in main, before anything is opened. When /dev/null
// itself cannot be opened the descriptor stays closed; there is no one to tell.
void stdfdsMakeValid();

// Whether descriptor `fd` (0, 1 or 2) was closed when stdfdsMakeValid ran; false for any
// other number and before the call.
bool stdfdsWasClosed(int fd);
