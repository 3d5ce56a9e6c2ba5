// platform/namedlock.h — the named system lock that one process at a time may hold.
//
// Stand-in for the control program's named system semaphores. A name such as
// "\SEM\QUORBEL\LOCK" becomes the lock file "quorbel.lock" (the part after "\SEM\", lower case,
// its backslashes as dots) in a directory of the user's own: $XDG_RUNTIME_DIR when it names a
// folder of the user's own that no one else may write, or else (unset, gone at logout, someone
// else's) "quorbel-UID" under the system's temporary directory ($TMPDIR or /tmp), made with
// mode 0700 and refused when another user owns it or others may write it. Holding the name is an
// exclusive advisory lock (flock) on that file, opened without following a symbolic link. The
// lock file itself stays; closing the handle or ending the process releases the name.
#pragma once

#include <cstdint>
#include <string>

using HSEM = int; // the lock file's descriptor while the name is held, -1 otherwise

inline constexpr std::uint16_t kSemOwnedElsewhere = 183; // another process holds the name
inline constexpr std::uint16_t kSemAccessDenied = 5;     // the lock file cannot be made safely

// Takes the name `name` ("\SEM\..."). `noExclusive` 0 asks for exclusive ownership, the only
// kind this stand-in offers. Returns 0 with `*handle` set, or a non-zero code with `*handle` -1:
// kSemOwnedElsewhere while another process holds it, kSemAccessDenied when the lock directory
// or file is unsafe or cannot be made (errno tells why).
std::uint16_t DosCreateSem(std::uint16_t noExclusive, HSEM* handle, const char* name);

// Releases the name held through `handle`. Returns 0, or 6 (invalid handle) for a handle not
// held.
std::uint16_t DosCloseSem(HSEM handle);

// Takes the lock file `fileName` inside the directory `dir` (a separator at its end or not):
// the same exclusive advisory lock, for a directory that processes with different lock
// directories share (a mail directory on NFS, or used by cron and by the desktop session). The
// file is made with mode 0600 when missing, opened without following a symbolic link and
// without blocking (a FIFO planted there cannot stall the run), and must be a regular file of
// the user's own. Returns 0 with `*handle` set, or kSemOwnedElsewhere or kSemAccessDenied
// (errno tells why) with `*handle` -1. Released with DosCloseSem.
std::uint16_t semLockInDirectory(const std::string& dir, const char* fileName, HSEM* handle);

// Writes the holder's process id and host name ("1234 myhost\n") into the lock file held
// through `handle`, so a process that finds the name taken can say who holds it; `forTheRun`
// adds the line "held for the run" (a receiver that keeps it until it ends, pauses included).
// A failed write changes nothing about the lock.
void semNoteHolder(HSEM handle, bool forTheRun = false);

// True when the lock file at `path` says its holder keeps it for the run (semNoteHolder).
bool semHeldForTheRun(const std::string& path);

// Who holds the lock file at `path`, as the holder wrote it: "process 1234" on this host,
// "process 1234 on otherhost" elsewhere (a mail directory on NFS); empty when the file names
// no holder.
std::string semHolderText(const std::string& path);

// What $XDG_RUNTIME_DIR was when the lock folder was chosen.
enum class SemRuntime {
    used,    // a folder of the user's own: the locks are there
    unset,   // not set, or empty
    missing, // names no folder (a login session's folder is removed at logout)
    notOwn,  // another user's folder, one that others may write, or no folder at all
};

// Where named locks go, and why there.
struct SemLockPlace {
    std::string folder; // the lock folder; empty when it cannot be made safely
    SemRuntime runtime = SemRuntime::unset;
    std::string runtimeDir; // the value of $XDG_RUNTIME_DIR, when set
    int error = 0;          // why `folder` is empty (an errno)
    std::string fallback;   // the private folder under the temporary directory, when used
};

// The lock folder by the rules above. Makes the private folder under the temporary directory
// when it is missing and needed.
SemLockPlace semLockPlace();

// The lock file's path for `name` by the rules above, or an empty text when the directory
// cannot be made safely (errno set). Makes the directory under the temporary directory when it
// is missing.
std::string semLockPath(const char* name);
