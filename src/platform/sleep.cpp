// platform/sleep.cpp — the control program's sleep, on the monotonic clock.
#include "platform/sleep.h"

#include <cerrno>
#include <ctime>

void DosSleep(std::uint32_t milliseconds) {
    // An absolute deadline lets an interrupted sleep resume without drift, and the monotonic
    // clock is not moved by a change of the system's date.
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}
