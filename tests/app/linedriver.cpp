// tests/app/linedriver.cpp — drives the line transport against a POP server for tests.
//
//   linedriver TIMEOUT_MS STEP...
// connects to "localhost", service "pop" (port 110 without one), with a receive time-out of
// TIMEOUT_MS given through the connection record, then runs the steps in order:
//   get       lineRead; writes the line and a LF to standard output
//   text      lineReadWhole; the same
//   send:TEXT lineSend with TEXT
//   sleep:MS  pauses
// and closes the connection. A transport failure ends it with the exit code that names it.
#include "app/exitof.h"
#include "net/lineconnection.h"
#include "net/tcpip.h"
#include "report/failure.h"
#include "trace/tracelog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

// A failure of the transport, said as quorbel says it; its exit status.
int failed(const LineConnection& conn) {
    reportWords(conn.failure.traced, conn.failure.words);
    return static_cast<int>(exitOf(conn.failure));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: linedriver TIMEOUT_MS STEP...\n");
        return 2;
    }
    dbgEnabled = 0;
    tcpip::HostEntry host;
    tcpip::ServiceEntry service;
    if (!tcpip::lookupIpv4Address("localhost", host)) {
        return 3;
    }
    tcpip::ServerAddress server;
    server.family = tcpip::kAfInet;
    server.port =
        tcpip::getservbyname("pop", "tcp", service) ? service.port : tcpip::htons(kPopDefaultPort);
    std::memcpy(server.addr, host.addr, sizeof server.addr);
    int handle = tcpip::socket(tcpip::kAfInet, tcpip::kSockStream, 0);
    if (handle < 0 || tcpip::connect(handle, server, sizeof server) < 0) {
        std::fprintf(stderr, "linedriver: connect: error %d\n", tcpip::lastError());
        return 4;
    }
    auto conn = std::make_unique<LineConnection>();
    conn->timeoutMs = std::atoi(argv[1]);
    lineAttachSocket(*conn, handle);
    std::string line;
    for (int i = 2; i < argc; ++i) {
        std::string step = argv[i];
        if (step == "get") {
            const char* reply = lineRead(*conn);
            if (reply == nullptr) {
                return failed(*conn);
            }
            std::printf("%s\n", reply);
        } else if (step == "text") {
            if (!lineReadWhole(*conn, line)) {
                return failed(*conn);
            }
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::putchar('\n');
        } else if (step.rfind("send:", 0) == 0) {
            if (!lineSend(*conn, "%s", step.c_str() + 5)) {
                return failed(*conn);
            }
        } else if (step.rfind("sleep:", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(step.c_str() + 6)));
        } else {
            std::fprintf(stderr, "linedriver: unknown step %s\n", step.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    tcpip::closeSocket(handle);
    return 0;
}
