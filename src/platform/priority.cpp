// platform/priority.cpp — idle-time priority as the SCHED_IDLE policy, or the highest nice value.
#include "platform/priority.h"

#include <sched.h>
#include <sys/resource.h>

namespace {
constexpr int kLowestNice = 19;
constexpr std::uint16_t kPrtyRefused = 307; // the class could not be set
} // namespace

std::uint16_t DosSetPrty(std::uint16_t, std::uint16_t priorityClass, int, std::uint16_t) {
    if (priorityClass != kPrtyClassIdle) {
        return 0;
    }
    struct sched_param param {};
    param.sched_priority = 0;
    if (::sched_setscheduler(0, SCHED_IDLE, &param) == 0) {
        return 0;
    }
    if (::setpriority(PRIO_PROCESS, 0, kLowestNice) == 0) {
        return 0;
    }
    return kPrtyRefused;
}
