// Random channel, packet, picture, camera and sharing events against the
// video device I/O: pictures of any claimed geometry and length must never
// be read past their end, and everything closes down cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deviceio/video/video_channel.h"
#include "deviceio/video/video_platform.h"
#include "deviceio/video/videoio.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace {

// Stands in for both encoder and decoder; each factory sets just one of eu and du, and that choice
// decides who is told when the codec closes.
struct Codec : IMediaEncoder, IMediaDecoder, UIoExec {
    IIoMux* iomux;
    UMediaEncoder* eu = nullptr;
    UMediaDecoder* du = nullptr;
    int coder;
    Codec(IIoMux* m, int c) : iomux(m), coder(c) {}
    // Close only queues IoExec on the multiplexer, so a codec destroyed before the loop runs must
    // withdraw that request or the loop would call into freed memory.
    ~Codec() override { iomux->CancelSetExec(this); }
    bool Initialize(const VideoSampleFormat&) override { return true; }
    void EncodeSample(const uint8_t* frame, int length, uint32_t ts, int d, const VideoSampleFormat& f) override
    {
        // Touch every byte the format promises, so that a short picture shows.
        int64_t need = f.pixelFormat == VIDEO_PIXEL_I420 ? (int64_t)f.stride * f.height * 3 / 2 : length;
        if (need > length) need = length;
        // The volatile sum keeps the compiler from dropping the reads, and it goes into the output
        // bytes as well.
        volatile uint8_t sum = 0;
        for (int64_t i = 0; i < need; i++) sum = sum + frame[i];
        uint8_t out[4] = {(uint8_t)coder, sum, 0, 0};
        // The result is delivered from within EncodeSample, and out lives on this stack frame, so
        // the bytes are valid only during the call.
        eu->EncodeResult(this, out, 4, ts, d);
    }
    void PacketLostIndication() override {}
    bool FullIntraRequest() override { return true; }
    void RtpNackMessage(const uint8_t e[4]) override { (void)e[3]; }
    void KeyFrameSequences(const uint8_t r[8]) override { (void)r[7]; }
    void DecodeSample(const uint8_t*, int, uint32_t) override {}
    void Recv(const uint8_t*, int, uint32_t, int, bool) override {}
    int GetCoder() override { return coder; }
    // Completion is reported later from the loop, not from inside Close, so the caller is not
    // re-entered while it is still closing.
    void Close() override { iomux->SetExec(this, nullptr); }
    void IoExec(void*) override
    {
        if (eu)
            eu->MediaEncoderCloseResult(this);
        else
            du->MediaDecoderCloseResult(this);
    }
};

// Borrowed pointers to the decoders that case 4 can speak for. The list is global, so it must be
// pruned as channels drop decoders and emptied before the input ends.
std::vector<Codec*> decoders;

IMediaEncoder* MakeEncoder(IIoMux* m, UMediaEncoder* u, IInstanceLog*, int coder)
{
    // Refusing two coders makes the caller meet a factory that returns null.
    if (coder == VIDEO_CODER_VP9 || coder == VIDEO_CODER_AV1) return nullptr;
    Codec* c = new Codec(m, coder);
    c->eu = u;
    return c;
}

IMediaDecoder* MakeDecoder(IIoMux* m, UMediaDecoder* u, IInstanceLog*, int coder)
{
    if (coder == VIDEO_CODER_VP9 || coder == VIDEO_CODER_AV1) return nullptr;
    Codec* c = new Codec(m, coder);
    c->du = u;
    decoders.push_back(c);
    return c;
}

// One of four channel slots. The slot holds its channel until the close completes; the callback
// then deletes it and clears the pointer, so a later operation 0 can create a new one.
struct User : UMediaIoChannel {
    IVideoIoChannel* channel = nullptr;
    bool open = false;
    void MediaIoRtpSend(const uint8* p, unsigned n, uint32, int, int) override { (void)(n ? p[n - 1] : 0); }
    void MediaIoRtpForward(const uint8* p, unsigned n, uint32, int, int) override { (void)(n ? p[n - 1] : 0); }
    void MediaIoCloseComplete(IMediaIoChannel* c) override
    {
        delete c;
        channel = nullptr;
    }
};

// A screen source with one entry, id 0, that appears on Subscribe and goes on Unsubscribe. It
// captures nothing itself; case 13 supplies the pictures. Closing reports completion at once.
struct Source : IImageBuffer {
    UImageBuffer* user;
    explicit Source(UImageBuffer* u) : user(u) {}
    void StartCapture(int, IScreenBuffer*, int) override {}
    void StopCapture(int) override {}
    void Subscribe() override { user->Add(0, "Screen", nullptr, nullptr, nullptr, nullptr, nullptr, false); }
    void Unsubscribe() override { user->Remove(0); }
    void CloseImageBuffer() override { user->CloseComplete(); }
};

struct Done : UVideoIo {
    bool complete = false;
    void CloseVideoIoComplete() override { complete = true; }
};

// Reads past the end yield 0 without moving p, so an operation cut off by the end of the input
// still runs with zero arguments.
struct Reader {
    const uint8_t* p;
    size_t left;
    uint8_t Byte()
    {
        if (!left) return 0;
        left--;
        return *p++;
    }
    int Word() { return Byte() << 8 | Byte(); }
};

// Fewer names than user slots, so different channels can end up with the same id.
const char* const ids[] = {"a", "b", "c"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Debug::Instance()->SetLogging(false);
    IIoMux* iomux = IIoMux::Create(true, 0);
    // The factories must be in place before any channel or encoder asks for a codec, so that the
    // stubs above are used.
    videoCodecFactory = {MakeEncoder, MakeDecoder};
    image_buffer_factory_install([](IIoMux*, UImageBuffer* u, UClipboardRdr*, IInstanceLog*,
                                    ClientMediaConfig*) -> IImageBuffer* { return new Source(u); });
    ClientMediaConfig config;
    VideoIo* io = new VideoIo(iomux, nullptr, &config);
    Done done;
    io->Initialize(&done, nullptr, nullptr);
    webcam_added("cam", false, 0, "", "Camera");
    User users[4];
    // Shared backing store for every picture. Claimed lengths are reduced modulo its size, so they
    // stay inside it whatever the geometry says: a word of 40000 gives 1280000 % 1048576 = 231424.
    std::vector<uint8_t> buffer(1 << 20, 0x55);
    // Eight bytes match the longest record the codec stub reads, in KeyFrameSequences.
    uint8_t record[8] = {};
    Reader r{data, size};
    while (r.left) {
        uint8_t op = r.Byte();
        // The top two bits pick the user, the low four the operation, and bit 4 a variant of it:
        // 0xD3 is user 3, operation 3, variant set.
        User& u = users[op >> 6];
        switch (op & 15) {
        case 0:
            // An existing channel is initialized again rather than replaced, so repeated
            // initialization is covered too.
            if (!u.channel) u.channel = io->CreateChannel(&u);
            u.channel->Initialize(nullptr, ids[r.Byte() % 3], 128 + r.Byte() % 5, r.Byte() % 6, false);
            break;
        case 1:
            if (u.channel) u.channel->Open();
            break;
        case 2:
            if (u.channel) u.channel->Close();
            break;
        case 3: {
            size_t n = r.Byte();
            if (u.channel && n <= r.left) u.channel->RtpRecv(r.p, (unsigned)n, (uint32_t)r.Word(), 1, op & 16);
            break;
        }
        case 4: {
            // A decoded picture of any claimed geometry.
            VideoSampleFormat f;
            f.width = f.visibleWidth = r.Word() % 2000;
            f.height = f.visibleHeight = r.Word() % 2000;
            // The stride runs from width - 128 to width + 127, so it can be smaller than the width
            // or negative: width 100 with byte 0 gives -28.
            f.stride = f.width + r.Byte() - 128;
            f.pixelFormat = op & 16 ? VIDEO_PIXEL_I420 : r.Byte() % 10;
            // Makes the visible width differ from the coded width for half of the byte values.
            if (r.Byte() & 1) f.visibleWidth /= 2;
            int length = (int)(((int64_t)r.Word() << 5) % (int64_t)buffer.size());
            if (!decoders.empty()) {
                Codec* d = decoders[r.Byte() % decoders.size()];
                // Reports the picture in the name of a live decoder; its length is drawn
                // independently of the geometry, so the two often disagree.
                d->du->DecodeResult(d, buffer.data(), length, 0, 0, f);
            }
            break;
        }
        case 5: {
            int w = r.Word() % 2000, h = r.Word() % 2000, stride = w + r.Byte() - 128;
            int length = (int)(((int64_t)r.Word() << 5) % (int64_t)buffer.size());
            webcam_sample("cam", 0, length, buffer.data(), w, h, stride, op & 16 ? VIDEO_PIXEL_I420 : r.Byte() % 10);
            break;
        }
        case 6: io->StartVideoDevice(nullptr, nullptr, "cam", 640, 480, r.Byte() % 3); break;
        case 7: io->StopDevice(nullptr, "cam"); break;
        case 8: io->StartLocalVideoEncoder(nullptr, ids[r.Byte() % 3], 128 + r.Byte() % 4, false); break;
        case 9: io->StartRemoteVideoEncoder(nullptr, ids[r.Byte() % 3], 128 + r.Byte() % 4); break;
        case 10: io->StopLocalVideoEncoder(nullptr, nullptr, 0); break;
        case 11:
            io->SubscribeApplications(0);
            // Id 0 is the entry Source adds; 1031 is the id that the remote removal in case 14
            // uses.
            io->ShareApplication(nullptr, r.Byte() % 3 ? 0 : 1031);
            break;
        case 12: io->UnshareApplication(nullptr, r.Byte() % 3 ? 0 : 1031); break;
        case 13: {
            int w = r.Word() % 2000, h = r.Word() % 2000;
            int length = (int)(((int64_t)r.Word() << 5) % (int64_t)buffer.size());
            io->ImageBufferSample(0, buffer.data(), length, w, h, 0, 0);
            break;
        }
        case 14:
            if (op & 16)
                io->RemoteAddAppSharingApplication(7, "Remote", nullptr, nullptr, nullptr, false);
            else
                io->RemoteRemoveAppSharingApplication(1031);
            break;
        case 15:
            if (op & 16)
                io->RemoteVideoPriority(nullptr, ids[r.Byte() % 3], r.Byte() & 1);
            else if (u.channel)
                u.channel->EventRecv(r.Byte() % 5, record);
            break;
        }
        // Forget decoders that went away with their channels.
        std::vector<Codec*> live;
        // Any operation may have cost a channel its decoder, so the list is rebuilt from what the
        // channels still hold. A stale d is only compared, not dereferenced.
        for (Codec* d : decoders) {
            bool found = false;
            for (User& x : users) {
                auto* ch = static_cast<VideoIoChannel*>(x.channel);
                // IMediaDecoder is not the first base of Codec, so the cast adjusts the address
                // before the comparison.
                if (ch && ch->decoder == static_cast<IMediaDecoder*>(d)) found = true;
            }
            if (found) live.push_back(d);
        }
        decoders.swap(live);
    }
    for (User& u : users)
        if (u.channel) u.channel->Close();
    decoders.clear();
    io->StopLocalVideoEncoder(nullptr, nullptr, 0);
    io->Close();
    // Polls for completion from inside the loop. It stops the loop once the device has closed, or
    // on the 101st unfinished tick, so a close that hangs ends in the abort below instead of a run
    // without end.
    struct Step : UTimer {
        IIoMux* iomux;
        Done* done;
        int rounds = 0;
        void TimerOnTimeout(ITimer* t) override
        {
            if (done->complete || ++rounds > 100) {
                iomux->OnShutdown();
                return;
            }
            t->Start(1);
        }
    } step;
    step.iomux = iomux;
    step.done = &done;
    {
        // The inner scope destroys the timer before the multiplexer it was created on is deleted.
        ITimer t(iomux, &step);
        t.Start(0);
        iomux->Run();
    }
    if (!done.complete) abort();
    delete io;
    // Slots whose close completed are already null. The multiplexer goes last because a Codec
    // destructor still calls it.
    for (User& u : users) delete u.channel;
    delete iomux;
    image_buffer_factory_install(nullptr);
    return 0;
}
