// bench/receive/benchmailbox.h — the generated mailboxes of the receiving benchmark.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The two sessions of the benchmark: many mid-sized messages, or one very large one.
enum class BenchMailbox { small, large };

inline constexpr std::size_t kBenchSmallCount = 1000;
inline constexpr std::size_t kBenchSmallSize = 50 * 1024;        // bytes of each stored message
inline constexpr std::size_t kBenchLargeSize = 50 * 1024 * 1024; // bytes of the single message

// The mailbox's user name at the benchmark server ("small" or "large").
const char* benchMailboxUser(BenchMailbox box);

// The number of messages and the size of each in stored form (CR LF line ends).
std::size_t benchMailboxCount(BenchMailbox box);
std::size_t benchMailboxMessageSize(BenchMailbox box);

// Message `index` (from 0) of a mailbox whose messages have `size` stored bytes each (at
// least 1 KB, so the header fits), in the form benchMessage gives.
std::string benchMessageOfSize(std::size_t size, std::size_t index);

// Message `index` (from 0) of the mailbox in stored form: a header with a date of its own (so
// every message gets a name without running out of slots), then text lines, some beginning
// with a dot, up to exactly benchMailboxMessageSize bytes. The same bytes on every call.
std::string benchMessage(BenchMailbox box, std::size_t index);

// The RETR reply for `stored`: the status line, the lines dot-stuffed (RFC 1939, section 3),
// and the end line ".".
std::string benchRetrReply(const std::string& stored);
