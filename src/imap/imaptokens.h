// imap/imaptokens.h — the tokens of a response being read (ImapParser::tokens), read back, and
// each kind of response with data decoded from them once its last line end is read.
#pragma once

#include "imap/imapdata.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The bytes of token `i`.
std::string_view imapTokenText(const ImapParser& p, std::size_t i);
// Whether token `i` exists and is an atom; the atom `word` (without regard to case); of `kind`.
bool imapIsAtom(const ImapParser& p, std::size_t i);
bool imapIsWord(const ImapParser& p, std::size_t i, std::string_view word);
bool imapIsKind(const ImapParser& p, std::size_t i, ImapToken::Kind kind);
// Token `i` as a number from `lowest` to `highest` (an atom of digits only).
bool imapTokenNumber(const ImapParser& p, std::size_t i, std::uint64_t lowest,
                     std::uint64_t highest, std::uint64_t& value);
// The token after the list that opens at `open`: its matching close, plus one.
std::size_t imapAfterList(const ImapParser& p, std::size_t open);
// The atoms and strings of the list that opens at `open`, and the token after it; false when
// there is no list there, or it holds a list.
bool imapFlatList(const ImapParser& p, std::size_t open, std::vector<std::string>& words,
                  std::size_t& next);

// Whether a FETCH item of this name carries a message text (RFC 9051 section 7.5.2: BODY[...],
// BINARY[...], RFC822, RFC822.HEADER, RFC822.TEXT), whose value streams to the caller.
bool imapIsBodyName(std::string_view name);

// Decodes the response of kind `p.kind` whose tokens are read (every kind but tagged, status
// and continuation) into `p.event.response`. False when the tokens do not make that response.
bool imapDecodeValues(ImapParser& p);
