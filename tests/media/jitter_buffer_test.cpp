#include "media/jitter_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum : int {
    G711A = 1,
    G723 = 4,
    G729 = 8,
    G722 = 22,
    OPUS_NB = 25,
};

// One handed-out frame: empty (null), or its bytes.
struct Frame {
    bool null;
    std::vector<uint8> bytes;
    bool operator==(const Frame& o) const { return null == o.null && bytes == o.bytes; }
};

std::string show(const Frame& f)
{
    if (f.null) return "empty";
    std::string s = std::to_string(f.bytes.size()) + " bytes";
    if (!f.bytes.empty()) s += " [" + std::to_string(f.bytes[0]) + "]";
    return s;
}

Frame empty()
{
    return Frame{true, {}};
}

Frame data(std::vector<uint8> b)
{
    return Frame{false, std::move(b)};
}

class Recorder : public UJitterBuffer {
public:
    void JitterBufferFrame(const uint8* payload, unsigned length) override
    {
        if (!payload) {
            EXPECT_EQ(length, 0u);
            frames.push_back(empty());
        }
        else {
            frames.push_back(data(std::vector<uint8>(payload, payload + length)));
        }
    }
    std::vector<Frame> frames;
};

// A buffer set up the way the audio channel does it: Init, then the first
// Get performs the reset.
struct Fixture {
    Recorder user;
    jitter_buffer jb{&user};
    unsigned frame = 0;

    Fixture(int coder, unsigned p, unsigned minMs, unsigned initMs, unsigned maxMs)
    {
        frame = jb.Init(coder, 20, p, minMs, initMs, maxMs);
        EXPECT_NE(frame, 0u);
        jb.Put(std::vector<uint8>(10, 1).data(), 10, 0);   // ignored: reset pending
        EXPECT_FALSE(jb.Get(false));
        user.frames.clear();
    }
    std::vector<Frame> get(unsigned n)
    {
        user.frames.clear();
        for (unsigned i = 0; i < n; i++) jb.Get(false);
        return user.frames;
    }
};

std::vector<uint8> bytes_of(uint8 tag, unsigned n)
{
    std::vector<uint8> v(n);
    for (unsigned i = 0; i < n; i++) v[i] = uint8(tag + i);
    return v;
}

// ---- a packet trace with loss, reordering and duplicates, per coder ----

struct CoderCase {
    const char* name;
    int coder;
    unsigned p;             // frame length argument
    unsigned payload;       // bytes per 20 ms packet
    uint32 tsPerPacket;     // RTP units per 20 ms
    unsigned getsPerPacket; // frames per 20 ms
};

// What one 20 ms packet number n turns into at the output.
std::vector<Frame> expected_frames(const CoderCase& c, unsigned n, bool lost)
{
    std::vector<Frame> out;
    if (lost) return std::vector<Frame>(c.getsPerPacket, empty());
    auto payload = bytes_of(uint8(n * 7), c.payload);
    if (c.coder == G729) {
        out.push_back(data(std::vector<uint8>(payload.begin(), payload.begin() + 10)));
        out.push_back(data(std::vector<uint8>(payload.begin() + 10, payload.end())));
    }
    else if (c.coder == OPUS_NB) {
        // 60 bytes take two 2.5 ms slots: the packet, a continuation without
        // bytes, and six frames the decoder's output fills.
        out.push_back(data(payload));
        out.push_back(data({}));
        for (int i = 0; i < 6; i++) out.push_back(empty());
    }
    else {
        out.push_back(data(payload));
    }
    return out;
}

}  // namespace

TEST(JitterBuffer, TraceWithLossReorderingAndDuplicates)
{
    const CoderCase cases[] = {
        {"G.711", G711A, 160, 160, 160, 1},
        {"G.722", G722, 160, 160, 160, 1},
        {"G.729", G729, 80, 20, 160, 2},
        {"Opus", OPUS_NB, 20, 60, 960, 8},
    };
    const unsigned packets = 120;
    // Send step of each packet (20 ms steps), -1 for a lost one; packet 40
    // arrives twice, 70 once more after it has been played.
    auto send_step = [](unsigned n) -> int {
        if (n == 17 || n == 18 || n == 55 || n == 90) return -1;
        if (n < 5) return int(n);
        return int(n) + int((n * 7919) % 3);  // up to 40 ms late, so packets overtake each other
    };
    for (const CoderCase& c : cases) {
        Fixture fx(c.coder, c.p, 20, 120, 400);
        std::vector<std::vector<unsigned>> schedule(packets + 20);
        for (unsigned n = 0; n < packets; n++) {
            int s = send_step(n);
            if (s >= 0) schedule[unsigned(s)].push_back(n);
        }
        schedule[44].push_back(40);     // duplicate, before it plays
        schedule[80].push_back(70);     // duplicate, after it has played: late
        const uint32 ts0 = 0xfffff000u; // the timestamps wrap during the trace
        std::vector<Frame> out;
        for (unsigned step = 0; step < packets + 20; step++) {
            for (unsigned n : schedule[step]) {
                auto p = bytes_of(uint8(n * 7), c.payload);
                fx.jb.Put(p.data(), unsigned(p.size()), ts0 + n * c.tsPerPacket);
            }
            auto f = fx.get(c.getsPerPacket);
            out.insert(out.end(), f.begin(), f.end());
        }
        // 120 ms of empty frames first, then every packet in order.
        unsigned lead = 6 * c.getsPerPacket;
        for (unsigned i = 0; i < lead; i++) ASSERT_TRUE(out[i].null) << c.name << " lead frame " << i;
        std::vector<Frame> want;
        for (unsigned n = 0; n < packets; n++) {
            auto e = expected_frames(c, n, send_step(n) < 0);
            want.insert(want.end(), e.begin(), e.end());
        }
        for (size_t i = 0; i < want.size(); i++)
            ASSERT_EQ(out[lead + i], want[i]) << c.name << " frame " << i << ": got " << show(out[lead + i])
                                              << ", want " << show(want[i]);
    }
}

// A G.711 packet that starts in the middle of a frame fills its tail; the
// packet with the head completes it.
TEST(JitterBuffer, ByteStreamHalvesCompleteASlot)
{
    Fixture fx(G711A, 160, 20, 40, 400);  // 2 frames of initial delay
    std::vector<uint8> stream(800);
    for (size_t i = 0; i < stream.size(); i++) stream[i] = uint8(i * 3);
    auto put = [&](unsigned from, unsigned length) { fx.jb.Put(&stream[from], length, 1000 + from); };
    put(0, 160);        // frame 0, anchors the stream
    put(240, 160);      // tail of frame 1, head of frame 2
    EXPECT_EQ(fx.jb.GetFill(), 3 * 160u);
    put(160, 80);       // head of frame 1
    put(400, 80);       // tail of frame 2
    put(400, 80);       // again: changes nothing
    EXPECT_EQ(fx.jb.GetFill(), 3 * 160u);
    auto out = fx.get(5);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_TRUE(out[0].null && out[1].null);
    for (unsigned f = 0; f < 3; f++)
        EXPECT_EQ(out[2 + f], data(std::vector<uint8>(stream.begin() + 160 * f, stream.begin() + 160 * (f + 1))))
            << "frame " << f;
}

TEST(JitterBuffer, ByteStreamWithOnlyOneHalfStaysEmpty)
{
    Fixture fx(G722, 160, 20, 40, 400);
    std::vector<uint8> stream(480, 9);
    fx.jb.Put(stream.data(), 160, 5000);
    fx.jb.Put(stream.data(), 80, 5000 + 160 + 80);    // tail of frame 1 only
    auto out = fx.get(4);
    EXPECT_FALSE(out[2].null);
    EXPECT_TRUE(out[3].null) << "half a frame is not played";
}

TEST(JitterBuffer, G729DuplicateAndLatePackets)
{
    Fixture fx(G729, 80, 20, 40, 400);   // 4 frames of 10 ms delay
    auto a = bytes_of(10, 20), b = bytes_of(50, 20), c = bytes_of(90, 20);
    fx.jb.Put(a.data(), 20, 8000);
    fx.jb.Put(b.data(), 20, 8160);
    fx.jb.Put(c.data(), 20, 8320);
    unsigned fill = fx.jb.GetFill();
    EXPECT_EQ(fill, 6 * 80u);
    auto other = bytes_of(200, 20);
    fx.jb.Put(other.data(), 20, 8160);   // same timestamp again: the first copy stays
    EXPECT_EQ(fx.jb.GetFill(), fill);
    auto out = fx.get(5);
    EXPECT_EQ(out[4], data(std::vector<uint8>(a.begin(), a.begin() + 10)));
    // A packet whose time has begun to play is late and dropped.
    fx.jb.Put(other.data(), 20, 8000);
    EXPECT_EQ(fx.jb.GetFill(), 5 * 80u);
    // A SID frame after a speech frame takes a slot of its own.
    auto withSid = bytes_of(120, 12);
    fx.jb.Put(withSid.data(), 12, 8480);
    out = fx.get(7);
    EXPECT_EQ(out[0], data(std::vector<uint8>(a.begin() + 10, a.end())));
    EXPECT_EQ(out[1], data(std::vector<uint8>(b.begin(), b.begin() + 10)));
    EXPECT_EQ(out[2], data(std::vector<uint8>(b.begin() + 10, b.end())));
    EXPECT_EQ(out[4], data(std::vector<uint8>(c.begin() + 10, c.end())));
    EXPECT_EQ(out[5], data(std::vector<uint8>(withSid.begin(), withSid.begin() + 10)));
    EXPECT_EQ(out[6], data(std::vector<uint8>(withSid.begin() + 10, withSid.end())));
}

TEST(JitterBuffer, OpusPacketSpansSlots)
{
    Fixture fx(OPUS_NB, 20, 20, 10, 400);    // 4 slots of 2.5 ms delay
    auto p = bytes_of(1, 100);
    fx.jb.Put(p.data(), 100, 48000);
    // 100 bytes take three 48-byte slots; the four before them are expected.
    EXPECT_EQ(fx.jb.GetFill(), (4 + 3) * 20u);
    auto out = fx.get(6);
    for (int i = 0; i < 4; i++) EXPECT_TRUE(out[i].null);
    EXPECT_EQ(out[4], data(p)) << "handed out whole";
    EXPECT_EQ(out[5], data({}));

    // The next packet, 20 ms on, marks the frames between as expected: they
    // count in the fill but play as empty frames.
    auto q = bytes_of(2, 40);
    fx.jb.Put(q.data(), 40, 48000 + 960);
    EXPECT_EQ(fx.jb.GetFill(), 20u + 5 * 20u + 20u);   // continuation, five expected, the packet
    out = fx.get(7);
    EXPECT_EQ(out[0], data({}));
    for (int i = 1; i < 6; i++) EXPECT_TRUE(out[i].null) << i;
    EXPECT_EQ(out[6], data(q));
}

TEST(JitterBuffer, OpusOversizeIsDroppedAtPut)
{
    Fixture fx(OPUS_NB, 20, 20, 10, 400);
    std::vector<uint8> big(jitter_buffer::REASSEMBLY_BYTES + 1, 0x55);
    fx.jb.Put(big.data(), unsigned(big.size()), 48000);
    EXPECT_EQ(fx.jb.GetFill(), 0u);
    // The largest that fits the reassembly area comes out whole.
    auto most = bytes_of(3, jitter_buffer::REASSEMBLY_BYTES);
    fx.jb.Put(most.data(), unsigned(most.size()), 48000);
    auto out = fx.get(6);
    EXPECT_EQ(out[4], data(most));
}

TEST(JitterBuffer, OpusOverlappingPacketsAreRefused)
{
    Fixture fx(OPUS_NB, 20, 20, 10, 400);
    auto longer = bytes_of(1, 150);     // four slots
    fx.jb.Put(longer.data(), 150, 0);
    auto inside = bytes_of(9, 30);
    fx.jb.Put(inside.data(), 30, 120);  // lands on the second slot of the first packet
    fx.jb.Put(longer.data(), 150, 0);   // a copy of the first
    EXPECT_EQ(fx.jb.GetFill(), (4 + 4) * 20u) << "four expected slots and the first packet's four";
    auto out = fx.get(8);
    EXPECT_EQ(out[4], data(longer));
}

// No Put for 400 ms: the slots may still say complete, but they are stale.
TEST(JitterBuffer, LongPauseDoesNotReplayOldFrames)
{
    Fixture fx(G729, 80, 20, 40, 400);
    for (unsigned n = 0; n < 10; n++) {
        auto p = bytes_of(uint8(n), 20);
        fx.jb.Put(p.data(), 20, 160 * n);
        fx.get(2);
    }
    auto out = fx.get(1200);    // far past the horizon and around the slot ring
    unsigned played = 0;
    for (const Frame& f : out) played += !f.null;
    EXPECT_EQ(played, 4u) << "only the four frames still ahead were played";
    for (size_t i = 4; i < out.size(); i++) ASSERT_TRUE(out[i].null) << i;
}

// A steady stream held above the maximum target loses one frame per window
// (eight for Opus).
TEST(JitterBuffer, OverfullBufferSkipsFrames)
{
    const struct {
        int coder;
        unsigned p, payload;
        uint32 tsStep;
        unsigned getsPerPacket, skipped;
    } cases[] = {{G711A, 160, 160, 160, 1, 1}, {OPUS_NB, 20, 40, 960, 8, 8}};
    for (const auto& c : cases) {
        Fixture fx(c.coder, c.p, 20, 200, 60);
        std::vector<Frame> out;
        unsigned n = 0;
        unsigned window = c.coder == OPUS_NB ? 1600 : 200;
        while (out.size() < window + 200 / 20 * c.getsPerPacket + 10 * c.getsPerPacket) {
            auto p = bytes_of(uint8(n), c.payload);
            p[0] = uint8(n);
            fx.jb.Put(p.data(), c.payload, n * c.tsStep);
            n++;
            auto f = fx.get(c.getsPerPacket);
            out.insert(out.end(), f.begin(), f.end());
        }
        // Packet numbers as they came out: one is missing after the window.
        std::vector<unsigned> seen;
        std::vector<size_t> at;
        for (size_t i = 0; i < out.size(); i++) {
            const Frame& f = out[i];
            if (f.null || f.bytes.empty()) continue;
            seen.push_back(f.bytes[0]);
            at.push_back(i);
        }
        unsigned gaps = 0;
        for (size_t i = 1; i < seen.size(); i++) {
            ASSERT_GE(uint8(seen[i] - seen[i - 1]), 1u);
            gaps += uint8(seen[i] - seen[i - 1]) - 1;
            // The skip takes whole packets: every packet still starts on a
            // packet boundary of the output, so nothing is cut mid-packet.
            EXPECT_EQ((at[i] - at[i - 1]) % c.getsPerPacket, 0u)
                << "coder " << c.coder << ": packet " << seen[i] << " came " << at[i] - at[i - 1]
                << " frames after packet " << seen[i - 1] << "; " << c.skipped << " frames are skipped at once";
        }
        EXPECT_EQ(gaps, 1u) << "coder " << c.coder << ": one packet's worth (" << c.skipped << " frames) skipped";
    }
}

// Starved: everything played, the buffer stops; the next packet starts over
// with the initial delay.
TEST(JitterBuffer, UnderrunRestartsWithInitialDelay)
{
    Fixture fx(G711A, 160, 20, 60, 400);    // 3 frames
    auto p = bytes_of(1, 160);
    fx.jb.Put(p.data(), 160, 0);
    fx.get(4);
    fx.get(300);    // starved long enough to stop adapting and restart
    auto q = bytes_of(2, 160);
    fx.jb.Put(q.data(), 160, 123456);
    auto out = fx.get(4);
    EXPECT_TRUE(out[0].null && out[1].null && out[2].null);
    EXPECT_EQ(out[3], data(q));
}

TEST(JitterBuffer, G723FrameTypes)
{
    Fixture fx(G723, 240, 20, 30, 400);     // 1 frame of delay
    std::vector<uint8> payload;
    auto add = [&](uint8 type, unsigned size) {
        for (unsigned i = 0; i < size; i++) payload.push_back(i == 0 ? uint8(0x40 | type) : uint8(size));
    };
    add(0, 24);
    add(1, 20);
    add(2, 4);
    fx.jb.Put(payload.data(), unsigned(payload.size()), 0);
    auto out = fx.get(4);
    EXPECT_TRUE(out[0].null);
    EXPECT_EQ(out[1].bytes.size(), 24u);
    EXPECT_EQ(out[2].bytes.size(), 20u);
    EXPECT_EQ(out[3].bytes.size(), 4u);

    std::vector<uint8> tooLong(161, 0);
    fx.jb.Put(tooLong.data(), 161, 240 * 4);
    EXPECT_EQ(fx.jb.GetFill(), 0u);
}

TEST(JitterBuffer, UnservedCodersAndFrames)
{
    Recorder user;
    jitter_buffer jb(&user);
    const struct {
        int coder;
        unsigned p;
    } refused[] = {{99, 160}, {G711A, 0}, {G711A, 4000}, {27, 1}};
    for (const auto& r : refused) {
        EXPECT_EQ(jb.Init(r.coder, 20, r.p, 20, 60, 200), 0u) << r.coder << "/" << r.p;
        auto p = bytes_of(1, 160);
        jb.Put(p.data(), 160, 0);
        EXPECT_FALSE(jb.Get(false));
        EXPECT_FALSE(jb.Get(true));
    }
    ASSERT_FALSE(user.frames.empty());
    for (const Frame& f : user.frames) EXPECT_TRUE(f.null);
    size_t n = user.frames.size();
    EXPECT_EQ(n, 4u) << "a skipping Get hands nothing out";
}

TEST(JitterBuffer, InitDropsPartialSlotsAndResets)
{
    Fixture fx(G711A, 160, 20, 40, 400);
    auto p = bytes_of(1, 160);
    fx.jb.Put(p.data(), 160, 0);
    fx.jb.Put(p.data(), 80, 400);   // a partial slot
    EXPECT_EQ(fx.jb.GetFill(), 2 * 160u);
    EXPECT_EQ(fx.jb.Init(G729, 20, 80, 20, 40, 400), 80u);
    EXPECT_EQ(fx.jb.GetFill(), 160u) << "the complete slot stays until the reset";
    fx.get(1);  // the reset abandons it
    auto q = bytes_of(5, 10);
    fx.jb.Put(q.data(), 10, 777);
    EXPECT_EQ(fx.jb.GetFill(), 80u);
    auto out = fx.get(5);
    EXPECT_EQ(out[4], data(q));
}

TEST(JitterBuffer, SetDelayMovesThePlayPosition)
{
    Fixture fx(G711A, 160, 20, 100, 400);    // 5 frames
    for (unsigned n = 0; n < 5; n++) {
        auto p = bytes_of(uint8(n), 160);
        p[0] = uint8(n);
        fx.jb.Put(p.data(), 160, 160 * n);
    }
    EXPECT_EQ(fx.jb.GetFill(), 5 * 160u);
    fx.jb.SetDelay(40);     // two frames: three are dropped at once
    EXPECT_EQ(fx.jb.GetFill(), 2 * 160u);
    auto out = fx.get(6);
    std::vector<unsigned> seen;
    for (const Frame& f : out)
        if (!f.null) seen.push_back(f.bytes[0]);
    EXPECT_FALSE(seen.empty());
    EXPECT_LT(seen.size(), 5u);
}
