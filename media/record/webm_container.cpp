/*
 * Turns VP8 or VP9 frames into a live WebM stream, one cluster with a single block per frame, the
 * first preceded by the file header. PutSample completes the pending piece with the duration that
 * the new timestamp reveals and delivers it, then parses and checks the frame and builds the next
 * piece. Output thus runs one frame behind, and Initialize has to be called to hand out the last
 * piece. BuildCluster records in durationPosition where the duration goes, for PutSample or
 * Initialize to fill in.
 */
#include "media/record/webm_container.h"

#include <string.h>

#include "runtime/debug.h"
#include "runtime/identifiers.h"
#include "runtime/time_helpers.h"

// The do-while makes this one statement, which the unbraced if in PutSample relies on.
#define WLOG(...)                                                      \
    do {                                                               \
        if (log) log->Log(LOG_CONTAINER, __VA_ARGS__);                 \
    } while (0)

namespace {

// Cluster timestamps count milliseconds: 100 units of the container.
constexpr uint32 UNITS_PER_MS = 100;
// Nanoseconds from 1970-01-01 to 2001-01-01, the Matroska date epoch.
constexpr int64 EPOCH_2001_MS = 978307200000LL;

const uint8 ebmlHeader[WebMContainer::EBML_HEADER_SIZE] = {
    0x1a, 0x45, 0xdf, 0xa3, 0x9f,
    0x42, 0x86, 0x81, 0x01,                          // EBMLVersion 1
    0x42, 0xf7, 0x81, 0x01,                          // EBMLReadVersion 1
    0x42, 0xf2, 0x81, 0x04,                          // EBMLMaxIDLength 4
    0x42, 0xf3, 0x81, 0x08,                          // EBMLMaxSizeLength 8
    0x42, 0x82, 0x84, 'w', 'e', 'b', 'm',            // DocType
    0x42, 0x87, 0x81, 0x01,                          // DocTypeVersion 1
    0x42, 0x85, 0x81, 0x01,                          // DocTypeReadVersion 1
};

inline void Put(std::vector<uint8>& o, std::initializer_list<uint8> bytes) { o.insert(o.end(), bytes); }
inline void PutBE(std::vector<uint8>& o, uint64 v, unsigned n)
{
    for (unsigned i = n; i > 0; i--) o.push_back(uint8(v >> (8 * (i - 1))));
}
inline void PutText(std::vector<uint8>& o, const char* text) { o.insert(o.end(), text, text + strlen(text)); }

// An element size as an EBML variable-size integer of 1, 2 or 3 bytes (the
// all-ones values are reserved for "unknown").
inline void PutSize(std::vector<uint8>& o, uint32 size)
{
    // The limits stop one short of each width's all-ones value: 126 becomes 0xfe, while 127 takes
    // two bytes, 0x40 0x7f, because 0xff would read as unknown size.
    if (size < 0x7f)
        o.push_back(uint8(0x80 | size));
    else if (size < 0x3fff)
        PutBE(o, 0x4000 | size, 2);
    else if (size < 0x1fffff)
        PutBE(o, 0x200000 | size, 3);
    else
        PutBE(o, 0x10000000 | size, 4);
}
// Must keep the same limits as PutSize: BuildCluster adds up sizes with it before writing, and a
// mismatch would make the element sizes wrong.
inline unsigned SizeLength(uint32 size) { return size < 0x7f ? 1 : size < 0x3fff ? 2 : size < 0x1fffff ? 3 : 4; }

unsigned UnsignedWidth(uint32 v) { return v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffff ? 3 : 4; }
unsigned SignedWidth(int32 v)
{
    // The top bit of the shortened value still has to carry the sign: -128 fits one byte, -129
    // needs two.
    return (v >= -128 && v <= 127) ? 1 : (v >= -32768 && v <= 32767) ? 2 : (v >= -8388608 && v <= 8388607) ? 3 : 4;
}

}

WebMContainer::WebMContainer(UMediaContainer* user, IInstanceLog* log, bool vp9) : user(user), log(log), vp9(vp9)
{
    WLOG("WebMContainer(%p)::WebMContainer vpx=%d", this, vp9 ? 9 : 8);
}

WebMContainer::~WebMContainer()
{
    WLOG("WebMContainer(%p)::~WebMContainer", this);
}

void WebMContainer::Initialize()
{
    WLOG("WebMContainer(%p)::Initialize", this);
    // The last frame's piece would otherwise be lost: it leaves with the
    // previous frame's duration.
    if (piecePending) {
        if (lastDuration) {
            uint32 ms = lastDuration;
            uint8* p = &piece[durationPosition];
            p[0] = uint8(ms >> 24);
            p[1] = uint8(ms >> 16);
            p[2] = uint8(ms >> 8);
            p[3] = uint8(ms);
        }
        Deliver();
    }
    // The next frame starts a new stream with its own header. Clearing the size makes PutSample
    // drop frames until a key frame supplies one.
    firstPiece = true;
    durationPosition = 0;
    keySeen = false;
    keyTimestamp = firstTimestamp = lastTimestamp = lastDuration = 0;
    width = height = horizontalScale = verticalScale = 0;
}

void WebMContainer::Deliver()
{
    // The receiver gets a pointer into piece, which is emptied right after the call, so it has to
    // use or copy the data before returning.
    piecePending = false;
    if (user) user->ContainerSample(piece.data(), unsigned(piece.size()));
    piece.clear();
}

WebMContainer::KeyFrameInfo WebMContainer::ParseVp8(const uint8* data, unsigned length)
{
    // Frame tag (3 bytes); a key frame adds the start code and the size.
    KeyFrameInfo info;
    if (length < 3) return info;
    info.valid = true;
    if (data[0] & 1) return info;
    if (length < 10) {
        info.valid = false;
        return info;
    }
    if (data[3] != 0x9d || data[4] != 0x01 || data[5] != 0x2a) return info;
    info.key = true;
    // Little-endian, with the scale in the top two bits: bytes 0x80 0x42 give 0x4280, so width 640
    // and scale 1.
    unsigned w = data[6] | unsigned(data[7]) << 8;
    unsigned h = data[8] | unsigned(data[9]) << 8;
    info.width = w & 0x3fff;
    info.horizontalScale = w >> 14;
    info.height = h & 0x3fff;
    info.verticalScale = h >> 14;
    return info;
}

WebMContainer::KeyFrameInfo WebMContainer::ParseVp9(const uint8* data, unsigned length)
{
    // The uncompressed header of VP9: frame marker, profile, then for a key
    // frame the sync code, the colour configuration and the frame size.
    KeyFrameInfo info;
    if (length < 1) return info;
    uint64 bits = uint64(length) * 8, pos = 0;
    bool error = false;
    // Reads n bits, highest first. Past the end it sets error and returns 0, so several fields can
    // be read in a row and error checked once before they are used.
    auto read = [&](unsigned n) {
        uint32 v = 0;
        for (unsigned i = 0; i < n; i++) {
            if (pos >= bits) {
                error = true;
                return uint32(0);
            }
            v = v << 1 | ((data[pos >> 3] >> (7 - (pos & 7))) & 1);
            pos++;
        }
        return v;
    };
    if (read(2) != 2) return info;  // not a VP9 frame: no key frame
    unsigned profile = read(1);
    profile |= read(1) << 1;
    if (profile == 3) read(1);
    if (read(1)) {  // show_existing_frame
        info.valid = !error;
        return info;
    }
    bool key = read(1) == 0;
    read(2);  // show_frame, error_resilient_mode
    if (error) return info;
    info.valid = true;
    if (!key) return info;
    if (read(24) != 0x498342) {
        info.valid = !error;
        return info;
    }
    if (profile >= 2) read(1);  // ten_or_twelve_bit
    unsigned colorSpace = read(3);
    // Colour space 7 is RGB and has no range bit. Otherwise a range bit follows, and profiles 1
    // and 3 add three more bits; a wrong count would shift the size fields.
    if (colorSpace != 7) {
        read(1);
        if (profile == 1 || profile == 3) read(3);
    } else if (profile == 1 || profile == 3) {
        read(1);
    }
    // Stored minus one: 639 means 640. The result can reach 65536, so PutSample still has to apply
    // MAX_DIMENSION.
    unsigned w = read(16) + 1;
    unsigned h = read(16) + 1;
    if (error) {
        info.valid = false;
        return info;
    }
    info.key = true;
    info.width = w;
    info.height = h;
    return info;
}

void WebMContainer::PutSample(const uint8* data, unsigned length, uint32 timestamp)
{
    WLOG("WebMContainer(%p)::PutSample %d,%d timestamp=%d firstTimestamp=%d lastTimestamp=%d off=%d offLast=%d "
         "offKey=%d time=%llu lTime=%llu off=%llu key=%d rxSample=%p",
         this, int(length), int(piece.size()), int(timestamp), int(firstTimestamp), int(lastTimestamp),
         int(timestamp - firstTimestamp), int(timestamp - lastTimestamp), int(timestamp - keyTimestamp),
         (unsigned long long)timestamp * 10, (unsigned long long)lastTimestamp * 10,
         (unsigned long long)(timestamp - firstTimestamp) * 10, int(keySeen), static_cast<const void*>(data));
    // This comes before the new frame is checked, so even a frame that is then dropped ends the
    // pending one.
    if (piecePending) {
        // The gap between the two blocks' times as written: durations then
        // add up to the stream's time instead of falling behind it by the
        // rounding of every frame.
        uint32 ms = (timestamp - firstTimestamp) / UNITS_PER_MS - (lastTimestamp - firstTimestamp) / UNITS_PER_MS;
        // Frames at 0, 3333, 6666, 9999 and 13332 units fall on 0, 33, 66, 99 and 133 ms, so the
        // durations are 33, 33, 33 and 34.
        lastDuration = ms;
        uint8* p = &piece[durationPosition];
        p[0] = uint8(ms >> 24);
        p[1] = uint8(ms >> 16);
        p[2] = uint8(ms >> 8);
        p[3] = uint8(ms);
        Deliver();
    }
    if (!data) length = 0;
    if (length > MAX_FRAME) {
        dropped++;
        return;
    }
    KeyFrameInfo info = vp9 ? ParseVp9(data, length) : ParseVp8(data, length);
    if (!info.valid) {
        dropped++;
        return;
    }
    if (info.key) {
        // A VP9 key frame header can end within 9 bytes, so a valid key frame does not guarantee
        // that data[9] exists.
        if (length >= 10)
            WLOG("WebMContainer(%p)::PutSample %x %x %x %x", this, data[6], data[7], data[8], data[9]);
        if (!info.width || !info.height || info.width > MAX_DIMENSION || info.height > MAX_DIMENSION) {
            dropped++;
            return;
        }
        width = info.width;
        height = info.height;
        horizontalScale = info.horizontalScale;
        verticalScale = info.verticalScale;
        WLOG("WebMContainer(%p)::KeyFrame %dx%d %dx%d", this, int(width), int(height), int(horizontalScale),
             int(verticalScale));
    }
    if (!width || !height) {
        dropped++;
        return;
    }
    piece.clear();
    // BuildHeader writes width and height into the track, so the size check above must come first.
    // firstTimestamp must be set before BuildCluster, whose times count from it; the first cluster
    // then starts at 0.
    if (firstPiece) {
        BuildHeader(piece);
        firstPiece = false;
        firstTimestamp = timestamp;
    }
    BuildCluster(piece, data, length, timestamp, info.key);
    if (info.key) {
        keySeen = true;
        keyTimestamp = timestamp;
    }
    piecePending = true;
    lastTimestamp = timestamp;
}

void WebMContainer::BuildHeader(std::vector<uint8>& o)
{
    o.insert(o.end(), ebmlHeader, ebmlHeader + sizeof(ebmlHeader));
    // Segment of unknown size: the stream has no end known in advance.
    Put(o, { 0x18, 0x53, 0x80, 0x67, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff });
    // Seek positions count from the first byte after the segment's size. The seek head takes 5 +
    // 42 = 47 bytes, Info 5 + 53 = 58 and Tracks 5 + 51 = 56, which gives 47, 105 and 161. A
    // change in the length of these elements has to be carried into both sizes and positions.
    Put(o, { 0x11, 0x4d, 0x9b, 0x74, 0x80 | 42 });
    static const uint8 seeks[3][5] = {
        { 0x15, 0x49, 0xa9, 0x66, 47 },   // Info
        { 0x16, 0x54, 0xae, 0x6b, 105 },  // Tracks
        { 0x1f, 0x43, 0xb6, 0x75, 161 },  // Cluster
    };
    for (const uint8* s : seeks) {
        Put(o, { 0x4d, 0xbb, 0x80 | 11, 0x53, 0xab, 0x84, s[0], s[1], s[2], s[3], 0x53, 0xac, 0x81, s[4] });
    }

    Put(o, { 0x15, 0x49, 0xa9, 0x66, 0x80 | 53 });
    uint8 uid[16];
    uuid_create(uid);
    Put(o, { 0x73, 0xa4, 0x80 | 16 });
    o.insert(o.end(), uid, uid + 16);
    Put(o, { 0x2a, 0xd7, 0xb1, 0x83, 0x0f, 0x42, 0x40 });  // TimestampScale 1 ms
    int64 dateNs = (time_ms_now() - EPOCH_2001_MS) * 1000000LL;
    Put(o, { 0x44, 0x61, 0x88 });
    PutBE(o, uint64(dateNs), 8);
    Put(o, { 0x4d, 0x80, 0x85 });
    PutText(o, "zarik");
    Put(o, { 0x57, 0x41, 0x85 });
    PutText(o, "zarik");

    // No DefaultDuration: a real-time stream has no fixed frame rate, and
    // players take a stated one for the truth. Each block carries its own
    // time and duration.
    Put(o, { 0x16, 0x54, 0xae, 0x6b, 0x80 | 51, 0xae, 0x80 | 49 });
    Put(o, { 0xd7, 0x81, 0x01 });
    uuid_create(uid);
    Put(o, { 0x73, 0xc5, 0x88 });
    o.insert(o.end(), uid, uid + 8);
    Put(o, { 0x83, 0x81, 0x01 });
    Put(o, { 0x23, 0x31, 0x4f, 0x84, 0x3f, 0x80, 0x00, 0x00 });  // 1.0f
    Put(o, { 0x86, 0x85 });
    PutText(o, vp9 ? "V_VP9" : "V_VP8");
    Put(o, { 0x25, 0x86, 0x88, 0x83 });
    PutText(o, vp9 ? "VP9" : "VP8");
    Put(o, { 0xe0, 0x88, 0xb0, 0x82 });
    PutBE(o, width, 2);
    Put(o, { 0xba, 0x82 });
    PutBE(o, height, 2);
}

void WebMContainer::BuildCluster(std::vector<uint8>& o, const uint8* data, unsigned length, uint32 timestamp,
                                 bool key)
{
    uint32 clusterTime = (timestamp - firstTimestamp) / UNITS_PER_MS;
    unsigned timeWidth = UnsignedWidth(clusterTime);
    bool reference = !key && keySeen;
    // The earlier key frame lies before this block: a negative offset.
    int32 referenceTime = -int32((timestamp - keyTimestamp) / UNITS_PER_MS);
    unsigned referenceWidth = SignedWidth(referenceTime);

    // Worked out from the inside, because each element states its size ahead of its content. For a
    // 1000-byte inter frame at 40 ms with its key frame at 0: block 1004, group 3 + 3 + 6 + 1 + 2
    // + 1004 = 1019, cluster 2 + 1 + 1 + 2 + 1019 = 1025. An element added below must be counted
    // here.
    uint32 blockSize = 4 + length;
    uint32 groupSize = 3 + (reference ? 2 + referenceWidth : 0) + 6 + 1 + SizeLength(blockSize) + blockSize;
    uint32 clusterSize = 2 + timeWidth + 1 + SizeLength(groupSize) + groupSize;

    o.reserve(o.size() + 4 + SizeLength(clusterSize) + clusterSize);
    Put(o, { 0x1f, 0x43, 0xb6, 0x75 });
    PutSize(o, clusterSize);
    Put(o, { 0xe7, uint8(0x80 | timeWidth) });
    PutBE(o, clusterTime, timeWidth);
    o.push_back(0xa0);
    PutSize(o, groupSize);
    Put(o, { 0xfa, 0x81, uint8(key ? 0 : 1) });
    if (reference) {
        Put(o, { 0xfb, uint8(0x80 | referenceWidth) });
        PutBE(o, uint32(referenceTime), referenceWidth);
    }
    Put(o, { 0x9b, 0x84 });
    // An offset rather than a pointer, since later inserts may move the buffer. The slot has a
    // fixed four bytes, so filling in the duration leaves the sizes already written correct.
    durationPosition = o.size();
    PutBE(o, 0, 4);
    o.push_back(0xa1);
    PutSize(o, blockSize);
    // Track 1, a time of 0 relative to the cluster, no flags. With one block per cluster, the
    // cluster's own time is the block's time.
    Put(o, { 0x81, 0x00, 0x00, 0x00 });
    o.insert(o.end(), data, data + length);
}
