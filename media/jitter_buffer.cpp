// Jitter buffer. Only Get moves the play index (SetDelay aside) and only Put
// frees slots and hands out store offsets, so each field has one writer.
// Every slot owns slotBytes of the store; offsets run in slot order and wrap
// where a slot would pass the store's end. Because positions are held within
// the 400 ms horizon, slots in use never share bytes.
#include "media/jitter_buffer.h"

#include <cstring>

#include "runtime/debug.h"

namespace {

enum : int {
    CODER_NONE = 0,
    CODER_G711_A = 1,
    CODER_G711_U = 2,
    CODER_G723_53 = 3,
    CODER_G723_63 = 4,
    CODER_G729 = 5,
    CODER_G729AB = 8,
    CODER_G726_16 = 9,
    CODER_G726_40 = 12,
    CODER_G722 = 22,
    CODER_TRANSPARENT = 24,
    CODER_OPUS_NB = 25,
    CODER_OPUS_WB = 26,
    CODER_AMR_WB = 27,
};

constexpr uint32 G723_FRAME_TICKS = 240;
constexpr uint32 G723_FRAME_BYTES = 24;
constexpr unsigned G723_MAX_PAYLOAD = 160;
constexpr uint32 G729_FRAME_TICKS = 80;
constexpr uint32 G729_FRAME_BYTES = 10;
constexpr uint32 G726_FRAME_TICKS = 80;
constexpr uint32 OPUS_FRAME_TICKS = 20;     // 2.5 ms
constexpr uint32 OPUS_SLOT_BYTES = 48;
constexpr uint32 OPUS_UNITS = 6;            // 48 kHz RTP clock
constexpr uint32 AMR_WB_UNITS = 5;
constexpr int32 WINDOW_FRAMES = 200;
constexpr int32 OPUS_WINDOW_FRAMES = 1600;
constexpr int32 OPUS_ADAPT_FRAMES = 8;      // 20 ms
constexpr int32 ADAPT_FRAMES = 1;
constexpr uint32 TICKS_PER_MS = 8;

bool is_opus(int coder)
{
    return coder == CODER_OPUS_NB || coder == CODER_OPUS_WB;
}

}  // namespace

jitter_buffer::jitter_buffer(UJitterBuffer* user)
    : user(user), coder(CODER_G711_A), minTarget(0), initialDelay(0), maxTarget(0), resetPending(false),
      putIndex(0), playIndex(0), units(1), horizon(0), frameLength(0), slotBytes(0), timestampBase(0), fill(0),
      highestFill(0), lowestFill(0), adjustment(0), windowCountdown(0), windowLength(WINDOW_FRAMES),
      started(false), nextOffset(0)
{
    // The frame of the default coder, 20 ms of G.711, so that the object is
    // consistent even before Init.
    frameLength = slotBytes = 160;
    horizon = HORIZON_TICKS / frameLength;
    for (Slot& s : slots) s = Slot{SLOT_EMPTY, 0, 0, 0};
}

unsigned jitter_buffer::FramesOfDelay(unsigned ms) const
{
    uint64 frames = uint64(ms) * TICKS_PER_MS / frameLength;
    // A delay at or past the horizon would place payloads where no slot may
    // hold them.
    if (frames >= horizon) frames = horizon - 1;
    return unsigned(frames);
}

unsigned jitter_buffer::Init(int newCoder, unsigned, unsigned frame, unsigned minDelayMs, unsigned initialDelayMs,
                             unsigned maxDelayMs)
{
    started = false;
    coder = newCoder;
    minTarget = int32(minDelayMs > 100000 ? 100000 : minDelayMs) * int32(TICKS_PER_MS);
    maxTarget = int32(maxDelayMs > 100000 ? 100000 : maxDelayMs) * int32(TICKS_PER_MS);
    units = 1;
    windowLength = WINDOW_FRAMES;

    // Partial slots go; complete ones stay until the reset abandons them.
    for (unsigned i = 0; i < SLOTS && fill != 0; i++) {
        Slot& s = slot(putIndex + i);
        if (s.state == SLOT_TAIL || s.state == SLOT_HEAD) FreeSlot(s);
    }

    uint32 f, b;
    switch (newCoder) {
    case CODER_G711_A:
    case CODER_G711_U:
    case CODER_G722:
    case CODER_TRANSPARENT:
        f = b = frame;
        break;
    case CODER_G723_53:
    case CODER_G723_63:
        f = G723_FRAME_TICKS;
        b = G723_FRAME_BYTES;
        break;
    case CODER_G729:
    case CODER_G729 + 1:
    case CODER_G729 + 2:
    case CODER_G729AB:
        f = G729_FRAME_TICKS;
        b = G729_FRAME_BYTES;
        break;
    case CODER_G726_16:
    case CODER_G726_16 + 1:
    case CODER_G726_16 + 2:
    case CODER_G726_40:
        f = G726_FRAME_TICKS;
        b = frame;
        break;
    case CODER_OPUS_NB:
    case CODER_OPUS_WB:
        f = OPUS_FRAME_TICKS;
        b = OPUS_SLOT_BYTES;
        units = OPUS_UNITS;
        windowLength = OPUS_WINDOW_FRAMES;
        break;
    case CODER_AMR_WB:
        f = frame;
        b = frame ? frame - 1 : 0;
        units = AMR_WB_UNITS;
        break;
    default:
        coder = CODER_NONE;
        return 0;
    }
    // A frame must fit the horizon, and the horizon's frames the store.
    if (f == 0 || b == 0 || f > uint32(HORIZON_TICKS) || b > STORE_BYTES ||
        uint64(HORIZON_TICKS / f) * b > STORE_BYTES) {
        coder = CODER_NONE;
        return 0;
    }
    frameLength = f;
    slotBytes = b;
    horizon = HORIZON_TICKS / f;
    initialDelay = FramesOfDelay(initialDelayMs);
    if (minTarget < int32(f)) minTarget = int32(f);
    resetPending = true;
    return f;
}

void jitter_buffer::SetDelay(unsigned initialDelayMs)
{
    int32 delay = int32(FramesOfDelay(initialDelayMs));
    initialDelay = uint32(delay);
    if (!started) return;
    int32 a = adjustment;
    int32 b = fill / int32(frameLength) + a;
    if (a < 0 && delay >= b) return;
    int32 c = a + (delay - b);
    adjustment = c;
    // Frames to drop now: what the new counter owes beyond frames that were
    // already skipped and are still being counted back.
    if (c < 0) {
        int32 skip = -c + (a < 0 ? a : 0);
        if (skip > 0) playIndex += uint32(skip);
    }
}

unsigned jitter_buffer::GetFill()
{
    int64 v = int64(fill) + int64(adjustment) * frameLength;
    return v < 0 ? 0 : unsigned(v);
}

void jitter_buffer::FreeSlot(Slot& s)
{
    if (s.state != SLOT_EMPTY) fill -= s.length;
    s.state = SLOT_EMPTY;
    s.length = 0;
    s.dataLength = 0;
}

void jitter_buffer::Occupy(Slot& s)
{
    s.state = SLOT_TAIL;    // the caller sets the real state
    s.length = uint16(frameLength);
    s.dataLength = 0;
    fill += int32(frameLength);
}

void jitter_buffer::AssignOffsets(uint32 first, uint32 count)
{
    for (uint32 i = 0; i < count; i++) {
        if (nextOffset + slotBytes > STORE_BYTES) nextOffset = 0;
        slot(first + i).offset = uint16(nextOffset);
        nextOffset += slotBytes;
    }
}

void jitter_buffer::Put(const uint8* payload, unsigned length, uint32 timestamp)
{
    // Slots that Get has passed are free again.
    uint32 passed = playIndex - putIndex;
    uint32 toFree = passed < SLOTS ? passed : SLOTS;
    for (uint32 i = 0; i < toFree; i++) FreeSlot(slot(playIndex - toFree + i));
    putIndex = playIndex;

    if (resetPending || coder == CODER_NONE) return;

    if (started) {
        AssignOffsets(playIndex - toFree, toFree);
        timestampBase += passed * units * frameLength;
    }
    else {
        if (fill != 0) return;
        started = true;
        highestFill = minTarget;
        lowestFill = maxTarget;
        nextOffset = slot(playIndex).offset;
        AssignOffsets(playIndex, SLOTS);
        // The first payload lands the initial delay ahead of the play position.
        timestampBase = timestamp - initialDelay * units * frameLength;
    }

    if (windowCountdown < windowLength) {
        if (fill > highestFill) highestFill = fill;
        if (fill < lowestFill) lowestFill = fill;
    }

    int32 pos = int32(timestamp - timestampBase) / int32(units);
    if (pos <= -(HORIZON_TICKS + 1) || pos > HORIZON_TICKS - int32(frameLength)) {
        pos = int32(frameLength * initialDelay);
        timestampBase = timestamp - uint32(pos) * units;
    }
    else if (pos < 0) {
        return;     // late: its time has been played already
    }

    switch (coder) {
    case CODER_G711_A:
    case CODER_G711_U:
    case CODER_G722:
    case CODER_TRANSPARENT:
        PutByteStream(payload, length, pos);
        break;
    case CODER_G723_53:
    case CODER_G723_63:
        PutG723(payload, length, pos);
        break;
    case CODER_OPUS_NB:
    case CODER_OPUS_WB:
        PutOpus(payload, length, pos);
        break;
    default:
        PutFixed(payload, length, pos);
        break;
    }
}

void jitter_buffer::PutByteStream(const uint8* p, unsigned left, int32 pos)
{
    const int32 f = int32(frameLength);
    uint32 index = playIndex + uint32(pos / f);
    int32 c = pos % f;
    int32 slotPos = pos - c;

    // A payload that starts inside a frame fills that frame's tail. Two
    // halves of a frame from two packets complete the slot together; a
    // repeated half changes nothing.
    if (c > 0) {
        unsigned take = unsigned(f - c) < left ? unsigned(f - c) : left;
        Slot& s = slot(index);
        if (s.state == SLOT_EMPTY) {
            Occupy(s);
            s.dataLength = uint16(take);
            s.state = SLOT_TAIL;
            memcpy(store + s.offset + c, p, take);
        }
        else if (s.state != SLOT_COMPLETE) {
            memcpy(store + s.offset + c, p, take);
            if (s.state == SLOT_TAIL) {
                if (take > s.dataLength) s.dataLength = uint16(take);
            }
            else {
                s.dataLength = uint16(s.dataLength + take);
                if (s.dataLength >= f) {
                    s.state = SLOT_COMPLETE;
                    s.dataLength = uint16(f);
                }
            }
        }
        p += take;
        left -= take;
        index++;
        slotPos += f;
    }

    while (left > 0 && slotPos <= HORIZON_TICKS - f) {
        unsigned take = unsigned(f) < left ? unsigned(f) : left;
        Slot& s = slot(index);
        if (s.state == SLOT_EMPTY) {
            Occupy(s);
            s.dataLength = uint16(take);
            s.state = int32(take) == f ? SLOT_COMPLETE : SLOT_HEAD;
            memcpy(store + s.offset, p, take);
        }
        else if (s.state != SLOT_COMPLETE) {
            memcpy(store + s.offset, p, take);
            if (s.state == SLOT_HEAD) {
                if (take > s.dataLength) s.dataLength = uint16(take);
            }
            else {
                s.dataLength = uint16(s.dataLength + take);
            }
            if (s.dataLength >= f) {
                s.state = SLOT_COMPLETE;
                s.dataLength = uint16(f);
            }
        }
        p += take;
        left -= take;
        index++;
        slotPos += f;
    }
}

void jitter_buffer::PutG723(const uint8* p, unsigned left, int32 pos)
{
    if (left > G723_MAX_PAYLOAD) return;
    const int32 f = int32(frameLength);
    uint32 index = playIndex + uint32(pos / f);
    int32 slotPos = (pos / f) * f;
    while (left >= 4 && slotPos <= HORIZON_TICKS - f) {
        // The two low bits of the first byte tell the frame's size: 24, 20
        // or 4 bytes.
        unsigned type = p[0] & 3;
        unsigned size = 4 + (type == 0 ? 20 : type == 1 ? 16 : 0);
        if (size > left) break;
        Slot& s = slot(index);
        if (s.state != SLOT_COMPLETE) {
            if (s.state == SLOT_EMPTY) Occupy(s);
            memcpy(store + s.offset, p, size);
            s.state = SLOT_COMPLETE;
            s.dataLength = uint16(size);
        }
        p += size;
        left -= size;
        index++;
        slotPos += f;
    }
}

void jitter_buffer::PutFixed(const uint8* p, unsigned left, int32 pos)
{
    const int32 f = int32(frameLength);
    uint32 index = playIndex + uint32(pos / f);
    int32 slotPos = (pos / f) * f;
    while (left > 0 && slotPos <= HORIZON_TICKS - f) {
        unsigned take = slotBytes < left ? slotBytes : left;
        Slot& s = slot(index);
        if (s.state != SLOT_COMPLETE) {
            if (s.state == SLOT_EMPTY) Occupy(s);
            memcpy(store + s.offset, p, take);
            s.state = SLOT_COMPLETE;
            s.dataLength = uint16(take);
        }
        p += take;
        left -= take;
        index++;
        slotPos += f;
    }
}

void jitter_buffer::PutOpus(const uint8* p, unsigned length, int32 pos)
{
    // Get hands a packet out whole from the reassembly area; one that could
    // not fit there is dropped here rather than overrun it later.
    if (length == 0 || length > REASSEMBLY_BYTES) return;
    const int32 f = int32(frameLength);
    uint32 n = (length + OPUS_SLOT_BYTES - 1) / OPUS_SLOT_BYTES;
    if (pos + int32(n) * f > HORIZON_TICKS) return;
    uint32 first = playIndex + uint32(pos / f);
    Slot& head = slot(first);
    if (head.state == SLOT_COMPLETE && head.dataLength == 0) {
        debug->printf("JB: Too large Opus frame %i", int(length));
        return;
    }
    for (uint32 k = 0; k < n; k++) {
        if (slot(first + k).state == SLOT_COMPLETE) {
            debug->printf("JB: Too large late Opus frame %i", int(length));
            return;
        }
    }
    // Frames before this packet that are still missing are expected now.
    for (uint32 i = playIndex; i != first; i++) {
        Slot& s = slot(i);
        if (s.state == SLOT_EMPTY) Occupy(s);
    }
    unsigned left = length;
    for (uint32 k = 0; k < n; k++) {
        Slot& s = slot(first + k);
        if (s.state == SLOT_EMPTY) Occupy(s);
        unsigned chunk = left < OPUS_SLOT_BYTES ? left : OPUS_SLOT_BYTES;
        memcpy(store + s.offset, p, chunk);
        p += chunk;
        left -= chunk;
        s.state = SLOT_COMPLETE;
        s.dataLength = 0;
    }
    head.dataLength = uint16(length);
}

void jitter_buffer::Emit(bool skip, const uint8* payload, unsigned length)
{
    if (!skip) user->JitterBufferFrame(payload, length);
}

bool jitter_buffer::Get(bool skip)
{
    if (coder == CODER_NONE) {
        Emit(skip, nullptr, 0);
        return false;
    }
    if (resetPending) {
        // Abandon everything stored: play on past the last complete slot.
        uint32 behind = playIndex - putIndex;
        if (behind < SLOTS) {
            uint32 span = SLOTS - behind;
            uint32 past = 0;
            for (uint32 i = 0; i < span; i++)
                if (slot(playIndex + i).state == SLOT_COMPLETE) past = i + 1;
            playIndex += past;
        }
        resetPending = false;
        windowCountdown = windowLength + int32(initialDelay);
        adjustment = 0;
        Emit(skip, nullptr, 0);
        return false;
    }
    if (adjustment > 0) {
        adjustment--;
        Emit(skip, nullptr, 0);
        return false;
    }
    if (adjustment < 0) adjustment++;

    // No Put for the whole horizon: whatever the slots hold is stale.
    bool empty = playIndex - putIndex >= horizon;
    Slot& s = slot(playIndex);
    bool complete = s.state == SLOT_COMPLETE && !empty;
    if (!skip) {
        if (!complete) {
            user->JitterBufferFrame(nullptr, 0);
        }
        else if (s.dataLength > slotBytes) {
            unsigned total = s.dataLength;
            if (total > REASSEMBLY_BYTES) {
                complete = false;
                user->JitterBufferFrame(nullptr, 0);
            }
            else {
                uint8* out = store + STORE_BYTES;
                unsigned done = 0;
                for (uint32 k = 0; done < total; k++) {
                    unsigned chunk = total - done < slotBytes ? total - done : slotBytes;
                    memcpy(out + done, store + slot(playIndex + k).offset, chunk);
                    done += chunk;
                }
                user->JitterBufferFrame(out, total);
            }
        }
        else {
            user->JitterBufferFrame(store + s.offset, s.dataLength);
        }
    }
    playIndex++;
    Adapt();
    return complete;
}

void jitter_buffer::Adapt()
{
    if (!started) return;
    windowCountdown--;
    if (windowCountdown >= windowLength) return;
    uint64 played = uint64(playIndex - putIndex) * frameLength;
    if (fill <= 0 || uint64(fill) <= played) {
        // Underrun: everything buffered has been played. The next Put starts
        // over with the initial delay.
        windowCountdown = windowLength + int32(initialDelay);
        started = false;
        return;
    }
    if (windowCountdown > 0) return;
    windowCountdown = windowLength;
    int32 k = is_opus(coder) ? OPUS_ADAPT_FRAMES : ADAPT_FRAMES;
    if (highestFill > maxTarget && lowestFill > minTarget) {
        playIndex += uint32(k);
        adjustment -= k;
    }
    else if (lowestFill < minTarget) {
        adjustment += k;
    }
    highestFill = minTarget;
    lowestFill = maxTarget;
}
