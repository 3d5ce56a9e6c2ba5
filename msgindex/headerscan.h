// msgindex/headerscan.h — fills an index entry from the header of a message file.
#pragma once

#include "msgindex/indexentry.h"

// Scans the header of the message file at `path` and returns a new entry owned by the caller,
// or nullptr (after a message on standard error) when the file cannot be scanned.
IndexEntry* parseMessage(const char* path);
