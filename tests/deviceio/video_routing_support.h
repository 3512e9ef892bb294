// Stand-ins for the video routing tests: encoders and decoders that record
// what reaches them (installed in place of the platform's), a media
// connection that records what a channel sends, device and sharing users,
// a shell that records the camera calls, and a scripted image source.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deviceio/video/image_source.h"
#include "deviceio/video/video_channel.h"
#include "deviceio/video/videoio.h"
#include "deviceio/video/webcam_provider.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "runtime/time_helpers.h"

// Declared ahead because FakeCodecs only holds pointers to them here, while their destructors need
// FakeCodecs complete to take themselves off its lists.
struct FakeEncoder;
struct FakeDecoder;

// Every fake codec made while a FakeCodecs is installed.
struct FakeCodecs {
    // The factories and the destructors of the fakes find the installed object through this one
    // pointer, null until the first install. Install one FakeCodecs at a time: a second would take
    // over the pointer, and destroying either one clears it.
    static FakeCodecs*& Current()
    {
        static FakeCodecs* current;
        return current;
    }
    IIoMux* iomux;
    // Not owned: each fake removes itself in its destructor, and a closed one stays listed until
    // it is deleted. The order is that of creation.
    std::vector<FakeEncoder*> encoders;   // alive ones
    std::vector<FakeDecoder*> decoders;
    // These totals never go down, so a test can tell that a codec was made even after it is gone.
    int encodersMade = 0;
    int decodersMade = 0;
    VideoCodecFactory saved;
    explicit FakeCodecs(IIoMux* iomux);
    ~FakeCodecs()
    {
        // Once the pointer is null, a fake that is deleted later skips its delisting instead of
        // touching vectors that no longer exist.
        videoCodecFactory = saved;
        Current() = nullptr;
    }
    FakeEncoder* EncoderOf(UMediaEncoder* user, int coder = 0);
};

// Encodes every picture at once into a 6-byte frame: coder, its serial
// number and the first picture byte.
struct FakeEncoder : IMediaEncoder, UIoExec {
    IIoMux* iomux;
    UMediaEncoder* user;
    int coder;
    int serial;
    // One entry per Initialize, whereas formats gets one per picture. A picture size that changes
    // without a new Initialize therefore shows as two formats and one initialized entry.
    std::vector<VideoSampleFormat> initialized;
    std::vector<VideoSampleFormat> formats;
    std::vector<std::vector<uint8_t>> pictures;
    // Set to false to save memory in long runs; formats and frames are still recorded.
    bool keepPictures = true;
    int firs = 0;
    int lossIndications = 0;
    bool closed = false;
    int frames = 0;
    FakeEncoder(IIoMux* iomux, UMediaEncoder* user, int coder, int serial)
        : iomux(iomux), user(user), coder(coder), serial(serial)
    {
    }
    ~FakeEncoder() override
    {
        // A close still queued on the loop would otherwise call IoExec on a deleted object.
        iomux->CancelSetExec(this);
        if (FakeCodecs* c = FakeCodecs::Current())
            for (auto it = c->encoders.begin(); it != c->encoders.end(); ++it)
                if (*it == this) {
                    c->encoders.erase(it);
                    break;
                }
    }
    bool Initialize(const VideoSampleFormat& f) override
    {
        initialized.push_back(f);
        return true;
    }
    void EncodeSample(const uint8_t* frame, int length, uint32_t timestamp, int duration,
                      const VideoSampleFormat& f) override
    {
        formats.push_back(f);
        if (keepPictures) pictures.emplace_back(frame, frame + length);
        frames++;
        // The result is delivered before EncodeSample returns, so a test can check what was sent
        // right after handing in a picture. The first encoder given a picture of luma 100 sends
        // {coder, 1, 100, 0, 0, 0}; an empty picture gives 0 as third byte. The buffer is on the
        // stack, so the receiver has to copy it. After Close pictures are still recorded but yield
        // no frame.
        uint8_t out[6] = {(uint8_t)coder, (uint8_t)serial, (uint8_t)(length ? frame[0] : 0), 0, 0, 0};
        if (!closed) user->EncodeResult(this, out, sizeof(out), timestamp, duration);
    }
    void PacketLostIndication() override { lossIndications++; }
    bool FullIntraRequest() override
    {
        firs++;
        return true;
    }
    void RtpNackMessage(const uint8_t*) override {}
    void KeyFrameSequences(const uint8_t*) override {}
    int GetCoder() override { return coder; }
    void Close() override
    {
        // Closing has two steps: the flag takes effect at once, hiding the encoder from EncoderOf
        // and stopping its output, while the user hears of it in IoExec, when the loop runs. A
        // test that waits for the close must run the loop.
        closed = true;
        iomux->SetExec(this, nullptr);
    }
    void IoExec(void*) override { user->MediaEncoderCloseResult(this); }
};

// Packets are only stored, never decoded: pictures and losses reach the user when the test calls
// Emit or Lose. Close and destruction work as in FakeEncoder.
struct FakeDecoder : IMediaDecoder, UIoExec {
    IIoMux* iomux;
    UMediaDecoder* user;
    int coder;
    std::vector<std::vector<uint8_t>> packets;
    bool closed = false;
    FakeDecoder(IIoMux* iomux, UMediaDecoder* user, int coder) : iomux(iomux), user(user), coder(coder) {}
    ~FakeDecoder() override
    {
        iomux->CancelSetExec(this);
        if (FakeCodecs* c = FakeCodecs::Current())
            for (auto it = c->decoders.begin(); it != c->decoders.end(); ++it)
                if (*it == this) {
                    c->decoders.erase(it);
                    break;
                }
    }
    void DecodeSample(const uint8_t*, int, uint32_t) override {}
    void Recv(const uint8_t* p, int length, uint32_t, int, bool) override { packets.emplace_back(p, p + length); }
    int GetCoder() override { return coder; }
    void Close() override
    {
        closed = true;
        iomux->SetExec(this, nullptr);
    }
    void IoExec(void*) override { user->MediaDecoderCloseResult(this); }
    // A decoded picture of the stream.
    void Emit(const std::vector<uint8_t>& picture, const VideoSampleFormat& f, uint32_t timestamp = 0)
    {
        // Handed over at once and with its real size, unchecked against the format, so a test can
        // pass a picture that is too short: 76800 bytes for a 320 x 240 I420 format that needs
        // 115200.
        user->DecodeResult(this, picture.data(), (int)picture.size(), timestamp, 0, f);
    }
    void Lose() { user->DecoderFrameLost(this); }
};

// Defined after both fakes because the factories construct them. The initialiser list saves the
// old factory before the body replaces its two functions.
inline FakeCodecs::FakeCodecs(IIoMux* iomux) : iomux(iomux), saved(videoCodecFactory)
{
    Current() = this;
    videoCodecFactory.encoder = [](IIoMux* m, UMediaEncoder* u, IInstanceLog*, int coder) -> IMediaEncoder* {
        FakeCodecs* c = Current();
        // As the platform: no encoder for VP9 and AV1.
        if (coder == VIDEO_CODER_VP9 || coder == VIDEO_CODER_AV1) return nullptr;
        // The count is raised first, so serials start at 1, and a refused coder has already
        // returned without using one up.
        FakeEncoder* e = new FakeEncoder(m, u, coder, ++c->encodersMade);
        c->encoders.push_back(e);
        return e;
    };
    videoCodecFactory.decoder = [](IIoMux* m, UMediaDecoder* u, IInstanceLog*, int coder) -> IMediaDecoder* {
        FakeCodecs* c = Current();
        if (coder == VIDEO_CODER_VP9 || coder == VIDEO_CODER_AV1) return nullptr;
        FakeDecoder* d = new FakeDecoder(m, u, coder);
        c->decodersMade++;
        c->decoders.push_back(d);
        return d;
    };
}

inline FakeEncoder* FakeCodecs::EncoderOf(UMediaEncoder* user, int coder)
{
    // A coder of 0 matches any. With several matches the oldest open encoder wins, so name the
    // coder when one user has encoders of different kinds.
    for (FakeEncoder* e : encoders)
        if (e->user == user && !e->closed && (!coder || e->coder == coder)) return e;
    return nullptr;
}

// The media connection of one channel.
struct ChannelUser : UMediaIoChannel {
    struct Sent {
        std::vector<uint8_t> data;
        uint32_t timestamp;
        int kind;
        int conference;
    };
    struct Forwarded {
        std::vector<uint8_t> data;
        uint32_t timestamp;
        int diff;
        int marker;
    };
    // Frames the channel sends itself land in sent, packets relayed from another channel in
    // forwarded; tests tell encoding from relaying by which list grew.
    std::vector<Sent> sent;
    std::vector<Forwarded> forwarded;
    int firs = 0;
    bool closeComplete = false;
    IVideoIoChannel* channel = nullptr;
    void MediaIoRtpSend(const uint8* p, unsigned length, uint32 timestamp, int kind, int conference) override
    {
        sent.push_back({std::vector<uint8_t>(p, p + length), timestamp, kind, conference});
    }
    void MediaIoRtpForward(const uint8* p, unsigned length, uint32 timestamp, int diff, int marker) override
    {
        forwarded.push_back({std::vector<uint8_t>(p, p + length), timestamp, diff, marker});
    }
    void MediaIoCloseComplete(IMediaIoChannel* c) override
    {
        closeComplete = true;
        // The user owns the channel and deletes it inside the callback. Clearing the pointer makes
        // the delete in TearDown harmless and means the channel must not be used after its close
        // completes.
        delete c;
        channel = nullptr;
    }
    void MediaIoSendFIR() override { firs++; }
    // Frames sent that came from an encoder of this coder.
    int SentFrom(int coder) const
    {
        int n = 0;
        // Relies on FakeEncoder putting the coder in the first byte of its frames; empty frames
        // are not counted.
        for (const Sent& s : sent)
            if (!s.data.empty() && s.data[0] == (uint8_t)coder) n++;
        return n;
    }
};

struct DeviceEvent {
    std::string what;
    std::string id;
    bool selected;
    void* context;
};

// Keeps the device callbacks in order of arrival, with a null id stored as an empty string.
// Started and stopped notices are ignored.
struct VideoDeviceUser : UDeviceIo {
    std::vector<DeviceEvent> events;
    void MediaIoDeviceAdded(IDeviceIo*, void* ctx, const char* id, int, unsigned, const char*, bool sel) override
    {
        events.push_back({"added", id ? id : "", sel, ctx});
    }
    void MediaIoDeviceRemoved(IDeviceIo*, void* ctx, const char* id) override
    {
        events.push_back({"removed", id ? id : "", false, ctx});
    }
    void MediaIoDeviceFailed(IDeviceIo*, void* ctx, const char* id) override
    {
        events.push_back({"failed", id ? id : "", false, ctx});
    }
    void MediaIoQueryDevicesResult(IDeviceIo*, void* ctx) override { events.push_back({"result", "", false, ctx}); }
    void MediaIoDeviceStarted(IDeviceIo*, const char*) override {}
    void MediaIoDeviceStopped(IDeviceIo*, const char*) override {}
    std::string Text() const
    {
        // A selected camera followed by the end of the query reads "added:cam* result": the id
        // follows a colon when there is one, and the star marks selection.
        std::string s;
        for (const DeviceEvent& e : events) {
            if (!s.empty()) s += " ";
            s += e.what;
            if (!e.id.empty()) s += ":" + e.id;
            if (e.selected) s += "*";
        }
        return s;
    }
};

struct VideoIoUser : UVideoIo {
    bool complete = false;
    IVideoIo* io = nullptr;
    void CloseVideoIoComplete() override
    {
        complete = true;
        // Same ownership as for channels: TearDown deletes through this pointer, so a test may
        // close the video I/O itself, but must not use the fixture's own io pointer afterwards.
        delete io;
        io = nullptr;
    }
};

// Turns each call into one string, such as "add:0:Primary desktop", "update:0" or "remove:0"; a
// null name leaves "add:0:".
struct AppUser : UAppSharingIo {
    std::vector<std::string> events;
    void AddAppSharingApplication(int id, const char* name, const char*, const char*, const char*, const char*,
                                  bool) override
    {
        events.push_back("add:" + std::to_string(id) + ":" + (name ? name : ""));
    }
    void RemoveAppSharingApplication(int id) override { events.push_back("remove:" + std::to_string(id)); }
    void UpdateAppSharingApplication(int id, const char*, const char*, const char*, const char*,
                                     const char*) override
    {
        events.push_back("update:" + std::to_string(id));
    }
};

// The image source as the screen-capture source behaves: one application
// (id 0, the screen), frames only when asked for. Captures are recorded
// with the loop time; the test delivers pictures itself.
struct ScriptedImageSource : IImageBuffer {
    // Lets a test reach a source that was created through Factory; the newest one counts.
    static ScriptedImageSource*& Current()
    {
        static ScriptedImageSource* current;
        return current;
    }
    UImageBuffer* user;
    std::vector<int64_t> captures;   // clock at each StartCapture
    int stops = 0;
    bool closed = false;
    explicit ScriptedImageSource(UImageBuffer* user) : user(user) { Current() = this; }
    ~ScriptedImageSource() override
    {
        // An older source destroyed after a newer one was made must not clear the newer one's
        // pointer.
        if (Current() == this) Current() = nullptr;
    }
    void StartCapture(int, IScreenBuffer*, int) override { captures.push_back(VideoIo::clock()); }
    void StopCapture(int) override { stops++; }
    void Subscribe() override { user->Add(0, "Primary desktop", "Primary desktop", nullptr, "icon", nullptr, nullptr, false); }
    void Unsubscribe() override { user->Remove(0); }
    void CloseImageBuffer() override
    {
        closed = true;
        // Reported at once, without the loop. Nothing is touched after the call, so the user may
        // delete the source in it.
        user->CloseComplete();
    }
    static IImageBuffer* Factory(IIoMux*, UImageBuffer* user, UClipboardRdr*, IInstanceLog*, ClientMediaConfig*)
    {
        return new ScriptedImageSource(user);
    }
};

// A planar 4:2:0 picture filled with one luma value, chroma 128.
inline std::vector<uint8_t> FlatPicture(int w, int h, uint8_t luma)
{
    // For 320 x 240 this is 76800 luma bytes and 38400 chroma bytes. The cast comes first so that
    // the product is computed in size_t.
    std::vector<uint8_t> p((size_t)w * h * 3 / 2, 128);
    memset(p.data(), luma, (size_t)w * h);
    return p;
}

inline VideoSampleFormat I420Format(int w, int h)
{
    // The stride equals the width, matching the unpadded rows of FlatPicture; 640 x 480 gives a
    // length of 460800.
    VideoSampleFormat f = webcam_format(w, h, w, w * h * 3 / 2, false, VIDEO_PIXEL_I420);
    return f;
}

// A camera the test drives by hand.
struct FakeWebcam : IWebcam {
    std::string id;
    bool failStart = false;
    std::vector<int64_t> starts;   // loop clock at each Start
    int stops = 0;
    int firs = 0;
    explicit FakeWebcam(std::string id) : id(std::move(id)) {}
    VideoSampleFormat* Start(int w, int h, bool hd) override
    {
        // Noted before the failure check, so failed attempts count as starts too.
        starts.push_back(time_ms_now());
        if (failStart) return nullptr;
        return new VideoSampleFormat(webcam_format(w, h, 1, 0, hd, 0));
    }
    void Stop() override { stops++; }
    void Close() override {}
    const char* GetId() override { return id.c_str(); }
    uint32_t GetFlags() override { return 0; }
    const char* GetDescription() override { return id.c_str(); }
    void FullIntraRequest() override { firs++; }
    uint64_t GetContext() override { return 0; }
};


// A video device I/O without local devices, fake codecs and a hand-driven
// camera; channels are opened as media connections open them.
class RoutingTest : public ::testing::Test {
protected:
    IIoMux* iomux = nullptr;
    std::unique_ptr<FakeCodecs> codecs;
    // The video I/O receives the address, so a test can still change settings after SetUp, as long
    // as the code reads them later.
    ClientMediaConfig config;
    VideoIo* io = nullptr;
    VideoIoUser ioUser;
    FakeWebcam cam{"cam"};
    // Held by pointer so that the references returned by Open, and the addresses given to the
    // channels, survive growth of the vector.
    std::vector<std::unique_ptr<ChannelUser>> users;

    void SetUp() override
    {
        Debug::Instance()->SetLogging(getenv("ORDALIS_TEST_LOG") != nullptr);
        iomux = IIoMux::Create(true, 0);
        // The fakes go in before the video I/O exists, so that no codec of the platform can be
        // made.
        codecs.reset(new FakeCodecs(iomux));
        config.noLocalDevices = true;
        io = new VideoIo(iomux, nullptr, &config);
        ioUser.io = io;
        io->Initialize(&ioUser, nullptr, nullptr);
        io->WebcamAdded(&cam, nullptr);
    }
    void TearDown() override
    {
        // Order matters: channels go while the video I/O is alive, the fake factory stays until
        // both are gone, and the loop goes last because the destructors of the fakes call into it.
        // Channels already closed are null here.
        for (auto& u : users) delete u->channel;
        delete ioUser.io;
        codecs.reset();
        delete iomux;
        Debug::Instance()->SetLogging(true);
    }
    // A channel as a media connection opens it.
    ChannelUser& Open(const char* id, int coder, int type, void* context = nullptr)
    {
        users.push_back(std::make_unique<ChannelUser>());
        ChannelUser& u = *users.back();
        u.channel = io->CreateChannel(&u);
        u.channel->Initialize(context, id, coder, type, false);
        u.channel->Open();
        return u;
    }
    // An unchecked downcast, valid because the channel comes from VideoIo; it gives null once the
    // close has completed.
    VideoIoChannel* Ch(ChannelUser& u) { return static_cast<VideoIoChannel*>(u.channel); }
    FakeDecoder* DecoderOf(ChannelUser& u)
    {
        // The user is compared as the UMediaDecoder base, the pointer type the factory stored.
        // Null means no open decoder, as for a VP9 or AV1 channel.
        for (FakeDecoder* d : codecs->decoders)
            if (d->user == static_cast<UMediaDecoder*>(Ch(u)) && !d->closed) return d;
        return nullptr;
    }
    // Finds the channel's own encoder; those shared by the session have io as their user and are
    // found with codecs->EncoderOf(io).
    FakeEncoder* EncoderOf(ChannelUser& u) { return codecs->EncoderOf(static_cast<UMediaEncoder*>(Ch(u))); }
    void StartCamera(int mode = VIDEO_MODE_RECORD)
    {
        // A failed assertion leaves only this helper; the calling test carries on.
        ASSERT_STREQ(io->StartVideoDevice(this, nullptr, "cam", 640, 480, mode), "cam");
    }
    // One camera picture as the synthetic camera delivers it.
    void Picture(uint8_t luma = 100, int w = 640, int h = 480)
    {
        std::vector<uint8_t> p = FlatPicture(w, h, luma);
        io->WebcamSample(&cam, p.data(), (int)p.size(), 9000, 0, I420Format(w, h));
    }
    // Runs the loop until done() holds (or the guard ends it).
    bool RunUntil(std::function<bool()> done, unsigned guardMs = 30000)
    {
        bool ok = false;
        struct Poll : UTimer {
            std::function<void(ITimer*)> fn;
            void TimerOnTimeout(ITimer* t) override { fn(t); }
        } poll, guard;
        ITimer pollTimer(iomux, &poll), guardTimer(iomux, &guard);
        // The condition is checked inside the loop, first at once and then 1 ms after each miss.
        // Whichever timer ends the run cancels the other, and ok stays false when the guard does.
        // The functions are set after the timers exist because they refer to them.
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
        guardTimer.Start(guardMs);
        pollTimer.Start(0);
        iomux->Run();
        return ok;
    }
};
