// store/msgname.cpp — the date-based name of a received message file and its slot counter.
#include "store/msgname.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr int kHexBase = 16;

int inRangeOrZero(int value, int low, int high) {
    return value >= low && value <= high ? value : 0;
}

// The table index of a value that is already known to lie in 0 to 15.
char hexDigit(int value) {
    return kHexDigits[value];
}

// Years come less 1900: 26 becomes 126, and 36 modulo 16 gives 4. The remainder keeps the sign in
// C++, so 85 gives -5, which is lifted to 11 to stay inside the digit table.
int yearDigit(int year) {
    if (year >= 0 && year < kMsgNameTwoDigitPivot) {
        year += 100;
    }
    int digit = (year - kMsgNameFirstYear) % kHexBase;
    return digit < 0 ? digit + kHexBase : digit;
}

} // namespace

MsgNameDate msgNameDate(int year, int month, int day, int hour, int minute,
                        const std::tm& received) {
    // The month alone decides: with a valid one, the other fields pass unchecked and msgNameBase
    // turns those out of range into 0. In std::tm the month counts from 0, the year already from
    // 1900.
    if (month >= 1 && month <= 12) {
        return MsgNameDate{year, month, day, hour, minute};
    }
    return MsgNameDate{received.tm_year, received.tm_mon + 1, received.tm_mday, received.tm_hour,
                       received.tm_min};
}

MsgNameBase msgNameBase(const MsgNameDate& date) {
    int month = inRangeOrZero(date.month, 1, 12);
    int day = inRangeOrZero(date.day, 1, 31);
    int hour = inRangeOrZero(date.hour, 0, 23);
    int minute = inRangeOrZero(date.minute, 0, 59);
    MsgNameBase base;
    base.digits[0] = hexDigit(yearDigit(date.year));
    base.digits[1] = hexDigit(month);
    base.digits[2] = hexDigit(day / kHexBase);
    base.digits[3] = hexDigit(day % kHexBase);
    base.digits[4] = hexDigit(hour / kHexBase);
    base.digits[5] = hexDigit(hour % kHexBase);
    base.digits[6] = '\0';
    // Minute 59 starts at slot 236, so the first slot always fits two hexadecimal digits.
    base.firstSlot = minute * kMsgNameSlotsPerMinute;
    return base;
}

bool msgNameForAttempt(const MsgNameBase& base, int attempt, char (&name)[kMsgNameLength + 1]) {
    // This false is what ends the search loop of msgStoreChooseName once the hour's names are used
    // up.
    if (attempt < 0 || attempt >= kMsgNameSlots) {
        return false;
    }
    // From first slot 236, attempt 19 gives 255 and attempt 20 wraps to 0.
    int slot = (base.firstSlot + attempt) % kMsgNameSlots;
    for (int i = 0; i < 6; ++i) {
        name[i] = base.digits[i];
    }
    name[6] = hexDigit(slot / kHexBase);
    name[7] = hexDigit(slot % kHexBase);
    const char* extension = ".pop";
    // Five characters, not four: the last is the terminator of `name`.
    for (int i = 0; i < 5; ++i) {
        name[8 + i] = extension[i];
    }
    return true;
}
