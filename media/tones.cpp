/*
 * Turns a call-progress tone, picked by kind and scheme, into the ToneSegment steps and flags that
 * an IToneSink plays. The cadences, frequency pairs and scheme rows are combined once, on first
 * use, into a table of 24-byte records that is only read afterwards. tones_decode expands one
 * record and answers a kind or scheme out of range with 0; tones_lookup and tones_lookup_by_name
 * replace such input with defaults before calling it, and tones_play passes the result on to the
 * sink. DTMF digits take a separate path that does not touch the table.
 */
#include "media/tones.h"

#include <cstring>

namespace {

// The position of a name is its kind number and its column in schemes, so the two must be kept in
// the same order; tones_lookup_by_name passes the position straight on as the kind.
const char* const kindNames[TONE_KIND_COUNT] = {
    "dialing", "dialing_special", "calling", "ringback", "busy", "holding", "fast_busy",
    "callwaiting", "holding_cisco", "zipzip", "intrusion", "conference", "confirm",
};

// The position is the scheme number and the row in schemes. Row 0, EUROPE-PBX, is what both lookup
// functions fall back to.
const char* const schemeNames[TONE_SCHEME_COUNT] = {
    "EUROPE-PBX", "EUROPE-PUBLIC", "US", "UK", "ITALY-PBX", "ITALY-PUBLIC", "CZECH-PBX",
    "CZECH-PUBLIC", "SWEDEN", "FRANCE", "SWISS", "BELGIUM", "NETHERLANDS", "NORWAY",
    "DENMARK", "GERMANY", "SPAIN", "FINLAND", "AUSTRIA", "IRELAND", "AUSTRALIA",
    "NEWZEALAND", "MALAYSIA", "TURKEY", "RUSSIA", "SOUTH AFRICA", "BRAZIL",
};

// In Hz. Sound codes point to index 10, which holds 0, where a tone has no second frequency. The
// table has 16 entries so that an index cut to four bits always lands inside it.
const uint16 frequencies[16] = {425, 350, 440, 410, 400, 450, 480, 620, 330, 440, 0, 0, 0, 0, 0, 0};

// Sound codes: second frequency index, first frequency index, second
// attenuation, first attenuation. Attenuations are whole dB; a negative one
// silences that frequency.
const int8 soundCodes[16][4] = {
    {10, 0, -1, 10},  {1, 2, 13, 13}, {10, 4, -1, 16}, {1, 2, 13, 13},
    {4, 5, 13, 13},   {2, 6, 14, 14}, {5, 7, 8, 8},    {10, 2, -1, 19},
    {6, 7, 12, 12},   {10, 2, -1, 8}, {10, 2, -1, 10}, {10, 5, -1, 10},
    {1, 5, 13, 13},   {10, 4, -1, 10}, {10, 3, -1, 10}, {10, 10, -1, -1},
};

constexpr uint16 F = 0xFFFF;           // off time that ends a sequence played once
constexpr uint16 B14 = 0x4000;         // pass the signal through silences
constexpr uint16 B15 = 0x8000;         // send to the far end too

// The cadences: word bits, leading pause, stop on received audio, four
// (on, off) pairs.
struct Pattern {
    uint16 bits;
    uint16 pause;
    uint8 stop;
    // On and off times in ms. An on time of 0 ends the list early, and an off time of F ends it
    // and also means the sequence plays once; otherwise it repeats.
    uint16 pairs[8];
};

// Schemes refer to rows by position, given at the end of each row, so new rows belong at the end.
// Row 9 reads: 500 ms pause, 100 ms on, 100 off, 100 on, played once, with the signal passed
// through. Row 13 has no on time and decodes to no segments at all.
const Pattern patterns[] = {
    {0, 0, 0, {250, 250, 250, 250, 250, 1000, 0, 0}},  // 0
    {0, 0, 0, {500, 50, 0, 0, 0, 0, 0, 0}},  // 1
    {0, 500, 1, {1000, 3000, 0, 0, 0, 0, 0, 0}},  // 2
    {B15, 500, 0, {1000, 3000, 0, 0, 0, 0, 0, 0}},  // 3
    {0, 500, 0, {500, 500, 0, 0, 0, 0, 0, 0}},  // 4
    {0, 2000, 0, {1000, 3000, 0, 0, 0, 0, 0, 0}},  // 5
    {0, 500, 0, {200, 200, 0, 0, 0, 0, 0, 0}},  // 6
    {B14, 0, 0, {100, 4900, 0, 0, 0, 0, 0, 0}},  // 7
    {0, 0, 0, {100, 100, 100, 100, 100, 10000, 0, 0}},  // 8
    {B14, 500, 0, {100, 100, 100, F, 0, 0, 0, 0}},  // 9
    {B14, 0, 0, {200, 200, 200, 1400, 0, 0, 0, 0}},  // 10
    {B14, 0, 0, {200, F, 0, 0, 0, 0, 0, 0}},  // 11
    {0, 500, 0, {100, 100, 100, 100, 100, 1500, 0, 0}},  // 12
    {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},  // 13
    {0, 0, 0, {1250, 250, 0, 0, 0, 0, 0, 0}},  // 14
    {0, 500, 1, {2000, 4000, 0, 0, 0, 0, 0, 0}},  // 15
    {B15, 500, 0, {2000, 4000, 0, 0, 0, 0, 0, 0}},  // 16
    {0, 2000, 0, {2000, 4000, 0, 0, 0, 0, 0, 0}},  // 17
    {0, 500, 0, {250, 250, 0, 0, 0, 0, 0, 0}},  // 18
    {0, 0, 0, {750, 750, 0, 0, 0, 0, 0, 0}},  // 19
    {0, 500, 1, {400, 200, 390, 2010, 0, 0, 0, 0}},  // 20
    {B15, 500, 0, {400, 200, 390, 2010, 0, 0, 0, 0}},  // 21
    {0, 500, 0, {375, 375, 0, 0, 0, 0, 0, 0}},  // 22
    {0, 2000, 0, {400, 200, 390, 2010, 0, 0, 0, 0}},  // 23
    {0, 500, 0, {400, 350, 0, 0, 0, 0, 0, 0}},  // 24
    {B14, 0, 0, {100, 900, 100, 5000, 100, 900, 100, F}},  // 25
    {0, 0, 0, {200, 200, 600, 1000, 0, 0, 0, 0}},  // 26
    {0, 0, 0, {100, 100, 100, 100, 100, 1500, 0, 0}},  // 27
    {0, 500, 1, {1000, 4000, 0, 0, 0, 0, 0, 0}},  // 28
    {B15, 500, 0, {1000, 4000, 0, 0, 0, 0, 0, 0}},  // 29
    {0, 2000, 0, {1000, 4000, 0, 0, 0, 0, 0, 0}},  // 30
    {B14, 500, 0, {100, 100, 100, 50000, 0, 0, 0, 0}},  // 31
    {B14, 0, 0, {200, 9800, 0, 0, 0, 0, 0, 0}},  // 32
    {0, 0, 0, {170, 160, 170, 160, 170, 160, 660, 660}},  // 33
    {0, 500, 0, {330, 330, 0, 0, 0, 0, 0, 0}},  // 34
    {0, 2000, 0, {1000, 170, 330, 3500, 0, 0, 0, 0}},  // 35
    {0, 500, 0, {170, 160, 0, 0, 0, 0, 0, 0}},  // 36
    {B14, 0, 0, {330, 9000, 0, 0, 0, 0, 0, 0}},  // 37
    {0, 0, 0, {330, 330, 660, 660, 0, 0, 0, 0}},  // 38
    {0, 500, 0, {165, 165, 0, 0, 0, 0, 0, 0}},  // 39
    {0, 0, 0, {320, 10, 0, 0, 0, 0, 0, 0}},  // 40
    {0, 500, 1, {990, 4710, 0, 0, 0, 0, 0, 0}},  // 41
    {B15, 500, 0, {990, 4710, 0, 0, 0, 0, 0, 0}},  // 42
    {0, 2000, 0, {990, 4710, 0, 0, 0, 0, 0, 0}},  // 43
    {0, 500, 0, {250, 750, 0, 0, 0, 0, 0, 0}},  // 44
    {B14, 500, 0, {200, 500, 200, F, 0, 0, 0, 0}},  // 45
    {0, 500, 1, {1500, 3500, 0, 0, 0, 0, 0, 0}},  // 46
    {B15, 500, 0, {1500, 3500, 0, 0, 0, 0, 0, 0}},  // 47
    {0, 2000, 0, {1500, 3500, 0, 0, 0, 0, 0, 0}},  // 48
    {B14, 0, 0, {300, 2500, 0, 0, 0, 0, 0, 0}},  // 49
    {0, 500, 1, {990, 3990, 0, 0, 0, 0, 0, 0}},  // 50
    {B15, 500, 0, {990, 3990, 0, 0, 0, 0, 0, 0}},  // 51
    {0, 2000, 0, {990, 3990, 0, 0, 0, 0, 0, 0}},  // 52
    {0, 500, 0, {210, 210, 0, 0, 0, 0, 0, 0}},  // 53
    {B14, 0, 0, {100, 1000, 100, F, 0, 0, 0, 0}},  // 54
    {0, 500, 0, {100, 100, 0, 0, 0, 0, 0, 0}},  // 55
    {0, 0, 0, {1000, 50, 0, 0, 0, 0, 0, 0}},  // 56
    {B14, 0, 0, {200, 4700, 200, 4700, 200, 4700, 200, F}},  // 57
    {0, 0, 0, {600, 20, 0, 0, 0, 0, 0, 0}},  // 58
    {0, 0, 0, {320, 20, 0, 0, 0, 0, 0, 0}},  // 59
    {0, 0, 0, {200, 300, 200, 300, 200, 800, 0, 0}},  // 60
    {B14, 0, 0, {100, 1900, 100, 1900, 100, 1900, 100, F}},  // 61
    {0, 0, 0, {1000, 100, 0, 0, 0, 0, 0, 0}},  // 62
    {0, 500, 1, {1500, 3000, 0, 0, 0, 0, 0, 0}},  // 63
    {B15, 500, 0, {1500, 3000, 0, 0, 0, 0, 0, 0}},  // 64
    {0, 2000, 0, {1500, 3000, 0, 0, 0, 0, 0, 0}},  // 65
    {0, 500, 0, {200, 200, 200, 200, 200, 600, 0, 0}},  // 66
    {B14, 0, 0, {200, 200, 200, 3500, 0, 0, 0, 0}},  // 67
    {0, 0, 0, {650, 25, 0, 0, 0, 0, 0, 0}},  // 68
    {B14, 0, 0, {200, 200, 200, 8000, 200, 200, 200, F}},  // 69
    {0, 500, 0, {150, 150, 0, 0, 0, 0, 0, 0}},  // 70
    {0, 500, 1, {400, 200, 400, 2000, 0, 0, 0, 0}},  // 71
    {B15, 500, 0, {400, 200, 400, 2000, 0, 0, 0, 0}},  // 72
    {B14, 0, 0, {200, 200, 200, F, 0, 0, 0, 0}},  // 73
    {B14, 0, 0, {80, 14720, 0, 0, 0, 0, 0, 0}},  // 74
    {0, 0, 0, {200, 400, 2010, 390, 0, 0, 0, 0}},  // 75
    {0, 2000, 0, {500, 500, 0, 0, 0, 0, 0, 0}},  // 76
    {B14, 0, 0, {200, 3000, 200, 3000, 200, 3000, 200, F}},  // 77
    {B14, 0, 0, {300, 4000, 0, 0, 0, 0, 0, 0}},  // 78
    {B14, 0, 0, {1000, 14720, 360, 14720, 0, 0, 0, 0}},  // 79
    {0, 2000, 0, {400, 200, 400, 2000, 0, 0, 0, 0}},  // 80
    {B14, 0, 0, {200, 200, 0, 0, 0, 0, 0, 0}},  // 81
    {0, 0, 0, {1000, 250, 0, 0, 0, 0, 0, 0}},  // 82
    {0, 500, 0, {200, 200, 200, 200, 200, 200, 600, 200}},  // 83
    {B14, 0, 0, {200, 600, 200, 8000, 0, 0, 0, 0}},  // 84
    {0, 500, 0, {40, 40, 0, 0, 0, 0, 0, 0}},  // 85
    {0, 500, 1, {800, 3200, 0, 0, 0, 0, 0, 0}},  // 86
    {B15, 500, 0, {800, 3200, 0, 0, 0, 0, 0, 0}},  // 87
    {0, 500, 0, {400, 400, 0, 0, 0, 0, 0, 0}},  // 88
    {0, 2000, 0, {800, 3200, 0, 0, 0, 0, 0, 0}},  // 89
    {B14, 0, 0, {200, 2000, 0, 0, 0, 0, 0, 0}},  // 90
    {0, 0, 0, {260, 260, 32760, 40, 0, 0, 0, 0}},  // 91
    {B14, 0, 0, {400, 4000, 0, 0, 0, 0, 0, 0}},  // 92
    {B14, 0, 0, {150, 250, 150, 1450, 0, 0, 0, 0}},  // 93
    {0, 500, 0, {120, 140, 0, 0, 0, 0, 0, 0}},  // 94
    {B14, 0, 0, {60, 250, 60, 5000, 0, 0, 0, 0}},  // 95
    {0, 500, 0, {100, 100, 100, 2000, 0, 0, 0, 0}},  // 96
};

struct Entry {
    uint8 pattern;
    // Row in soundCodes. It must stay below 16, because it shares a word with the pattern's bits
    // and only its low four bits are read back.
    uint8 sound;
};

// One row per scheme, one column per kind. Row 2, column 2 (US, calling) is {15, 5}: pattern 15
// waits 500 ms, then repeats 2000 ms on and 4000 ms off and asks to be stopped by received audio,
// and sound 5 makes it 480 and 440 Hz, each at 14 dB attenuation.
const Entry schemes[TONE_SCHEME_COUNT][TONE_KIND_COUNT] = {
    {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}},  // 0
    {{13, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}},  // 1
    {{13, 1}, {14, 1}, {15, 5}, {16, 5}, {4, 6}, {17, 1}, {18, 6}, {7, 7}, {8, 7}, {9, 7}, {10, 7}, {11, 7}, {12, 7}},  // 2
    {{13, 1}, {19, 1}, {20, 4}, {21, 4}, {22, 2}, {23, 4}, {24, 2}, {25, 2}, {8, 4}, {9, 4}, {10, 4}, {11, 4}, {12, 0}},  // 3
    {{26, 0}, {27, 0}, {28, 0}, {29, 0}, {4, 0}, {30, 0}, {6, 0}, {7, 0}, {8, 0}, {31, 0}, {10, 0}, {32, 0}, {12, 0}},  // 4
    {{13, 0}, {33, 0}, {28, 0}, {29, 0}, {34, 0}, {35, 0}, {36, 0}, {37, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}},  // 5
    {{38, 0}, {33, 0}, {28, 0}, {29, 0}, {34, 0}, {35, 0}, {39, 0}, {37, 0}, {8, 0}, {31, 0}, {10, 0}, {11, 0}, {12, 0}},  // 6
    {{13, 0}, {40, 0}, {41, 0}, {42, 0}, {18, 0}, {43, 0}, {44, 0}, {45, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}},  // 7
    {{13, 9}, {19, 9}, {46, 9}, {47, 9}, {4, 9}, {48, 9}, {4, 9}, {49, 9}, {8, 9}, {9, 9}, {10, 0}, {11, 0}, {12, 0}},  // 8
    {{13, 0}, {40, 0}, {50, 0}, {51, 0}, {4, 0}, {52, 0}, {53, 0}, {54, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}},  // 9
    {{13, 0}, {27, 0}, {28, 0}, {29, 0}, {4, 0}, {30, 0}, {55, 0}, {7, 0}, {8, 0}, {31, 0}, {10, 0}, {32, 0}, {12, 0}},  // 10
    {{13, 0}, {56, 0}, {2, 0}, {29, 0}, {4, 0}, {30, 0}, {18, 0}, {54, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}},  // 11
    {{13, 0}, {40, 0}, {50, 0}, {51, 0}, {4, 0}, {52, 0}, {18, 0}, {57, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}},  // 12
    {{58, 0}, {59, 0}, {50, 0}, {51, 0}, {4, 0}, {52, 0}, {18, 0}, {54, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}},  // 13
    {{13, 0}, {40, 0}, {50, 0}, {51, 0}, {18, 0}, {52, 0}, {18, 0}, {54, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}},  // 14
    {{60, 0}, {40, 0}, {50, 0}, {51, 0}, {18, 0}, {52, 0}, {18, 0}, {61, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}},  // 15
    {{13, 0}, {62, 0}, {63, 0}, {64, 0}, {6, 0}, {65, 0}, {66, 0}, {67, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}},  // 16
    {{60, 0}, {68, 0}, {50, 0}, {51, 0}, {34, 0}, {52, 0}, {18, 0}, {69, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}},  // 17
    {{13, 0}, {40, 0}, {50, 0}, {51, 0}, {34, 0}, {52, 0}, {70, 0}, {54, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}},  // 18
    {{13, 0}, {40, 0}, {20, 4}, {21, 4}, {4, 0}, {52, 0}, {70, 0}, {54, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}},  // 19
    {{13, 0}, {40, 0}, {71, 4}, {72, 0}, {22, 0}, {23, 4}, {22, 0}, {73, 0}, {8, 0}, {9, 0}, {74, 0}, {74, 0}, {12, 0}},  // 20
    {{13, 2}, {75, 1}, {71, 4}, {72, 2}, {4, 2}, {76, 2}, {18, 2}, {77, 7}, {8, 0}, {9, 0}, {78, 2}, {79, 2}, {12, 2}},  // 21
    {{13, 0}, {13, 0}, {71, 0}, {72, 0}, {4, 0}, {80, 0}, {4, 0}, {54, 0}, {8, 0}, {9, 0}, {81, 0}, {11, 0}, {12, 0}},  // 22
    {{13, 11}, {82, 11}, {15, 11}, {16, 11}, {4, 11}, {17, 11}, {83, 11}, {84, 11}, {8, 11}, {9, 11}, {10, 11}, {11, 11}, {85, 11}},  // 23
    {{13, 0}, {1, 0}, {86, 0}, {87, 0}, {88, 0}, {89, 0}, {6, 0}, {90, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}},  // 24
    {{13, 12}, {91, 12}, {71, 12}, {72, 12}, {4, 2}, {80, 12}, {18, 2}, {92, 12}, {8, 0}, {9, 0}, {93, 2}, {11, 2}, {12, 2}},  // 25
    {{13, 0}, {1, 0}, {28, 0}, {29, 0}, {18, 0}, {30, 0}, {94, 0}, {95, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {96, 0}},  // 26
};

// The stored form of one tone: 24 bytes, one per scheme and kind.
struct ToneRecord {
    uint16 word;        // low byte: sound code; bit 14, bit 15: flags 0x08, 0x20
    uint16 pause;       // leading pause in ms
    uint8 stop;         // non-zero: stop on received audio
    uint8 reserved;
    uint16 pairs[8];
    uint16 end;         // 0xFFFF
};
static_assert(sizeof(ToneRecord) == 24, "tone records are 24 bytes");

struct ToneTable {
    ToneRecord records[TONE_SCHEME_COUNT * TONE_KIND_COUNT];
    ToneTable()
    {
        for (int s = 0; s < TONE_SCHEME_COUNT; s++) {
            for (int k = 0; k < TONE_KIND_COUNT; k++) {
                const Entry& e = schemes[s][k];
                const Pattern& p = patterns[e.pattern];
                // This index must match the one in tones_decode; with 13 kinds, scheme 2 and kind
                // 2 is record 2 * 13 + 2 = 28.
                ToneRecord& r = records[s * TONE_KIND_COUNT + k];
                // The OR loses nothing: the sound codes used are at most 12, and the patterns set
                // only bits 14 and 15.
                r.word = uint16(p.bits | e.sound);
                r.pause = p.pause;
                r.stop = p.stop;
                r.reserved = 0;
                memcpy(r.pairs, p.pairs, sizeof(r.pairs));
                r.end = 0xFFFF;
            }
        }
    }
};

const ToneTable& table()
{
    // Built by the first caller; C++ makes that initialisation happen once even when several
    // threads arrive together, and the table is const from then on.
    static const ToneTable t;
    return t;
}

constexpr int16 SILENT = -32768;

int16 level(int8 attenuation)
{
    // Converts whole dB to the sink's 1/256 dB: 10 becomes -2560, and -1 becomes SILENT. The
    // largest int8, 127, gives -32512, which still fits and stays apart from SILENT.
    return attenuation < 0 ? SILENT : int16(-attenuation * 256);
}

// Exact, case-sensitive match; -1 for a null or unknown name, which lets the caller choose its
// default.
int find(const char* name, const char* const* names, int count)
{
    if (!name) return -1;
    for (int i = 0; i < count; i++)
        if (strcmp(names[i], name) == 0) return i;
    return -1;
}

}

const char* tone_kind_name(int kind)
{
    return kind >= 0 && kind < TONE_KIND_COUNT ? kindNames[kind] : nullptr;
}

const char* tone_scheme_name(int scheme)
{
    return scheme >= 0 && scheme < TONE_SCHEME_COUNT ? schemeNames[scheme] : nullptr;
}

// segments needs room for five entries: the leading pause and four pairs. For a kind or scheme out
// of range, flags is set to 0 and segments is left untouched.
unsigned tones_decode(int kind, int scheme, unsigned* flags, ToneSegment* segments)
{
    *flags = 0;
    if (kind < 0 || kind >= TONE_KIND_COUNT || scheme < 0 || scheme >= TONE_SCHEME_COUNT) return 0;
    const ToneRecord& r = table().records[scheme * TONE_KIND_COUNT + kind];
    if (r.word & 0x8000) *flags |= TONE_SEND_FAR_END;
    if (r.word & 0x4000) *flags |= TONE_PASS_SIGNAL;
    if (r.stop) *flags |= TONE_STOP_ON_AUDIO;

    unsigned n = 0;
    // The pause becomes a segment with no on time and only silence, so the sink needs no notion of
    // a leading pause.
    if (r.pause) segments[n++] = ToneSegment{0, r.pause, 0, SILENT, 0, SILENT};

    // The stored order is second frequency first, hence f1 from column 0 and f0 from column 1.
    // Sound 0, {10, 0, -1, 10}, gives f0 as 425 Hz at -2560 and f1 as 0 at SILENT.
    const int8* sound = soundCodes[r.word & 0x0f];
    const uint16 f1 = frequencies[sound[0] & 0x0f];
    const uint16 f0 = frequencies[sound[1] & 0x0f];
    const int16 p1 = level(sound[2]);
    const int16 p0 = level(sound[3]);

    bool once = false;
    for (unsigned i = 0; i < 4; i++) {
        const uint16 on = r.pairs[2 * i];
        const uint16 off = r.pairs[2 * i + 1];
        // Unused pairs are zero, so their off time is not F and a cadence that stops here repeats;
        // so does one that fills four pairs without F, such as pattern 33.
        if (on == 0) {
            once = off == F;
            break;
        }
        if (off == F) {
            // F is a marker, not a duration, so the last segment gets an off time of 0 instead of
            // 65535 ms.
            segments[n++] = ToneSegment{on, 0, f0, p0, f1, p1};
            once = true;
            break;
        }
        segments[n++] = ToneSegment{on, off, f0, p0, f1, p1};
    }
    if (!once) *flags |= TONE_REPEAT;
    return n;
}

// Replaces bad numbers instead of failing: tones_decode returns 0 for them, while here a kind
// below 1 or too large becomes TONE_DIALING and a scheme out of range becomes 0.
unsigned tones_lookup(int kind, int scheme, unsigned* flags, ToneSegment* segments)
{
    if (kind < 1 || kind >= TONE_KIND_COUNT) kind = TONE_DIALING;
    if (scheme < 0 || scheme >= TONE_SCHEME_COUNT) scheme = 0;
    return tones_decode(kind, scheme, flags, segments);
}

unsigned tones_lookup_by_name(const char* kind, const char* scheme, unsigned* flags, ToneSegment* segments)
{
    int k = find(kind, kindNames, TONE_KIND_COUNT);
    int s = find(scheme, schemeNames, TONE_SCHEME_COUNT);
    // An unknown or null name becomes 0, so a misspelt scheme still plays, as EUROPE-PBX, and a
    // misspelt kind plays as dialing.
    return tones_decode(k < 0 ? 0 : k, s < 0 ? 0 : s, flags, segments);
}

void tones_play(int kind, int scheme, IToneSink* sink)
{
    if (!sink) return;
    unsigned flags = 0;
    ToneSegment segments[TONE_MAX_SEGMENTS];
    unsigned count = tones_lookup(kind, scheme, &flags, segments);
    // segments is a local array, so the sink must copy what it wants to keep before PlayTone
    // returns.
    sink->PlayTone(flags, count, segments);
}

void tones_stop(IToneSink* sink)
{
    if (sink) sink->StopTone();
}

unsigned dtmf_tone_segment(char digit, ToneSegment* segment)
{
    // Four keys to a row, so position / 4 picks the row frequency and position % 4 the column. '5'
    // is at position 5: row 1, column 1, 770 and 1336 Hz. '#' is at 14: row 3, column 2, 941 and
    // 1477 Hz.
    static const char keys[] = "123A456B789C*0#D";
    static const uint16 rows[4] = {697, 770, 852, 941};
    static const uint16 columns[4] = {1209, 1336, 1477, 1633};
    // The key levels are kept as stored, in the generator's 1/256 dB: about
    // 0 dB, 10 dB below full amplitude.
    static const int16 ROW_LEVEL = -10;
    static const int16 COLUMN_LEVEL = -8;
    // strchr finds the string's terminator when asked for 0, which would give position 16 and an
    // index past the end of rows.
    if (digit == 0) return 0;
    const char* p = strchr(keys, digit);
    if (!p) return 0;
    int i = int(p - keys);
    *segment = ToneSegment{150, 150, rows[i / 4], ROW_LEVEL, columns[i % 4], COLUMN_LEVEL};
    return 1;
}
