// The video endpoint through its public interface: how frames become
// payloads for each format, pacing, the key-frame event, and what the
// receive side asks of the sender.
#include "media/rtp/video_endpoint.h"

#include <gtest/gtest.h>

#include <memory>

#include "runtime/debug.h"
#include "tests/runtime/loop_helpers.h"
#include "video_endpoint_support.h"

using endpointtest::Channel;

namespace {

const bool quiet = (debug->SetLogging(false), true);

std::vector<uint8> Bytes(unsigned n, uint8 first)
{
    std::vector<uint8> v(n);
    for (unsigned i = 0; i < n; i++) v[i] = uint8(i * 7 + 3);
    if (n) v[0] = first;
    return v;
}

std::vector<uint8> Nal(uint8 header, unsigned size)
{
    std::vector<uint8> v = {0, 0, 0, 1};
    std::vector<uint8> body = Bytes(size, header);
    // No start code inside the unit.
    for (unsigned i = 1; i < size; i++) if (body[i] == 0) body[i] = 0x55;
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

std::vector<uint8> Cat(std::initializer_list<std::vector<uint8>> parts)
{
    std::vector<uint8> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class VideoEndpointTest : public LoopTest {
protected:
    std::unique_ptr<VideoEndpoint> Make(uint32 coder)
    {
        return std::unique_ptr<VideoEndpoint>(new VideoEndpoint(iomux, coder, &channel, nullptr));
    }
    void Send(VideoEndpoint& e, const std::vector<uint8>& frame, uint32 mode = 1, uint32 ts = 9000)
    {
        e.Send(frame.data(), unsigned(frame.size()), ts, 0, mode, false);
    }
    Channel channel;
};

TEST_F(VideoEndpointTest, Vp8SplitsIntoNearlyEqualPackets)
{
    struct Case {
        unsigned length;
        std::vector<unsigned> payloads;
    } cases[] = {
        {100, {100}}, {1216, {1216}}, {1217, {609, 608}}, {3000, {1000, 1000, 1000}}, {2500, {834, 834, 832}},
    };
    for (const Case& k : cases) {
        channel = Channel();
        auto e = Make(CODER_VP8);
        std::vector<uint8> frame = Bytes(k.length, 0x10);   // bit 0 clear: key frame
        Send(*e, frame);
        ASSERT_EQ(channel.sent.size(), k.payloads.size()) << k.length;
        std::vector<uint8> joined;
        for (size_t i = 0; i < channel.sent.size(); i++) {
            const auto& p = channel.sent[i].payload;
            ASSERT_EQ(p.size(), 3 + k.payloads[i]) << k.length;
            EXPECT_EQ(p[0], i == 0 ? 0x90 : 0x80);
            EXPECT_EQ(p[1], 0x80);
            EXPECT_EQ(p[2], 0);     // picture ID 0
            EXPECT_EQ(channel.sent[i].marker, i + 1 == channel.sent.size());
            joined.insert(joined.end(), p.begin() + 3, p.end());
        }
        EXPECT_EQ(joined, frame);
        EXPECT_EQ(channel.sendResults, 1);
        // Key frame event: length, sequence after the frame's queued packets, sequence at the frame.
        ASSERT_EQ(channel.events.size(), 1u);
        EXPECT_EQ(channel.events[0], VideoEndpoint::EVENT_KEY_FRAME_SENT);
        std::vector<uint8> expected = {uint8(k.length >> 24), uint8(k.length >> 16), uint8(k.length >> 8),
                                       uint8(k.length), 0x01, 0xf4, 0x01, 0xf4};
        EXPECT_EQ(channel.eventData, expected);
    }
}

TEST_F(VideoEndpointTest, Vp8PictureIdGrowsToTwoBytes)
{
    auto e = Make(CODER_VP8);
    std::vector<uint8> delta = Bytes(10, 0x01);     // bit 0 set: no key frame
    for (int i = 0; i < 130; i++) Send(*e, delta);
    ASSERT_EQ(channel.sent.size(), 130u);
    EXPECT_EQ(channel.sent[127].payload[2], 127);
    EXPECT_EQ(channel.sent[127].payload.size(), 13u);
    EXPECT_EQ(channel.sent[128].payload[2], 0x80);
    EXPECT_EQ(channel.sent[128].payload[3], 128);
    EXPECT_EQ(channel.sent[129].payload[3], 129);
    EXPECT_EQ(channel.sent[129].payload.size(), 14u);
    EXPECT_TRUE(channel.events.empty());
}

TEST_F(VideoEndpointTest, Av1AggregationHeaders)
{
    auto e = Make(CODER_AV1);
    // Temporal delimiter, sequence header (type 1), frame: a key frame.
    std::vector<uint8> key = {0x12, 0x00, 0x0a, 0x03, 1, 2, 3, 0x32, 0x05, 1, 2, 3, 4, 5};
    std::vector<uint8> big = Bytes(3000, 0x32);     // one frame OBU without a sequence header
    Send(*e, big);
    Send(*e, big);
    Send(*e, key);
    std::vector<uint8> headers;
    for (const auto& s : channel.sent) headers.push_back(s.payload[0]);
    // First frame: N throughout; then a delta frame; then a key frame in one packet.
    std::vector<uint8> expected = {0x58, 0xd8, 0x98, 0x50, 0xd0, 0x90, 0x18};
    EXPECT_EQ(headers, expected);
    EXPECT_EQ(channel.events.size(), 2u);   // the first frame and the key frame
}

TEST_F(VideoEndpointTest, H264Packetisation)
{
    auto e = Make(CODER_H264);
    // SPS, PPS and a small IDR: one STAP-A with the marker.
    Send(*e, Cat({Nal(0x67, 10), Nal(0x68, 4), Nal(0x65, 100)}));
    ASSERT_EQ(channel.sent.size(), 1u);
    const auto& stap = channel.sent[0].payload;
    EXPECT_EQ(stap[0], 0x78);   // NRI 3, type 24
    EXPECT_EQ(stap.size(), 1u + 2 + 10 + 2 + 4 + 2 + 100);
    EXPECT_EQ(stap[1], 0);
    EXPECT_EQ(stap[2], 10);
    EXPECT_EQ(stap[3], 0x67);
    EXPECT_TRUE(channel.sent[0].marker);

    // An IDR alone later: the stored SPS and PPS go first, without marker.
    channel.sent.clear();
    Send(*e, Nal(0x65, 200));
    ASSERT_EQ(channel.sent.size(), 3u);
    EXPECT_EQ(channel.sent[0].payload[0], 0x67);
    EXPECT_EQ(channel.sent[0].payload.size(), 10u);
    EXPECT_FALSE(channel.sent[0].marker);
    EXPECT_EQ(channel.sent[1].payload[0], 0x68);
    EXPECT_EQ(channel.sent[2].payload.size(), 200u);
    EXPECT_TRUE(channel.sent[2].marker);

    // FU-A: nearly equal fragments, S on the first, E on the last; a unit
    // of 1217 bytes still goes as two fragments.
    struct Case {
        unsigned size;
        std::vector<unsigned> fragments;
    } cases[] = {{3000, {1000, 1000, 999}}, {1217, {608, 608}}, {1216, {}}};
    for (const Case& k : cases) {
        channel.sent.clear();
        std::vector<uint8> frame = Nal(0x41, k.size);
        Send(*e, frame);
        if (k.fragments.empty()) {
            ASSERT_EQ(channel.sent.size(), 1u);
            EXPECT_EQ(channel.sent[0].payload.size(), k.size);
            continue;
        }
        ASSERT_EQ(channel.sent.size(), k.fragments.size()) << k.size;
        std::vector<uint8> joined = {0x41};
        for (size_t i = 0; i < channel.sent.size(); i++) {
            const auto& p = channel.sent[i].payload;
            ASSERT_EQ(p.size(), 2 + k.fragments[i]);
            EXPECT_EQ(p[0], 0x5c);     // NRI 2, type 28
            uint8 flags = (i == 0 ? 0x80 : 0) | (i + 1 == channel.sent.size() ? 0x40 : 0);
            EXPECT_EQ(p[1], flags | 0x01);
            EXPECT_EQ(channel.sent[i].marker, i + 1 == channel.sent.size());
            joined.insert(joined.end(), p.begin() + 2, p.end());
        }
        EXPECT_EQ(joined, std::vector<uint8>(frame.begin() + 4, frame.end()));
    }
}

TEST_F(VideoEndpointTest, SharedApplicationVideoIsPaced)
{
    auto e = Make(CODER_VP8);
    std::vector<uint8> frame = Bytes(12000, 0x01);   // ten packets of 1200 bytes
    Send(*e, frame, 2);
    EXPECT_TRUE(channel.sent.empty());
    EXPECT_EQ(e->QueuedChunks(), 10u);
    std::vector<size_t> perTick;
    TimerFn tick([&](ITimer* t) {
        perTick.push_back(channel.sent.size());
        if (channel.sent.size() < 10) t->Start(30);
        else Stop();
    });
    ITimer timer(iomux, &tick);
    timer.Start(15);    // between the endpoint's ticks
    RunLoop();
    // At most 6000 bytes per tick, the last chunk may exceed it.
    ASSERT_GE(perTick.size(), 2u);
    EXPECT_EQ(perTick[0], 0u);
    EXPECT_EQ(channel.sent.size(), 10u);
    for (size_t i = 1; i < perTick.size(); i++) EXPECT_LE(perTick[i] - perTick[i - 1], 6u);

    // A direct send drops what still waits.
    channel.sent.clear();
    Send(*e, frame, 2);
    Send(*e, Bytes(100, 0x01), 1);
    EXPECT_EQ(e->QueuedChunks(), 0u);
    ASSERT_EQ(channel.sent.size(), 1u);
    EXPECT_EQ(channel.sent[0].payload.size(), 103u);
}

// A frame whose packets arrive after a gap is damaged: the next frame start
// asks for a key frame. Complete key frames are counted.
TEST_F(VideoEndpointTest, Vp8ReceiveTracksFrames)
{
    auto e = Make(CODER_VP8);
    std::vector<uint8> keyStart = {0x90, 0x80, 0x05, 0x10, 1, 2};
    std::vector<uint8> cont = {0x80, 0x80, 0x05, 9, 9};
    std::vector<uint8> deltaStart = {0x90, 0x80, 0x06, 0x01, 1};
    e->Recv(keyStart.data(), unsigned(keyStart.size()), 100, 0, false);
    e->Recv(cont.data(), unsigned(cont.size()), 100, 0, true);
    e->Recv(deltaStart.data(), unsigned(deltaStart.size()), 200, 0, false);
    EXPECT_EQ(e->CompleteKeyFrames(), 1u);
    EXPECT_EQ(channel.fullIntraRequests, 0);
    e->Recv(cont.data(), unsigned(cont.size()), 200, 2, true);     // two packets lost
    e->Recv(deltaStart.data(), unsigned(deltaStart.size()), 300, 0, true);
    EXPECT_EQ(channel.fullIntraRequests, 1);
    EXPECT_EQ(channel.received.size(), 5u);
    EXPECT_EQ(channel.received[3].difference, 2);
    EXPECT_EQ(e->Statistics().lostSum, 2);
    EXPECT_EQ(e->Statistics().packets, 5u);

    // Truncated or empty payloads are passed on and read nothing beyond them.
    std::vector<uint8> tiny = {0x90};
    e->Recv(tiny.data(), 1, 400, 0, false);
    e->Recv(nullptr, 0, 500, 0, false);
    EXPECT_EQ(channel.received.size(), 7u);
}

TEST_F(VideoEndpointTest, H264AndAv1ReceiveCountKeyFrames)
{
    {
        auto e = Make(CODER_H264);
        std::vector<uint8> stapWithSps = {0x78, 0, 2, 0x67, 1, 0, 2, 0x68, 2};
        std::vector<uint8> fuIdrStart = {0x7c, 0x85, 1, 2, 3}, fuIdrEnd = {0x7c, 0x45, 4};
        std::vector<uint8> slice = {0x41, 1, 2};
        e->Recv(stapWithSps.data(), unsigned(stapWithSps.size()), 10, 0, false);
        e->Recv(fuIdrStart.data(), unsigned(fuIdrStart.size()), 10, 0, false);
        e->Recv(fuIdrEnd.data(), unsigned(fuIdrEnd.size()), 10, 0, true);
        e->Recv(slice.data(), unsigned(slice.size()), 20, 0, true);
        e->Recv(fuIdrStart.data(), unsigned(fuIdrStart.size()), 30, 0, false);
        e->Recv(fuIdrEnd.data(), unsigned(fuIdrEnd.size()), 30, 0, true);
        e->Recv(slice.data(), unsigned(slice.size()), 40, 0, true);
        EXPECT_EQ(e->CompleteKeyFrames(), 2u);
    }
    {
        auto e = Make(CODER_AV1);
        std::vector<uint8> newSequence = {0x18, 1}, first = {0x50, 1}, last = {0x90, 1}, single = {0x10, 1};
        e->Recv(newSequence.data(), 2, 10, 0, true);
        e->Recv(single.data(), 2, 20, 0, true);
        e->Recv(first.data(), 2, 30, 0, false);
        e->Recv(last.data(), 2, 30, 0, true);
        e->Recv(newSequence.data(), 2, 40, 1, true);     // damaged: does not count
        e->Recv(single.data(), 2, 50, 0, true);
        EXPECT_EQ(e->CompleteKeyFrames(), 1u);
        EXPECT_EQ(channel.fullIntraRequests, 0);
    }
}

// The reception map: a packet missing at the start of an interval that
// never arrives asks for a key frame when the interval ends; one that
// arrives late does not; a very late packet (at or before the map's base)
// is ignored.
TEST_F(VideoEndpointTest, ReceptionMapAsksForKeyFrameOnlyForLostPackets)
{
    std::vector<uint8> p = {0x80, 0x80, 0x05, 0x01};
    struct Case {
        const char* name;
        std::vector<int> diffs;
        int requests;
    } cases[] = {
        {"in order", {0, 0, 0, 0}, 0},
        {"late arrival fills the gap", {0, 1, -2, 0}, 0},
        {"first packet lost for good", {1, 0, 0, 0}, 1},
        {"far too late", {0, 0, -700, -520, 0}, 0},
    };
    for (const Case& k : cases) {
        if (iomux) delete iomux;
        iomux = IIoMux::Create(true, 0);
        channel = Channel();
        auto e = Make(CODER_VP8);
        for (int d : k.diffs) e->Recv(p.data(), unsigned(p.size()), 100, d, false);
        TimerFn done([this](ITimer*) { Stop(); });
        ITimer after(iomux, &done);
        after.Start(VideoEndpoint::MAP_MS + 200);
        RunLoop();
        // The key-frame timer (5 s) has not run yet; only the map asked.
        EXPECT_EQ(channel.fullIntraRequests, k.requests) << k.name;
    }
}

} // namespace
