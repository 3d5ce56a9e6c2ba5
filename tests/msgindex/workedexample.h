// tests/msgindex/workedexample.h — the entry of the index line's worked example, for the tests
// and for the driver program that writes it from separate processes.
#pragma once

#include "msgindex/indexentry.h"

#include <cstring>

// Sender user@node, "Night Desk", subject "Meeting notes", no reference; 812 bytes, 94/03/15
// 10:20, file 430F0A50.pop. The caller frees it with freeIndexEntry.
inline IndexEntry* workedExample() {
    IndexEntry* e = newIndexEntry();
    std::strcpy(e->fromuser, "user");
    std::strcpy(e->fromnode, "node");
    std::strcpy(e->filename, "430F0A50");
    std::strcpy(e->filetype, "pop");
    e->size = 812;
    e->year = 94;
    e->month = 3;
    e->day = 15;
    e->hour = 10;
    e->minute = 20;
    e->fromname = strdup("Night Desk");
    e->subject = strdup("Meeting notes");
    e->fromaddr = strdup("user@node");
    return e;
}
