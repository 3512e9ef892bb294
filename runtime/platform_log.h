// The platform log. Here every line goes to stderr with a time stamp and a
// process prefix; the application shell takes the log over later.
#pragma once

#include <cstdarg>

// Writes the text as one log line.
void ios_nslog_line(const char* line);
// Formats with the platform's printf conversions and writes one log line.
void ios_nslogv(const char* fmt, va_list args) __attribute__((format(__printf__, 1, 0)));
