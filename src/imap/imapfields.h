// imap/imapfields.h — the fields of IMAP responses read from their text: words without regard to
// case, numbers, a status line's response code and text, an INTERNALDATE.
#pragma once

#include "imap/imapdata.h"

#include <cstdint>
#include <string>
#include <string_view>

// number and nz-number (RFC 9051 section 9) are 32 bits; number64 is 63.
inline constexpr std::uint64_t kImapNumber32 = 0xFFFFFFFFu;
inline constexpr std::uint64_t kImapNumber63 = 0x7FFFFFFFFFFFFFFFu;

// `text` with ASCII letters in upper case (IMAP's keywords have no case, RFC 9051 section 9).
std::string imapUpper(std::string_view text);

// The status word of a response as the server writes it ("OK", "NO", "BAD", "BYE",
// "PREAUTH"); empty for none.
const char* imapStatusWord(ImapStatus status);
// Whether `a` and `b` are the same word but for the case of ASCII letters.
bool imapSameWord(std::string_view a, std::string_view b);

// `text` as a number of digits only from `lowest` to `highest`; false, `value` unspecified,
// for anything else.
bool imapReadNumber(std::string_view text, std::uint64_t lowest, std::uint64_t highest,
                    std::uint64_t& value);

// date-time (RFC 9051 section 9) without its quotes, "17-Jul-1996 02:44:25 -0700", a day of one
// digit with or without its leading blank, as seconds since 1970 UTC. False for a date that
// does not exist or a field out of its range.
bool imapReadInternalDate(std::string_view text, std::int64_t& seconds);

// resp-text = ["[" resp-text-code "]" SP] text (RFC 9051 section 9), `line` the bytes after the
// status word and its blank: `code` (ImapCodeKind::none when there is none; a "[" without its
// "]" is text) and `text`. False for a code the grammar does not allow: an empty one, or a
// known code whose argument is not as RFC 9051 and RFC 4315 say (UIDVALIDITY 0, APPENDUID
// without its set, PERMANENTFLAGS without its list).
bool imapReadStatusText(std::string_view line, ImapCode& code, std::string& text);
