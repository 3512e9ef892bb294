// Two sharing device I/Os of ours over our SCTP pair, each with its own
// channel and a scripted viewer as the local user interface's container: a
// "JRFB" share converges on the far viewer (also with lost packets), in
// "JRFB2" the viewer's input reaches the sharer only in its grant and
// keyboard order, image blocks of the source arrive whole and in order, and
// clipboard objects cross; and the device I/O's own bookkeeping (sharing,
// containers, closing) on an object fed directly.
#include "appsharing/app_sharing_io.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

#include "runtime/debug.h"
#include "sctp_pair.h"
#include "sharing_channel_parts.h"
#include "sharing_viewer.h"

namespace {

// An image source that offers application 4, keeps the screen buffer it is
// told to capture into and hands out the image blocks the test queued.
struct TestSource : IImageBuffer {
    // The two interfaces the source reports back through. Tests call them directly
    // (UpdateResolution, ClipboardUpdate) to play the part of a real source.
    UImageBuffer* user;
    UClipboardRdr* clipboard;
    // Null until StartCapture hands over the buffer, so a step that feeds images has to poll for
    // it first.
    IScreenBuffer* screen = nullptr;
    unsigned starts = 0, stops = 0, refreshes = 0, resets = 0;
    // Blocks still queued belong to the source and are deleted with it. One handed out by
    // GetImageBlock has left the queue and is no longer deleted here.
    std::deque<ImageUpdate*> blocks;
    std::vector<std::string> clipboardIn;
    TestSource(UImageBuffer* u, UClipboardRdr* c) : user(u), clipboard(c) {}
    ~TestSource() override
    {
        for (ImageUpdate* b : blocks) delete b;
    }
    void StartCapture(int, IScreenBuffer* s, int) override
    {
        screen = s;
        starts++;
    }
    void* GetImageBlock(int) override
    {
        if (blocks.empty()) return nullptr;
        ImageUpdate* b = blocks.front();
        blocks.pop_front();
        return b;
    }
    void StopCapture(int) override { stops++; }
    void RefreshApplication(int) override { refreshes++; }
    void ResetCapture(int) override { resets++; }
    // Add is called back from inside Subscribe, so application 4 is already known when the
    // subscribing call returns. Tests share it right afterwards without waiting.
    void Subscribe() override { user->Add(4, "Editor", "a file", nullptr, nullptr, nullptr, nullptr, false); }
    void Unsubscribe() override { user->Remove(4); }
    // Answers within the call, so a closing device I/O has only its channels left to wait for.
    void CloseImageBuffer() override { user->CloseComplete(); }
    void RemoteClipboardUpdate(const uint8_t* b, int n, int) override
    {
        // The length is passed explicitly because the bytes carry no terminating zero.
        clipboardIn.emplace_back(reinterpret_cast<const char*>(b), size_t(n));
    }
};

// Every source made, in order of creation. The list does not own them: TearDown only clears it, so
// that the next test's first source is index 0 again.
std::vector<TestSource*> sources;

IImageBuffer* make_source(IIoMux*, UImageBuffer* user, UClipboardRdr* clipboard, IInstanceLog*, ClientMediaConfig*)
{
    sources.push_back(new TestSource(user, clipboard));
    return sources.back();
}

// The local user interface of one side: one container viewing the channel
// "ch", a scripted viewer behind it.
struct Ui : UAppSharingIo {
    IAppSharingIo* io = nullptr;
    SharingViewer viewer;
    std::vector<std::vector<uint8>> got;
    std::vector<int> apps;
    bool closed = false;
    // Only an identity for the device I/O to route by. The viewer's address serves because it
    // differs between the two sides.
    void* container = &viewer;
    void AddAppSharingApplication(int id, const char*, const char*, const char*, const char*, const char*,
                                  bool) override
    {
        apps.push_back(id);
    }
    // Removals share the list with additions, mapped to negative numbers: removing 4 records -5.
    // The extra -1 keeps removing 0 (recorded as -1) apart from adding 0.
    void RemoveAppSharingApplication(int id) override { apps.push_back(-id - 1); }
    void UpdateAppSharingApplication(int, const char*, const char*, const char*, const char*, const char*) override {}
    void CloseAppSharingIoComplete() override { closed = true; }
    void MediaIoAppSharingContainerSend(const uint8_t* m, unsigned n, int, void* c, int, int type) override
    {
        // Container and type must come back exactly as given to AddRemoteContainer. A message
        // routed to another container fails here.
        EXPECT_EQ(c, container);
        EXPECT_EQ(type, 7);
        // The bytes are copied, so tests can still look at messages after this call has returned.
        got.emplace_back(m, m + n);
        viewer.Recv(m, n);
    }
    unsigned Count(uint8 type) const
    {
        unsigned c = 0;
        for (auto& m : got) c += m[0] == type;
        return c;
    }
};

// Only the addresses are used, as context identities that group channels and shares. The values
// mean nothing.
int contextA = 1, contextB = 2;

class IoPair : public ::testing::TestWithParam<unsigned> {
protected:
    // Builds both sides at once, but the connection set-up and whatever the test adds through
    // steps happen only when the test calls steps->run(). Drop goes to both SCTP ends, so either
    // direction can lose packets.
    void Start(uint32 coder, unsigned drop)
    {
        debug->SetLogging(false);
        // Has to come before the subscriptions below, which create the sources, or the device I/Os
        // would not get a TestSource.
        image_buffer_factory_install(make_source);
        RemoteControl::SetRecorder(&recorder);
        iomux = IIoMux::Create(true, 0);
        endA = new SctpEnd(iomux, drop);
        endB = new SctpEnd(iomux, drop);
        steps = new Steps(iomux);
        connA.end = endA;
        connB.end = endB;
        ioA = IAppSharingIo::Create(iomux, nullptr, nullptr);
        ioB = IAppSharingIo::Create(iomux, nullptr, nullptr);
        uiA.io = ioA;
        uiB.io = ioB;
        ioA->Initialize(&uiA, nullptr);
        ioB->Initialize(&uiB, nullptr);
        ioA->AddRemoteContainer(&contextA, uiA.container, "ch", 7);
        // Side B gives no context, so its container has to find its channel by the id "ch" alone,
        // while side A names its context. The pair covers both ways of registering.
        ioB->AddRemoteContainer(nullptr, uiB.container, "ch", 7);
        uiA.viewer.send = [this](const uint8* m, unsigned n) { ioA->SignalingMessage(uiA.container, m, n); };
        uiB.viewer.send = [this](const uint8* m, unsigned n) { ioB->SignalingMessage(uiB.container, m, n); };
        a = IAppSharingIoChannel::Create(iomux, ioA, &connA, nullptr, "Ann", nullptr);
        b = IAppSharingIoChannel::Create(iomux, ioB, &connB, nullptr, "Bob", nullptr);
        a->Initialize(&contextA, "ch", coder);
        b->Initialize(&contextB, "ch", coder);
        a->Open();
        b->Open();
        // The ends deliver into the channels through these callbacks, so they are set before the
        // loop runs and the first packet can arrive.
        endA->onMessage = [this](const uint8* m, unsigned n) { a->SctpRecv(m, n); };
        endB->onMessage = [this](const uint8* m, unsigned n) { b->SctpRecv(m, n); };
        endA->onAck = [this](uint32 tag) { a->SctpRecvAck(tag); };
        endB->onAck = [this](uint32 tag) { b->SctpRecvAck(tag); };
        sctp_connect(*steps, *endA, *endB);
        // A subscribes before B, which makes sources[0] the sharer's source and sources[1] the
        // viewer's. The tests rely on these indexes.
        ioA->SubscribeApplications(0);
        ioB->SubscribeApplications(0);
    }
    void TearDown() override
    {
        // Channels go before their device I/Os, because deleting a channel reports to its device
        // I/O, which may be waiting for that to finish closing. The multiplexer goes last, since
        // everything else was created on it.
        delete a;
        delete b;
        delete ioA;
        delete ioB;
        delete steps;
        delete endA;
        delete endB;
        delete iomux;
        sources.clear();
        image_buffer_factory_install(nullptr);
        RemoteControl::SetRecorder(nullptr);
        debug->SetLogging(true);
    }
    AppSharingIo* A() { return static_cast<AppSharingIo*>(ioA); }
    AppSharingIoChannel* ChA() { return static_cast<AppSharingIoChannel*>(a); }
    // Queues an action that is done after one call. Because it runs later, inside steps->run(),
    // lambdas may refer to locals of the test body, but not to anything that goes out of scope
    // before run().
    void Do(std::function<void()> fn)
    {
        steps->add("do", [fn] {
            fn();
            return true;
        });
    }
    void FromB(std::vector<uint8> m)
    {
        Do([this, m] { ioB->SignalingMessage(uiB.container, m.data(), unsigned(m.size())); });
    }
    void FromA(std::vector<uint8> m)
    {
        Do([this, m] { ioA->SignalingMessage(uiA.container, m.data(), unsigned(m.size())); });
    }

    IIoMux* iomux = nullptr;
    SctpEnd* endA = nullptr;
    SctpEnd* endB = nullptr;
    Steps* steps = nullptr;
    Connection connA, connB;
    IAppSharingIo* ioA = nullptr;
    IAppSharingIo* ioB = nullptr;
    IAppSharingIoChannel* a = nullptr;
    IAppSharingIoChannel* b = nullptr;
    Ui uiA, uiB;
    Recorder recorder;
};

}  // namespace

TEST_P(IoPair, JrfbShareConvergesOnTheFarViewer)
{
    Start(SHARING_CODER_JRFB, GetParam());
    Do([this] { ioA->ShareApplication(&contextA, 4); });
    ASSERT_EQ(sources.size(), 2u);
    TestSource* src = sources[0];
    // The seed is fixed for each drop value, 28 and 38, so both runs can be repeated.
    std::mt19937 rng(28 + GetParam());
    unsigned added = 0;
    // Adds three updates a call and asks to be called again until there are 150, so sending
    // overlaps with new changes. Until the share has started a capture there is no buffer, and the
    // step simply waits.
    steps->add("updates", [&] {
        ScreenBuffer* buffer = static_cast<ScreenBuffer*>(src->screen);
        if (!buffer) return false;
        if (added == 0) buffer->UpdateAppResolution(1280, 720);
        for (int k = 0; k < 3 && added < 150; k++, added++) {
            ImageUpdate* u = new ImageUpdate;
            u->column = int32(rng() % SHARING_GRID_COLUMNS);
            u->row = int32(rng() % SHARING_GRID_ROWS);
            const ScreenBufferAppBlock* cell = buffer->Cell(unsigned(u->column), unsigned(u->row));
            // A cell without a picture needs a full one; a filled cell gets one about every third
            // time. This also guards the lines below: with no cell, fresh is true and updateCount
            // is not read.
            const bool fresh = !cell || cell->empty() || rng() % 3 == 0;
            // A full picture raises the version and restarts the update count; a partial one keeps
            // the version and counts on. From version 4, update 2, a full picture gives 5/0 and a
            // partial one 4/3. The first picture in a missing cell is 1/0.
            u->version = int32(cell ? cell->version + (fresh ? 1 : 0) : 1);
            u->update = fresh ? 0 : int32(cell->updateCount + 1);
            u->width = u->height = 64;
            u->length = 40 + rng() % 400;
            u->data = new uint8[u->length];
            for (unsigned i = 0; i < u->length; i++) u->data[i] = uint8(rng());
            buffer->AddImageUpdate(u);
        }
        return added == 150;
    });
    // Both conditions are needed: no update may still be pending at the sender, and the viewer
    // must hold the same as the buffer. With lost packets this takes repeated polls.
    steps->add("viewer equals buffer", [&] {
        ScreenSink* s = ChA()->FindScreenSink(A()->FindShared(4)->sessionId);
        return s && s->Pending() == 0 && uiB.viewer.Matches(*static_cast<ScreenBuffer*>(src->screen));
    });
    ASSERT_EQ(steps->run(), "");
    EXPECT_EQ(uiB.viewer.width, 1280);
    EXPECT_EQ(uiB.viewer.bad, 0u);
    EXPECT_GE(src->starts, 1u);
    // The far user interface saw the session under a number of its own side.
    EXPECT_EQ(static_cast<AppSharingIoChannel*>(b)->RemoteSessionId(uiB.viewer.sessionId),
              A()->FindShared(4)->sessionId);
}

// Runs the share once without loss and once with a drop value of 10, named p0 and p10.
INSTANTIATE_TEST_SUITE_P(Drop, IoPair, ::testing::Values(0u, 10u),
                         [](const ::testing::TestParamInfo<unsigned>& i) { return "p" + std::to_string(i.param); });

namespace {
// A suite of its own, because googletest does not allow TEST_F and TEST_P in the same suite. Tests
// here have no parameter, so they must not call GetParam.
class Jrfb2Pair : public IoPair {};
}  // namespace

TEST_F(Jrfb2Pair, InputReachesTheSharerOnlyWithTheGrantAndInOrder)
{
    Start(SHARING_CODER_JRFB2, 0);
    // The control token. The same value is sent before, during and after the grant, so only the
    // state of the grant can decide whether input counts.
    const uint32 T = 0x5151a0a0;
    const std::string bob = "{\"participant\":\"Bob\"}";
    Do([this] {
        ioA->ShareApplication(&contextA, 4);
        sources[0]->user->UpdateResolution(800, 600, 4);
    });
    steps->add("created", [this] { return uiB.viewer.creates > 0; });
    uint8 s = 0;
    // The session number exists only once the share step has run, so it is read in a step. Later
    // steps capture s by reference for the same reason; a copy taken while queuing would still be
    // 0.
    Do([&] { s = A()->FindShared(4)->sessionId; });
    // Before the grant: the start token 0 and a guess go nowhere.
    Do([&] {
        // The top bit marks a session the other side created. The payload {0, 5} announces 5 as
        // the first keyboard number, high byte first.
        for (auto m : {info(uint8(s | 0x80), 1, SHARING_INFO_KEYBOARD_MESSAGE_SEQ, {0, 5}),
                       mouse_move(uint8(s | 0x80), 0, 1, 1), mouse_move(uint8(s | 0x80), T, 2, 2)})
            ioB->SignalingMessage(uiB.container, m.data(), unsigned(m.size()));
    });
    // Gives the early input time to arrive before the grant. Otherwise the move carrying T could
    // still be under way and be accepted rightly, and the test would prove nothing.
    steps->wait(100);
    Do([&] {
        auto m = info(s, 1, SHARING_INFO_GIVE_CONTROL_TO, token_payload(T, bob));
        ioA->SignalingMessage(uiA.container, m.data(), unsigned(m.size()));
    });
    // Input sent before A has registered the grant would be refused, so the sending waits for A's
    // own state.
    steps->add("granted", [this] { return ChA()->ControlGranted(); });
    // Sent as 5, 7, 6: number 7 has to wait for 6, so the recorder must see k5, k6, k7. With the
    // pointer move that makes the four events awaited next.
    Do([&] {
        for (auto m : {keyboard(uint8(s | 0x80), 5, T, "k5"), keyboard(uint8(s | 0x80), 7, T, "k7"),
                       keyboard(uint8(s | 0x80), 6, T, "k6"), mouse_move(uint8(s | 0x80), T, 30, 40)})
            ioB->SignalingMessage(uiB.container, m.data(), unsigned(m.size()));
    });
    steps->add("in order", [this] { return recorder.events.size() == 4; });
    Do([&] {
        auto m = info(s, 2, SHARING_INFO_TAKE_CONTROL, token_payload(0, bob));
        ioA->SignalingMessage(uiA.container, m.data(), unsigned(m.size()));
    });
    steps->add("revoked", [this] { return !ChA()->ControlGranted(); });
    // After the revocation neither the old token nor 0xFFFFFFFF may work, for keyboard or mouse.
    Do([&] {
        for (auto m : {keyboard(uint8(s | 0x80), 8, T, "k8"), keyboard(uint8(s | 0x80), 9, 0xFFFFFFFF, "k9"),
                       mouse_move(uint8(s | 0x80), 0xFFFFFFFF, 5, 5), mouse_move(uint8(s | 0x80), T, 6, 6)})
            ioB->SignalingMessage(uiB.container, m.data(), unsigned(m.size()));
    });
    // Five acknowledgements for k5 to k9: refused keyboard input is still acknowledged, so an
    // acknowledgement says that a message was received, not that it was carried out.
    steps->add("acked", [this] { return uiB.Count(SHARING_INFO_KEYBOARD_MESSAGE_ACK) == 5; });
    // Leaves time for a wrongly accepted event to show up before the exact list is compared.
    steps->wait(100);
    ASSERT_EQ(steps->run(), "");
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"in 0,0 k5", "in 0,0 k6", "in 0,0 k7", "ptr 30,40"}));
}

TEST_F(Jrfb2Pair, ImageBlocksAndClipboardCross)
{
    Start(SHARING_CODER_JRFB2, 0);
    Do([this] {
        ioA->ShareApplication(&contextA, 4);
        sources[0]->user->UpdateResolution(800, 600, 4);
    });
    // Waits for both ends: the viewer has seen the session, and A's channel has the remote control
    // session that will carry the blocks.
    steps->add("created", [this] { return uiB.viewer.creates > 0 && ChA()->RemoteControlSessions() == 1; });
    std::vector<std::vector<uint8>> sent;
    Do([&] {
        // Sizes around the packing limit: singles, pairs and runs of small ones.
        for (unsigned i = 0; i < 40; i++) {
            ImageUpdate* u = new ImageUpdate;
            u->x = int32(i * 8);
            u->y = int32(i);
            u->width = u->height = 16;
            u->kind = 1;
            // Every fifth block has 1200 bytes, eight in all. The others grow from 37 bytes (i =
            // 1) to 303 (i = 39).
            u->length = i % 5 == 0 ? 1200 : 30 + i * 7;
            u->data = new uint8[u->length];
            // Each block starts at a different byte value, i * 31 modulo 256, so swapped or
            // wrongly joined blocks show up in the comparison. Block 1 starts with 31, block 9
            // with 23.
            for (unsigned k = 0; k < u->length; k++) u->data[k] = uint8(i * 31 + k);
            // Copied now, because the block itself leaves the test's hands once it is queued.
            sent.emplace_back(u->data, u->data + u->length);
            sources[0]->blocks.push_back(u);
        }
        const char text[] = "copied on A";
        // The size leaves out the terminating zero, so exactly 11 bytes cross and equal the string
        // compared below.
        sources[0]->clipboard->ClipboardUpdate(reinterpret_cast<const uint8*>(text), sizeof text - 1);
    });
    steps->add("blocks", [&] { return uiB.viewer.blocks.size() == sent.size(); });
    steps->add("clipboard", [this] { return sources[1]->clipboardIn.size() == 1; });
    ASSERT_EQ(steps->run(), "");
    // Sequence numbers start at 0 and rise by one per block, so the index checks order, loss and
    // duplicates together.
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(uiB.viewer.blocks[i].data, sent[i]) << i;
        EXPECT_EQ(uiB.viewer.blocks[i].sequence, uint16(i));
        EXPECT_EQ(uiB.viewer.blocks[i].x, uint16(i * 8));
    }
    EXPECT_EQ(sources[1]->clipboardIn[0], "copied on A");
    EXPECT_EQ(ChA()->QueuedImageBlocks(), 0u);
}

namespace {

// One device I/O fed directly, its channels' media connections recorded.
class IoAlone : public ::testing::Test {
protected:
    void SetUp() override
    {
        debug->SetLogging(false);
        image_buffer_factory_install(make_source);
        iomux = IIoMux::Create(true, 0);
        io = static_cast<AppSharingIo*>(IAppSharingIo::Create(iomux, nullptr, nullptr));
        io->Initialize(&ui, nullptr);
    }
    void TearDown() override
    {
        // Channels first, as they report their end to the device I/O. The connections they send
        // through are members and outlive this function.
        for (AppSharingIoChannel* c : channels) delete c;
        delete io;
        delete iomux;
        sources.clear();
        image_buffer_factory_install(nullptr);
        debug->SetLogging(true);
    }
    AppSharingIoChannel* Channel(void* context, const char* id, uint32 coder)
    {
        // Connections are held by pointer so that their addresses stay valid when the vector
        // grows. conns[i] belongs to the i-th channel created, which is how tests find what a
        // channel sent.
        conns.emplace_back(new Connection);
        auto* c = static_cast<AppSharingIoChannel*>(
            IAppSharingIoChannel::Create(iomux, io, conns.back().get(), nullptr, "Ann", nullptr));
        c->Initialize(context, id, coder);
        c->Open();
        channels.push_back(c);
        return c;
    }
    IIoMux* iomux = nullptr;
    AppSharingIo* io = nullptr;
    Ui ui;
    std::vector<std::unique_ptr<Connection>> conns;
    std::vector<AppSharingIoChannel*> channels;
};

}  // namespace

TEST_F(IoAlone, SharingFollowsTheChannelsOfItsContext)
{
    AppSharingIoChannel* one = Channel(&contextA, "x", SHARING_CODER_JRFB);
    AppSharingIoChannel* other = Channel(&contextB, "y", SHARING_CODER_JRFB);
    // Before subscribing there is no source: sharing does nothing.
    io->ShareApplication(&contextA, 4);
    EXPECT_EQ(io->SharedApplications(), 0u);
    io->SubscribeApplications(0);
    EXPECT_EQ(ui.apps, std::vector<int>{4});
    io->ShareApplication(&contextA, 9);   // unknown
    io->ShareApplication(&contextA, 4);
    io->ShareApplication(&contextA, 4);   // again: refreshed, one record
    EXPECT_EQ(io->SharedApplications(), 1u);
    EXPECT_EQ(sources[0]->refreshes, 1u);
    EXPECT_EQ(one->SinkSessions(), 1u);
    // Its context is contextB, so a share for contextA gives it no sender.
    EXPECT_EQ(other->SinkSessions(), 0u);
    // A channel of the context that opens later gets the sender too.
    AppSharingIoChannel* late = Channel(&contextA, "z", SHARING_CODER_JRFB);
    EXPECT_EQ(late->SinkSessions(), 1u);
    const uint8 session = io->FindShared(4)->sessionId;
    io->UnshareApplication(&contextA, 4);
    EXPECT_EQ(io->SharedApplications(), 0u);
    EXPECT_EQ(sources[0]->stops, 1u);
    // The senders of the context now repeat Delete_session until answered.
    EXPECT_EQ(conns[0]->sent.back(), (std::vector<uint8>{SHARING_DELETE_SESSION, session}));
    EXPECT_EQ(conns[2]->sent.back(), (std::vector<uint8>{SHARING_DELETE_SESSION, session}));
    EXPECT_TRUE(conns[1]->sent.empty());
}

TEST_F(IoAlone, OneRemoteControlChannelMakesEveryShareRemoteControl)
{
    AppSharingIoChannel* plain = Channel(&contextA, "x", SHARING_CODER_JRFB);
    // This channel belongs to another context than the share, yet it decides the coder: the choice
    // is made over all channels of the device I/O. The plain channel then gets a remote control
    // session in place of a screen sink.
    Channel(&contextB, "y", SHARING_CODER_JRFB2);
    io->SubscribeApplications(0);
    io->ShareApplication(&contextA, 4);
    EXPECT_EQ(io->FindShared(4)->coder, uint32(SHARING_CODER_JRFB2));
    EXPECT_EQ(plain->RemoteControlSessions(), 1u);
    EXPECT_EQ(plain->SinkSessions(), 0u);
}

// The record of a shared application is the device layer's application
// record: whatever takes one reads the texts as the image source gave them,
// in UTF-8 and UTF-16, absent ones absent.
TEST_F(IoAlone, SharedApplicationIsTheDeviceLayersRecord)
{
    io->SubscribeApplications(0);
    io->ShareApplication(&contextA, 4);
    // No channel is open here: a share is recorded even when no one can receive it yet.
    const AppSharingApp* app = io->FindShared(4);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->id, 4);
    EXPECT_STREQ(app->name, "Editor");
    EXPECT_STREQ(app->description, "a file");
    const std::u16string name16(reinterpret_cast<const char16_t*>(app->name16));
    EXPECT_EQ(name16, u"Editor");
    // Texts the source passed as null stay null and do not become empty strings, so readers of the
    // record must check for it.
    EXPECT_EQ(app->hwId, nullptr);
    EXPECT_EQ(app->icon, nullptr);
    EXPECT_NE(app->captureTimer, nullptr);
    // Texts the source changes later reach the available record only.
    io->Update(4, "Editor - b.txt", "b", "hw-1", nullptr, nullptr);
    EXPECT_STREQ(app->name, "Editor");
}

TEST_F(IoAlone, SessionNumbersRunOutAndComeBack)
{
    io->SubscribeApplications(0);
    // Uses up all 128 session numbers, 0 to 127. The range is seven bits because the top bit of
    // the id byte tells whose session it is.
    for (int i = 0; i < 128; i++) ASSERT_GE(io->SessionNumbers().Take(), 0);
    io->ShareApplication(&contextA, 4);
    EXPECT_EQ(io->SharedApplications(), 0u);
    EXPECT_EQ(io->Counters().refusedShares, 1u);
    // 77 is now the only free number, so the next share must get exactly this one.
    io->SessionNumbers().Release(77);
    io->ShareApplication(&contextA, 4);
    ASSERT_EQ(io->SharedApplications(), 1u);
    EXPECT_EQ(io->FindShared(4)->sessionId, 77);
}

TEST_F(IoAlone, MessagesReachTheContainerOfTheirChannelOnly)
{
    io->AddRemoteContainer(nullptr, ui.container, "y", 7);   // context filled when "y" initializes
    // Only its address is used, as a second container identity. A message sent to it would fail
    // the container check in Ui.
    int other;
    io->AddRemoteContainer(&contextA, &other, "x", 7);
    AppSharingIoChannel* x = Channel(&contextA, "x", SHARING_CODER_JRFB);
    AppSharingIoChannel* y = Channel(&contextB, "y", SHARING_CODER_JRFB);
    const uint8 create[] = {SHARING_CREATE_SESSION, 3, 0, 0, 0, 0};
    y->SctpRecv(create, sizeof create);
    ASSERT_EQ(ui.got.size(), 1u);
    EXPECT_EQ(ui.got[0][0], SHARING_CREATE_SESSION);
    // The container's answer goes out on "y" only, under the party's id.
    const uint8 ack[] = {SHARING_CREATE_SESSION_ACK, uint8(ui.got[0][1] ^ 0x80), 0, 0, 0, 0};
    io->SignalingMessage(ui.container, ack, sizeof ack);
    ASSERT_FALSE(conns[1]->sent.empty());
    EXPECT_EQ(conns[1]->sent.back()[1], 0x83);
    EXPECT_TRUE(conns[0]->sent.empty());
    (void)x;
    // Without a container the next session's message has nowhere to go: it is counted as unviewed
    // and the list of received messages stays at one.
    io->RemoveRemoteContainer(ui.container, 7);
    const uint8 create2[] = {SHARING_CREATE_SESSION, 4, 0, 0, 0, 0};
    y->SctpRecv(create2, sizeof create2);
    EXPECT_EQ(ui.got.size(), 1u);
    EXPECT_EQ(io->Counters().unviewed, 1u);
}

TEST_F(IoAlone, CloseCompletesOnceSourceAndChannelsAreGone)
{
    AppSharingIoChannel* c = Channel(&contextA, "x", SHARING_CODER_JRFB);
    io->SubscribeApplications(0);
    io->ShareApplication(&contextA, 4);
    io->Close();
    // The source answered at once; a channel remains.
    EXPECT_EQ(io->ImageBufferSource(), nullptr);
    EXPECT_FALSE(ui.closed);
    // Deleting the last channel completes the close within the delete itself, so no loop has to
    // run before the check.
    delete c;
    // Keeps TearDown from deleting the channel a second time.
    channels.clear();
    EXPECT_TRUE(ui.closed);
}
