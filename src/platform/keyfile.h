// platform/keyfile.h — a settings file in the key-file syntax, read with GLib: its groups and
// their keys in file order, each value unescaped, each with the number of the line it stands on.
//
// The syntax is GLib's own ("[NAME]" group lines, "key=value" lines, "#" comments, blank lines;
// values with the escapes \s \n \t \r \\), so a file reads here exactly as every other reader of
// key files reads it. GLib names no line in its errors and quotes the line it refuses (which
// may hold a password); the lines are found here, and a problem names its line, never quotes it.
#pragma once

#include "platform/secret.h"

#include <string>
#include <string_view>
#include <vector>

struct KeyFileEntry {
    std::string key; // as written (a "[locale]" suffix stays part of it)
    WipedText value; // unescaped; it may be a password
    int line = 0;    // counted from 1
};

struct KeyFileGroup {
    std::string name;
    int line = 0;
    std::vector<KeyFileEntry> entries; // in file order
};

enum class KeyFileProblem {
    none,
    notKeyFile, // `line` is no group line, key line or comment, or cannot stand where it does
    groupTwice, // group `group` at `line` stood before at `firstLine`
    keyTwice,   // key `key` of group `group` at `line` stood before at `firstLine`
    badValue,   // the value of `key` of `group` at `line` is no key-file string
};

struct KeyFileError {
    KeyFileProblem problem = KeyFileProblem::none;
    int line = 0;
    int firstLine = 0;
    std::string group;
    std::string key;
    std::string why; // notKeyFile, badValue: what is wrong with the line, without quoting it
};

// Reads `text`. Returns true with `groups` in file order, or false with the first problem met
// in file order in `error` (`groups` then empty).
bool keyFileParse(std::string_view text, std::vector<KeyFileGroup>& groups, KeyFileError& error);
