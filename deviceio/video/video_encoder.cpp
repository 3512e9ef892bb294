/*
 * Feeds raw pictures to a transcoder and hands the compressed frames to the user, turning key
 * frame requests into flags on the next picture. The H.264 class only compares request counters,
 * while the VPX class spaces requests with a timer. For application sharing the VPX class also
 * steers the quantizer bounds and skips pictures, using the sizes that come back in
 * TranscodeResult. Initialize sets the mode and must come before the first sample. Closing
 * finishes in TranscoderCloseComplete.
 */
#include "deviceio/video/video_encoder.h"

#include "runtime/debug.h"

// The last encoder initialized for application sharing. Close clears it only if it still names the
// closing encoder, so a successor's entry survives.
SharingEncoderLink SharingEncoder;
uint32_t KeyFrameRequestCount;

// Key frames on request are at least this far apart; requests in between
// are merged into one.
static constexpr unsigned KEY_FRAME_INTERVAL_MS = 3000;
// Has to equal an interval in the steps table of the quality timer: 5000 selects its first row,
// while 6000 would match no row.
static constexpr unsigned QUALITY_FIRST_INTERVAL_MS = 5000;

// Whole frames only: 30000/1001 gives 29. A zero denominator gives 0 instead of a division fault.
static int FramesPerSecond(const VideoSampleFormat& f) { return f.frameRateDen ? f.frameRateNum / f.frameRateDen : 0; }

IMediaEncoder* IMediaEncoder::Create(IIoMux* iomux, UMediaEncoder* user, IInstanceLog* log, int coder)
{
    if (coder == VIDEO_CODER_VP9 || coder == VIDEO_CODER_AV1) return nullptr;
    if (coder == VIDEO_CODER_VP8) return new VideoEncoderVPX(iomux, user, log, false);
    return new VideoEncoderH264(iomux, user, log);
}

// ---- H.264 ----

VideoEncoderH264::VideoEncoderH264(IIoMux* iomux, UMediaEncoder* user, IInstanceLog* log) : user(user), log(log)
{
    if (log) log->Log(LOG_VIDEO, "VideoEncoderH264(%p)::VideoEncoderH264", this);
    transcoder = IMediaTranscoder::Create(iomux, this, log, VIDEO_CODER_RAW, VIDEO_CODER_H264);
}

VideoEncoderH264::~VideoEncoderH264()
{
    if (log) log->Log(LOG_VIDEO, "VideoEncoderH264(%p)::~VideoEncoderH264", this);
    delete transcoder;
}

bool VideoEncoderH264::Initialize(const VideoSampleFormat& f)
{
    if (f.appSharing) {
        SharingEncoder.encoder = this;
        SharingEncoder.user = user;
    }
    Debug::Instance()->printf("VideoEncoderH264(%p)::Initialize (%s) resolution=%dx%d stride=%d format=%d fps=%d "
                              "bitrate=%d",
                              this, "H264", f.width, f.height, f.stride, f.pixelFormat, FramesPerSecond(f),
                              f.bitrateKbit);
    return true;
}

void VideoEncoderH264::EncodeSample(const uint8_t* frame, int length, uint32_t timestamp, int duration,
                                   const VideoSampleFormat& f)
{
    if (closed) return;
    if (frame) {
        // The bitrate shares one int with the flag bits; the shift is done unsigned because it may
        // reach the sign bit.
        int flags = (int)((uint32_t)f.bitrateKbit << TRANSCODE_BITRATE_SHIFT);
        // Comparing counters merges requests: with 3 now and 1 at the last frame, this frame alone
        // is marked, and the next finds them equal.
        if (requests != requestsAtLastFrame) flags |= TRANSCODE_KEY_FRAME;
        transcoder->Transcode(frame, length, timestamp, duration, 0, f.width, f.height, f.stride, flags);
        requestsAtLastFrame = requests;
    }
    else if (requests != requestsAtLastFrame) {
        // A call without a picture settles the pending requests too, so the next picture is not
        // marked for them.
        requestsAtLastFrame = requests;
        KeyFrameRequestCount++;
    }
}

bool VideoEncoderH264::FullIntraRequest()
{
    if (log) log->Log(LOG_VIDEO, "VideoEncoderH264(%p)::FullIntraRequest", this);
    requests++;
    KeyFrameRequestCount++;
    return true;
}

void VideoEncoderH264::Close()
{
    if (SharingEncoder.encoder == this) SharingEncoder = SharingEncoderLink();
    if (closed) return;
    closed = true;
    transcoder->Close();
}

void VideoEncoderH264::TranscodeResult(IMediaTranscoder*, const uint8_t* data, int length, uint32_t timestamp,
                                       int duration, int16_t, int, int, int, int)
{
    user->EncodeResult(this, data, length, timestamp, duration);
}

void VideoEncoderH264::TranscoderCloseComplete(IMediaTranscoder* t)
{
    // The callback comes last because the user may delete this encoder in it. The pointer is
    // nulled first, so the destructor has nothing left to delete.
    delete t;
    transcoder = nullptr;
    user->MediaEncoderCloseResult(this);
}

// ---- VP8 ----

VideoEncoderVPX::VideoEncoderVPX(IIoMux* iomux, UMediaEncoder* user, IInstanceLog* log, bool vp9)
    : user(user),
      log(log),
      vp9(vp9),
      keyFrameTimer(iomux, static_cast<UTimerSubclass<VideoEncoderKeyFrameTimer>*>(this)),
      qualityTimer(iomux, static_cast<UTimerSubclass<VideoEncoderQualityTimer>*>(this))
{
    if (log) log->Log(LOG_VIDEO, "VideoEncoderVPX(%p)::VideoEncoderVPX", this);
    transcoder = IMediaTranscoder::Create(iomux, this, log, VIDEO_CODER_RAW, vp9 ? VIDEO_CODER_VP9 : VIDEO_CODER_VP8);
}

VideoEncoderVPX::~VideoEncoderVPX()
{
    if (log) log->Log(LOG_VIDEO, "VideoEncoderVPX(%p)::~VideoEncoderVPX", this);
    // Both timers call back into this object, so they are stopped before it goes away.
    keyFrameTimer.Cancel();
    qualityTimer.Cancel();
    delete transcoder;
}

bool VideoEncoderVPX::Initialize(const VideoSampleFormat& f)
{
    appSharing = f.appSharing != 0;
    // Only sharing uses this flag and moves the bounds later; for other video the 4 to 63 set
    // below stays.
    reference = appSharing;
    if (appSharing) {
        qmin = 12;
        qmax = 45;
        SharingEncoder.encoder = this;
        SharingEncoder.user = user;
    }
    else {
        qmin = 4;
        qmax = 63;
    }
    Debug::Instance()->printf("VideoEncoderVPX(%p)::Initialize (%s) resolution=%dx%d stride=%d format=%d fps=%d "
                              "bitrate=%d appSharing=%d",
                              this, vp9 ? "vp9" : "vp8", f.width, f.height, f.stride, f.pixelFormat,
                              FramesPerSecond(f), f.bitrateKbit, (int)appSharing);
    return true;
}

// The first request acts at once and starts the timer; later ones are only counted while it runs.
// Requests at 0, 1000 and 2000 ms give one key frame now and one more at 3000 ms.
bool VideoEncoderVPX::FullIntraRequest()
{
    bool running = keyFrameTimer.IsRunning();
    if (appSharing && !running && log)
        log->Log(LOG_VIDEO, "VideoEncoderVPX(%p)::FullIntraRequest vp9=%d forceKeyFrame=%d appSharing=%d running=%d",
                 this, (int)vp9, (int)forceKeyFrame, (int)appSharing, (int)running);
    if (running) {
        deferredRequests++;
        return true;
    }
    if (appSharing) Debug::Instance()->printf("VideoEncoderVPX(%p)::FullIntraRequest forceKeyFrame", this);
    keyFrameTimer.Start(KEY_FRAME_INTERVAL_MS);
    forceKeyFrame = true;
    return true;
}

// The unused first parameter selects the handler for each timer. Restarting after a deferred
// request keeps the spacing; with none deferred the timer stays stopped, so the next request acts
// at once.
void VideoEncoderVPX::TimerOnTimeout(VideoEncoderKeyFrameTimer*, ITimer*)
{
    if (deferredRequests) {
        if (appSharing && log)
            log->Log(LOG_VIDEO, "VideoEncoderVPX(%p)::TimerOnTimeout forceKeyFrame=%d", this, (int)forceKeyFrame);
        forceKeyFrame = true;
        keyFrameTimer.Start(KEY_FRAME_INTERVAL_MS);
    }
    deferredRequests = 0;
}

// Only logged. A loss leads to a key frame through RtpNackMessage or FullIntraRequest.
void VideoEncoderVPX::PacketLostIndication()
{
    Debug::Instance()->printf("VideoEncoderVPX(%p)::PacketLostIndication", this);
}

// Keeps the packet range of a key frame for RtpNackMessage. All fields are big-endian and the last
// number precedes the first: final bytes 00 64 00 5A mean 90 to 100.
void VideoEncoderVPX::KeyFrameSequences(const uint8_t r[8])
{
    uint32_t len = (uint32_t)r[0] << 24 | (uint32_t)r[1] << 16 | (uint32_t)r[2] << 8 | r[3];
    keyLast = (uint16_t)(r[4] << 8 | r[5]);
    keyFirst = (uint16_t)(r[6] << 8 | r[7]);
    if (log)
        log->Log(LOG_VIDEO, "VideoEncoderVPX(%p)::KeyFrameSequences len=%d %d -> %d", this, (int)len, keyFirst,
                 keyLast);
}

// Asks for a key frame when a reported packet lies in the stored range. Bit i of the mask stands
// for packet id + i + 1: with the range 90 to 100, id 88 is outside, but mask 2 adds packet 90 and
// triggers the request.
void VideoEncoderVPX::RtpNackMessage(const uint8_t e[4])
{
    uint16_t id = (uint16_t)(e[0] << 8 | e[1]);
    uint16_t mask = (uint16_t)(e[2] << 8 | e[3]);
    if (log)
        log->Log(LOG_VIDEO, "VideoEncoderVPX(%p)::RtpNackMessage seq=%d bitmask=%x (%d -> %d)", this, id, mask,
                 keyFirst, keyLast);
    if (keyFirst == keyLast) return;
    // Sequence numbers wrap: the range and every packet are taken modulo 2^16.
    uint16_t span = (uint16_t)(keyLast - keyFirst);
    // For the range 65530 to 5 the span is 11; packet 2 lies 8 after the start and is inside,
    // packet 6 lies 12 after it and is outside.
    auto inRange = [&](uint16_t p) { return (uint16_t)(p - keyFirst) <= span; };
    bool concerns = inRange(id);
    for (int i = 0; i < 16 && !concerns; i++)
        if (mask & (1u << i)) concerns = inRange((uint16_t)(id + i + 1));
    if (concerns) FullIntraRequest();
}

void VideoEncoderVPX::HistoryAdd(int size, uint32_t timestamp)
{
    historySize[historyIndex] = (uint32_t)size;
    // The first entry has no predecessor and counts as taking no time.
    historyDelta[historyIndex] = historyHasTimestamp ? timestamp - historyTimestamp : 0;
    historyTimestamp = timestamp;
    historyHasTimestamp = true;
    historyIndex = (historyIndex + 1) % HISTORY;
}

// True when the output is over budget both lately and over the whole ring. The arithmetic takes
// timestamp steps as milliseconds. At 700 kbit, byteRate is 87500, so the recent entries must
// exceed 131250 bytes; 400000 bytes over 2000 ms in the whole ring is 1600 kbit/s, above the 1250
// limit.
bool VideoEncoderVPX::SkipTest() const
{
    uint64_t recent = 0, recentTime = 0;
    for (int n = 0, i = historyIndex; n < HISTORY && recentTime < 1000; n++) {
        // historyIndex is the next slot to write, so the first step back lands on the newest
        // entry. Adding HISTORY keeps the index from going negative.
        i = (i + HISTORY - 1) % HISTORY;
        recent += historySize[i];
        recentTime += historyDelta[i];
    }
    uint64_t total = 0, totalTime = 0;
    for (int i = 0; i < HISTORY; i++) {
        total += historySize[i];
        totalTime += historyDelta[i];
    }
    // Without elapsed time the rate counts as 0, which avoids dividing by zero and means no
    // skipping.
    uint64_t longRun = totalTime ? 8 * total / totalTime : 0;
    return (double)recent > 1.5 * (double)byteRate && longRun > 1250;
}

void VideoEncoderVPX::EncodeSample(const uint8_t* frame, int length, uint32_t timestamp, int duration,
                                   const VideoSampleFormat& f)
{
    if (closed) return;
    if (!frame) {
        if (forceKeyFrame) {
            forceKeyFrame = false;
            KeyFrameRequestCount++;
        }
        return;
    }
    // One kbit is 125 bytes, so this is bytes per second.
    byteRate = (int64_t)f.bitrateKbit * 125;
    int flags = 0;
    if (!appSharing) {
        if (forceKeyFrame) {
            flags = TRANSCODE_KEY_FRAME;
            KeyFrameRequestCount++;
            forceKeyFrame = false;
        }
    }
    else {
        if (SkipTest()) {
            // A skipped picture is recorded with size 0 so that time advances and the averages
            // fall; otherwise the same history would keep causing skips. A pending key frame
            // request stays set for a later picture.
            HistoryAdd(0, timestamp);
            return;
        }
        flags = reference ? TRANSCODE_REFERENCE : 0;
        // The quality timer clears this for one picture only; later ones carry the reference flag
        // again.
        reference = true;
        if (forceKeyFrame) {
            KeyFrameRequestCount++;
            flags |= TRANSCODE_KEY_FRAME;
            Debug::Instance()->printf("VideoEncoderVPX(%p)::EncodeSample keyframe flags=%d last=%d q=%d,%d", this,
                                      flags, lastKeyFrameSize, qmin, qmax);
            forceKeyFrame = false;
            // Bounds after a forced key frame follow the size of the last one.
            int s = lastKeyFrameSize;
            if (s <= 49999) {
                if (qmin > 42) qmin = 42, qmax = 50;
            }
            else if (s <= 59999) {
                // These branches only lower the bounds: after a 55000-byte key frame, qmin 50
                // becomes 47 with qmax 53, while qmin 12 leaves both alone.
                if (qmin > 47) qmin = 47, qmax = 53;
            }
            else if (s <= 69999) {
                if (qmin > 50) qmin = 50, qmax = 57;
            }
            else if (s <= 79999) {
                if (qmin > 54) qmin = 54, qmax = 61;
            }
            else if (s > 80000) {
                qmin = 60, qmax = 63;
            }
            // Every forced key frame starts the quality steps again from the first row, also one
            // that a later row asked for.
            qualityInterval = QUALITY_FIRST_INTERVAL_MS;
            qualityTimer.Start(qualityInterval);
        }
    }
    flags |= qmin << TRANSCODE_QMIN_SHIFT | qmax << TRANSCODE_QMAX_SHIFT |
             (int)((uint32_t)f.bitrateKbit << TRANSCODE_BITRATE_SHIFT);
    transcoder->Transcode(frame, length, timestamp, duration, 0, f.width, f.height, f.stride, flags);
}

// The current interval selects the row, and the row names the next wait. After a forced key frame
// the first row applies at 5000 ms and the second 7500 ms later, at 12500 ms, unless another
// forced key frame restarts the sequence.
void VideoEncoderVPX::TimerOnTimeout(VideoEncoderQualityTimer*, ITimer*)
{
    struct Step {
        unsigned interval;
        int qmin, qmax;
        bool key;
        unsigned next;   // 0: the timer stops
    };
    // After a forced key frame the quality is raised step by step while the
    // screen stays still; the later steps refresh it with key frames.
    static const Step steps[] = {{5000, 50, 60, false, 7500},  {7500, 40, 55, false, 10000},
                                 {10000, 25, 50, true, 12500}, {12500, 15, 45, true, 15000},
                                 {15000, 20, 40, true, 17500}, {17500, 20, 30, true, 0}};
    for (const Step& s : steps) {
        if (s.interval != qualityInterval) continue;
        qmin = s.qmin;
        qmax = s.qmax;
        // The next picture goes out without the reference flag.
        reference = false;
        if (s.key) forceKeyFrame = true;
        if (s.next) {
            qualityInterval = s.next;
            qualityTimer.Start(qualityInterval);
        }
        return;
    }
    qualityInterval += 2500;
    qualityTimer.Start(qualityInterval);
}

void VideoEncoderVPX::Close()
{
    if (SharingEncoder.encoder == this) SharingEncoder = SharingEncoderLink();
    if (closed) return;
    closed = true;
    transcoder->Close();
}

// In sharing mode each result feeds the control loop: key frame sizes choose the bounds after the
// next forced key frame, and all sizes enter the history for SkipTest.
void VideoEncoderVPX::TranscodeResult(IMediaTranscoder*, const uint8_t* data, int length, uint32_t timestamp,
                                      int duration, int16_t, int, int, int, int flags)
{
    if (appSharing) {
        if (flags & TRANSCODE_KEY_FRAME) {
            Debug::Instance()->printf("VideoEncoderVP8(%p)::EncodeSample (%s) len=%d q=%d,%d", this, "KEYFRAME!",
                                      length, qmin, qmax);
            lastKeyFrameSize = length;
        }
        HistoryAdd(length, timestamp);
        // Small frames leave room for finer quantizers, one step per frame down to 40 and 52. From
        // 50 and 57, five such frames give 45 and 52; then only qmin goes on falling.
        if (length <= 1999) {
            if (qmin >= 41) qmin--;
            if (qmax >= 53) qmax--;
        }
    }
    user->EncodeResult(this, data, length, timestamp, duration);
}

void VideoEncoderVPX::TranscoderCloseComplete(IMediaTranscoder* t)
{
    // Same order as in the H.264 class: the transcoder is gone before the user hears of it and may
    // delete this object.
    delete t;
    transcoder = nullptr;
    user->MediaEncoderCloseResult(this);
}
