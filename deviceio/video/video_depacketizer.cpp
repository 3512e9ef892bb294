#include "deviceio/video/video_depacketizer.h"

#include <cstring>

#include "runtime/debug.h"

static const uint8_t startCode[4] = {0, 0, 0, 1};

VideoDepacketizer::VideoDepacketizer(UVideoDepacketizer* user, IInstanceLog* log, const void* owner)
    : user(user), log(log), owner(owner), buffer(new uint8_t[VIDEO_FRAME_BUFFER])
{
}

VideoDepacketizer::~VideoDepacketizer() { delete[] buffer; }

bool VideoDepacketizer::Put(size_t at, const uint8_t* data, size_t length)
{
    if (overflow || at > VIDEO_FRAME_BUFFER || length > VIDEO_FRAME_BUFFER - at) {
        overflow = true;
        return false;
    }
    memmove(buffer + at, data, length);
    return true;
}

void VideoDepacketizer::Recv(const uint8_t* payload, size_t length, uint32_t timestamp, int sequenceDiff, bool marker)
{
    if (!payload) length = 0;
    // A repeated packet, or one that comes after a newer one: its frame was
    // judged damaged when the newer packet showed the gap, and nothing is
    // reordered here.
    if (sequenceDiff < 0) return;
    if (state != FRAME_NONE && timestamp == lastTimestamp) {
        // Nothing follows the marker within a frame.
        if (state == FRAME_ENDED) return;
        if (sequenceDiff != 0) gap = gapLogged = true;
    }
    else {
        BeginFrame(payload, length, timestamp, sequenceDiff);
    }
    lastMarker = marker;
    if (length == 0 || !Payload(payload, length, timestamp, sequenceDiff)) gap = true;
    if (marker) EndFrame();
}

void VideoDepacketizer::BeginFrame(const uint8_t* payload, size_t length, uint32_t timestamp, int sequenceDiff)
{
    // A frame whose marker never came is lost; the next one is judged on
    // its own.
    if (state == FRAME_OPEN) user->DepacketizedFrameLost();
    bool begins = length > 0 && BeginsFrame(payload, length);
    bool damaged;
    if (state == FRAME_NONE) {
        // The stream may be joined in the middle of a frame.
        damaged = !begins;
    }
    else if (sequenceDiff == 0) {
        damaged = false;
    }
    else {
        // Packets went missing: the end of the last frame, the beginning of
        // this one, or whole frames between them. After a complete frame and
        // before a beginning, only whole frames can be missing.
        damaged = !begins;
        if (begins && state == FRAME_ENDED) user->DepacketizedFrameLost();
    }
    state = FRAME_OPEN;
    lastTimestamp = timestamp;
    gap = damaged;
    if (sequenceDiff != 0) gapLogged = true;
    assembled = 0;
    overflow = false;
    ResetFrame();
}

void VideoDepacketizer::EndFrame()
{
    state = FRAME_ENDED;
    if (assembled > 0 && !gap && !overflow) {
        user->DepacketizedFrame(buffer, assembled, lastTimestamp);
        gapLogged = false;
    }
    else {
        user->DepacketizedFrameLost();
    }
}

void H264Depacketizer::ResetFrame()
{
    unitLength = 0;
    unitInProgress = false;
    unitTimestamp = 0;
}

bool H264Depacketizer::Unit(const uint8_t* nal, size_t length)
{
    if ((nal[0] & 0x1F) == 9) delimiters = true;
    // A unit under construction sits behind the assembled frame; a whole
    // unit arriving meanwhile goes in front of it.
    if (unitInProgress) {
        if (!Put(assembled + 4 + length, buffer + assembled, unitLength)) return false;
    }
    if (!Put(assembled, startCode, 4) || !Put(assembled + 4, nal, length)) return false;
    assembled += 4 + length;
    return true;
}

static bool IsKeyUnit(uint8_t type) { return (type & 0x1D) == 5 || type == 8; }

// Whether a NAL unit (its type and the bytes after its header) can only
// open an access unit: the delimiter and the SPS come first when they are
// sent, and a non-IDR slice whose first_mb_in_slice is 0 (a single 1 bit in
// Exp-Golomb) is its picture's first slice, which senders rarely precede
// with anything. An IDR slice or a PPS is usually preceded by the parameter
// sets, which a gap before it may have taken. A stream that sends delimiters
// begins every access unit with one, so then nothing else opens a frame.
static bool BeginsPicture(uint8_t type, const uint8_t* after, size_t afterLength, bool delimiters)
{
    if (type == 9) return true;
    if (delimiters) return false;
    if (type == 7) return true;
    if (type == 1) return afterLength > 0 && (after[0] & 0x80) != 0;
    return false;
}

bool H264Depacketizer::BeginsFrame(const uint8_t* p, size_t length) const
{
    if (length == 0) return false;
    uint8_t type = p[0] & 0x1F;
    if (type <= 23) return BeginsPicture(type, p + 1, length - 1, delimiters);
    if (type == 24) {
        // The first unit of the aggregate.
        if (length < 4) return false;
        size_t size = (size_t)p[1] << 8 | p[2];
        if (size == 0 || size > length - 3) return false;
        return BeginsPicture(p[3] & 0x1F, p + 4, size - 1, delimiters);
    }
    if (type == 28) {
        if (length < 2 || !(p[1] & 0x80)) return false;
        return BeginsPicture(p[1] & 0x1F, p + 2, length - 2, delimiters);
    }
    return false;
}

bool H264Depacketizer::Payload(const uint8_t* p, size_t length, uint32_t timestamp, int sequenceDiff)
{
    if (log)
        log->Log(LOG_VIDEO,
                 "VideoDecoderH264(%p)::Recv h264 len=%d timestamp=%x sequenceNumberDiff=%d marker=%d,%d "
                 "sequenceGap=%d",
                 owner, (int)length, timestamp, sequenceDiff, (int)lastMarker, (int)lastMarker, (int)gapLogged);
    uint8_t type = p[0] & 0x1F;
    if (type <= 23) return Unit(p, length);
    if (type == 24) {
        // STAP-A: a malformed packet is dropped as a whole.
        size_t before = assembled;
        size_t off = 1;
        if (length < 3) return false;
        while (off < length) {
            if (length - off < 2) {
                assembled = before;
                return false;
            }
            size_t size = (size_t)p[off] << 8 | p[off + 1];
            off += 2;
            if (size > length - off) {
                assembled = before;
                return false;
            }
            if (size > 0) {
                if (assembled == 0 && IsKeyUnit(p[off] & 0x1F) && log)
                    log->Log(LOG_VIDEO, "VideoDecoderH264(%p)::recv h264 IDR", owner);
                if (!Unit(p + off, size)) return false;
            }
            off += size;
        }
        return true;
    }
    if (type == 28) {
        if (length < 2) return false;
        uint8_t fu = p[1];
        if (fu & 0x80) {
            if (unitInProgress) {
                if (log) log->Log(LOG_VIDEO, "VideoDecoderH264(%p)::recv Error: start bit already set", owner);
                unitInProgress = false;
                unitLength = 0;
            }
            if (assembled == 0 && IsKeyUnit(fu & 0x1F) && log)
                log->Log(LOG_VIDEO, "VideoDecoderH264(%p)::recv h264 IDR", owner);
            uint8_t header = (uint8_t)((p[0] & 0xE0) | (fu & 0x1F));
            if (!Put(assembled, startCode, 4) || !Put(assembled + 4, &header, 1) ||
                !Put(assembled + 5, p + 2, length - 2))
                return false;
            unitLength = length + 3;
            unitInProgress = true;
            unitTimestamp = timestamp;
            if (fu & 0x40) {
                assembled += unitLength;
                unitLength = 0;
                unitInProgress = false;
                unitTimestamp = 0;
            }
            return true;
        }
        if (unitInProgress && unitLength > 0 && sequenceDiff == 0 && timestamp == unitTimestamp) {
            if (!Put(assembled + unitLength, p + 2, length - 2)) return false;
            unitLength += length - 2;
            if (fu & 0x40) {
                assembled += unitLength;
                unitLength = 0;
                unitInProgress = false;
                unitTimestamp = 0;
            }
            return true;
        }
        if (log)
            log->Log(LOG_VIDEO,
                     "VideoDecoderH264(%p)::recv No start Bit available, no data, different timestamp or frame lost "
                     "(%d,%d,%d,%d) ts=%d",
                     owner, (int)(unitLength == 0), (int)!unitInProgress, (int)(timestamp != unitTimestamp),
                     sequenceDiff, (int)lastTimestamp);
        unitInProgress = false;
        unitLength = 0;
        // The frame misses a piece of this unit and cannot be decoded whole.
        return false;
    }
    if (log) {
        if (type >= 25 && type <= 27)
            log->Log(LOG_VIDEO, "VideoDecoderH264(%p)::recv aggregation type not implemented yet", owner);
        else if (type == 29)
            log->Log(LOG_VIDEO, "VideoDecoderH264(%p)::recv fragmentation type FU_B not implemented yet", owner);
        else
            log->Log(LOG_VIDEO, "VideoDecoderH264(%p)::recv Unknown NAL type received(%d)=%d", owner, (int)type,
                     (int)p[0]);
    }
    return true;
}

void Vp8Depacketizer::ResetFrame()
{
    started = false;
    hasPictureId = false;
    pictureId = 0;
}

// S set and partition index 0: the first packet of a frame.
static bool Vp8FrameStart(uint8_t descriptor) { return (descriptor & 0x17) == 0x10; }

bool Vp8Depacketizer::BeginsFrame(const uint8_t* p, size_t length) const { return length > 0 && Vp8FrameStart(p[0]); }

bool Vp8Depacketizer::Payload(const uint8_t* p, size_t length, uint32_t, int)
{
    size_t desc = 1;
    bool hasId = false;
    int id = 0;
    if (p[0] & 0x80) {
        if (length < 2) return false;
        uint8_t ext = p[1];
        desc = 2;
        if (ext & 0x80) {
            if (length < 3) return false;
            hasId = true;
            if (p[2] & 0x80) {
                if (length < 4) return false;
                id = (p[2] & 0x7F) << 8 | p[3];
                desc += 2;
            }
            else {
                id = p[2] & 0x7F;
                desc += 1;
            }
        }
        if (ext & 0x40) desc++;
        if (ext & 0x30) desc++;
    }
    // A descriptor reaching the end carries no VP8 data.
    if (desc >= length) return false;
    if (!started) {
        // Without its first packet the frame cannot be decoded.
        if (!Vp8FrameStart(p[0])) return false;
        started = true;
        hasPictureId = hasId;
        pictureId = id;
        if ((p[desc] & 1) == 0 && log) log->Log(LOG_VIDEO, "VideoDecoderVPX(%p)::recv vp8 keyframe", owner);
    }
    else if (Vp8FrameStart(p[0]) || hasId != hasPictureId || id != pictureId) {
        // The packet begins another picture under the same timestamp.
        return false;
    }
    if (!Put(assembled, p + desc, length - desc)) return false;
    assembled += length - desc;
    return true;
}
