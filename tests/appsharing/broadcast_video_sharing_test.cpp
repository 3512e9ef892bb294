// The screen broadcast shared as video, in one process with the real parts:
// the video device I/O subscribes to this platform's screen source and
// shares the screen, which starts the broadcast receiver on 127.0.0.1:10010
// (in a network namespace of the test's own, since the port is fixed). The
// extension's frames reach a far-end channel byte for byte as sharing
// frames, the far end's key-frame request reaches the extension, and the
// unshare ends both the receiver and the sharing encoder's link.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../media/netns.h"
#include "appsharing/platform/image_buffer.h"
#include "appsharing/platform/ios_screen_capture_receiver.h"
#include "appsharing/platform/screen_capture_hook.h"
#include "deviceio/client_media_config.h"
#include "deviceio/video/video_channel.h"
#include "deviceio/video/video_encoder.h"
#include "deviceio/video/videoio.h"
#include "runtime/debug.h"

namespace {

struct FarEnd : UMediaIoChannel {
    struct Sent {
        std::vector<uint8> data;
        int kind;
    };
    std::vector<Sent> sent;
    IVideoIoChannel* channel = nullptr;
    void MediaIoRtpSend(const uint8* p, unsigned n, uint32, int kind, int) override
    {
        sent.push_back({std::vector<uint8>(p, p + n), kind});
    }
    void MediaIoCloseComplete(IMediaIoChannel* c) override
    {
        delete c;
        channel = nullptr;
    }
};

struct Apps : UAppSharingIo {
    std::vector<int> added;
    void AddAppSharingApplication(int id, const char*, const char*, const char*, const char*, const char*,
                                  bool) override
    {
        added.push_back(id);
    }
    void RemoveAppSharingApplication(int) override {}
    void UpdateAppSharingApplication(int, const char*, const char*, const char*, const char*, const char*) override {}
};

struct IoUser : UVideoIo {
    IVideoIo* io = nullptr;
    void CloseVideoIoComplete() override
    {
        delete io;
        io = nullptr;
    }
};

// The bytes of one frame on the link: data, a pad byte when its length is
// even, the trailer (length, timestamp, duration, flags, size 64 x 48).
std::vector<uint8> link_frame(const std::vector<uint8>& data, bool key, uint32 timestamp)
{
    std::vector<uint8> f = data;
    const uint32 n = uint32(data.size());
    if (n % 2 == 0) f.push_back(0);
    const uint8 t[16] = {uint8(n),         uint8(n >> 8),         uint8(n >> 16),         uint8(n >> 24),
                         uint8(timestamp), uint8(timestamp >> 8), uint8(timestamp >> 16), uint8(timestamp >> 24),
                         0xb8,             0x0b,                  uint8(key ? 1 : 0),     0,
                         64,               0,                     48,                     0};
    f.insert(f.end(), t, t + 16);
    return f;
}

bool run_until(IIoMux* iomux, const std::function<bool()>& done)
{
    struct Poll : UTimer {
        std::function<void(ITimer*)> fn;
        void TimerOnTimeout(ITimer* t) override { fn(t); }
    } poll, guard;
    bool ok = false;
    ITimer pollTimer(iomux, &poll), guardTimer(iomux, &guard);
    poll.fn = [&](ITimer* t) {
        if (done()) {
            ok = true;
            guardTimer.Cancel();
            iomux->OnShutdown();
            return;
        }
        t->Start(1);
    };
    guard.fn = [&](ITimer*) {
        pollTimer.Cancel();
        iomux->OnShutdown();
    };
    guardTimer.Start(30000);
    pollTimer.Start(0);
    iomux->Run();
    return ok;
}

}  // namespace

TEST(BroadcastVideoSharing, BroadcastFramesReachTheFarEndAsTheSharingStream)
{
    const std::string result = netns::run("true", [&]() -> std::string {
        debug->SetLogging(false);
        std::string failures;
        auto check = [&](bool ok, const char* what) {
            if (!ok) failures += std::string(what) + "; ";
        };
        IIoMux* iomux = IIoMux::Create(true, 0);
        image_buffer_install();
        ClientMediaConfig config;
        IoUser ioUser;
        Apps apps;
        VideoIo* io = new VideoIo(iomux, nullptr, &config);
        ioUser.io = io;
        io->Initialize(&ioUser, nullptr, &apps);
        io->SubscribeApplications(0);
        check(apps.added == std::vector<int>{0}, "the screen is offered");
        FarEnd far;
        far.channel = io->CreateChannel(&far);
        far.channel->Initialize(nullptr, "call", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP, false);
        far.channel->Open();

        io->ShareApplication(&far, 0);
        IosScreenCaptureReceiver* rx = screen_capture_stand_in()->Receiver();
        check(rx != nullptr, "sharing the screen starts the receiver");
        if (!rx) {
            delete io;
            delete iomux;
            return failures;
        }
        auto feed = [&](const std::vector<uint8>& bytes) {
            memcpy(rx->FreeSpace(), bytes.data(), bytes.size());
            rx->Datagram(unsigned(bytes.size()), true);
        };
        // A key frame, then two more frames, of distinct bytes.
        std::vector<std::vector<uint8>> frames;
        for (unsigned i = 0; i < 3; i++) {
            std::vector<uint8> f(301 + 50 * i);
            for (size_t k = 0; k < f.size(); k++) f[k] = uint8(k * 7 + i);
            frames.push_back(f);
            feed(link_frame(f, i == 0, 90000 + 3000 * i));
        }
        check(SharingEncoder.user == static_cast<UMediaEncoder*>(io), "the video I/O's encoder serves the receiver");
        check(io->SharingFormat().visibleWidth == 64 && io->SharingFormat().visibleHeight == 48,
              "the sharing format takes the frames' size");
        check(far.sent.size() == frames.size(), "every frame reaches the far end");
        for (size_t i = 0; i < far.sent.size() && i < frames.size(); i++) {
            check(far.sent[i].data == frames[i], "a frame differs");
            check(far.sent[i].kind == VIDEO_KIND_SHARING, "a frame is not sent as sharing");
        }
        check(rx->Counters().requests == 0, "no key-frame request while all is well");

        // The far end asks for a key frame: the next frame's announcement
        // has the extension asked for one.
        far.channel->EventRecv(VIDEO_EVENT_FIR, nullptr);
        feed(link_frame(frames[1], false, 99000));
        check(rx->Counters().requests == 1, "the far end's key-frame request reaches the extension");

        io->UnshareApplication(&far, 0);
        check(screen_capture_stand_in()->Receiver() == nullptr, "the unshare deletes the receiver");
        check(SharingEncoder.user == nullptr, "the unshare ends the sharing encoder's link");

        far.channel->Close();
        io->Close();
        check(run_until(iomux, [&] { return !far.channel && !ioUser.io; }), "the channel and the video I/O close");
        delete iomux;
        debug->SetLogging(true);
        return failures;
    });
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}
