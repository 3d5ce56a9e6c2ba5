// smtp/addresslist.h — RFC 5322 address lists (To, Cc, Bcc, From, ...) read into mailboxes.
//
// Pure: functions over the field's bytes. Lists are read as RFC 5322 section 3.4 writes them
// (groups, comments, quoted local parts, folded lines, display names, encoded words), with the
// obsolete forms of section 4.4 that real mail still carries: empty list elements, a route
// before the address, CFWS around the dots, dots in display names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One mailbox of an address list. `address` is the bare address as SMTP takes it between "<" and
// ">": local part and domain without comments or folding, a quoted local part kept quoted.
// `name` is the display name with its quotes taken off; encoded words stay as they are.
struct MailAddress {
    std::string name;
    std::string address;
};

// Reads the body of an address-list field (folded or unfolded). Groups give their members; an
// empty group ("undisclosed-recipients:;") gives none. Returns false with `why` (a sentence for
// the user, without a line end) for a list that cannot be read: an unclosed comment, quote, "<"
// or literal, a mailbox without "@", a stray character.
bool addressListRead(std::string_view text, std::vector<MailAddress>& out, std::string& why);
