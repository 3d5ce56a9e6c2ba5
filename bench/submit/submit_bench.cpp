// Benchmark: quorbel's submission of one large message against the least work any client does.
//
// Usage: bench_submit [runs] (5 by default). The message is 50 MB of lines of 76 characters,
// one in 40 beginning with a dot, under a header with To, Cc and a folded Bcc. Each run times,
// in this process, two ways of handing it to a server whose replies are ready in memory and
// whose receive side only counts bytes: a plain loop that turns every LF into CR LF and
// stuffs the dots into 64 KB sends (no envelope, no dialogue), and quorbel's own steps, the
// envelope read from the header and the whole dialogue from greeting to QUIT. Prints each
// run's CPU time per MB (the envelope's share apart), then the best of each and their ratio.
#include "msgindex/tracelog.h"
#include "net/lineconnection.h"
#include "smtp/envelope.h"
#include "smtp/submit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t kTextBytes = 50u * 1024 * 1024;
constexpr std::size_t kLineText = 76;
constexpr std::size_t kPlainSend = 64 * 1024;

const char kReplies[] = "220 bench ESMTP\r\n250-bench\r\n250-AUTH PLAIN\r\n250-SIZE 0\r\n"
                        "250 8BITMIME\r\n235 ok\r\n250 ok\r\n"               // the login, MAIL FROM
                        "250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n" // five RCPT TO
                        "354 go\r\n250 queued\r\n221 bye\r\n";

struct Server {
    std::size_t pos = 0;
    std::size_t taken = 0; // bytes the client sent
};

long serverReceive(void* context, char* buffer, std::size_t length, int) {
    auto* s = static_cast<Server*>(context);
    std::size_t n = std::min(length, sizeof kReplies - 1 - s->pos);
    std::memcpy(buffer, kReplies + s->pos, n);
    s->pos += n;
    return static_cast<long>(n);
}

long serverSend(void* context, const char*, std::size_t length, int) {
    static_cast<Server*>(context)->taken += length;
    return static_cast<long>(length);
}

std::string makeMessage() {
    std::string m = "From: Ann <ann@x.org>\nTo: Bob <bob@y.org>, cy@z.org\nCc: dee@z.org\n"
                    "Bcc: h1@w.org,\n h2@w.org\nSubject: large\n\n";
    m.reserve(kTextBytes + 1024);
    for (std::size_t line = 0; m.size() < kTextBytes; ++line) {
        std::string text = (line % 40 == 0 ? "." : "") + std::to_string(line) + " ";
        text.resize(kLineText, 'x');
        m += text;
        m += '\n';
    }
    return m;
}

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double envelopeSeconds = 0; // CPU time of the envelope in the last quorbelSend

std::size_t plainSend(std::string_view text) {
    Server server;
    std::string piece;
    piece.reserve(kPlainSend + 2 * kLineText);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = std::min(text.find('\n', pos), text.size());
        if (text[pos] == '.') {
            piece += '.';
        }
        piece.append(text.substr(pos, end - pos));
        piece += "\r\n";
        pos = end + 1;
        if (piece.size() >= kPlainSend) {
            serverSend(&server, piece.data(), piece.size(), 0);
            piece.clear();
        }
    }
    serverSend(&server, piece.data(), piece.size(), 0);
    return server.taken;
}

std::size_t quorbelSend(std::string_view message, QuorbelExit& rc) {
    Envelope envelope;
    std::string why;
    double start = cpuSeconds();
    if (envelopeFromMessage(message, envelope, why) != EnvelopeFailure::none) {
        std::fprintf(stderr, "envelope: %s\n", why.c_str());
        std::exit(2);
    }
    envelopeSeconds = cpuSeconds() - start;
    Server server;
    auto conn = std::make_unique<LineConnection>();
    popAttachStream(*conn, ByteStream{serverReceive, serverSend, nullptr, &server});
    SubmitSettings settings;
    settings.startTls = false;
    settings.user = "alice";
    settings.secret = "secret";
    ServerConnection connection;
    rc = submitMail(*conn, connection, settings, envelope);
    return server.taken;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    dbgEnabled = 0; // as a user runs it: no trace file
    std::string message = makeMessage();
    double mb = static_cast<double>(message.size()) / (1024.0 * 1024.0);
    double bestPlain = 1e9;
    double bestQuorbel = 1e9;
    for (int run = 1; run <= runs; ++run) {
        double t0 = cpuSeconds();
        std::size_t plainBytes = plainSend(message);
        double t1 = cpuSeconds();
        QuorbelExit rc = kExitOk;
        std::size_t quorbelBytes = quorbelSend(message, rc);
        double t2 = cpuSeconds();
        if (rc != kExitOk) {
            std::fprintf(stderr, "submission ended with %d\n", static_cast<int>(rc));
            return 1;
        }
        std::printf(
            "run %d: plain %.1f ms/MB (%zu bytes), quorbel %.1f ms/MB (%zu bytes; envelope %.1f)\n",
            run, (t1 - t0) * 1000 / mb, plainBytes, (t2 - t1) * 1000 / mb, quorbelBytes,
            envelopeSeconds * 1000 / mb);
        bestPlain = std::min(bestPlain, t1 - t0);
        bestQuorbel = std::min(bestQuorbel, t2 - t1);
    }
    std::printf("message %.1f MB; best plain %.3f s, best quorbel %.3f s, ratio %.2f\n", mb,
                bestPlain, bestQuorbel, bestQuorbel / bestPlain);
    return 0;
}
