// app/serverwords.h — the SERVER word of a command line or an account, whichever folder reads
// its form: imap:// and imaps:// by imap/imapurl, every other by net/serverword.
#pragma once

#include "net/serverword.h"

#include <string>

// Reads `text` into `word`: imap:// and imaps:// by imap/imapurl (`mailbox` then its mailbox,
// INBOX when none is written; the word's protocol imap), every other form by net/serverword
// (`mailbox` empty). False with `why` as those say.
bool readServerWord(const std::string& text, ServerWord& word, std::string& mailbox,
                    std::string& why);
