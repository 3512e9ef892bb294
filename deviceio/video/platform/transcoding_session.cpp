/*
 * Turns raw 4:2:0 frames into H.264 and back through libavcodec, and holds the loss count, time
 * records and output ring that the VP8 methods of the same class also use. A compressed frame must
 * pass the loss check before it is decoded and its picture copied out; a raw frame is wrapped in
 * place, encoded, and its NAL units rebuilt in a ring buffer. Start prepares the VP8 state, while
 * H.264 coders are created at the first frame that needs them. Stop releases everything, and the
 * next encoded frame then sets its encoder up again.
 */
#include "deviceio/video/platform/transcoding_session.h"

#include <cstring>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "deviceio/video/platform/codec_library.h"
#include "deviceio/video/video_format.h"
#include "runtime/debug.h"

#define SHELL_LOG(...) Debug::Instance()->printf(__VA_ARGS__)

// H.264 as the encoder is set up: High profile, key frames at most 10 s
// apart at the expected 10 frames per second, 614400 bit/s.
static constexpr int H264_BITRATE = 614400;
static constexpr int H264_FRAME_RATE = 10;
static constexpr int H264_KEY_INTERVAL_S = 10;

static const uint8_t startCode[4] = {0, 0, 0, 1};

// The output is kept as a bare pointer and never deleted here, so it must outlive the session.
TranscodingSession::TranscodingSession(int id, UTranscodingOutput* output) : id(id), output(output) {}

TranscodingSession::~TranscodingSession() { Stop(); }

void TranscodingSession::Start()
{
    // Expects a stopped session, because the pointers are overwritten without being freed. The
    // encoder context stays blank until EncodeVPX knows a frame size.
    vpxDecoder = new vpx_codec_ctx_t();
    if (vpx_codec_dec_init(vpxDecoder, vpx_codec_vp8_dx(), nullptr, 0) != VPX_CODEC_OK)
        SHELL_LOG("VPX: vpx_codec_dec_init transcoding failed");
    else
        vpxDecoderInitialized = true;
    vpxEncoder = new vpx_codec_ctx_t();
    vpxEncoderCfg = new vpx_codec_enc_cfg_t();
    resultBuffers.clear();
    // The position goes back to 0 together with the emptied ring, since ResultBuffer appends at
    // the end of the vector whenever the position lies past it.
    resultUsedPos = 0;
}

void TranscodingSession::Stop()
{
    // Coder state exists only when the library has been loaded.
    const CodecLibrary* av = h264Encoder || h264Decoder || picture || packet ? CodecLibrary::Get() : nullptr;
    // The libavcodec free calls null the pointer they are given and the others are nulled by hand,
    // so a second Stop, such as the destructor's, finds nothing left to free.
    if (h264Encoder) av->avcodec_free_context(&h264Encoder);
    if (vpxDecoder) {
        // Only a context whose init succeeded may be destroyed; the struct itself is deleted
        // either way.
        if (vpxDecoderInitialized && vpx_codec_destroy(vpxDecoder) != VPX_CODEC_OK)
            SHELL_LOG("VPX: vpx_codec_destroy transcoding failed");
        delete vpxDecoder;
        vpxDecoder = nullptr;
        vpxDecoderInitialized = false;
    }
    if (h264Decoder) av->avcodec_free_context(&h264Decoder);
    // Must come before the delete, because it still reads the context.
    DestroyVpxEncoder();
    delete vpxEncoder;
    vpxEncoder = nullptr;
    delete vpxEncoderCfg;
    vpxEncoderCfg = nullptr;
    if (picture) av->av_frame_free(&picture);
    if (packet) av->av_packet_free(&packet);
    // Assigning a new vector gives the memory back, which clear() would not do.
    activeMap = std::vector<uint8_t>();
    lastVideoFrame = std::vector<uint8_t>();
    // Drops only the session's references: a buffer still shared with a pending result lives on
    // until that reference goes too.
    resultBuffers.clear();
    // No real frame is 0 x 0, so the next one looks like a size change and makes the encoder be
    // set up again.
    width = height = 0;
}

// Overwrites the oldest of 16 records, so number 17 lands in slot 1. A frame's record can be found
// only until 16 newer ones have been stored.
void TranscodingSession::Remember(int64_t pts, int duration, int16_t diff)
{
    records[recordNext % 16] = FrameRecord{pts, duration, diff};
    recordNext++;
}

// Searches from the newest record back, so that a repeated time finds its latest use. An unknown
// time yields a record with that time, duration 0 and loss count 0.
TranscodingSession::FrameRecord TranscodingSession::Recall(int64_t pts) const
{
    for (unsigned i = 0; i < 16; i++) {
        // Unsigned wrap-around is harmless here because 2^32 is a multiple of 16: with recordNext
        // 0 the first slot looked at is 15.
        const FrameRecord& r = records[(recordNext - 1 - i) % 16];
        if (r.pts == pts) return r;
    }
    FrameRecord none;
    none.pts = pts;
    return none;
}

// ---- loss count ----

void TranscodingSession::RaiseLoss()
{
    sequenceDiff = (int16_t)(sequenceDiff + 1);
    // Zero is reserved for "nothing lost", so a count that wraps onto it, such as -1 + 1, becomes
    // 1 and still blocks decoding.
    if (sequenceDiff == 0) sequenceDiff = 1;
}

// A difference of 0 leaves the count alone, so an intact stream stays at 0. A non-zero one can
// never clear the count: 3 plus -3 gives 1, not 0.
void TranscodingSession::AddLoss(int diff)
{
    if (!diff) return;
    sequenceDiff = (int16_t)(sequenceDiff + diff);
    if (sequenceDiff == 0) sequenceDiff = 1;
}

// ---- output ring ----

std::shared_ptr<TranscodeResultBuffer> TranscodingSession::ResultBuffer(size_t length)
{
    // The ring grows to TRANSCODE_RESULT_BUFFERS entries as it is first used and is then reused in
    // turn. When the entry that is due is still held, the position does not move, so the next
    // output tries the same entry again.
    unsigned pos = resultUsedPos;
    std::shared_ptr<TranscodeResultBuffer> b;
    if (pos < resultBuffers.size()) {
        b = resultBuffers[pos];
        // Still with the loop: the output is dropped rather than queued.
        if (b->held.load(std::memory_order_acquire)) return nullptr;
    }
    else {
        b = std::make_shared<TranscodeResultBuffer>();
        resultBuffers.push_back(b);
    }
    // Buffers grow but never shrink, so bytes.size() may exceed the result; the length passed to
    // the output is the valid part.
    if (b->bytes.size() < length) b->bytes.resize(length);
    resultUsedPos = (pos + 1) % TRANSCODE_RESULT_BUFFERS;
    return b;
}

// Copies the data into a ring buffer, so the caller's memory need not outlive the call. With no
// free buffer the result is dropped and the output hears nothing.
void TranscodingSession::Deliver(uint32_t timestamp, int duration, int16_t diff, const uint8_t* data, size_t length,
                                 int w, int h, int stride, int flags)
{
    std::shared_ptr<TranscodeResultBuffer> b = ResultBuffer(length);
    if (!b) return;
    memcpy(b->bytes.data(), data, length);
    output->TranscodingResult(id, timestamp, duration, diff, b, (int)length, w, h, stride, flags);
}

void TranscodingSession::DeliverEmpty(uint32_t timestamp, int duration, int16_t diff)
{
    output->TranscodingResult(id, timestamp, duration, diff, nullptr, 0, 0, 0, 0, 0);
}

// A decoded picture as one raw frame, Y, U, V: one block when the planes lie
// back to back with half-stride chroma, else packed rows with stride = width.
void TranscodingSession::DeliverPicture(uint32_t timestamp, int duration, int16_t diff,
                                        const uint8_t* const planes[3], const int strides[3], int w, int h,
                                        int flags)
{
    int ys = strides[0];
    // For 640 x 480 with stride 640, U must start 307200 bytes after Y and V 76800 bytes after U,
    // both with stride 320.
    bool contiguous = strides[1] == ys / 2 && strides[2] == ys / 2 && planes[1] == planes[0] + (size_t)ys * h &&
                      planes[2] == planes[1] + (size_t)(ys / 2) * (h / 2);
    if (contiguous) {
        // The same example gives 480 * (640 + 320) = 460800 bytes, copied at once. Row padding is
        // copied too, which is why the stride reported below is ys and not the width.
        size_t length = (size_t)h * (ys + ys / 2);
        std::shared_ptr<TranscodeResultBuffer> b = ResultBuffer(length);
        if (!b) return;
        memcpy(b->bytes.data(), planes[0], length);
        output->TranscodingResult(id, timestamp, duration, diff, b, (int)length, w, h, ys, flags);
        return;
    }
    // Packed size: 176 x 144 gives 144 * (176 + 88) = 38016 bytes.
    size_t length = (size_t)h * (w + w / 2);
    std::shared_ptr<TranscodeResultBuffer> b = ResultBuffer(length);
    if (!b) return;
    uint8_t* d = b->bytes.data();
    // The write position runs on from plane to plane, so Y, U and V end up back to back whatever
    // the source strides are.
    for (int y = 0; y < h; y++, d += w) memcpy(d, planes[0] + (size_t)y * strides[0], (size_t)w);
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < h / 2; y++, d += w / 2) memcpy(d, planes[p] + (size_t)y * strides[p], (size_t)(w / 2));
    output->TranscodingResult(id, timestamp, duration, diff, b, (int)length, w, h, w, flags);
}

// ---- H.264 decoding ----

// Calls fn(unit, length) for each NAL unit of an Annex B stream; false when
// the stream holds no start code.
template <class Fn>
static bool ForEachNalUnit(const uint8_t* s, size_t n, Fn fn)
{
    size_t i = 0;
    auto findStart = [&](size_t from) -> size_t {
        // Looks for the 3-byte form 0 0 1, which is also the tail of a 4-byte start code. Both
        // forms are thus found by one search, and the unit begins 3 bytes further on.
        for (size_t k = from; k + 3 <= n; k++)
            if (s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1) return k;
        return n;
    };
    i = findStart(0);
    if (i == n) return false;
    while (i < n) {
        // In 0 0 0 1 67 AA 0 0 0 1 65 (hex) the codes are found at 1 and 7. The first unit runs
        // from 4 to 7 and loses the zero at 6, which leaves 67 AA.
        size_t begin = i + 3;
        size_t next = findStart(begin);
        size_t end = next;
        // A zero byte just before a start code belongs to a 4-byte start code.
        if (next < n && end > begin && s[end - 1] == 0) end--;
        // Empty units are skipped, so fn may read u[0] without a length check.
        if (end > begin) fn(s + begin, end - begin);
        i = next;
    }
    return true;
}

// Decodes one Annex B access unit, or only raises the loss count when the frame is missing or
// cannot be used yet. The frame memory is borrowed for the length of the call.
void TranscodingSession::H264Decode(const uint8_t* frame, size_t length, uint32_t timestamp, int duration, int diff)
{
    if (!frame || length == 0) {
        RaiseLoss();
        return;
    }
    AddLoss(diff);
    // Taken before an IDR clears the count, so that the result of the recovering frame still tells
    // how much was lost before it.
    int16_t recorded = sequenceDiff;
    bool idr = false;
    // The low five bits of a unit's first byte are its type; 5 is a slice of an IDR picture, which
    // refers to no earlier picture.
    if (!ForEachNalUnit(frame, length, [&](const uint8_t* u, size_t) {
            if ((u[0] & 0x1F) == 5) idr = true;
        }))
        return;
    if (idr) sequenceDiff = 0;
    // After a loss no slice is decoded until an IDR slice arrives.
    if (sequenceDiff != 0) {
        RaiseLoss();
        return;
    }
    const CodecLibrary* av = CodecLibrary::Get();
    if (!av) {
        RaiseLoss();
        return;
    }
    if (!h264Decoder) {
        const AVCodec* codec = av->avcodec_find_decoder(AV_CODEC_ID_H264);
        h264Decoder = codec ? av->avcodec_alloc_context3(codec) : nullptr;
        if (h264Decoder) {
            // Frame threads would hold pictures back for later calls; with one thread there is no
            // such delay.
            h264Decoder->thread_count = 1;
            // Makes the decoder refuse a stream whose header announces a larger picture.
            h264Decoder->max_pixels = VIDEO_MAX_PIXELS;
            // A call's stream has no reordering: every frame comes out at once.
            h264Decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
        }
        // A missing codec or context counts as status -1 and takes the same path as a failed open.
        // The pointer is then null again, so a later IDR tries afresh.
        int status = h264Decoder ? av->avcodec_open2(h264Decoder, codec, nullptr) : -1;
        SHELL_LOG("H264: VTDecompressionSessionCreate transcoding %d %d %d", 0, 0, status);
        if (status < 0) {
            SHELL_LOG("H264: Unable to create H264 transcoding session %d", status);
            if (h264Decoder) av->avcodec_free_context(&h264Decoder);
            RaiseLoss();
            return;
        }
    }
    if (!packet) packet = av->av_packet_alloc();
    if (!picture) picture = av->av_frame_alloc();
    packet->data = const_cast<uint8_t*>(frame);
    packet->size = (int)length;
    packet->pts = timestamp;
    // Stored before sending, under the same time as the packet, because the receive loop below
    // looks it up by the picture's pts.
    Remember(timestamp, duration, recorded);
    int status = av->avcodec_send_packet(h264Decoder, packet);
    // The packet is reused and does not own these bytes, so it must not keep a pointer to them
    // after the call.
    packet->data = nullptr;
    packet->size = 0;
    if (status < 0) {
        SHELL_LOG("didDecodeH264 status %d", status);
        // The count was 0 to get here, so it becomes 1 and decoding waits for the next IDR.
        RaiseLoss();
        DeliverEmpty(timestamp, duration, recorded);
        return;
    }
    while (av->avcodec_receive_frame(h264Decoder, picture) == 0) {
        FrameRecord r = Recall(picture->pts);
        if (picture->format != AV_PIX_FMT_YUV420P && picture->format != AV_PIX_FMT_YUVJ420P) {
            SHELL_LOG("vpxEncode unexpected format %u %u/%u", (unsigned)picture->format, (unsigned)picture->width,
                      (unsigned)picture->height);
        }
        else {
            const uint8_t* planes[3] = {picture->data[0], picture->data[1], picture->data[2]};
            int strides[3] = {picture->linesize[0], picture->linesize[1], picture->linesize[2]};
            DeliverPicture((uint32_t)r.pts, r.duration, r.sequenceDiff, planes, strides, picture->width,
                           picture->height, picture->key_frame ? 1 : 0);
        }
        // Hands the picture's buffers back to the decoder; DeliverPicture has already copied what
        // it needs.
        av->av_frame_unref(picture);
    }
}

// ---- H.264 encoding ----

bool TranscodingSession::SetUpH264Encoder(int w, int h)
{
    const CodecLibrary* av = CodecLibrary::Get();
    if (!av) {
        SHELL_LOG("H264: Unable to create a H264 transcoding session");
        return false;
    }
    if (h264Encoder) av->avcodec_free_context(&h264Encoder);
    const AVCodec* codec = av->avcodec_find_encoder_by_name("libx264");
    h264Encoder = codec ? av->avcodec_alloc_context3(codec) : nullptr;
    int status = -1;
    if (h264Encoder) {
        AVCodecContext* c = h264Encoder;
        c->width = w;
        c->height = h;
        // Ticks of the 90 kHz clock, the unit in which EncodeH264 sets pts.
        c->time_base = AVRational{1, 90000};
        c->framerate = AVRational{H264_FRAME_RATE, 1};
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->bit_rate = H264_BITRATE;
        // 10 frames per second times 10 s is 100 frames. The distance is counted in frames, so at
        // a lower real rate key frames lie further apart in time.
        c->gop_size = H264_FRAME_RATE * H264_KEY_INTERVAL_S;
        c->max_b_frames = 0;
        c->thread_count = 1;
        AVDictionary* opts = nullptr;
        av->av_dict_set(&opts, "profile", "high", 0);
        av->av_dict_set(&opts, "preset", "veryfast", 0);
        // Real time: no look-ahead, no reordering.
        av->av_dict_set(&opts, "tune", "zerolatency", 0);
        // A requested key frame must let a receiver start: IDR, not just I.
        av->av_dict_set(&opts, "forced-idr", "1", 0);
        av->av_dict_set(&opts, "x264-params", "scenecut=0", 0);
        status = av->avcodec_open2(c, codec, &opts);
        // avcodec_open2 leaves the options it did not recognise in the dictionary, so it must be
        // freed after success and failure alike.
        av->av_dict_free(&opts);
    }
    SHELL_LOG("H264: VTCompressionSessionCreate transcoding %d %d %d", w, h, status);
    if (status < 0) {
        SHELL_LOG("H264: Unable to create a H264 transcoding session");
        if (h264Encoder) av->avcodec_free_context(&h264Encoder);
        return false;
    }
    return true;
}

void TranscodingSession::EncodeH264(const uint8_t* frame, size_t, uint32_t timestamp, int duration, int diff, int w,
                                    int h, int stride, int flags)
{
    // Extends the 32-bit time to 64 bits by adding the signed difference, so it keeps rising over
    // a wrap: from 4294967000, a timestamp of 704 is 1000 ticks later and gives 4294968000. A
    // small step back stays a small step back.
    encodingTimestamp += (int32_t)(timestamp - (uint32_t)encodingTimestamp);
    if (w != width || h != height) {
        // The size is stored before the set-up, so a failed set-up is not repeated for each
        // further frame of the same size.
        width = w;
        height = h;
        SetUpH264Encoder(w, h);
    }
    if (!h264Encoder) return;
    // An encoder exists: the library is loaded.
    const CodecLibrary* av = CodecLibrary::Get();
    if (!picture) picture = av->av_frame_alloc();
    if (!packet) packet = av->av_packet_alloc();
    AVFrame* f = picture;
    f->format = AV_PIX_FMT_YUV420P;
    f->width = w;
    f->height = h;
    // The planes are laid over the caller's frame without a copy: Y, then U and V with half the
    // stride and half the rows.
    f->data[0] = const_cast<uint8_t*>(frame);
    f->linesize[0] = stride;
    f->data[1] = f->data[0] + (size_t)stride * h;
    f->linesize[1] = stride / 2;
    f->data[2] = f->data[1] + (size_t)(stride / 2) * (h / 2);
    f->linesize[2] = stride / 2;
    f->pts = encodingTimestamp;
    // Bit 0 of the flags asks for a key frame; otherwise the encoder picks the type itself.
    f->pict_type = (flags & 1) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // Keyed by the 64-bit time, since that is the pts the packet brings back.
    Remember(encodingTimestamp, duration, (int16_t)diff);
    int status = av->avcodec_send_frame(h264Encoder, f);
    // The frame object is shared with the decoder and outlives this call, so it must not go on
    // pointing into the caller's memory.
    f->data[0] = f->data[1] = f->data[2] = nullptr;
    if (status < 0) {
        SHELL_LOG("VTCompressionSessionEncodeFrame transcoding failed with %d", status);
        return;
    }
    while (av->avcodec_receive_packet(h264Encoder, packet) == 0) {
        H264EncoderOutput(packet);
        av->av_packet_unref(packet);
    }
}

// The encoder's access unit as this system sends it: on a key frame the SPS
// and PPS first, then the slices, each behind a 4-byte start code.
void TranscodingSession::H264EncoderOutput(AVPacket* p)
{
    bool key = (p->flags & AV_PKT_FLAG_KEY) != 0;
    const uint8_t* sps = nullptr;
    const uint8_t* pps = nullptr;
    size_t spsLen = 0, ppsLen = 0, total = 0;
    // First pass: finds the parameter sets and adds up the size, so the buffer is large enough
    // before anything is written. Types 7 and 8 are SPS and PPS; 6 (SEI) and 9 (access unit
    // delimiter) are left out.
    ForEachNalUnit(p->data, (size_t)p->size, [&](const uint8_t* u, size_t n) {
        uint8_t type = u[0] & 0x1F;
        if (type == 7) sps = u, spsLen = n;
        else if (type == 8) pps = u, ppsLen = n;
        else if (type != 6 && type != 9) total += 4 + n;
    });
    // The 8 is two start codes. An SPS of 20 bytes, a PPS of 4 and a slice of 1000 give 1004 + 8 +
    // 24 = 1036.
    if (key && sps && pps) total += 8 + spsLen + ppsLen;
    std::shared_ptr<TranscodeResultBuffer> b = ResultBuffer(total);
    if (!b) return;
    uint8_t* d = b->bytes.data();
    auto put = [&](const uint8_t* u, size_t n) {
        memcpy(d, startCode, 4);
        memcpy(d + 4, u, n);
        d += 4 + n;
    };
    if (key && sps && pps) {
        put(sps, spsLen);
        put(pps, ppsLen);
    }
    // The second pass must select the same units as the first, or the bytes written would no
    // longer match total.
    ForEachNalUnit(p->data, (size_t)p->size, [&](const uint8_t* u, size_t n) {
        uint8_t type = u[0] & 0x1F;
        if (type != 7 && type != 8 && type != 6 && type != 9) put(u, n);
    });
    FrameRecord r = Recall(p->pts);
    output->TranscodingResult(id, (uint32_t)r.pts, r.duration, r.sequenceDiff, b, (int)total, width, height, width,
                              key ? 1 : 0);
}
