// The remote-control session over two of our SCTP associations: no block
// leaves before the viewer answered RC_CREATE_SESSION, lost blocks reported
// by the viewer are captured again across the 16-bit wrap, and the bitrate
// steps of the adaptation.
#include "appsharing/remote_control_session.h"

#include <gtest/gtest.h>

#include <deque>
#include <tuple>

#include "appsharing/remote_control.h"
#include "deviceio/client_media_config.h"
#include "runtime/debug.h"
#include "sctp_pair.h"
#include "sharing_viewer.h"

namespace {

using Region = std::tuple<int, int, int, int>;

// The channel and the device I/O with a test image source: each requested
// picture or region becomes one block of the region's size.
struct Hub : UScreenSink, URemoteControlSource {
    // Set by the fixture before a session exists; SctpSend and SendImageBlocks use it unchecked.
    SctpEnd* end = nullptr;
    // Stays null until the session's constructor has returned, and for good in the test that runs
    // a session alone, so the callbacks check it.
    RemoteControlSession* session = nullptr;
    std::deque<SharingImageBlock> source;   // blocks the image source holds
    std::deque<SharingImageBlock> queue;    // blocks queued to the channel
    // Owns the bytes the blocks point to. Growing the outer vector moves the inner ones, which
    // keep their buffers, so the pointers in source and queue stay valid; entries must not be
    // removed or resized while a block is in use.
    std::vector<std::vector<uint8>> data;
    std::vector<Region> regions;
    unsigned pictures = 0;
    unsigned taken = 0;

    void Offer(int x, int y, int w, int h)
    {
        // The fill byte depends on the position, so in the first test the block at x 130 carries
        // 200 bytes of 130 and a mix-up of blocks shows in the data.
        data.emplace_back(200, uint8(x + y));
        SharingImageBlock b;
        b.x = uint16(x);
        b.y = uint16(y);
        b.width = uint16(w);
        b.height = uint16(h);
        b.kind = 1;
        b.data = data.back().data();
        b.length = unsigned(data.back().size());
        source.push_back(b);
    }
    void SctpSend(const uint8* m, unsigned n, uint32 tag) override { end->SctpSend(m, n, tag); }
    void SctpRecvUi(const uint8*, unsigned) override {}
    void ResendRegion(uint8, int x, int y, int w, int h) override
    {
        regions.emplace_back(x, y, w, h);
        if (session) session->CountLoss();
    }
    void ResendPicture(uint8) override { pictures++; }
    // Moves one block from the source to the channel's queue and returns its length, or 0 when the
    // source is empty. The taken count lets a test see that the session did not even ask for
    // blocks.
    unsigned TakeImageBlock(uint8) override
    {
        if (source.empty()) return 0;
        queue.push_back(source.front());
        source.pop_front();
        taken++;
        return queue.back().length;
    }
    void SendImageBlocks(uint8) override
    {
        // Blocks stay queued until the viewer has answered, since nothing is erased on this path;
        // a later call sends them.
        if (!session || !session->Created() || session->Closing()) return;
        while (!queue.empty()) {
            // The helpers take a plain array and a deque is not contiguous, hence the copy. The
            // first n blocks that fit one message are numbered, sent and erased, and the loop goes
            // on with the rest.
            std::vector<SharingImageBlock> blocks(queue.begin(), queue.end());
            const unsigned n = sharing_blocks_fitting(blocks.data(), unsigned(blocks.size()));
            for (unsigned i = 0; i < n; i++) {
                blocks[i].sessionId = session->SessionId();
                // Sequences are taken at sending time, in queue order, and recorded with the
                // block's region; the session needs that record to turn a reported sequence back
                // into a region.
                blocks[i].sequence = session->TakeBlockSequence();
                session->AddBlockMessage(blocks[i].sequence, blocks[i].x, blocks[i].y, blocks[i].width,
                                         blocks[i].height);
            }
            std::vector<uint8> m(sharing_blocks_message_length(blocks.data(), n));
            sharing_write_blocks(m.data(), blocks.data(), n);
            end->SctpSend(m.data(), unsigned(m.size()), sharing_get32(m.data()));
            queue.erase(queue.begin(), queue.begin() + n);
        }
    }
};

// Connects a sharer with a scripted viewer over two associations. The session is created later, as
// a step, so that a test can first set how the viewer behaves.
class RemoteControlSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        debug->SetLogging(false);
        iomux = IIoMux::Create(true, 0);
        sharer = new SctpEnd(iomux, 0);
        viewerEnd = new SctpEnd(iomux, 0);
        steps = new Steps(iomux);
        hub.end = sharer;
        viewer.send = [this](const uint8* m, unsigned n) { viewerEnd->SendMessage(m, n, 0); };
        viewerEnd->onMessage = [this](const uint8* m, unsigned n) { viewer.Recv(m, n); };
        sharer->onMessage = [this](const uint8* m, unsigned n) {
            // Messages that arrive before the session step has run are dropped.
            if (session) session->Recv(m, n);
        };
        sctp_connect(*steps, *sharer, *viewerEnd);
    }
    void TearDown() override
    {
        // The session sends through the sharer's end, so it goes before the ends, and iomux, on
        // which the others were created, goes last.
        delete session;
        delete steps;
        delete sharer;
        delete viewerEnd;
        delete iomux;
        debug->SetLogging(true);
    }
    // Uses up skipSequences block numbers before any block is sent: with 65535 the numbers 0 to
    // 65534 are gone, and the blocks that follow get 65535, 0 and 1.
    void Start(unsigned skipSequences)
    {
        steps->add("session", [this, skipSequences] {
            session = new RemoteControlSession(iomux, 4, 9, "Editor", "a file", "Ann", nullptr, &hub, &hub, &config);
            hub.session = session;
            for (unsigned i = 0; i < skipSequences; i++) session->TakeBlockSequence();
            return true;
        });
        // The image source tells the size once it is asked for a picture.
        steps->add("picture asked", [this] {
            // Returning false keeps the step waiting until the session has asked for a picture.
            if (!hub.pictures) return false;
            session->UpdateResolution(1024, 768);
            return true;
        });
    }

    IIoMux* iomux = nullptr;
    SctpEnd* sharer = nullptr;
    SctpEnd* viewerEnd = nullptr;
    Steps* steps = nullptr;
    ClientMediaConfig config;
    Hub hub;
    SharingViewer viewer;
    RemoteControlSession* session = nullptr;
};

}  // namespace

TEST_F(RemoteControlSessionTest, NoBlockBeforeTheSessionIsAnswered)
{
    // The viewer must be mute before the session starts, or it would answer the first request.
    viewer.mute = true;
    Start(0);
    steps->add("blocks waiting", [this] {
        for (int i = 0; i < 20; i++) hub.Offer(i * 10, 0, 10, 10);
        return true;
    });
    // Reaching three shows that the request is repeated while it stays unanswered.
    steps->add("three RC_CREATE_SESSION", [this] { return viewer.creates >= 3; });
    steps->add("answer", [this] {
        // Blocks must still be with the image source, not merely held back in the channel's queue.
        EXPECT_EQ(hub.taken, 0u);
        EXPECT_TRUE(viewer.blocks.empty());
        viewer.mute = false;
        return true;
    });
    steps->add("all blocks", [this] { return viewer.blocks.size() == 20; });
    ASSERT_EQ(steps->run(), "");
    // No sequences were skipped, so numbering starts at 0 and block i must arrive in order with
    // its own position and bytes.
    for (unsigned i = 0; i < 20; i++) {
        EXPECT_EQ(viewer.blocks[i].sequence, i);
        EXPECT_EQ(viewer.blocks[i].x, i * 10);
        EXPECT_EQ(viewer.blocks[i].data, hub.data[i]);
    }
    EXPECT_EQ(viewer.width, 1024);
    EXPECT_EQ(viewer.sessionId, 4);
    EXPECT_EQ(viewer.bad, 0u);
}

TEST_F(RemoteControlSessionTest, LostSequenceAcrossTheWrapResendsBothRegions)
{
    Start(65535);
    steps->add("created", [this] { return session->Created(); });
    steps->add("three blocks", [this] {
        hub.Offer(1, 2, 3, 4);
        hub.Offer(5, 6, 7, 8);
        hub.Offer(9, 10, 11, 12);
        return true;
    });
    steps->add("blocks arrived", [this] { return viewer.blocks.size() == 3; });
    steps->add("report loss", [this] {
        EXPECT_EQ(viewer.blocks[0].sequence, 65535);
        EXPECT_EQ(viewer.blocks[1].sequence, 0);
        // A report cut short is refused without a look past its end.
        const uint8 cut[] = {10, 0x84, 0, 3, 65, 0xff, 0xff};
        viewerEnd->SendMessage(cut, sizeof(cut), 0);
        uint8 m[8];
        // Reports two lost blocks starting at 65535, which means 65535 and, past the wrap, 0. The
        // second byte is the session id 4 with 0x80 set.
        viewerEnd->SendMessage(m, sharing_write_lost_sequence(m, 0x84, 1, 65535, 2), 0);
        return true;
    });
    steps->add("regions", [this] { return hub.regions.size() >= 2; });
    ASSERT_EQ(steps->run(), "");
    // The third block had sequence 1, outside the report, so its region 9, 10, 11, 12 must not be
    // asked for.
    EXPECT_EQ(hub.regions, (std::vector<Region>{{1, 2, 3, 4}, {5, 6, 7, 8}}));
    EXPECT_EQ(session->Counters().shortMessages, 1u);
}

TEST(RemoteControlSessionAlone, HistoryHoldsTheLast1025Blocks)
{
    debug->SetLogging(false);
    IIoMux* iomux = IIoMux::Create(true, 0);
    {
        Hub hub;
        RemoteControlSession s(iomux, 1, 2, nullptr, nullptr, nullptr, nullptr, &hub, &hub, nullptr);
        EXPECT_EQ(s.Bitrate(), 500u);   // no configuration: its default
        // The x position equals the sequence, so a resent region names its block. The 1026th entry
        // pushes out sequence 0.
        for (unsigned i = 0; i < 1026; i++) s.AddBlockMessage(uint16(i), int(i), 0, 1, 1);
        EXPECT_EQ(s.HistoryCount(), 1025u);
        uint8 m[8];
        // Asks for sequences 0 and 1; 0 is no longer in the history and is passed over, so one
        // region comes back.
        s.Recv(m, sharing_write_lost_sequence(m, 0x81, 0, 0, 2));
        EXPECT_EQ(hub.regions, (std::vector<Region>{{1, 0, 1, 1}}));
    }
    delete iomux;
    debug->SetLogging(true);
}

TEST(RemoteControlSessionAlone, BitrateSteps)
{
    // Without losses the rate grows by 5 percent up to 10000: 500 gives 525, and 9600 would give
    // 10080 and is capped. With losses it falls by 5 percent: 2000 gives 1900.
    struct Case {
        unsigned rate, start;
        bool losses;
        // Losses do not push the rate below the smaller of the start rate and 1000: 1020 would
        // fall to 969 but stops at 1000, while 600 with a start of 500 may fall to 570. A rate
        // already under that floor, such as 800 with a start of 2000, is left as it is and not
        // raised.
        unsigned next;
    } cases[] = {
        {1020, 2000, true, 1000}, {9600, 2000, false, 10000}, {1000, 2000, true, 1000}, {500, 500, true, 500},
        {500, 500, false, 525},   {2000, 500, true, 1900},    {10000, 500, false, 10000}, {600, 500, true, 570},
        {800, 2000, true, 800},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RemoteControlSession::NextBitrate(c.rate, c.start, c.losses), c.next) << c.rate << " " << c.losses;
}

namespace {
// Plays both roles in the test below: the recorder that receives the forwarded events and the user
// that is told of the completed close.
struct Events : IRemoteControl, URemoteControl {
    std::vector<std::string> seen;
    unsigned closed = 0;
    void InputEvent(int x0, int, int, const char* text, unsigned length) override
    {
        // The text is taken by its length, without relying on a terminating zero.
        seen.push_back("input " + std::to_string(x0) + " " + std::string(text, length));
    }
    void PointerEvent(int, int, int x, int, int, int, int) override { seen.push_back("pointer " + std::to_string(x)); }
    void Close() override {}
    void ResolutionChanged(int v) override { seen.push_back("resolution " + std::to_string(v)); }
    void AdminShareStarted() override { seen.push_back("admin"); }
    void MouseWheel(int) override {}
    void MouseButtonDown(int) override {}
    void MouseButtonUp(int) override {}
    void RemoteControlCloseComplete() override { closed++; }
};
}  // namespace

TEST(RemoteControlAlone, EventsGoToTheRecorderAndCloseCompletesAtOnce)
{
    Events events;
    IRemoteControl* rc = IRemoteControl::Create(nullptr, &events, nullptr);
    rc->InputEvent(1, 2, 100, "keyboard", 8);   // no recorder: dropped
    // The recorder belongs to the class, not to one object, so it also takes effect for rc, which
    // already exists.
    RemoteControl::SetRecorder(&events);
    rc->InputEvent(3, 4, 100, "keyboard a", 10);
    rc->PointerEvent(0, 0, 7, 8, 7, 8, 100);
    rc->ResolutionChanged(2);
    rc->AdminShareStarted();
    // Must be cleared before events goes out of scope, or the class would keep a pointer to a dead
    // object for later tests.
    RemoteControl::SetRecorder(nullptr);
    rc->Close();
    EXPECT_EQ(events.seen, (std::vector<std::string>{"input 3 keyboard a", "pointer 7", "resolution 2", "admin"}));
    // No event loop runs between Close and this check, so the completion has to come from within
    // Close itself.
    EXPECT_EQ(events.closed, 1u);
    delete rc;
}
