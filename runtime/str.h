// String library: free functions on NUL-terminated byte strings.
//
// Nothing here allocates. Functions that produce text take the destination
// and its size, write at most size - 1 characters and always a NUL when the
// size is not 0. Sizes are signed; where a limit may be "none" it is -1.
#pragma once

#include "runtime/int_types.h"

// --- Comparison (negative, 0, positive as a sorts before, equal, after b) ---

// Code-point order with case folding of U+0000-U+07FF (Latin, Latin-1,
// Latin Extended-A and Cyrillic); 3- and 4-byte characters compare unfolded.
// Malformed UTF-8 on either side falls back to a plain byte comparison of
// the rest.
int utf8_compare(const char* a, const char* b);
// The same over at most n bytes of a.
int utf8_compare_n(const char* a, const char* b, int n);
// Bytes below 0x80 compare case-insensitively (a-z as A-Z); other differing
// bytes compare as bytes.
int ascii_casecmp(const char* a, const char* b);
// Exactly n bytes; a NUL is an ordinary byte here, so both buffers must hold
// n readable bytes.
int ascii_casecmp_n(const char* a, const char* b, int n);

// --- Case, copy, length, split ---

// A-Z to a-z in place; returns s.
char* ascii_lowercase(char* s);
// Copies at most size - 1 bytes and a NUL; returns the bytes copied. A null
// src or dst, or size 0, copies nothing (a NUL still goes to dst when it can).
int string_copy_bounded(const char* src, char* dst, int size);
// strlen(s), but at most limit; a negative limit means none. Null gives 0.
int string_length_bounded(const char* s, int limit);
// Splits s in place: every occurrence of separator gets a NUL on its first
// byte, and up to count parts are recorded (parts[0] = s). Returns the number
// recorded; count 0 gives 0, a null or empty separator gives 1.
int string_split(char* s, char** parts, int count, const char* separator);

// --- UTF-8 and 16-bit code units (in machine byte order) ---

// Decodes 1- to 3-byte UTF-8 into at most count units; no terminator.
// Anything else from a byte 0x80 or above (4-byte sequences, stray or missing
// continuation bytes, overlong forms, encoded surrogates) is skipped up to the
// next byte below 0x80. Returns the units written.
int utf8_to_utf16(const char* text, uint16* out, int count);
// Widens each byte to one unit, up to count units or the NUL.
int latin1_to_utf16(const char* text, uint16* out, int count);
// NUL-terminated units to UTF-8, each unit on its own (1 to 3 bytes); stops
// before a character that would not fit into size - 1 bytes; always
// terminates. Returns the bytes written.
int utf16_to_utf8(const uint16* units, char* out, int size);
// The same for exactly count units (a unit 0 becomes a byte 0).
int utf16n_to_utf8(const uint16* units, int count, char* out, int size);
// Like utf16_to_utf8, but a high surrogate followed by a low one becomes one
// 4-byte sequence; a lone surrogate is written as U+FFFD. At most limit bytes
// of text and a NUL after them (the buffer needs limit + 1 bytes).
int utf16_to_utf8_surrogates(const uint16* units, char* out, int limit);

// The length (2 to 4) of the well-formed UTF-8 sequence of a character from
// U+0080 on at p, of at most available bytes; 0 when none stands there (a
// stray or missing continuation byte, an overlong form, an encoded surrogate,
// beyond U+10FFFF, or cut short).
int utf8_sequence_length(const char* p, int available);
// Whether the len bytes at text are well-formed UTF-8 (a NUL counts as an
// ordinary character).
bool utf8_valid(const char* text, int len);

// --- Hexadecimal ---

// Two lower-case hex digits per byte and a NUL (out needs 2 * length + 1).
char* hex_encode(const void* data, int length, char* out);
// Decodes hex digit pairs until size bytes are written or a character is not
// a hex digit; returns the byte count. With zeroFill the rest of out is
// cleared when decoding stopped early.
int hex_decode(const char* text, uint8* out, int size, int zeroFill);
// As hex_decode; end (optional) receives where decoding stopped.
int hex_decode_end(const char* text, const char** end, uint8* out, int size, int zeroFill);

// --- URL encoding ---

// Keeps A-Z a-z 0-9 - _ . *, writes a space as +, everything else as %XX.
// An escape that would not fit ends the output. Returns the length.
int url_encode(const char* src, char* out, int size);
// %XX to the byte (a decoded 0 is dropped), + to a space, anything else
// copied, a % without two hex digits copied as it is. At most size - 1
// input units are processed (size -1: no limit). src and dst may be equal.
int url_decode(const char* src, char* dst, int size);
// url_decode(s, s, -1); returns the new length, 0 for a null or empty string.
int url_decode_in_place(char* s);

// --- Languages ---

struct language_entry {
    const char* code;    // two letters
    const char* name;    // native name, UTF-8
    const char* code3;   // three letters
};

// Row index = the language id of the configuration and user interface.
constexpr int LANGUAGE_COUNT = 28;
constexpr int LANGUAGE_DEFAULT = 6;   // English
extern const language_entry language_table[LANGUAGE_COUNT];

// Index of the first row whose code (names shorter than 3 characters) or
// three-letter code (others) equals name exactly; def when none does or name
// is null.
int language_find(const char* name, const language_entry* table, int count, int def);
