// The audio endpoint: payloads pass through unchanged both ways, every frame
// leaves without the marker, and the reception statistics come out once, in
// the line the endpoint logs when it is destroyed.
#include "media/rtp/audio_endpoint.h"

#include <gtest/gtest.h>

#include "runtime/debug.h"
#include "tests/runtime/loop_helpers.h"
#include "video_endpoint_support.h"

using endpointtest::Channel;

namespace {

// The comma expression switches logging off during static initialization, before gtest runs a
// test. A test that reads a log line switches it on around the code that writes it, then off
// again.
const bool quiet = (debug->SetLogging(false), true);

// The destruction line of an endpoint fed by feed.
template <class F>
std::string StatsLine(F feed)
{
    Channel channel;
    LogCapture capture;
    debug->SetLogging(true);
    {
        // The inner scope ends the endpoint's life while logging is on and the capture exists,
        // since the destructor writes the line.
        AudioEndpoint endpoint(CODER_G711U, &channel, nullptr);
        feed(endpoint);
    }
    debug->SetLogging(false);
    std::string text = capture.Text();
    size_t at = text.find("AudioEndpoint(");
    if (at == std::string::npos) return "";
    size_t stats = text.find("stats", at);
    // Cut from "stats" to the end of that line, so a case can compare from position 0 whatever
    // precedes it.
    return text.substr(stats, text.find('\n', stats) - stats);
}

TEST(AudioEndpointTest, PassesPayloadsThroughUnchanged)
{
    Channel channel;
    AudioEndpoint endpoint(CODER_G711A, &channel, nullptr);
    std::vector<uint8> frame(160, 0xd5);
    endpoint.Send(frame.data(), unsigned(frame.size()), 1234);
    // Timestamp 1394 is 1234 + 160, one G.711 sample per byte. The last argument is true here, yet
    // sent[1] must carry no marker.
    endpoint.Send(frame.data(), unsigned(frame.size()), 1394, 0, 1, true);
    ASSERT_EQ(channel.sent.size(), 2u);
    EXPECT_EQ(channel.sent[0].payload, frame);
    EXPECT_EQ(channel.sent[0].timestamp, 1234u);
    EXPECT_FALSE(channel.sent[0].marker);
    EXPECT_FALSE(channel.sent[1].marker);

    endpoint.Recv(frame.data(), unsigned(frame.size()), 800, -2, true);
    ASSERT_EQ(channel.received.size(), 1u);
    EXPECT_EQ(channel.received[0].payload, frame);
    EXPECT_EQ(channel.received[0].timestamp, 800u);
    EXPECT_EQ(channel.received[0].difference, -2);
    EXPECT_TRUE(channel.received[0].marker);
}

TEST(AudioEndpointTest, StatisticsLine)
{
    std::vector<uint8> frame(160, 0x7f);
    struct Case {
        const char* name;
        // Handed to Recv one per packet. {0, 3, -2, 0, 1} gives 5 packets, one negative difference
        // summing to -2, two positive ones summing to 3 + 1 = 4, and 5 * 160 = 800 bytes.
        std::vector<int> diffs;
        std::string line;     // packets, ooo events and sum, lost events and sum, bytes, then duration
    } cases[] = {
        {"nothing received", {}, ""},
        {"loss and reordering", {0, 3, -2, 0, 1}, "stats seq=5 ooo(1)=-2 lost(2)=4 bitrate(800,"},
        {"in order", {0, 0}, "stats seq=2 ooo(0)=0 lost(0)=0 bitrate(320,"},
    };
    for (const Case& k : cases) {
        std::string line = StatsLine([&](AudioEndpoint& e) {
            for (int d : k.diffs) e.Recv(frame.data(), unsigned(frame.size()), 0, d, false);
        });
        // rfind at position 0 is a prefix test; the expected text stops before the duration, which
        // varies from run to run.
        if (k.line.empty()) EXPECT_EQ(line, "") << k.name;
        else EXPECT_EQ(line.rfind(k.line, 0), 0u) << k.name << ": " << line;
    }
}

TEST(AudioEndpointTest, BitrateIsZeroWithinOneMillisecond)
{
    RtpReceiveStatistics s;
    // Both packets carry time 5000, so the duration is 0 and the rate must be reported as 0, not
    // divided by it.
    s.Packet(5000, 0);
    s.Packet(5000, 0);
    s.bytes = 320;
    LogCapture capture;
    debug->SetLogging(true);
    s.LogStats("AudioEndpoint", &s);
    debug->SetLogging(false);
    EXPECT_NE(capture.Text().find("bitrate(320,0)=0 kbps"), std::string::npos) << capture.Text();

    RtpReceiveStatistics t;
    t.Packet(1000, 0);
    t.Packet(2000, 0);
    t.bytes = 8000;     // 64 kbit/s over one second
    LogCapture capture2;
    debug->SetLogging(true);
    t.LogStats("AudioEndpoint", &t);
    debug->SetLogging(false);
    EXPECT_NE(capture2.Text().find("bitrate(8000,1000)=64 kbps"), std::string::npos) << capture2.Text();
}

} // namespace
