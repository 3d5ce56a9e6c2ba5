// msgindex/headerscan.h — fills an index entry from the header of a message file.
#pragma once

#include "msgindex/indexentry.h"

#include <string_view>

// Scans the header of the message file at `path` and returns a new entry owned by the caller,
// or nullptr (after a message on standard error) when the file cannot be scanned.
IndexEntry* parseMessage(const char* path);

// The same for a message file open for reading as `fd`, read from its start: the header is the
// one this descriptor's file holds, whatever a name leads to meanwhile. `path` stands for the
// file in messages and the trace and gives the entry's file name and type. `fd` stays open.
IndexEntry* parseMessageFd(int fd, const char* path);

// The scanner's rules for one header line, `line` without its line end: a From:, To:, Date:,
// Subject: or In-Reply-To: line at the start of the line fills its fields of `entry` (replacing
// what an earlier line of its kind left, as the repeated-line rules say); any other line is
// ignored. Texts are not cut here; parseMessage cuts them once the header is read.
void scanHeaderLine(IndexEntry& entry, std::string_view line);

// True when `line` (without its line end) ends the header: empty, or only blanks, tabs and
// carriage returns.
bool isHeaderEnd(std::string_view line);

// Sets size, filename and filetype from the message file's path and its size as stored
// (a negative size, an unknown one, gives 0).
void fillFileInformation(IndexEntry& entry, const char* path, long long size);
