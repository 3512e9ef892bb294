/*
 * Cuts encoded VP8, VP9, AV1 and H.264 frames into RTP payloads, and follows the received payloads
 * to count key frames and ask for new ones. Send picks the packetiser by coder; payloads go to the
 * user at once or, for VP8, VP9 and AV1 in mode 2, into a queue that the pacing timer drains. Recv
 * marks packets in a slot map, then the coder's handler groups them into frames by timestamp and
 * hands the payload on unchanged. A frame is judged when a packet with another timestamp arrives.
 * The map timer looks for lasting holes, the key frame timer for too few key frames, and both can
 * end in a full intra request.
 */
#include "media/rtp/video_endpoint.h"

#include <cstring>
#include <vector>

#include "media/media.h"
#include "runtime/debug.h"
#include "runtime/time_helpers.h"

namespace {

enum : uint8 {
    NAL_SLICE = 1,
    NAL_IDR = 5,
    NAL_SPS = 7,
    NAL_PPS = 8,
    NAL_STAP_A = 24,
    NAL_FU_A = 28,
};

// AV1 aggregation header bits.
constexpr uint8 AV1_Z = 0x80;
constexpr uint8 AV1_Y = 0x40;
// A W count of one says that the payload holds a single OBU element, which then has no length
// prefix, so the data can follow the aggregation byte directly.
constexpr uint8 AV1_W1 = 0x10;
constexpr uint8 AV1_N = 0x08;
constexpr uint8 AV1_OBU_SEQUENCE_HEADER = 1;

void PutBE16(uint8* p, unsigned v)
{
    p[0] = uint8(v >> 8);
    p[1] = uint8(v);
}

void PutBE32(uint8* p, uint32 v)
{
    p[0] = uint8(v >> 24);
    p[1] = uint8(v >> 16);
    p[2] = uint8(v >> 8);
    p[3] = uint8(v);
}

// Whether an AV1 temporal unit (low-overhead OBU stream) holds a sequence
// header: what starts a new coded video sequence, i.e. a key frame.
bool Av1HasSequenceHeader(const uint8* data, unsigned length)
{
    unsigned at = 0;
    while (at < length) {
        uint8 header = data[at];
        // The type is in bits 3 to 6: a header of 0x0A gives type 1, a sequence header, with the
        // size bit 0x02 set.
        unsigned type = (header >> 3) & 0x0f;
        bool extension = header & 0x04;
        bool hasSize = header & 0x02;
        if (type == AV1_OBU_SEQUENCE_HEADER) return true;
        at += 1 + (extension ? 1 : 0);
        if (!hasSize) return false;     // the last OBU runs to the end
        uint64 size = 0;
        unsigned shift = 0;
        bool done = false;
        // The size is LEB128, low seven bits first: 0x96 0x01 gives 22 + (1 << 7) = 150. Stopping
        // at shift 56 limits it to eight bytes, which fit in 64 bits.
        while (at < length && shift < 56) {
            uint8 b = data[at++];
            size |= uint64(b & 0x7f) << shift;
            shift += 7;
            if (!(b & 0x80)) {
                done = true;
                break;
            }
        }
        // The order of the tests matters: an extension bit on the last byte leaves at beyond
        // length, where length - at would wrap, but done is still false then. The size is compared
        // in 64 bits before it is narrowed.
        if (!done || size > length - at) return false;
        at += unsigned(size);
    }
    return false;
}

// Where the VP8 payload starts behind its descriptor (RFC 7741), 0 when the
// descriptor does not fit.
unsigned Vp8PayloadOffset(const uint8* data, unsigned length)
{
    if (length < 1) return 0;
    unsigned off = 1;
    if (data[0] & 0x80) {
        if (length < 2) return 0;
        uint8 x = data[1];
        off = 2;
        if (x & 0x80) {
            if (off >= length) return 0;
            // The top bit of the picture ID selects its 15-bit form. For 0x90 0x80 0x85 0x10 the
            // offset is 2 + 2 = 4.
            off += (data[off] & 0x80) ? 2 : 1;
        }
        if (x & 0x40) off++;
        // The temporal layer and key index fields share one byte, so either flag or both add just
        // one.
        if (x & 0x30) off++;
    }
    // An offset equal to length leaves no payload byte and also gives 0, so a caller may read
    // data[off] whenever the result is not 0.
    return off < length ? off : 0;
}

// Points into the caller's frame and owns nothing, so it is valid only as long as that buffer.
struct NalUnit {
    const uint8* data;
    unsigned length;
};

// The NAL units of an Annex-B byte stream.
void FindNalUnits(const uint8* data, unsigned length, std::vector<NalUnit>& units)
{
    unsigned i = 0;
    auto nextStart = [&](unsigned from) -> unsigned {
        // Finds the three-byte form, which also matches the tail of a four-byte code. In 00 00 00
        // 01 67 AA 00 00 00 01 68 the codes are found at 1 and 7, and the units are 67 AA and 68.
        for (unsigned k = from; k + 3 <= length; k++) {
            if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1) return k;
        }
        return length;
    };
    unsigned sc = nextStart(0);
    while (sc < length) {
        i = sc + 3;
        unsigned next = nextStart(i);
        unsigned end = next;
        // A four-byte start code's leading zero is not part of the unit.
        if (next < length && end > i && data[end - 1] == 0) end--;
        // Empty units are left out, so SendH264 can read the header byte of a unit without a
        // length check.
        if (end > i) units.push_back({data + i, end - i});
        sc = next;
    }
}

} // namespace

#define VIDEO_LOG(...) \
    do { \
        if (log) log->Log(LOG_VIDEO, __VA_ARGS__); \
    } while (0)

VideoEndpoint::VideoEndpoint(IIoMux* iomux, uint32 coder, UMediaEndpoint* user, IInstanceLog* log)
    : iomux(iomux), user(user), log(log), coder(coder),
      pacingTimer(iomux, static_cast<UTimerSubclass<VideoPacingTimer>*>(this)),
      keyFrameTimer(iomux, static_cast<UTimerSubclass<VideoKeyFrameTimer>*>(this)),
      mapTimer(iomux, static_cast<UTimerSubclass<VideoMapTimer>*>(this))
{
    std::memset(map, 0, sizeof map);
    // This timer runs from construction; the map timer waits for the first received packet and the
    // pacing timer for the first queued payload.
    keyFrameTimer.Start(KEY_FRAME_MS);
}

VideoEndpoint::~VideoEndpoint()
{
    stats.LogStats("VideoEndpoint", this);
    delete[] sps;
    delete[] pps;
    DropQueue();
}

// The loop relies on the deletion of a chunk taking it out of the queue, because it asks for the
// front again until there is none. The pacing timer relies on the same.
void VideoEndpoint::DropQueue()
{
    while (VideoChunk* c = queue.front()) delete c;
    queuedChunks = 0;
}

// ---- sending ----

void VideoEndpoint::Send(const uint8* data, unsigned length, uint32 timestamp, uint32, uint32 mode, bool conference)
{
    // The budget belongs to the endpoint, not to a chunk: the newest frame's setting also governs
    // chunks that are already queued.
    budget = conference ? BUDGET_CONFERENCE : BUDGET_NORMAL;
    if (!data) length = 0;
    switch (coder) {
    case CODER_VP8:
    case CODER_VP9:
        SendVp8OrAv1(data, length, timestamp, mode, false);
        break;
    case CODER_AV1:
        SendVp8OrAv1(data, length, timestamp, mode, true);
        break;
    case CODER_H264:
        SendH264(data, length, timestamp);
        break;
    default:
        break;
    }
}

void VideoEndpoint::SendPayload(const uint8* data, unsigned length, uint32 timestamp, bool marker, bool paced)
{
    if (paced) {
        VideoChunk* c = new VideoChunk;
        // A copy is needed because the packetiser reuses its stack buffer for the next packet
        // while this chunk waits for the timer.
        std::memcpy(c->data, data, length);
        c->length = length;
        c->timestamp = timestamp;
        c->marker = marker;
        queue.push_back(c);
        queuedChunks++;
        if (!pacingTimer.IsRunning()) pacingTimer.Start(PACING_MS);
        return;
    }
    // A running timer marks pacing as active, even with an empty queue. An unpaced payload ends
    // it, and what is still queued is discarded rather than sent.
    if (pacingTimer.IsRunning()) {
        pacingTimer.Cancel();
        DropQueue();
    }
    user->RtpSend(data, length, timestamp, 0, marker);
}

void VideoEndpoint::SendVp8OrAv1(const uint8* data, unsigned length, uint32 timestamp, uint32 mode, bool av1)
{
    bool key;
    // While av1NewSequence is set, a frame that is not empty counts as a key frame without a
    // search of its OBUs. For the other branch, a clear lowest bit in the first byte marks a VP8
    // key frame.
    if (av1) key = length > 0 && (av1NewSequence || Av1HasSequenceHeader(data, length));
    else key = length > 0 && !(data[0] & 1);
    VIDEO_LOG(av1 ? "VideoChannel(%p)::SendAV1 len=%d timestamp=%x %s" : "VideoChannel(%p)::SendVp8 len=%d timestamp=%x %s",
              static_cast<void*>(this), length, timestamp, key ? "keyframe" : "");
    uint32 sequence = 0;
    unsigned queuedBefore = queuedChunks;
    // Read before a payload leaves, because the event below reports it as the value at the start
    // of the frame.
    if (key) sequence = user->QueryChannelValue();
    bool paced = mode == 2;
    if (length > 0) {
        unsigned packets = (length + MAX_PAYLOAD - 1) / MAX_PAYLOAD;
        // Spreads the bytes evenly instead of leaving a short tail. If MAX_PAYLOAD were 1000, a
        // frame of 2500 bytes would make 3 packets of 834, 834 and 832 bytes.
        unsigned per = (length + packets - 1) / packets;
        uint8 buffer[VideoChunk::BUFFER];
        unsigned offset = 0;
        for (unsigned i = 0; i < packets; i++) {
            bool first = i == 0;
            bool last = i + 1 == packets;
            unsigned n = length - offset < per ? length - offset : per;
            unsigned h = 0;
            if (av1) {
                uint8 agg = AV1_W1;
                // Z says that the packet continues a fragment, Y that the fragment goes on in the
                // next one. Three packets of a frame that is not a key frame start with 0x50, 0xD0
                // and 0x90.
                if (!first) agg |= AV1_Z;
                if (!last) agg |= AV1_Y;
                // New coded video sequence: the first frame and every key frame.
                if (av1NewSequence || key) agg |= AV1_N;
                buffer[h++] = agg;
            }
            else {
                // 0x80 announces the extension byte and 0x10 the start of a partition, which only
                // the first packet has. The 0x80 on the next line says that a picture ID follows.
                buffer[h++] = first ? 0x90 : 0x80;
                buffer[h++] = 0x80;
                uint32 id = pictureId & 0x7fff;
                if (id < 128) {
                    buffer[h++] = uint8(id);
                }
                else {
                    // An ID of 300 (0x12C) is written as 0x81 0x2C. The packets of a frame share
                    // one ID, as pictureId advances after the loop; the mask wraps it to 0 after
                    // 32767.
                    buffer[h++] = uint8(0x80 | (id >> 8));
                    buffer[h++] = uint8(id);
                }
            }
            std::memcpy(buffer + h, data + offset, n);
            offset += n;
            SendPayload(buffer, h + n, timestamp, last, paced);
        }
    }
    user->RtpSendResult();
    if (av1) av1NewSequence = false;
    else pictureId++;
    if (key) {
        uint8 event[8];
        PutBE32(event, length);
        // For a paced frame the number of chunks it queued is added: 5 chunks and a value of 100
        // give 105 here and 100 below. The mask wraps at 16 bits, so 65533 + 5 becomes 2.
        PutBE16(event + 4, (sequence + (queuedChunks - queuedBefore)) & 0xffff);
        PutBE16(event + 6, sequence & 0xffff);
        user->EventReceived(EVENT_KEY_FRAME_SENT, event);
    }
}

void VideoEndpoint::StoreParameterSet(uint8*& store, unsigned& storeLength, const uint8* unit, unsigned length)
{
    delete[] store;
    // The set must be copied because the unit points into the encoder's frame, while the stored
    // one is sent again with later frames.
    store = new uint8[length];
    std::memcpy(store, unit, length);
    storeLength = length;
}

// Works without SendPayload: payloads go straight to the user, so neither mode nor the pacing
// queue affects H.264.
void VideoEndpoint::SendH264(const uint8* data, unsigned length, uint32 timestamp)
{
    VIDEO_LOG("VideoChannel(%p)::SendH264 ch=%p len=%d timestamp=%x", static_cast<void*>(this),
              static_cast<void*>(user), length, timestamp);
    std::vector<NalUnit> units;
    if (length) FindNalUnits(data, length, units);
    // A start code takes at least three bytes and a STAP-A length field two, so the aggregate
    // never outgrows the frame. Units of 10 and 20 bytes make a frame of at least 36 bytes, but a
    // STAP-A of 1 + 12 + 22 = 35.
    bool aggregate = units.size() > 1 && length < MAX_PAYLOAD;
    uint8 stap[VideoChunk::BUFFER];
    unsigned stapLength = 0;
    if (aggregate) stap[stapLength++] = NAL_STAP_A;
    bool firstUnit = true;
    uint8 buffer[VideoChunk::BUFFER];
    for (size_t u = 0; u < units.size(); u++) {
        const uint8* unit = units[u].data;
        unsigned size = units[u].length;
        uint8 type = unit[0] & 0x1f;
        uint8 fnri = unit[0] & 0xe0;
        bool lastUnit = u + 1 == units.size();
        if (type == NAL_SPS || type == NAL_PPS) {
            if (firstUnit) {
                VIDEO_LOG("VideoChannel(%p)::SendH264 Got new SPS/PPS from h264 encoder", static_cast<void*>(this));
            }
            if (type == NAL_SPS) StoreParameterSet(sps, spsLength, unit, size);
            else StoreParameterSet(pps, ppsLength, unit, size);
        }
        else if (type == NAL_IDR && firstUnit && sps && pps) {
            // A receiver that joins late needs the parameter sets with every IDR.
            VIDEO_LOG("VideoChannel(%p)::SendH264 Resend SPS/PPS before IDRs frames sps=%d pps=%d",
                      static_cast<void*>(this), spsLength, ppsLength);
            // Both sets leave at once as packets of their own, so they come before the IDR even
            // when it is being aggregated. The marker stays clear because the frame is still to
            // follow.
            user->RtpSend(sps, spsLength, timestamp, 0, false);
            user->RtpSend(pps, ppsLength, timestamp, 0, false);
        }
        // Other unit types, such as an access unit delimiter, leave firstUnit set, so an IDR
        // behind one still gets the stored sets. An IDR behind an SPS or PPS in the same frame
        // does not.
        if (type == NAL_SLICE || type == NAL_IDR || type == NAL_SPS || type == NAL_PPS) firstUnit = false;

        if (aggregate) {
            PutBE16(stap + stapLength, size);
            std::memcpy(stap + stapLength + 2, unit, size);
            stapLength += 2 + size;
            if ((fnri & 0x80) > (stap[0] & 0x80)) stap[0] |= 0x80;
            // The STAP-A header takes the highest NRI of its units, and the line above sets F if
            // one of them has it. Units 0x67 and 0x41 give 0x78.
            if ((fnri & 0x60) > (stap[0] & 0x60)) stap[0] = uint8((stap[0] & ~0x60) | (fnri & 0x60));
            continue;
        }
        if (size <= MAX_PAYLOAD) {
            user->RtpSend(unit, size, timestamp, 0, lastUnit);
            continue;
        }
        // FU-A: the unit's header byte travels in the FU indicator and
        // header. Always at least two fragments, so that the first carries S
        // and the last E (a single fragment could not carry both).
        unsigned body = size - 1;
        unsigned fragments = (body + MAX_PAYLOAD - 1) / MAX_PAYLOAD;
        // The division alone can give one: if MAX_PAYLOAD were 1000, a unit of 1001 bytes has a
        // body of 1000 and needs two fragments of 500.
        if (fragments < 2) fragments = 2;
        unsigned per = (body + fragments - 1) / fragments;
        unsigned offset = 1;
        for (unsigned f = 0; f < fragments && offset < size; f++) {
            unsigned n = size - offset < per ? size - offset : per;
            bool lastFragment = offset + n >= size;
            buffer[0] = uint8(fnri | NAL_FU_A);
            // The receiver rebuilds the unit's header from these two bytes, so the body starts at
            // offset 1. An IDR header of 0x65 gives the indicator 0x7C and then 0x85, 0x05 and
            // 0x45 for the first, middle and last fragment.
            buffer[1] = uint8(type | (f == 0 ? 0x80 : 0) | (lastFragment ? 0x40 : 0));
            std::memcpy(buffer + 2, unit + offset, n);
            offset += n;
            user->RtpSend(buffer, n + 2, timestamp, 0, lastUnit && lastFragment);
        }
    }
    if (aggregate && stapLength > 1) user->RtpSend(stap, stapLength, timestamp, 0, true);
    user->RtpSendResult();
}

void VideoEndpoint::TimerOnTimeout(VideoPacingTimer*, ITimer*)
{
    unsigned sent = 0;
    // The budget is tested before a chunk is sent, so a tick may overshoot by part of one chunk: a
    // budget of 3000 lets three chunks of 1200 bytes go.
    while (sent < budget) {
        VideoChunk* c = queue.front();
        if (!c) break;
        user->RtpSend(c->data, c->length, c->timestamp, 0, c->marker);
        sent += c->length;
        delete c;
        queuedChunks--;
    }
    // Restarts even when the queue is empty, which keeps pacing active until an unpaced payload
    // cancels the timer.
    pacingTimer.Start(PACING_MS);
}

// ---- receiving ----

void VideoEndpoint::ClearMap()
{
    mapPackets = 0;
    // MAP_BASE itself is never marked; the next packet in order lands on MAP_BASE + 1.
    writeSlot = highestSlot = MAP_BASE;
    std::memset(map, 0, sizeof map);
}

void VideoEndpoint::Recv(const uint8* data, unsigned length, uint32 timestamp, int sequenceDifference, bool marker)
{
    if (!data) length = 0;
    if (!mapTimer.IsRunning()) mapTimer.Start(MAP_MS);
    mapPackets++;
    // With writeSlot at base + 4, a difference of 0 gives base + 5, and 2 gives base + 7 with two
    // holes before it. After that, a difference of -3 leads back to base + 5 and fills the first
    // hole.
    long slot = long(writeSlot) + long(sequenceDifference) + 1;
    // A packet at or before the base belongs to an interval already judged.
    if (slot > long(MAP_BASE) && slot <= long(MAP_SLOTS - 2)) {
        map[slot] = 1;
        // A late packet fills its hole; the write position stays at the
        // newest packet, which the next difference counts from.
        if (unsigned(slot) > highestSlot) highestSlot = unsigned(slot);
        writeSlot = highestSlot;
    }
    switch (coder) {
    case CODER_VP8:
    case CODER_VP9:
        RecvVp8(data, length, timestamp, sequenceDifference, marker);
        break;
    case CODER_AV1:
        RecvAv1(data, length, timestamp, sequenceDifference, marker);
        break;
    case CODER_H264:
        RecvH264(data, length, timestamp, sequenceDifference, marker);
        break;
    default:
        break;
    }
}

void VideoEndpoint::RecvVp8(const uint8* data, unsigned length, uint32 timestamp, int diff, bool marker)
{
    VIDEO_LOG("VideoEndpoint(%p)::RecvVp8 len=%d ts=%u(%u) rtpMarker=%d,%d dropFrame=%d sequenceNumberDiff=%d "
              "gotKeyFrame=%d",
              static_cast<void*>(this), length, timestamp, frameTimestamp, marker ? 1 : 0, lastMarker ? 1 : 0,
              dropFrame ? 1 : 0, diff, keyFramesReceived);
    stats.Packet(time_ms_now(), diff);
    if (frameStarted && timestamp == frameTimestamp) {
        // One gap or late packet marks the whole frame as damaged; the flag is set anew only when
        // the timestamp changes.
        if (diff != 0) dropFrame = true;
    }
    else {
        if (frameStarted) {
            // The timestamp has changed, so the previous frame is judged here, before its state is
            // overwritten. A damaged one asks for a key frame at once; an undamaged key frame
            // counts only if its last packet had the marker.
            if (dropFrame) {
                user->SendFullIntraRequest(0);
            }
            else if (keyFrame && lastMarker) {
                if (keyFramesReceived <= 3) {
                    debug->printf("VideoEndpoint(%p)::RecvVp8 keyframe len=%d", static_cast<void*>(this),
                                  keyFrameLength);
                }
                keyFramesReceived++;
            }
        }
        frameStarted = true;
        keyFrame = false;
        if (diff != 0) {
            dropFrame = true;
            keyFrame = true;
        }
        else {
            dropFrame = false;
            unsigned off = Vp8PayloadOffset(data, length);
            // The mask keeps the start bit and the partition index: 0x90 & 0x17 is 0x10, the start
            // of partition 0, while a continuation byte of 0x80 gives 0. The clear low bit of the
            // payload then means a key frame.
            if (off && (data[0] & 0x17) == 0x10 && !(data[off] & 1)) {
                VIDEO_LOG("VideoEndpoint(%p)::RecvVp8 Keyframe start detected", static_cast<void*>(this));
                keyFrame = true;
                keyFrameLength = 0;
            }
        }
    }
    // Updated after the checks above, which need the marker and timestamp of the packet before
    // this one.
    lastMarker = marker;
    frameTimestamp = timestamp;
    if (keyFrame) keyFrameLength += length;
    stats.bytes += length;
    user->RtpRecvResult(data, length, timestamp, static_cast<unsigned>(diff), marker);
}

void VideoEndpoint::RecvAv1(const uint8* data, unsigned length, uint32 timestamp, int diff, bool marker)
{
    VIDEO_LOG("VideoEndpoint(%p)::RecvAV1 len=%d ts=%u(%u) rtpMarker=%d,%d dropFrame=%d sequenceNumberDiff=%d",
              static_cast<void*>(this), length, timestamp, frameTimestamp, marker ? 1 : 0, lastMarker ? 1 : 0,
              dropFrame ? 1 : 0, diff);
    stats.Packet(time_ms_now(), diff);
    if (frameStarted && timestamp == frameTimestamp) {
        if (diff != 0) dropFrame = true;
    }
    else {
        // Unlike in RecvVp8, a damaged frame is just not counted here; requests for AV1 and H.264
        // come from the two timers.
        if (frameStarted && !dropFrame && keyFrame && lastMarker) {
            if (keyFramesReceived <= 3) {
                debug->printf("VideoEndpoint(%p)::RecvAV1 keyframe len=%d", static_cast<void*>(this), keyFrameLength);
            }
            keyFramesReceived++;
        }
        frameStarted = true;
        keyFrame = false;
        if (diff != 0) {
            dropFrame = true;
        }
        else {
            dropFrame = false;
            // The N bit on a frame's first packet opens a new coded video
            // sequence: a key frame.
            if (length > 0 && !(data[0] & AV1_Z) && (data[0] & AV1_N)) {
                keyFrame = true;
                keyFrameLength = 0;
            }
        }
    }
    lastMarker = marker;
    frameTimestamp = timestamp;
    if (keyFrame) keyFrameLength += length;
    stats.bytes += length;
    user->RtpRecvResult(data, length, timestamp, static_cast<unsigned>(diff), marker);
}

void VideoEndpoint::RecvH264(const uint8* data, unsigned length, uint32 timestamp, int diff, bool marker)
{
    unsigned type = length > 0 ? data[0] & 0x1f : 0;
    VIDEO_LOG("VideoChannel(%p)::Recv h264 len=%d timestamp=%x!=%x sequenceNumberDiff=%d markers l=%d,a=%d "
              "dropFrame=%d nalUnitType=%d",
              static_cast<void*>(this), length, timestamp, frameTimestamp, diff, lastMarker ? 1 : 0,
              marker ? 1 : 0, dropFrame ? 1 : 0, type);
    if (!frameStarted || timestamp != frameTimestamp) {
        if (frameStarted && lastMarker && !dropFrame && keyFrame) {
            if (keyFramesReceived <= 3) {
                debug->printf("VideoEndpoint(%p)::RecvH264 keyframe len=%d", static_cast<void*>(this),
                              keyFrameLength);
            }
            keyFramesReceived++;
        }
        frameStarted = true;
        keyFrame = false;
        dropFrame = diff != 0;
        // The unit that opens the frame, also inside a STAP-A or as the
        // first fragment of an FU-A.
        unsigned inner = type;
        // In a STAP-A the first inner header follows the type byte and a two-byte size, hence
        // index 3. A later FU-A fragment keeps type 28 and so does not count as a key frame start.
        if (type == NAL_STAP_A && length >= 4) inner = data[3] & 0x1f;
        else if (type == NAL_FU_A && length >= 2 && (data[1] & 0x80)) inner = data[1] & 0x1f;
        // Parameter sets count as well, because they come ahead of the IDR under the same
        // timestamp, as SendH264 sends them.
        if (inner == NAL_IDR || inner == NAL_SPS || inner == NAL_PPS) {
            VIDEO_LOG("VideoEndpoint(%p)::RecvH264 keyframe", static_cast<void*>(this));
            keyFrame = true;
            keyFrameLength = 0;
        }
    }
    else if (diff != 0) {
        dropFrame = true;
    }
    lastMarker = marker;
    frameTimestamp = timestamp;
    stats.bytes += length;
    if (keyFrame) keyFrameLength += length;
    user->RtpRecvResult(data, length, timestamp, static_cast<unsigned>(diff), marker);
}

void VideoEndpoint::TimerOnTimeout(VideoMapTimer*, ITimer*)
{
    if (mapPackets == 0) {
        mapTimer.Start(MAP_MS);
        return;
    }
    unsigned gap = MAP_BASE + 1;
    while (gap <= highestSlot && map[gap]) gap++;
    // No hole up to the newest packet: the interval is complete and the map starts afresh.
    if (gap > highestSlot) {
        ClearMap();
        mapTimer.Start(MAP_MS);
        return;
    }
    if (gap == MAP_BASE + 1) {
        // The oldest packet is still missing after a whole interval.
        user->SendFullIntraRequest(0);
        ClearMap();
        mapTimer.Start(MAP_MS);
        return;
    }
    // k packets arrived in order before the gap: forget them and give the
    // gap the share of the interval they used.
    unsigned k = gap - (MAP_BASE + 1);
    unsigned before = mapPackets;
    // Moves the hole to MAP_BASE + 1, where the next timeout asks for a key frame if it is still
    // open. With 1 to 3 and 5 to 6 marked, counted from the base, k is 3, slots 1 to 3 become 0,
    // 1, 1 and highestSlot becomes base + 3.
    std::memmove(map + MAP_BASE + 1, map + gap, highestSlot - gap + 1);
    std::memset(map + highestSlot - k + 1, 0, k);
    writeSlot = writeSlot >= MAP_BASE + k ? writeSlot - k : MAP_BASE;
    highestSlot -= k;
    mapPackets = mapPackets > k ? mapPackets - k : 0;
    // before is not 0, as that case returned above. If MAP_MS were 500, k = 3 of 5 packets would
    // give 500 / 5 * 3 = 300 ms; the next line replaces a result of 0 with 1.
    unsigned ms = (MAP_MS / before) * k;
    mapTimer.Start(ms ? ms : 1);
}

void VideoEndpoint::TimerOnTimeout(VideoKeyFrameTimer*, ITimer*)
{
    // Returning without a restart ends this timer for good, since only the constructor and the
    // lines below start it.
    if (stats.bytes == 0 || keyFramesReceived > 3) return;
    debug->printf("VideoEndpoint(%p)::TimerOnTimeout received gotKeyFrame=%d", static_cast<void*>(this),
                  keyFramesReceived);
    user->SendFullIntraRequest(0);
    keyFrameTimer.Start(KEY_FRAME_MS);
    // The request just sent also answers the holes recorded so far, so the map starts empty with a
    // full interval and does not ask again for them.
    ClearMap();
    mapTimer.Start(MAP_MS);
}
