// A screen sink and the scripted viewer over two of our SCTP associations:
// random cell updates across a resolution change end with the viewer's grid
// equal to the buffer, with and without lost packets, and no image goes
// again inside its acknowledgement wait.
#include "appsharing/screen_sink.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "appsharing/screen_buffer.h"
#include "runtime/debug.h"
#include "sctp_pair.h"
#include "sharing_viewer.h"

namespace {

int64 now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sits between the sink and the association and writes down what the sink
// sends.
struct Tap : UScreenSink {
    struct Sent {
        uint8 type;
        uint32 tag;
        unsigned cell, version, update;
        int64 at;
    };
    SctpEnd* end = nullptr;
    std::vector<Sent> sent;
    void SctpSend(const uint8* m, unsigned n, uint32 tag) override
    {
        Sent s{m[0], tag, 0, 0, 0, now_ms()};
        if (m[0] == SHARING_IMAGE_UPDATE) {
            s.cell = m[2] * SHARING_GRID_ROWS + m[3];
            s.version = m[4];
            s.update = m[5];
        }
        sent.push_back(s);
        end->SctpSend(m, n, tag);
    }
    void SctpRecvUi(const uint8*, unsigned) override {}
};

class ScreenSinkTest : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override
    {
        debug->SetLogging(false);
        iomux = IIoMux::Create(true, 0);
        sharer = new SctpEnd(iomux, GetParam());
        viewerEnd = new SctpEnd(iomux, GetParam());
        steps = new Steps(iomux);
        tap.end = sharer;
        viewer.send = [this](const uint8* m, unsigned n) { viewerEnd->SendMessage(m, n, 0); };
        viewerEnd->onMessage = [this](const uint8* m, unsigned n) { viewer.Recv(m, n); };
        sharer->onMessage = [this](const uint8* m, unsigned n) {
            if (sink) sink->Recv(m, n);
        };
        sharer->onAck = [this](uint32 tag) {
            acked++;
            if (sink) sink->SctpRecvAck(tag);
        };
        sctp_connect(*steps, *sharer, *viewerEnd);
    }
    void TearDown() override
    {
        if (sink) {
            buffer.UnregisterScreenSink(sink);
            delete sink;
        }
        delete steps;
        delete sharer;
        delete viewerEnd;
        delete iomux;
        debug->SetLogging(true);
    }
    void StartSink()
    {
        steps->add("sink", [this] {
            sink = new ScreenSink(iomux, &tap, &buffer, 1, bitrate, WAIT_MS, "Editor", "a file", "Ann", nullptr);
            buffer.RegisterScreenSink(sink);
            return true;
        });
    }

    // Random cell updates across a resolution change, then the viewer's
    // grid must equal the buffer.
    void GridFollowsTheBuffer();

    static constexpr unsigned WAIT_MS = 200;
    unsigned bitrate = 500;   // kbit/s
    IIoMux* iomux = nullptr;
    SctpEnd* sharer = nullptr;
    SctpEnd* viewerEnd = nullptr;
    Steps* steps = nullptr;
    ScreenBuffer buffer{nullptr};
    ScreenSink* sink = nullptr;
    SharingViewer viewer;
    Tap tap;
    unsigned acked = 0;
};

}  // namespace

void ScreenSinkTest::GridFollowsTheBuffer()
{
    buffer.UpdateAppResolution(1920, 1080);
    StartSink();
    steps->add("created", [this] { return sink->Created(); });

    std::mt19937 rng(27 + GetParam());
    std::map<unsigned, std::pair<unsigned, unsigned>> cells;   // version, update
    unsigned added = 0;
    steps->add("updates", [&] {
        for (int k = 0; k < 3 && added < 300; k++, added++) {
            if (added == 150) buffer.UpdateAppResolution(1280, 720);
            const unsigned column = rng() % SHARING_GRID_COLUMNS, row = rng() % SHARING_GRID_ROWS;
            auto& vu = cells[column * SHARING_GRID_ROWS + row];
            if (rng() % 3 == 0 || vu.first == 0) vu = {vu.first + 1, 0};
            else vu.second++;
            ImageUpdate* u = new ImageUpdate;
            u->column = int32(column);
            u->row = int32(row);
            u->version = int32(vu.first);
            u->update = int32(vu.second);
            u->width = 64;
            u->height = 64;
            u->length = 50 + rng() % 550;
            u->data = new uint8[u->length];
            for (unsigned i = 0; i < u->length; i++) u->data[i] = uint8(rng());
            buffer.AddImageUpdate(u);
        }
        return added == 300;
    });
    steps->add("viewer equals buffer", [this] { return sink->Pending() == 0 && viewer.Matches(buffer); });
    ASSERT_EQ(steps->run(), "") << "pending " << sink->Pending() << " sent " << tap.sent.size() << " acked " << acked
                                << " viewer cells " << viewer.grid.size();

    EXPECT_EQ(viewer.width, 1280);
    EXPECT_EQ(viewer.height, 720);
    EXPECT_EQ(viewer.bad, 0u);
    // No image went twice within its wait. The wait counts in ticks from the
    // start of the tick that sent the image, so a resend may come as much
    // before the full wait as that tick spent sending before it (a few
    // milliseconds on a loaded machine), besides the clock's rounding.
    std::map<std::tuple<unsigned, unsigned, unsigned>, int64> last;
    unsigned resent = 0;
    for (const Tap::Sent& s : tap.sent) {
        if (s.type != SHARING_IMAGE_UPDATE) continue;
        auto key = std::make_tuple(s.cell, s.version, s.update);
        auto it = last.find(key);
        if (it != last.end()) {
            EXPECT_GE(s.at - it->second, int64(WAIT_MS) - 10) << "cell " << s.cell;
            resent++;
        }
        last[key] = s.at;
    }
    // Lost images went again (without losses a resend needs an
    // acknowledgement later than the wait, which a loaded machine may give).
    if (GetParam() > 0) {
        EXPECT_GT(resent, 0u);
    }
}

TEST_P(ScreenSinkTest, ViewerGridFollowsTheBuffer) { GridFollowsTheBuffer(); }

// A bitrate whose bytes per window do not fit 32 bits (the program takes
// up to 2147483647 kbit/s) is no bitrate: wrapped round it gave a budget of
// 79 bytes a second, one cell a second, where it asks for no bound at all.
TEST_P(ScreenSinkTest, ViewerGridFollowsTheBufferAtABitrateBeyondBytesPerWindow)
{
    bitrate = 34359739;
    GridFollowsTheBuffer();
}

TEST_P(ScreenSinkTest, CreateSessionRepeatsUntilAnswered)
{
    viewer.mute = true;
    buffer.UpdateAppResolution(800, 600);
    StartSink();
    steps->add("four repeats", [this] { return viewer.creates >= 4; });
    unsigned before = 0;
    steps->add("answer", [&] {
        viewer.mute = false;
        return sink->Created();
    });
    steps->add("count", [&] {
        before = unsigned(tap.sent.size());
        return true;
    });
    steps->wait(350);
    ASSERT_EQ(steps->run(), "");

    std::vector<uint32> tags;
    for (const Tap::Sent& s : tap.sent)
        if (s.type == SHARING_CREATE_SESSION) tags.push_back(s.tag);
    ASSERT_GE(tags.size(), 4u);
    for (size_t i = 0; i < tags.size(); i++) EXPECT_EQ(tags[i], sharing_tag(0, 1, uint16(i)));
    // Nothing more of the session control once it was answered.
    for (size_t i = before; i < tap.sent.size(); i++) EXPECT_NE(tap.sent[i].type, SHARING_CREATE_SESSION);
    EXPECT_EQ(viewer.width, 800);
}

INSTANTIATE_TEST_SUITE_P(Drop, ScreenSinkTest, ::testing::Values(0u, 10u),
                         [](const ::testing::TestParamInfo<unsigned>& i) { return "drop" + std::to_string(i.param); });

namespace {
struct Recorder : UScreenSink {
    std::vector<std::pair<std::vector<uint8>, uint32>> sent;
    void SctpSend(const uint8* m, unsigned n, uint32 tag) override { sent.push_back({std::vector<uint8>(m, m + n), tag}); }
    void SctpRecvUi(const uint8*, unsigned) override {}
};
}  // namespace

// Without running the loop: an acknowledgement names a cell only together
// with this sink's session, and a short answer is counted, not read.
TEST(ScreenSinkAlone, AcknowledgementsOfOtherSessionsAndShortAnswers)
{
    debug->SetLogging(false);
    IIoMux* iomux = IIoMux::Create(true, 0);
    {
        ScreenBuffer buffer(nullptr);
        Recorder user;
        ScreenSink sink(iomux, &user, &buffer, 2, 500, 200, nullptr, nullptr, nullptr, nullptr);
        buffer.RegisterScreenSink(&sink);
        buffer.UpdateAppResolution(640, 480);
        ASSERT_EQ(user.sent.size(), 1u);
        EXPECT_EQ(user.sent[0].first, (std::vector<uint8>{0, 2, 2, 128, 1, 224}));   // no texts: 6 bytes

        const uint8 shortAck[] = {5, 0x82, 2, 128, 1};
        sink.Recv(shortAck, sizeof(shortAck));
        EXPECT_EQ(sink.Counters().shortMessages, 1u);
        const uint8 created[] = {1, 0x82};
        sink.Recv(created, sizeof(created));
        EXPECT_TRUE(sink.Created());

        ImageUpdate* u = new ImageUpdate;
        u->column = 3;
        u->row = 4;
        u->version = 1;
        buffer.AddImageUpdate(u);
        EXPECT_EQ(sink.Pending(), 1u);
        // The first IMAGE_UPDATE would carry counter 1; an acknowledgement of
        // session 3 with that counter, or of a type-6 tag never sent, removes
        // nothing.
        sink.SctpRecvAck(sharing_tag(6, 3, 1));
        sink.SctpRecvAck(sharing_tag(6, 2, 1));
        EXPECT_EQ(sink.Pending(), 1u);
        buffer.UnregisterScreenSink(&sink);
    }
    delete iomux;
    debug->SetLogging(true);
}
