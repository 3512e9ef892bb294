// The codec end of one audio stream of a call: received RTP payloads go
// through the jitter buffer and the decoder into 8 or 16 kHz audio for the
// device, captured audio goes through the encoder into RTP payloads.
//
// Audio inside device I/O is 16-bit at half scale: decoder outputs are
// halved and encoder inputs doubled with saturation, for every coder. Audio
// time is counted in 8 kHz samples. Coders: 1 G.711 A-law, 2 mu-law, 5 to 8
// G.729, 22 G.722, 25 and 26 Opus at 8 and 16 kHz; every other non-zero
// coder is coded as A-law; 0 is no coder.
#pragma once

#include "deviceio/device_io.h"
#include "media/codec/g722.h"
#include "media/codec/g729.h"
#include "media/codec/plc.h"
#include "media/codec/resample.h"
#include "media/jitter_buffer.h"

class IAudioIo;
struct OpusDecoder;
struct OpusEncoder;

class IAudioIoChannel : public IMediaIoChannel {
public:
    // coder, VAD flag, requested packet time in ms, device period P and
    // jitter delay D in 8 kHz samples, playback and capture rates in Hz.
    virtual void Initialize(unsigned coder, bool vad, unsigned packetTime, unsigned period, unsigned jitterDelay,
                            unsigned playbackRate, unsigned captureRate) = 0;
    // Prepares the next device period of received audio; true when a real
    // frame came out of the jitter buffer during this call.
    virtual bool ReceiveExec() = 0;
    // The period prepared by the last ReceiveExec at the playback rate
    // (P * playback rate / 8000 samples) and at the capture rate.
    virtual const int16* PlayoutBuffer() = 0;
    virtual const int16* ConferenceBuffer() = 0;
    // P * capture rate / 8000 captured samples to encode.
    virtual void SendExec(const int16* samples) = 0;
    virtual void JitterBufferFrame(const uint8* payload, unsigned length) = 0;
};

class AudioIoChannel : public IAudioIoChannel, public UJitterBuffer {
public:
    static AudioIoChannel* Create(IAudioIo* owner, UMediaIoChannel* user);
    AudioIoChannel(IAudioIo* owner, UMediaIoChannel* user);
    ~AudioIoChannel() override;
    AudioIoChannel(const AudioIoChannel&) = delete;
    AudioIoChannel& operator=(const AudioIoChannel&) = delete;

    void Open() override;
    void RtpRecv(const uint8* payload, unsigned length, uint32 timestamp, int sequenceDiff, bool marker) override;
    void SctpRecv(const uint8*, unsigned) override {}
    void Close() override;
    void EventRecv(int, void*) override {}
    void Initialize(unsigned coder, bool vad, unsigned packetTime, unsigned period, unsigned jitterDelay,
                    unsigned playbackRate, unsigned captureRate) override;
    bool ReceiveExec() override;
    const int16* PlayoutBuffer() override;
    const int16* ConferenceBuffer() override;
    void SendExec(const int16* samples) override;
    void JitterBufferFrame(const uint8* payload, unsigned length) override;

    // The packet time a coder gets for a requested one.
    static unsigned ClampPacketTime(unsigned coder, unsigned requested);

    // The longest device period the rings take at 16 kHz.
    static constexpr unsigned MAX_PERIOD = 480;
    static constexpr unsigned RING = 960;
    static constexpr unsigned CAPTURE_RING = 320;
    static constexpr unsigned OPUS_DECODE = 1920;
    static constexpr unsigned OPUS_OUTPUT = 3828;
    // The longest packet: 300 ms of byte-coded audio (coders 3 and 4 are
    // framed up to 300 ms and coded as A-law).
    static constexpr unsigned ACCUMULATOR_BYTES = 2400;

    unsigned FrameLength() const { return frameLength; }
    unsigned PacketTime() const { return packetTime; }
    bool Attached() const { return attached; }
    uint32 TotalMissing() const { return totalMissing; }

private:
    void InitCodec();
    void DecodeFrame(const uint8* payload, unsigned length);
    void DecodePayload(const uint8* payload, unsigned length, int16* out, unsigned n);
    void ConcealFrame(int16* out, unsigned n);
    void Distribute(const int16* frame, unsigned n);
    void EncodeChunk(const int16* samples, unsigned count, bool* endPacket);
    void FinishPacket();
    bool IsG729() const { return coder >= 5 && coder <= 8; }
    bool IsOpus() const { return coder == 25 || coder == 26; }
    unsigned Rate(unsigned index) const { return index ? 16000 : 8000; }

    IAudioIo* owner;
    UMediaIoChannel* user;
    unsigned coder;
    bool vad;
    unsigned period;        // P
    unsigned jitterDelay;   // D
    unsigned jitterMax;     // D2 = 2D + 160
    bool openRequested;
    bool attached;
    unsigned captureRate;   // indexes: 0 8000 Hz, 1 16000 Hz
    unsigned playbackRate;
    unsigned codecRate;
    unsigned packetTime;
    unsigned multiplier;    // RTP clock units per 8 kHz sample
    jitter_buffer* jb;

    // receive side
    unsigned frameLength;   // F, 0 when the coder cannot be played
    uint32 missing;
    uint32 totalMissing;
    int16 playRing[RING];
    unsigned playWrite, playRead;
    int16 capRing[RING];
    unsigned capWrite, capRead;
    int16 opusBuffer[OPUS_DECODE];
    int opusDecoded;
    int opusHanded;
    bool frameDelivered;    // the jitter buffer called back during a Get
    plc_state plc;
    resample_up_state upCapture;
    resample_up_state upPlayback;
    g722_state g722Decoder;
    g729_decoder_state g729Decoder;
    OpusDecoder* opusDecoder;

    // send side
    int16 sendRing[CAPTURE_RING];
    unsigned sendFill;
    uint32 rtpTimestamp;
    union {
        uint8 bytes[ACCUMULATOR_BYTES];
        int16 samples[ACCUMULATOR_BYTES / 2];
    } acc;
    unsigned accLength;     // bytes, or samples for Opus
    unsigned consumed;      // capture-rate samples in the packet
    resample_down_state down;
    g722_state g722Encoder;
    g729_encoder_state g729Encoder;
    OpusEncoder* opusEncoder;
    uint8 opusOutput[OPUS_OUTPUT];
};
