// The media description of call messages: reading a peer's "channels"
// (bounds, wrong types, unknown coders), writing it back, reading that
// again, and choosing a coder. What was read must survive the round trip.
//
// Input: a JSON object standing for "sig" (it may hold "channels").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/json_io.h"
#include "signaling/call_media.h"
#include "signaling/call_messages.h"

namespace {

unsigned Count(const MediaConfig& m)
{
    unsigned n = 0;
    for (const Codec* c = m.codecs.front(); c; c = c->goNext()) n++;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back(0);
    json_io msg(text.data());
    if (!msg.decode()) return 0;
    uint16 sig = msg.get_object(JSON_ID_NONE, nullptr);
    if (sig == JSON_ID_NONE) return 0;
    MediaConfig audio, video;
    ChannelsRead info;
    if (!ReadChannels(&msg, sig, &audio, &video, &info)) return 0;
    for (const MediaConfig* m : { &audio, &video }) {
        for (const Codec* c = m->codecs.front(); c; c = c->goNext())
            if (!c->coder || c->port > 65535 || (c->addr && strlen(c->addr) > SIGNALING_MAX_ADDR)) abort();
        if (m->ice) {
            if (m->ice->candidateCount > SIGNALING_MAX_CANDIDATES) abort();
            if (m->ice->fingerprint && strlen(m->ice->fingerprint) > SIGNALING_MAX_FINGERPRINT) abort();
            for (const IceCandidate* c = m->ice->candidates.front(); c; c = c->goNext())
                if (!c->rtp || !c->addr) abort();
        }
    }
    // Written back and read again, every codec and candidate stays.
    SignalingMessage out(5, "channels");
    ChannelsWrite w;
    w.audio = &audio;
    w.video = &video;
    w.audioIce = audio.ice != nullptr;
    w.videoIce = video.ice != nullptr;
    WriteChannels(&out, out.Sig(), w);
    std::string again = out.Text();
    std::vector<char> buf(again.begin(), again.end());
    buf.push_back(0);
    json_io back(buf.data());
    if (!back.decode()) abort();
    uint16 base = back.get_object(JSON_ID_NONE, nullptr);
    MediaConfig audio2, video2;
    ChannelsRead info2;
    if (!ReadChannels(&back, back.get_object(base, "sig"), &audio2, &video2, &info2)) abort();
    if (Count(audio2) != Count(audio) || Count(video2) != Count(video)) abort();
    if ((audio.ice != nullptr) != (audio2.ice != nullptr)) abort();
    if (audio.ice && audio.ice->candidateCount != audio2.ice->candidateCount) abort();
    uint32 chosen = SelectCoder(&audio2, &audio);
    if (chosen && Count(audio2) != 1) abort();
    return 0;
}
