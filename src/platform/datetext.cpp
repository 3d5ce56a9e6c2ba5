// platform/datetext.cpp — the local date and time as text, in the two forms the suite writes.
#include "platform/datetext.h"

#include <cstdio>

namespace {

// Turns a time_t into local calendar fields through one shared conversion, then prints them in one
// of two fixed layouts. The names come from the two tables here, indexed by tm_wday and tm_mon,
// which both count from 0.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm localTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

} // namespace

std::string localDateText(std::time_t when) {
    std::tm local = localTime(when);
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %d", kDays[local.tm_wday % 7],
                  kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, local.tm_year + 1900);
    return text;
}

std::string mailDateText(std::time_t when) {
    std::tm local = localTime(when);
    // tm_gmtoff is in seconds east of UTC, here cut to minutes. The sign comes off before the
    // split into hours and minutes, or both parts would print a minus: -12600 gives -210, then '-'
    // and 210, written as -0330.
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld",
                  kDays[local.tm_wday % 7], local.tm_mday, kMonths[local.tm_mon % 12],
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign,
                  offset / 60, offset % 60);
    return text;
}
