// tests/support/filedmail.h — what a receive run left in a mail directory and its index file.
#pragma once

#include <string>
#include <vector>

// The fields of one index line that tie it to a message file.
struct IndexLineFields {
    bool wellFormed = false; // five fields, three bytes 01 and a CR LF end were found
    std::string filename;    // 8 characters
    std::string filetype;
    long long size = -1;
    std::string address; // after the last byte 01
    std::string subject; // between the first and the second byte 01
};

// Splits one stored index line (with its CR LF).
IndexLineFields parseIndexLine(const std::string& storedLine);

struct FiledMessage {
    std::string name;                        // "33020E14.pop"
    std::string content;                     // the file's bytes
    std::vector<IndexLineFields> indexLines; // the index lines that name this file
};

struct FiledMail {
    std::vector<FiledMessage> messages;  // every message file but the temporary one
    std::vector<std::string> strayLines; // index lines that are malformed or name no file
    std::string temporary;               // "incoming.pop", empty when it is missing
};

// Reads every "*.pop" file of `mailDir` and the index file, matching each index line to the
// file it names. A half-written last line (no CR LF) counts as stray.
FiledMail readFiledMail(const std::string& mailDir, const std::string& indexPath);
