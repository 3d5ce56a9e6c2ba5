// Fuzz target: the submission dialogue fed an arbitrary server byte stream, for a message that
// the input gives too. A message the server accepted went out exactly: every line CR LF ended,
// dot-stuffed, Bcc gone; no command line holds a line end of its own; nothing of the login goes
// out on a connection that never became TLS.
#include "net/lineconnection.h"
#include "smtp/envelope.h"
#include "smtp/submit.h"
#include "tests/fuzz/fuzzsupport.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The server's bytes arrive in pieces of these sizes in turn, so replies fall across receive
// calls at every offset.
constexpr std::size_t kPieceSizes[] = {1, 5, 65536, 3, 2, 700, 1};

struct ScriptedServer {
    std::string_view data;
    std::size_t pos = 0;
    std::size_t piece = 0;
    std::string received; // what the client sent
};

long scriptedReceive(void* context, char* buffer, std::size_t length, int) {
    auto* s = static_cast<ScriptedServer*>(context);
    if (s->pos == s->data.size()) {
        return 0;
    }
    std::size_t n = kPieceSizes[s->piece++ % std::size(kPieceSizes)];
    n = std::min({n, length, s->data.size() - s->pos});
    std::memcpy(buffer, s->data.data() + s->pos, n);
    s->pos += n;
    return static_cast<long>(n);
}

long scriptedSend(void* context, const char* data, std::size_t length, int) {
    static_cast<ScriptedServer*>(context)->received.append(data, length);
    return static_cast<long>(length);
}

// The text as it must follow DATA, written here apart from the code under test.
std::string stuffed(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = std::min(text.find('\n', pos), text.size());
        out += text[pos] == '.' ? "." : "";
        out.append(text.substr(pos, end - pos));
        out += "\r\n";
        pos = end + 1;
    }
    return out + ".\r\n";
}

const char kDefaultMessage[] = "From: a@x.org\nTo: b@y.org\nBcc: c@z.org\n\n.dot\n";

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzTraceToSink();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A first byte of its own picks smtp:// or smtps://; up to a NUL is the message, then the
    // server's bytes. Without a NUL, a fixed message.
    if (size == 0) {
        return 0;
    }
    bool startTls = (data[0] & 1) != 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t nul = input.find('\0');
    std::string_view message =
        nul == std::string_view::npos ? kDefaultMessage : input.substr(0, nul);
    std::string_view serverBytes = nul == std::string_view::npos ? input : input.substr(nul + 1);

    Envelope envelope;
    std::string why;
    if (envelopeFromMessage(message, envelope, why) != EnvelopeFailure::none) {
        return 0;
    }
    ScriptedServer server;
    server.data = serverBytes;
    static LineConnection* conn = new LineConnection;
    *conn = LineConnection{};
    lineAttachStream(*conn, ByteStream{scriptedReceive, scriptedSend, nullptr, &server});

    SubmitSettings settings;
    settings.server.word.protocol = ServerProtocol::smtp;
    // No socket behind: STARTTLS can never succeed here, and its handshake waits on no socket.
    settings.server.word.security = startTls ? ServerSecurity::stls : ServerSecurity::implicit;
    settings.server.tls.timeoutMs = 1;
    settings.server.host = "smtp.example.net";
    settings.user = "alice";
    settings.secret = "s3cret";
    ServerConnection connection;
    bool accepted = !submitMail(*conn, connection, settings, envelope);
    if (connection.tls != nullptr) {
        std::abort();
    }

    const std::string& sent = server.received;
    if (startTls && sent.find("AUTH") != std::string::npos) {
        std::abort(); // a login in clear
    }
    std::size_t dataAt = sent.find("DATA\r\n");
    std::size_t commandsEnd = dataAt == std::string::npos ? sent.size() : dataAt;
    for (std::size_t pos = 0; pos < commandsEnd;) {
        std::size_t end = sent.find("\r\n", pos);
        if (end == std::string::npos || end > commandsEnd) {
            std::abort(); // a command without its CR LF
        }
        std::string_view line(sent.data() + pos, end - pos);
        if (line.find_first_of("\r\n") != std::string_view::npos) {
            std::abort();
        }
        pos = end + 2;
    }
    if (accepted) {
        std::string text = stuffed(envelope.text);
        if (dataAt == std::string::npos || sent.compare(dataAt + 6, text.size(), text) != 0) {
            std::abort();
        }
    }
    return 0;
}
