// Address text and host names: IP addresses to and from text, and host names
// with non-ASCII characters to their ASCII ("xn--") form.
#pragma once

#include "runtime/int_types.h"
#include "runtime/ipaddr.h"

// Writes the address and a NUL into out, never more than size - 1
// characters; returns the length. An IPv4-mapped address is a dotted quad
// (never bracketed); others are IPv6 text with the first longest run of two
// or more zero groups written as "::". A non-zero brackets puts "[" in front
// of IPv6 text, and bit 0 of it the closing "]" behind. A null address is
// written as "NULL".
int ip_address_to_text(char* out, int size, const IPaddr* address, int brackets);

// Parses IPv4 ("1.2.3.4") or IPv6 text (optionally in brackets, with "::"
// and an embedded dotted quad) and, when prefix is given, a following "/n".
// IPv4 comes back IPv4-mapped. end (optional) receives the position after
// the address, or text itself when the text is no address; a port (":80"),
// a zone ("%en0") or anything else after the address is left to the caller.
// prefix (optional) is 128 unless the text names one. Failure and a null text
// give the all-zero address (end null for a null text).
IPaddr ip_address_from_text(const char* text, const char** end = nullptr, uint16* prefix = nullptr);

// The ASCII form of a host name for name resolution. A pure ASCII host is
// copied unchanged. Otherwise every label is mapped (invisible code points
// removed, case folded) and, when it still holds non-ASCII characters,
// written as "xn--" and its Punycode. Writes at most size - 1 characters and
// a NUL; returns the length.
int idna_to_ascii(const char* host, char* out, int size);

// Punycode (RFC 3492) of count code points, without case annotation. Writes
// at most size characters and a NUL (out holds size + 1 bytes); returns the
// length, or -1 when the result would be longer or the arithmetic overflows.
int punycode_encode(const uint32* codePoints, int count, char* out, int size);
