// tests/imap/imapevents.h — the IMAP response reader's events written out as text, one line
// each, so a table of cases can say what a response gives in one string; shared with the fuzz
// target, which checks that every split of its input gives the same text.
#pragma once

#include "imap/imapresponse.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Feeds `input` in pieces cut at `cuts` (offsets, ascending) to a fresh parser with the bound
// `literalLargest` and writes out what comes: one line per response, "body-start ...", the
// text of a message as "body <bytes>" (its chunks joined), "body-end", "failed KIND: words"
// (after which nothing more), and "more" when input ran out inside a response.
std::string imapEventsText(std::string_view input, const std::vector<std::size_t>& cuts = {},
                           std::uint64_t literalLargest = kImapLiteralLargest);

// One response written out as imapEventsText writes it.
std::string imapResponseText(const ImapResponse& r);
