// tests/servers/imapmaildrop.h — the scripted IMAP server's mailbox: a folder of message
// files with UIDs and flags that last from one session to the next, and UID sets.
//
// The messages are the folder's regular files; each is given the next UID when it is first
// seen, in the order of the names. The UIDVALIDITY, the next UID and each message's UID and
// flags are kept in a state file beside the records, so a message keeps its UID while its file
// stays. A message's text is its file with every line end sent as CR LF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DropMessage {
    std::string name; // the file's name in the folder
    std::uint32_t uid = 0;
    std::vector<std::string> flags; // "\Seen", "\Deleted", ...
    std::string text;               // with CR LF line ends
};

struct Maildrop {
    std::string folder;
    std::string statePath;
    std::uint32_t uidValidity = 0;
    std::uint32_t uidNext = 1;
    std::vector<DropMessage> messages; // in UID order: message n is messages[n - 1]
};

// Reads the state and the folder. `firstValidity`: the UIDVALIDITY of a mailbox without state.
// `renumber`: a new UIDVALIDITY (one more than before) and every message a new UID from 1, as a
// server does that rebuilt its index. `deleted`: names of files that start flagged \Deleted
// when first seen, as if another client had flagged them. Saves the state.
void maildropLoad(Maildrop& drop, const std::string& folder, const std::string& statePath,
                  std::uint32_t firstValidity, bool renumber,
                  const std::vector<std::string>& deleted);

// Looks at the folder again: messages whose files appeared get the next UIDs. Returns whether
// any did. (A file removed by someone else stays listed until the session ends.)
bool maildropRescan(Maildrop& drop, const std::vector<std::string>& deleted);

// Writes the state file.
void maildropSave(const Maildrop& drop);

// Removes message `index` (0-based): its file and its entry.
void maildropRemove(Maildrop& drop, std::size_t index);

bool maildropHasFlag(const DropMessage& m, const std::string& flag);
void maildropSetFlag(DropMessage& m, const std::string& flag, bool on);

// Whether `value` lies in the sequence set `set` ("1:3,7,9:*"), "*" standing for `star`.
// False for a set that is not one (RFC 9051 section 9, sequence-set).
bool inSequenceSet(const std::string& set, std::uint32_t value, std::uint32_t star);
bool isSequenceSet(const std::string& set);
