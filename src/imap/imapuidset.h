// imap/imapuidset.h — UID sets as commands carry them (RFC 9051 section 9, sequence-set), and
// the cut of a long list of UIDs into commands of a sensible size (RFC 2683 section 3.2.1.5).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// `uids` (ascending, none twice) as a set: runs of consecutive UIDs as "first:last", the rest
// one by one, joined by ","; "" for none.
std::string imapUidSet(const std::vector<std::uint32_t>& uids);

// Cuts `uids` (ascending) into consecutive pieces of at most `most` UIDs each whose set text
// (imapUidSet) is at most `longest` octets and, with `sizes` given (one octet count per UID),
// whose sizes add up to at most `octets` (a single UID larger than that is a piece alone).
std::vector<std::vector<std::uint32_t>> imapUidPieces(const std::vector<std::uint32_t>& uids,
                                                      const std::vector<std::uint64_t>& sizes,
                                                      std::size_t most, std::uint64_t octets,
                                                      std::size_t longest);
