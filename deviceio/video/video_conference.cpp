// The channel registry: which channels form a conference, which decode for
// another channel's coder, relaying of received packets and the latest
// picture of every participant.
#include <cstdlib>
#include <cstring>

#include "deviceio/video/videoio.h"
#include "runtime/debug.h"

#define LOG(...) \
    do { \
        if (log) log->Log(LOG_VIDEO, __VA_ARGS__); \
    } while (0)

namespace {

const char* S(const char* s) { return s ? s : ""; }

// A null id matches nothing, not even another null, so channels without an id are not paired.
bool SameId(const char* a, const char* b) { return a && b && !strcmp(a, b); }

}  // namespace

// Keeps its own copy of the picture, so it can be used after the decoder's call has returned. At
// least one byte is requested even for an empty picture.
ConferenceSample::ConferenceSample(VideoIoChannel* channel, const uint8_t* d, int length, uint32_t timestamp,
                                   int duration, const VideoSampleFormat& format)
    : channel(channel), data(static_cast<uint8_t*>(malloc(length > 0 ? (size_t)length : 1))), length(length),
      timestamp(timestamp), duration(duration), format(format)
{
    if (length > 0) memcpy(data, d, (size_t)length);
}

ConferenceSample::~ConferenceSample() { free(data); }

// The successor is read before the delete, which takes the sample's links with it. firstOnly is
// enough where a channel has at most one sample, as StoreConferenceSample ensures by deleting the
// old one before it adds a new one.
void VideoIo::DeleteSamples(VideoIoChannel* channel, bool firstOnly)
{
    for (ConferenceSample* s = samples.front(); s;) {
        ConferenceSample* next = s->goNext();
        if (s->channel == channel) {
            delete s;
            if (firstOnly) return;
        }
        s = next;
    }
}

// Compares the new channel with each registered one and sets the flags that decide between
// relaying packets and decoding them. The newcomer is appended after the loop, so it never meets
// itself.
void VideoIo::Add(VideoIoChannel* n)
{
    LOG("VideoIo(%p)::Add %p channels=%d type=%d coder=%d context=%p", static_cast<void*>(this),
        static_cast<void*>(n), channels.empty() ? 0 : 1, n->type, n->coder, n->context);
    FullIntraRequest(n);
    bool conference = false;
    for (VideoIoChannel* p = channels.front(); p; p = p->goNext()) {
        // Two calls make a conference. The flag is set on both sides, the newcomer's after the
        // loop.
        if (p->type == VIDEO_REMOTE_RTP && n->type == VIDEO_REMOTE_RTP) {
            p->conference = true;
            conference = true;
            continue;
        }
        bool sameId = SameId(p->channelId, n->channelId);
        // The same video in two coders cannot be relayed as packets, so the source decodes. If a
        // call in H.264 meets a VIDEO_REMOTE_VIDEO_STREAM in VP8 with its id, the call gets
        // decodeStream, and DecodedSample later hands its pictures to the stream's Transcoding.
        if (p->type != VIDEO_LOCAL_VIDEO_STREAM && n->type != VIDEO_LOCAL_VIDEO_STREAM && sameId &&
            p->coder != n->coder) {
            if (p->type == VIDEO_REMOTE_RTP)
                p->decodeStream = true;
            else
                n->decodeStream = true;
            continue;
        }
        // Equal coders relay packets untouched; a stream that joins a running call still needs a
        // key frame to start from.
        if (p->coder == n->coder) {
            if (sameId && p->type == VIDEO_REMOTE_RTP && n->type == VIDEO_REMOTE_VIDEO_STREAM) p->FullIntraRequest();
            continue;
        }
        // A webcam whose coder differs from the call's must be decoded and encoded again. Here the
        // call came first, in the branch below the webcam did; in both, a call without a context
        // accepts a webcam of any context.
        if (p->type == VIDEO_REMOTE_RTP && (p->context == n->context || !p->context)) {
            if (n->type == VIDEO_LOCAL_WEBCAM_STREAM) {
                n->decodeStream = true;
                n->FullIntraRequest();
            }
        }
        else if (p->type == VIDEO_LOCAL_WEBCAM_STREAM && (p->context == n->context || !n->context)) {
            if (n->type == VIDEO_REMOTE_RTP) {
                p->decodeStream = true;
                p->FullIntraRequest();
            }
        }
    }
    channels.push_back(n);
    if (conference) n->conference = true;
    keyFrameTimer.Start(KEY_FRAME_FIRST_MS);
}

void VideoIo::Remove(VideoIoChannel* r)
{
    LOG("VideoIo(%p)::Remove=%p front=%p isSharing=%d type=%d", static_cast<void*>(this), static_cast<void*>(r),
        static_cast<void*>(channels.front()), sharingCount ? 1 : 0, r->type);
    unsigned others = 0;
    VideoIoChannel* last = nullptr;
    bool registered = false;
    for (VideoIoChannel* c = channels.front(); c;) {
        VideoIoChannel* next = c->goNext();
        if (c == r) {
            // The shared state below changes only if the channel was found, so removing one that
            // was never added, or removing it twice, leaves it alone.
            registered = true;
            r->conference = false;
            // The sample holds a plain pointer to the channel and must not outlive its
            // registration.
            DeleteSamples(r, true);
            r->istd::listElement<VideoIoChannel>::remove();
        }
        else if (c->type == VIDEO_REMOTE_RTP) {
            others++;
            last = c;
        }
        c = next;
    }
    if (registered) {
        if (others == 0) {
            remoteVideoPending = false;
            remoteVideoPriority = 0;
            if (sharingCount) UnshareAllApplications(0);
        }
        else if (others == 1) {
            // A single remaining call is no conference. The priority count survives only if that
            // call itself has priority; the id it noted of another one is dropped.
            last->conference = false;
            if (!last->remoteVideoPriority) remoteVideoPriority = 0;
            free(last->priorityChannelId);
            last->priorityChannelId = nullptr;
        }
    }
    if (shutDown) TryClose();
}

void VideoIo::RtpRecv(VideoIoChannel* s, const uint8_t* packet, int length, uint32_t timestamp, int sequenceDiff,
                      bool marker)
{
    LOG("VideoIo(%p)::RtpRecv(%p,%d) isSharing=%d conference=%d len=%d containers=%p channels=%d "
        "remoteVideoPriority=%d sharing=%d conn=%d",
        static_cast<void*>(this), static_cast<void*>(s), s->type, sharingCount ? 1 : 0, s->conference ? 1 : 0, length,
        static_cast<void*>(nullptr), channels.empty() ? 0 : 1, remoteVideoPriority, (int)sharingCount, s->type);
    // While FirstStarted() holds, conference pictures travel as stored samples, so only a
    // participant with priority is relayed as packets. There is no break: every other call with
    // the same coder gets the packet, whereas the two routes below stop at their first receiver.
    if (!sharingCount && s->conference && (!FirstStarted() || s->remoteVideoPriority))
        for (VideoIoChannel* c = channels.front(); c; c = c->goNext())
            if (c != s && c->type == VIDEO_REMOTE_RTP && c->coder == s->coder && !SameId(c->channelId, s->channelId))
                c->ForwardRtp(packet, length, timestamp, sequenceDiff, marker, s->type);
    if (s->type == VIDEO_REMOTE_RTP)
        for (VideoIoChannel* c = channels.front(); c; c = c->goNext())
            if (c->type == VIDEO_REMOTE_VIDEO_STREAM && SameId(c->channelId, s->channelId) && c->coder == s->coder) {
                c->ForwardRtp(packet, length, timestamp, sequenceDiff, marker, VIDEO_REMOTE_RTP);
                break;
            }
    if (!sharingCount && s->type == VIDEO_LOCAL_WEBCAM_STREAM)
        for (VideoIoChannel* c = channels.front(); c; c = c->goNext())
            if (c->type == VIDEO_REMOTE_RTP && c->coder == s->coder) {
                c->ForwardRtp(packet, length, timestamp, sequenceDiff, marker, VIDEO_LOCAL_WEBCAM_STREAM);
                break;
            }
}

void VideoIo::StoreConferenceSample(VideoIoChannel* s, const uint8_t* data, int length, uint32_t timestamp,
                                    int duration, const VideoSampleFormat& f)
{
    // While an application is shared, no camera picture is kept for mixing, and older ones go too.
    if (sharingCount) {
        DeleteSamples(s, false);
        return;
    }
    if (FirstStarted()) {
        // Replaces the previous picture, so the list holds just the latest of each participant.
        DeleteSamples(s, true);
        samples.push_back(new ConferenceSample(s, data, length, timestamp, duration, f));
        return;
    }
    // Calls with the sender's coder already got its packets through RtpRecv. With an H.264 sender,
    // an H.264 call is skipped here and a VP8 call gets the picture encoded again.
    for (VideoIoChannel* c = channels.front(); c; c = c->goNext())
        if (c != s && c->coder != s->coder && c->type == VIDEO_REMOTE_RTP) {
            c->Transcoding(data, length, timestamp, duration, f);
            return;
        }
}

void VideoIo::DecodedSample(VideoIoChannel* s, const uint8_t* data, int length, uint32_t timestamp, int duration,
                            const VideoSampleFormat& f)
{
    LOG("VideoIo(%p)::DecodedSample videoIoChannel=%p ctx=%p type=%d", static_cast<void*>(this),
        static_cast<void*>(s), s->context, s->type);
    // Looks for the one receiver that made s decode: the remote video stream with its id or, for a
    // webcam, a call with the same context or none. These are the pairings Add set up, and the
    // first match ends the search.
    for (VideoIoChannel* q = channels.front(); q; q = q->goNext()) {
        if (q == s) continue;
        if ((q->type == VIDEO_REMOTE_VIDEO_STREAM && SameId(q->channelId, s->channelId)) ||
            (q->type == VIDEO_REMOTE_RTP && s->type == VIDEO_LOCAL_WEBCAM_STREAM &&
             (q->context == s->context || !q->context))) {
            q->Transcoding(data, length, timestamp, duration, f);
            return;
        }
    }
}

void VideoIo::RemoteVideoPriority(void* context, const char* channelId, bool on)
{
    LOG("VideoIo(%p)::RemoteVideoPriority context=%p ch=(%s) on=(%d) remoteVideoPriority=(%d)",
        static_cast<void*>(this), context, S(channelId), on ? 1 : 0, remoteVideoPriority);
    // A running count, so each call with on must be matched by one without; Remove resets it when
    // the last call goes.
    remoteVideoPriority += on ? 1 : -1;
    for (VideoIoChannel* c = channels.front(); c; c = c->goNext()) {
        if (c->type != VIDEO_REMOTE_RTP || !c->channelId || !channelId) continue;
        if (!strcmp(c->channelId, channelId)) {
            c->RemoteVideoPriority(on);
            continue;
        }
        // Every other call notes in its own copy which participant has priority, and forgets it
        // when priority ends. Freeing first replaces an earlier note without losing its memory;
        // free accepts null.
        free(c->priorityChannelId);
        c->priorityChannelId = on ? strdup(channelId) : nullptr;
    }
}
