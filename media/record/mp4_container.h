// H.264 as fragmented MP4: an initialisation part (ftyp, moov) and then one
// fragment (moof, mdat) per frame. Frames come as Annex-B access units; the
// container converts start codes to length prefixes, keeps the first SPS and
// PPS for the sample description (avc1), reads the SPS for profile, level
// and picture size and each slice header for the sample flags; only a frame
// with an IDR picture is a sync sample. Every later SPS and PPS stays in its
// sample, so that the stream may change its picture size on the way; those
// of a frame without a picture go with the next one.
//
// A piece leaves one frame late, when the next frame's timestamp gives its
// duration; Initialize hands out the last one.
#pragma once

#include <cstddef>
#include <vector>

#include "media/record/media_container.h"

class IInstanceLog;

class MP4Container : public IMediaContainer {
public:
    MP4Container(UMediaContainer* user, IInstanceLog* log);
    ~MP4Container() override;
    MP4Container(const MP4Container&) = delete;
    MP4Container& operator=(const MP4Container&) = delete;

    void PutSample(const uint8* data, unsigned length, uint32 timestamp) override;
    void Initialize() override;

    // Frames dropped: empty, before the first SPS and PPS, or unreadable.
    unsigned Dropped() const { return dropped; }
    unsigned Width() const { return width; }
    unsigned Height() const { return height; }

    // Reads an SPS unit (with its header byte); false when it is cut short
    // or holds values out of range. Profile, constraint and level are kept
    // as far as they were read, the picture size only from a whole SPS.
    bool DecodeSPS(const uint8* unit, unsigned length);

    static constexpr unsigned MAX_DIMENSION = 16384;
    static constexpr unsigned MOOF_SIZE = 104;
    static constexpr unsigned FTYP_SIZE = 24;
    // Parameter sets held for the next picture, at most.
    static constexpr unsigned HELD_MAX = 4096;
    // Sample flags. Only an IDR picture is a sync sample: decoding can start
    // there. An I picture that is no IDR may be followed by pictures that
    // refer to pictures before it.
    static constexpr uint32 SAMPLE_FLAGS_SYNC = 0x00400000;      // IDR: others depend on it; a sync sample
    static constexpr uint32 SAMPLE_FLAGS_INTRA = 0x00410000;     // other I: others depend on it; not a sync sample
    static constexpr uint32 SAMPLE_FLAGS_DEPENDENT = 0x01010000; // depends on others; not a sync sample

private:
    struct Unit {
        const uint8* data;
        unsigned length;
    };

    void SplitUnits(const uint8* data, unsigned length);
    // A parameter set of the sample description: left out of the first
    // sample, the only one that has them in its description.
    bool InSampleEntry(const Unit& u) const;
    // First pass: keeps the parameter sets; the bytes the sample takes, 0
    // for a frame without a picture (whose parameter sets are held).
    unsigned CountUnits();
    // Second pass: the mdat, its units length-prefixed; reads slice headers.
    void WriteMdat(std::vector<uint8>& out, unsigned counted);
    void DecodeSliceHeader(const uint8* unit, unsigned length);
    void WriteMoof(uint8* out, uint32 timestamp);
    void BuildInit(std::vector<uint8>& out);
    void Deliver();

    UMediaContainer* user;
    IInstanceLog* log;
    bool firstPiece = true;
    std::vector<uint8> sps;
    std::vector<uint8> pps;
    uint8 profileIdc = 66;
    uint8 constraintFlags = 0;
    uint8 levelIdc = 12;
    // From the SPS of a High profile; 4:2:0 and 8 bits otherwise.
    uint8 chromaFormatIdc = 1;
    uint8 bitDepthLumaMinus8 = 0;
    uint8 bitDepthChromaMinus8 = 0;
    unsigned width = 320;
    unsigned height = 240;
    uint32 sequenceNumber = 1;
    uint32 sampleSize = 0;
    unsigned sliceType = 2;
    bool idrPicture = false;        // the frame being written holds an IDR slice
    uint32 firstTimestamp = 0;
    uint32 lastTimestamp = 0;
    uint32 lastDuration = 0;
    std::vector<uint8> piece;       // the pending piece
    bool piecePending = false;
    size_t durationPosition = 0;
    unsigned fragments = 0;
    unsigned dropped = 0;
    std::vector<Unit> units;
    // Length-prefixed parameter sets waiting for a picture.
    std::vector<uint8> held;
    std::vector<uint8> scratch;
};
