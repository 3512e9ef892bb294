// The platform half of one transcoder id: raw frames to H.264 (libx264
// through libavcodec) or VP8 (libvpx), and H.264 or VP8 to raw frames
// (libavcodec, libvpx). Everything here runs on "videoDispatchQueue" except
// where a member says otherwise; results go to the output, which posts them
// to the event loop as event 12.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct vpx_codec_ctx;
struct vpx_codec_enc_cfg;
struct vpx_image;

// One output byte array of a session's ring; held while the loop has not yet
// handled the event that carries it.
struct TranscodeResultBuffer {
    std::vector<uint8_t> bytes;
    std::atomic<bool> held{false};
};

class UTranscodingOutput {
public:
    // buffer null: an empty result (the frame could not be decoded).
    virtual void TranscodingResult(int id, uint32_t timestamp, int duration, int16_t sequenceDiff,
                                   std::shared_ptr<TranscodeResultBuffer> buffer, int length, int width, int height,
                                   int stride, int flags) = 0;

protected:
    ~UTranscodingOutput() {}
};

// Bridge codes of the coders.
constexpr int TRANSCODE_CODE_RAW = 0;
constexpr int TRANSCODE_CODE_VP8 = 1;
constexpr int TRANSCODE_CODE_H264 = 2;

constexpr int TRANSCODE_RESULT_BUFFERS = 4;
constexpr unsigned TRANSCODE_MAX_ENCODES = 3;   // outstanding encode requests beyond which frames are skipped
constexpr unsigned TRANSCODE_MAX_DECODES = 8;   // queued decodes beyond which frames count as lost

class TranscodingSession {
public:
    TranscodingSession(int id, UTranscodingOutput* output);
    ~TranscodingSession();
    TranscodingSession(const TranscodingSession&) = delete;
    TranscodingSession& operator=(const TranscodingSession&) = delete;

    void Start();
    void Stop();

    // A null or empty frame raises the loss count.
    void H264Decode(const uint8_t* frame, size_t length, uint32_t timestamp, int duration, int sequenceDiff);
    void VpxDecode(const uint8_t* frame, size_t length, uint32_t timestamp, int duration, int sequenceDiff);
    // Raw input frames, already checked against their geometry.
    void EncodeH264(const uint8_t* frame, size_t length, uint32_t timestamp, int duration, int sequenceDiff,
                    int width, int height, int stride, int flags);
    void EncodeVPX(const uint8_t* frame, size_t length, uint32_t timestamp, int duration, int sequenceDiff,
                   int width, int height, int stride, int flags);

    int Id() const { return id; }

    // Written on the loop thread (requests) and the queue (acknowledgements).
    std::atomic<unsigned> encoderReq{0};
    std::atomic<unsigned> encoderAck{0};
    std::atomic<unsigned> queuedDecodes{0};

private:
    void RaiseLoss();
    void AddLoss(int sequenceDiff);
    std::shared_ptr<TranscodeResultBuffer> ResultBuffer(size_t length);
    void Deliver(uint32_t timestamp, int duration, int16_t sequenceDiff, const uint8_t* data, size_t length,
                 int width, int height, int stride, int flags);
    void DeliverEmpty(uint32_t timestamp, int duration, int16_t sequenceDiff);
    void DeliverPicture(uint32_t timestamp, int duration, int16_t sequenceDiff, const uint8_t* const planes[3],
                        const int strides[3], int width, int height, int flags);
    bool SetUpH264Encoder(int width, int height);
    void H264EncoderOutput(AVPacket* packet);
    void DestroyVpxEncoder();

    int id;
    UTranscodingOutput* output;
    int64_t encodingTimestamp = 0;
    int width = 0;
    int height = 0;
    int16_t sequenceDiff = 0;   // loss count: non-zero while waiting for a key frame
    std::vector<std::shared_ptr<TranscodeResultBuffer>> resultBuffers;
    unsigned resultUsedPos = 0;

    // What travels with a frame through a codec, found again by its time.
    struct FrameRecord {
        int64_t pts = 0;
        int duration = 0;
        int16_t sequenceDiff = 0;
    };
    FrameRecord records[16];
    unsigned recordNext = 0;
    void Remember(int64_t pts, int duration, int16_t diff);
    FrameRecord Recall(int64_t pts) const;

    AVCodecContext* h264Encoder = nullptr;
    AVCodecContext* h264Decoder = nullptr;
    AVFrame* picture = nullptr;
    AVPacket* packet = nullptr;

    vpx_codec_ctx* vpxDecoder = nullptr;
    bool vpxDecoderInitialized = false;
    vpx_codec_ctx* vpxEncoder = nullptr;
    vpx_codec_enc_cfg* vpxEncoderCfg = nullptr;
    bool vpxEncoderInitialized = false;
    bool vpxScreenMode = false;
    std::vector<uint8_t> activeMap;
    std::vector<uint8_t> lastVideoFrame;
    size_t lastVideoFrameLength = 0;
    int lastStride = 0;
};

// The size in a VP8 key frame's header, checked before the library sees the
// frame; false when the frame is too short to hold it.
bool vp8_key_frame_size(const uint8_t* frame, size_t length, int* width, int* height);

// Screen mode's active map: one byte per 16 x 16 block, 1 where the new
// frame differs from the previous one (planar 4:2:0, rows by the stride).
void vp8_active_map(uint8_t* map, const uint8_t* frame, const uint8_t* previous, int width, int height, int stride);
