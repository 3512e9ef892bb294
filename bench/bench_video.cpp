// Video: pixel conversion, VP8 encoding and 720p decoding to I420, each
// beside the library or program its users would run for the same work.
//
//   convert RGBX 1080p   ours/libyuv ABGRToI420 (its SIMD paths, same bytes in memory)
//   VP8 encode 640x480   ours (the transcoding session) / libvpx driven directly, same configuration
//   H.264 decode 720p    ours (the session: libavcodec, one thread) / libavcodec as ffmpeg runs it, one thread
//   VP8 decode 720p      ours (the session: libvpx) / libavcodec's VP8 decoder as ffmpeg runs it, one thread
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}
#include <libyuv/convert.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "bench/bench_compare.h"
#include "deviceio/video/pixel_convert.h"
#include "deviceio/video/platform/transcoding_session.h"
#include "runtime/debug.h"

namespace {

// Collects what a session delivers, as the bridge would hand it on.
struct Collect : UTranscodingOutput {
    std::vector<std::vector<uint8_t>> frames;
    // Stream sets this to collect the encoded frames as input for the decoders. The timed runs
    // leave it false, so they add up lengths without paying for a copy.
    bool keep = false;
    size_t bytes = 0;
    void TranscodingResult(int, uint32_t, int, int16_t, std::shared_ptr<TranscodeResultBuffer> b, int length, int,
                           int, int, int) override
    {
        bytes += (size_t)length;
        // The copy ends at length, not at the end of the buffer, so length must not exceed
        // b->bytes.size(). A result with a null buffer is counted but not kept.
        if (keep && b) frames.emplace_back(b->bytes.begin(), b->bytes.begin() + length);
    }
};

// A moving picture: diagonal bands and a block that travels.
std::vector<std::vector<uint8_t>> Pictures(int w, int h, int count)
{
    std::vector<std::vector<uint8_t>> out;
    for (int t = 0; t < count; t++) {
        // I420 takes one full luma plane and two chroma planes of a quarter the size: 640x480
        // gives 307,200 + 2 * 76,800 = 460,800 bytes. Width and height must be even for the halves
        // to come out whole.
        std::vector<uint8_t> f((size_t)w * h * 3 / 2);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // The block is one 64x64 tile that moves three tiles right and two down per
                // picture and wraps. At 1280x720 there are 20 columns and 11 whole rows, so t = 7
                // puts it at column 21 % 20 = 1, row 14 % 11 = 3. Both dimensions must be at least
                // 64, or the modulo divides by zero.
                bool box = x / 64 == (t * 3) % (w / 64) && y / 64 == (t * 2) % (h / 64);
                f[(size_t)y * w + x] = box ? 235 : (uint8_t)(16 + ((x * 3 + y * 2 + t * 7) % 200));
            }
        // Both chroma planes are filled in one run with values from 128 to 167, shifted by t so
        // that the colour changes over time too.
        for (size_t i = (size_t)w * h; i < f.size(); i++) f[i] = (uint8_t)(128 + ((i / 7 + (size_t)t) % 40));
        out.push_back(std::move(f));
    }
    return out;
}

const int VP8_KBIT = 350;   // the camera's bitrate; the session targets a quarter more

// libvpx set up the way the session sets it up for a 640-wide camera.
double AnchorVp8Encode(const std::vector<std::vector<uint8_t>>& pics, int w, int h)
{
    vpx_codec_enc_cfg_t cfg;
    vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
    cfg.g_w = (unsigned)w, cfg.g_h = (unsigned)h;
    // With ticks of 1/90000 s, the step of 9000 per picture used below makes the clip 10 pictures
    // per second, which is what rate control works from.
    cfg.g_timebase.num = 1, cfg.g_timebase.den = 90000;
    // Integer arithmetic: 350 + 87 = 437 kbit/s.
    cfg.rc_target_bitrate = VP8_KBIT + VP8_KBIT / 4;
    cfg.g_pass = VPX_RC_ONE_PASS;
    // Without lookahead the encoder holds no pictures back, so the loop below needs no flush at
    // the end.
    cfg.g_lag_in_frames = 0;
    // No picture may be dropped to save bits, since the result divides the number of pictures put
    // in by the time.
    cfg.rc_dropframe_thresh = 0;
    cfg.rc_resize_allowed = 0;
    cfg.kf_mode = VPX_KF_AUTO;
    cfg.rc_end_usage = VPX_VBR;
    cfg.g_error_resilient = 1;
    // libvpx's VP8 encoder takes a nonzero minimum distance only if it equals the maximum, so the
    // two are set together. A clip of 30 pictures ends long before 300.
    cfg.kf_min_dist = cfg.kf_max_dist = 300;
    cfg.rc_min_quantizer = 4, cfg.rc_max_quantizer = 63;
    vpx_codec_ctx_t ctx;
    if (vpx_codec_enc_init(&ctx, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return BenchFail("vpx init");
    // Controls act on an initialised context, so they follow the init call and precede the first
    // picture.
    vpx_codec_control(&ctx, VP8E_SET_CPUUSED, 0);
    vpx_codec_control(&ctx, VP8E_SET_SHARPNESS, 0);
    vpx_codec_control(&ctx, VP8E_SET_NOISE_SENSITIVITY, 4);
    vpx_codec_control(&ctx, VP8E_SET_STATIC_THRESHOLD, 1);
    vpx_codec_control(&ctx, VP8E_SET_SCREEN_CONTENT_MODE, 0);
    size_t bytes = 0;
    double s = BenchSeconds([&] {
        for (size_t i = 0; i < pics.size(); i++) {
            vpx_image_t img;
            // Wrapping copies nothing: img points into the picture, with planes packed one after
            // another as Pictures lays them out. The cast is there because the call takes a
            // non-const pointer.
            vpx_img_wrap(&img, VPX_IMG_FMT_I420, (unsigned)w, (unsigned)h, 1, const_cast<uint8_t*>(pics[i].data()));
            vpx_codec_encode(&ctx, &img, (vpx_codec_pts_t)(i * 9000), 9000, 0, VPX_DL_REALTIME);
            // The iterator has to start at null for each picture; the loop then reads packets
            // until none are left.
            vpx_codec_iter_t it = nullptr;
            while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&ctx, &it))
                if (p->kind == VPX_CODEC_CX_FRAME_PKT) {
                    // The packet's memory belongs to the encoder and is valid only until the next
                    // encode call. Copying it out is part of the timed work.
                    std::vector<uint8_t> copy((const uint8_t*)p->data.frame.buf,
                                              (const uint8_t*)p->data.frame.buf + p->data.frame.sz);
                    bytes += copy.size();
                }
        }
    });
    vpx_codec_destroy(&ctx);
    return (double)pics.size() / s;
}

double OursVp8Encode(const std::vector<std::vector<uint8_t>>& pics, int w, int h)
{
    Collect out;
    TranscodingSession session(0, &out);
    session.Start();
    // The quantizer limits 4 and 63 sit at bits 4 and 10 and the bitrate starts at bit 16,
    // matching the limits in AnchorVp8Encode. The plain 350 is passed here, without the added
    // quarter.
    int flags = 4 << 4 | 63 << 10 | VP8_KBIT << 16;
    double s = BenchSeconds([&] {
        for (size_t i = 0; i < pics.size(); i++)
            session.EncodeVPX(pics[i].data(), pics[i].size(), (uint32_t)(i * 9000), 9000, 0, w, h, w, flags);
    });
    session.Stop();
    return (double)pics.size() / s;
}

// Compressed 720p frames made by the session's own encoders.
std::vector<std::vector<uint8_t>> Stream(bool vp8, const std::vector<std::vector<uint8_t>>& pics, int w, int h)
{
    Collect out;
    out.keep = true;
    TranscodingSession session(0, &out);
    session.Start();
    for (size_t i = 0; i < pics.size(); i++) {
        // The VP8 stream keeps the quantizer limits of OursVp8Encode but gets 1500 in the bitrate
        // field for the larger picture.
        if (vp8)
            session.EncodeVPX(pics[i].data(), pics[i].size(), (uint32_t)(i * 9000), 9000, 0, w, h, w,
                              4 << 4 | 63 << 10 | 1500 << 16);
        else
            session.EncodeH264(pics[i].data(), pics[i].size(), (uint32_t)(i * 9000), 9000, 0, w, h, w, 0);
    }
    session.Stop();
    return out.frames;
}

double OursDecode(bool vp8, const std::vector<std::vector<uint8_t>>& frames)
{
    Collect out;
    TranscodingSession session(0, &out);
    session.Start();
    double s = BenchSeconds([&] {
        for (size_t i = 0; i < frames.size(); i++) {
            if (vp8)
                session.VpxDecode(frames[i].data(), frames[i].size(), (uint32_t)(i * 9000), 0, 0);
            else
                session.H264Decode(frames[i].data(), frames[i].size(), (uint32_t)(i * 9000), 0, 0);
        }
    });
    session.Stop();
    // The rate counts frames fed in, so this check makes a run that delivered no output at all
    // fail instead of reporting a speed.
    if (out.bytes == 0) return BenchFail("nothing decoded");
    return (double)frames.size() / s;
}

// libavcodec as ffmpeg decodes to rawvideo: its native decoder, one thread,
// each picture copied out as packed I420.
double AnchorDecode(bool vp8, const std::vector<std::vector<uint8_t>>& frames)
{
    const AVCodec* codec = avcodec_find_decoder(vp8 ? AV_CODEC_ID_VP8 : AV_CODEC_ID_H264);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    // The thread count has to be set before avcodec_open2, which sets up the threading.
    c->thread_count = 1;
    if (avcodec_open2(c, codec, nullptr) < 0) return BenchFail("avcodec_open2");
    AVPacket* pkt = av_packet_alloc();
    AVFrame* pic = av_frame_alloc();
    std::vector<uint8_t> out;
    size_t pictures = 0;
    // One packet may yield no picture or several, so this reads until the decoder reports anything
    // but success, whether it wants more input or has reached the end.
    auto drain = [&] {
        while (avcodec_receive_frame(c, pic) == 0) {
            int size = av_image_get_buffer_size((AVPixelFormat)pic->format, pic->width, pic->height, 1);
            // The buffer only grows, so with pictures of one size it is allocated once and then
            // reused.
            if (out.size() < (size_t)size) out.resize((size_t)size);
            av_image_copy_to_buffer(out.data(), size, pic->data, pic->linesize, (AVPixelFormat)pic->format,
                                    pic->width, pic->height, 1);
            pictures++;
            av_frame_unref(pic);
        }
    };
    double s = BenchSeconds([&] {
        for (const std::vector<uint8_t>& f : frames) {
            // The packet only borrows the vector's bytes and holds no reference-counted buffer;
            // the vector remains the owner.
            pkt->data = const_cast<uint8_t*>(f.data());
            pkt->size = (int)f.size();
            avcodec_send_packet(c, pkt);
            drain();
        }
        // A null packet tells the decoder that the input has ended, so it releases pictures it
        // still holds for reordering. Without it, the count check below could come up short.
        avcodec_send_packet(c, nullptr);
        drain();
    });
    pkt->data = nullptr;
    av_packet_free(&pkt);
    av_frame_free(&pic);
    avcodec_free_context(&c);
    if (pictures != frames.size()) return BenchFail("anchor decoded " + std::to_string(pictures));
    return (double)frames.size() / s;
}

}  // namespace

int main(int argc, char** argv)
{
    Debug::Instance()->SetLogging(false);
    av_log_set_level(AV_LOG_QUIET);
    BenchRounds bench("bench_video", argc, argv);

    if (bench.Wants("convert RGBX 1080p")) {
        const int w = 1920, h = 1080;
        std::vector<uint8_t> src((size_t)w * h * 4);
        // Multiplying and keeping bits 13 to 20 gives scattered but repeatable bytes: i = 1 gives
        // 187, i = 2 gives 119.
        for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 2654435761u >> 13);
        std::vector<uint8_t> dst((size_t)w * h * 3 / 2);
        bench.Compare("convert RGBX 1080p", "frames/s", BENCH_HIGHER_IS_BETTER,
                      [&] { return BenchRate(0.5, 1, [&] { convert_rgbx_to_i420(dst.data(), w, src.data(), w * 4, w, h); }); },
                      {{"libyuv ABGRToI420", [&] {
                            return BenchRate(0.5, 1, [&] {
                                uint8_t* y = dst.data();
                                uint8_t* u = y + w * h;
                                uint8_t* v = u + w * h / 4;
                                // libyuv names this format by its little-endian word, so ABGR
                                // means the bytes R, G, B, A in memory, the order of the RGBX
                                // source.
                                libyuv::ABGRToI420(src.data(), w * 4, y, w, u, w / 2, v, w / 2, w, h);
                            });
                        },
                        1.0}});
    }
    if (bench.Wants("VP8 encode 640x480")) {
        std::vector<std::vector<uint8_t>> pics = Pictures(640, 480, 30);
        bench.Compare("VP8 encode 640x480", "frames/s", BENCH_HIGHER_IS_BETTER,
                      [&] { return OursVp8Encode(pics, 640, 480); },
                      {{"libvpx directly, same configuration", [&] { return AnchorVp8Encode(pics, 640, 480); }, 0.95}});
    }
    // Both decode cases share these pictures, about 55 MB for 40 of them, so they are made only if
    // at least one case is wanted.
    std::vector<std::vector<uint8_t>> hd;
    if (bench.Wants("H.264 decode 720p") || bench.Wants("VP8 decode 720p")) hd = Pictures(1280, 720, 40);
    if (bench.Wants("H.264 decode 720p")) {
        // Encoding happens once, before the comparison, so both decoders get identical bytes and
        // its cost stays out of the figures.
        std::vector<std::vector<uint8_t>> stream = Stream(false, hd, 1280, 720);
        bench.Compare("H.264 decode 720p", "frames/s", BENCH_HIGHER_IS_BETTER, [&] { return OursDecode(false, stream); },
                      {{"libavcodec h264 as ffmpeg, 1 thread", [&] { return AnchorDecode(false, stream); }, 0.9}});
    }
    if (bench.Wants("VP8 decode 720p")) {
        std::vector<std::vector<uint8_t>> stream = Stream(true, hd, 1280, 720);
        bench.Compare("VP8 decode 720p", "frames/s", BENCH_HIGHER_IS_BETTER, [&] { return OursDecode(true, stream); },
                      {{"libavcodec vp8 as ffmpeg, 1 thread", [&] { return AnchorDecode(true, stream); }, 0.7}});
    }
    return bench.Finish();
}
