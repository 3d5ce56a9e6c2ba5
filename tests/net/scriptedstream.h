// tests/net/scriptedstream.h — a byte stream to put behind a LineConnection in tests.
#pragma once

#include "net/lineconnection.h"

#include <string>
#include <vector>

// Receives hand out the chunks in order (a chunk larger than the asked length is handed out
// over several receives); after the last chunk the stream reports `endError` (an error number
// in the suite's numbering) or, when that is 0, a connection closed by the peer.
struct ScriptedStream {
    std::vector<std::string> chunks;
    int endError = 0;
    std::size_t nextChunk = 0;
    std::size_t nextByte = 0;

    std::string sent;    // every byte sent, in order
    int sendCalls = 0;   // count of send calls
    long sendLimit = -1; // a send takes at most this many bytes (-1: all)
    int sendError = 0;   // a send fails with this error number (0: none)
    int lastError = 0;   // the error number of the last -1, for the stream's errorNumber
};

// Puts `stream` behind `conn` in place of a socket.
void attachScriptedStream(LineConnection& conn, ScriptedStream& stream);

// The chunks of `wire` cut every `size` bytes (0: one chunk).
std::vector<std::string> chunked(const std::string& wire, std::size_t size);
