/*
 * Carries one call's audio between RTP packets and the device's sample periods. Received packets
 * wait in the jitter buffer until ReceiveExec pulls frames, which come back through
 * JitterBufferFrame, are decoded or concealed, and land in two rings holding the same audio at the
 * playback and the capture rate. In the other direction SendExec cuts captured samples into
 * chunks, encodes them and hands finished packets to the user. Samples inside the channel are at
 * half the 16-bit scale: decoding halves them and encoding doubles them. Lengths such as period,
 * frameLength and jitterDelay count 8 kHz samples and are scaled wherever a buffer runs at 16 kHz.
 * Initialize chooses the coder, but codec states are set up only while the channel is attached.
 */
#include "deviceio/audio_io_channel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <opus/opus.h>

#include "deviceio/audio_io.h"
#include "media/codec/g711.h"
#include "runtime/debug.h"

namespace {

constexpr unsigned CODER_NONE = 0;
constexpr unsigned CODER_ULAW = 2;
constexpr unsigned CODER_G722 = 22;
constexpr unsigned CODER_OPUS_NB = 25;
constexpr unsigned CODER_OPUS_WB = 26;
constexpr unsigned OPUS_COMPLEXITY = 5;

// Doubles a half-scale sample and saturates instead of wrapping: 16383 gives 32766, while 16384
// would give 32768 and is held at 32767.
int16 double_sat(int16 x)
{
    if (x < -16384) return -32768;
    if (x >= 16384) return 32767;
    return int16(2 * x);
}

// Halves with rounding, so 3 becomes 2 and -3 becomes -1. The top value is handled apart because
// rounding would take 32767 up to 16384, one above the half-scale range.
int16 halve_round(int16 x)
{
    if (x == 32767) return 16383;
    return int16((int32(x) + 1) >> 1);
}

// The half-scale sample doubled back to the 16-bit scale G.711 quantizes.
uint8 ulaw_of_half(int16 sample)
{
    return g711_ulaw_from_linear(double_sat(sample));
}

uint8 alaw_of_half(int16 sample)
{
    return g711_alaw_from_linear(double_sat(sample));
}

// Limits in milliseconds. Each lowest value in the table is a multiple of its step, which
// ClampPacketTime relies on.
struct PacketTimes {
    unsigned lowest, highest, step;
};

PacketTimes packet_times(unsigned coder)
{
    if (coder == 3 || coder == 4) return {30, 300, 30};
    if (coder >= 5 && coder <= 8) return {20, 320, 10};
    if (coder >= 9 && coder <= 12) return {20, 40, 10};
    if (coder == CODER_G722) return {20, 80, 10};
    if (coder == CODER_OPUS_NB || coder == CODER_OPUS_WB) return {20, 60, 20};
    return {20, 80, 10};
}

}  // namespace

// Limits the request to the coder's range, then rounds down to a whole step. For Opus, 50 becomes
// 40 and 10 becomes 20; rounding cannot fall below the lowest value, as that is itself a multiple
// of the step.
unsigned AudioIoChannel::ClampPacketTime(unsigned coder, unsigned requested)
{
    PacketTimes t = packet_times(coder);
    unsigned r = requested < t.lowest ? t.lowest : requested > t.highest ? t.highest : requested;
    return r / t.step * t.step;
}

AudioIoChannel* AudioIoChannel::Create(IAudioIo* owner, UMediaIoChannel* user)
{
    return new AudioIoChannel(owner, user);
}

// The Opus states are only allocated here; InitCodec initializes them when an Opus coder is in
// use. The owner and the user may both be null: calls to them are skipped then.
AudioIoChannel::AudioIoChannel(IAudioIo* owner, UMediaIoChannel* user)
    : owner(owner), user(user), coder(CODER_NONE), vad(false), period(160), jitterDelay(960),
      jitterMax(2 * 960 + 160), openRequested(false), attached(false), captureRate(0), playbackRate(0),
      codecRate(0), packetTime(20), multiplier(1), jb(new jitter_buffer(this)), frameLength(0), missing(0),
      totalMissing(0), playWrite(0), playRead(0), capWrite(0), capRead(0), opusDecoded(0), opusHanded(0),
      frameDelivered(false), sendFill(0), rtpTimestamp(0), accLength(0), consumed(0)
{
    memset(playRing, 0, sizeof(playRing));
    memset(capRing, 0, sizeof(capRing));
    memset(opusBuffer, 0, sizeof(opusBuffer));
    memset(sendRing, 0, sizeof(sendRing));
    plc_init(&plc);
    resample_up_init(&upCapture, RESAMPLE_2);
    resample_up_init(&upPlayback, RESAMPLE_2);
    resample_down_init(&down, RESAMPLE_2);
    g722_decoder_init(&g722Decoder);
    g722_encoder_init(&g722Encoder);
    // Codec states are parts of the channel: nothing is allocated once a
    // call runs.
    opusDecoder = static_cast<OpusDecoder*>(malloc(size_t(opus_decoder_get_size(1))));
    opusEncoder = static_cast<OpusEncoder*>(malloc(size_t(opus_encoder_get_size(1))));
}

// The owner hears of the close first and of the destruction second, both while the jitter buffer
// and codec states still exist. Clearing attached beforehand makes a Close called from within
// ChannelClosed do nothing.
AudioIoChannel::~AudioIoChannel()
{
    if (attached) {
        attached = false;
        if (owner) owner->ChannelClosed(this);
    }
    if (owner) owner->ChannelDestroyed(this);
    delete jb;
    free(opusDecoder);
    free(opusEncoder);
}

// A repeated Open changes nothing once attached. The flag is set before the owner is told, so that
// an Initialize made from within ChannelOpened also sets up the codec; without an owner the codec
// is set up here directly.
void AudioIoChannel::Open()
{
    openRequested = true;
    if (attached) return;
    attached = true;
    if (owner)
        owner->ChannelOpened(this);
    else
        InitCodec();
}

void AudioIoChannel::Close()
{
    openRequested = false;
    if (!attached) return;
    attached = false;
    if (owner) owner->ChannelClosed(this);
}

// Only stores the packet; decoding waits until ReceiveExec asks for a frame. Packets that come
// before a coder is chosen are dropped.
void AudioIoChannel::RtpRecv(const uint8* payload, unsigned length, uint32 timestamp, int, bool)
{
    if (coder == CODER_NONE || !payload) return;
    jb->Put(payload, length, timestamp);
}

// Stores the call's parameters and, if the channel is attached, restarts both directions through
// InitCodec, which discards buffered samples and sets the RTP timestamp back to 0.
void AudioIoChannel::Initialize(unsigned newCoder, bool newVad, unsigned requestedPacketTime, unsigned newPeriod,
                                unsigned newJitterDelay, unsigned newPlaybackRate, unsigned newCaptureRate)
{
    coder = newCoder;
    vad = newVad;
    period = newPeriod > MAX_PERIOD ? MAX_PERIOD : newPeriod;
    jitterDelay = newJitterDelay;
    // Rates are kept as an index, 0 for 8 kHz and 1 for 16 kHz, so they can be compared directly.
    codecRate = (coder == CODER_G722 || coder == CODER_OPUS_WB) ? 1 : 0;
    // Decoded audio is only ever up-sampled and captured audio only ever
    // down-sampled, so neither device rate goes below the codec's.
    playbackRate = newPlaybackRate >= 16000 ? 1 : codecRate;
    captureRate = newCaptureRate >= 16000 ? 1 : codecRate;
    // RTP timestamps for Opus run at 48 kHz, six times the 8 kHz count used here. G.722 stays at
    // 1: its RTP clock is 8 kHz although its audio is sampled at 16 kHz.
    multiplier = IsOpus() ? 6 : 1;
    packetTime = ClampPacketTime(coder, requestedPacketTime);
    // Twice the delay plus 20 ms, in 8 kHz samples: a delay of 960 gives 2080.
    jitterMax = 2 * jitterDelay + 160;
    if (attached) InitCodec();
}

void AudioIoChannel::InitCodec()
{
    sendFill = 0;
    rtpTimestamp = 0;
    accLength = 0;
    consumed = 0;
    missing = 0;
    totalMissing = 0;
    playWrite = playRead = capWrite = capRead = 0;
    opusDecoded = opusHanded = 0;
    plc_init(&plc);

    // The delays are passed in steps of 20 for every whole 160 samples, so 960 becomes 120 and
    // 2080 becomes 260. The result is the length of one frame in 8 kHz samples, the unit in which
    // all later frame sizes are computed.
    frameLength = jb->Init(int(coder), packetTime, period, 0, jitterDelay / 160 * 20, jitterMax / 160 * 20);
    // The rings hold a device period plus one frame at the higher rate.
    unsigned scale = (playbackRate || captureRate) ? 2 : 1;
    // The second condition protects the local buffer in DecodeFrame, which holds RING / 2 samples
    // at the codec's rate. A frame length of 0 then marks the channel as unable to run:
    // ReceiveExec gives silence and SendExec returns at once.
    if ((period + frameLength) * scale > RING || frameLength * Rate(codecRate) / 8000 > RING / 2) {
        debug->printf("AudioIoChannel(%p) frame length %u does not fit period %u", static_cast<void*>(this),
                      frameLength, period);
        frameLength = 0;
    }

    if (playbackRate > codecRate) resample_up_init(&upPlayback, RESAMPLE_2);
    if (IsG729()) {
        g729_decoder_init(&g729Decoder);
    }
    else if (IsOpus()) {
        int e = opus_decoder_init(opusDecoder, int(Rate(codecRate)), 1);
        if (e < 0) debug->printf("Opus decoder initialization failed %s", opus_strerror(e));
    }
    else if (coder == CODER_G722) {
        g722_decoder_init(&g722Decoder);
    }
    // A capture side faster than the codec needs both directions: upCapture for received audio
    // going into the capture-rate ring, and down for captured audio going to the encoder.
    if (captureRate > codecRate) {
        resample_up_init(&upCapture, RESAMPLE_2);
        resample_down_init(&down, RESAMPLE_2);
    }
    if (IsG729()) {
        g729_encoder_init(&g729Encoder, vad);
    }
    else if (IsOpus()) {
        int e = opus_encoder_init(opusEncoder, int(Rate(codecRate)), 1, OPUS_APPLICATION_VOIP);
        if (e < 0) {
            debug->printf("Opus encoder initialization failed %s", opus_strerror(e));
        }
        else {
            e = opus_encoder_ctl(opusEncoder, OPUS_SET_COMPLEXITY(OPUS_COMPLEXITY));
            if (e < 0) debug->printf("Opus encoder set complexity failed %s", opus_strerror(e));
        }
    }
    else if (coder == CODER_G722) {
        g722_encoder_init(&g722Encoder);
    }
}

// ---- receive ----

bool AudioIoChannel::ReceiveExec()
{
    // The period's length in each ring. Both rings advance by the same time, though their sample
    // counts differ when the rates do.
    unsigned need = period * Rate(playbackRate) / 8000;
    unsigned needA = period * Rate(captureRate) / 8000;
    if (frameLength == 0) {
        // Nothing can be played for this coder: silence, and no jitter
        // buffer request that could never fill a period.
        memset(playRing, 0, need * sizeof(int16));
        memset(capRing, 0, needA * sizeof(int16));
        playRead = playWrite = need;
        capRead = capWrite = needA;
        return false;
    }
    // An earlier frame left enough for this period. The false result says that no frame was
    // fetched now, not that the audio is silent. With period 160 and frames of 240 at 8 kHz, the
    // first call leaves 80 samples, the second moves them to the front and adds 240, and the third
    // ends here with exactly 160 left.
    if (playWrite - playRead >= need) {
        playRead += need;
        capRead += needA;
        return false;
    }
    // The unread rest moves to the front, so the rings never wrap and a period is always one
    // contiguous block. The rest is shorter than a period here, which is why room for one period
    // plus one frame is enough.
    unsigned restPlay = playWrite - playRead;
    unsigned restCap = capWrite > capRead ? capWrite - capRead : 0;
    memmove(playRing, playRing + playRead, restPlay * sizeof(int16));
    memmove(capRing, capRing + capRead, restCap * sizeof(int16));
    playRead = capRead = 0;
    playWrite = restPlay;
    capWrite = restCap;
    bool real = false;
    while (playWrite < need) {
        // Get delivers by calling JitterBufferFrame before it returns. The flag and the old write
        // position together show whether samples were really added; a frame refused for lack of
        // room sets the flag but moves nothing, and would otherwise loop forever.
        frameDelivered = false;
        unsigned before = playWrite;
        if (jb->Get(false)) real = true;
        if (!frameDelivered || playWrite == before) {
            // No frame came: pad with silence rather than spin.
            memset(playRing + playWrite, 0, (need - playWrite) * sizeof(int16));
            playWrite = need;
            if (capWrite < needA) {
                memset(capRing + capWrite, 0, (needA - capWrite) * sizeof(int16));
                capWrite = needA;
            }
        }
    }
    if (capWrite < needA) {
        memset(capRing + capWrite, 0, (needA - capWrite) * sizeof(int16));
        capWrite = needA;
    }
    // The read positions stand at the end of the current period, so the two buffer getters step
    // back by one period to find its start.
    playRead = need;
    capRead = needA;
    return real;
}

// The period made ready by the last ReceiveExec, at the playback rate. The pointer goes into the
// ring, so its contents hold only until the next ReceiveExec or InitCodec.
const int16* AudioIoChannel::PlayoutBuffer()
{
    unsigned need = period * Rate(playbackRate) / 8000;
    return playRing + (playRead >= need ? playRead - need : 0);
}

// The same period at the capture rate, matching the length and rate of the samples SendExec takes.
const int16* AudioIoChannel::ConferenceBuffer()
{
    unsigned need = period * Rate(captureRate) / 8000;
    return capRing + (capRead >= need ? capRead - need : 0);
}

// Called back from the jitter buffer's Get. A null or empty payload means that the frame is
// missing, and both cases reach DecodeFrame as null. The room check covers both rings before
// anything is written, so they stay in step.
void AudioIoChannel::JitterBufferFrame(const uint8* payload, unsigned length)
{
    frameDelivered = true;
    unsigned playCount = frameLength * Rate(playbackRate) / 8000;
    unsigned capCount = frameLength * Rate(captureRate) / 8000;
    if (frameLength == 0 || playWrite + playCount > RING || capWrite + capCount > RING) return;
    if (coder == CODER_NONE) {
        memset(playRing + playWrite, 0, playCount * sizeof(int16));
        memset(capRing + capWrite, 0, capCount * sizeof(int16));
        playWrite += playCount;
        capWrite += capCount;
        return;
    }
    DecodeFrame(payload && length ? payload : nullptr, payload ? length : 0);
}

// Produces exactly one frame at the codec's rate from one of three sources: the payload, the
// unused rest of the last Opus packet, or concealment. For example, a 60 ms narrowband Opus packet
// decodes to 480 samples; with frames of 160, the first goes out at once and the next two empty
// frames take samples 160 to 479.
void AudioIoChannel::DecodeFrame(const uint8* payload, unsigned length)
{
    unsigned n = frameLength * Rate(codecRate) / 8000;
    int16 frame[RING / 2];
    if (payload) {
        if (missing) {
            // A run longer than the jitter limit is left out of the total. With jitterMax 2080 and
            // frames of 160 samples, runs of up to 13 frames count. Dividing frameLength by 8
            // below turns samples into milliseconds.
            if (missing <= jitterMax / frameLength) totalMissing += missing;
            if (!IsG729())
                debug->printf("RTP lost or late %u ms all %u ms", unsigned(missing * (frameLength / 8)),
                              unsigned(totalMissing * (frameLength / 8)));
            missing = 0;
        }
        DecodePayload(payload, length, frame, n);
    }
    else if (IsOpus() && opusHanded < opusDecoded && unsigned(opusHanded) + n <= OPUS_DECODE) {
        // The rest of one Opus packet that spans several frames.
        memcpy(frame, opusBuffer + opusHanded, n * sizeof(int16));
        opusHanded += int(n);
    }
    else {
        missing++;
        ConcealFrame(frame, n);
    }
    Distribute(frame, n);
}

void AudioIoChannel::DecodePayload(const uint8* payload, unsigned length, int16* out, unsigned n)
{
    if (IsG729()) {
        uint16 serial[G729_SERIAL_WORDS];
        unsigned bytes = length > G729_FRAME_BYTES ? G729_FRAME_BYTES : length;
        // The G.729 decoder takes a serial form: a sync word, the number of bits, then one word
        // per bit, highest bit first. A 10-byte speech frame gives 80 bits and a 2-byte silence
        // description gives 16.
        serial[0] = G729_SERIAL_SYNC;
        serial[1] = uint16(8 * bytes);
        for (unsigned i = 0; i < bytes; i++)
            for (unsigned b = 0; b < 8; b++)
                serial[2 + 8 * i + b] = (payload[i] & (0x80 >> b)) ? G729_SERIAL_ONE : G729_SERIAL_ZERO;
        int16 pcm[G729_FRAME_SAMPLES];
        g729_decode(&g729Decoder, serial, pcm);
        for (unsigned i = 0; i < n && i < G729_FRAME_SAMPLES; i++) out[i] = halve_round(pcm[i]);
        return;
    }
    if (IsOpus()) {
        int count = opus_decode(opusDecoder, payload, opus_int32(length), opusBuffer, int(OPUS_DECODE), 0);
        if (count < 0) debug->printf("Opus decode error %s", opus_strerror(count));
        opusDecoded = count;
        // The whole packet is halved at once, so the parts DecodeFrame copies out later are
        // already at half scale.
        for (int i = 0; i < count; i++) opusBuffer[i] = halve_round(opusBuffer[i]);
        memcpy(out, opusBuffer, n * sizeof(int16));
        opusHanded = int(n);
        return;
    }
    if (coder == CODER_G722) {
        // Only the bytes the frame holds are decoded; the rest is concealed.
        unsigned pairs = n / 2;
        unsigned bytes = length < pairs ? length : pairs;
        for (unsigned i = 0; i < bytes; i++) {
            int16 pair[2];
            g722_decode(&g722Decoder, G722_MODE_64K, payload[i], pair);
            int16 second;
            // Good samples pass through the concealment state as well, and what it returns is what
            // gets played. Skipping this would leave it without the recent signal when a frame
            // goes missing.
            out[2 * i] = plc_add_sample(&plc, halve_round(pair[0]), halve_round(pair[1]), &second);
            out[2 * i + 1] = second;
        }
        for (unsigned i = bytes; i < pairs; i++) {
            int16 second;
            out[2 * i] = plc_conceal_sample(&plc, &second);
            out[2 * i + 1] = second;
        }
        return;
    }
    // G.711 has one byte per sample. Bytes beyond the frame are ignored, and a short payload is
    // filled up by concealment. Coders not handled above and other than mu-law are decoded as
    // A-law.
    unsigned bytes = length < n ? length : n;
    for (unsigned i = 0; i < bytes; i++) {
        int16 s = coder == CODER_ULAW ? g711_ulaw_decode(payload[i]) : g711_alaw_decode(payload[i]);
        s = int16(s >> 1);
        int16 second;
        // At 8 kHz there is one sample per step, so it is passed for both halves of the pair and
        // the second result is dropped.
        out[i] = plc_add_sample(&plc, s, s, &second);
    }
    for (unsigned i = bytes; i < n; i++) {
        int16 second;
        out[i] = plc_conceal_sample(&plc, &second);
    }
}

void AudioIoChannel::ConcealFrame(int16* out, unsigned n)
{
    if (IsG729()) {
        // The remaining words are zero, which is neither of the two bit values. The decoder takes
        // such a frame as erased and extrapolates from its own state.
        uint16 serial[G729_SERIAL_WORDS] = {G729_SERIAL_SYNC, 80};
        int16 pcm[G729_FRAME_SAMPLES];
        g729_decode(&g729Decoder, serial, pcm);
        for (unsigned i = 0; i < n && i < G729_FRAME_SAMPLES; i++) out[i] = halve_round(pcm[i]);
        return;
    }
    if (IsOpus()) {
        // Without a decoded packet to go by, one frame is concealed. Otherwise the length of the
        // last packet is used: Opus must be asked for the duration that is missing, and
        // DecodeFrame hands out the rest over the following empty frames.
        if (opusDecoded <= 0) opusDecoded = int(n);
        int frames = opusDecoded > int(OPUS_DECODE) ? int(OPUS_DECODE) : opusDecoded;
        int count = opus_decode(opusDecoder, nullptr, 0, opusBuffer, frames, 0);
        if (count < 0) {
            debug->printf("Opus decode error %s", opus_strerror(count));
            opusDecoded = count;
        }
        else {
            for (int i = 0; i < count; i++) opusBuffer[i] = halve_round(opusBuffer[i]);
        }
        memcpy(out, opusBuffer, n * sizeof(int16));
        opusHanded = int(n);
        return;
    }
    if (codecRate) {
        for (unsigned i = 0; i + 1 < n; i += 2) {
            int16 second;
            out[i] = plc_conceal_sample(&plc, &second);
            out[i + 1] = second;
        }
    }
    else {
        for (unsigned i = 0; i < n; i++) {
            int16 second;
            out[i] = plc_conceal_sample(&plc, &second);
        }
    }
}

// Writes one frame to both rings at their own rates. The caller has already checked that there is
// room.
void AudioIoChannel::Distribute(const int16* frame, unsigned n)
{
    int16* playTarget = playRing + playWrite;
    int16* capTarget = capRing + capWrite;
    if (captureRate == codecRate)
        memcpy(capTarget, frame, n * sizeof(int16));
    else if (captureRate != playbackRate)
        resample_up(&upCapture, frame, n, capTarget);
    if (playbackRate > codecRate)
        resample_up(&upPlayback, frame, n, playTarget);
    else
        memcpy(playTarget, frame, n * sizeof(int16));
    // With an 8 kHz codec and both device sides at 16 kHz, the frame is up-sampled once and
    // copied, so this must come after the playback ring is written. A frame of 160 samples then
    // adds 320 to each ring.
    if (captureRate != codecRate && captureRate == playbackRate)
        memcpy(capTarget, playTarget, frameLength * Rate(captureRate) / 8000 * sizeof(int16));
    playWrite += frameLength * Rate(playbackRate) / 8000;
    capWrite += frameLength * Rate(captureRate) / 8000;
}

// ---- send ----

void AudioIoChannel::SendExec(const int16* samples)
{
    if (coder == CODER_NONE || frameLength == 0 || !samples) return;
    unsigned r = Rate(captureRate) / 8000;
    unsigned packet = packetTime * Rate(captureRate) / 1000;
    unsigned left = period * r;
    for (;;) {
        // G.729 and Opus advance by 10 ms, the others by up to 20 ms, cut short at the packet's
        // end: a 30 ms packet at 8 kHz takes 160 samples and then 80. The chunk size changes only
        // when consumed does, and sendFill is 0 by then, so sendFill stays below chunk and take
        // cannot underflow.
        unsigned chunk = (IsG729() || IsOpus()) ? 80 * r : 160 * r;
        if (!IsG729() && !IsOpus() && chunk > packet - consumed) chunk = packet - consumed;
        if (sendFill + left < chunk) break;
        unsigned take = chunk - sendFill;
        memcpy(sendRing + sendFill, samples, take * sizeof(int16));
        samples += take;
        left -= take;
        const int16* x = sendRing;
        unsigned count = chunk;
        int16 converted[CAPTURE_RING];
        if (captureRate != codecRate) {
            count = chunk / 2;
            resample_down(&down, sendRing, count, converted);
            x = converted;
        }
        bool endPacket = false;
        EncodeChunk(x, count, &endPacket);
        consumed += chunk;
        sendFill = 0;
        if (consumed >= packet || endPacket) FinishPacket();
    }
    memcpy(sendRing + sendFill, samples, left * sizeof(int16));
    sendFill += left;
}

// Adds one chunk to the packet being built. accLength counts samples for Opus, which is encoded as
// a whole in FinishPacket, and bytes for the other coders.
void AudioIoChannel::EncodeChunk(const int16* x, unsigned count, bool* endPacket)
{
    if (IsG729()) {
        int16 pcm[G729_FRAME_SAMPLES];
        for (unsigned i = 0; i < G729_FRAME_SAMPLES; i++) pcm[i] = i < count ? double_sat(x[i]) : 0;
        uint16 serial[G729_SERIAL_WORDS];
        g729_encode(&g729Encoder, pcm, serial);
        // The encoder reports 80 bits for speech, 16 for a silence description and 0 for nothing
        // to send. Other sizes add no bytes. The word for a one has bit 7 set and the word for a
        // zero does not, hence the mask below.
        unsigned bits = serial[1];
        if ((bits == 16 || bits == 80) && accLength + bits / 8 <= ACCUMULATOR_BYTES) {
            for (unsigned i = 0; i < bits / 8; i++) {
                uint8 b = 0;
                for (unsigned k = 0; k < 8; k++)
                    if (serial[2 + 8 * i + k] & 0x80) b |= uint8(0x80 >> k);
                acc.bytes[accLength++] = b;
            }
        }
        // A SID frame or an untransmitted one ends the packet.
        if (bits != 80) *endPacket = true;
        return;
    }
    if (IsOpus()) {
        for (unsigned i = 0; i < count && accLength < ACCUMULATOR_BYTES / 2; i++)
            acc.samples[accLength++] = double_sat(x[i]);
        return;
    }
    if (coder == CODER_G722) {
        // Two 16 kHz samples make one byte, so 20 ms gives 160 bytes.
        for (unsigned i = 0; i + 1 < count && accLength < ACCUMULATOR_BYTES; i += 2) {
            const int16 pair[2] = {double_sat(x[i]), double_sat(x[i + 1])};
            acc.bytes[accLength++] = g722_encode(&g722Encoder, pair);
        }
        return;
    }
    for (unsigned i = 0; i < count && accLength < ACCUMULATOR_BYTES; i++)
        acc.bytes[accLength++] = coder == CODER_ULAW ? ulaw_of_half(x[i]) : alaw_of_half(x[i]);
}

void AudioIoChannel::FinishPacket()
{
    if (accLength && coder != CODER_NONE && packetTime) {
        if (IsOpus()) {
            // Opus accepts only certain frame durations. The packet times of 20, 40 and 60 ms
            // allowed for it are among them, so the accumulated samples form one valid frame.
            opus_int32 n = opus_encode(opusEncoder, acc.samples, int(accLength), opusOutput, opus_int32(OPUS_OUTPUT));
            if (n > 0)
{
                if (user) user->MediaIoRtpSend(opusOutput, unsigned(n), rtpTimestamp, 0, 0);
            }
            else
                debug->printf("Opus encode error %s", opus_strerror(int(n)));
        }
        else if (user) {
            user->MediaIoRtpSend(acc.bytes, accLength, rtpTimestamp, 0, 0);
        }
    }
    accLength = 0;
    unsigned r = Rate(captureRate) / 8000;
    // The timestamp advances even when nothing was sent, so a pause shows up as a gap in time at
    // the receiver. For 20 ms captured at 16 kHz, consumed is 320, which gives 160, or 960 for
    // Opus. A G.729 packet ended early after one chunk advances it by just 80.
    rtpTimestamp += consumed / r * multiplier;
    consumed = 0;
}
