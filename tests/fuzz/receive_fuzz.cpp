// Fuzz target: the receiving steps fed an arbitrary server byte stream through the line
// transport's connection record: replies to STAT, RETR and DELE and the message texts. An input
// that begins with "#check\n" runs the pass as --check does, one with "#max\n" with
// --max-size=100 (the LIST and TOP answers).
#include "net/lineconnection.h"
#include "receive/newmail.h"
#include "receive/receive.h"
#include "tests/fuzz/fuzzsupport.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// The server's bytes arrive in pieces of these sizes in turn, so lines and message end lines
// fall across receive calls at every offset.
constexpr std::size_t kPieceSizes[] = {1, 3, 65536, 7, 2, 1000, 64, 1};

struct ScriptedServer {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::size_t piece = 0;
};

long scriptedReceive(void* context, char* buffer, std::size_t length, int) {
    auto* s = static_cast<ScriptedServer*>(context);
    if (s->pos == s->size) {
        return 0; // the server closed the connection
    }
    std::size_t n = kPieceSizes[s->piece++ % std::size(kPieceSizes)];
    n = std::min({n, length, s->size - s->pos});
    std::memcpy(buffer, s->data + s->pos, n);
    s->pos += n;
    return static_cast<long>(n);
}

long scriptedSend(void*, const char*, std::size_t length, int) {
    return static_cast<long>(length);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzSilenceStdout();
    fuzzTraceToSink();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string mailDir = fuzzScratchDir() + "/mail/";
    fuzzClearScratch();
    std::filesystem::create_directories(mailDir);

    constexpr std::string_view kCheckMode = "#check\n";
    constexpr std::string_view kMaxSizeMode = "#max\n";
    std::string_view input(reinterpret_cast<const char*>(data), size);
    NewMailCount count;
    bool check = input.starts_with(kCheckMode);
    bool maxSize = input.starts_with(kMaxSizeMode);
    std::size_t skip = check ? kCheckMode.size() : maxSize ? kMaxSizeMode.size() : 0;

    ScriptedServer server{data + skip, size - skip};
    // The record is large (its read buffer); one per input, fresh each time.
    static LineConnection* conn = new LineConnection;
    *conn = LineConnection{};
    lineAttachStream(*conn, ByteStream{scriptedReceive, scriptedSend, nullptr, &server});

    ReceiveSettings settings;
    settings.account = MailAccount{mailDir, fuzzScratchDir() + "/mail.idx", "pop.example.net"};
    settings.check = check ? &count : nullptr;
    settings.maxSize = maxSize ? 100 : 0;
    FuzzOpenDescriptors before = fuzzNoteDescriptors();
    PopClient client; // logged in: the script answers from STAT on
    popClientInit(client, *conn);
    popClientSetState(client, PopState::inStep);
    receiveMail(client, settings);
    int fd = fuzzNewDescriptor(before);
    if (fd >= 0) {
        std::error_code ec;
        std::string target =
            std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        std::fprintf(stderr, "receiveMail returned with descriptor %d (%s) left open\n", fd,
                     target.c_str());
        std::abort();
    }
    return 0;
}
