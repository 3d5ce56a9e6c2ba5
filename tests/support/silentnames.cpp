// tests/support/silentnames.cpp — the silent name server and the resolver files that point at it.
#include "tests/support/silentnames.h"

#include "tests/support/process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

// The order matters: the namespace comes first so the mounts stay private, and the socket is bound
// before resolv.conf is written because that file needs the address found. On failure `why` holds
// the reason, and mounts already made stay in mounted_ for the destructor to detach.
bool SilentNameServer::start(const std::string& dir, std::string& why) {
    if (::geteuid() != 0) {
        why = "needs root: a private mount namespace";
        return false;
    }
    // Static, so the process enters its own namespace once, however many servers it starts.
    // Marking the whole tree private keeps the bind mounts below from propagating back to the
    // system's own /etc.
    static bool isolated = ::unshare(CLONE_NEWNS) == 0 &&
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!isolated) {
        why = std::string("no private mount namespace here: ") + std::strerror(errno);
        return false;
    }
    // Port 53 of the first free address of 127.0.1.0/24: tests of other builds may run beside.
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string address;
    for (unsigned last = 1; last < 255 && address.empty(); ++last) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        // Built in host order: last = 2 gives 0x7F000102, which is 127.0.1.2.
        at.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | last);
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
            address = "127.0.1." + std::to_string(last);
        }
    }
    if (address.empty()) {
        why = std::string("no address of 127.0.1.0/24 has port 53 free: ") + std::strerror(errno);
        return false;
    }
    hosts_ = dir + "/hosts";
    std::string resolv = dir + "/resolv.conf";
    known(true);
    writeFile(resolv, "nameserver " + address + "\noptions timeout:30 attempts:1\n");
    for (const auto& [own, system] :
         {std::pair{hosts_, "/etc/hosts"}, std::pair{resolv, "/etc/resolv.conf"}}) {
        if (::mount(own.c_str(), system, nullptr, MS_BIND, nullptr) != 0) {
            why = std::string("cannot bind ") + system + ": " + std::strerror(errno);
            return false;
        }
        // Recorded only after its mount succeeded, so the destructor detaches nothing that was not
        // mounted here.
        mounted_.push_back(system);
    }
    return true;
}

void SilentNameServer::known(bool yes) const {
    // Written in place: the mount holds the file.
    writeFile(hosts_,
              std::string("127.0.0.1 localhost") + (yes ? " pop.test" : "") + "\n::1 localhost\n");
}

void SilentNameServer::forget() const {
    char query[512];
    // MSG_DONTWAIT makes recv fail on an empty queue, which ends the loop instead of blocking.
    while (::recv(socket_, query, sizeof query, MSG_DONTWAIT) > 0) {
    }
}

bool SilentNameServer::asked(int ms) const {
    pollfd wait{socket_, POLLIN, 0};
    // Polling takes nothing from the queue, so one query keeps this true until forget() drains it.
    return ::poll(&wait, 1, ms) == 1;
}

SilentNameServer::~SilentNameServer() {
    for (const char* system : mounted_) {
        ::umount2(system, MNT_DETACH);
    }
    if (socket_ >= 0) {
        ::close(socket_);
    }
}
