// tests/net/scriptedstream.cpp — the scripted byte stream behind a test's LineConnection.
#include "tests/net/scriptedstream.h"

#include <algorithm>
#include <cstring>

namespace {

// Plays a server from memory: receives hand out prepared chunks, sends are recorded, and either
// can be made to fail. All state is in the ScriptedStream passed as context, where a failing call
// stores its error number before returning -1 so that scriptedErrorNumber can report it.
long scriptedReceive(void* context, char* buffer, std::size_t length, int) {
    auto& s = *static_cast<ScriptedStream*>(context);
    if (s.nextChunk == s.chunks.size()) {
        if (s.endError != 0) {
            s.lastError = s.endError;
            return -1;
        }
        return 0;
    }
    const std::string& chunk = s.chunks[s.nextChunk];
    // A 10-byte chunk read 4 bytes at a time gives 4, 4 and 2; one receive never joins two chunks.
    std::size_t count = std::min(length, chunk.size() - s.nextByte);
    std::memcpy(buffer, chunk.data() + s.nextByte, count);
    s.nextByte += count;
    if (s.nextByte == chunk.size()) {
        ++s.nextChunk;
        s.nextByte = 0;
    }
    return static_cast<long>(count);
}

long scriptedSend(void* context, const char* data, std::size_t length, int) {
    auto& s = *static_cast<ScriptedStream*>(context);
    ++s.sendCalls;
    if (s.sendError != 0) {
        s.lastError = s.sendError;
        return -1;
    }
    std::size_t count =
        s.sendLimit < 0 ? length : std::min(length, static_cast<std::size_t>(s.sendLimit));
    s.sent.append(data, count);
    return static_cast<long>(count);
}

int scriptedErrorNumber(void* context) {
    return static_cast<const ScriptedStream*>(context)->lastError;
}

} // namespace

void attachScriptedStream(LineConnection& conn, ScriptedStream& stream) {
    // Drops bytes buffered earlier, which would otherwise be read before the script's first chunk.
    conn.readStart = 0;
    conn.readEnd = 0;
    lineAttachStream(
        conn, ByteStream{scriptedReceive, scriptedSend, nullptr, &stream, scriptedErrorNumber});
}

std::vector<std::string> chunked(const std::string& wire, std::size_t size) {
    // A step of 0 would keep the loop below from ever advancing.
    if (size == 0) {
        return {wire};
    }
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < wire.size(); i += size) {
        chunks.push_back(wire.substr(i, size));
    }
    return chunks;
}
