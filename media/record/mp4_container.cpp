/*
 * Repacks Annex-B H.264 frames as a fragmented MP4: the first piece holds the file header and one
 * fragment, each later piece one fragment with one frame. PutSample splits a frame into units,
 * counts the bytes they will take, writes the mdat and then fills in the moof before it. That
 * order matters: counting stores the parameter sets the header needs, and writing the mdat finds
 * the sample size and picture type the moof needs. A finished piece waits in memory until the next
 * frame gives its duration, so output runs one frame behind input; Initialize sends the last one
 * and starts a new file.
 */
#include "media/record/mp4_container.h"

#include <string.h>

#include "runtime/debug.h"
#include "runtime/time_helpers.h"

// Arguments are evaluated only when there is a log, so they must not carry side effects.
#define MLOG(...)                                                      \
    do {                                                               \
        if (log) log->Log(LOG_CONTAINER, __VA_ARGS__);                 \
    } while (0)

namespace {

// Unit types, held in the low five bits of a unit's first byte.
constexpr uint8 NAL_SLICE = 1;
constexpr uint8 NAL_IDR = 5;
constexpr uint8 NAL_SPS = 7;
constexpr uint8 NAL_PPS = 8;
constexpr uint8 NAL_AUD = 9;
// A thirtieth of a second in units of 1/100000 s. It stands in a fragment until the true duration
// replaces it, and stays if the file ends after a single frame.
constexpr uint32 DEFAULT_DURATION = 3333;
constexpr uint32 TRACK_ID = 1;
// trun fields: data offset, then per sample its size and its flags. A trun
// must not carry first-sample flags beside per-sample flags: readers that
// follow the box layout strictly take one of them for the next field and
// lose the fragment.
constexpr uint32 TRUN_FLAGS = 0x00000601;
// Seconds from 1904-01-01 (the file format's epoch) to 1970-01-01.
constexpr uint64 EPOCH_1904_TO_1970 = 2082844800ULL;
// Slice headers are read only up to slice_type: a few bytes suffice.
constexpr unsigned SLICE_HEADER_BYTES = 32;
// The first High 4:4:4 profile, since withdrawn; its configuration records
// still carry the chroma format and bit depths.
constexpr unsigned PROFILE_HIGH_444_FORMER = 144;
// An SPS longer than this holds nothing a decoder could use.
constexpr unsigned PARAMETER_SET_MAX = 1024;

// Reads bits MSB first; a read past the end sets the error and yields 0.
class BitReader {
public:
    // The bit count is 64 bits wide, so multiplying the length by 8 cannot overflow.
    BitReader(const uint8* data, unsigned length) : data(data), bits(uint64(length) * 8) {}
    uint32 Bits(unsigned n)
    {
        uint32 v = 0;
        for (unsigned i = 0; i < n; i++) {
            // The error stays set, so callers can read several fields and test it once afterwards.
            // Bits already gathered by this call are given up.
            if (pos >= bits) {
                error = true;
                return 0;
            }
            v = v << 1 | ((data[pos >> 3] >> (7 - (pos & 7))) & 1);
            pos++;
        }
        return v;
    }
    bool Bit() { return Bits(1) != 0; }
    // Exp-Golomb ue(v); values beyond 32 bits set the error.
    uint32 Ue()
    {
        // Counts the zeros before the first 1 bit, then reads as many bits again. For 00101 there
        // are two zeros and the bits 01 after the 1, so the value is 4 - 1 + 1 = 4.
        unsigned zeros = 0;
        // At the end of the data Bit() yields false like a zero bit; the error test is what ends
        // the loop.
        while (!error && !Bit()) {
            if (++zeros > 31) {
                error = true;
                return 0;
            }
        }
        if (error) return 0;
        uint64 v = (uint64(1) << zeros) - 1 + Bits(zeros);
        return uint32(v);
    }
    int32 Se()
    {
        uint32 k = Ue();
        // The codes 1, 2, 3, 4 stand for 1, -1, 2, -2.
        return (k & 1) ? int32((k + 1) / 2) : -int32(k / 2);
    }
    bool error = false;

private:
    const uint8* data;
    uint64 bits;
    uint64 pos = 0;
};

// The payload of a unit (after its header byte) without emulation-prevention
// bytes, at most limit bytes of it.
void Unescape(const uint8* unit, unsigned length, unsigned limit, std::vector<uint8>& out)
{
    out.clear();
    unsigned zeros = 0;
    for (unsigned i = 1; i < length && out.size() < limit; i++) {
        uint8 b = unit[i];
        // Encoders insert a 3 after two zeros so that no start code appears inside a unit: 00 00
        // 03 01 becomes 00 00 01. The zero count restarts, since the dropped byte breaks the run.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
}

inline void Put8(std::vector<uint8>& o, uint8 v) { o.push_back(v); }
inline void Put16(std::vector<uint8>& o, uint16 v)
{
    o.push_back(uint8(v >> 8));
    o.push_back(uint8(v));
}
inline void Put32(std::vector<uint8>& o, uint32 v)
{
    o.push_back(uint8(v >> 24));
    o.push_back(uint8(v >> 16));
    o.push_back(uint8(v >> 8));
    o.push_back(uint8(v));
}
inline void Set32(uint8* p, uint32 v)
{
    p[0] = uint8(v >> 24);
    p[1] = uint8(v >> 16);
    p[2] = uint8(v >> 8);
    p[3] = uint8(v);
}
constexpr uint32 Type(const char* t)
{
    // Packs the four letters high byte first, so that Set32 writes them out in reading order.
    return uint32(uint8(t[0])) << 24 | uint32(uint8(t[1])) << 16 | uint32(uint8(t[2])) << 8 | uint8(t[3]);
}
inline void PutType(std::vector<uint8>& o, const char* type) { o.insert(o.end(), type, type + 4); }
inline void PutZeros(std::vector<uint8>& o, unsigned n) { o.insert(o.end(), n, 0); }

// Opens a box; CloseBox writes its size.
inline size_t OpenBox(std::vector<uint8>& o, const char* type)
{
    // The position is an offset and not a pointer, because the vector may move its data as the box
    // grows.
    size_t start = o.size();
    Put32(o, 0);
    PutType(o, type);
    return start;
}
// The size covers everything from the box's start to the present end, its 8 header bytes included.
// A box must therefore be closed after its inner boxes and before anything that follows it.
inline void CloseBox(std::vector<uint8>& o, size_t start) { Set32(&o[start], uint32(o.size() - start)); }

void PutMatrix(std::vector<uint8>& o)
{
    // The identity transform: 1.0 is 0x00010000 in the 16.16 fields and 0x40000000 in the last
    // one, which is 2.30.
    static const uint32 unity[9] = { 0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000 };
    for (uint32 v : unity) Put32(o, v);
}

bool HighProfile(unsigned profile)
{
    // Profiles whose SPS carries chroma format, bit depths and scaling lists. DecodeSPS depends on
    // this list to stay in step with the bits.
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        return true;
    default:
        return false;
    }
}

void SkipScalingList(BitReader& r, unsigned size)
{
    int last = 8, next = 8;
    for (unsigned j = 0; j < size && !r.error; j++) {
        // The values are of no use here, but their codes vary in length and must be read to find
        // the end of the list. After a zero no further codes follow for this list.
        if (next != 0) next = (last + r.Se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

}

MP4Container::MP4Container(UMediaContainer* user, IInstanceLog* log) : user(user), log(log)
{
    MLOG("MP4Container(%p)::MP4Container", this);
}

// A piece still held is not delivered here; calling Initialize beforehand sends it.
MP4Container::~MP4Container()
{
    MLOG("MP4Container(%p)::~MP4Container", this);
}

void MP4Container::Initialize()
{
    MLOG("MP4Container(%p)::Initialize", this);
    // The last frame's piece would otherwise be lost: it leaves with the
    // previous frame's duration.
    if (piecePending) {
        if (lastDuration) Set32(&piece[durationPosition], lastDuration);
        Deliver();
    }
    // Without stored parameter sets the new file has to wait for a frame that brings its own. The
    // fragment sequence number is left running.
    sps.clear();
    pps.clear();
    held.clear();
    firstTimestamp = lastTimestamp = lastDuration = 0;
    fragments = 0;
    durationPosition = 0;
    sliceType = 2;
    firstPiece = true;
}

void MP4Container::Deliver()
{
    // Cleared before the user is called, so that the piece no longer counts as waiting during the
    // callback.
    piecePending = false;
    if (user) user->ContainerSample(piece.data(), unsigned(piece.size()));
    piece.clear();
}

void MP4Container::PutSample(const uint8* data, unsigned length, uint32 timestamp)
{
    MLOG("MP4Container(%p)::PutSample %d,%d timestamp=%d firstTimestamp=%d lastTimestamp=%d off=%d offLast=%d "
         "time=%llu lTime=%llu off=%llu",
         this, int(length), int(fragments), int(timestamp), int(firstTimestamp), int(lastTimestamp),
         int(timestamp - firstTimestamp), int(timestamp - lastTimestamp), (unsigned long long)timestamp * 10,
         (unsigned long long)lastTimestamp * 10, (unsigned long long)(timestamp - firstTimestamp) * 10);
    // The earlier piece leaves before the new frame is examined, even if that frame turns out
    // empty, because its buffer is needed again. Frames at 1000 and 4000 give it a duration of
    // 3000; the unsigned difference also holds when the timestamp wraps.
    if (piecePending) {
        lastDuration = timestamp - lastTimestamp;
        Set32(&piece[durationPosition], lastDuration);
        Deliver();
    }
    if (!data) length = 0;
    SplitUnits(data, length);
    // Besides counting, this stores the parameter sets, so it must run before the test for them
    // and before BuildInit.
    unsigned counted = CountUnits();
    if (!counted) {
        debug->printf("MP4Container(%p)::CreateMdatBox Empty Frame! dlen=%d\n", static_cast<void*>(this),
                      int(length));
        dropped++;
        return;
    }
    // The file header cannot be written without an SPS and a PPS, so frames are dropped until both
    // have been seen.
    if (firstPiece && (sps.empty() || pps.empty())) {
        // Its fragment was counted all the same.
        sequenceNumber++;
        dropped++;
        held.clear();
        return;
    }
    piece.clear();
    if (firstPiece) BuildInit(piece);
    size_t moofStart = piece.size();
    piece.reserve(moofStart + MOOF_SIZE + 8 + counted);
    // Leaves a gap for the moof, which stands before the mdat in the file but needs values known
    // only once the mdat is written.
    piece.resize(moofStart + MOOF_SIZE);
    WriteMdat(piece, counted);
    // Must stay true until WriteMdat is done: CountUnits and WriteMdat skip the same parameter
    // sets only while it has not changed between them.
    if (firstPiece) {
        firstPiece = false;
        firstTimestamp = timestamp;
    }
    WriteMoof(&piece[moofStart], timestamp);
    // The default duration field of the tfhd: 8 bytes of moof header, 16 of mfhd and 8 of traf
    // header lead to the tfhd at 32, and the field is 16 bytes into it.
    durationPosition = moofStart + 48;
    piecePending = true;
    fragments++;
    lastTimestamp = timestamp;
}

// Annex-B: a unit starts after 00 00 01 and ends at the next start code, one
// byte earlier when a zero byte precedes that (a four-byte start code).
void MP4Container::SplitUnits(const uint8* data, unsigned length)
{
    // The units point into the caller's frame, so they are good only during the PutSample call.
    // None is empty, which lets the other methods read the first byte unchecked.
    units.clear();
    // -1 means no start code yet; bytes before the first one are ignored.
    long start = -1;
    unsigned i = 2;
    while (i < length) {
        const void* one = memchr(data + i, 1, length - i);
        if (!one) break;
        unsigned j = unsigned(static_cast<const uint8*>(one) - data);
        if (data[j - 1] != 0 || data[j - 2] != 0) {
            i = j + 1;
            continue;
        }
        if (start >= 0) {
            // In 00 00 00 01 67 42 00 00 00 01 68 the second 01 is at 9, so end is 7 and drops to
            // 6 for the extra zero: the unit is 67 42, from 4 to 6.
            unsigned end = j - 2;
            if (end > unsigned(start) && data[end - 1] == 0) end--;
            if (end > unsigned(start)) units.push_back({ data + start, end - unsigned(start) });
        }
        start = long(j) + 1;
        // Another start code needs two zeros before its 01, so that byte cannot come earlier than
        // this.
        i = j + 3;
    }
    if (start >= 0 && unsigned(start) < length) units.push_back({ data + start, length - unsigned(start) });
}

bool MP4Container::InSampleEntry(const Unit& u) const
{
    // The header goes out once, with the first piece. From then on every parameter set travels in
    // its sample, even an unchanged one.
    if (!firstPiece) return false;
    uint8 type = u.data[0] & 0x1f;
    const std::vector<uint8>* stored = type == NAL_SPS ? &sps : type == NAL_PPS ? &pps : nullptr;
    return stored && stored->size() == u.length && memcmp(stored->data(), u.data, u.length) == 0;
}

unsigned MP4Container::CountUnits()
{
    unsigned media = 0, parameterSets = 0;
    for (const Unit& u : units) {
        uint8 type = u.data[0] & 0x1f;
        if (type == NAL_AUD) continue;
        if (type == NAL_SPS || type == NAL_PPS) {
            std::vector<uint8>& stored = type == NAL_SPS ? sps : pps;
            // Only the first set of each kind is stored for the file header. It must be stored
            // before the test below, which then finds it there and leaves it uncounted.
            if (stored.empty() && u.length <= PARAMETER_SET_MAX) {
                stored.assign(u.data, u.data + u.length);
                if (type == NAL_SPS) {
                    MLOG("MP4Container(%p)::CreateMdatBox nalUnitType(SPS) %d", this, int(u.length));
                    DecodeSPS(u.data, u.length);
                }
            }
            if (!InSampleEntry(u)) parameterSets += u.length + 4;
            continue;
        }
        // Each unit takes four bytes more for its length prefix. With an SPS of 20 bytes, a PPS of
        // 4 and a picture of 1000, the first frame counts 1004 bytes and a later one 32 + 1004 =
        // 1036.
        media += u.length + 4;
    }
    if (!media) {
        // Parameter sets that come without a picture go with the next one.
        for (const Unit& u : units) {
            uint8 type = u.data[0] & 0x1f;
            if ((type != NAL_SPS && type != NAL_PPS) || InSampleEntry(u)) continue;
            // When the limit would be passed, the sets held so far give way to the newer one; a
            // set too large by itself is skipped. They are copied because the units' memory is the
            // caller's.
            if (held.size() + 4 + u.length > HELD_MAX) held.clear();
            if (4 + u.length > HELD_MAX) continue;
            size_t at = held.size();
            held.resize(at + 4 + u.length);
            Set32(&held[at], u.length);
            memcpy(&held[at + 4], u.data, u.length);
        }
        return 0;
    }
    return unsigned(held.size()) + parameterSets + media;
}

void MP4Container::WriteMdat(std::vector<uint8>& out, unsigned counted)
{
    size_t start = out.size();
    // Sized once from the count, and the copies below are not checked against it. The units, the
    // held bytes and the skipping rule must therefore be the same as in CountUnits.
    out.resize(start + 8 + counted);
    uint8* p = &out[start];
    Set32(p, 8 + counted);
    memcpy(p + 4, "mdat", 4);
    p += 8;
    // Held parameter sets come first, since the decoder needs them before the picture that uses
    // them.
    if (!held.empty()) memcpy(p, held.data(), held.size());
    p += held.size();
    sampleSize = uint32(held.size());
    held.clear();
    idrPicture = false;
    for (const Unit& u : units) {
        uint8 type = u.data[0] & 0x1f;
        if (type == NAL_AUD || InSampleEntry(u)) continue;
        if (type == NAL_IDR) idrPicture = true;
        if (type == NAL_SLICE || type == NAL_IDR) {
            MLOG("MP4Container(%p)::CreateMdatBox nalUnitType %d startByte %d", this, int(type), int(u.data[0]));
            // With several slices the last readable header decides the type; an unreadable one
            // leaves the earlier value.
            DecodeSliceHeader(u.data, u.length);
        }
        Set32(p, u.length);
        memcpy(p + 4, u.data, u.length);
        p += 4 + u.length;
        sampleSize += u.length + 4;
    }
    MLOG("MP4Container(%p)::CreateMdatBox len=%d mdat=%d trun=%d idxTrun=%d lenTrun=%d", this,
         int(out.size() - start), int(8 + counted), 1, 0, int(sampleSize));
}

void MP4Container::DecodeSliceHeader(const uint8* unit, unsigned length)
{
    Unescape(unit, length, SLICE_HEADER_BYTES, scratch);
    BitReader r(scratch.data(), unsigned(scratch.size()));
    uint32 firstMb = r.Ue();
    uint32 type = r.Ue();
    if (r.error) return;
    MLOG("MP4Container(%p)::DecodeSliceHeader first_mb_in_slice %d sliceType %d", this, int(firstMb), int(type));
    // An invalid type is treated as a P slice, so the frame is marked as depending on others.
    if (type >= 10) {
        MLOG("MP4Container(%p)::DecodeSliceHeader slice type too large(%d)", this, int(type));
        type = 0;
    }
    if (type >= 5) type -= 5;
    sliceType = type;
    MLOG("MP4Container(%p)::CreateMdatBox DecodeSliceHeader %d,%d (%d,%d)", this, int(firstMb), int(type),
         int(width), int(height));
}

// Fields are read strictly in stream order, because each one's position depends on those before
// it. Width and height change only when all checks pass; a refused SPS leaves the former values,
// and the caller keeps the SPS bytes all the same.
bool MP4Container::DecodeSPS(const uint8* unit, unsigned length)
{
    Unescape(unit, length, PARAMETER_SET_MAX, scratch);
    BitReader r(scratch.data(), unsigned(scratch.size()));
    uint32 profile = r.Bits(8);
    uint32 constraints = r.Bits(8);
    uint32 level = r.Bits(8);
    if (r.error) return false;
    profileIdc = uint8(profile);
    constraintFlags = uint8(constraints);
    levelIdc = uint8(level);
    MLOG("MP4Container::DecodeSPS constraintSetFlags=%x", unsigned(constraints >> 4));
    r.Ue();  // seq_parameter_set_id
    // Profiles that do not carry these fields mean 4:2:0 with 8 bits, so the defaults are set
    // before the test.
    uint32 chromaFormat = 1;
    bool separatePlanes = false;
    chromaFormatIdc = 1;
    bitDepthLumaMinus8 = bitDepthChromaMinus8 = 0;
    if (HighProfile(profile)) {
        chromaFormat = r.Ue();
        if (chromaFormat > 3) {
            MLOG("MP4Container::DecodeSPS chroma_format_idc %d is illegal", int(chromaFormat));
            return false;
        }
        if (chromaFormat == 3) separatePlanes = r.Bit();
        uint32 lumaDepth = r.Ue();
        uint32 chromaDepth = r.Ue();
        if (lumaDepth > 4 || chromaDepth > 4) {
            MLOG("MP4Container::DecodeSPS illegal bit depth value(%d, %d)", int(lumaDepth + 8), int(chromaDepth + 8));
            return false;
        }
        if (r.error) return false;
        chromaFormatIdc = uint8(chromaFormat);
        bitDepthLumaMinus8 = uint8(lumaDepth);
        bitDepthChromaMinus8 = uint8(chromaDepth);
        r.Bit();  // qpprime_y_zero_transform_bypass_flag
        if (r.Bit()) {
            // The first six lists are 4x4 with 16 values, the rest 8x8 with 64; 4:4:4 has four
            // more of the latter.
            unsigned lists = chromaFormat != 3 ? 8 : 12;
            for (unsigned i = 0; i < lists && !r.error; i++)
                if (r.Bit()) SkipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    uint32 log2MaxFrameNum = r.Ue();
    if (log2MaxFrameNum > 12) {
        MLOG("MP4Container::DecodeSPS illegal log2_max_frame_num %d", int(log2MaxFrameNum + 4));
        return false;
    }
    uint32 pocType = r.Ue();
    if (pocType == 0) {
        r.Ue();
    } else if (pocType == 1) {
        r.Bit();
        r.Se();
        r.Se();
        uint32 cycle = r.Ue();
        // Bounds the loop below against a senseless count. Type 2 has no fields of its own and
        // needs no branch.
        if (cycle > 255) return false;
        for (uint32 i = 0; i < cycle && !r.error; i++) r.Se();
    }
    r.Ue();   // max_num_ref_frames
    r.Bit();  // gaps_in_frame_num_value_allowed_flag
    // 64-bit arithmetic keeps the additions and products from wrapping on extreme values, so the
    // range tests below can be relied on.
    uint64 widthMbs = uint64(r.Ue()) + 1;
    uint64 heightUnits = uint64(r.Ue()) + 1;
    bool frameMbsOnly = r.Bit();
    if (!frameMbsOnly) r.Bit();  // mb_adaptive_frame_field_flag
    r.Bit();                     // direct_8x8_inference_flag
    uint64 cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.Bit()) {
        cropLeft = r.Ue();
        cropRight = r.Ue();
        cropTop = r.Ue();
        cropBottom = r.Ue();
    }
    if (r.error) return false;
    unsigned chromaArrayType = separatePlanes ? 0 : chromaFormat;
    // Cropping is counted in chroma samples, and in pairs of lines when the stream allows field
    // coding. For 1920x1080 in 4:2:0, 68 rows of 16 give 1088 lines, and a bottom crop of 4 times
    // 2 brings them to 1080.
    uint64 cropUnitX = chromaArrayType == 0 ? 1 : (chromaFormat == 3 ? 1 : 2);
    uint64 cropUnitY = (frameMbsOnly ? 1 : 2) * (chromaArrayType == 0 ? 1 : (chromaFormat == 1 ? 2 : 1));
    uint64 w = widthMbs * 16;
    uint64 h = heightUnits * 16 * (frameMbsOnly ? 1 : 2);
    uint64 cropX = cropUnitX * (cropLeft + cropRight);
    uint64 cropY = cropUnitY * (cropTop + cropBottom);
    // Tested before subtracting, since the unsigned values would wrap to huge sizes.
    if (cropX >= w || cropY >= h) return false;
    w -= cropX;
    h -= cropY;
    // Both sizes later go into 16-bit fields of the file header, so they need an upper bound.
    if (w > MAX_DIMENSION || h > MAX_DIMENSION) return false;
    width = unsigned(w);
    height = unsigned(h);
    MLOG("MP4Container::DecodeSPS H264(%d,%d) %dx%d", int(profileIdc), int(levelIdc), int(width), int(height));
    return true;
}

void MP4Container::WriteMoof(uint8* o, uint32 timestamp)
{
    // An IDR picture is a point where playback can start. Another intra picture depends on no
    // frame itself but is not marked as such a point.
    uint32 flags = idrPicture ? SAMPLE_FLAGS_SYNC : sliceType == 2 ? SAMPLE_FLAGS_INTRA : SAMPLE_FLAGS_DEPENDENT;
    // Each fragment starts at its own frame's time, counted from the file's
    // first frame.
    uint32 decodeTime = timestamp - firstTimestamp;
    // 26 words, 104 bytes: the traf's 80 are its header of 8 and boxes of 28, 16 and 28. The data
    // offset counts from the moof's start and skips the mdat's 8 header bytes. Adding or moving a
    // word means adapting these sizes and the duration position in PutSample.
    const uint32 words[MOOF_SIZE / 4] = {
        MOOF_SIZE, Type("moof"),
        16, Type("mfhd"), 0, sequenceNumber++,
        80, Type("traf"),
        28, Type("tfhd"), 0x00020038, TRACK_ID, DEFAULT_DURATION, sampleSize, flags,
        16, Type("tfdt"), 0, decodeTime,
        28, Type("trun"), TRUN_FLAGS, 1, MOOF_SIZE + 8, sampleSize, flags,
    };
    for (unsigned i = 0; i < MOOF_SIZE / 4; i++) Set32(o + 4 * i, words[i]);
    MLOG("MP4Container(%p)::CreateMoofBox(%d) len=%d ts=%d off=%d comp=%d,%d", this, int(sequenceNumber - 1),
         int(MOOF_SIZE), int(timestamp), int(decodeTime), 0, 0);
}

void MP4Container::BuildInit(std::vector<uint8>& o)
{
    size_t ftyp = OpenBox(o, "ftyp");
    PutType(o, "iso5");
    Put32(o, 512);
    PutType(o, "iso6");
    PutType(o, "mp41");
    CloseBox(o, ftyp);

    // The version 0 boxes below hold times as 32 bits counted from 1904.
    uint32 now = uint32(uint64(time_ms_now()) / 1000 + EPOCH_1904_TO_1970);
    size_t moov = OpenBox(o, "moov");

    size_t mvhd = OpenBox(o, "mvhd");
    Put32(o, 0);
    Put32(o, now);
    Put32(o, now);
    Put32(o, CONTAINER_TIMESCALE);
    // Duration 0, here and in the track boxes: the length is unknown when the header goes out, and
    // the fragments carry the timing.
    Put32(o, 0);
    Put32(o, 0x00010000);
    Put16(o, 0x0100);
    PutZeros(o, 10);
    PutMatrix(o);
    PutZeros(o, 24);
    // The next free track number, so it must lie above the one in use.
    Put32(o, TRACK_ID + 1);
    CloseBox(o, mvhd);

    size_t trak = OpenBox(o, "trak");
    size_t tkhd = OpenBox(o, "tkhd");
    // Marks the track as enabled and part of the presentation; players may ignore a track without
    // these bits.
    Put32(o, 3);
    Put32(o, now);
    Put32(o, now);
    Put32(o, TRACK_ID);
    Put32(o, 0);
    Put32(o, 0);
    PutZeros(o, 8);
    Put16(o, 0);  // layer
    Put16(o, 0);  // alternate group
    Put16(o, 0);  // volume
    Put16(o, 0);
    PutMatrix(o);
    // 16.16 fixed point, so 1280 is written as 1280 times 65536.
    Put32(o, width << 16);
    Put32(o, height << 16);
    CloseBox(o, tkhd);

    size_t mdia = OpenBox(o, "mdia");
    size_t mdhd = OpenBox(o, "mdhd");
    Put32(o, 0);
    Put32(o, now);
    Put32(o, now);
    Put32(o, CONTAINER_TIMESCALE);
    Put32(o, 0);
    // The language code "und", undetermined, packed as three letters of five bits.
    Put16(o, 0x55c4);
    Put16(o, 0);
    CloseBox(o, mdhd);
    size_t hdlr = OpenBox(o, "hdlr");
    Put32(o, 0);
    Put32(o, 0);
    PutType(o, "vide");
    PutZeros(o, 12);
    static const char handlerName[] = "VideoHandler";
    // The terminating zero is part of the field, unlike the compressor name further down.
    o.insert(o.end(), handlerName, handlerName + sizeof(handlerName));
    CloseBox(o, hdlr);

    size_t minf = OpenBox(o, "minf");
    size_t vmhd = OpenBox(o, "vmhd");
    Put32(o, 1);
    Put16(o, 0);
    PutZeros(o, 6);
    CloseBox(o, vmhd);
    size_t dinf = OpenBox(o, "dinf");
    size_t dref = OpenBox(o, "dref");
    Put32(o, 0);
    Put32(o, 1);
    size_t url = OpenBox(o, "url ");
    // This flag says that the media data is in the same file, so the entry carries no address.
    Put32(o, 1);
    CloseBox(o, url);
    CloseBox(o, dref);
    CloseBox(o, dinf);

    size_t stbl = OpenBox(o, "stbl");
    size_t stsd = OpenBox(o, "stsd");
    Put32(o, 0);
    Put32(o, 1);
    // avc1, the entry every player takes: a plain demuxer hands the
    // configuration below to the decoder, which some players need (an avc3
    // entry they refuse outright). Later parameter sets still come in their
    // samples, where decoders read them; the entry cannot change once this
    // part has gone out, with the first frame.
    size_t avc1 = OpenBox(o, "avc1");
    PutZeros(o, 6);
    Put16(o, 1);
    PutZeros(o, 16);
    Put16(o, uint16(width));
    Put16(o, uint16(height));
    Put32(o, 0x00480000);
    Put32(o, 0x00480000);
    Put32(o, 0);
    Put16(o, 1);
    static const char compressor[] = "AVC Coding";
    // A fixed field of 32 bytes: one length byte, the 10 letters and 21 zeros. Another name must
    // keep that total, or the fields after it shift.
    Put8(o, uint8(sizeof(compressor) - 1));
    o.insert(o.end(), compressor, compressor + sizeof(compressor) - 1);
    PutZeros(o, 32 - 1 - (sizeof(compressor) - 1));
    Put16(o, 0x0018);
    Put16(o, 0xffff);
    size_t avcC = OpenBox(o, "avcC");
    Put8(o, 1);
    Put8(o, profileIdc);
    Put8(o, constraintFlags);
    Put8(o, levelIdc);
    Put8(o, 0xff);  // four-byte length prefixes
    Put8(o, 0xe1);  // one SPS
    // The length field has 16 bits; storing only sets of up to PARAMETER_SET_MAX bytes keeps it
    // from being cut.
    Put16(o, uint16(sps.size()));
    o.insert(o.end(), sps.begin(), sps.end());
    Put8(o, 1);
    Put16(o, uint16(pps.size()));
    o.insert(o.end(), pps.begin(), pps.end());
    if (HighProfile(profileIdc) || profileIdc == PROFILE_HIGH_444_FORMER) {
        // Readers of these profiles take the chroma format and bit depths
        // from the configuration, and read on past the parameter sets for
        // them.
        Put8(o, uint8(0xfc | chromaFormatIdc));
        // The unused high bits of these bytes are set to ones, as the format demands.
        Put8(o, uint8(0xf8 | bitDepthLumaMinus8));
        Put8(o, uint8(0xf8 | bitDepthChromaMinus8));
        Put8(o, 0);  // no SPS extensions
    }
    CloseBox(o, avcC);
    CloseBox(o, avc1);
    CloseBox(o, stsd);
    // The sample tables must exist but stay empty, because the samples are described in the
    // fragments. stsz is written apart for its additional size field.
    for (const char* table : { "stts", "stsc" }) {
        size_t b = OpenBox(o, table);
        Put32(o, 0);
        Put32(o, 0);
        CloseBox(o, b);
    }
    size_t stsz = OpenBox(o, "stsz");
    Put32(o, 0);
    Put32(o, 0);
    Put32(o, 0);
    CloseBox(o, stsz);
    size_t stco = OpenBox(o, "stco");
    Put32(o, 0);
    Put32(o, 0);
    CloseBox(o, stco);
    CloseBox(o, stbl);
    CloseBox(o, minf);
    CloseBox(o, mdia);
    CloseBox(o, trak);

    // Announces that fragments follow. Without it a reader could take the empty tables above as
    // the whole movie.
    size_t mvex = OpenBox(o, "mvex");
    size_t trex = OpenBox(o, "trex");
    Put32(o, 0);
    Put32(o, TRACK_ID);
    // Samples use the first sample description, the avc1 entry; the remaining defaults are zero
    // because each fragment states its own.
    Put32(o, 1);
    Put32(o, 0);
    Put32(o, 0);
    Put32(o, 0);
    CloseBox(o, trex);
    CloseBox(o, mvex);
    CloseBox(o, moov);
}
