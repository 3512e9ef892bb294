// VP8 or VP9 as a WebM (Matroska) stream: the first piece holds the EBML
// header, the start of a Segment of unknown size (SeekHead, Info, Tracks) and
// the first frame; every later piece is one Cluster with one frame in a
// BlockGroup. The picture size comes from the first key frame.
//
// A piece leaves one frame late, when the next frame's timestamp gives its
// duration; Initialize hands out the last one.
#pragma once

#include <cstddef>
#include <vector>

#include "media/record/media_container.h"

class IInstanceLog;

class WebMContainer : public IMediaContainer {
public:
    WebMContainer(UMediaContainer* user, IInstanceLog* log, bool vp9);
    ~WebMContainer() override;
    WebMContainer(const WebMContainer&) = delete;
    WebMContainer& operator=(const WebMContainer&) = delete;

    void PutSample(const uint8* data, unsigned length, uint32 timestamp) override;
    void Initialize() override;

    // Frames dropped: before the first key frame, too short for their
    // header, or with a picture size out of range.
    unsigned Dropped() const { return dropped; }
    unsigned Width() const { return width; }
    unsigned Height() const { return height; }

    static constexpr unsigned MAX_DIMENSION = 16384;
    static constexpr unsigned EBML_HEADER_SIZE = 36;
    static constexpr unsigned SEGMENT_START_SIZE = 173;
    // Element sizes are written with at most four bytes.
    static constexpr unsigned MAX_FRAME = 0x0fff0000;

    struct KeyFrameInfo {
        bool key = false;
        bool valid = false;       // long enough for the header it claims
        unsigned width = 0;
        unsigned height = 0;
        unsigned horizontalScale = 0;
        unsigned verticalScale = 0;
    };
    // The frame header: whether it is a key frame and, for one, its size.
    static KeyFrameInfo ParseVp8(const uint8* data, unsigned length);
    static KeyFrameInfo ParseVp9(const uint8* data, unsigned length);

private:
    void BuildHeader(std::vector<uint8>& out);
    void BuildCluster(std::vector<uint8>& out, const uint8* data, unsigned length, uint32 timestamp, bool key);
    void Deliver();

    UMediaContainer* user;
    IInstanceLog* log;
    bool vp9;
    bool firstPiece = true;
    uint32 firstTimestamp = 0;
    uint32 lastTimestamp = 0;
    uint32 lastDuration = 0;    // of the last block handed out, in milliseconds
    bool keySeen = false;
    uint32 keyTimestamp = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned horizontalScale = 0;
    unsigned verticalScale = 0;
    std::vector<uint8> piece;       // the pending piece
    bool piecePending = false;
    size_t durationPosition = 0;
    unsigned dropped = 0;
};
