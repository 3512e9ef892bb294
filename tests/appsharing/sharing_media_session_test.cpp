// A "JRFB" share over two of our media sessions (ICE, DTLS, SCTP) between
// two network namespaces joined by a veth pair: each side runs a sharing
// device I/O and its channel on the session's data channel; the sharer's
// screen, filled from a seed both sides know, converges on the viewer's
// container.
#include <gtest/gtest.h>

#include <random>

#include "../media/media_session_support.h"
#include "../media/netns.h"
#include "appsharing/app_sharing_io.h"
#include "sharing_viewer.h"

using mediatest::PartyOptions;
using mediatest::Report;

namespace {

// The sharer must also have sent more than half this many messages before Poll accepts an empty
// queue, so a sink that has sent nothing yet does not count as finished.
constexpr unsigned UPDATES = 120;

// The same screen on both sides: updates drawn from a seed.
void fill(ScreenBuffer* buffer, unsigned seed)
{
    // The standard fixes this engine's output, so equal seeds give both sides equal draws as long
    // as the order of the draws is kept.
    std::mt19937 rng(seed);
    buffer->UpdateAppResolution(1024, 768);
    for (unsigned added = 0; added < UPDATES; added++) {
        ImageUpdate* u = new ImageUpdate;
        u->column = int32(rng() % SHARING_GRID_COLUMNS);
        u->row = int32(rng() % SHARING_GRID_ROWS);
        const ScreenBufferAppBlock* cell = buffer->Cell(unsigned(u->column), unsigned(u->row));
        // The last draw happens only when the cell already has content, so the sequence depends on
        // the buffer's state; both sides must start from an empty buffer.
        const bool fresh = !cell || cell->empty() || rng() % 3 == 0;
        // A fresh image raises the version and restarts at update 0; otherwise the update follows
        // the last one. A cell at version 4 with updateCount 2 gets version 5, update 0 or version
        // 4, update 3; a missing cell gets version 1, update 0.
        u->version = int32(cell ? cell->version + (fresh ? 1 : 0) : 1);
        u->update = fresh ? 0 : int32(cell->updateCount + 1);
        u->width = u->height = 64;
        u->length = 100 + rng() % 900;
        u->data = new uint8[u->length];
        for (unsigned i = 0; i < u->length; i++) u->data[i] = uint8(rng());
        buffer->AddImageUpdate(u);
    }
}

// Captures nothing: it keeps the screen it is handed so that the test can draw into it, and offers
// one application under the number 4 that the sharer later shares.
struct Source : IImageBuffer {
    UImageBuffer* user;
    IScreenBuffer* screen = nullptr;
    explicit Source(UImageBuffer* u) : user(u) {}
    void StartCapture(int, IScreenBuffer* s, int) override { screen = s; }
    void StopCapture(int) override {}
    void Subscribe() override { user->Add(4, "Editor", "", nullptr, nullptr, nullptr, nullptr, false); }
    void Unsubscribe() override {}
    void CloseImageBuffer() override { user->CloseComplete(); }
};
Source* lastSource = nullptr;
IImageBuffer* make_source(IIoMux*, UImageBuffer* user, UClipboardRdr*, IInstanceLog*, ClientMediaConfig*)
{
    return lastSource = new Source(user);
}

int context = 1;

// The media session's user on one side: the sharing channel rides on its
// data channel; the viewer side's container is a scripted viewer.
struct SharingParty : mediatest::CallUser, UMediaIoChannel, UAppSharingIo {
    SharingParty(IIoMux* iomux, bool sharer, unsigned seed)
        : CallUser(iomux), pollUser(this), sharer(sharer), seed(seed), poll(iomux, &pollUser)
    {
    }
    // Turns the timer's callback into a call of Poll. It is declared before the timer so that it
    // exists when the timer is given its address, and outlives it.
    struct PollUser : UTimer {
        explicit PollUser(SharingParty* p) : party(p) {}
        SharingParty* party;
        void TimerOnTimeout(ITimer*) override { party->Poll(); }
    } pollUser;
    ~SharingParty() override { Stop(); }
    bool sharer;
    unsigned seed;
    ITimer poll;
    IAppSharingIo* io = nullptr;
    IAppSharingIoChannel* channel = nullptr;
    SharingViewer viewer;
    ScreenBuffer* expected = nullptr;
    bool done = false;

    void MediaConnectResult(IMedia* m, const char* error) override
    {
        CallUser::MediaConnectResult(m, error);
        if (error) return;
        image_buffer_factory_install(make_source);
        io = IAppSharingIo::Create(iomux, nullptr, nullptr);
        io->Initialize(this, nullptr);
        io->AddRemoteContainer(&context, &viewer, "sharing", 7);
        viewer.send = [this](const uint8* b, unsigned n) { io->SignalingMessage(&viewer, b, n); };
        channel = IAppSharingIoChannel::Create(iomux, io, this, nullptr, sharer ? "Ann" : "Bob", nullptr);
        channel->Initialize(&context, "sharing", SHARING_CODER_JRFB);
        channel->Open();
        if (sharer) {
            // The order matters: subscribing announces application 4, sharing it hands the source
            // its screen through StartCapture, and only then can fill draw into that screen.
            io->SubscribeApplications(0);
            io->ShareApplication(&context, 4);
            fill(static_cast<ScreenBuffer*>(lastSource->screen), seed);
        }
        else {
            expected = new ScreenBuffer(nullptr);
            // The same seed rebuilds the sharer's screen locally, which gives a reference to
            // compare with that never crossed the network.
            fill(expected, seed);
        }
        poll.Start(20);
    }
    void Poll()
    {
        if (sharer) {
            auto* a = static_cast<AppSharingIo*>(io);
            auto* c = static_cast<AppSharingIoChannel*>(channel);
            ScreenSink* s = a->FindShared(4) ? c->FindScreenSink(a->FindShared(4)->sessionId) : nullptr;
            // Everything sent was acknowledged by the viewer's side.
            done = s && s->Pending() == 0 && c->Counters().txMessages > UPDATES / 2;
        }
        else {
            // The width shows that the screen's size arrived as well as its cells; 1024 is what
            // fill sets.
            done = viewer.Matches(*expected) && viewer.width == 1024;
        }
        if (done) {
            messages.push_back("converged");
            End();
        }
        else poll.Start(20);
    }
    // The channel goes before the I/O object it was created on. Both pointers are cleared before
    // the media session is closed, since late data or acknowledgements may still reach the
    // callbacks below.
    void End()
    {
        delete channel;
        channel = nullptr;
        delete io;
        io = nullptr;
        delete expected;
        expected = nullptr;
        media->Close();
    }
    void MediaSctpRecvResult(IMedia*, const uint8* data, unsigned length) override
    {
        if (channel) channel->SctpRecv(data, length);
    }
    void MediaSctpRecvAck(IMedia*, uint32 tag) override
    {
        // These acknowledgements let the sink's pending count fall to zero, which the sharer's
        // side waits for.
        if (channel) channel->SctpRecvAck(tag);
    }
    void MediaCloseComplete(IMedia* m) override
    {
        // The session may close before convergence with the timer still running; cancelling it
        // keeps Poll from working on a closed session.
        poll.Cancel();
        CallUser::MediaCloseComplete(m);
    }
    // UMediaIoChannel
    void MediaIoRtpSend(const uint8*, unsigned, uint32, int, int) override {}
    void MediaIoSctpSend(const uint8* m, unsigned n, uint32 tag) override { media->EndpointSendType3(m, n, tag); }
    // UAppSharingIo
    void AddAppSharingApplication(int, const char*, const char*, const char*, const char*, const char*, bool) override {}
    void RemoveAppSharingApplication(int) override {}
    void UpdateAppSharingApplication(int, const char*, const char*, const char*, const char*, const char*) override {}
    void MediaIoAppSharingContainerSend(const uint8_t* m, unsigned n, int, void*, int, int) override
    {
        viewer.Recv(m, n);
    }
};

}  // namespace

TEST(SharingMediaSession, JrfbShareConvergesAcrossNamespaces)
{
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    const unsigned seed = 2828;
    // The lambda reports by its return value: empty for success, text starting with SKIP when the
    // machine lacks what is needed, and otherwise the failures.
    const std::string result = netns::run("true", [seed]() -> std::string {
        netns::Host b;
        if (!b.start()) return "SKIP: cannot make a nested network namespace";
        // The peer end is created directly inside B's namespace, given by process id; both ends
        // share one subnet, so no route has to be added.
        const std::string cmd = "ip link add va type veth peer name eth0 netns " + std::to_string(b.pid) +
                                " && ip addr add 10.78.0.1/24 dev va && ip link set va up";
        if (system(cmd.c_str()) != 0) return "SKIP: cannot make a veth pair in the namespace";
        if (!b.run("ip link set lo up && ip addr add 10.78.0.2/24 dev eth0 && ip link set eth0 up"))
            return "cannot set side B up";
        PartyOptions oa, ob;
        oa.type = ob.type = MEDIA_TYPE_APPSHARING;
        oa.offerer = true;
        ob.offerer = false;
        ob.answerRole = "active";
        ob.iceRole = 1;
        oa.runMs = ob.runMs = 60000;
        oa.send = ob.send = false;
        oa.makeUser = [seed](IIoMux* m) { return new SharingParty(m, true, seed); };
        ob.makeUser = [seed](IIoMux* m) { return new SharingParty(m, false, seed); };
        Report ra, rb;
        const std::string across = mediatest::CallAcross([&b] { return b.enter(); }, oa, ob, &ra, &rb);
        if (!across.empty()) return across;
        std::string failed;
        if (ra.Get("connect") != "ok" || rb.Get("connect") != "ok")
            failed += "connect A=" + ra.Get("connect") + " B=" + rb.Get("connect") + "; ";
        if (ra.Get("timeout") == "1" || rb.Get("timeout") == "1") failed += "timed out; ";
        // An exact match, so a missing, repeated or additional message fails too.
        if (ra.Get("messages") != "converged;") failed += "the sharer's sends were not all acknowledged; ";
        if (rb.Get("messages") != "converged;") failed += "the viewer did not converge; ";
        if (ra.Get("closed") != "1" || rb.Get("closed") != "1") failed += "not closed; ";
        return failed;
    });
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}
