// Benchmark: quorbel's submission of one large message against the least work any client does.
//
// Usage: bench_submit [runs] (5 by default). The message is 50 MB of lines of 76 characters,
// one in 40 beginning with a dot, under a header with To, Cc and a folded Bcc. Each run times,
// in this process, two ways of handing it to a server whose replies are ready in memory and
// whose receive side only counts bytes: a plain loop that turns every LF into CR LF and
// stuffs the dots into 64 KB sends (no envelope, no dialogue), and quorbel's own steps, the
// envelope read from the header and the whole dialogue from greeting to QUIT. Prints each
// run's CPU time per MB (the envelope's share apart), then the best of each and their ratio.
//
// bench_submit --memory [MB] (100 by default): the peak resident memory of one submission as
// quorbel makes it, the message read from standard input (a pipe, then a regular file) by
// submitPrepare and sent by submitMail to the same in-memory server. Each is run in a child
// forked while this process holds nothing of the message (a child starts with its parent's
// peak), and its ru_maxrss is taken from wait4. Prints the peak for the message and for an
// empty body, and their difference against the message's size.
#include "app/exitof.h"
#include "net/lineconnection.h"
#include "smtp/envelope.h"
#include "smtp/submit.h"
#include "smtp/submitprepare.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The dialogue from greeting to QUIT against the in-memory server; the bytes it took.
std::size_t quorbelSend(const Envelope& envelope, QuorbelExit& rc) {
    Server server;
    auto conn = std::make_unique<LineConnection>();
    lineAttachStream(*conn, ByteStream{serverReceive, serverSend, nullptr, &server});
    SubmitSettings settings;
    settings.server.word.protocol = ServerProtocol::smtp;
    settings.server.word.security = ServerSecurity::implicit;
    settings.user = "alice";
    settings.secret = "secret";
    ServerConnection connection;
    rc = exitOf(submitMail(*conn, connection, settings, envelope));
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
    return quorbelSend(envelope, rc);
}

// Writes the message of makeMessage, `bytes` long, to `path` a piece at a time, so this
// process never holds it.
void writeMessageFile(const char* path, std::size_t bytes) {
    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr) {
        std::perror(path);
        std::exit(2);
    }
    std::fputs("From: Ann <ann@x.org>\nTo: Bob <bob@y.org>, cy@z.org\nCc: dee@z.org\n"
               "Bcc: h1@w.org,\n h2@w.org\nSubject: large\n\n",
               out);
    std::size_t written = 0;
    for (std::size_t line = 0; written < bytes; ++line) {
        std::string text = (line % 40 == 0 ? "." : "") + std::to_string(line) + " ";
        text.resize(kLineText, 'x');
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), out);
        written += text.size();
    }
    std::fclose(out);
}

// One submission in a child, standard input from `path` through a pipe or as the file itself.
// Returns the child's peak resident memory in KB.
long submissionPeakKb(const char* path, bool throughPipe) {
    int fds[2] = {-1, -1};
    if (throughPipe && ::pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    pid_t feeder = -1;
    if (throughPipe) {
        feeder = ::fork();
        if (feeder == 0) {
            ::close(fds[0]);
            std::FILE* in = std::fopen(path, "rb");
            static char buffer[1 << 16];
            for (std::size_t n;
                 in != nullptr && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
                if (::write(fds[1], buffer, n) != static_cast<long>(n)) {
                    _exit(1);
                }
            }
            _exit(0);
        }
        ::close(fds[1]);
    }
    pid_t child = ::fork();
    if (child == 0) {
        int input = throughPipe ? fds[0] : ::open(path, O_RDONLY);
        Envelope envelope;
        QuorbelExit rc = exitOf(submitPrepare(input, envelope));
        if (rc == kExitOk) {
            quorbelSend(envelope, rc);
        }
        _exit(rc == kExitOk ? 0 : 1);
    }
    if (throughPipe) {
        ::close(fds[0]);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (feeder > 0) {
        ::waitpid(feeder, nullptr, 0);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the submission failed\n");
        std::exit(1);
    }
    return usage.ru_maxrss;
}

int memoryBench(std::size_t megabytes) {
    char path[] = "/tmp/bench-submit-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) {
        std::perror("mkstemp");
        return 2;
    }
    ::close(fd);
    writeMessageFile(path, 0);
    long emptyPipe = submissionPeakKb(path, true);
    long emptyFile = submissionPeakKb(path, false);
    writeMessageFile(path, megabytes * 1024 * 1024);
    long pipePeak = submissionPeakKb(path, true);
    long filePeak = submissionPeakKb(path, false);
    ::unlink(path);
    double message = static_cast<double>(megabytes) * 1024;
    std::printf("message %zu MB (%.0f KB)\n", megabytes, message);
    std::printf("from a pipe: peak %ld KB (empty body %ld KB): %.2f times the message\n", pipePeak,
                emptyPipe, static_cast<double>(pipePeak - emptyPipe) / message);
    std::printf("from a file: peak %ld KB (empty body %ld KB): %.2f times the message\n", filePeak,
                emptyFile, static_cast<double>(filePeak - emptyFile) / message);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    dbgEnabled = 0; // as a user runs it: no trace file
    if (argc > 1 && std::strcmp(argv[1], "--memory") == 0) {
        return memoryBench(argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 100);
    }
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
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
