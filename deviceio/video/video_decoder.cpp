/*
 * Turns one incoming compressed stream into raw pictures. Recv feeds the depacketizer, which calls
 * back with a whole frame or a loss; whole frames go to the transcoder, and its results go up to
 * the user with a newly built format. A loss is reported at once and also counted for the next
 * frame. Closing finishes in TranscoderCloseComplete.
 */
#include "deviceio/video/video_decoder.h"

#include "runtime/debug.h"

IMediaDecoder* IMediaDecoder::Create(IIoMux* iomux, UMediaDecoder* user, IInstanceLog* log, int coder)
{
    if (coder == VIDEO_CODER_VP9 || coder == VIDEO_CODER_AV1) return nullptr;
    return new VideoDecoder(iomux, user, log, coder == VIDEO_CODER_VP8 ? VIDEO_CODER_VP8 : VIDEO_CODER_H264);
}

VideoSampleFormat video_decoded_format(int width, int height, int stride)
{
    VideoSampleFormat f;
    f.width = f.visibleWidth = width;
    f.height = f.visibleHeight = height;
    f.stride = stride;
    // Either side is enough: 1280x720 is hd by its width and gets 700 kbit, 640x480 gets 350.
    bool hd = width > 1079 || height > 959;
    f.bitrateKbit = hd ? 700 : 350;
    f.bitrate = f.bitrateKbit * 1000;
    f.hd = hd ? 1 : 0;
    // I420 adds two quarter-size chroma planes to the luma: 640x480 with stride 640 gives 480 *
    // 960 = 460800 bytes.
    f.frameSize = height * (stride + stride / 2);
    f.appSharing = 0;
    f.pixelFormat = VIDEO_PIXEL_I420;
    f.frameRateNum = 15;
    f.frameRateDen = 1;
    // Cross-multiplied to stay in integers: 1280x720 gives 11520 on both sides. Any other shape is
    // labelled 4:3.
    if (height * 16 == width * 9) {
        f.aspectWidth = 16;
        f.aspectHeight = 9;
    }
    else {
        f.aspectWidth = 4;
        f.aspectHeight = 3;
    }
    return f;
}

VideoDecoder::VideoDecoder(IIoMux* iomux, UMediaDecoder* user, IInstanceLog* log, int coder)
    : user(user), log(log), coder(coder)
{
    if (coder == VIDEO_CODER_VP8)
        depacketizer = new Vp8Depacketizer(this, log, this);
    else
        depacketizer = new H264Depacketizer(this, log, this);
    if (log) log->Log(LOG_VIDEO, "%s(%p)::%s", Name(), this, Name());
    transcoder = IMediaTranscoder::Create(iomux, this, log, coder, VIDEO_CODER_RAW);
}

VideoDecoder::~VideoDecoder()
{
    if (log) log->Log(LOG_VIDEO, "%s(%p)::~%s", Name(), this, Name());
    delete depacketizer;
    delete transcoder;
}

const char* VideoDecoder::Name() const { return coder == VIDEO_CODER_VP8 ? "VideoDecoderVPX" : "VideoDecoderH264"; }

void VideoDecoder::DecodeSample(const uint8_t* frame, int length, uint32_t timestamp)
{
    if (closed || !transcoder) return;
    // Frames dropped before this one travel as its loss count, so that the
    // platform decodes nothing on a lost reference until a key frame.
    int lost = lostFrames;
    lostFrames = 0;
    transcoder->Transcode(frame, length, timestamp, 0, lost, 0, 0, 0, 0);
}

void VideoDecoder::Recv(const uint8_t* payload, int length, uint32_t timestamp, int sequenceDiff, bool marker)
{
    if (closed || length < 0) return;
    depacketizer->Recv(payload, (size_t)length, timestamp, sequenceDiff, marker);
}

void VideoDecoder::DepacketizedFrame(const uint8_t* frame, size_t length, uint32_t timestamp)
{
    DecodeSample(frame, (int)length, timestamp);
}

void VideoDecoder::DepacketizedFrameLost()
{
    // Capped at the largest signed 16-bit value, the type TranscodeResult has for its sequence
    // difference.
    if (lostFrames < 0x7FFF) lostFrames++;
    user->DecoderFrameLost(this);
}

void VideoDecoder::Close()
{
    if (closed) return;
    closed = true;
    transcoder->Close();
}

void VideoDecoder::TranscodeResult(IMediaTranscoder*, const uint8_t* data, int length, uint32_t timestamp,
                                   int duration, int16_t, int width, int height, int stride, int)
{
    if (length == 0) {
        // The platform could not decode the frame.
        user->DecoderFrameLost(this);
        return;
    }
    // A picture whose geometry and length disagree is dropped without a loss report. The product
    // is taken in 64 bits so that it cannot wrap below length.
    if (width <= 0 || height <= 0 || stride < width || !data ||
        (int64_t)length < (int64_t)height * (stride + stride / 2))
        return;
    VideoSampleFormat format = video_decoded_format(width, height, stride);
    user->DecodeResult(this, data, length, timestamp, duration, format);
}

void VideoDecoder::TranscoderCloseComplete(IMediaTranscoder* t)
{
    // The user may delete this decoder in its callback, so that call comes last; the null keeps
    // the destructor from deleting the transcoder again.
    delete t;
    transcoder = nullptr;
    user->MediaDecoderCloseResult(this);
}
