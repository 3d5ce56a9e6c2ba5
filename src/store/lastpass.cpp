// store/lastpass.cpp — the note of an account's last pass: written whole, read from an own file.
#include "store/lastpass.h"

#include "platform/atomicfile.h"
#include "platform/ownfile.h"
#include "store/uidstate.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kSuffix = ".last";
constexpr const char* kTitle = "quorbel last pass 1\n";

// Save and load both build the path here, so a note is found again only with the same directory,
// server word and user it was written with; `mailDir` must already end with its separator.
std::string notePath(const std::string& mailDir, const std::string& server,
                     const std::string& user) {
    return mailDir + uidStateBaseName(server, user) + kSuffix;
}

} // namespace

bool lastPassSave(const std::string& mailDir, const std::string& server, const std::string& user,
                  const LastPass& pass) {
    char line[96];
    // Two 64-bit numbers of at most 20 characters, an int of at most 11, two spaces and the LF
    // make 54, so 96 bytes hold any values with the terminator.
    std::snprintf(line, sizeof line, "%" PRId64 " %d %" PRId64 "\n", pass.when, pass.status,
                  pass.filed);
    std::string path = notePath(mailDir, server, user);
    AtomicReplaceRule rule;
    rule.mode = kLastPassMode;
    rule.durable = false; // a note: a crash may leave the one before, which says as much
    int error = atomicReplace(path, std::string(kTitle) + line, rule);
    if (error != 0) {
        dbgTrace("The note of the last pass %s not written: %s\n", path.c_str(),
                 std::strerror(error));
        return false;
    }
    return true;
}

bool lastPassLoad(const std::string& mailDir, const std::string& server, const std::string& user,
                  LastPass& pass) {
    std::string path = notePath(mailDir, server, user);
    struct stat st {};
    OwnFileDoubt doubt = OwnFileDoubt::none;
    int fd = ownFileOpen(path.c_str(), O_RDONLY, 0, OwnFileRule{}, st, doubt);
    if (fd < 0) {
        return false;
    }
    char text[kLastPassNoteLargest + 1];
    // At most one byte less than the buffer is read, which leaves room for the terminator that
    // strncmp and sscanf below rely on.
    ssize_t got = ::read(fd, text, kLastPassNoteLargest);
    ::close(fd);
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    std::size_t title = std::strlen(kTitle);
    // A note that ends with its title is refused too: the numbers must follow it.
    if (static_cast<std::size_t>(got) <= title || std::strncmp(text, kTitle, title) != 0) {
        return false;
    }
    // The numbers go into a local first, so the caller's `pass` stays as it was whenever false is
    // returned.
    LastPass read;
    char end = 0;
    // The fourth conversion takes the character right after FILED, which must be the LF: "1000 0
    // 12" without it converts only three and is refused, as is "1000 0 12x", where `end` is 'x'.
    if (std::sscanf(text + title, "%" SCNd64 " %d %" SCNd64 "%c", &read.when, &read.status,
                    &read.filed, &end) != 4 ||
        end != '\n' || read.when < 0 || read.status < 0 || read.status > 255 || read.filed < 0) {
        return false;
    }
    pass = read;
    return true;
}
