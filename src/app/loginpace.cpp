// app/loginpace.cpp — keeping a cycling receiver's logins as far apart as the server asks.
#include "app/loginpace.h"

#include <algorithm>

// Carries the server's login delay and the last login time from one pass to the next:
// loginPaceNote records them, and loginPaceWait lengthens the pause where they require it.
void loginPaceNote(LoginPace& pace, const PopCapabilities& capa, bool loginAnswered,
                   std::chrono::steady_clock::time_point now) {
    if (capa.answered) {
        pace.delaySeconds = capa.loginDelaySeconds;
    }
    if (loginAnswered) {
        pace.loggedIn = true;
        pace.lastLogin = now;
    }
}

std::int32_t loginPaceWait(const LoginPace& pace, std::int32_t waitSeconds,
                           std::chrono::steady_clock::time_point now) {
    if (!pace.loggedIn || pace.delaySeconds <= 0) {
        return waitSeconds;
    }
    auto due = pace.lastLogin + std::chrono::seconds(pace.delaySeconds);
    if (due <= now) {
        return waitSeconds;
    }
    // With a delay of 60, a login 45.5 seconds ago and waitSeconds 10, 14.5 seconds round up to
    // 15, which is returned.
    auto left = std::chrono::ceil<std::chrono::seconds>(due - now).count();
    return static_cast<std::int32_t>(std::max<std::int64_t>(waitSeconds, left));
}
