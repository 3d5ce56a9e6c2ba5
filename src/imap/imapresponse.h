// imap/imapresponse.h — reading an IMAP server's responses (RFC 9051, and RFC 3501 as servers
// still speak it): bytes in, events out, no I/O.
//
// The caller reads from its connection into a buffer of its own and feeds it:
//
//     ImapParser parser(literalLargest);
//     std::string_view bytes(buffer, received);
//     for (;;) {
//         const ImapEvent& event = imapFeed(parser, bytes);
//         if (event.kind == ImapEventKind::needMore) break;   // read more, feed again
//         ...                                                 // response, body*, failed
//     }
//
// Each call takes bytes from the front of `bytes` and returns the next event: a whole response
// (after its last line end), or a message text of a FETCH as it arrives: bodyStart, bodyChunk
// as often as bytes come, bodyEnd. A chunk is a view of the caller's own buffer, so a literal of
// any size costs no memory here; every other part of a response is held only until it has been
// returned, and is bounded (suitelimits.h, "IMAP"). Bytes may be fed split anywhere.
#pragma once

#include "imap/imapdata.h"

#include <string_view>

// The records (ImapParser, ImapEvent, ImapResponse, ...) are in imap/imapdata.h.

// Takes bytes from the front of `bytes` and returns the next event (see above); `bytes` is left
// holding what was not taken yet. Returns needMore only once `bytes` is empty. The event is the
// parser's own and valid until the next call; a chunk points into the bytes fed.
const ImapEvent& imapFeed(ImapParser& parser, std::string_view& bytes);

// The name of an error kind for messages and the trace: "malformed", "line too long", ...
const char* imapErrorName(ImapParseErrorKind kind);
