// receive/receivetext.h — the text rules of receiving: the STAT count, the RETR window it sizes,
// and the summary line shown on the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct FilingMessage;

// Reads the message count of a STAT reply: the number that begins after the first four
// characters (the status word "+OK" and a blank), read like atol. A reply of four characters
// or fewer, one without digits there, or a negative count gives 0. Returns false when the
// count lies beyond the signed 32-bit range: the reply cannot be believed.
bool receiveStatCount(const char* reply, std::int32_t& count);

// True when a STAT reply holds a count where one belongs: digits after the status word and
// blanks (an optional sign before them).
bool receiveStatHasCount(const char* reply);

// The size of the maildrop in octets, the number after the count of a STAT reply ("+OK 2 320",
// RFC 1939); 0 when there is none, or it cannot be read. Used only to size the RETR window.
std::uint64_t receiveStatOctets(const char* reply);

// How many RETRs a pipelined pass keeps in flight for `count` messages of `octets` in all:
// kPipelineOctets by their average size, never fewer than kPipelineWindowLeast nor more than
// kPipelineWindow (the most as well when the size is unknown).
int receiveRetrWindow(std::int32_t count, std::uint64_t octets);

// The summary line "   [%s] (%-15s) %-40s\n" of a filed message with its file name, the
// sender's address and the subject (nullptr prints as empty text). Every control character
// of the address and the subject (below 32, 127, and the C1 controls 128 to 159 whether as a
// single byte or in UTF-8) is shown as "?", so a message cannot drive the terminal; complete
// UTF-8 characters are kept.
std::string receiveSummaryLine(const char* fileName, const char* fromaddr, const char* subject);

// Shows the summary lines of a group's filed messages on the terminal with one write (and in
// the trace), then lets their index entries go: the index has them.
void receiveShowFiled(const std::vector<FilingMessage*>& filed);
