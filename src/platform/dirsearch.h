// platform/dirsearch.h — directory search with wildcards: DosFindFirst, DosFindNext, DosFindClose.
//
// A search looks in the directory named by the pattern's directory part as written (the current
// directory when there is none) and returns, one entry per call and in the directory's own
// order, the ordinary files whose names match the last component. Both "/" and "\" end the
// directory part, so the found name belongs right after the pattern's last separator.
// Directories, other special files and hidden files (names that begin with ".") are never
// returned; a symbolic link counts as the file it leads to. Matching is case-sensitive.
#pragma once

#include "suitelimits.h"

#include <cstdint>
#include <string_view>

using HDIR = std::uint16_t;
inline constexpr HDIR HDIR_SYSTEM = 1; // the one search handle this stand-in offers

inline constexpr std::uint16_t FILE_NORMAL = 0x0000; // the only attribute value accepted

inline constexpr std::uint16_t NO_ERROR = 0;
inline constexpr std::uint16_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::uint16_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint16_t ERROR_NO_MORE_FILES = 18;
inline constexpr std::uint16_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint16_t ERROR_BUFFER_OVERFLOW = 111;

// The find-result record in its long-name form. This stand-in fills only attrFile, cchName
// and achName (NUL-terminated); the dates, times and sizes stay 0, which spares a status
// lookup for every file of a large mail directory.
struct FILEFINDBUF {
    std::uint16_t fdateCreation;
    std::uint16_t ftimeCreation;
    std::uint16_t fdateLastAccess;
    std::uint16_t ftimeLastAccess;
    std::uint16_t fdateLastWrite;
    std::uint16_t ftimeLastWrite;
    std::uint32_t cbFile;
    std::uint32_t cbFileAlloc;
    std::uint16_t attrFile;
    std::uint8_t cchName;
    char achName[kFindNameSize];
};

// Starts a search on *dirHandle (which must hold HDIR_SYSTEM) for `fileSpec`, closing any
// earlier search on the handle, and returns the first entry into `result`. `attribute` must be
// FILE_NORMAL, `resultSize` at least sizeof(FILEFINDBUF) and *searchCount at least 1; one entry
// is returned per call and *searchCount tells how many (1 or 0). Returns NO_ERROR with an entry,
// ERROR_NO_MORE_FILES when nothing matches, ERROR_PATH_NOT_FOUND when the directory cannot be
// read, ERROR_BUFFER_OVERFLOW for a short buffer, ERROR_INVALID_PARAMETER for another bad
// parameter. The handle wants a DosFindClose once a search was started, found or not.
std::uint16_t DosFindFirst(const char* fileSpec, HDIR* dirHandle, std::uint16_t attribute,
                           FILEFINDBUF* result, std::uint16_t resultSize,
                           std::uint16_t* searchCount, std::uint32_t reserved);

// Returns the next entry of the search on `dirHandle`, as DosFindFirst does; ERROR_NO_MORE_FILES
// once the directory is done, ERROR_INVALID_HANDLE when no search is open.
std::uint16_t DosFindNext(HDIR dirHandle, FILEFINDBUF* result, std::uint16_t resultSize,
                          std::uint16_t* searchCount);

// Ends the search on `dirHandle`. Returns NO_ERROR, or ERROR_INVALID_HANDLE when none was open.
std::uint16_t DosFindClose(HDIR dirHandle);

// True when `name` matches `pattern`: "*" stands for any run of characters (none included),
// "?" for exactly one, every other character for itself, case counting. Pure; any bytes.
bool dirMatchPattern(std::string_view pattern, std::string_view name);
