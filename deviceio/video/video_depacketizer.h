// Reassembly of RTP payloads into whole compressed frames: H.264 (single NAL
// unit, STAP-A, FU-A; rebuilt as Annex B with four-byte start codes) and VP8
// (payload descriptor stripped). A frame is every payload of one RTP
// timestamp. It is handed on at its marker payload when none of its packets
// is missing and each could be placed; otherwise it is reported lost, at its
// marker or, when the marker never comes, when the next frame begins. Frames
// that went missing whole count as one lost frame.
#pragma once

#include <cstddef>
#include <cstdint>

class IInstanceLog;

class UVideoDepacketizer {
public:
    virtual void DepacketizedFrame(const uint8_t* frame, size_t length, uint32_t timestamp) = 0;
    virtual void DepacketizedFrameLost() = 0;

protected:
    ~UVideoDepacketizer() {}
};

// The largest frame a decoder assembles; a longer one is dropped whole.
constexpr size_t VIDEO_FRAME_BUFFER = 614400;

class VideoDepacketizer {
public:
    // owner names the object in the log lines (the decoder).
    VideoDepacketizer(UVideoDepacketizer* user, IInstanceLog* log, const void* owner);
    virtual ~VideoDepacketizer();
    VideoDepacketizer(const VideoDepacketizer&) = delete;
    VideoDepacketizer& operator=(const VideoDepacketizer&) = delete;

    // One RTP payload; sequenceDiff is the number of packets missing before
    // it (0 when it follows the newest packet directly, negative for a late
    // or repeated packet).
    void Recv(const uint8_t* payload, size_t length, uint32_t timestamp, int sequenceDiff, bool marker);

protected:
    // Whether the payload can only be the first of a frame: after missing
    // packets it tells whether the frame's beginning is among them.
    virtual bool BeginsFrame(const uint8_t* payload, size_t length) const = 0;
    // Adds one payload of the current frame; false when the payload was
    // malformed or cannot be placed (the frame then counts as damaged).
    virtual bool Payload(const uint8_t* payload, size_t length, uint32_t timestamp, int sequenceDiff) = 0;
    virtual void ResetFrame() = 0;
    // Copies behind the assembled frame plus extra bytes already written
    // there; false (and the frame damaged) when it would not fit.
    bool Put(size_t at, const uint8_t* data, size_t length);

    UVideoDepacketizer* user;
    IInstanceLog* log;
    const void* owner;
    uint8_t* buffer;
    size_t assembled = 0;
    uint32_t lastTimestamp = 0;
    bool lastMarker = false;
    bool gap = false;           // the current frame is damaged
    bool gapLogged = false;     // only shown in the log lines
    bool overflow = false;

private:
    void BeginFrame(const uint8_t* payload, size_t length, uint32_t timestamp, int sequenceDiff);
    void EndFrame();

    enum FrameState {
        FRAME_NONE,     // nothing received yet
        FRAME_OPEN,     // payloads of lastTimestamp are coming
        FRAME_ENDED,    // the marker came: handed on or reported
    };
    FrameState state = FRAME_NONE;
};

class H264Depacketizer : public VideoDepacketizer {
public:
    using VideoDepacketizer::VideoDepacketizer;

protected:
    bool BeginsFrame(const uint8_t* payload, size_t length) const override;
    bool Payload(const uint8_t* payload, size_t length, uint32_t timestamp, int sequenceDiff) override;
    void ResetFrame() override;

private:
    bool Unit(const uint8_t* nal, size_t length);
    size_t unitLength = 0;      // the FU-A unit being rebuilt, start code and header included
    bool unitInProgress = false;
    uint32_t unitTimestamp = 0;
    bool delimiters = false;    // the sender opens each access unit with a delimiter
};

class Vp8Depacketizer : public VideoDepacketizer {
public:
    using VideoDepacketizer::VideoDepacketizer;

protected:
    bool BeginsFrame(const uint8_t* payload, size_t length) const override;
    bool Payload(const uint8_t* payload, size_t length, uint32_t timestamp, int sequenceDiff) override;
    void ResetFrame() override;

private:
    bool started = false;       // the frame's first payload was taken
    bool hasPictureId = false;  // the frame's picture ID, when its sender sends one
    int pictureId = 0;
};
