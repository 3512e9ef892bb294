// The core's own printf-style formatter.
//
// Integers print with %i, %u, %x, %X (h: 16 bits, ll: 64 bits); %d and %D
// print dates from a struct tm; own letters format addresses (%A, %a, %m),
// URL encoding (%E, %U) and decoding (%e), UTF-16 (%S, %N), hex (%H, %#H),
// name tags (%I), telephone-number records (%n), object identifiers (%o) and
// runs of spaces (%t). No allocation; re-entrant.
#pragma once

#include <cstdarg>

#include "runtime/int_types.h"

// Writes at most limit characters (no terminator); returns how many.
int string_vformat(char* out, int limit, const char* fmt, va_list args);
// size 0: writes nothing, returns 0. Otherwise at most size - 1 characters
// and a NUL; returns the length.
int string_snprintf(char* buf, int size, const char* fmt, ...);
int string_vsnprintf(char* buf, int size, const char* fmt, va_list args);
// Up to 0x7fff characters and a NUL; the caller provides the room.
int string_sprintf(char* buf, const char* fmt, ...);
// Up to 0x7fff characters, no terminator; returns the length.
int string_vsprintf(char* buf, const char* fmt, va_list args);

// Most arcs oid_decode writes.
constexpr int OID_MAX_ARCS = 128;
// oid: a length byte, then the DER content. Writes at most OID_MAX_ARCS arcs
// and returns their number.
unsigned oid_decode(const uint8* oid, int* arcs);
