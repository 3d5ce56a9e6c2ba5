// tests/support/silentnames.h — a name server that never answers, for the system resolver of
// the processes a test starts.
#pragma once

#include <string>
#include <vector>

// A name server that drops every query (a UDP socket on loopback that is never read, so no
// refusal comes back), the system resolver's own files pointed at it: /etc/hosts and
// /etc/resolv.conf replaced by the test's in a private mount namespace (root only), which the
// processes the test starts share. The name pop.test is in the hosts file while `known`; once
// it is not, a lookup waits for the name server (30 seconds), as on a network whose resolver
// fell silent. Undone when it goes.
class SilentNameServer {
  public:
    SilentNameServer() = default;
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;
    ~SilentNameServer();

    // Sets it up with its files in `dir`; false with `why` (a reason to skip the test).
    bool start(const std::string& dir, std::string& why);
    // Whether the hosts file names pop.test (127.0.0.1).
    void known(bool yes) const;
    // Drops the queries that came so far.
    void forget() const;
    // Whether a query has come within `ms`.
    bool asked(int ms) const;

  private:
    int socket_ = -1;
    std::string hosts_;
    std::vector<const char*> mounted_;
};
