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
    if (haveLast && timestamp == lastTimestamp) {
        if (sequenceDiff != 0) gap = gapLogged = true;
    }
    else {
        if (assembled > 0 && lastMarker && !gap && !overflow) {
            user->DepacketizedFrame(buffer, assembled, lastTimestamp);
            gapLogged = false;
        }
        else if (frameBegun) {
            user->DepacketizedFrameLost();
        }
        gap = sequenceDiff != 0;
        if (gap) gapLogged = true;
        assembled = 0;
        overflow = false;
        ResetFrame();
    }
    frameBegun = true;
    lastMarker = marker;
    haveLast = true;
    lastTimestamp = timestamp;
    if (!payload || length == 0 || !Payload(payload, length, timestamp, sequenceDiff)) gap = true;
}

void H264Depacketizer::ResetFrame()
{
    unitLength = 0;
    unitInProgress = false;
    unitTimestamp = 0;
}

bool H264Depacketizer::Unit(const uint8_t* nal, size_t length)
{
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
    pictureId = 0;
}

bool Vp8Depacketizer::Payload(const uint8_t* p, size_t length, uint32_t, int)
{
    size_t desc = 1;
    int id = p[0] & 0x07;   // the partition index stands in for the picture ID without X
    int partition = p[0] & 0x07;
    bool s = (p[0] & 0x10) != 0;
    if (p[0] & 0x80) {
        if (length < 2) return false;
        uint8_t ext = p[1];
        desc = 2;
        id = 0;
        if (ext & 0x80) {
            if (length < 3) return false;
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
    if (assembled == 0) {
        started = s;
        if (s) {
            pictureId = id;
            if (partition == 0 && (p[desc] & 1) == 0 && log)
                log->Log(LOG_VIDEO, "VideoDecoderVPX(%p)::recv vp8 keyframe", owner);
        }
    }
    if (started && id == pictureId) {
        if (!Put(assembled, p + desc, length - desc)) return false;
        assembled += length - desc;
    }
    return true;
}
