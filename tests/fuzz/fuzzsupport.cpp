// tests/fuzz/fuzzsupport.cpp — the scratch folder and the silenced output of the fuzz targets.
#include "tests/fuzz/fuzzsupport.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace {

// The sink lies beside the scratch folder, not in it: /tmp/qfuzz.77 has /tmp/qfuzz.77.dbg. So
// fuzzClearScratch leaves it alone, and removeScratch has to remove it separately.
std::string traceSinkPath() {
    return fuzzScratchDir() + ".dbg";
}

// Runs from exit(), where an exception would end the process with terminate, hence the error_code
// overloads.
void removeScratch() {
    std::error_code ec;
    std::filesystem::remove_all(fuzzScratchDir(), ec);
    std::filesystem::remove(traceSinkPath(), ec);
}

} // namespace

const std::string& fuzzScratchDir() {
    // Never destroyed: the exit handler that removes the folder runs after static destructors.
    static const std::string* dir = [] {
        std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        auto* d = new std::string(base + "/qfuzz." + std::to_string(::getpid()));
        std::filesystem::create_directories(*d);
        // Registered inside the one-time initialiser, so one handler exists however often the
        // folder is asked for.
        std::atexit(removeScratch);
        return d;
    }();
    return *dir;
}

void fuzzClearScratch() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fuzzScratchDir(), ec)) {
        std::filesystem::remove_all(e.path(), ec);
    }
}

// O_TRUNC does the emptying. Only the path is handed out, and it stays valid because the string is
// never destroyed.
const char* fuzzTraceSinkPath() {
    static const std::string* path = new std::string(traceSinkPath());
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
    return path->c_str();
}

void fuzzSilenceStdout() {
    // Text still buffered must reach the old output before descriptor 1 is replaced.
    std::fflush(stdout);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::close(devnull);
    }
}

FuzzOpenDescriptors fuzzNoteDescriptors() {
    FuzzOpenDescriptors seen;
    for (int fd = 0; fd < static_cast<int>(std::size(seen.open)); ++fd) {
        // F_GETFD fails on a number that is not open, so it probes without changing anything.
        seen.open[fd] = ::fcntl(fd, F_GETFD) != -1;
    }
    return seen;
}

int fuzzNewDescriptor(const FuzzOpenDescriptors& before) {
    for (int fd = 0; fd < static_cast<int>(std::size(before.open)); ++fd) {
        if (!before.open[fd] && ::fcntl(fd, F_GETFD) != -1) {
            return fd;
        }
    }
    return -1;
}
