/*
 * Translates the "channels" part of a signaling message to and from the media configuration types,
 * and keeps the coder tables both directions use. Writing filters the codecs of a configuration
 * and adds its ICE data. Reading fills one audio and one video configuration with newly allocated
 * elements, dropping a malformed element rather than the whole message. SelectCoder works on a
 * remote configuration whose codec list is already filled and cuts it down to one agreed coder.
 */
#include "signaling/call_media.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "signaling/call_messages.h"

// The rows themselves are linked, not copied, and the list is static, so a caller must not delete
// the list or its elements.
istd::list<CodecAssignments>* SignalingCodecAssignments()
{
    // Rows first: statics go in reverse order, so the list unlinks them
    // before they end.
    static CodecAssignments rows[] = { { CODER_G711A, 8 },    { CODER_G711U, 0 },    { CODER_G722, 9 },
                                       { CODER_OPUS_NB, 109 }, { CODER_OPUS_WB, 109 }, { CODER_G729, 18 },
                                       { CODER_G729A, 18 },   { CODER_G729B, 18 },   { CODER_G729AB, 18 },
                                       { CODER_VP8, 107 },    { CODER_VP9, 108 },    { CODER_AV1, 35 },
                                       { CODER_H264, 102 } };
    static istd::list<CodecAssignments> list;
    // Filled on the first call only; without this test each further call would link the same rows
    // again.
    if (list.empty())
        for (CodecAssignments& r : rows) list.push_back(&r);
    return &list;
}

// The position is the command number, so the order matters, and both lookups below carry the
// length 6 as a literal.
static const char* const cmdNames[] = { "NONE", "SELECT", "PROPOSAL", "REQUEST", "CLOSE", "INFO" };

uint32 media_cmd_from_name(const char* text)
{
    if (!text) return MEDIA_CMD_NONE;
    // Starts at 1 because "NONE" ends in the same result as an unknown name.
    for (uint32 i = 1; i < 6; i++)
        if (!strcmp(text, cmdNames[i])) return i;
    return MEDIA_CMD_NONE;
}

const char* media_cmd_name(uint32 cmd)
{
    return cmd < 6 ? cmdNames[cmd] : "NONE";
}

// Key 1 ignores the index, so a result of 0 marks the end of the list for key 0 only.
uint32 signaling_audio_coder(uint32 ownerKey, uint32 index)
{
    static const uint32 order[SIGNALING_NUM_AUDIO_CODERS] = { CODER_OPUS_WB, CODER_G722, CODER_OPUS_NB, CODER_G711A,
                                                              CODER_G711U,   CODER_G729, CODER_G729A,   CODER_G729B,
                                                              CODER_G729AB,  CODER_DTMF };
    if (ownerKey == 1) return CODER_XPARENT;
    if (ownerKey != 0) return 0;
    return index < SIGNALING_NUM_AUDIO_CODERS ? order[index] : 0;
}

// For key 0, indexes 0 and 1 give a coder and 2 onwards gives 0; this must stay in step with the 2
// of signaling_num_video_coders.
uint32 signaling_video_coder(uint32 ownerKey, uint32 index)
{
    if (ownerKey != 0) return CODER_VP8;
    return index == 0 ? uint32(CODER_VP8) : index == 1 ? uint32(CODER_H264) : 0;
}

uint32 signaling_num_video_coders(uint32 ownerKey)
{
    return ownerKey == 0 ? 2 : 0;
}

// These numbers repeat those in SignalingCodecAssignments, so a change to one belongs in the other
// too.
uint32 signaling_default_pt(uint32 coder)
{
    switch (coder) {
    case CODER_G711A: return 8;
    case CODER_G729: case CODER_G729A: case CODER_G729B: case CODER_G729AB: return 18;
    case CODER_DTMF: return 101;
    case CODER_G722: return 9;
    case CODER_XPARENT: return 97;
    case CODER_OPUS_NB: case CODER_OPUS_WB: return 109;
    case CODER_H264: return 102;
    case CODER_VP8: return 107;
    case CODER_VP9: return 108;
    case CODER_AV1: return 35;
    // CODER_G711U ends here as well: 0 is its real RTP payload type, so 0 does not tell an unknown
    // coder apart.
    default: return 0;
    }
}

uint32 signaling_coder_from_name(const char* name)
{
    if (!name) return 0;
    // Matched with exact case, unlike the names below, where case is ignored.
    if (!strcmp(name, "DTMF")) return CODER_DTMF;
    static const uint32 accepted[] = { CODER_G711A,   CODER_G711U,   CODER_G722, CODER_G729, CODER_G729A,
                                       CODER_G729B,   CODER_G729AB,  CODER_OPUS_NB, CODER_OPUS_WB,
                                       CODER_XPARENT, CODER_H264,    CODER_VP8,  CODER_VP9,  CODER_AV1 };
    for (uint32 c : accepted)
        if (!strcasecmp(name, coder_name(c))) return c;
    return 0;
}

bool signaling_is_video_coder(uint32 coder)
{
    // Rests on the numeric order of the coder constants: a video coder numbered outside this range
    // would be filed as audio by ReadChannels.
    return coder >= CODER_H264 && coder <= CODER_AV1;
}

// ---------------------------------------------------------------- writing

static void WriteCodec(SignalingMessage* m, uint16 ch, const Codec* c, bool video, uint32 pt)
{
    uint16 o = m->Object(ch, nullptr);
    m->String(o, "coder", coder_name(c->coder));
    if (!video) {
        // A codec without a rate gets the RTP clock rate, not the sampling rate: G.722 is
        // therefore 8000 although it samples at 16 kHz.
        uint32 rate = c->rate ? c->rate : (c->coder == CODER_OPUS_NB || c->coder == CODER_OPUS_WB) ? 48000 : 8000;
        m->Unsigned(o, "rate", rate);
    }
    // The number comes from the caller, not from the codec, because one DTMF codec can be written
    // under two payload types.
    m->Unsigned(o, "pt", pt);
    if (!video) {
        m->Unsigned(o, "xmit", 20);
        m->Unsigned(o, "recv", 20);
    }
    m->String(o, "addr", c->addr);
    // 0 is no port: a codec without one is written without one.
    if (c->port) m->Unsigned(o, "port", c->port);
}

static void WriteIce(SignalingMessage* m, uint16 channels, const char* muxName, const char* iceName,
                     const MediaIceConfig* ice)
{
    // The flag sits beside the ICE object, not inside it, and is left out when false; ReadIce
    // looks for it in the same place.
    if (ice->rtcpMux) m->Bool(channels, muxName, true);
    uint16 o = m->Object(channels, iceName);
    m->String(o, "usr", ice->usr);
    m->String(o, "pwd", ice->pwd);
    m->String(o, "fingerprint", ice->fingerprint);
    uint16 list = m->Array(o, "candidate");
    for (const IceCandidate* c = ice->candidates.front(); c; c = c->goNext()) {
        uint16 e = m->Object(list, nullptr);
        m->String(e, "foundation", c->foundation);
        m->String(e, "addr", c->addr);
        m->Unsigned(e, "rtp", c->rtp);
        m->Unsigned(e, "rtp_prio", c->rtp_prio);
        // With multiplexing RTCP shares the RTP port, so a port of its own would contradict the
        // flag.
        if (!ice->rtcpMux && c->rtcp) {
            m->Unsigned(e, "rtcp", c->rtcp);
            m->Unsigned(e, "rtcp_prio", c->rtcp_prio);
        }
        if (c->type <= CANDIDATE_RELAY) m->String(e, "type", candidate_type_name(c->type));
    }
}

void WriteChannels(SignalingMessage* m, uint16 sig, const ChannelsWrite& w)
{
    uint16 channels = m->Object(sig, "channels");
    m->String(channels, "source", "REMOTE");
    uint16 ch = m->Array(channels, "ch");
    if (w.audio) {
        for (const Codec* c = w.audio->codecs.front(); c; c = c->goNext()) {
            // With a single coder chosen this also skips DTMF, which then appears only through the
            // peerDtmfPt block below.
            if (!w.allAudio && c->coder != w.audioCoder) continue;
            WriteCodec(m, ch, c, false, c->coder == CODER_DTMF ? w.localDtmfPt : c->pt);
        }
        // Adds DTMF under the peer's number. With allAudio, localDtmfPt 101 and peerDtmfPt 96, the
        // message carries two DTMF entries, 101 and then 96; 0 adds none.
        if (w.peerDtmfPt) {
            for (const Codec* c = w.audio->codecs.front(); c; c = c->goNext()) {
                if (c->coder != CODER_DTMF) continue;
                WriteCodec(m, ch, c, false, w.peerDtmfPt);
                break;
            }
        }
    }
    if (w.video) {
        for (const Codec* c = w.video->codecs.front(); c; c = c->goNext()) {
            if (!w.allVideo && c->coder != w.videoCoder) continue;
            WriteCodec(m, ch, c, true, c->pt);
        }
    }
    if (w.audioIce && w.audio && w.audio->ice) WriteIce(m, channels, "audio_rtcp_mux", "audio_ice", w.audio->ice);
    if (w.videoIce && w.video && w.video->ice) WriteIce(m, channels, "video_rtcp_mux", "video_ice", w.video->ice);
}

// ---------------------------------------------------------------- reading

namespace {

// A text member within a bound; false (element dropped) when present with
// the wrong type or too long.
bool BoundedText(json_io* msg, uint16 node, const char* name, unsigned max, const char** out)
{
    bool present = false;
    const char* v = msg->get_string(node, name, &present);
    *out = nullptr;
    // Absent counts as success with a null result, so a caller that needs the text must test for
    // null itself, as ReadIce does for a candidate's addr.
    if (!present) return true;
    if (!v || strlen(v) > max) return false;
    *out = v;
    return true;
}

// A port member: absent reads as 0; present must be a number 1 to 65535.
bool Port(json_io* msg, uint16 node, const char* name, bool required, uint32* out)
{
    bool present = false;
    const char* v = msg->get_value(node, false, name, &present);
    *out = 0;
    if (!present) return !required;
    if (!v) return false;   // a string or container under that name
    bool isNumber = false;
    long long n = 0;
    const char* p = v;
    // Parsed by hand so that signs, fractions and trailing characters are refused. The bound on n
    // stops long input before it overflows: "4294967297" halts at 429496 with digits left over and
    // fails, while "99999" is read whole and fails the range test.
    if (*p >= '0' && *p <= '9') {
        isNumber = true;
        while (*p >= '0' && *p <= '9' && n < 100000) n = n * 10 + (*p++ - '0');
        if (*p) isNumber = false;
    }
    if (!isNumber || n < 1 || n > 65535) return false;
    *out = (uint32)n;
    return true;
}

// The coder must be set before the call, since the payload type may be derived from it. On false
// the caller still owns the codec and has to delete it.
bool ReadCodec(json_io* msg, uint16 e, Codec* c)
{
    c->number = msg->get_unsigned(e, "number");
    c->xmit = msg->get_unsigned(e, "xmit");
    c->recv = msg->get_unsigned(e, "recv");
    c->rate = msg->get_unsigned(e, "rate");
    c->pt = msg->get_unsigned(e, "pt");
    // Replaces numbers outside 1 to 127: G711A with 200 becomes 8. A 0 for G711U stays 0, because
    // that is its default.
    if (c->pt == 0 || c->pt > 127) c->pt = signaling_default_pt(c->coder);
    c->flags = msg->get_unsigned(e, "flags");
    const char* addr;
    const char* mcAddr;
    if (!BoundedText(msg, e, "addr", SIGNALING_MAX_ADDR, &addr)) return false;
    if (!BoundedText(msg, e, "mc_addr", SIGNALING_MAX_ADDR, &mcAddr)) return false;
    if (!Port(msg, e, "port", false, &c->port)) return false;
    if (!Port(msg, e, "mc_port", false, &c->mcPort)) return false;
    // Copied only after all four checks passed, so a refused codec holds no duplicated text.
    c->addr = media_strdup(addr);
    c->mcAddr = media_strdup(mcAddr);
    return true;
}

MediaIceConfig* ReadIce(json_io* msg, uint16 channels, const char* muxName, const char* roleName,
                        const char* iceName)
{
    uint16 o = msg->get_object(channels, iceName);
    if (o == JSON_ID_NONE) return nullptr;
    const char* usr;
    const char* pwd;
    const char* fp;
    // A bad credential or fingerprint discards the ICE data as a whole, whereas a bad candidate
    // further down is merely skipped.
    if (!BoundedText(msg, o, "usr", ICE_CREDENTIAL_MAX, &usr) || !BoundedText(msg, o, "pwd", ICE_CREDENTIAL_MAX, &pwd) ||
        !BoundedText(msg, o, "fingerprint", SIGNALING_MAX_FINGERPRINT, &fp))
        return nullptr;
    MediaIceConfig* ice = new MediaIceConfig;
    ice->rtcpMux = msg->get_bool(channels, muxName);
    ice->setupRole = setup_role_from_name(msg->get_string(channels, roleName));
    ice->usr = media_strdup(usr);
    ice->pwd = media_strdup(pwd);
    ice->fingerprint = media_strdup(fp);
    uint16 list = msg->get_array(o, "candidate");
    if (list == JSON_ID_NONE) return ice;
    uint8 kind;
    unsigned seen = 0;
    for (uint16 e = msg->get_next(list, list, &kind, nullptr, nullptr, nullptr); e != JSON_ID_NONE;
         e = msg->get_next(list, e, &kind, nullptr, nullptr, nullptr)) {
        // Counts every element, including those skipped below, so a long array of unusable entries
        // ends the loop too.
        if (seen++ >= SIGNALING_MAX_CANDIDATES) break;
        if (kind != JSON_TYPE_OBJECT) continue;
        const char* foundation;
        const char* addr;
        uint32 rtp, rtcp;
        // Address and RTP port are required; the foundation may be missing, and a missing RTCP
        // port reads as 0.
        if (!BoundedText(msg, e, "foundation", 32, &foundation) || !BoundedText(msg, e, "addr", SIGNALING_MAX_ADDR, &addr) ||
            !addr || !Port(msg, e, "rtp", true, &rtp) || !Port(msg, e, "rtcp", false, &rtcp))
            continue;
        IceCandidate* c = new IceCandidate;
        c->foundation = media_strdup(foundation);
        c->addr = media_strdup(addr);
        c->rtp = (uint16)rtp;
        c->rtcp = (uint16)rtcp;
        c->rtp_prio = msg->get_unsigned(e, "rtp_prio");
        c->rtcp_prio = msg->get_unsigned(e, "rtcp_prio");
        uint32 type = CANDIDATE_HOST;
        // An unknown type name does not cost the candidate; it is taken as a host candidate.
        if (!candidate_type_from_name(msg->get_string(e, "type"), &type) || type > CANDIDATE_RELAY) type = CANDIDATE_HOST;
        c->type = type;
        ice->candidates.push_back(c);
        ice->candidateCount++;
    }
    return ice;
}

}  // namespace

// Returns false only when there is no "channels" object; true does not promise any codec. Codecs
// are appended, the ICE pointers overwritten, and info is written only if DTMF is found, so the
// caller should pass fresh, initialised objects.
bool ReadChannels(json_io* msg, uint16 sig, MediaConfig* audio, MediaConfig* video, ChannelsRead* info)
{
    uint16 channels = msg->get_object(sig, "channels");
    if (channels == JSON_ID_NONE) return false;
    audio->type = MEDIA_TYPE_AUDIO;
    video->type = MEDIA_TYPE_VIDEO;
    uint16 ch = msg->get_array(channels, "ch");
    if (ch != JSON_ID_NONE) {
        uint8 kind;
        for (uint16 e = msg->get_next(ch, ch, &kind, nullptr, nullptr, nullptr); e != JSON_ID_NONE;
             e = msg->get_next(ch, e, &kind, nullptr, nullptr, nullptr)) {
            if (kind != JSON_TYPE_OBJECT) continue;
            uint32 coder = signaling_coder_from_name(msg->get_string(e, "coder"));
            if (!coder) continue;
            Codec* c = new Codec;
            c->coder = coder;
            if (!ReadCodec(msg, e, c)) {
                delete c;
                continue;
            }
            if (coder == CODER_DTMF) {
                info->dtmf = true;
                // Fits the cast, as ReadCodec leaves at most 127. With several DTMF entries the
                // last one wins: 101 followed by 96 gives 96.
                info->dtmfPt = (uint8)c->pt;
            }
            MediaConfig* target = signaling_is_video_coder(coder) ? video : audio;
            // The first codec with both a multicast address and a port decides; the configuration
            // gets a duplicate because the codec keeps its own copy.
            if (!audio->mcAddr && c->mcAddr && c->mcPort) {
                audio->mcAddr = media_strdup(c->mcAddr);
                audio->mcPort = (uint16)c->mcPort;
            }
            target->codecs.push_back(c);
        }
    }
    if (info->dtmf) audio->dtmfPt = info->dtmfPt;
    audio->ice = ReadIce(msg, channels, "audio_rtcp_mux", "audio_setup_role", "audio_ice");
    video->ice = ReadIce(msg, channels, "video_rtcp_mux", "video_setup_role", "video_ice");
    return true;
}

// The remote order decides and the local list only says what is allowed: remote G722, G711A
// against local G711A, G722 gives G722.
uint32 SelectCoder(MediaConfig* remote, const MediaConfig* local)
{
    Codec* chosen = nullptr;
    for (Codec* r = remote->codecs.front(); r && !chosen; r = r->goNext()) {
        // DTMF alone is no common coder, so it cannot be chosen; the loop below removes it from
        // the remote list with the rest.
        if (r->coder == CODER_DTMF) continue;
        for (const Codec* l = local->codecs.front(); l; l = l->goNext())
            if (l->coder == r->coder) {
                chosen = r;
                break;
            }
    }
    // Without a match the remote list is left as it was.
    if (!chosen) return 0;
    Codec* next = nullptr;
    for (Codec* r = remote->codecs.front(); r; r = next) {
        // Fetched first, because r may be deleted before the loop advances.
        next = r->goNext();
        if (r != chosen) {
            remote->codecs.remove(r);
            delete r;
        }
    }
    return chosen->coder;
}
