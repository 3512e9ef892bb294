// Two sharing channels of ours over our SCTP pair: a shared screen reaches
// the far user interface with its session ids mapped, input reaches the
// sharer only while control is granted and keyboard input in its order,
// unanswered session deletes stop after their sendings; and the mapping and
// keyboard numbering rules on a channel fed directly.
#include "appsharing/app_sharing_io_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "appsharing/screen_buffer.h"
#include "runtime/debug.h"
#include "sctp_pair.h"
#include "sharing_channel_parts.h"
#include "sharing_viewer.h"

namespace {

class ChannelPair : public ::testing::TestWithParam<unsigned> {
protected:
    // holdMs: the loop is held that long just before the set-up starts.
    void Start(uint32 coder, unsigned drop, unsigned holdMs = 0)
    {
        debug->SetLogging(false);
        RemoteControl::SetRecorder(&recorder);
        iomux = IIoMux::Create(true, 0);
        endA = new SctpEnd(iomux, drop);
        endB = new SctpEnd(iomux, drop);
        steps = new Steps(iomux);
        connA.end = endA;
        connB.end = endB;
        a = new AppSharingIoChannel(iomux, &hostA, &connA, nullptr, "Ann", nullptr);
        b = new AppSharingIoChannel(iomux, &hostB, &connB, nullptr, "Bob", nullptr);
        a->Initialize(nullptr, "ch", coder);
        b->Initialize(nullptr, "ch", coder);
        a->Open();
        b->Open();
        endA->onMessage = [this](const uint8* m, unsigned n) { a->SctpRecv(m, n); };
        endB->onMessage = [this](const uint8* m, unsigned n) { b->SctpRecv(m, n); };
        endA->onAck = [this](uint32 tag) { a->SctpRecvAck(tag); };
        endB->onAck = [this](uint32 tag) { b->SctpRecvAck(tag); };
        hostB.viewer.send = [this](const uint8* m, unsigned n) { b->SignalingMessage(m, n); };
        if (holdMs) steps->hold(holdMs);
        sctp_connect(*steps, *endA, *endB);
    }
    void TearDown() override
    {
        delete a;
        delete b;
        delete steps;
        delete endA;
        delete endB;
        delete iomux;
        RemoteControl::SetRecorder(nullptr);
        debug->SetLogging(true);
    }
    // The far user interface sends to the sharer through its channel.
    void FromB(std::vector<uint8> m)
    {
        steps->add("send", [this, m] {
            b->SignalingMessage(m.data(), unsigned(m.size()));
            return true;
        });
    }
    void FromA(std::vector<uint8> m)
    {
        steps->add("send", [this, m] {
            a->SignalingMessage(m.data(), unsigned(m.size()));
            return true;
        });
    }

    IIoMux* iomux = nullptr;
    SctpEnd* endA = nullptr;
    SctpEnd* endB = nullptr;
    Steps* steps = nullptr;
    Host hostA, hostB;
    Connection connA, connB;
    AppSharingIoChannel* a = nullptr;
    AppSharingIoChannel* b = nullptr;
    Recorder recorder;
    ScreenBuffer buffer{nullptr};
};

}  // namespace

TEST_P(ChannelPair, SharedScreenReachesTheFarViewer)
{
    Start(SHARING_CODER_JRFB, GetParam());
    hostB.numbers.SetNext(9);
    buffer.UpdateAppResolution(1280, 720);
    steps->add("share", [this] {
        a->CreateScreenSink(4, 3, "Editor", "a file", &buffer, 500, 200, "Ann");
        return true;
    });
    std::mt19937 rng(28 + GetParam());
    unsigned added = 0;
    steps->add("updates", [&] {
        for (int k = 0; k < 3 && added < 200; k++, added++) {
            ImageUpdate* u = new ImageUpdate;
            u->column = int32(rng() % SHARING_GRID_COLUMNS);
            u->row = int32(rng() % SHARING_GRID_ROWS);
            const ScreenBufferAppBlock* cell = buffer.Cell(unsigned(u->column), unsigned(u->row));
            const bool fresh = !cell || cell->empty() || rng() % 3 == 0;
            u->version = int32(cell ? cell->version + (fresh ? 1 : 0) : 1);
            u->update = fresh ? 0 : int32(cell->updateCount + 1);
            u->width = u->height = 64;
            u->length = 40 + rng() % 400;
            u->data = new uint8[u->length];
            for (unsigned i = 0; i < u->length; i++) u->data[i] = uint8(rng());
            buffer.AddImageUpdate(u);
        }
        return added == 200;
    });
    steps->add("viewer equals buffer", [this] {
        ScreenSink* s = a->FindScreenSink(3);
        return s && s->Pending() == 0 && hostB.viewer.Matches(buffer);
    });
    ASSERT_EQ(steps->run(), "");
    // The far user interface saw the session under its own number.
    EXPECT_EQ(hostB.viewer.sessionId, 9);
    EXPECT_EQ(b->LocalSessionId(3), 9);
    EXPECT_EQ(b->RemoteSessionId(9), 3);
    EXPECT_EQ(hostB.viewer.width, 1280);
    EXPECT_EQ(hostB.viewer.bad, 0u);
}

TEST_P(ChannelPair, SessionDeleteStopsAfterItsSendings)
{
    Start(GetParam() ? SHARING_CODER_JRFB2 : SHARING_CODER_JRFB, 0);
    hostB.useViewer = false;   // the far end never answers
    buffer.UpdateAppResolution(640, 480);
    steps->add("share", [this] {
        if (GetParam()) a->CreateRemoteControlSession(4, 3, "Editor", "a file", "Ann");
        else a->CreateScreenSink(4, 3, "Editor", "a file", &buffer, 500, 200, "Ann");
        return true;
    });
    steps->wait(50);
    steps->add("unshare", [this] {
        if (GetParam()) a->RemoveRemoteControlSession(4);
        else a->RemoveScreenSink(&buffer);
        return true;
    });
    steps->add("dropped", [this] { return a->SinkSessions() + a->RemoteControlSessions() == 0; });
    steps->wait(300);
    ASSERT_EQ(steps->run(), "");
    EXPECT_EQ(hostB.Count(SHARING_DELETE_SESSION), AppSharingIoChannel::DELETE_SENDINGS);
    EXPECT_EQ(a->Counters().abandonedDeletes, 1u);
}

INSTANTIATE_TEST_SUITE_P(Drop, ChannelPair, ::testing::Values(0u, 10u),
                         [](const ::testing::TestParamInfo<unsigned>& i) { return "p" + std::to_string(i.param); });

namespace {
class ControlPair : public ChannelPair {
protected:
    // Input from the far end reaches the sharer only under a grant, and
    // keyboard input in its order. With packetHoldMs, the loop is held that
    // long after each of the set-up's packets (the first three each end
    // takes in): timers come due between one packet and the next. With
    // setUpHoldMs, it is held that long just before the set-up starts.
    void InputOnlyWhileGranted(unsigned packetHoldMs, unsigned setUpHoldMs = 0);
};
}  // namespace

TEST_F(ControlPair, InputOnlyWhileGrantedAndKeyboardInOrder) { InputOnlyWhileGranted(0); }

// A loaded machine holds the loop between the set-up's packets, longer than
// the steps' poll: the far end sends at once once its channel is open, and
// nothing it sends is lost.
TEST_F(ControlPair, InputRightAfterASlowSetUp) { InputOnlyWhileGranted(7); }

// The loop is held longer than the server's wait for the client's INIT just
// as the set-up starts: the server's timer, started while the loop's clock
// catches up, runs before the client's INIT is handed over, and the server
// starts the association too. The two INITs cross.
TEST_F(ControlPair, InputAfterTheLoopWasHeldAsTheSetUpStarted) { InputOnlyWhileGranted(0, 1300); }

void ControlPair::InputOnlyWhileGranted(unsigned packetHoldMs, unsigned setUpHoldMs)
{
    Start(SHARING_CODER_JRFB2, 0, setUpHoldMs);
    endA->Stall(packetHoldMs, packetHoldMs ? 3 : 0);
    endB->Stall(packetHoldMs, packetHoldMs ? 3 : 0);
    const uint32 T = 0x1234abcd;
    const std::string bob = "{\"participant\":\"Bob\"}";
    steps->add("share", [this] {
        a->CreateRemoteControlSession(4, 3, "Editor", "a file", "Ann");
        return true;
    });
    // Before any grant: token 0 (the start value) and a guess go nowhere.
    FromB(info(0x83, 1, SHARING_INFO_KEYBOARD_MESSAGE_SEQ, {0, 5}));
    FromB(mouse_move(0x83, 0, 1, 1));
    FromB(mouse_move(0x83, T, 2, 2));
    FromB(keyboard(0x83, 5, 0, "early"));
    steps->add("acked", [this] { return hostB.Count(SHARING_INFO_KEYBOARD_MESSAGE_ACK) == 1; });
    FromA(info(3, 1, SHARING_INFO_GIVE_CONTROL_TO, token_payload(T, bob)));
    steps->add("granted", [this] { return hostB.Count(SHARING_INFO_MESSAGE) == 1; });
    FromB(keyboard(0x83, 6, T, "k6"));
    FromB(keyboard(0x83, 8, T, "k8"));
    FromB(keyboard(0x83, 7, T, "k7"));
    FromB(mouse_move(0x83, T, 30, 40));
    steps->add("order", [this] { return recorder.events.size() == 4; });
    FromA(info(3, 2, SHARING_INFO_TAKE_CONTROL, token_payload(0, bob)));
    steps->add("revoked", [this] { return hostB.Count(SHARING_INFO_MESSAGE) == 2; });
    FromB(keyboard(0x83, 9, T, "k9"));
    FromB(keyboard(0x83, 10, 0xFFFFFFFF, "k10"));
    FromB(mouse_move(0x83, 0xFFFFFFFF, 5, 5));
    steps->add("all acked", [this] { return hostB.Count(SHARING_INFO_KEYBOARD_MESSAGE_ACK) == 6; });
    steps->wait(100);
    ASSERT_EQ(steps->run(), "") << hostB.Count(SHARING_INFO_KEYBOARD_MESSAGE_ACK) << " keyboard acks, "
                                << hostB.Count(SHARING_INFO_MESSAGE) << " info messages, " << recorder.events.size()
                                << " events";
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"in 10,20 k6", "in 10,20 k7", "in 10,20 k8", "ptr 30,40"}));
    EXPECT_FALSE(a->ControlGranted());
}

namespace {

// One channel fed directly, its user interface and sends recorded.
class ChannelAlone : public ::testing::Test {
protected:
    void SetUp() override
    {
        debug->SetLogging(false);
        RemoteControl::SetRecorder(&recorder);
        iomux = IIoMux::Create(true, 0);
        host.useViewer = false;
        ch = new AppSharingIoChannel(iomux, &host, &conn, nullptr, "Ann", nullptr);
    }
    void TearDown() override
    {
        delete ch;
        delete iomux;
        RemoteControl::SetRecorder(nullptr);
        debug->SetLogging(true);
    }
    void Recv(const std::vector<uint8>& m) { ch->SctpRecv(m.data(), unsigned(m.size())); }
    IIoMux* iomux = nullptr;
    Host host;
    Connection conn;
    Recorder recorder;
    AppSharingIoChannel* ch = nullptr;
};

}  // namespace

TEST_F(ChannelAlone, SessionIdMapping)
{
    ch->Initialize(nullptr, "c", SHARING_CODER_JRFB);
    host.numbers.SetNext(7);
    Recv({SHARING_CREATE_SESSION, 3, 0, 0, 2, 0});
    EXPECT_EQ(ch->LocalSessionId(3), 7);
    EXPECT_EQ(ch->RemoteSessionId(7), 3);
    ASSERT_EQ(host.ui.size(), 1u);
    EXPECT_EQ(host.ui[0][1], 7);
    const uint8 ack[2] = {SHARING_CREATE_SESSION_ACK, 0x87};
    ch->SignalingMessage(ack, 2);
    ASSERT_EQ(conn.sent.size(), 1u);
    EXPECT_EQ(conn.sent[0][1], 0x83);

    // An answer to a session the peer never announced gets number + 128.
    Recv({SHARING_CREATE_SESSION_ACK, 0x82});
    EXPECT_EQ(ch->LocalSessionId(0x82), 0x88);
    // Unknown sessions reach the user interface as 0xFF.
    Recv({SHARING_MOUSE_POSITION, 0x05, 0, 1, 0, 1, 0});
    EXPECT_EQ(host.ui.back()[1], 0xff);

    // Numbers in use are skipped; with all 128 taken a session is refused.
    for (int i = 0; i < 126; i++) ASSERT_GE(host.numbers.Take(), 0);
    Recv({SHARING_CREATE_SESSION, 9, 0, 0, 2, 0});
    EXPECT_EQ(ch->LocalSessionId(9), -1);
    EXPECT_EQ(ch->Counters().refusedSessions, 1u);
    // Its end frees the number for the next one.
    host.numbers.Release(77);
    Recv({SHARING_CREATE_SESSION, 10, 0, 0, 2, 0});
    EXPECT_EQ(ch->LocalSessionId(10), 77);
    Recv({SHARING_DELETE_SESSION, 10});
    EXPECT_FALSE(host.numbers.InUse(77));
}

TEST_F(ChannelAlone, KeyboardNumbering)
{
    const uint8 grant[] = {SHARING_INFO_MESSAGE, 1, 1, 5, SHARING_INFO_GIVE_CONTROL_TO, 0, 0, 0, 7};
    ch->SignalingMessage(grant, sizeof grant);
    struct Case {
        uint16 start;            // announced first number
        std::vector<uint16> in;  // numbers received
        std::string processed;   // texts that reached the remote control
        unsigned acks;
    };
    const Case cases[] = {
        {5, {5, 7, 6}, "567", 3},
        {65535, {65535, 0}, "655350", 2},
        // L = 10: 65530 is old (answered, dropped).
        {11, {65530, 11}, "11", 2},
        // L - 40000 is ahead, but far beyond the window: dropped unanswered.
        {11, {11, uint16(11 - 40000)}, "11", 1},
        // Within the window it waits for the gap.
        {1, {3, 1, 2}, "123", 3},
    };
    uint8 infoSeq = 10;
    for (const Case& c : cases) {
        delete ch;
        recorder.events.clear();
        conn.sent.clear();
        ch = new AppSharingIoChannel(iomux, &host, &conn, nullptr, "Ann", nullptr);
        ch->Initialize(nullptr, "c", SHARING_CODER_JRFB2);
        ch->CreateRemoteControlSession(1, 1, "n", "d", "s");
        ch->SignalingMessage(grant, sizeof grant);
        Recv(info(0x81, infoSeq++, SHARING_INFO_KEYBOARD_MESSAGE_SEQ, {uint8(c.start >> 8), uint8(c.start)}));
        for (uint16 s : c.in) Recv(keyboard(0x81, s, 7, std::to_string(s)));
        std::string got;
        for (auto& e : recorder.events) got += e.substr(e.find(' ', 3) + 1);
        EXPECT_EQ(got, c.processed) << "start " << c.start;
        unsigned acks = 0;
        for (auto& m : conn.sent) acks += m[0] == SHARING_INFO_KEYBOARD_MESSAGE_ACK;
        EXPECT_EQ(acks, c.acks) << "start " << c.start;
    }
}

TEST_F(ChannelAlone, RepeatedInfoAnsweredOnlyWhenConsumedHere)
{
    ch->Initialize(nullptr, "c", SHARING_CODER_JRFB2);
    ch->CreateRemoteControlSession(1, 1, "n", "d", "s");
    auto acks = [this] {
        unsigned n = 0;
        for (auto& m : conn.sent) n += m[0] == SHARING_INFO_MESSAGE_ACK;
        return n;
    };
    const auto consumed = info(0x81, 4, SHARING_INFO_RCP_NEW_PICTURE, {});
    Recv(consumed);
    Recv(consumed);
    EXPECT_EQ(acks(), 2u);
    const auto shown = info(0x81, 5, SHARING_INFO_REQUEST_CONTROL, {'x'});
    Recv(shown);
    Recv(shown);
    EXPECT_EQ(acks(), 2u);
    EXPECT_EQ(host.Count(SHARING_INFO_MESSAGE), 2u);
    EXPECT_GE(host.pictures, 1u);
    // Short messages are dropped and counted, nothing is read past them.
    Recv({SHARING_MOUSE_MOVE, 0x81, 0, 0});
    Recv({SHARING_INFO_MESSAGE, 0x81, 6, 40, 0});
    EXPECT_EQ(ch->Counters().shortMessages, 2u);
}

TEST_F(ChannelAlone, CloseTellsTheUserAfterwards)
{
    ch->Initialize(nullptr, "c", SHARING_CODER_JRFB);
    Recv({SHARING_CREATE_SESSION, 2, 0, 0, 2, 0});
    ch->Close();
    EXPECT_FALSE(conn.closed);
    ASSERT_FALSE(host.ui.empty());
    EXPECT_EQ(host.ui.back()[0], SHARING_DELETE_SESSION);
    EXPECT_EQ(host.ui.back()[1], 0);
    EXPECT_FALSE(host.numbers.InUse(0));
    Steps steps(iomux);
    steps.add("completion", [this] { return conn.closed; });
    EXPECT_EQ(steps.run(10000), "");
}

TEST(SharingTraffic, ReportsAtEvery512thMessageNeverTheFirst)
{
    SharingTraffic t;
    std::vector<unsigned> due;
    uint64 bytes = 0;
    int64 msReport = 0, msStart = 0;
    for (unsigned i = 1; i <= 1100; i++) {
        if (t.Count(10, 5000 + int64(i), false, &bytes, &msReport, &msStart)) {
            due.push_back(i);
            EXPECT_EQ(bytes, 512u * 65u);
            EXPECT_EQ(msReport, 512);
        }
    }
    EXPECT_EQ(due, (std::vector<unsigned>{513, 1025}));
    EXPECT_EQ(msStart, 1024);
    EXPECT_EQ(t.total, 1100u * 65u);
    // No time passed since the start: nothing to report; on receive also
    // none when no time passed since the last report.
    SharingTraffic still, rx;
    for (unsigned i = 1; i <= 600; i++) EXPECT_FALSE(still.Count(1, 7, false, &bytes, &msReport, &msStart));
    unsigned rxDue = 0;
    for (unsigned i = 1; i <= 1025; i++) rxDue += rx.Count(1, i <= 513 ? 7 + (i == 513) : 8, true, &bytes, &msReport, &msStart);
    EXPECT_EQ(rxDue, 1u);
}
