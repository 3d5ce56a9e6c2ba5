// platform/ownfile.h — opening a file of the user's own safely: never through a symbolic link,
// never waiting on a FIFO, and judged through the very descriptor that was opened, so the file
// cannot be swapped between the check and its use.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// What a file must be besides a regular file of the user's own: each caller's rule.
struct OwnFileRule {
    mode_t forbidden = S_IWGRP | S_IWOTH; // mode bits it may not have: nobody else writes it
    bool rootMay = false;                 // a file of root's passes too (what a package installs)
    bool oneName = false;    // a second hard link fails: in a shared folder a second name can
                             // lead to any file of the user's own
    bool followLink = false; // a symbolic link is followed and the file it names judged
};

// The first thing found wrong with a file, in the order it is checked.
enum class OwnFileDoubt {
    none,
    unexamined, // fstat failed (errno)
    notRegular, // a FIFO, a device, a folder
    othersOwn,  // owned by another user (nor by root where root may)
    othersMode, // it has one of the rule's forbidden mode bits
    moreNames,  // it has more than one name (the rule's oneName)
};

// The first doubt about the file `st` describes under `rule`, or none.
OwnFileDoubt ownFileJudge(const struct stat& st, const OwnFileRule& rule);

// Opens `path` with `flags` and O_NONBLOCK, O_CLOEXEC, O_NOCTTY, O_NOFOLLOW (unless the rule
// follows links), creating it with `mode` where `flags` hold O_CREAT, and judges it by `rule`.
// Returns the descriptor, `st` filled and `doubt` none; or -1 with `doubt` none and errno set
// when the open failed (ELOOP: a symbolic link; ENOENT: not there); or -1 with `doubt` saying
// what is wrong with the file (errno set for unexamined), its descriptor closed.
int ownFileOpen(const char* path, int flags, mode_t mode, const OwnFileRule& rule, struct stat& st,
                OwnFileDoubt& doubt);
