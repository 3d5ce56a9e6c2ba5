// platform/atomicfile.h — replacing a file whole, so that a crash leaves the old text or the
// new one and never a mix, and making a name just given in a folder survive a crash.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

// How atomicReplace makes the new file.
struct AtomicReplaceRule {
    mode_t mode = 0600;     // the new file's permission bits
    bool durable = true;    // sync the new file before the rename and its folder after it
    bool keepOwner = false; // give the new file `owner` and `group` where the system allows it
    uid_t owner = 0;        // (root rewriting a user's file must leave it the user's)
    gid_t group = 0;
};

// Syncs the folder that holds `path` (the part before its last "/", else the current
// directory), so a name given or replaced there survives a crash. A file system that cannot
// sync a folder at all (fsync answers EINVAL) has nothing stronger to offer than the rename
// itself: that counts as synced. Returns 0 or an errno.
int atomicSyncFolderOf(const std::string& path);

// Replaces the file at `path` with `text`: a private new file in the same folder, made
// exclusively (never through a link) with mode 0600 under a hidden name nobody can foresee
// ("." before the base name, six random characters after ".": ".NAME.XXXXXX"), written, given
// `rule`'s mode (and owner), synced, renamed over `path`, and the folder synced. Returns 0 or
// the errno of the step that failed. A failure before the rename leaves `path` as it was and
// removes the new file; one of the folder sync leaves the new text at `path`, not yet sure to
// survive a crash.
int atomicReplace(const std::string& path, std::string_view text, const AtomicReplaceRule& rule);

// How much longer than the base name of `path` the hidden name of atomicReplace's new file is
// ("." before it, ".XXXXXX" after): a folder whose names are shorter than the two together
// cannot take the replacement.
inline constexpr std::size_t kAtomicReplaceNameExtra = 8;
