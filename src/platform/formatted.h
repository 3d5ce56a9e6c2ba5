// platform/formatted.h — printf into a string, for the words a module returns.
#pragma once

#include <cstdarg>
#include <string>

// The text `format` makes of its arguments, whole however long.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formattedList(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
