// imap/mutf7.h — mailbox names: modified UTF-7 (RFC 3501 section 5.1.3) to and from UTF-8, and
// the form in which a name goes out as a command's argument.
#pragma once

#include <string>
#include <string_view>

// `utf8` in modified UTF-7: printable ASCII as itself ("&" as "&-"), every other character in
// a run of modified base64 of its UTF-16 between "&" and "-". Returns false, `out` unspecified,
// when `utf8` is not valid UTF-8 (an overlong form, a surrogate, beyond U+10FFFF, a cut
// sequence) or holds NUL.
bool mutf7Encode(std::string_view utf8, std::string& out);

// A name in modified UTF-7 as UTF-8. Returns false, `out` unspecified, for anything RFC 3501
// does not allow: a byte outside printable ASCII, an "&" run not closed by "-", a character
// outside the modified base64 alphabet, bits left over that are not zero, a lone or reversed
// surrogate, NUL, or a printable ASCII character inside a run (it must stand as itself).
bool mutf7Decode(std::string_view mutf7, std::string& out);

// How an astring (RFC 9051 section 9) goes out: an atom when every byte may stand in one, a
// quoted string when it may hold every byte, else a literal; never, when it holds NUL.
enum class ImapAstringForm { atom, quoted, literal, refused };

struct ImapAstring {
    ImapAstringForm form = ImapAstringForm::refused;
    // atom: the atom; quoted: the string with its quotes, '"' and '\' escaped; literal: the
    // bytes, which the client sends after "{n}" CR LF and the server's "+" (or after "{n+}"
    // CR LF where the server has LITERAL+).
    std::string text;
};

// The form of `bytes`. `utf8Accepted`: the server took ENABLE UTF8=ACCEPT, so a quoted string
// may hold UTF-8 (RFC 6855 section 3); otherwise a byte above 127 needs a literal. CR and LF
// need one always; an empty name is quoted.
ImapAstring imapAstring(std::string_view bytes, bool utf8Accepted);

// A mailbox name given in UTF-8 as it goes out: as it is after UTF8=ACCEPT, else in modified
// UTF-7, then in its astring form. "INBOX" in any case goes as "INBOX" (RFC 9051 section
// 5.1). Returns false with `why` (a sentence for the user) when the name is not valid UTF-8 or
// holds NUL, CR or LF.
bool imapMailboxArgument(std::string_view utf8Name, bool utf8Accepted, ImapAstring& out,
                         std::string& why);
