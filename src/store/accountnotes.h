// store/accountnotes.h — what a pass learned about an account's server that the passes
// after it need: that commands sent ahead of the answers went unanswered, that its TOP answers
// are not dot-stuffed, and message texts that ended short of the size the server announced.
//
// The notes live beside the account's record of filed messages, hidden, readable and writable
// by their owner only: MAILDIR/.quorbel-HHHHHHHHHHHHHHHH.notes (uidStateBaseName), lines ended
// by LF:
//   quorbel account notes 1
//   capa LINE                                 a line of the server's CAPA answer at the last
//                                             pass of a URL form (in its order): what the next
//                                             pass may send ahead of the answers
//   lockstep                                  commands go one at a time to this server
//   top-unstuffed                             a TOP answer of this server ended early: TOP is
//                                             not asked any more
//   short KEY ANNOUNCED RECEIVED CRC NAME     a text that ended short: KEY its unique id ("-"
//                                             when the server gives none), the octets announced
//                                             and received, the CRC-32 of the text as stored,
//                                             NAME the file it was filed as once it came short a
//                                             second time ("-" until then)
// The notes only ever keep a message on the server or change how many commands go at once,
// never delete, and never choose a login less safe than the server's answer would (a login that
// went ahead is judged again by that session's own CAPA answer):
// notes that do not read, or that another user could have written, are not believed (a trace
// line says so) and are written anew.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ShortText {
    std::string key;             // the message's unique id, or "-"
    std::uint64_t announced = 0; // octets the server announced
    std::uint64_t received = 0;  // octets that came before the end line
    std::uint32_t crc = 0;       // CRC-32 of the text as stored
    std::string name = "-";      // the file it was filed as and kept on the server, or "-"
    bool seen = false;           // met again in this pass: the note is still needed
};

struct AccountNotes {
    std::string path;
    std::vector<std::string> capa; // the lines of the server's last CAPA answer, or none
    bool lockstep = false;     // send one command at a time to this server
    bool topUnstuffed = false; // its TOP answers cannot be matched to their commands: no TOP
    std::vector<ShortText> shorts;
    bool changed = false; // the notes on disk need writing
};

// Reads the notes of the account (server word and user) in `mailDir` (a word ended by "/").
// Missing, unreadable, damaged or unsafe notes give empty notes.
void accountNotesLoad(AccountNotes& notes, const std::string& mailDir, const std::string& server,
                      const std::string& user);

// Keeps `lines`, the server's CAPA answer (pop/capa capaLines), for the next pass; none for a
// server that did not answer it. Lines that are not printable or longer than
// kAccountNotesCapaLine are left out.
void accountNotesPutCapa(AccountNotes& notes, const std::vector<std::string>& lines);

// The note of a text that ended short: with a unique id, the one for `key`; without one
// ("-"), one with the same sizes and checksum. nullptr when there is none.
ShortText* accountNotesFindShort(AccountNotes& notes, const std::string& key,
                                 std::uint64_t announced, std::uint64_t received,
                                 std::uint32_t crc);

// The note of a message filed and kept on the server because its text kept ending short: the
// one for unique id `key`, or nullptr.
ShortText* accountNotesKeptFiled(AccountNotes& notes, const std::string& key);

// Sets the note for `text.key` (or adds it), marked as seen.
void accountNotesPutShort(AccountNotes& notes, const ShortText& text);

// Writes the notes when they changed; with `passComplete` (every message was looked at) the
// short-text notes no message met in this pass are dropped first. An empty set of notes
// removes the file. Returns false (traced) when they could not be written: the next pass then
// learns again what this one learned.
bool accountNotesSave(AccountNotes& notes, bool passComplete);
