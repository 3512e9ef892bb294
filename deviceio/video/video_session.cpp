// The local video session: which encoders the camera feeds, how camera
// pictures are routed and where encoded frames go.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deviceio/video/pixel_convert.h"
#include "deviceio/video/videoio.h"
#include "runtime/debug.h"

// Needs a variable or member called log in scope; while it is null the arguments are not
// evaluated. The do-while wrapper makes the macro a single statement, so it can stand as an
// unbraced else branch, as in WebcamSample.
#define LOG(...) \
    do { \
        if (log) log->Log(LOG_VIDEO, __VA_ARGS__); \
    } while (0)

namespace {

const char* S(const char* s) { return s ? s : ""; }
// The copy belongs to the caller and is released with free, as CameraStarted does for deviceId.
// Null stays null, because the session code tests the channel ids for null to see whether they are
// set.
char* dup_text(const char* s) { return s ? strdup(s) : nullptr; }
const char* CoderName(int coder) { return coder == VIDEO_CODER_H264 ? "h264" : coder == VIDEO_CODER_VP8 ? "vp8" : "vp9"; }

// The local stream's reduced copy while both encoders run in high definition.
constexpr int REDUCED_WIDTH = 320;
constexpr int REDUCED_HEIGHT = 240;

}  // namespace

// Passes this object as the encoder's user, so frames come back through EncodeResult and the end
// of a close through MediaEncoderCloseResult.
IMediaEncoder* VideoIo::CreateEncoder(int coder) { return videoCodecFactory.encoder(iomux, this, log, coder); }

// Needs an existing session without a remote encoder, which the callers check first; otherwise the
// older pointer would be overwritten. Unlike the local encoder, this one is initialised at once,
// with the format of the started camera.
void VideoIo::CreateRemoteEncoder(int coder, const VideoSampleFormat* format)
{
    if (!format) {
        LOG("VideoIo(%p)::StartVideoEncoder No webcam found, wait to start the video encoder",
            static_cast<void*>(this));
        return;
    }
    session->remoteEncoder = CreateEncoder(coder);
    if (session->remoteEncoder) session->remoteEncoder->Initialize(*format);
}

// Without a session this only records what is wanted, and CameraStarted creates the encoder later.
// With a session the encoder is created here if a camera is already running. Once a local encoder
// exists, a further call changes nothing.
void VideoIo::StartLocalVideoEncoder(void* context, const char* channelId, int coder, bool renderLocally)
{
    LOG("VideoIo(%p)::StartLocalVideoEncoder context=%p channelId=%s coder=%s w=%d", static_cast<void*>(this),
        context, S(channelId), CoderName(coder), cameras.empty() ? 0 : 1);
    if (!session) {
        session = new VideoSession;
        session->localCoder = session->remoteCoder = coder;
        session->localChannelId = dup_text(channelId);
        session->renderLocally = renderLocally;
        session->mode = VIDEO_MODE_RECORD;
        return;
    }
    if (session->localEncoder) return;
    if (!session->localChannelId) session->localChannelId = dup_text(channelId);
    session->localCoder = coder;
    session->renderLocally = renderLocally;
    currentCoder = coder;
    WebcamHelper* cam = FirstStarted();
    if (cam) {
        session->localEncoder = CreateEncoder(coder);
        // Initialize waits for the first picture, because only WebcamSample knows whether this
        // encoder will get the full picture or the reduced copy.
        session->localEncoderInitialized = false;
        // CameraStarted may have made the render stream already; the test of renderStream keeps it
        // to one, whichever of the two runs first.
        if (renderLocally && !renderStream && session->mode == VIDEO_MODE_RECORD && renderProvider)
            renderStream = renderProvider->CreateRenderVideoStream(this, 1, VIDEO_CODER_VP8, 0);
    }
    else {
        LOG("VideoIo(%p)::StartVideoEncoder No webcam found, wait to start the video encoder remoteVideoRunning",
            static_cast<void*>(this));
    }
    // Catches up on a remote request that came before the local encoder existed. A second encoder
    // is made only for a different coder: with local 129 and pending 128 an H.264 encoder is
    // added, while with 129 for both, EncodeResult gives the local encoder's frames to the remote
    // channel too.
    if (remoteVideoPending && !session->remoteEncoder && session->localCoder != pendingRemoteCoder) {
        session->remoteCoder = currentCoder = pendingRemoteCoder;
        CreateRemoteEncoder(pendingRemoteCoder, cam ? cam->started : nullptr);
    }
}

void VideoIo::StartRemoteVideoEncoder(void* context, const char* channelId, int coder)
{
    LOG("VideoIo(%p)::StartRemoteVideoEncoder context=%p channelId=%s coder=%s w=%d", static_cast<void*>(this),
        context, S(channelId), CoderName(coder), cameras.empty() ? 0 : 1);
    // The remote stream depends on the local one, so an early request is only remembered;
    // StartLocalVideoEncoder or CameraStarted picks it up from the two pending fields.
    if (!session || !session->localEncoder) {
        LOG("VideoIo(%p)::StartRemoteVideoEncoder Local video not running!", static_cast<void*>(this));
        pendingRemoteCoder = coder;
        remoteVideoPending = true;
        return;
    }
    if (!session->remoteChannelId) session->remoteChannelId = dup_text(channelId);
    if (session->remoteEncoder || coder == session->localCoder) return;
    session->remoteCoder = currentCoder = coder;
    WebcamHelper* cam = FirstStarted();
    CreateRemoteEncoder(coder, cam ? cam->started : nullptr);
}

// Ends the whole session, remote encoder included, and then stops the cameras still running. The
// context, channel id and coder are only logged and select nothing.
void VideoIo::StopLocalVideoEncoder(void* context, const char* channelId, int coder)
{
    LOG("VideoIo(%p)::StopLocalVideoEncoder context=%p channelId=%s coder=%s webcams=%d sessions=%p",
        static_cast<void*>(this), context, S(channelId), CoderName(coder), cameras.empty() ? 0 : 1,
        static_cast<void*>(session));
    if (session) {
        LOG("VideoIo(%p)::StopLocalVideoEncoder context %p channelId (%s) device=(%s)", static_cast<void*>(this),
            context, S(session->localChannelId), S(session->deviceId));
        // The close results only delete the encoders.
        VideoSession* s = session;
        // The session is detached before the encoders close, so that a callback from inside Close
        // finds none: EncodeResult then drops camera frames, and MediaEncoderCloseResult leaves
        // the session's fields alone.
        session = nullptr;
        for (IMediaEncoder* e : {s->localEncoder, s->remoteEncoder})
            if (e) {
                // Counted before Close, since the result may arrive during that call. Counted
                // afterwards, such a result would find 0, skip its decrement and leave the count
                // at 1 for good.
                encoderCloses++;
                e->Close();
            }
        delete s;
    }
    for (WebcamHelper* c = cameras.front(); c; c = c->goNext()) {
        if (!c->started) continue;
        LOG("VideoIo(%p)::StopLocalVideoEncoder webcam still running but no LocalVideoStream session (%s)",
            static_cast<void*>(this), S(c->Id()));
        if (c->webcam) c->webcam->Stop();
        delete c->started;
        // The started format doubles as the mark of a running camera, so it must be null once
        // freed; FirstStarted's callers and WebcamSample read it.
        c->started = nullptr;
    }
}

// Binds the session to this camera and creates the encoders that earlier start calls could only
// record. If no session exists yet, it makes one without an encoder, which StartLocalVideoEncoder
// can complete later.
void VideoIo::CameraStarted(WebcamHelper* cam, int mode)
{
    if (session) {
        // The id is replaced at each start because WebcamSample accepts pictures only from the
        // camera named here; free accepts the null of a session that had no camera yet.
        free(session->deviceId);
        session->deviceId = dup_text(cam->Id());
        session->mode = mode;
        if (session->renderLocally && mode == VIDEO_MODE_RECORD && !renderStream && renderProvider)
            renderStream = renderProvider->CreateRenderVideoStream(this, 1, VIDEO_CODER_VP8, 0);
        if (!session->localEncoder) {
            session->localEncoder = CreateEncoder(session->localCoder);
            currentCoder = session->localCoder;
            session->localEncoderInitialized = false;
            if (remoteVideoPending && !session->remoteEncoder && session->localCoder != pendingRemoteCoder) {
                session->remoteCoder = currentCoder = pendingRemoteCoder;
                CreateRemoteEncoder(pendingRemoteCoder, cam->started);
            }
        }
        return;
    }
    session = new VideoSession;
    session->localCoder = session->remoteCoder = VIDEO_CODER_VP8;
    session->deviceId = dup_text(cam->Id());
    // In communication mode the render stream is opened straight away, whereas a recording session
    // waits until renderLocally asks for it.
    if (mode == VIDEO_MODE_COMMUNICATION) {
        session->mode = VIDEO_MODE_COMMUNICATION;
        if (!renderStream && renderProvider)
            renderStream = renderProvider->CreateRenderVideoStream(this, 0, VIDEO_CODER_VP8, 1);
    }
    else {
        session->mode = VIDEO_MODE_RECORD;
    }
}

// A picture goes first to the local encoder, then to the conference channels for mixing or, if
// already encoded, directly to channels, and last to the remote encoder. While sharing is active,
// or when the picture is not from the session's camera, it is dropped.
void VideoIo::WebcamSample(IWebcam* webcam, const uint8_t* data, int length, uint32_t timestamp, int duration,
                           const VideoSampleFormat& f)
{
    LOG("VideoIo(%p,%p)::WebcamSample %p len=%d timestamp=%u duration=%d isSharing=%d videoSession=%p",
        static_cast<void*>(this), static_cast<void*>(deviceIoUser), static_cast<void*>(webcam), length, timestamp,
        duration, sharingCount ? 1 : 0, static_cast<void*>(session));
    if (sharingCount) return;
    WebcamHelper* cam = FindWebcam(webcam);
    if (!cam || !session || !session->deviceId || !selected_text_equal(webcam->GetId(), session->deviceId)) return;

    if (IMediaEncoder* local = session->localEncoder) {
        // Only high definition with two encoders reduces the local stream; the remote encoder
        // below still gets the full picture.
        bool reduce = config && config->hdVideo && session->remoteEncoder;
        if (reduce && (f.pixelFormat == VIDEO_PIXEL_RGB24 || f.pixelFormat == VIDEO_PIXEL_YUYV)) {
            bool rgb = f.pixelFormat == VIDEO_PIXEL_RGB24;
            int stride = rgb ? REDUCED_WIDTH * 3 : REDUCED_WIDTH * 2;
            // Sized for tightly packed rows: RGB24 has a stride of 960 and takes 230400 bytes,
            // YUYV has 640 and takes 153600. The buffer is gone at the end of this block.
            std::vector<uint8_t> copy((size_t)stride * REDUCED_HEIGHT);
            if (rgb)
                copy_scaled_rgb24(copy.data(), stride, REDUCED_WIDTH, REDUCED_HEIGHT, data, f.stride, f.visibleWidth,
                                  f.visibleHeight);
            else
                copy_scaled_pairs(copy.data(), stride, REDUCED_WIDTH, REDUCED_HEIGHT, data, f.stride,
                                  f.visibleWidth, f.visibleHeight);
            VideoSampleFormat r = f;
            r.width = r.visibleWidth = REDUCED_WIDTH;
            r.height = r.visibleHeight = REDUCED_HEIGHT;
            r.stride = stride;
            r.frameSize = (int32_t)copy.size();
            if (!session->localEncoderInitialized) {
                local->Initialize(r);
                session->localEncoderInitialized = true;
            }
            local->EncodeSample(copy.data(), (int)copy.size(), timestamp, duration, r);
        }
        else if (reduce && f.pixelFormat != VIDEO_PIXEL_I420) {
            // Nothing the local encoder could take.
        }
        else if (reduce || cam->started) {
            // With reduce set, only planar I420 arrives here. It is passed on unscaled, so the
            // encoder is initialised with the picture's own format instead of the camera's started
            // format.
            if (!session->localEncoderInitialized) {
                local->Initialize(reduce ? f : *cam->started);
                session->localEncoderInitialized = true;
            }
            local->EncodeSample(data, length, timestamp, duration, f);
        }
        if (!session) return;   // an encoder's callback may have ended the session
    }

    bool mixed = false;
    if (cam->started) {
        for (VideoIoChannel* ch = channels.front(); ch; ch = ch->goNext()) {
            if (ch->conference && !ch->priorityChannelId) {
                // Each conference channel is mixed once per stored sample of another channel: with
                // samples from A, B and C, channel A gets two Mix calls. If there is no other
                // sample, one call with null carries the camera picture alone.
                bool any = false;
                for (ConferenceSample* s = samples.front(); s; s = s->goNext())
                    if (s->channel != ch) {
                        any = true;
                        ch->Mix(data, length, f, s->data, s->length, &s->format, timestamp, duration);
                    }
                if (!any) ch->Mix(data, length, f, nullptr, 0, nullptr, timestamp, duration);
                mixed = true;
            }
            // Without a local encoder, frames the camera has already encoded pass straight
            // through. Local stream channels always take them; other types do so only while no
            // remote encoder exists, as that one stands for a different coder.
            if (!session->localEncoder && f.pixelFormat == VIDEO_PIXEL_ENCODED) {
                if (ch->type == VIDEO_REMOTE_VIDEO_STREAM) continue;
                if (ch->type == VIDEO_LOCAL_VIDEO_STREAM || !session->remoteEncoder)
                    ch->VideoSample(data, length, timestamp, duration, VIDEO_KIND_CAMERA);
                else
                    LOG("To be implemented! Webcam sample is already encoded but remote video codec is different!");
            }
        }
    }
    // A picture mixed into at least one conference channel is not sent to the remote encoder as
    // well.
    if (!mixed && session && session->remoteEncoder)
        session->remoteEncoder->EncodeSample(data, length, timestamp, duration, f);
}

void VideoIo::EncodeResult(IMediaEncoder* encoder, const uint8_t* data, int length, uint32_t timestamp, int duration)
{
    LOG("VideoIo(%p)::EncodeResult encoder=%p buf=%p len=%d timestamp=%u duration=%d ts=%d",
        static_cast<void*>(this), static_cast<void*>(encoder), static_cast<const void*>(data), length, timestamp,
        duration, config && config->noLocalDevices ? 1 : 0);
    // During sharing the encoder is not checked: its frames go to every channel except remote
    // video streams, and the camera routing below is skipped.
    if (sharingCount) {
        for (VideoIoChannel* ch = channels.front(); ch; ch = ch->goNext())
            if (ch->type != VIDEO_REMOTE_VIDEO_STREAM) ch->VideoSample(data, length, timestamp, duration, VIDEO_KIND_SHARING);
        if (config && config->noLocalDevices && sharingUser)
            sharingUser->SharingFrame(encoder, data, length, timestamp, duration);
        return;
    }
    // Frames from an encoder that the session does not hold are dropped.
    if (!session || (encoder != session->localEncoder && encoder != session->remoteEncoder)) return;
    if (!session->remoteEncoder) {
        for (VideoIoChannel* ch = channels.front(); ch; ch = ch->goNext())
            if (!ch->conference && ch->type != VIDEO_REMOTE_VIDEO_STREAM)
                ch->VideoSample(data, length, timestamp, duration, VIDEO_KIND_CAMERA);
        return;
    }
    // With two encoders each one serves a single channel, the first outside a conference with the
    // matching type: remote frames go to the RTP channel, local frames to the local video stream.
    int want = encoder == session->remoteEncoder ? VIDEO_REMOTE_RTP : VIDEO_LOCAL_VIDEO_STREAM;
    for (VideoIoChannel* ch = channels.front(); ch; ch = ch->goNext())
        if (!ch->conference && ch->type == want) {
            ch->VideoSample(data, length, timestamp, duration, VIDEO_KIND_CAMERA);
            return;
        }
}

// Runs as a callback of the encoder that it deletes, so the encoder must not touch its members
// after making this call. The closing pointers are compared and cleared before the delete, so none
// is left dangling.
void VideoIo::MediaEncoderCloseResult(IMediaEncoder* encoder)
{
    LOG("VideoIo(%p)::MediaEncoderCloseResult encoder=%p deleted=%p reconfigure=%d remoteVideoRunning=%d",
        static_cast<void*>(this), static_cast<void*>(encoder), static_cast<void*>(sharingEncoderClosing), 0,
        remoteVideoPending ? 1 : 0);
    if (encoder == sharingEncoderClosing) {
        LOG("VideoIo(%p)::MediaEncoderCloseResult appSharingEncoder=%p", static_cast<void*>(this),
            static_cast<void*>(encoder));
        sharingEncoderClosing = nullptr;
    }
    if (session && encoder == session->localEncoderClosing) session->localEncoderClosing = nullptr;
    if (session && encoder == session->remoteEncoderClosing) {
        session->remoteEncoderClosing = nullptr;
        remoteVideoPending = false;
    }
    if (encoderCloses > 0) encoderCloses--;
    delete encoder;
    // During shutdown every finished close tries again to complete it.
    if (shutDown) TryClose();
}

// Passes a key-frame request to whatever produces the stream: the sharing encoder, the session's
// encoders, or both. The channel may be null.
void VideoIo::FullIntraRequest(VideoIoChannel* k)
{
    LOG("VideoIo(%p)::FullIntraRequest webcams=%d appSharing=%d ch=%p(%d) videoSession=%p (%p,%p)",
        static_cast<void*>(this), cameras.empty() ? 0 : 1, sharingCount ? 1 : 0, static_cast<void*>(k),
        k ? k->type : -1, static_cast<void*>(session), static_cast<void*>(session ? session->localEncoder : nullptr),
        static_cast<void*>(session ? session->remoteEncoder : nullptr));
    if (k && k->type == VIDEO_REMOTE_RTP)
        for (VideoIoChannel* ch = channels.front(); ch; ch = ch->goNext())
            if (ch->type == VIDEO_LOCAL_WEBCAM_STREAM) ch->FullIntraRequest();
    if (sharingCount && sharingEncoder) sharingEncoder->FullIntraRequest();
    if (!session) return;
    if (session->localEncoder) session->localEncoder->FullIntraRequest();
    if (session->remoteEncoder) session->remoteEncoder->FullIntraRequest();
    // With no encoder in the session, the pictures are encoded by the camera if at all, so the
    // started cameras are asked instead.
    if (!session->localEncoder && !session->remoteEncoder)
        for (WebcamHelper* c = cameras.front(); c; c = c->goNext())
            if (c->started && c->webcam) c->webcam->FullIntraRequest();
}
