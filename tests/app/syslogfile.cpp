// tests/app/syslogfile.cpp — preloaded into quorbel: the system log is the file that
// QUORBEL_TEST_SYSLOG names, one line per message, "PRIORITY IDENT: TEXT".
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

std::mutex lock;
std::string ident = "-";

void append(int priority, const char* format, va_list args) {
    const char* path = std::getenv("QUORBEL_TEST_SYSLOG");
    if (path == nullptr) {
        return;
    }
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> hold(lock);
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%d %s: %s\n", priority & 7, ident.c_str(), text);
        std::fclose(f);
    }
}

} // namespace

extern "C" void openlog(const char* name, int, int) {
    std::lock_guard<std::mutex> hold(lock);
    ident = name != nullptr ? name : "-";
}

extern "C" void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    append(priority, format, args);
    va_end(args);
}

extern "C" void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    append(priority, format, args);
    va_end(args);
}
