// Wall-clock time stamps in milliseconds, calendar conversion, host and user
// names, and string duplication. Stateless; safe on any thread.
#pragma once

#include <cstddef>
#include <ctime>

#include "runtime/int_types.h"

// Milliseconds since 1970-01-01 00:00 UTC.
int64 time_ms_now();
// UTC calendar fields of ms / 1000.
void time_ms_to_utc(int64 ms, struct tm* out);
// Local calendar fields to milliseconds; 0 when they cannot be converted.
int64 time_tm_to_ms(const struct tm* tm);

// Each writes a NUL-terminated name cut to size and returns false when there
// is none.
bool sysinfo_computer_name(char* buf, size_t size);
bool sysinfo_user_name(char* buf, size_t size);
// There is no client name on this platform: always false, buffer untouched.
bool sysinfo_client_name(char* buf, size_t size);

// A malloc'ed copy (the caller frees it); null for null.
char* string_dup(const char* text);
