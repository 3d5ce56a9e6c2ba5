// platform/dirsearch.cpp — directory search with wildcards over the POSIX directory stream.
#include "platform/dirsearch.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace {

// The system handle's search, as the operating system would keep it for the process.
struct Search {
    // Stays true once the directory is used up and `dir` is null again; that is how DosFindNext
    // tells a finished search (ERROR_NO_MORE_FILES) from none at all (ERROR_INVALID_HANDLE).
    bool open = false;
    DIR* dir = nullptr;
    std::string namePattern;
};

// One search for the whole process: a second DosFindFirst replaces the first, so two searches
// cannot be interleaved.
Search systemSearch;

void endSearch(Search& search) {
    if (search.dir != nullptr) {
        ::closedir(search.dir);
    }
    // Resetting `dir` to null as well means a repeated call does not close the same stream twice.
    search = Search{};
}

bool isOrdinaryFile(DIR* dir, const dirent& entry) {
    if (entry.d_type == DT_REG) {
        return true;
    }
    if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_LNK) {
        return false;
    }
    // The file system did not say, or the entry is a link: ask about what it leads to.
    struct stat st {};
    // Flags of 0 make fstatat follow a link, and a link that leads nowhere fails the call and so
    // is skipped. The name is looked up relative to the open directory, not the current one.
    return ::fstatat(::dirfd(dir), entry.d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

std::uint16_t checkResultParameters(const FILEFINDBUF* result, std::uint16_t resultSize,
                                    const std::uint16_t* searchCount) {
    if (result == nullptr || searchCount == nullptr || *searchCount < 1) {
        return ERROR_INVALID_PARAMETER;
    }
    return resultSize < sizeof(FILEFINDBUF) ? ERROR_BUFFER_OVERFLOW : NO_ERROR;
}

std::uint16_t nextEntry(Search& search, FILEFINDBUF* result, std::uint16_t* searchCount) {
    *searchCount = 0;
    if (search.dir == nullptr) {
        return ERROR_NO_MORE_FILES;
    }
    while (const dirent* entry = ::readdir(search.dir)) {
        std::size_t length = std::strlen(entry->d_name);
        // A name must leave room for its NUL in achName, so one of kFindNameSize bytes or more is
        // skipped rather than cut. The file type is tested last because it may cost a status call.
        if (entry->d_name[0] == '.' || length >= kFindNameSize ||
            !dirMatchPattern(search.namePattern, std::string_view(entry->d_name, length)) ||
            !isOrdinaryFile(search.dir, *entry)) {
            continue;
        }
        *result = FILEFINDBUF{};
        result->attrFile = FILE_NORMAL;
        result->cchName = static_cast<std::uint8_t>(length);
        std::memcpy(result->achName, entry->d_name, length + 1);
        *searchCount = 1;
        return NO_ERROR;
    }
    // The directory is done: let its descriptor go now rather than at DosFindClose.
    ::closedir(search.dir);
    // Null here, with `open` left true, makes each later DosFindNext answer ERROR_NO_MORE_FILES
    // without touching the closed stream.
    search.dir = nullptr;
    return ERROR_NO_MORE_FILES;
}

} // namespace

bool dirMatchPattern(std::string_view pattern, std::string_view name) {
    // Greedy match that remembers the last "*" and lets it take one more character on a
    // mismatch: time grows with the product of the lengths at worst, never exponentially.
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t starPattern = std::string_view::npos;
    std::size_t starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starPattern = p++;
            starName = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (starPattern != std::string_view::npos) {
            // The last "*" takes one more character and matching resumes right after it. With
            // "*.msg" and "a.b.msg" the first "." matches at 1, but "m" fails against "b"; the
            // star then grows to cover "a.b" and the rest matches from 3.
            p = starPattern + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    // The name is used up, so only stars, which may stand for nothing, can remain: "ab**" matches
    // "ab", while "ab?" does not.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

std::uint16_t DosFindFirst(const char* fileSpec, HDIR* dirHandle, std::uint16_t attribute,
                           FILEFINDBUF* result, std::uint16_t resultSize,
                           std::uint16_t* searchCount, std::uint32_t reserved) {
    if (dirHandle == nullptr || *dirHandle != HDIR_SYSTEM) {
        return ERROR_INVALID_HANDLE;
    }
    if (fileSpec == nullptr || attribute != FILE_NORMAL || reserved != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (std::uint16_t rc = checkResultParameters(result, resultSize, searchCount); rc != 0) {
        return rc;
    }
    // The earlier search is given up only after the parameters have passed, so a rejected call
    // leaves it open at its place.
    endSearch(systemSearch);
    // Set before opendir, so even after ERROR_PATH_NOT_FOUND the handle counts as open:
    // DosFindNext then reports no more files and DosFindClose succeeds.
    systemSearch.open = true;

    std::string_view pattern(fileSpec);
    std::size_t separator = pattern.find_last_of("/\\");
    std::string directory =
        separator == std::string_view::npos ? "." : std::string(pattern.substr(0, separator + 1));
    systemSearch.namePattern =
        std::string(separator == std::string_view::npos ? pattern : pattern.substr(separator + 1));

    systemSearch.dir = ::opendir(directory.c_str());
    if (systemSearch.dir == nullptr) {
        *searchCount = 0;
        return ERROR_PATH_NOT_FOUND;
    }
    return nextEntry(systemSearch, result, searchCount);
}

std::uint16_t DosFindNext(HDIR dirHandle, FILEFINDBUF* result, std::uint16_t resultSize,
                          std::uint16_t* searchCount) {
    if (dirHandle != HDIR_SYSTEM || !systemSearch.open) {
        return ERROR_INVALID_HANDLE;
    }
    if (std::uint16_t rc = checkResultParameters(result, resultSize, searchCount); rc != 0) {
        return rc;
    }
    return nextEntry(systemSearch, result, searchCount);
}

std::uint16_t DosFindClose(HDIR dirHandle) {
    if (dirHandle != HDIR_SYSTEM || !systemSearch.open) {
        return ERROR_INVALID_HANDLE;
    }
    endSearch(systemSearch);
    return NO_ERROR;
}
