// Video routing: camera pictures into the video device I/O with two
// conference channels, each holding a participant's picture, so that every
// camera picture becomes two side-by-side frames (encoders replaced by
// consumers). The anchor composes the same frames with libyuv: a grey fill of
// the frame (I420Rect) and the two pictures copied in (I420Copy).
//
//   conference mix 640x480   ours/libyuv I420Rect + 2 I420Copy   min / median / max
#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <cstring>
#include <vector>

#include "bench/bench_compare.h"
#include "deviceio/video/video_channel.h"
#include "deviceio/video/videoio.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace {

// Both dimensions are even, as the halved chroma planes need: a 640x480 I420 picture has 307200
// bytes of Y and 76800 each of U and V, 460800 in all.
constexpr int W = 640;
constexpr int H = 480;

// Takes each frame as an encoder would, reading a byte per row.
struct Consumer : IMediaEncoder {
    UMediaEncoder* user;
    uint64_t sum = 0;
    explicit Consumer(UMediaEncoder* u) : user(u) {}
    bool Initialize(const VideoSampleFormat&) override { return true; }
    void EncodeSample(const uint8_t* frame, int length, uint32_t, int, const VideoSampleFormat&) override
    {
        // Touches just the first and last byte, so the cost of consuming does not grow with the
        // frame size. length must be at least 1.
        sum += frame[0] + frame[length - 1];
    }
    void PacketLostIndication() override {}
    bool FullIntraRequest() override { return true; }
    void RtpNackMessage(const uint8_t*) override {}
    void KeyFrameSequences(const uint8_t*) override {}
    int GetCoder() override { return VIDEO_CODER_VP8; }
    void Close() override {}
};

// Decodes nothing. It exists to hold the user pointer, through which main hands finished pictures
// to a channel as if they had been decoded.
struct Decoder : IMediaDecoder {
    UMediaDecoder* user;
    explicit Decoder(UMediaDecoder* u) : user(u) {}
    void DecodeSample(const uint8_t*, int, uint32_t) override {}
    void Recv(const uint8_t*, int, uint32_t, int, bool) override {}
    int GetCoder() override { return VIDEO_CODER_VP8; }
    void Close() override {}
};

// Filled by the factories in main in order of creation. The pointers do not own: once the channels
// are deleted, the entries dangle.
std::vector<Consumer*> consumers;
std::vector<Decoder*> decoders;

struct Quiet : UMediaIoChannel {
    void MediaIoRtpSend(const uint8*, unsigned, uint32, int, int) override {}
};

struct Camera : IWebcam {
    // Allocates a new format on each call and keeps no pointer to it.
    VideoSampleFormat* Start(int w, int h, bool) override { return new VideoSampleFormat(webcam_format(w, h, 1, 0, false, 0)); }
    void Stop() override {}
    void Close() override {}
    const char* GetId() override { return "cam"; }
    uint32_t GetFlags() override { return 0; }
    const char* GetDescription() override { return "cam"; }
    void FullIntraRequest() override {}
    uint64_t GetContext() override { return 0; }
};

// Builds an I420-sized buffer in which byte i is (seed + 7 * i) mod 256. With seed 1 it starts 1,
// 8, 15, and byte 37 is 260 - 256 = 4. Different seeds differ at each position.
std::vector<uint8_t> Picture(uint8_t seed)
{
    std::vector<uint8_t> p((size_t)W * H * 3 / 2);
    for (size_t i = 0; i < p.size(); i++) p[i] = (uint8_t)(seed + i * 7);
    return p;
}

}  // namespace

int main(int argc, char** argv)
{
    Debug::Instance()->SetLogging(false);
    BenchRounds bench("bench_video_routing", argc, argv);
    IIoMux* iomux = IIoMux::Create(true, 0);
    videoCodecFactory.encoder = [](IIoMux*, UMediaEncoder* u, IInstanceLog*, int) -> IMediaEncoder* {
        consumers.push_back(new Consumer(u));
        return consumers.back();
    };
    videoCodecFactory.decoder = [](IIoMux*, UMediaDecoder* u, IInstanceLog*, int) -> IMediaDecoder* {
        decoders.push_back(new Decoder(u));
        return decoders.back();
    };
    ClientMediaConfig config;
    config.noLocalDevices = true;
    VideoIo io(iomux, nullptr, &config);
    Camera cam;
    io.WebcamAdded(&cam, nullptr);
    // "cam" must match Camera::GetId, and the camera is added before it is started by that name.
    io.StartVideoDevice(nullptr, nullptr, "cam", W, H, VIDEO_MODE_RECORD);
    Quiet u1, u2;
    IVideoIoChannel* a = io.CreateChannel(&u1);
    IVideoIoChannel* b = io.CreateChannel(&u2);
    a->Initialize(nullptr, "a", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP, false);
    b->Initialize(nullptr, "b", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP, false);
    a->Open();
    b->Open();
    VideoSampleFormat f = webcam_format(W, H, W, W * H * 3 / 2, false, VIDEO_PIXEL_I420);
    std::vector<uint8_t> p1 = Picture(1), p2 = Picture(2), p3 = Picture(3);
    // Indexing relies on both decoders having been created by now. Each participant's picture is
    // delivered once, ahead of the timing; the measured loop feeds camera pictures only.
    decoders[0]->user->DecodeResult(decoders[0], p2.data(), (int)p2.size(), 0, 0, f);
    decoders[1]->user->DecodeResult(decoders[1], p3.data(), (int)p3.size(), 0, 0, f);

    bench.Compare("conference mix 640x480", "frames/s", BENCH_HIGHER_IS_BETTER,
                  [&] {
                      return BenchRate(0.5, 2, [&] { io.WebcamSample(&cam, p1.data(), (int)p1.size(), 0, 0, f); });
                  },
                  {{"libyuv I420Rect + 2 I420Copy", [&] {
                        uint64_t sum = 0;
                        double rate = BenchRate(0.5, 2, [&] {
                            // One iteration composes two frames, camera left and a participant
                            // right, so both sides of the comparison count camera pictures rather
                            // than output frames.
                            for (const std::vector<uint8_t>* other : {&p3, &p2}) {
                                const int MW = 2 * W;
                                std::vector<uint8_t> out((size_t)2 * MW * H);
                                uint8_t* y = out.data();
                                // For the 1280x480 output, U starts at byte 614400 and V at 614400
                                // + 640 * 240 = 768000.
                                uint8_t* u = y + (size_t)MW * H;
                                uint8_t* v = u + (size_t)(MW / 2) * (H / 2);
                                libyuv::I420Rect(y, MW, u, MW / 2, v, MW / 2, 0, 0, MW, H, 50, 127, 127);
                                const uint8_t* s = p1.data();
                                // The camera fills the left half. In the source, U starts at
                                // 307200 and V at 307200 * 5 / 4 = 384000. The destination strides
                                // are those of the double-width frame.
                                libyuv::I420Copy(s, W, s + W * H, W / 2, s + W * H * 5 / 4, W / 2, y, MW, u, MW / 2,
                                                 v, MW / 2, W, H);
                                s = other->data();
                                // The right half starts 640 bytes into each Y row, but 320 into
                                // each U and V row, as chroma has half the width.
                                libyuv::I420Copy(s, W, s + W * H, W / 2, s + W * H * 5 / 4, W / 2, y + W, MW,
                                                 u + W / 2, MW / 2, v + W / 2, MW / 2, W, H);
                                sum += out[0] + out[out.size() - 1];
                            }
                        });
                        // Each composed frame starts with p1[0], which is 1, so sum stays zero
                        // only if no frame was composed.
                        if (!sum) return BenchFail("nothing composed");
                        return rate;
                    },
                    0.9}});
    // The channels own their encoders and decoders.
    delete a;
    // The channels are deleted while io, which created them, and their users u1 and u2 are still
    // alive.
    delete b;
    int result = bench.Finish();
    return result;
}
