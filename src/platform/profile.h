// platform/profile.h — the desktop's profile interface, standing in over GLib key files.
//
// A profile holds applications (the key file's groups), each with keys whose values are
// strings. Opening reads the whole file into memory; writes change only the memory copy;
// closing a changed profile writes the whole file again atomically (a new file in the same
// directory, synced, renamed over the old one, the directory synced), so a crash leaves either
// the old profile or the new one. A new profile file gets mode 0600 (it may hold a password);
// an existing one keeps its mode and, where the system allows, its owner.
//
// Values are 8-bit strings and round-trip exactly: blanks at either end, "\\", "=", "#", ";",
// quotes, line ends and UTF-8 text. They are stored with the key file's own string escapes
// ("\s", "\n", "\t", "\r", "\\"), so a UTF-8 value reads back the same through GLib's own
// string reader. Names that a key file cannot hold are refused by the writes (see
// PrfWriteProfileString).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

using HAB = std::uint32_t; // anchor block of the calling thread; the stand-in needs none
using ULONG = std::uint32_t;

struct PrfProfile;
using HINI = PrfProfile*; // an open profile; null when the open failed
inline constexpr HINI kPrfNullHandle = nullptr;

// What an open found, for a caller that reports failures.
struct PrfOpenStatus {
    bool fileFound = false; // the file existed and was read
    // Why the file was not read: the system's text for errno, "Not a regular file" or
    // "Not in profile format". Also set ("No such file or directory") when the file is
    // missing and the profile starts empty. Empty when the file was read.
    std::string reason;
};

// Opens the profile file `fileName` (relative to the current directory). A missing file gives
// an empty profile and creates nothing. Returns null, with `status->reason` set, when the file
// exists but cannot be read or is not profile text. `hab` is not used.
HINI PrfOpenProfile(HAB hab, const char* fileName, PrfOpenStatus* status = nullptr);

// Parses profile text held in memory into a profile with no file behind it: closing it writes
// nothing. Returns null, with `status->reason` set, when the text is not profile text (it holds
// a NUL byte, a line that is neither a group, a key=value pair nor a comment, or a key before
// the first group).
HINI prfOpenProfileText(std::string_view text, PrfOpenStatus* status = nullptr);

// The profile as the file text that closing it would write. Empty for a null handle.
std::string prfProfileText(HINI hini);

// Stores `value` under application `app` and key `key`, replacing an earlier value. A null
// `value` removes the key; a null `key` removes the whole application. Returns false, and
// changes nothing, for a null handle or a name or value that a key file cannot hold:
// - an application name that is empty or holds a control character, "[" or "]";
// - a key name that is empty, holds a control character, "=", "[" or "]", starts with "#"
//   or starts or ends with a blank;
// - a value that starts with a form feed (the key file reader drops it and has no escape);
// - a key "Encoding" with a value other than "UTF-8" (in any case): in the first application
//   the key file reader would refuse the whole text;
// - the removal of the first application when the next one holds such a key "Encoding".
bool PrfWriteProfileString(HINI hini, const char* app, const char* key, const char* value);

// With `app` null: fills `buffer` with the application names; with `key` null: with the key
// names of `app`. Names come in file order, each ended by a NUL, the list ended by an empty
// name. The list never takes more than `*size` bytes and is always terminated inside them:
// names that do not fit whole are left out, and the result is then false. With both names
// given: fills `buffer` with the value and its NUL, cut to `*size` bytes (false when cut or
// missing). `*size` is set to the bytes stored. A null `buffer` only sets `*size` to the bytes
// that the whole result needs. An application that is not there gives an empty list and false.
bool PrfQueryProfileData(HINI hini, const char* app, const char* key, void* buffer, ULONG* size);

// Fills `buffer` with the value of `key` under `app`, or with `defaultText` (empty when null)
// when there is none, cut to `size` - 1 characters and always NUL-terminated. With `app` or
// `key` null it gives the name list of PrfQueryProfileData. Returns the bytes stored, the
// terminator included (0 when `size` is 0).
ULONG PrfQueryProfileString(HINI hini, const char* app, const char* key, const char* defaultText,
                            void* buffer, ULONG size);

// Writes a changed profile back to its file (see above) and releases the handle, whatever the
// outcome. Returns false, with `reason` set to the system's text for errno, when the file
// could not be written: the file is then left as it was. A file with no write permission bit
// is refused even for root.
bool PrfCloseProfile(HINI hini, std::string* reason = nullptr);
