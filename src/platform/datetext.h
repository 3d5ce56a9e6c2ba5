// platform/datetext.h — the local date and time as text: the form of the trace and the pass
// heading, and the form of a message's Date field. English names whatever the locale.
#pragma once

#include <ctime>
#include <string>

// "Wed Mar 03 09:05:07 1993", as the run time's ctime writes it, without a line end.
std::string localDateText(std::time_t when);

// The date-time of RFC 5322 section 3.3, the zone as an offset: "Fri, 25 Dec 2026 13:41:32
// +0100".
std::string mailDateText(std::time_t when);
