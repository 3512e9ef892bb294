// Call-progress tones (dial tone, ringback, busy, call waiting, ...) for 27
// national and PBX conventions, and the DTMF key tones. The functions turn a
// table entry into a tone sequence for the tone generator of the audio device
// I/O, which plays it through IToneSink.
#pragma once

#include "media/tone_sink.h"
#include "runtime/int_types.h"

// Tone kinds.
enum : int {
    TONE_DIALING = 0,
    TONE_DIALING_SPECIAL = 1,
    TONE_CALLING = 2,
    TONE_RINGBACK = 3,
    TONE_BUSY = 4,
    TONE_HOLDING = 5,
    TONE_FAST_BUSY = 6,
    TONE_CALLWAITING = 7,
    TONE_HOLDING_CISCO = 8,
    TONE_ZIPZIP = 9,
    TONE_INTRUSION = 10,
    TONE_CONFERENCE = 11,
    TONE_CONFIRM = 12,
};
constexpr int TONE_KIND_COUNT = 13;
constexpr int TONE_SCHEME_COUNT = 27;
// A sequence has at most a leading pause and four tone steps.
constexpr unsigned TONE_MAX_SEGMENTS = 5;

// "dialing", ..., "confirm"; null outside 0 to 12.
const char* tone_kind_name(int kind);
// "EUROPE-PBX", ..., "BRAZIL"; null outside 0 to 26.
const char* tone_scheme_name(int scheme);

// The sequence of one kind in one scheme (both must be in range): writes the
// flags (TONE_* of tone_sink.h) and up to TONE_MAX_SEGMENTS segments and
// returns their number. Out-of-range numbers decode nothing (0, flags 0).
unsigned tones_decode(int kind, int scheme, unsigned* flags, ToneSegment* segments);
// As tones_decode; a kind outside 1 to 12 is "dialing", a scheme outside
// 0 to 26 is scheme 0.
unsigned tones_lookup(int kind, int scheme, unsigned* flags, ToneSegment* segments);
// By exact names; a missing or unknown name selects kind or scheme 0.
unsigned tones_lookup_by_name(const char* kind, const char* scheme, unsigned* flags, ToneSegment* segments);

// Looks the tone up and hands it to the sink; nothing without a sink.
void tones_play(int kind, int scheme, IToneSink* sink);
void tones_stop(IToneSink* sink);

// The key tone of a DTMF character of "0123456789*#ABCD": 150 ms on, 150 ms
// off, row and column frequency; returns 1, or 0 for any other character.
unsigned dtmf_tone_segment(char digit, ToneSegment* segment);
