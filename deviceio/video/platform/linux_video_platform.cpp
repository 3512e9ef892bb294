/*
 * Carries requests from the loop thread to the worker and results back. A frame to transcode is
 * checked and copied on the loop thread and coded by its id's session on the worker; the result
 * returns through TranscodingResult and Post to IoExec, which runs it on the loop. Camera requests
 * record what is wanted, and ConfigureVideoSessions then queues a stop or start for each camera.
 * Much rests on the worker's order: a session's Start runs before its coding and its Stop after
 * it. Captured pictures bypass the worker: CaptureFrame fills a ring buffer and posts it.
 */
#include "deviceio/video/platform/linux_video_platform.h"

#include <cstdio>
#include <cstring>

#include "deviceio/video/video_format.h"
#include "runtime/debug.h"

#define SHELL_LOG(...) Debug::Instance()->printf(__VA_ARGS__)

// Gives a result without a buffer a non-null address, which keeps it apart from the confirmation
// of an ended session, where the bytes are null.
static const uint8_t emptyResult = 0;

// The constructing thread is taken as the loop thread, so the object must be created there; Post
// chooses its scheduling call by this id.
LinuxVideoPlatform::LinuxVideoPlatform(IIoMux* iomux) : iomux(iomux), loopThread(std::this_thread::get_id())
{
    video_platform_install(this);
}

LinuxVideoPlatform::~LinuxVideoPlatform()
{
    if (video_platform() == this) video_platform_install(nullptr);
    // Sessions are stopped on the worker, behind the coding already queued for them. Sync must
    // come before CancelSetExec, because tasks still running can post events and schedule this
    // item again. Events left over are dropped without being run.
    for (auto& s : sessions) {
        if (!s) continue;
        std::shared_ptr<TranscodingSession> old = std::move(s);
        queue.Async([old] { old->Stop(); });
    }
    queue.Sync();
    iomux->CancelSetExec(this);
    std::lock_guard<std::mutex> lock(eventsMutex);
    events.clear();
}

// Events reach the loop in the order posted, from any thread.
void LinuxVideoPlatform::Post(std::function<void()> event)
{
    {
        std::lock_guard<std::mutex> lock(eventsMutex);
        events.push_back(std::move(event));
    }
    // The event is in the list before the item is scheduled. The other way round, the loop could
    // find the list empty and leave the event waiting for the next post.
    if (std::this_thread::get_id() == loopThread)
        iomux->SetExec(this, nullptr);
    else
        iomux->SetExecLocked(this, nullptr);
}

// Runs every event waiting: posts from other threads may be merged into one
// run of this item.
void LinuxVideoPlatform::IoExec(void*)
{
    for (;;) {
        std::function<void()> event;
        {
            std::lock_guard<std::mutex> lock(eventsMutex);
            if (events.empty()) return;
            event = std::move(events.front());
            events.pop_front();
        }
        // Runs with the mutex released, since a handler may call back into the platform and Post
        // takes the same mutex.
        event();
    }
}

// ---- transcoding ----

void LinuxVideoPlatform::TranscodingResult(int id, uint32_t timestamp, int duration, int16_t sequenceDiff,
                                           std::shared_ptr<TranscodeResultBuffer> buffer, int length, int width,
                                           int height, int stride, int flags)
{
    // Marked before posting: the loop may handle the event at once, and a mark set after that
    // would never be cleared. The event's shared pointer keeps the bytes alive even if the session
    // has gone by then.
    if (buffer) buffer->held.store(true, std::memory_order_release);
    Post([=] {
        const uint8_t* bytes = buffer ? buffer->bytes.data() : &emptyResult;
        video_transcode_result(id, timestamp, duration, sequenceDiff, 0, length, bytes, width, height, stride, flags);
        if (buffer) buffer->held.store(false, std::memory_order_release);
    });
}

void LinuxVideoPlatform::VideoTranscode(int id, int timestamp, int duration, int sequenceDiff, const uint8_t* frame,
                                        int length, int width, int height, int stride, int flags, int sourceCode,
                                        int targetCode)
{
    if (id < 0 || id >= VIDEO_TRANSCODERS) return;
    std::shared_ptr<TranscodingSession>& slot = sessions[id];
    // A null frame ends the id's session and is confirmed even if there was none. A real frame
    // arriving while inactive also drops the session, but without a confirmation.
    if (!frame || !active) {
        if (slot) {
            std::shared_ptr<TranscodingSession> old = std::move(slot);
            queue.Async([old] { old->Stop(); });
        }
        // Through the queue, so that the confirmation follows every result
        // of the session and none reaches the id's next holder.
        if (!frame) queue.Async([this, id] { Post([id] { video_transcode_result(id, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, 0); }); });
        return;
    }
    if (length < 0) return;
    // The session is created by the first frame for its id. Start is queued ahead of that frame's
    // coding, so it has run by the time the coder is used.
    if (!slot) {
        slot = std::make_shared<TranscodingSession>(id, this);
        std::shared_ptr<TranscodingSession> s = slot;
        queue.Async([s] { s->Start(); });
    }
    std::shared_ptr<TranscodingSession> s = slot;
    uint32_t ts = (uint32_t)timestamp;
    int16_t diff = (int16_t)sequenceDiff;
    if (sourceCode == TRANSCODE_CODE_VP8 || sourceCode == TRANSCODE_CODE_H264) {
        bool vp8 = sourceCode == TRANSCODE_CODE_VP8;
        if (s->queuedDecodes.load() >= TRANSCODE_MAX_DECODES) {
            // Decoding is behind: the frame counts as lost, without its bytes.
            queue.Async([s, vp8, ts, duration] {
                if (vp8)
                    s->VpxDecode(nullptr, 0, ts, duration, 0);
                else
                    s->H264Decode(nullptr, 0, ts, duration, 0);
            });
            return;
        }
        // Raised here and lowered on the worker after the decode, so it counts the waiting frames
        // and the one in work. Frames reported as lost are not counted, but they take their place
        // in the queue so that the decoder sees the gap in order.
        s->queuedDecodes++;
        // The worker reads the frame after this call has returned, so it gets its own copy.
        std::vector<uint8_t> bytes(frame, frame + length);
        queue.Async([s, vp8, bytes = std::move(bytes), ts, duration, diff] {
            if (vp8)
                s->VpxDecode(bytes.data(), bytes.size(), ts, duration, diff);
            else
                s->H264Decode(bytes.data(), bytes.size(), ts, duration, diff);
            s->queuedDecodes--;
        });
        return;
    }
    // A raw frame must hold its whole geometry.
    if (width <= 0 || height <= 0 || stride < width || (int64_t)width * height > VIDEO_MAX_PIXELS ||
        (int64_t)length < (int64_t)stride * height * 3 / 2)
        return;
    // From here the planes lie within the copied bytes: 640x480 with stride 640 needs 640 * 480 *
    // 3 / 2 = 460800. The check is made in 64 bits so that a large stride cannot overflow it.
    s->encoderReq++;
    std::vector<uint8_t> bytes(frame, frame + length);
    // When the task runs, the difference between the two counters is this frame plus those queued
    // behind it. The test is therefore made here and not when queueing, and under load the newest
    // frames are the ones encoded.
    queue.Async([s, bytes = std::move(bytes), ts, duration, diff, width, height, stride, flags, targetCode] {
        // Behind: the oldest frames are skipped until at most 3 are waiting.
        if (s->encoderReq.load() - s->encoderAck.load() <= TRANSCODE_MAX_ENCODES) {
            if (targetCode == TRANSCODE_CODE_H264)
                s->EncodeH264(bytes.data(), bytes.size(), ts, duration, diff, width, height, stride, flags);
            else
                s->EncodeVPX(bytes.data(), bytes.size(), ts, duration, diff, width, height, stride, flags);
        }
        // Skipped frames are acknowledged too; otherwise the difference would stay high and later
        // frames would be skipped for good.
        s->encoderAck++;
    });
}

// The flag is set first because ConfigureVideoSessions reads it. Going active again restarts
// cameras whose startFlag is still set, while a transcoding session comes back with its next
// frame.
void LinuxVideoPlatform::SetActive(bool on)
{
    active = on;
    if (!on) {
        for (auto& slot : sessions) {
            if (!slot) continue;
            std::shared_ptr<TranscodingSession> old = std::move(slot);
            queue.Async([old] { old->Stop(); });
        }
    }
    ConfigureVideoSessions();
}

// ---- cameras ----

void LinuxVideoPlatform::AddCamera(const SyntheticCamera& camera) { cameras.push_back(camera); }

const SyntheticCamera* LinuxVideoPlatform::Find(const std::string& id) const
{
    for (const SyntheticCamera& c : cameras)
        if (c.id == id) return &c;
    return nullptr;
}

ActiveCamera* LinuxVideoPlatform::Camera(const std::string& id)
{
    for (auto& c : activeCameras)
        if (c->uniqueID == id) return c.get();
    return nullptr;
}

void LinuxVideoPlatform::DetectWebcams(const char* context)
{
    std::string ctx = context ? context : "";
    // Front cameras are announced before the others. The closing result is posted last and so
    // arrives after all of them. Strings are copied into the events, as the caller's context may
    // be gone when they run.
    for (int front = 1; front >= 0; front--)
        for (const SyntheticCamera& c : cameras)
            if (c.front == (front == 1))
                Post([id = c.id, name = c.name, front, ctx] { webcam_added(id.c_str(), front == 1, 0, ctx.c_str(), name.c_str()); });
    Post([ctx] { webcam_query_result(ctx.c_str()); });
}

void LinuxVideoPlatform::StartWebcam(const char* cameraId, const char* context, int width, int height, bool hd)
{
    std::string id = cameraId ? cameraId : "";
    ActiveCamera* c = Camera(id);
    if (!c) {
        // Entries are held by pointer and are not removed on stop, so the raw pointers given to
        // worker tasks stay valid when the vector grows.
        activeCameras.push_back(std::make_unique<ActiveCamera>());
        c = activeCameras.back().get();
        c->uniqueID = id;
    }
    c->context = context ? context : "";
    c->preferredWidth = width;
    c->preferredHeight = height;
    c->hdVideo = hd;
    c->startFlag = true;
    ConfigureVideoSessions();
}

void LinuxVideoPlatform::StopWebcam(const char* cameraId)
{
    ActiveCamera* c = Camera(cameraId ? cameraId : "");
    if (!c) return;
    c->startFlag = false;
    ConfigureVideoSessions();
}

// Capture delivers raw pictures; a key frame is the encoder's business.
void LinuxVideoPlatform::WebcamFullIntraRequest(const char*) {}

void LinuxVideoPlatform::SetOrientation(int o)
{
    orientation = o;
    ConfigureVideoSessions();
}

void LinuxVideoPlatform::BlankCameras(bool blank)
{
    camerasBlanked = blank;
    ConfigureVideoSessions();
}

void LinuxVideoPlatform::RaiseWebcamRemoved(const std::string& id)
{
    Post([id] { webcam_removed(id.c_str()); });
}

void LinuxVideoPlatform::RaiseWebcamFailed(const std::string& id, const std::string& context)
{
    Post([id, context] { webcam_failed(id.c_str(), context.c_str()); });
}

// Can be called after any change, because both tasks tolerate repetition: stopping a stopped
// camera changes nothing, and starting a running one returns at once. Blanking stops front cameras
// only; a back camera keeps running.
void LinuxVideoPlatform::ConfigureVideoSessions()
{
    for (auto& owned : activeCameras) {
        ActiveCamera* c = owned.get();
        const SyntheticCamera* info = Find(c->uniqueID);
        bool front = info && info->front;
        if (!c->startFlag || !active || (camerasBlanked && front)) {
            queue.Async([this, c] { StopCamera(c); });
            continue;
        }
        int rotation = camera_display_orientation(orientation, front);
        // A running camera ignores StartCamera, so a new rotation needs a stop first. Turning a
        // back camera from portrait to landscape left changes 270 to 0 and queues stop, then
        // start.
        if (rotation != c->nextRotation) {
            c->nextRotation = rotation;
            queue.Async([this, c] { StopCamera(c); });
        }
        queue.Async([this, c] { StartCamera(c); });
    }
}

void LinuxVideoPlatform::StartCamera(ActiveCamera* c)
{
    std::lock_guard<std::mutex> lock(c->mutex);
    // A camera already running keeps its format and rotation until it is stopped.
    if (c->running) return;
    const SyntheticCamera* info = Find(c->uniqueID);
    if (!info || info->formats.empty()) {
        SHELL_LOG("Could not create video device input: %s", c->uniqueID.c_str());
        return;
    }
    c->rotation = c->nextRotation;
    int target = capture_target_width(c->preferredWidth, c->hdVideo, c->rotation);
    bool accepted[4] = {};
    // A preset counts as accepted when some format is at least as large in both directions. A
    // camera with just 1280x720 accepts the first three presets and not 1920x1080.
    for (int i = 0; i < 4; i++)
        for (const CameraFormat& f : info->formats)
            if (f.width >= captureSessionPresets[i].width && f.height >= captureSessionPresets[i].height)
                accepted[i] = true;
    int preset = capture_choose_preset(accepted, c->rotation, target);
    int dim = 0;
    if (preset >= 0) {
        const CaptureSessionPreset& p = captureSessionPresets[preset];
        dim = (c->rotation == 90 || c->rotation == 270) ? p.height : p.width;
        SHELL_LOG("CaptureSessionPreset %d %d %d %d %dx%d", c->rotation, c->preferredWidth, target, dim, p.width,
                  p.height);
    }
    // Without a preferred width the preset's size decides, and with no preset accepted dim is 0,
    // which picks the smallest format. The index cannot be -1 here, since an empty format list has
    // already returned. At rotation 270 without HD or a preferred width, the target is 480, the
    // preset 640x480 and dim 480.
    int format = capture_choose_format(info->formats, c->rotation, c->preferredWidth ? c->preferredWidth : dim);
    const CameraFormat& f = info->formats[(size_t)format];
    c->fps = capture_frame_rate(f.ranges);
    c->sourceWidth = f.width;
    c->sourceHeight = f.height;
    SHELL_LOG("Camera parameters {width=%d, height=%d, frameRate=%d,%d,%d/%ld, image-format=%s, rotation=%d}",
              f.width, f.height, c->fps, c->fps, 1, (long)c->fps, "kCVPixelFormatType_420YpCbCr8PlanarFullRange",
              c->rotation);
    // Buffers still with the core survive the clearing through the shared pointer in their event.
    // The frame counter and time stamps are not reset, so the first delta after a restart spans
    // the pause.
    c->processBuffers.clear();
    c->processUsedPos = 0;
    c->running = true;
}

// Lowering the flag is enough: CaptureFrame tests it under the same mutex. The buffers stay until
// the next start.
void LinuxVideoPlatform::StopCamera(ActiveCamera* c)
{
    std::lock_guard<std::mutex> lock(c->mutex);
    c->running = false;
}

bool LinuxVideoPlatform::CaptureFrame(const std::string& id, int64_t value, int32_t timescale)
{
    ActiveCamera* c = Camera(id);
    if (!c || timescale <= 0) return false;
    std::lock_guard<std::mutex> lock(c->mutex);
    if (!c->running) return false;
    // The slot to use next is the oldest one. If it is still held, the picture is dropped and
    // neither the position nor the time stamps move, so the next delta covers the gap.
    unsigned pos = c->processUsedPos;
    if (pos < c->processBuffers.size() && c->processBuffers[pos]->held) {
        SHELL_LOG("CaptureOutput:no process buffer");
        return false;
    }
    // The size is worked out as seen after turning. A 640x480 source at 270 degrees with no
    // preferred size counts as 480x640 and gives 448x252.
    bool rotated = c->rotation == 90 || c->rotation == 270;
    int ws = rotated ? c->sourceHeight : c->sourceWidth;
    int hs = rotated ? c->sourceWidth : c->sourceHeight;
    int w = 0, h = 0;
    capture_output_size(ws, hs, c->preferredWidth, c->preferredHeight, c->rotation, &w, &h);
    if (w < 2 || h < 2) return false;

    // The ring grows on demand: a new buffer is added while the position is at the end, and the
    // wrap at CAPTURE_RING stops the growth.
    if (pos >= c->processBuffers.size()) c->processBuffers.push_back(std::make_shared<CaptureBuffer>());
    std::shared_ptr<CaptureBuffer> b = c->processBuffers[pos];
    c->processUsedPos = (pos + 1) % CAPTURE_RING;
    int rowBytes = (w + 63) & ~63;
    // The memory can be replaced because the slot is not held, so no waiting event points into it.
    // With an unchanged size it is reused as it is.
    if (b->width != w || b->height != h) {
        size_t size = 64 + (size_t)rowBytes * h + 2 * (size_t)(rowBytes / 2) * (h / 2) + 16;
        b->memory.assign(size + 64, 0);
        b->width = w;
        b->height = h;
        b->rowBytes = rowBytes;
        // 64-byte aligned, behind the 64-byte planar description.
        uintptr_t base = (uintptr_t)b->memory.data();
        // Computed after assign, which may move the memory. Rounding adds at most 63 bytes and the
        // description 64, so the offset is at most 127; the allocation has 128 bytes beyond the
        // planes and the 16-byte tail, so both still fit.
        b->yOffset = (size_t)(((base + 63) & ~(uintptr_t)63) - base) + 64;
    }
    uint8_t* y = b->memory.data() + b->yOffset;
    uint8_t* u = y + (size_t)rowBytes * h;
    uint8_t* v = u + (size_t)(rowBytes / 2) * (h / 2);
    // Covers the three planes without description or tail: 640x360 gives 230400 + 2 * 57600 =
    // 345600 bytes.
    size_t length = (size_t)(v + (size_t)(rowBytes / 2) * (h / 2) - y);

    if (c->blankOut) {
        memset(y, 0, (size_t)rowBytes * h);
        memset(u, 128, (size_t)(rowBytes / 2) * (h / 2) * 2);
    }
    else {
        // The synthetic picture: a diagonal pattern moving with every frame.
        int sw = c->sourceWidth, sh = c->sourceHeight;
        std::vector<uint8_t> src((size_t)sw * sh + 2 * (size_t)(sw / 2) * (sh / 2));
        unsigned t = c->frameCounter;
        // The mask keeps luma within 16 to 143 and, below, chroma within 64 to 191. Wrapping of
        // the unsigned counter does no harm, as only the low seven bits count.
        for (int yy = 0; yy < sh; yy++)
            for (int xx = 0; xx < sw; xx++) src[(size_t)yy * sw + xx] = (uint8_t)(16 + ((xx + 2 * yy + 8 * t) & 0x7F));
        uint8_t* su = src.data() + (size_t)sw * sh;
        uint8_t* sv = su + (size_t)(sw / 2) * (sh / 2);
        for (int yy = 0; yy < sh / 2; yy++)
            for (int xx = 0; xx < sw / 2; xx++) {
                su[(size_t)yy * (sw / 2) + xx] = (uint8_t)(64 + ((xx + 4 * t) & 0x7F));
                sv[(size_t)yy * (sw / 2) + xx] = (uint8_t)(64 + ((yy + 4 * t) & 0x7F));
            }
        PlanarPicture s{{src.data(), su, sv}, {sw, sw / 2, sw / 2}, sw, sh};
        PlanarPicture d{{y, u, v}, {rowBytes, rowBytes / 2, rowBytes / 2}, w, h};
        capture_copy(d, s, c->rotation);
    }
    c->frameCounter++;

    // Multiplying before dividing keeps the fraction: a step of 1001 at timescale 30000 gives 3003
    // ticks, snapped to 3000. The previous value is subtracted unconverted, so a camera's calls
    // must all use the same timescale.
    int64_t delta = capture_rtp_delta((value - c->presentationTimestamp) * 90000 / timescale);
    c->rtpTimestamp += (uint32_t)delta;
    c->presentationTimestamp = value;

    // Set before posting and cleared once webcam_sample has returned, so the slot is not redrawn
    // while its picture is in use. The event holds b because y points into its memory.
    b->held = true;
    uint32_t ts = c->rtpTimestamp;
    Post([b, id, ts, y, length, w, h, rowBytes] {
        webcam_sample(id.c_str(), ts, (int)length, y, w, h, rowBytes, VIDEO_PIXEL_I420);
        b->held = false;
    });
    return true;
}
