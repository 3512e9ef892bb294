/*
 * Feeds pictures from synthetic cameras to the core as events and runs the core's video
 * transcoding. The main loop keeps the camera records and the session list; starting, stopping,
 * decoding and encoding go through the work queue, and its results return to the loop through
 * Post() and IoExec(). StartWebcam() and StopWebcam() only note what is wanted, and
 * ConfigureVideoSessions() turns that into capture steps. Picture buffers are lent to the core
 * without copying: a held flag bars reuse until the event data is released.
 */
#include "shell/camera_bridge.h"

#include <cstdlib>
#include <cstring>

#include "bridge/ios_data.h"
#include "bridge/ios_event.h"
#include "bridge/ios_tables.h"
#include "deviceio/video/video_format.h"
#include "runtime/debug.h"

namespace {

std::string utf8(const IosString& s)
{
    return s ? ios_utf8(*s) : std::string();
}

// Context of a result buffer lent to the core: the buffer goes back to the
// session's ring when the core has handled the call.
void release_result(void* context, void*)
{
    // The context is a heap-allocated shared_ptr, so the buffer outlives its session if the core
    // still holds it. The flag has to be cleared before the delete, which may drop the last
    // reference.
    auto* buffer = static_cast<std::shared_ptr<TranscodeResultBuffer>*>(context);
    (*buffer)->held.store(false, std::memory_order_release);
    delete buffer;
}

void release_frame(void* context, void*)
{
    // The release store pairs with the acquire load in CaptureFrame(): the core's reads of the
    // picture are over before the ring writes a new one into the same memory.
    auto* buffer = static_cast<std::shared_ptr<BridgeFrameBuffer>*>(context);
    (*buffer)->held.store(false, std::memory_order_release);
    delete buffer;
}

}  // namespace

// The constructing thread is taken as the main loop's thread; Post() compares against it to choose
// how it wakes the loop.
CameraBridge::CameraBridge(PhoneIosState& state) : state(state), loopThread(std::this_thread::get_id()) {}

CameraBridge::~CameraBridge()
{
    for (Session& s : transcodingSessions) {
        // Each queued step owns its session through the shared_ptr, so clearing the list below
        // does not destroy a transcoder that still has work waiting.
        std::shared_ptr<TranscodingSession> t = s.transcoder;
        queue.Async([t] { t->Stop(); });
    }
    transcodingSessions.clear();
    for (auto& c : activeCameras) {
        BridgeCamera* camera = c.get();
        queue.Async([this, camera] { StopCapture(camera); });
    }
    // The queued steps use this object and raw camera pointers, so they must all have run before
    // any member goes away.
    queue.Sync();
    // Comes after the Sync, because steps on the queue may still call Post() and ask for another
    // IoExec(). The answers left over are dropped unrun.
    if (state.iomux) state.iomux->CancelSetExec(this);
    std::lock_guard<std::mutex> g(answersMutex);
    answers.clear();
}

// Answers reach the main loop in the order posted, from any thread.
void CameraBridge::Post(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> g(answersMutex);
        answers.push_back(std::move(work));
    }
    // SetExec is for the loop's own thread; any other thread must take the locked variant.
    if (std::this_thread::get_id() == loopThread) state.iomux->SetExec(this, nullptr);
    else state.iomux->SetExecLocked(this, nullptr);
}

void CameraBridge::IoExec(void*)
{
    for (;;) {
        std::function<void()> work;
        {
            // The lock covers only taking the answer out. It is free again while the work runs, so
            // the work may itself call Post(), and what it adds is handled in this same loop.
            std::lock_guard<std::mutex> g(answersMutex);
            if (answers.empty()) return;
            work = std::move(answers.front());
            answers.pop_front();
        }
        work();
    }
}

void CameraBridge::Named(const char16_t* name, const char16_t* value)
{
    if (state.ios_event) state.ios_event->enqueue(IOS_EVENT_PROPERTY, {name, value});
}

// ---- cameras ----

void CameraBridge::AddCamera(const SyntheticCamera& camera)
{
    cameras.push_back(camera);
}

const SyntheticCamera* CameraBridge::Find(const std::string& id) const
{
    for (const SyntheticCamera& c : cameras)
        if (c.id == id) return &c;
    return nullptr;
}

bool CameraBridge::CameraFacingFront(const std::string& uniqueID) const
{
    const SyntheticCamera* c = Find(uniqueID);
    return c && c->front;
}

// Finds a camera the core has asked to start at some time, unlike Find(), which searches the
// devices that exist. Null until StartWebcam() has made the record.
BridgeCamera* CameraBridge::Camera(const std::string& uniqueID)
{
    for (auto& c : activeCameras)
        if (c->capture.uniqueID == uniqueID) return c.get();
    return nullptr;
}

void CameraBridge::DetectWebcams(const IosString& context)
{
    if (state.videoPermissionGranted) ReportWebcams(context);
    // Call 8 ends the answer in every case.
    if (!state.ios_event) return;
    if (context) state.ios_event->enqueue(IOS_EVENT_WEBCAM_QUERY_RESULT, {*context});
    else state.ios_event->enqueue(IOS_EVENT_WEBCAM_QUERY_RESULT, {nullptr});
}

void CameraBridge::ReportWebcams(const IosString& context)
{
    if (!state.ios_event) return;
    // Two passes over the list, so that the front cameras are reported before the others whatever
    // order they were added in.
    for (int front = 1; front >= 0; front--) {
        for (const SyntheticCamera& c : cameras) {
            if (c.front != (front == 1)) continue;
            std::u16string id = ios_utf16(c.id.c_str()), name = ios_utf16(c.name.c_str());
            if (context)
                state.ios_event->enqueue(IOS_EVENT_WEBCAM_ADDED, {id, front == 1, 0, *context, name});
            else
                state.ios_event->enqueue(IOS_EVENT_WEBCAM_ADDED, {id, front == 1, 0, nullptr, name});
        }
    }
}

void CameraBridge::StartWebcam(const IosString& cameraId, const IosString& context, int width, int height,
                               bool hdVideo)
{
    std::string id = utf8(cameraId);
    BridgeCamera* c = Camera(id);
    if (!c) {
        // Records are held by unique_ptr, so their addresses stay valid for steps on the queue
        // when the vector grows.
        activeCameras.push_back(std::make_unique<BridgeCamera>());
        c = activeCameras.back().get();
        c->capture.uniqueID = id;
        c->front = CameraFacingFront(id);
        // BlankOutVideo() reaches only cameras that already have a record; one first started while
        // the phone is at the ear must pick up the blanking here.
        if (c->front && state.proximitySensorOn && state.proximityNearby) c->capture.blankOut = true;
        c->previewCoder = state.previewCoder;
        c->webcamCoder = state.webcamCoder;
        // Set here so that UpdateRotation() sees no change, and queues no needless stop, on the
        // first start.
        c->capture.nextRotation = camera_display_orientation(orientation, c->front);
    }
    c->capture.context = utf8(context);
    c->capture.preferredWidth = width;
    c->capture.preferredHeight = height;
    c->capture.hdVideo = hdVideo;
    c->capture.startFlag = true;
    state.webcam_active = true;
    ConfigureVideoSessions();
}

void CameraBridge::StopWebcam(const IosString& cameraId)
{
    BridgeCamera* c = Camera(utf8(cameraId));
    if (!c) return;
    // The record stays in the list, so a later StartWebcam() with the same id reuses it along with
    // its buffers and RTP clock.
    c->capture.startFlag = false;
    bool wanted = false;
    for (auto& other : activeCameras) wanted = wanted || other->capture.startFlag;
    if (!wanted) state.webcam_active = false;
    ConfigureVideoSessions();
}

// Capture delivers raw pictures: the key frame is the encoder's, and the
// request is only counted.
void CameraBridge::WebcamFullIntraRequest(const IosString& cameraId)
{
    if (BridgeCamera* c = Camera(utf8(cameraId))) c->fullIntraRequests++;
}

void CameraBridge::BlankOutVideo(bool blank)
{
    for (auto& c : activeCameras) {
        if (!c->front) continue;
        // CaptureFrame() holds the same mutex for a whole picture, so the flag never changes
        // halfway through one.
        std::lock_guard<std::mutex> lock(c->capture.mutex);
        c->capture.blankOut = blank;
    }
}

void CameraBridge::ChangePreviewCoder(int coder)
{
    for (auto& c : activeCameras) c->previewCoder = coder;
}

void CameraBridge::ChangeWebcamCoder(int coder)
{
    for (auto& c : activeCameras) c->webcamCoder = coder;
}

void CameraBridge::SetOrientation(int o)
{
    // Running cameras are untouched until the next ConfigureVideoSessions() compares rotations.
    orientation = o;
}

// Whether the display's orientation changed since the camera was set up.
bool CameraBridge::UpdateRotation(BridgeCamera* c)
{
    int rotation = camera_display_orientation(orientation, c->front);
    if (rotation == c->capture.nextRotation) return false;
    c->capture.nextRotation = rotation;
    return true;
}

void CameraBridge::ConfigureVideoSessions()
{
    bool near = state.proximitySensorOn && state.proximityNearby;
    bool active = state.didBecomeActive;
    Named(u"PHONE/STOP_FEED_CONTAINERS", near || !active ? u"1" : u"0");
    if (!state.videoPermissionGranted) return;
    for (auto& owned : activeCameras) {
        BridgeCamera* c = owned.get();
        // A camera runs only if it is wanted, the app is active and it is not a front camera under
        // blanking. Stopping one that is not running does nothing, so this may be repeated freely.
        if (!c->capture.startFlag || !active || (state.camerasBlanked && c->front)) {
            queue.Async([this, c] { StopCapture(c); });
            continue;
        }
        // StartCapture() leaves a running camera alone, so without this stop first the new
        // rotation would never take effect.
        if (UpdateRotation(c)) queue.Async([this, c] { StopCapture(c); });
        // The queue gets its own copy of what the main loop may change meanwhile.
        queue.Async([this, c, rotation = c->capture.nextRotation, width = c->capture.preferredWidth] {
            StartCapture(c, rotation, width);
        });
    }
}

void CameraBridge::StartCapture(BridgeCamera* c, int rotation, int preferredWidth)
{
    ActiveCamera& a = c->capture;
    std::lock_guard<std::mutex> lock(a.mutex);
    if (a.running) return;
    const SyntheticCamera* info = Find(a.uniqueID);
    // The camera stays stopped but startFlag remains set, so the next ConfigureVideoSessions()
    // tries again.
    if (!info || info->formats.empty()) {
        debug->printf("Could not create video device input: %s", a.uniqueID.c_str());
        return;
    }
    a.rotation = rotation;
    int format = capture_choose_format(info->formats, rotation, preferredWidth);
    const CameraFormat& f = info->formats[size_t(format)];
    a.fps = capture_frame_rate(f.ranges);
    a.sourceWidth = f.width;
    a.sourceHeight = f.height;
    a.running = true;
    debug->printf("camera %s started %dx%d", a.uniqueID.c_str(), f.width, f.height);
}

void CameraBridge::StopCapture(BridgeCamera* c)
{
    std::lock_guard<std::mutex> lock(c->capture.mutex);
    if (!c->capture.running) return;
    c->capture.running = false;
    debug->printf("camera %s stopped", c->capture.uniqueID.c_str());
}

bool CameraBridge::CaptureFrame(const std::string& id, int64_t value, int32_t timescale)
{
    BridgeCamera* c = Camera(id);
    if (!c || timescale <= 0 || !state.ios_event) return false;
    ActiveCamera& a = c->capture;
    std::lock_guard<std::mutex> lock(a.mutex);
    if (!a.running) return false;
    unsigned pos = c->bufferPos;
    // The oldest buffer of the ring is still with the core, so this picture is dropped. Neither
    // the position nor the timestamps move on, and the next picture's RTP step spans the gap.
    if (pos < c->buffers.size() && c->buffers[pos]->held.load(std::memory_order_acquire)) {
        debug->printf("CaptureOutput:no process buffer");
        return false;
    }
    // A quarter turn swaps the sides: a 1280x720 source at 90 degrees is sized as 720x1280.
    bool rotated = a.rotation == 90 || a.rotation == 270;
    int ws = rotated ? a.sourceHeight : a.sourceWidth;
    int hs = rotated ? a.sourceWidth : a.sourceHeight;
    int w = 0, h = 0;
    capture_output_size(ws, hs, a.preferredWidth, a.preferredHeight, a.rotation, &w, &h);
    if (w < 2 || h < 2) return false;

    // The ring is filled on demand: a buffer is made the first time its position comes up, until
    // CAPTURE_RING exist.
    if (pos >= c->buffers.size()) c->buffers.push_back(std::make_shared<BridgeFrameBuffer>());
    std::shared_ptr<BridgeFrameBuffer> b = c->buffers[pos];
    c->bufferPos = (pos + 1) % CAPTURE_RING;
    // Rows are padded to a multiple of 64 bytes: a width of 360 gives (360 + 63) & ~63 = 384, and
    // chroma rows of 192.
    int rowBytes = (w + 63) & ~63;
    if (b->width != w || b->height != h) {
        // For 360x640 this is 384 * 640 + 2 * 192 * 320 = 368640 bytes. The extra 64 leave room to
        // move the start to a 64-byte boundary.
        size_t size = (size_t)rowBytes * h + 2 * (size_t)(rowBytes / 2) * (h / 2);
        b->memory.assign(size + 64, 0);
        b->width = w;
        b->height = h;
        b->rowBytes = rowBytes;
        uintptr_t base = (uintptr_t)b->memory.data();
        // The vector's memory may start anywhere, so the offset is worked out anew after each
        // assign. An address 16 past a boundary gives 48.
        b->yOffset = (size_t)(((base + 63) & ~(uintptr_t)63) - base);
    }
    uint8_t* y = b->memory.data() + b->yOffset;
    uint8_t* u = y + (size_t)rowBytes * h;
    uint8_t* v = u + (size_t)(rowBytes / 2) * (h / 2);
    size_t length = (size_t)(v + (size_t)(rowBytes / 2) * (h / 2) - y);
    if (a.blankOut) {
        memset(y, 0, (size_t)rowBytes * h);
        // One call clears both chroma planes, since v follows u directly; 128 is neutral chroma,
        // so the picture is black.
        memset(u, 128, (size_t)(rowBytes / 2) * (h / 2) * 2);
    }
    else {
        // The synthetic picture: a diagonal pattern moving with every frame.
        int sw = a.sourceWidth, sh = a.sourceHeight;
        std::vector<uint8_t> src((size_t)sw * sh + 2 * (size_t)(sw / 2) * (sh / 2));
        unsigned t = a.frameCounter;
        for (int yy = 0; yy < sh; yy++)
            for (int xx = 0; xx < sw; xx++) src[(size_t)yy * sw + xx] = (uint8_t)(16 + ((xx + 2 * yy + 8 * t) & 0x7F));
        uint8_t* su = src.data() + (size_t)sw * sh;
        uint8_t* sv = su + (size_t)(sw / 2) * (sh / 2);
        for (int yy = 0; yy < sh / 2; yy++)
            for (int xx = 0; xx < sw / 2; xx++) {
                su[(size_t)yy * (sw / 2) + xx] = (uint8_t)(64 + ((xx + 4 * t) & 0x7F));
                sv[(size_t)yy * (sw / 2) + xx] = (uint8_t)(64 + ((yy + 4 * t) & 0x7F));
            }
        PlanarPicture sp{{src.data(), su, sv}, {sw, sw / 2, sw / 2}, sw, sh};
        PlanarPicture dp{{y, u, v}, {rowBytes, rowBytes / 2, rowBytes / 2}, w, h};
        capture_copy(dp, sp, a.rotation);
    }
    a.frameCounter++;
    // RTP video time counts 90000 per second: 20 ticks at a timescale of 600 are 20 * 90000 / 600
    // = 3000, before capture_rtp_delta() has its say.
    int64_t delta = capture_rtp_delta((value - a.presentationTimestamp) * 90000 / timescale);
    a.rtpTimestamp += (uint32_t)delta;
    a.presentationTimestamp = value;

    // Must be set before the event is queued; otherwise a quick release could come first and the
    // buffer would stay marked as held.
    b->held.store(true, std::memory_order_release);
    IosData* data = IosData::Wrap(b->memory.data(), b->memory.size(), release_frame,
                                  new std::shared_ptr<BridgeFrameBuffer>(b));
    // The core gets the whole memory block, with yOffset and length to find the planes inside it.
    state.ios_event->enqueue(IOS_EVENT_WEBCAM_SAMPLE, {ios_utf16(id.c_str()), int(a.rtpTimestamp), int(b->yOffset),
                                                       int(length), data, w, h, rowBytes, int(VIDEO_PIXEL_I420)});
    data->Release();
    return true;
}

// ---- transcoding ----

std::vector<int> CameraBridge::TranscodingSessions() const
{
    std::vector<int> ids;
    for (const Session& s : transcodingSessions) ids.push_back(s.id);
    return ids;
}

void CameraBridge::DeleteTranscodingSession(int id)
{
    for (auto it = transcodingSessions.begin(); it != transcodingSessions.end(); ++it) {
        if (it->id != id) continue;
        // The copy keeps the transcoder alive past the erase; Stop() then runs behind the frames
        // already queued for it.
        std::shared_ptr<TranscodingSession> t = it->transcoder;
        transcodingSessions.erase(it);
        queue.Async([t] { t->Stop(); });
        return;
    }
}

void CameraBridge::VideoTranscode(int id, int timestamp, int duration, int16_t sequenceDiff, uint8_t* frame,
                                  int length, int width, int height, int stride, int flags, int from, int to)
{
    std::shared_ptr<TranscodingSession> session;
    for (Session& s : transcodingSessions)
        if (s.id == id) session = s.transcoder;
    // Takes ownership of frame, which came from malloc. A null frame closes the session; a frame
    // while the app is inactive ends it too, but without the close answer, and the next frame once
    // active makes a new session.
    if (frame && state.didBecomeActive) {
        if (!session) {
            session = std::make_shared<TranscodingSession>(id, this);
            transcodingSessions.push_back({id, session});
            // Queued before the first frame's step, so the session is started by the time it
            // decodes or encodes.
            queue.Async([session] { session->Start(); });
        }
        Transcode(session, frame, length, uint32_t(timestamp), duration, sequenceDiff, width, height, stride, flags,
                  from, to);
        return;
    }
    if (session) DeleteTranscodingSession(id);
    if (frame) {
        // In the background nothing is transcoded: the frame goes.
        free(frame);
        return;
    }
    // The core closes the session: the slot is free. Through the queue, so
    // that the answer follows every result of the session and none reaches
    // the slot's next holder.
    queue.Async([this, id] {
        // Posting from the queue puts this answer behind results the queue has already posted. The
        // null data marks it as the close.
        Post([this, id] {
            if (state.ios_event)
                state.ios_event->enqueue(IOS_EVENT_VIDEO_TRANSCODE_RESULT,
                                         {id, 0, 0, 0, 0, 0, static_cast<IosData*>(nullptr), 0, 0, 0, 0});
        });
    });
}

void CameraBridge::Transcode(const std::shared_ptr<TranscodingSession>& s, uint8_t* frame, int length,
                             uint32_t ts, int duration, int16_t diff, int width, int height, int stride, int flags,
                             int from, int to)
{
    // From here each path, including the early returns, frees the frame once its last user lets
    // go.
    std::shared_ptr<uint8_t> bytes(frame, free);
    size_t n = length > 0 ? size_t(length) : 0;
    if (from == TRANSCODE_CODE_VP8 || from == TRANSCODE_CODE_H264) {
        bool vp8 = from == TRANSCODE_CODE_VP8;
        // The limit is on steps queued but not finished. The loss goes through the queue as well,
        // so the decoder learns of it in its place among the frames.
        if (s->queuedDecodes.load() >= TRANSCODE_MAX_DECODES) {
            // Decoding is behind: the frame counts as lost, without its bytes.
            queue.Async([s, vp8, ts, duration] {
                if (vp8) s->VpxDecode(nullptr, 0, ts, duration, 0);
                else s->H264Decode(nullptr, 0, ts, duration, 0);
            });
            return;
        }
        s->queuedDecodes++;
        queue.Async([s, vp8, bytes, n, ts, duration, diff] {
            if (vp8) s->VpxDecode(bytes.get(), n, ts, duration, diff);
            else s->H264Decode(bytes.get(), n, ts, duration, diff);
            s->queuedDecodes--;
        });
        return;
    }
    // A raw frame must hold its whole geometry.
    if (width <= 0 || height <= 0 || stride < width || int64_t(width) * height > VIDEO_MAX_PIXELS ||
        int64_t(n) < int64_t(stride) * height * 3 / 2) {
        // With planar 4:2:0 a 640x480 frame at stride 640 needs 640 * 480 * 3 / 2 = 460800 bytes;
        // one byte less and it is dropped here, before an encoder could read past its end.
        debug->printf("formsVideoTranscode: raw frame %dx%d stride %d in %d bytes, dropped", width, height, stride,
                      length);
        return;
    }
    s->encoderReq++;
    queue.Async([s, bytes, n, ts, duration, diff, width, height, stride, flags, to] {
        // Behind: the oldest frames are skipped until at most a few wait.
        if (s->encoderReq.load() - s->encoderAck.load() <= TRANSCODE_MAX_ENCODES) {
            // The difference counts this frame and those behind it. Were the limit 2, five waiting
            // frames would see 5, 4, 3, 2 and 1, so the first three are skipped and the newest two
            // encoded.
            if (to == TRANSCODE_CODE_H264) s->EncodeH264(bytes.get(), n, ts, duration, diff, width, height, stride, flags);
            else s->EncodeVPX(bytes.get(), n, ts, duration, diff, width, height, stride, flags);
        }
        // Skipped frames are counted as well, or the difference would never shrink again.
        s->encoderAck++;
    });
}

void CameraBridge::TranscodingResult(int id, uint32_t timestamp, int duration, int16_t sequenceDiff,
                                     std::shared_ptr<TranscodeResultBuffer> buffer, int length, int width, int height,
                                     int stride, int flags)
{
    // Marked at once rather than in the posted work, so the buffer is already taken while the
    // answer waits for the loop.
    if (buffer) buffer->held.store(true, std::memory_order_release);
    // The answer holds the buffer by shared_ptr and wraps it only when it runs, so an answer
    // dropped by the destructor leaves no context behind.
    Post([=] {
        IosData* data;
        if (buffer)
            data = IosData::Wrap(buffer->bytes.data(), size_t(length), release_result,
                                 new std::shared_ptr<TranscodeResultBuffer>(buffer));
        else
            data = IosData::Copy(nullptr, 0);  // an empty result, not the close answer
        if (state.ios_event)
            state.ios_event->enqueue(IOS_EVENT_VIDEO_TRANSCODE_RESULT,
                                     {id, int(timestamp), duration, int(sequenceDiff), 0, length, data, width, height,
                                      stride, flags});
        data->Release();
    });
}
