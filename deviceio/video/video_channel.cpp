/*
 * Moves the media of one video connection between a network user, a decoder, an encoder and the
 * owning registry. Initialize creates the decoder, Open registers the channel, and received
 * packets are then decoded, handed to the owner for relaying, or both, as the conference and
 * decodeStream flags say. Pictures come back through Transcoding or Mix, which create the encoder
 * for the first one, and its frames leave through VideoSample on the clock that ForwardRtp uses
 * for webcam packets. Closing is asynchronous: codecs report back one by one, and IoExec tells the
 * user once the last has gone.
 */
#include "deviceio/video/video_channel.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "deviceio/video/video_platform.h"
#include "deviceio/video/videoio.h"
#include "runtime/debug.h"
#include "runtime/time_helpers.h"

#define LOG(...) \
    do { \
        if (log) log->Log(LOG_VIDEO, __VA_ARGS__); \
    } while (0)

namespace {

const char* S(const char* s) { return s ? s : ""; }

const char* CoderName(int coder)
{
    switch (coder) {
    case VIDEO_CODER_H264: return "Windows h.264";
    case VIDEO_CODER_VP8: return "VP8";
    case VIDEO_CODER_VP9: return "VP9";
    default: return "AV1";
    }
}

// Statistics count each packet with its IP, UDP and RTP headers.
constexpr int PACKET_OVERHEAD = 54;
constexpr uint32_t STATISTICS_PERIOD = 1024;
constexpr int64_t LOSS_FIR_INTERVAL_MS = 1000;
// Empty areas of a conference picture are dark grey.
constexpr uint8_t MIX_LUMA = 50;
constexpr uint8_t MIX_CHROMA = 127;

IMediaEncoder* DefaultEncoder(IIoMux* iomux, UMediaEncoder* user, IInstanceLog* log, int coder)
{
    return IMediaEncoder::Create(iomux, user, log, coder);
}

IMediaDecoder* DefaultDecoder(IIoMux* iomux, UMediaDecoder* user, IInstanceLog* log, int coder)
{
    return IMediaDecoder::Create(iomux, user, log, coder);
}

// A value outside the range from H264 to AV1 is encoded as VP9, the same fallback Initialize uses
// for the decoder.
int EncoderCoder(int coder) { return coder >= VIDEO_CODER_H264 && coder <= VIDEO_CODER_AV1 ? coder : VIDEO_CODER_VP9; }

}  // namespace

VideoCodecFactory videoCodecFactory = {DefaultEncoder, DefaultDecoder};
unsigned videoIoChannelCount;

const char* video_connection_type_name(int type)
{
    // The names are indexed by the connection type constants 0 to 4, so their order must follow
    // those.
    static const char* const names[] = {"RemoteRtp", "RemoteVideoStream", "LocalVideoStream", "LocalSharingStream",
                                        "LocalWebcamStream"};
    return type >= 0 && type <= 4 ? names[type] : "UnknownConnectionType";
}

int64_t video_i420_bytes(const VideoSampleFormat& f)
{
    if (f.pixelFormat != VIDEO_PIXEL_I420) return 0;
    int w = f.visibleWidth, h = f.visibleHeight, H = f.height, s = f.stride;
    // Rows may be padded up to the stride and the buffer may hold extra rows, but neither can be
    // smaller than the visible size. The product is taken in 64 bits so that large values cannot
    // overflow before the limit is tested. 640x480 with stride 640 and height 480 gives 307200 +
    // 76800 + 76800 = 460800.
    if (w <= 0 || h <= 0 || H < h || s < w || (int64_t)s * H > VIDEO_MAX_PIXELS * 2) return 0;
    // U at s x H, V a quarter of that further, each (s / 2) x (H / 2).
    return (int64_t)s * H + (int64_t)s * H / 4 + (int64_t)(s / 2) * (H / 2);
}

IVideoIoChannel* IVideoIoChannel::Create(IIoMux* iomux, IVideoIo* owner, UMediaIoChannel* user, IInstanceLog* log)
{
    return new IosVideoIoChannel(iomux, static_cast<VideoIo*>(owner), user, log);
}

IosVideoIoChannel::IosVideoIoChannel(IIoMux* iomux, VideoIo* owner, UMediaIoChannel* user, IInstanceLog* log)
    : VideoIoChannel(iomux, owner, user, log)
{
    if (videoIoChannelCount++ == 0) ios_video_start();
}

IosVideoIoChannel::~IosVideoIoChannel()
{
    if (--videoIoChannelCount == 0) ios_video_end();
}

VideoIoChannel::VideoIoChannel(IIoMux* iomux, VideoIo* owner, UMediaIoChannel* user, IInstanceLog* log)
    : iomux(iomux), owner(owner), user(user), log(log)
{
    LOG("VideoIoChannel(%p)::VideoIoChannel user=%p", static_cast<void*>(this), static_cast<void*>(user));
}

VideoIoChannel::~VideoIoChannel()
{
    LOG("VideoIoChannel(%p)::~VideoIoChannel %p,%p", static_cast<void*>(this), static_cast<void*>(encoder),
        static_cast<void*>(decoder));
    // An IoExec still queued by TryClose must not run on a deleted channel.
    iomux->CancelSetExec(this);
    free(channelId);
    free(priorityChannelId);
    // Whatever a user deleted without a finished close goes with it.
    delete encoder;
    delete decoder;
    delete encoderClosing;
    delete decoderClosing;
}

// Sets the channel up for a coder, or switches a running one: the old codecs are sent off to close
// and a new decoder takes over without waiting for them. On an open channel a call with the same
// coder changes nothing, not even context, id or type.
void VideoIoChannel::Initialize(void* ctx, const char* id, int c, int t, bool services)
{
    LOG("VideoIoChannel(%p)::Initialize %s opened=%d context=%p channelId=%s remoteServices=%d open=%d coders=%d,%d",
        static_cast<void*>(this), CoderName(c), opened ? 1 : 0, ctx, S(id), services ? 1 : 0, opened ? 1 : 0, coder,
        c);
    if (opened && c == coder) return;
    if (encoder) {
        // Pointer and counter are updated before Close, so a result delivered from inside that
        // call finds them right. With encoder null, late frames of the old one fail the comparison
        // in EncodeResult and are dropped.
        encoderClosing = encoder;
        encoder = nullptr;
        closesPending++;
        encoderClosing->Close();
    }
    if (decoder) {
        decoderClosing = decoder;
        decoder = nullptr;
        closesPending++;
        decoderClosing->Close();
    }
    if (renderStream) {
        renderStreamClosing = renderStream;
        renderStream = nullptr;
        renderStreamClosing->Close();
    }
    context = ctx;
    free(channelId);
    channelId = id ? strdup(id) : nullptr;
    type = t;
    coder = c;
    remoteServices = services;
    mixWidth = mixHeight = 0;
    int decoderCoder = (c == VIDEO_CODER_AV1 || c == VIDEO_CODER_VP8 || c == VIDEO_CODER_H264) ? c : VIDEO_CODER_VP9;
    decoder = videoCodecFactory.decoder(iomux, this, log, decoderCoder);
    if (type == VIDEO_REMOTE_RTP) {
        if (services) {
            if (IRenderVideoProvider* p = owner->RenderProvider())
                renderStream = p->CreateRenderVideoStream(this, 0, coder, 0);
        }
        else if (coder == VIDEO_CODER_H264) {
            owner->StartRemoteVideoEncoder(context, channelId, VIDEO_CODER_H264);
        }
    }
}

void VideoIoChannel::Open()
{
    LOG("VideoIoChannel(%p)::Open user=%p opened=%d", static_cast<void*>(this), static_cast<void*>(user),
        opened ? 1 : 0);
    if (opened) return;
    // Set before Add, which may call this channel's FullIntraRequest; that does nothing on a
    // channel that is not open.
    opened = true;
    owner->Add(this);
}

// Adds one packet to a direction's totals and logs the rates every 1024 packets. The log precedes
// the addition: on call 1025 count is 1024, and the period covers the packets before it. Bytes
// times 8 over milliseconds are kbps, so 128000 bytes in 1000 ms give 1024; a span of 0 ms reports
// 0.
void VideoIoChannel::Count(Statistics& s, int length, const char* what)
{
    int64_t now = time_ms_now();
    if (s.count == 0) s.start = s.periodStart = now;
    if (s.count && s.count % STATISTICS_PERIOD == 0) {
        int64_t period = now - s.periodStart, total = now - s.start;
        LOG("VideoIoChannel(%p)::VideoSample %s-samples:%d Bytes: %d-%d tDiff: %d-%d msec BitRate: %d-%d kbps",
            static_cast<void*>(this), what, (int)s.count, (int)s.periodBytes, (int)s.totalBytes, (int)period,
            (int)total, period ? (int)((int64_t)s.periodBytes * 8 / period) : 0,
            total ? (int)((int64_t)s.totalBytes * 8 / total) : 0);
        s.periodStart = now;
        s.periodBytes = 0;
    }
    s.periodBytes += (uint32_t)(length + PACKET_OVERHEAD);
    s.totalBytes += (uint32_t)(length + PACKET_OVERHEAD);
    s.count++;
}

void VideoIoChannel::RtpRecv(const uint8* packet, unsigned length, uint32 timestamp, int diff, bool marker)
{
    LOG("VideoIoChannel(%p)::RtpRecv conference=%d decoder=%p decodeStream=%d len=%d timestamp=%u "
        "sequenceNumberDiff=%d marker=%d coder=%s remoteVideoPriority=%d type=%d",
        static_cast<void*>(this), conference ? 1 : 0, static_cast<void*>(decoder), decodeStream ? 1 : 0, (int)length,
        timestamp, diff, marker ? 1 : 0, coder == VIDEO_CODER_H264 ? "h264" : "vpx", remoteVideoPriority ? 1 : 0,
        type);
    if (!opened) return;
    if (type == VIDEO_REMOTE_RTP) Count(rx, (int)length, "rx");
    // A conference needs pictures to mix or transcode, except from a participant with priority,
    // whose packets are relayed as they are. decodeStream serves a partner with another coder and
    // decodes regardless of priority.
    if (decoder && ((conference && !remoteVideoPriority) || decodeStream))
        decoder->Recv(packet, (int)length, timestamp, diff, marker);
    // Packets of a decodeStream channel are not relayed, since its partner uses another coder and
    // gets the pictures through DecodedSample. opened is tested again because the decoder ran in
    // between.
    if (!decodeStream && opened) owner->RtpRecv(this, packet, (int)length, timestamp, diff, marker);
}

void VideoIoChannel::DecodeResult(IMediaDecoder* d, const uint8_t* data, int length, uint32_t timestamp,
                                  int duration, const VideoSampleFormat& format)
{
    LOG("VideoIoChannel(%p)::DecodeResult (CONF=%d) (decodeStream=%d) len=%d ts=%d d=%d f=%d type=%s coder=%d",
        static_cast<void*>(this), conference ? 1 : 0, decodeStream ? 1 : 0, length, (int)timestamp, duration,
        format.pixelFormat, video_connection_type_name(type), coder);
    // Pictures from a decoder that Initialize or Close has already replaced or dropped are
    // ignored.
    if (d != decoder || !opened) return;
    if (conference) owner->StoreConferenceSample(this, data, length, timestamp, duration, format);
    if (decodeStream) owner->DecodedSample(this, data, length, timestamp, duration, format);
}

void VideoIoChannel::DecoderFrameLost(IMediaDecoder* d)
{
    if (d != decoder || !opened) return;
    // The sender's next key frame resumes the pictures; ask for it, but not
    // at every lost frame of a burst.
    int64_t now = time_ms_now();
    // lossFirSent lets the first loss through whatever the clock says. Losses at 5000, 5400 and
    // 6000 ms send requests at 5000 and 6000.
    if (lossFirSent && now - lastLossFir < LOSS_FIR_INTERVAL_MS) return;
    lossFirSent = true;
    lastLossFir = now;
    user->MediaIoSendFIR();
}

void VideoIoChannel::EncodeResult(IMediaEncoder* e, const uint8_t* data, int length, uint32_t timestamp, int duration)
{
    LOG("VideoIoChannel(%p)::EncodeResult (CONF=%d) %p len=%d ts=%d duration=%d type=%s coder=%d",
        static_cast<void*>(this), conference ? 1 : 0, static_cast<void*>(e), length, (int)timestamp, duration,
        video_connection_type_name(type), coder);
    if (e != encoder) return;
    VideoSample(data, length, timestamp, duration, VIDEO_KIND_CAMERA);
}

// Returns the time in the 90 kHz units of RTP video, kept distinct for up to 90 calls within a
// millisecond. At 1000 ms three calls return 90000, 90001 and 90002; at 1001 ms the next returns
// 90090. lastBase holds the time without the increment, as that is what the next call compares.
uint32_t VideoIoChannel::Clock()
{
    uint32_t t = (uint32_t)((uint64_t)time_ms_now() * 90);
    if (t == lastBase)
        sameTick++;
    else
        sameTick = 0;
    lastBase = t;
    return t + sameTick;
}

void VideoIoChannel::VideoSample(const uint8_t* data, int length, uint32_t timestamp, int duration, int kind)
{
    LOG("VideoIoChannel(%p,%p)::VideoSample encoder=%p conference=%d (%s) timestamp=%u", static_cast<void*>(this),
        static_cast<void*>(user), static_cast<void*>(encoder), conference ? 1 : 0, video_connection_type_name(type),
        timestamp);
    (void)duration;
    if (!opened) return;
    if (type == VIDEO_REMOTE_RTP) Count(tx, length, "tx");
    // The encoder's timestamp is not passed on: encoded frames and forwarded webcam packets leave
    // through the same user and need one timeline.
    uint32_t ts = Clock();
    user->MediaIoRtpSend(data, (unsigned)length, ts, kind, conference ? 1 : 0);
    // Tells ForwardRtp that an encoded frame went out in between: the next webcam packet must take
    // a new timestamp and step one sequence number further.
    lastForwardedMarker = true;
    sequenceBump = true;
}

void VideoIoChannel::ForwardRtp(const uint8_t* packet, int length, uint32_t timestamp, int diff, bool marker,
                                int sourceType)
{
    if (!opened) return;
    if (sourceType != VIDEO_LOCAL_WEBCAM_STREAM) {
        user->MediaIoRtpForward(packet, (unsigned)length, timestamp, diff, marker ? 1 : 0);
        return;
    }
    // A timestamp is drawn at a frame's first packet and kept up to its marker, because all
    // packets of an RTP video frame share one. With markers 0, 0, 1 the first packet calls Clock,
    // the next two reuse the value and the fourth draws again.
    if (lastForwardedMarker) {
        forwardedTimestamp = Clock();
        if (sequenceBump) {
            // A step of 1 becomes 2 after a frame from VideoSample, once; later packets keep their
            // own steps.
            diff++;
            sequenceBump = false;
        }
    }
    LOG("VideoIoChannel(%p)::ForwardRtp timestamp=%u-> %u sequenceNumberDiff=%d marker=%d,%d",
        static_cast<void*>(this), timestamp, forwardedTimestamp, diff, marker ? 1 : 0, lastForwardedMarker ? 1 : 0);
    user->MediaIoRtpForward(packet, (unsigned)length, forwardedTimestamp, (int16_t)diff, marker ? 1 : 0);
    lastForwardedMarker = marker;
}

void VideoIoChannel::EventRecv(int event, void* ctx)
{
    LOG("VideoIoChannel(%p)::EventRecv (event=%d) ctx=%p connType=%d", static_cast<void*>(this), event, ctx, type);
    if (type != VIDEO_REMOTE_RTP) return;
    // Loss, key-frame and NACK reports go to the sharing encoder and are dropped when nothing is
    // shared; a FIR goes to the owner either way.
    IMediaEncoder* sharing = owner->SharingCount() ? owner->SharingEncoderNow() : nullptr;
    switch (event) {
    case VIDEO_EVENT_FIR: owner->FullIntraRequest(this); break;
    case VIDEO_EVENT_PACKET_LOST:
        if (sharing) sharing->PacketLostIndication();
        break;
    case VIDEO_EVENT_KEY_FRAME_SEQUENCES:
        if (sharing && ctx) sharing->KeyFrameSequences(static_cast<const uint8_t*>(ctx));
        break;
    case VIDEO_EVENT_NACK:
        if (sharing && ctx) sharing->RtpNackMessage(static_cast<const uint8_t*>(ctx));
        break;
    default: break;
    }
}

void VideoIoChannel::FullIntraRequest()
{
    LOG("VideoIoChannel(%p)::FullIntraRequest %p remoteVideoPriority %d type=%d user=%p", static_cast<void*>(this),
        static_cast<void*>(encoder), remoteVideoPriority ? 1 : 0, type, static_cast<void*>(user));
    if (!opened) return;
    // Asks in both directions: the local encoder, if there is one, for a key frame to send, and
    // the remote side for one to receive.
    if (encoder) encoder->FullIntraRequest();
    user->MediaIoSendFIR();
}

void VideoIoChannel::RemoteVideoPriority(bool on)
{
    if (type != VIDEO_REMOTE_RTP) return;
    LOG("VideoIoChannel(%p)::RemoteVideoPriority (%d)", static_cast<void*>(this), on ? 1 : 0);
    remoteVideoPriority = on;
    // This participant's packets may now be relayed undecoded, and new receivers can start only at
    // a key frame.
    if (on) user->MediaIoSendFIR();
}

// Encodes a decoded picture with this channel's coder, creating the encoder for the first usable
// one. A picture shorter than its format describes is counted and dropped, since reading it would
// run past its end.
void VideoIoChannel::Transcoding(const uint8_t* picture, int length, uint32_t timestamp, int duration,
                                 const VideoSampleFormat& f)
{
    LOG("VideoIoChannel(%p)::Transcoding %p timestamp=%u duration=%u coder=%d", static_cast<void*>(this),
        static_cast<void*>(encoder), timestamp, (unsigned)duration, coder);
    if (!opened) return;
    int64_t need = video_i420_bytes(f);
    if (!picture || need <= 0 || length < need) {
        droppedPictures++;
        return;
    }
    if (!encoder) {
        encoder = videoCodecFactory.encoder(iomux, this, log, EncoderCoder(coder));
        if (!encoder) return;
        encoder->Initialize(f);
    }
    mixWidth = f.visibleWidth;
    mixHeight = f.visibleHeight;
    encoder->EncodeSample(picture, length, timestamp, duration, f);
}

// Puts p1 on the left and p2 on the right, each centred vertically, and encodes the result.
// Without f2 the width is still doubled and the right half stays grey. 640x480 beside 320x240
// makes 960x480: the second picture starts at column 640, row 120, and in the chroma planes at
// column 320, row 60.
void VideoIoChannel::Mix(const uint8_t* p1, int length1, const VideoSampleFormat& f1, const uint8_t* p2, int length2,
                         const VideoSampleFormat* f2, uint32_t timestamp, int duration)
{
    if (!opened) return;
    int w1 = f1.visibleWidth, h1 = f1.visibleHeight, s1 = f1.stride, H1 = f1.height;
    int w2 = f2 ? f2->visibleWidth : 0, h2 = f2 ? f2->visibleHeight : 0, s2 = f2 ? f2->stride : 0;
    int W = f2 ? w1 + w2 : 2 * w1;
    int H = f2 && h2 > h1 ? h2 : h1;
    LOG("VideoIoChannel(%p)::Mix %p (%d,%d) -> (%d,%d) timestamp=%u", static_cast<void*>(this),
        static_cast<void*>(encoder), W, H, mixWidth, mixHeight, timestamp);
    if (f1.pixelFormat != VIDEO_PIXEL_I420 || (f2 && f2->pixelFormat != VIDEO_PIXEL_I420)) {
        LOG("Wrong format (expected YUV) (%d,%d != %d)", f1.pixelFormat, f2 ? f2->pixelFormat : 0, VIDEO_PIXEL_I420);
        return;
    }
    // Both pictures must hold what their formats describe, and the mix must
    // stay a sane size.
    int64_t need1 = video_i420_bytes(f1);
    // The second picture is taken as packed at its visible height, the layout the copy below
    // reads. Without f2 the value 1 just passes the test.
    int64_t need2 = f2 ? (w2 > 0 && h2 > 0 && s2 >= w2 ? (int64_t)s2 * h2 + 2 * (int64_t)(s2 / 2) * (h2 / 2) : 0) : 1;
    if (!p1 || need1 <= 0 || length1 < need1 || need2 <= 0 || (f2 && (!p2 || length2 < need2)) ||
        (int64_t)W * H > VIDEO_MAX_PIXELS) {
        droppedPictures++;
        return;
    }
    // A changed size rebuilds the format but keeps an existing encoder, which gets the new size
    // with the picture. For 960x480 frameSize is 480 * (960 + 480) = 691200.
    if (!encoder || W != mixWidth || H != mixHeight) {
        conferenceFormat = f1;
        conferenceFormat.width = conferenceFormat.visibleWidth = conferenceFormat.stride = W;
        conferenceFormat.height = conferenceFormat.visibleHeight = H;
        conferenceFormat.pixelFormat = VIDEO_PIXEL_I420;
        conferenceFormat.frameSize = H * (W + W / 2);
        if (!encoder) {
            encoder = videoCodecFactory.encoder(iomux, this, log, EncoderCoder(coder));
            if (!encoder) return;
            if (!encoder->Initialize(conferenceFormat)) {
                // An encoder that failed to start is closed first and deleted by
                // MediaEncoderCloseResult. encoder is null again, so the next Mix tries a fresh
                // one.
                IMediaEncoder* e = encoder;
                encoder = nullptr;
                encoderClosing = e;
                closesPending++;
                e->Close();
                return;
            }
        }
        mixWidth = W;
        mixHeight = H;
        LOG("VideoIoChannel(%p)::Mix %p (w=%d,h=%d) (%d,%d)-(%d,%d)", static_cast<void*>(this),
            static_cast<void*>(encoder), W, H, w1, h1, w2, h2);
    }
    size_t plane = (size_t)W * H;
    // I420 takes only 3/2 of the luma size; with twice that, one memset greys both chroma planes.
    // Whatever the pictures do not cover keeps this fill.
    std::vector<uint8_t> buffer(2 * plane);
    memset(buffer.data(), MIX_LUMA, plane);
    memset(buffer.data() + plane, MIX_CHROMA, plane);
    uint8_t* Y = buffer.data();
    uint8_t* U = Y + plane;
    uint8_t* V = U + (size_t)(W / 2) * (H / 2);
    int cw = W / 2;

    int dy1 = H > h1 ? (H - h1) / 2 : 0;
    // Extra buffer rows count as half above and half below the picture: with height 488 and
    // visible height 480, copying starts at row 4, in chroma at row 2.
    int sy1 = H1 > h1 ? (H1 - h1) / 2 : 0;
    for (int r = 0; r < h1; r++) memcpy(Y + (size_t)(dy1 + r) * W, p1 + (size_t)(sy1 + r) * s1, (size_t)w1);
    if (h1 >= 2) {
        const uint8_t* u1 = p1 + (size_t)s1 * H1;
        const uint8_t* v1 = u1 + (size_t)s1 * H1 / 4;
        for (int r = 0; r < h1 / 2; r++) {
            memcpy(U + (size_t)(dy1 / 2 + r) * cw, u1 + (size_t)(sy1 / 2 + r) * (s1 / 2), (size_t)(w1 / 2));
            memcpy(V + (size_t)(dy1 / 2 + r) * cw, v1 + (size_t)(sy1 / 2 + r) * (s1 / 2), (size_t)(w1 / 2));
        }
    }
    if (f2) {
        int dy2 = H > h2 ? (H - h2) / 2 : 0;
        for (int r = 0; r < h2; r++)
            memcpy(Y + (size_t)(dy2 + r) * W + w1, p2 + (size_t)r * s2, (size_t)w2);
        if (h2 >= 2) {
            const uint8_t* u2 = p2 + (size_t)s2 * h2;
            const uint8_t* v2 = u2 + (size_t)(s2 / 2) * (h2 / 2);
            for (int r = 0; r < h2 / 2; r++) {
                memcpy(U + (size_t)(dy2 / 2 + r) * cw + w1 / 2, u2 + (size_t)r * (s2 / 2), (size_t)(w2 / 2));
                memcpy(V + (size_t)(dy2 / 2 + r) * cw + w1 / 2, v2 + (size_t)r * (s2 / 2), (size_t)(w2 / 2));
            }
        }
    }
    encoder->EncodeSample(buffer.data(), (int)buffer.size(), timestamp, duration, conferenceFormat);
}

// Starts the shutdown without waiting for it. opened goes false first, so that close results from
// now on lead to TryClose; leaving the registry next ends relaying to this channel before its
// codecs go.
void VideoIoChannel::Close()
{
    LOG("VideoIoChannel(%p)::Close encoder=%p decoder=%p", static_cast<void*>(this), static_cast<void*>(encoder),
        static_cast<void*>(decoder));
    opened = false;
    owner->Remove(this);
    if (encoder) {
        encoderClosing = encoder;
        encoder = nullptr;
        closesPending++;
        encoderClosing->Close();
    }
    if (decoder) {
        decoderClosing = decoder;
        decoder = nullptr;
        closesPending++;
        decoderClosing->Close();
    }
    if (renderStream) {
        renderStreamClosing = renderStream;
        renderStream = nullptr;
        renderStreamClosing->Close();
    }
    TryClose();
}

void VideoIoChannel::MediaEncoderCloseResult(IMediaEncoder* e)
{
    LOG("VideoIoChannel(%p)::MediaEncoderCloseResult %p,%p open=%d", static_cast<void*>(this),
        static_cast<void*>(e), static_cast<void*>(encoderClosing), opened ? 1 : 0);
    if (e == encoderClosing) encoderClosing = nullptr;
    if (closesPending > 0) closesPending--;
    delete e;
    if (!opened) TryClose();
}

// After two quick coder changes decoders A and B are both closing, decoderClosing names B and,
// with no encoder, the counter is 2. A's result deletes A and leaves decoderClosing alone; the
// remaining 1 keeps the channel waiting for B.
void VideoIoChannel::MediaDecoderCloseResult(IMediaDecoder* d)
{
    LOG("VideoIoChannel(%p)::MediaDecoderCloseResult %p,%p open=%d", static_cast<void*>(this),
        static_cast<void*>(d), static_cast<void*>(decoderClosing), opened ? 1 : 0);
    if (d == decoderClosing) decoderClosing = nullptr;
    if (closesPending > 0) closesPending--;
    delete d;
    if (!opened) TryClose();
}

void VideoIoChannel::RenderVideoStreamCloseResult(IRenderVideoStream* s)
{
    LOG("VideoIoChannel(%p)::RenderVideoStreamCloseResult %p,%p open=%d", static_cast<void*>(this),
        static_cast<void*>(s), static_cast<void*>(renderStreamClosing), opened ? 1 : 0);
    if (s == renderStreamClosing) renderStreamClosing = nullptr;
    delete s;
    if (!opened) TryClose();
}

// Completes the shutdown once no codec or stream is held or still closing, so each close result
// can simply call it. Cancelling first leaves one IoExec pending after repeated calls, and the
// detour lets the calling close result return before the user is told.
void VideoIoChannel::TryClose()
{
    if (encoder || decoder || renderStream || encoderClosing || decoderClosing || renderStreamClosing ||
        closesPending > 0)
        return;
    iomux->CancelSetExec(this);
    iomux->SetExec(this, nullptr);
}

void VideoIoChannel::IoExec(void*) { user->MediaIoCloseComplete(this); }
