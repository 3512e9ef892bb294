// The platform log. Here every line goes to stderr with a time stamp and a
// process prefix; the application shell takes the log over later.
#pragma once

#include <cstdarg>
#include <cstddef>

// Writes the text as one log line.
void ios_nslog_line(const char* line);
// Formats with the platform's printf conversions and writes one log line.
void ios_nslogv(const char* fmt, va_list args) __attribute__((format(__printf__, 1, 0)));
void ios_nslog(const char* fmt, ...) __attribute__((format(__printf__, 1, 2)));

// The text of a line as this log wrote it, after its time stamp and process
// prefix (the line without its line feed); null when the line is not one of
// this log's (a sanitizer report, a library writing to stderr itself).
const char* platform_log_text(const char* line, size_t length);

// From now on every line also goes to "trace.txt" in directory (made 0600),
// which rotates at 1,000,000 bytes into "trace0.txt" .. "trace3.txt". A null
// or empty directory stops the copy.
void platform_log_trace(const char* directory);
// Closes the current trace file (it is opened again by the next line):
// after the files were deleted.
void platform_log_trace_close();
