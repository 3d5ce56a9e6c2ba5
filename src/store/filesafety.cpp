// store/filesafety.cpp — start-up verdicts on the mail directory and the index file.
#include "store/filesafety.h"

#include "platform/textfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Judges the mail directory and the index file from stat results and puts the finding into words
// for the user. mailDirSafety only ever warns: its verdict stays fine, and the first matching
// concern is the one reported. indexFileSafety can refuse, with the verdict naming the kind of
// reason. mailDirProblem serves after a failed attempt to make a file, combining the errno of that
// attempt with what the directory looks like now. Nothing is kept between calls.
constexpr mode_t kWrittenByOthers = S_IWGRP | S_IWOTH;

FileSafety verdict(FileVerdict kind, const std::string& message) {
    FileSafety safety;
    safety.verdict = kind;
    safety.message = message;
    return safety;
}

// The folder part of `path` as the system resolves it: before the last "/", else ".".
std::string folderOf(const std::string& path) {
    // "mail/index" gives "mail", "/index" gives "/" and a bare "index" gives ".". The root needs
    // its own case, as cutting before the slash would leave an empty path.
    std::size_t slash = std::string_view(path).rfind('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

FileSafety mailDirSafety(const std::string& mailDir, const std::string& word) {
    struct stat st {};
    if (::stat(mailDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return {}; // the file check that follows reports it
    }
    const std::string shown = word.empty() ? "." : word;
    // Ownership is tested before the mode bits, because an owner can change the mode at will and a
    // tight mode would prove little.
    if (st.st_uid != ::geteuid()) {
        return verdict(FileVerdict::fine, "Warning: mail directory " + shown +
                                    " belongs to another user, who may remove or replace filed "
                                    "messages (use a mail directory of your own)\n");
    }
    // Mode 0777 or 0770 is caught here; 01777, as /tmp commonly has, goes on to the milder warning
    // below.
    if ((st.st_mode & kWrittenByOthers) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return verdict(FileVerdict::fine, "Warning: other users may write mail directory " + shown +
                                    " and so remove or replace filed messages (chmod go-w " +
                                    shown + ")\n");
    }
    // The sticky bit keeps them from removing files, not from putting files of their own
    // there, under the names of messages yet to be filed.
    if ((st.st_mode & kWrittenByOthers) != 0) {
        return verdict(FileVerdict::fine, "Warning: other users may put files of their own into mail "
                                "directory " +
                                    shown + " (chmod go-w " + shown + ")\n");
    }
    // A file can still be made there, but no message fits: each would end the pass with 36.
    // Root may write into the blocks kept back for it.
    struct statvfs fs {};
    // A file system that reports zero blocks in total gives no sizes to judge by, so it is not
    // called full. f_bfree counts the reserved blocks and f_bavail leaves them out. If statvfs
    // fails, no warning is given.
    if (::statvfs(mailDir.c_str(), &fs) == 0 && fs.f_blocks > 0 &&
        (::geteuid() == 0 ? fs.f_bfree : fs.f_bavail) == 0) {
        return verdict(FileVerdict::fine, "Warning: the file system of mail directory " + shown +
                                    " is full: no message can be filed until there is room "
                                    "(df " +
                                    shown + ")\n");
    }
    return {};
}

// The state of the directory is looked at first, and `error` counts only once the path proves to
// be an existing folder. The tests then run from specific causes to the general message at the
// end.
std::string mailDirProblem(const std::string& mailDir, const std::string& word, int error) {
    const std::string shown = word.empty() ? "." : word;
    // The word without its separator: a folder to make or to look at.
    std::string folder = mailDir;
    // "mail//" becomes "mail", while "/" stays as it is because one character is always kept. With
    // a slash left on, stat of a plain file would fail with ENOTDIR and the "is not a folder"
    // message below would not be reached.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return "The mail directory " + shown + " does not exist - create it (mkdir -m 700 " +
                   folder + ") or give another mail directory\n";
        }
        if (errno == ENOTDIR) {
            return "The mail directory " + shown + " lies inside something that is not a folder " +
                   "- give another mail directory\n";
        }
        return "The mail directory " + shown + " cannot be looked at (" + std::strerror(errno) +
               ") - give a mail directory of your own\n";
    }
    if (!S_ISDIR(st.st_mode)) {
        return "The mail directory " + shown + " is not a folder - move that file away and " +
               "create the folder (mkdir -m 700 " + folder + "), or give another mail directory\n";
    }
    // EDQUOT, the user's quota used up, is worded like a full disk; the strerror text in brackets
    // tells the two apart.
    if (error == ENOSPC || error == EDQUOT) {
        return "The file system of mail directory " + shown + " is full (" + std::strerror(error) +
               ") - make room there, then start again\n";
    }
    if (error == EROFS) {
        return "The mail directory " + shown + " is on a file system mounted read-only - give a " +
               "mail directory on a writable one\n";
    }
    if (error == EACCES || error == EPERM) {
        // Only the owner (or root) can chmod a directory, so the chmod advice further down is kept
        // for a directory of the user's own.
        if (st.st_uid != ::geteuid()) {
            return "The mail directory " + shown + " belongs to another user and may not be " +
                   "written by you - give a mail directory of your own\n";
        }
        return "The mail directory " + shown + " may not be written (" + std::strerror(error) +
               ") - make it writable by you (chmod u+rwx " + folder + ")\n";
    }
    return "The mail directory " + shown + " cannot take files (" + std::strerror(error) +
           ") - check it, or give another mail directory\n";
}

// The order of the tests settles which reason is given when several apply. For example, another
// user's file that may not be written is reported as indexReadOnly, not as indexUnsafe.
FileSafety indexFileSafety(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Kept because the stat of the folder below may overwrite errno.
        int error = errno;
        struct stat folder {};
        std::string dir = folderOf(path);
        // ENOTDIR means a part of the path is something other than a folder, which gets the same
        // answer as a missing one.
        if (error == ENOTDIR || ::stat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
            return verdict(FileVerdict::indexFolder, "The folder " + dir + " of index file " + path +
                                                 " does not exist - create it or give another "
                                                 "index file\n");
        }
        return {}; // made by the first index line
    }
    // stat follows symbolic links, so a link is judged by the file it leads to.
    if (!S_ISREG(st.st_mode)) {
        return verdict(FileVerdict::indexUnsafe, "Index file " + path +
                                             " is not a regular file (a FIFO, a device or a "
                                             "folder) - give the mail reader's index file\n");
    }
    if (textIsReadOnly(path.c_str())) {
        return verdict(FileVerdict::indexReadOnly, "Unable to access output index file " + path + "\n");
    }
    if (st.st_uid != ::geteuid()) {
        return verdict(FileVerdict::indexUnsafe, "Index file " + path +
                                             " belongs to another user - give an index file of "
                                             "your own\n");
    }
    // Group write is enough to refuse: 0664 fails and 0644 passes. Unlike the mail directory,
    // where this only warns, the index file is turned down.
    if ((st.st_mode & kWrittenByOthers) != 0) {
        return verdict(FileVerdict::indexUnsafe, "Other users may write index file " + path +
                                             " - refused (chmod go-w " + path + ")\n");
    }
    return {};
}
