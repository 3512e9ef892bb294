/*
 * Checks the tone tables and the calls that play them. A table of expected sequences is run
 * through the lookups by number and by name, including values out of range, and a second test
 * walks the whole kind and scheme grid to show that both ways give identical segments. DTMF digits
 * are checked against their frequency pairs. The play and stop calls are observed through a sink
 * that turns what it receives into strings, so their order and content can be compared at once.
 */
#include "media/tones.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Seg {
    unsigned on, off, f0;
    int p0;
    unsigned f1;
    int p1;
};

// Lets a decoded segment be compared with a literal from the tables below. All six fields count,
// also the level of a frequency that is 0.
bool operator==(const ToneSegment& a, const Seg& b)
{
    return a.on == b.on && a.off == b.off && a.f0 == b.f0 && a.p0 == b.p0 && a.f1 == b.f1 && a.p1 == b.p1;
}

// The lowest 16-bit value. In the expected segments it is the level that goes with a frequency of
// 0.
constexpr int S = -32768;
// A lead-in of silence: nothing on, 500 off, no frequency.
const Seg pause500 = {0, 500, 0, S, 0, S};

// The lookups by number and by name, with the sequences they must decode to.
struct Case {
    const char* what;
    // Selects the lookup: true uses kindName and schemeName, false uses kind and scheme. The other
    // pair is ignored.
    bool byName;
    int kind, scheme;
    const char* kindName;
    const char* schemeName;
    unsigned flags;
    std::vector<Seg> segments;
};

// Several rows differ only in how they miss the table. Kinds 13 and -1, an unknown kind name and
// missing names must all end in the same three dialing segments, 250/250, 250/250 and 250/1000,
// while an unknown scheme keeps the requested kind and falls back to scheme 0.
const Case cases[] = {
    {"calling, scheme 0", false, TONE_CALLING, 0, nullptr, nullptr, TONE_REPEAT | TONE_STOP_ON_AUDIO,
     {pause500, {1000, 3000, 425, -2560, 0, S}}},
    {"callwaiting, US", true, 0, 0, "callwaiting", "US", TONE_REPEAT | TONE_PASS_SIGNAL,
     {{100, 4900, 440, -4864, 0, S}}},
    {"kind 13 is dialing", false, 13, 0, nullptr, nullptr, TONE_REPEAT,
     {{250, 250, 425, -2560, 0, S}, {250, 250, 425, -2560, 0, S}, {250, 1000, 425, -2560, 0, S}}},
    {"kind -1 is dialing", false, -1, 0, nullptr, nullptr, TONE_REPEAT,
     {{250, 250, 425, -2560, 0, S}, {250, 250, 425, -2560, 0, S}, {250, 1000, 425, -2560, 0, S}}},
    {"scheme 27 is scheme 0", false, TONE_BUSY, 27, nullptr, nullptr, TONE_REPEAT,
     {pause500, {500, 500, 425, -2560, 0, S}}},
    {"unknown kind name is dialing", true, 0, 0, "ringing", "EUROPE-PBX", TONE_REPEAT,
     {{250, 250, 425, -2560, 0, S}, {250, 250, 425, -2560, 0, S}, {250, 1000, 425, -2560, 0, S}}},
    {"unknown scheme name is scheme 0", true, 0, 0, "calling", "ATLANTIS", TONE_REPEAT | TONE_STOP_ON_AUDIO,
     {pause500, {1000, 3000, 425, -2560, 0, S}}},
    {"dialing, scheme 1: nothing to hear", false, TONE_DIALING, 1, nullptr, nullptr, TONE_REPEAT, {}},
    {"zipzip, scheme 0: plays once", true, 0, 0, "zipzip", "EUROPE-PBX", TONE_PASS_SIGNAL,
     {pause500, {100, 100, 425, -2560, 0, S}, {100, 0, 425, -2560, 0, S}}},
    // Two frequencies and the far-end flag.
    {"ringback, US", false, TONE_RINGBACK, 2, nullptr, nullptr, TONE_REPEAT | TONE_SEND_FAR_END,
     {pause500, {2000, 4000, 480, -3584, 440, -3584}}},
    // Four pairs with the last one ending the sequence.
    {"callwaiting, UK", false, TONE_CALLWAITING, 3, nullptr, nullptr, TONE_PASS_SIGNAL,
     {{100, 900, 400, -4096, 0, S}, {100, 5000, 400, -4096, 0, S}, {100, 900, 400, -4096, 0, S},
      {100, 0, 400, -4096, 0, S}}},
    // Four pairs all used: repeats.
    {"dialing_special, ITALY-PUBLIC", false, TONE_DIALING_SPECIAL, 5, nullptr, nullptr, TONE_REPEAT,
     {{170, 160, 425, -2560, 0, S}, {170, 160, 425, -2560, 0, S}, {170, 160, 425, -2560, 0, S},
      {660, 660, 425, -2560, 0, S}}},
    {"missing names", true, 0, 0, nullptr, nullptr, TONE_REPEAT,
     {{250, 250, 425, -2560, 0, S}, {250, 250, 425, -2560, 0, S}, {250, 1000, 425, -2560, 0, S}}},
};

TEST(Tones, LookupTable)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts with a value that no row expects, so a lookup that leaves the flags unwritten is
        // noticed.
        unsigned flags = 0xdead;
        ToneSegment seg[TONE_MAX_SEGMENTS];
        unsigned n = c.byName ? tones_lookup_by_name(c.kindName, c.schemeName, &flags, seg)
                              : tones_lookup(c.kind, c.scheme, &flags, seg);
        EXPECT_EQ(flags, c.flags);
        // Has to stop the test on a mismatch, since the loop below indexes the expected segments
        // up to n. A count of 0, as for dialing in scheme 1, compares no segments.
        ASSERT_EQ(n, c.segments.size());
        for (unsigned i = 0; i < n; i++) EXPECT_TRUE(seg[i] == c.segments[i]) << "segment " << i;
    }
}

// Every entry decodes within bounds, and the name lookups reach every entry.
TEST(Tones, EveryEntryByNumberAndName)
{
    for (int s = 0; s < TONE_SCHEME_COUNT; s++) {
        for (int k = 0; k < TONE_KIND_COUNT; k++) {
            unsigned f1 = 0, f2 = 0;
            ToneSegment a[TONE_MAX_SEGMENTS], b[TONE_MAX_SEGMENTS];
            unsigned n1 = tones_decode(k, s, &f1, a);
            // The names come from the tables themselves and are fed back in, so a name that is
            // misspelled or leads to another sequence shows up as a difference from the decode by
            // number.
            unsigned n2 = tones_lookup_by_name(tone_kind_name(k), tone_scheme_name(s), &f2, b);
            ASSERT_LE(n1, TONE_MAX_SEGMENTS);
            ASSERT_EQ(n1, n2);
            EXPECT_EQ(f1, f2);
            // Compares the raw bytes, which is stricter than the field comparison above.
            for (unsigned i = 0; i < n1; i++) EXPECT_EQ(memcmp(&a[i], &b[i], sizeof(ToneSegment)), 0);
        }
    }
}

TEST(Tones, DtmfSegments)
{
    struct {
        char digit;
        // Serves both as the expected return value and as the switch for the segment check:
        // rejected characters have no frequencies to compare. The letters are case-sensitive, 'D'
        // is a key and 'd' is not.
        unsigned ok;
        unsigned row, column;
    } keys[] = {{'5', 1, 770, 1336}, {'1', 1, 697, 1209}, {'#', 1, 941, 1477}, {'D', 1, 941, 1633},
                {'*', 1, 941, 1209}, {'0', 1, 941, 1336}, {'E', 0, 0, 0},      {'d', 0, 0, 0},
                {'!', 0, 0, 0},      {'\0', 0, 0, 0}};
    for (auto& k : keys) {
        SCOPED_TRACE(std::string(1, k.digit));
        ToneSegment s = {};
        ASSERT_EQ(dtmf_tone_segment(k.digit, &s), k.ok);
        if (!k.ok) continue;
        // Each key sounds 150 on and 150 off, the row frequency at -10 and the column frequency at
        // -8. For '5' that is 770 with 1336.
        EXPECT_TRUE(s == (Seg{150, 150, k.row, -10, k.column, -8}));
    }
}

// Writes each call as text, "play", flags, count and then on/off for each segment, so a whole
// sequence of calls can be compared as a list of strings. Frequencies and levels are not recorded.
struct RecordingSink : IToneSink {
    std::vector<std::string> calls;
    void PlayTone(unsigned flags, unsigned count, const ToneSegment* segments) override
    {
        std::string s = "play " + std::to_string(flags) + " " + std::to_string(count);
        for (unsigned i = 0; i < count; i++) s += " " + std::to_string(segments[i].on) + "/" + std::to_string(segments[i].off);
        calls.push_back(s);
    }
    void StopTone() override { calls.push_back("stop"); }
};

TEST(Tones, PlayAndStopReachTheSink)
{
    RecordingSink sink;
    tones_play(TONE_CALLING, 0, &sink);
    // Both numbers are out of range, so this plays the dialing fallback: flags 2 and three
    // segments.
    tones_play(99, 99, &sink);
    tones_stop(&sink);
    // The calls without a sink must return quietly. The expected list has no entry for them.
    tones_play(TONE_BUSY, 0, nullptr);
    tones_stop(nullptr);
    // The 6 is TONE_REPEAT with TONE_STOP_ON_AUDIO, as in the first row of the lookup table; the 2
    // is TONE_REPEAT alone.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"play 6 2 0/500 1000/3000", "play 2 3 250/250 250/250 250/1000",
                                                   "stop"}));
}

}
