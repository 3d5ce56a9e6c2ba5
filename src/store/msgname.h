// store/msgname.h — the date-based name of a received message file and its slot counter.
//
// A name is eight upper-case hexadecimal digits and ".pop": the year less 90, the month, the
// day (two digits), the hour (two digits) and a slot counter (two digits) that starts at the
// minute times four and goes on while a name is taken. 14:05 on 2 March 93 gives 33020E14.pop.
#pragma once

#include "suitelimits.h"

#include <ctime>

// The date and time a name is built from.
struct MsgNameDate {
    int year = 0; // less 1900 when above 1900, as the header scanner stores it
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
};

// The six date digits of a name and the first slot to try.
struct MsgNameBase {
    char digits[7] = {}; // six hexadecimal digits and a terminator
    int firstSlot = 0;   // 0 to 255
};

// The date a message is named by: the header's own date, or the time of arrival `received`
// (local time) when the header gave no month (no Date line at all).
MsgNameDate msgNameDate(int year, int month, int day, int hour, int minute,
                        const std::tm& received);

// The date digits of `date`. Every digit comes from a value within the table's range:
// - year: a year below 50 counts as one of the 2000s (two-digit form); the digit is the year
//   less 90 taken modulo 16, so 1990 to 2005 give 0 to F and the digits then start over
//   (2006 gives 0, 2026 gives 4); the slot counter keeps names of such years apart;
// - a month outside 1 to 12, a day outside 1 to 31, an hour outside 0 to 23 or a minute
//   outside 0 to 59 counts as 0.
MsgNameBase msgNameBase(const MsgNameDate& date);

// Writes the name for slot number `attempt` (0 for the first try) into `name`, terminated.
// The slot counter runs from the first slot up to FF, then from 00 up to just below the first
// slot, so every name of the hour is tried once. Returns false when `attempt` reaches
// kMsgNameSlots: no name is left in that hour.
bool msgNameForAttempt(const MsgNameBase& base, int attempt, char (&name)[kMsgNameLength + 1]);
