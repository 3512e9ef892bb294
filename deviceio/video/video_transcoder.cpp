/*
 * Hands frames to the video platform and brings the results back to the right transcoder through a
 * table of ids. A transcoder takes a free id at its first Transcode and keeps it until it is
 * closed or deleted. The platform gets the id with each frame, and video_transcode_result uses it
 * to find the object and call its user. The id is released before the user hears
 * TranscoderCloseComplete, because the user deletes the transcoder there.
 */
#include "deviceio/video/video_transcoder.h"

#include "deviceio/video/video_format.h"
#include "deviceio/video/video_platform.h"
#include "runtime/debug.h"

// Index = id. Only the loop thread touches it.
static VideoTranscoder* transcoders[VIDEO_TRANSCODERS];

int video_bridge_code(int coder)
{
    if (coder == VIDEO_CODER_H264) return 2;
    if (coder == VIDEO_CODER_VP8) return 1;
    return 0;
}

IMediaTranscoder* IMediaTranscoder::Create(IIoMux* iomux, UMediaTranscoder* user, IInstanceLog*, int sourceCoder,
                                           int targetCoder)
{
    return new VideoTranscoder(iomux, user, sourceCoder, targetCoder);
}

VideoTranscoder::VideoTranscoder(IIoMux* iomux, UMediaTranscoder* user, int sourceCoder, int targetCoder)
    : iomux(iomux), user(user), sourceCoder(sourceCoder), targetCoder(targetCoder)
{
}

VideoTranscoder::~VideoTranscoder()
{
    // A transcoder deleted while it still holds an id must never be reached
    // by a late result.
    if (slot >= 0 && transcoders[slot] == this) transcoders[slot] = nullptr;
}

void VideoTranscoder::Transcode(const uint8_t* frame, int length, uint32_t timestamp, int duration, int sequenceDiff,
                                int width, int height, int stride, int flags)
{
    if (slot < 0) {
        // Without an id the search runs again for every frame, so a
        // transcoder gets going as soon as another one closes.
        for (int i = 0; i < VIDEO_TRANSCODERS; i++) {
            // The lowest free id is taken: with 0 and 2 in use, this transcoder gets 1.
            if (!transcoders[i]) {
                transcoders[i] = this;
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            // Logged once per transcoder, as the search fails again for each frame while the table
            // is full.
            if (!reportedFull) Debug::Instance()->printf("VideoTranscoder::Transcode out of transcoders");
            reportedFull = true;
            return;
        }
    }
    UVideoPlatform* platform = video_platform();
    if (platform)
        platform->VideoTranscode(slot, (int)timestamp, duration, sequenceDiff, frame, length, width, height, stride,
                                 flags, video_bridge_code(sourceCoder), video_bridge_code(targetCoder));
}

void VideoTranscoder::Close()
{
    UVideoPlatform* platform = video_platform();
    // Without an id or a platform nobody would answer the close, so the completion is posted and
    // arrives through IoExec, not from inside Close.
    if (slot < 0 || !platform) {
        iomux->SetExec(static_cast<UIoExecSubclass<VideoTranscoderClose>*>(this), nullptr);
        return;
    }
    // A null frame of length 0 asks the platform to end the session. The id stays taken until the
    // answer without bytes arrives.
    platform->VideoTranscode(slot, 0, 0, 0, nullptr, 0, 0, 0, 0, 0, video_bridge_code(sourceCoder),
                             video_bridge_code(targetCoder));
}

void VideoTranscoder::IoExec(VideoTranscoderClose*, void*)
{
    if (slot >= 0 && transcoders[slot] == this) transcoders[slot] = nullptr;
    slot = -1;
    user->TranscoderCloseComplete(this);
}

void video_transcode_result(int id, uint32_t timestamp, int duration, int16_t sequenceDiff, int offset, int length,
                            const uint8_t* bytes, int width, int height, int stride, int flags)
{
    if (id < 0 || id >= VIDEO_TRANSCODERS) return;
    VideoTranscoder* t = transcoders[id];
    // The id has been released already, so a late result is dropped.
    if (!t) return;
    if (bytes) {
        if (offset < 0 || length < 0) return;
        t->user->TranscodeResult(t, bytes + offset, length, timestamp, duration, sequenceDiff, width, height, stride,
                                 flags);
        return;
    }
    // Table and slot are cleared first, since t may be gone once the callback returns.
    transcoders[id] = nullptr;
    t->slot = -1;
    t->user->TranscoderCloseComplete(t);
}
