/*
 * Runs one media channel of a call: signaling messages come in as JSON, drive a media object and
 * an optional device channel, and the outcomes go back through the session as JSON. AllocChannel
 * gathers servers and codec assignments and starts the media, whose local description is sent once
 * it is ready. ConnectChannel parses the far side's description and connects, and a successful
 * result opens the device channel. After that, packets pass between media and device through thin
 * forwarding methods. Closing is asynchronous, and the object deletes itself when the last
 * completion has arrived. The free functions at the top translate names and numbers and read
 * bounded JSON.
 */
#include "client/media_connection.h"

#include <cstring>

#include "appsharing/app_sharing_io.h"
#include "client/app_client_media.h"
#include "deviceio/audio_io.h"
#include "deviceio/client_media_config.h"
#include "deviceio/video/video_channel.h"
#include "deviceio/video/videoio.h"
#include "media/media_session.h"
#include "runtime/json_io.h"
#include "signaling/call_messages.h"

const char* const CONNECTION_TEXT_NO_ADDRESS = "No usable local address for media";

namespace {

constexpr uint64 LOG_MEDIALIB = 0x1;

// Indexed by the media kind number, so the order is part of the meaning; media_kind_name checks
// against the length of 8 written out there.
const char* const KIND_NAMES[] = { "Audio", "Video", "VideoAppSharing", "AppSharing", "MP4Container",
                                   "WebMVP8Container", "WebMVP9Container", "AppSharingContainer" };
// The position is the connection type value itself: connection_type_from_name returns the index
// and connection_type_name uses it. Reordering the entries would change what goes over the wire.
const char* const CONNECTION_TYPES[] = { "RemoteRtp", "RemoteVideoStream", "LocalVideoStream", "LocalSharingStream",
                                         "LocalWebcamStream" };

// One row serves the lookups in both directions. Incoming names may use either spelling, outgoing
// messages use the second one, and pt is the payload type taken when a message gives none.
struct CodecName {
    uint32 coder;
    const char* read;   // the first name (null: none)
    const char* write;  // the second name
    uint32 pt;
};
// Searches run from the top and stop at the first match. The last three rows have no first name,
// so only the second pass of connection_coder_from_name can find them.
const CodecName CODECS[] = {
    { CODER_G711A, "G711A", "G711_A", 8 },       { CODER_G711U, "G711u", "G711_u", 0 },
    { CODER_G723_53, "G723-53", "G723_53", 4 },  { CODER_G723_63, "G723-63", "G723_63", 4 },
    { CODER_G729, "G729", "G729", 18 },          { CODER_G729A, "G729A", "G729A", 18 },
    { CODER_G729B, "G729B", "G729B", 18 },       { CODER_G729AB, "G729AB", "G729AB", 18 },
    { CODER_G726_40, "G726-40", "G726_40", 2 },  { CODER_G726_32, "G726-32", "G726_32", 2 },
    { CODER_G726_24, "G726-24", "G726_24", 2 },  { CODER_G726_16, "G726-16", "G726_16", 2 },
    { CODER_GSM, "GSM", "GSM", 3 },              { CODER_DIV4, "DIV4", "DIV4", 5 },
    { CODER_LPC, "LPC", "LPC", 7 },              { CODER_L16, "L16", "L16", 10 },
    { CODER_ILBC, "ILBC", "ILBC", 0 },           { CODER_SPEEX, "SPEEX", "SPEEX", 0 },
    { CODER_DTMF, "DTMF", "DTMF", 101 },         { CODER_CN, "CN", "CN", 19 },
    { CODER_RED, "RED", "RED", 0 },              { CODER_G722, "G722", "G722", 9 },
    { CODER_G7221, "G7221", "G7221", 0 },        { CODER_XPARENT, "XPARENT", "XPARENT", 0 },
    { CODER_OPUS_NB, "OPUS-NB", "OPUS_NB", 109 }, { CODER_OPUS_WB, "OPUS-WB", "OPUS_WB", 109 },
    { CODER_AMR_WB, "AMR-WB", "AMR_WB", 110 },   { CODER_H264, "H264", "H264", 102 },
    { CODER_VP8, "VP8", "VP8", 107 },            { CODER_VP9, "VP9", "VP9", 108 },
    { CODER_AV1, "AV1", "AV1", 35 },             { CODER_JRFB, "JRFB", "JRFB", 5000 },
    { CODER_JRFB2, nullptr, "JRFB2", 5000 },     { CODER_APPSHARING_VIDEO, nullptr, "VIDEO_CODER", 5000 },
};

// The index is the candidate type number. Slot 2 has no text, so a remote message can never
// produce that type, and looking up its name gives null.
const char* const CANDIDATE_TYPES[] = { "HOST",
                                        "SRFLX",
                                        nullptr,
                                        "RELAY",
                                        "HOST-TCP-PASSIVE",
                                        "HOST-TCP-ACTIVE",
                                        "HOST-TCP-SO",
                                        "SRFLX-TCP-PASSIVE",
                                        "SRFLX-TCP-ACTIVE",
                                        "SRFLX-TCP-SO",
                                        "RELAY-TCP-PASSIVE",
                                        "RELAY-TCP-ACTIVE",
                                        "RELAY-TCP-SO" };

// The lengths of these three lists are repeated as 10, 2 and 3 in the Available and Num methods
// near the end; a coder added here needs both numbers changed there.
const uint32 AUDIO_CODERS[] = { CODER_G711A, CODER_G711U, CODER_G722,   CODER_G729,    CODER_G729A,
                                CODER_G729B, CODER_G729AB, CODER_OPUS_NB, CODER_OPUS_WB, CODER_DTMF };
const uint32 VIDEO_CODERS[] = { CODER_VP8, CODER_H264 };
const uint32 SHARING_CODERS[] = { CODER_JRFB, CODER_JRFB2, CODER_APPSHARING_VIDEO };

// Port ranges of the media sessions by kind.
const uint16 PORTS[][2] = { { 50000, 50099 }, { 50100, 50199 }, { 50100, 50199 }, { 50200, 50299 } };

const char* IceName(uint32 kind)
{
    // Video and video app sharing share "video_ice"; every kind other than audio and app sharing
    // ends up there too.
    return kind == MEDIA_KIND_AUDIO ? "audio_ice" : kind == MEDIA_KIND_APPSHARING ? "collab_ice" : "video_ice";
}

bool Equal(const char* a, const char* b)
{
    // Null equals only null, so two candidates that both lack an address count as matching, while
    // strcmp never sees a null pointer.
    if (!a || !b) return a == b;
    return !strcmp(a, b);
}

// A text member within a bound; false when present with the wrong type or
// too long (the element is then dropped).
bool Text(json_io* msg, uint16 node, const char* name, size_t max, const char** out)
{
    bool present = false;
    const char* v = msg->get_string(node, name, &present);
    *out = nullptr;
    // Absent is a success with *out null, which is why callers that need the member test the
    // pointer as well.
    if (!present) return true;
    // A null value here means the member exists but is not a text.
    if (!v || strlen(v) > max) return false;
    *out = v;
    return true;
}

// A port member: absent is 0, as is a written 0 (none); otherwise it must
// be a number up to 65535.
bool Port(json_io* msg, uint16 node, const char* name, uint32* out)
{
    bool present = false;
    const char* v = msg->get_value(node, false, name, &present);
    *out = 0;
    if (!present) return true;
    // A member that is present but empty, or has no usable value, is an error and not the same as
    // an absent one.
    if (!v || !*v) return false;
    unsigned long n = 0;
    for (const char* p = v; *p; p++) {
        // Testing n before the multiplication keeps it at 655359 or less, however long the text
        // is. "65536" leaves the loop with 65536 and fails the check below; "655360" fails here at
        // its sixth digit, because n is already 65536.
        if (*p < '0' || *p > '9' || n > 65535) return false;
        n = n * 10 + (unsigned long)(*p - '0');
    }
    if (n > 65535) return false;
    *out = (uint32)n;
    return true;
}

// One URL of an ICE server: "stun:" or "turn:" at its start count, with any
// "?transport=..." cut off. 0 none, 1 STUN, 2 TURN, 3 TURN over TLS.
int ServerUrl(const char* url, std::string* host)
{
    if (!url) return 0;
    int kind;
    size_t skip;
    // The colon is part of the comparison, so "turns:" does not match "turn:" and reaches its own
    // branch, where it is counted as 3 without filling *host.
    if (!strncmp(url, "stun:", 5)) {
        kind = 1;
        skip = 5;
    }
    else if (!strncmp(url, "turn:", 5)) {
        kind = 2;
        skip = 5;
    }
    else if (!strncmp(url, "turns:", 6))
        return 3;
    else
        return 0;
    *host = url + skip;
    // For example "turn:h:3478?transport=udp" becomes "h:3478". If nothing is left after the
    // scheme, the result is 0 as for an unknown URL.
    size_t q = host->find("?transport=");
    if (q != std::string::npos) host->resize(q);
    return host->empty() ? 0 : kind;
}

bool Append(std::string* list, const std::string& host, bool replace)
{
    // With replace the host becomes the whole list; otherwise "a" plus "b" gives "a,b". A list
    // that is still empty gets no leading comma.
    std::string next = replace || list->empty() ? host : *list + "," + host;
    // A host that would make the list too long is refused and the list stays as it was. The caller
    // uses the false to avoid storing credentials for a TURN host that was not taken.
    if (next.size() > CONNECTION_MAX_SERVER_LIST) return false;
    *list = next;
    return true;
}

}  // namespace

const char* media_kind_name(uint32 kind) { return kind < 8 ? KIND_NAMES[kind] : "Unknown"; }

uint32 connection_type_from_name(const char* name)
{
    for (uint32 i = 0; name && i < 5; i++)
        if (!strcmp(name, CONNECTION_TYPES[i])) return i;
    // An unknown or null name falls back to remote RTP instead of reporting an error.
    return CONNECTION_REMOTE_RTP;
}

const char* connection_type_name(uint32 type) { return type < 5 ? CONNECTION_TYPES[type] : "UnknownConnectionType"; }

// Matches the first spelling only, so "G711A" is found and "G711_A" is not. AllocChannel reads its
// assignments this way, while ConnectChannel accepts both spellings.
uint32 connection_coder_from_first_name(const char* name)
{
    for (const CodecName& c : CODECS)
        if (name && c.read && !strcmp(name, c.read)) return c.coder;
    return 0;
}

uint32 connection_coder_from_name(const char* name)
{
    // The first spellings are tried over the whole table before any second spelling. "G711_A"
    // misses in this pass and is found in the next; 0 means that neither knows the name.
    if (uint32 coder = connection_coder_from_first_name(name)) return coder;
    for (const CodecName& c : CODECS)
        if (name && !strcmp(name, c.write)) return c.coder;
    return 0;
}

const char* connection_coder_name(uint32 coder)
{
    for (const CodecName& c : CODECS)
        if (c.coder == coder) return c.write;
    return nullptr;
}

uint32 connection_default_pt(uint32 coder)
{
    for (const CodecName& c : CODECS)
        if (c.coder == coder) return c.pt;
    // An unknown coder also gives 0, which is the real payload type of G711u, so the result cannot
    // tell whether the coder is in the table.
    return 0;
}

bool connection_candidate_type_from_name(const char* name, uint32* type)
{
    // The null slot must be skipped before strcmp. *type is written only on success, so a caller
    // has to check the result before using it.
    for (uint32 i = 0; name && i < sizeof(CANDIDATE_TYPES) / sizeof(CANDIDATE_TYPES[0]); i++)
        if (CANDIDATE_TYPES[i] && !strcmp(name, CANDIDATE_TYPES[i])) {
            *type = i;
            return true;
        }
    return false;
}

const char* connection_candidate_type_name(uint32 type)
{
    return type < sizeof(CANDIDATE_TYPES) / sizeof(CANDIDATE_TYPES[0]) ? CANDIDATE_TYPES[type] : nullptr;
}

// Collects STUN and TURN hosts into two comma-separated lists, server by server, and stops as soon
// as both have an entry. Without an "iceServers" array both lists stay empty.
IceServerLists connection_read_ice_servers(json_io* msg, uint16 node)
{
    IceServerLists r;
    uint16 servers = msg->get_array(node, "iceServers");
    if (servers == JSON_ID_NONE) return r;
    uint16 cursor = servers;
    unsigned seen = 0;
    // The counter goes up for skipped servers as well, since continue still runs the loop's
    // increment. The limit therefore bounds the entries looked at, not the entries accepted.
    for (uint16 s = msg->get_next_object(servers, &cursor); s != JSON_ID_NONE && seen < CONNECTION_MAX_ICE_SERVERS;
         s = msg->get_next_object(servers, &cursor), seen++) {
        const char* usr;
        const char* pwd;
        if (!Text(msg, s, "username", CONNECTION_MAX_ICE_TEXT, &usr) ||
            !Text(msg, s, "credential", CONNECTION_MAX_ICE_TEXT, &pwd))
            continue;
        bool turn = false;
        std::string host;
        bool present = false;
        const char* single = msg->get_string(s, "urls", &present);
        // A plain text in "urls" replaces what earlier servers put in the list, while the URLs of
        // an array are appended to it. Two servers with single STUN texts "stun:a" and "stun:b"
        // leave "b"; one server with both in an array gives "a,b".
        if (single) {
            int k = ServerUrl(single, &host);
            if (k == 1) Append(&r.stun, host, true);
            if (k == 2) turn = Append(&r.turn, host, true);
            if (k == 3) r.skippedTls++;
        }
        else {
            uint16 urls = msg->get_array(s, "urls");
            uint16 u = urls;
            bool isValue = false;
            unsigned n = 0;
            while (urls != JSON_ID_NONE && n++ < CONNECTION_MAX_ICE_SERVERS) {
                const char* url = msg->get_next_string(urls, &u, &isValue);
                // A value that is not a text can occur in the middle of the array, so the loop
                // ends only when the cursor has run out too. ServerUrl returns 0 for a null URL,
                // so such an element is passed over.
                if (!isValue && u == JSON_ID_NONE) break;
                int k = ServerUrl(url, &host);
                if (k == 1) Append(&r.stun, host, false);
                if (k == 2 && Append(&r.turn, host, false)) turn = true;
                if (k == 3) r.skippedTls++;
            }
        }
        // The credentials are stored only when this server's own TURN host was accepted, so a
        // server offering just STUN does not overwrite them.
        if (turn) {
            r.turnUsr = usr ? usr : "";
            r.turnPwd = pwd ? pwd : "";
        }
        if (!r.stun.empty() && !r.turn.empty()) break;
    }
    return r;
}

// Cuts the list down to what is worth sending, in order of usefulness: the first relay with the
// candidates it is based on, then server-reflexive ones with their hosts, then TCP and
// peer-reflexive ones, and last the remaining hosts. The list is changed in place, and candidates
// that are not chosen are deleted.
void connection_trim_candidates(istd::list<IceCandidate>* list)
{
    IceCandidate* next;
    for (IceCandidate* c = list->front(); c; c = next) {
        // The successor is read first, because deleting a candidate takes it out of the list. The
        // later loops do the same, as moving a candidate to another list changes its links.
        next = c->goNext();
        // The loopback address cannot be reached from another machine. This runs even when the
        // list is short enough to be sent whole.
        if ((c->type == CANDIDATE_HOST || c->type == CANDIDATE_SRFLX || c->type == CANDIDATE_RELAY) &&
            Equal(c->addr, "127.0.0.1"))
            delete c;
    }
    unsigned count = 0;
    for (IceCandidate* c = list->front(); c; c = c->goNext()) count++;
    // A short list keeps its original order; the reordering below happens only when something may
    // have to be left out.
    if (count <= CONNECTION_SENT_CANDIDATES) return;

    istd::list<IceCandidate> out;
    unsigned moved = 0, srflx = 0;
    // Pushing a candidate into out also takes it from the source list. The searches below rely on
    // that: each starts at the front again and must not find a candidate it has already chosen.
    auto move = [&](IceCandidate* c) {
        out.push_back(c);
        moved++;
    };
    IceCandidate* relay = list->front();
    while (relay && relay->type != CANDIDATE_RELAY) relay = relay->goNext();
    if (relay) {
        for (IceCandidate* c = list->front(); c; c = next) {
            next = c->goNext();
            if (c == relay) continue;
            // The related address and ports tie candidates to one local socket. For a relay with
            // r_addr A and r_rtp 50000, this picks the server-reflexive entries with the same
            // r_addr and r_rtp, and the branch below picks the host whose own address is A and
            // whose rtp is 50000; the RTCP ports must agree as well.
            if (c->type == CANDIDATE_SRFLX && Equal(c->r_addr, relay->r_addr) && c->r_rtp == relay->r_rtp &&
                c->r_rtcp == relay->r_rtcp) {
                move(c);
                srflx++;
            }
            else if (c->type == CANDIDATE_HOST && Equal(c->addr, relay->r_addr) && c->rtp == relay->r_rtp &&
                     c->rtcp == relay->r_rtcp)
                move(c);
        }
        // The relay goes in after the candidates that belong to it, and outside the loop, which
        // had to skip it.
        move(relay);
    }
    // Server-reflexive candidates with the host each was seen from, until
    // two are in: more would crowd out the rest.
    while (srflx < 2) {
        // Each round takes the first server-reflexive candidate left, and its host just before it
        // if that is still in the list. The host may already have been moved along with an earlier
        // candidate; then the reflexive one goes alone. When the relay step has brought in two or
        // more, this loop does not run.
        IceCandidate* s = list->front();
        while (s && s->type != CANDIDATE_SRFLX) s = s->goNext();
        if (!s) break;
        IceCandidate* h = list->front();
        while (h && !(h->type == CANDIDATE_HOST && Equal(h->addr, s->r_addr) && h->rtp == s->r_rtp &&
                      h->rtcp == s->r_rtcp))
            h = h->goNext();
        if (h) move(h);
        move(s);
        srflx++;
    }
    for (IceCandidate* c = list->front(); c && moved < CONNECTION_SENT_CANDIDATES; c = next) {
        next = c->goNext();
        // The comparison with >= relies on the TCP types being numbered after all the UDP ones, as
        // in CANDIDATE_TYPES, where they take the positions from 4 on.
        if (c->type == CANDIDATE_PRFLX || c->type >= CANDIDATE_HOST_TCP_PASSIVE) move(c);
    }
    // Hosts not tied to a chosen candidate only fill the places left. What remains after this loop
    // is deleted, including further relays, and the chosen ones go back in the order they were
    // picked.
    for (IceCandidate* c = list->front(); c && moved < CONNECTION_SENT_CANDIDATES; c = next) {
        next = c->goNext();
        if (c->type == CANDIDATE_HOST) move(c);
    }
    while (IceCandidate* c = list->front()) delete c;
    while (IceCandidate* c = out.front()) list->push_back(c);
}

// Builds the far side's description from "channels" and returns null without that object. The
// caller owns the result. A bad codec or candidate is left out by itself, and the rest is still
// used.
MediaConfig* connection_read_remote(json_io* msg, uint16 base, uint32 kind)
{
    uint16 channels = msg->get_object(base, "channels");
    if (channels == JSON_ID_NONE) return nullptr;
    MediaConfig* remote = new MediaConfig;
    // Shared screens sent as video use the plain video type; the other kinds pass their number
    // through unchanged.
    remote->type = kind == MEDIA_KIND_VIDEO_APPSHARING ? MEDIA_TYPE_VIDEO : kind;
    uint16 ch = msg->get_array(channels, "ch");
    unsigned codecs = 0;
    uint16 cursor = ch;
    for (uint16 e = ch == JSON_ID_NONE ? JSON_ID_NONE : msg->get_next_object(ch, &cursor);
         e != JSON_ID_NONE && codecs < CONNECTION_MAX_CODECS; e = msg->get_next_object(ch, &cursor), codecs++) {
        uint32 coder = connection_coder_from_name(msg->get_string(e, "coder"));
        const char* addr;
        const char* mcAddr;
        uint32 port, mcPort;
        // An unknown coder, an address over the limit or a malformed port drops this codec only.
        if (!coder || !Text(msg, e, "addr", CONNECTION_MAX_ADDR, &addr) ||
            !Text(msg, e, "mc_addr", CONNECTION_MAX_ADDR, &mcAddr) || !Port(msg, e, "port", &port) ||
            !Port(msg, e, "mc_port", &mcPort))
            continue;
        Codec* c = new Codec;
        c->coder = coder;
        c->xmit = msg->get_unsigned(e, "xmit");
        c->recv = msg->get_unsigned(e, "recv");
        c->flags = msg->get_unsigned(e, "flags");
        bool hasPt = false;
        c->pt = msg->get_unsigned(e, "pt", &hasPt);
        // Decided by presence and not by value, because 0 is a valid payload type: a written 0
        // stays 0, while OPUS-WB without "pt" gets 109.
        if (!hasPt) c->pt = connection_default_pt(coder);
        c->addr = media_strdup(addr);
        c->port = port;
        c->mcAddr = media_strdup(mcAddr);
        c->mcPort = mcPort;
        // The first codec with an address sets the address and port of the whole description. With
        // A:50000 followed by B:50002 it stays A:50000, and each codec still keeps its own pair.
        if (!remote->addr && addr) {
            remote->addr = media_strdup(addr);
            remote->port = (uint16)port;
        }
        // The second address is taken over only together with a nonzero port, so a later codec can
        // supply it when an earlier one has the address alone.
        if (!remote->mcAddr && mcAddr && mcPort) {
            remote->mcAddr = media_strdup(mcAddr);
            remote->mcPort = (uint16)mcPort;
        }
        // The DTMF payload type is also kept in the description itself, so it can be read without
        // searching the codecs.
        if (coder == CODER_DTMF) remote->dtmfPt = (uint8)c->pt;
        remote->codecs.push_back(c);
    }
    uint16 o = msg->get_object(channels, IceName(kind));
    const char* usr;
    const char* pwd;
    const char* fp;
    // If one of these texts has the wrong type or is too long, the ICE part is left out as a
    // whole, and the description is returned with its codecs.
    if (o != JSON_ID_NONE && Text(msg, o, "usr", ICE_CREDENTIAL_MAX, &usr) &&
        Text(msg, o, "pwd", ICE_CREDENTIAL_MAX, &pwd) && Text(msg, o, "fingerprint", CONNECTION_MAX_ICE_TEXT, &fp)) {
        MediaIceConfig* ice = new MediaIceConfig;
        // The multiplexing flag stands beside the ICE object in "channels", not inside it, and its
        // name depends on the kind just like the object's name.
        const char* mux = kind == MEDIA_KIND_AUDIO ? "audio_rtcp_mux"
                          : kind == MEDIA_KIND_APPSHARING ? "collab_rtcp_mux" : "video_rtcp_mux";
        ice->rtcpMux = msg->get_bool(channels, mux);
        ice->usr = media_strdup(usr);
        ice->pwd = media_strdup(pwd);
        ice->fingerprint = media_strdup(fp);
        uint16 list = msg->get_array(o, "candidate");
        uint16 lc = list;
        unsigned seen = 0;
        for (uint16 e = list == JSON_ID_NONE ? JSON_ID_NONE : msg->get_next_object(list, &lc);
             e != JSON_ID_NONE && seen < CONNECTION_MAX_CANDIDATES; e = msg->get_next_object(list, &lc), seen++) {
            uint32 type;
            const char* addr;
            const char* raddr;
            const char* foundation;
            uint32 rtp, rtcp, rrtp, rrtcp;
            // A type with a known name, an address and a nonzero RTP port are required. The RTCP
            // port, the related address and its ports may be absent and are then 0 or null.
            if (!connection_candidate_type_from_name(msg->get_string(e, "type"), &type) ||
                !Text(msg, e, "addr", CONNECTION_MAX_ADDR, &addr) || !addr ||
                !Text(msg, e, "r_addr", CONNECTION_MAX_ADDR, &raddr) ||
                !Text(msg, e, "foundation", 32, &foundation) || !Port(msg, e, "rtp", &rtp) || !rtp ||
                !Port(msg, e, "rtcp", &rtcp) || !Port(msg, e, "r_rtp", &rrtp) || !Port(msg, e, "r_rtcp", &rrtcp))
                continue;
            IceCandidate* c = new IceCandidate;
            c->type = type;
            c->addr = media_strdup(addr);
            c->r_addr = media_strdup(raddr);
            c->foundation = media_strdup(foundation);
            // Port has already rejected values over 65535, so narrowing to 16 bits loses nothing.
            c->rtp = (uint16)rtp;
            c->rtcp = (uint16)rtcp;
            c->r_rtp = (uint16)rrtp;
            c->r_rtcp = (uint16)rrtcp;
            c->rtp_prio = msg->get_unsigned(e, "rtp_prio");
            c->rtcp_prio = msg->get_unsigned(e, "rtcp_prio");
            ice->candidates.push_back(c);
            ice->candidateCount++;
        }
        remote->ice = ice;
    }
    return remote;
}

// Accepts two ways of stating the roles and prefers the one that names the remote side outright.
// Returns false with the outputs untouched when neither is complete, so the caller's initial
// values remain.
bool connection_read_roles(json_io* msg, uint16 base, bool* remoteControlsIce, uint32* dtlsRole)
{
    const char* iceRole = msg->get_string(base, "remoteIceRole");
    const char* remoteDtls = msg->get_string(base, "remoteDtlsRole");
    const char* role = msg->get_string(base, "role");
    // Both members are needed; with only one of them the function goes on to "role".
    if (iceRole && remoteDtls) {
        *remoteControlsIce = !strcmp(iceRole, "controlling");
        *dtlsRole = setup_role_from_name(remoteDtls);
        return true;
    }
    // "role" is read the other way round: "controlling" means the remote side does not control,
    // and any other text means that it does. It says nothing about DTLS, hence SETUP_ROLE_NONE.
    if (role) {
        *remoteControlsIce = strcmp(role, "controlling") != 0;
        *dtlsRole = SETUP_ROLE_NONE;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- connection

MediaConnection::MediaConnection(AppClientMediaSession* session, IIoMux* iomux, IInstanceLog* log,
                                 ISocketProvider* udp, ISocketProvider* tcp, ISocketProvider* tls, ISocketContext* dtls,
                                 IMediaProvider* provider, IDeviceIo* deviceIo, uint32 kind, const char* channel,
                                 uint32 connectionType, const char* dn, ClientMediaConfig* config, const char* pbx)
    : session(session), iomux(iomux), log(log), udp(udp), tcp(tcp), tls(tls), dtls(dtls), deviceIo(deviceIo),
      kind(kind), config(config), pbx(pbx ? pbx : ""), channel(channel ? channel : ""), dn(dn ? dn : ""),
      connectionType(connectionType)
{
    // Without a provider there is no media object, so the methods that use media check for null.
    // The media reports back through the callbacks of this object, which must therefore stay alive
    // until the close has completed.
    media = provider ? provider->CreateMedia(iomux, this, log, false) : nullptr;
    // deviceIo is cast according to kind without a runtime check: the creator must pass the video,
    // audio or app sharing interface that fits the kind. Other kinds get no device channel.
    if (deviceIo) {
        if (kind == MEDIA_KIND_VIDEO || kind == MEDIA_KIND_VIDEO_APPSHARING)
            ioChannel = IVideoIoChannel::Create(iomux, static_cast<IVideoIo*>(deviceIo), this, log);
        else if (kind == MEDIA_KIND_AUDIO)
            ioChannel = static_cast<IAudioIo*>(deviceIo)->CreateChannel(this);
        else if (kind == MEDIA_KIND_APPSHARING)
            // Its messages ride on the media session's data channel; "dn"
            // names the local participant.
            ioChannel = IAppSharingIoChannel::Create(iomux, static_cast<IAppSharingIo*>(deviceIo), this, log,
                                                     this->dn.c_str(), config);
    }
    log->Log(LOG_MEDIALIB, "MediaConnection(%p,%p)::MediaConnection (%s,%s)", (void*)this, (void*)media,
             this->channel.c_str(), connection_type_name(connectionType));
}

MediaConnection::~MediaConnection()
{
    // The media was given the address of the assignments list, so it is deleted before the list is
    // emptied below.
    delete local;
    delete media;
    if (ioChannel) {
        // An audio channel closes at once; its entry in the audio I/O goes
        // with it.
        ioChannel->Close();
        delete ioChannel;
    }
    while (CodecAssignments* a = assignments.front()) delete a;
    // Deregisters from the session on every way out, so the paths that end in "delete this" need
    // no call of their own.
    session->RemoveConnection(this);
}

const char* MediaConnection::KindText() const
{
    // Everything that is neither plain video nor audio reads "appsharing", video app sharing
    // included. The RTP and DTMF reports carry this text as their "type", where the other messages
    // carry the connection type.
    return kind == MEDIA_KIND_VIDEO ? "video" : kind == MEDIA_KIND_AUDIO ? "audio" : "appsharing";
}

// Entry point for signaling. A message type other than these three is logged and otherwise
// ignored.
void MediaConnection::WebsocketMessage(json_io* msg, uint16 base, const char* mt, const char* src)
{
    log->Log(LOG_MEDIALIB, "MediaConnection(%p)::WebsocketMessage %s src=%s ch=%s media=%p", (void*)this, mt,
             src ? src : "", channel.c_str(), (void*)media);
    if (!strcmp(mt, "AllocChannel"))
        AllocChannel(msg, base, src);
    else if (!strcmp(mt, "ConnectChannel"))
        ConnectChannel(msg, base, mt);
    else if (!strcmp(mt, "ReleaseChannel"))
        ReleaseChannel(msg, base);
}

void MediaConnection::AllocChannel(json_io* msg, uint16 base, const char*)
{
    IceServerLists servers = connection_read_ice_servers(msg, base);
    if (servers.skippedTls)
        log->Log(LOG_MEDIALIB, "MediaConnection(%p)::AllocChannel %u turns: servers skipped (no TLS for TURN)",
                 (void*)this, servers.skippedTls);
    uint16 list = msg->get_array(base, "assignments");
    uint16 cursor = list;
    unsigned seen = 0;
    for (uint16 a = list == JSON_ID_NONE ? JSON_ID_NONE : msg->get_next_object(list, &cursor);
         a != JSON_ID_NONE && seen < CONNECTION_MAX_ASSIGNMENTS; a = msg->get_next_object(list, &cursor), seen++) {
        bool hasPt = false;
        int pt = msg->get_int(a, "pt", &hasPt);
        const char* name = msg->get_string(a, "coder");
        // RTP payload types have seven bits, so 109 is accepted and 200 is skipped. An entry
        // without a name or a number is skipped too.
        if (!hasPt || !name || pt < 0 || pt > 127) continue;
        uint32 coder = connection_coder_from_first_name(name);
        assignments.push_back(new CodecAssignments(coder, (uint32)pt));
        log->Log(LOG_MEDIALIB, "MediaConnection::WebsocketMessage assignments %s(%d):%d", name, (int)coder, pt);
    }
    // PORTS has rows only up to app sharing, so this check also keeps the index below in range.
    if (!media || kind > MEDIA_KIND_APPSHARING) return;
    bool turnOnly = config->turnOnly, iceNoHost = config->iceNoHost, tcpChannels = false;
    // For local video streams the configured relay-only and no-host settings are switched off, and
    // TCP channels are requested unless the device is on Wi-Fi. Remote RTP keeps the configuration
    // as it is.
    if ((kind == MEDIA_KIND_VIDEO || kind == MEDIA_KIND_VIDEO_APPSHARING) && connectionType != CONNECTION_REMOTE_RTP) {
        turnOnly = false;
        iceNoHost = false;
        tcpChannels = !media_on_wifi();
    }
    // Turns an empty text into null for the call below. The pointer leads into the string itself,
    // so the strings must live until Initialize has returned.
    auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    // Only starts the work: the answer to AllocChannel is sent from MediaInitializeComplete. The
    // assignments are passed by address and so must be filled before this call.
    media->Initialize(udp, tcp, dtls, PORTS[kind][0], PORTS[kind][1], text(servers.stun), text(servers.turn),
                      text(servers.turnUsr), text(servers.turnPwd), kind == MEDIA_KIND_VIDEO_APPSHARING ? 1 : kind,
                      msg->get_bool(base, "stunSlow"), turnOnly, iceNoHost, tcpChannels,
                      (uint32)config->mediaDropPacketsTx, (uint32)config->mediaDropPacketsRx, text(pbx),
                      config->noVpnAddresses, &assignments, true, tls, nullptr, nullptr, nullptr, false,
                      config->recordRtpStream, nullptr, nullptr, nullptr);
    // Overwrites this copy of the password before its memory is released. It has to come after
    // Initialize, which is handed a pointer into the same buffer.
    std::fill(servers.turnPwd.begin(), servers.turnPwd.end(), 0);
}

// Takes ownership of the description, keeps it as the local one and answers AllocChannel with it,
// or with an error text if it has no fingerprint or no candidates.
void MediaConnection::MediaInitializeComplete(IMedia* m, MediaConfig* description)
{
    // A description from some other media object is not used, but it still has to be freed here.
    if (m != media) {
        delete description;
        return;
    }
    delete local;
    local = description;
    SignalingMessage out("AllocChannelResult");
    uint16 b = out.Base();
    out.String(b, "channel", channel.c_str());
    out.String(b, "type", connection_type_name(connectionType));
    // Trims the stored description itself, so what is kept afterwards is exactly what was sent.
    if (local && local->ice) connection_trim_candidates(&local->ice->candidates);
    // A web app's peer connection takes no description without a DTLS
    // fingerprint and a candidate: the app hears why instead.
    if (!local || !local->ice || !local->ice->fingerprint || !*local->ice->fingerprint ||
        !local->ice->candidates.front()) {
        log->Log(LOG_MEDIALIB, "MediaConnection(%p)::MediaInitializeComplete %s", (void*)this,
                 CONNECTION_TEXT_NO_ADDRESS);
        out.String(b, "error", CONNECTION_TEXT_NO_ADDRESS);
        session->Send(out.Text());
        return;
    }
    uint16 channels = out.Object(b, "channels");
    out.String(channels, "source", "REMOTE");
    if (local) {
        if (local->ice) {
            MediaIceConfig* ice = local->ice;
            // Trimming deletes candidates without touching the counter, so it is counted again
            // from the list.
            ice->candidateCount = 0;
            for (IceCandidate* c = ice->candidates.front(); c; c = c->goNext()) ice->candidateCount++;
            // App sharing answers carry no multiplexing flag.
            if (kind != MEDIA_KIND_APPSHARING)
                out.Bool(channels, kind == MEDIA_KIND_AUDIO ? "audio_rtcp_mux" : "video_rtcp_mux", ice->rtcpMux != 0);
            uint16 o = out.Object(channels, IceName(kind));
            out.String(o, "fingerprint", ice->fingerprint);
            out.String(o, "usr", ice->usr);
            out.String(o, "pwd", ice->pwd);
            uint16 list = out.Array(o, "candidate");
            for (IceCandidate* c = ice->candidates.front(); c; c = c->goNext()) {
                uint16 e = out.Object(list, nullptr);
                out.String(e, "addr", c->addr);
                out.String(e, "r_addr", c->r_addr);
                out.Unsigned(e, "rtp", c->rtp);
                out.Unsigned(e, "rtcp", c->rtcp);
                out.Unsigned(e, "r_rtp", c->r_rtp);
                out.Unsigned(e, "r_rtcp", c->r_rtcp);
                out.Unsigned(e, "rtp_prio", c->rtp_prio);
                out.Unsigned(e, "rtcp_prio", c->rtcp_prio);
                out.String(e, "type", connection_candidate_type_name(c->type));
                out.String(e, "foundation", c->foundation);
            }
        }
        uint16 ch = out.Array(channels, "ch");
        for (Codec* c = local->codecs.front(); c; c = c->goNext()) {
            uint16 e = out.Object(ch, nullptr);
            out.String(e, "coder", connection_coder_name(c->coder));
            out.Unsigned(e, "number", c->number);
            out.Unsigned(e, "xmit", c->xmit);
            out.Unsigned(e, "recv", c->recv);
            out.Unsigned(e, "rate", c->rate);
            out.String(e, "addr", c->addr);
            out.Unsigned(e, "port", c->port);
            out.String(e, "mcAddr", c->mcAddr);
            out.Unsigned(e, "mcPort", c->mcPort);
            out.Unsigned(e, "flags", c->flags);
            // A payload type of 0 is replaced by the coder's default: OPUS_WB with 0 is sent as
            // 109, while G711u keeps 0 because its default is 0 too.
            out.Unsigned(e, "pt", c->pt ? c->pt : connection_default_pt(c->coder));
        }
    }
    session->Send(out.Text());
}

// A null error means success. Both ConnectChannel's early failures and the media's own result are
// answered here, so the two look the same to the receiver.
void MediaConnection::SendConnectResult(const char* error)
{
    SignalingMessage out("ConnectChannelResult");
    out.String(out.Base(), "channel", channel.c_str());
    out.String(out.Base(), "type", connection_type_name(connectionType));
    out.String(out.Base(), "state", error ? "failed" : "connected");
    if (error) out.String(out.Base(), "error", error);
    session->Send(out.Text());
}

void MediaConnection::ConnectChannel(json_io* msg, uint16 base, const char*)
{
    bool remoteControls = false;
    uint32 dtlsRole = SETUP_ROLE_NONE;
    MediaConfig* remote = connection_read_remote(msg, base, kind);
    // A missing "channels" object and missing roles give the same answer. remote may be null here,
    // which delete accepts.
    if (!remote || !connection_read_roles(msg, base, &remoteControls, &dtlsRole)) {
        delete remote;
        SendConnectResult("MessageError");
        return;
    }
    // The first codec decides the coder of the connection. It is remembered because
    // MediaConnectResult needs it to initialize the device channel and ReleaseChannel needs it to
    // stop the local encoder.
    Codec* first = remote->codecs.front();
    if (first && first->coder) {
        coder = first->coder;
        // Encoders are started here, before the media connects, and only for plain video; video
        // app sharing and the other connection types start none.
        if (kind == MEDIA_KIND_VIDEO && deviceIo) {
            IVideoIo* video = static_cast<IVideoIo*>(deviceIo);
            if (connectionType == CONNECTION_REMOTE_RTP)
                video->StartRemoteVideoEncoder(session, channel.c_str(), (int)coder);
            else if (connectionType == CONNECTION_LOCAL_VIDEO_STREAM)
                video->StartLocalVideoEncoder(session, channel.c_str(), (int)coder, false);
        }
    }
    if (!media) {
        delete remote;
        SendConnectResult("MessageError");
        return;
    }
    // The result arrives in MediaConnectResult. The description is not freed here after this call,
    // unlike on the failure paths above.
    media->Connect(remote, remoteControls ? 1 : 0, dtlsRole);
}

void MediaConnection::MediaConnectResult(IMedia* m, const char* error)
{
    if (m != media) return;
    // The signaling side is answered first, and also when there is no device channel to open.
    SendConnectResult(error);
    // After an error the device channel stays unopened, but it exists until the connection is
    // closed.
    if (error || !ioChannel) return;
    if (kind == MEDIA_KIND_VIDEO || kind == MEDIA_KIND_VIDEO_APPSHARING)
        static_cast<IVideoIoChannel*>(ioChannel)
            ->Initialize(session, channel.c_str(), (int)coder, (int)connectionType, false);
    else if (kind == MEDIA_KIND_AUDIO)
        static_cast<IAudioIo*>(deviceIo)->InitializeChannel(static_cast<IAudioIoChannel*>(ioChannel), coder, false, 20);
    else if (kind == MEDIA_KIND_APPSHARING)
        // The sharing session is the channel's media context.
        static_cast<IAppSharingIoChannel*>(ioChannel)->Initialize(session, channel.c_str(), coder);
    // Opened only after the initialization above has given it its coder.
    ioChannel->Open();
}

void MediaConnection::ReleaseChannel(json_io*, uint16)
{
    if (kind == MEDIA_KIND_VIDEO && connectionType == CONNECTION_LOCAL_VIDEO_STREAM && deviceIo)
        static_cast<IVideoIo*>(deviceIo)->StopLocalVideoEncoder(session, channel.c_str(), (int)coder);
    // Remembered so that a later CloseMediaConnection does not ask the media to close a second
    // time.
    released = true;
    // ReleaseChannelResult is not sent here but from MediaCloseComplete, when the media has really
    // closed.
    if (media && !closed) media->Close();
}

// Ends the connection from this side without a release message. The object may be deleted before
// the call returns, so the caller must not use it afterwards.
void MediaConnection::CloseMediaConnection()
{
    // A repeated call must do nothing, as a close may already be in progress.
    if (closed) return;
    closed = true;
    // Without media no close completion will ever come, so the object has to end itself here.
    if (!media) {
        delete this;
        return;
    }
    // A released connection's close is under way already; its completion
    // ends the connection.
    if (!released && !media->IsClosed()) media->Close();
}

void MediaConnection::MediaCloseComplete(IMedia* m)
{
    if (m != media) return;
    // closed is set only by CloseMediaConnection. While it is false, the signaling side still
    // expects to hear about the release; otherwise the close stays silent.
    if (!closed) {
        SignalingMessage out("ReleaseChannelResult");
        out.String(out.Base(), "channel", channel.c_str());
        out.String(out.Base(), "type", connection_type_name(connectionType));
        session->Send(out.Text());
    }
    // With no device channel there is nothing more to wait for. Nothing may touch a member after
    // "delete this", hence the return.
    if (!ioChannel) {
        log->Log(LOG_MEDIALIB, "MediaConnection(%p)::MediaCloseComplete mediaIoChannel is NULL!", (void*)this);
        delete this;
        return;
    }
    if (kind == MEDIA_KIND_AUDIO) {
        // The audio channel closes at once and reports nothing.
        delete this;
        return;
    }
    // The other device channels report their end through MediaIoCloseComplete, and the object must
    // live until then.
    ioChannel->Close();
}

void MediaConnection::MediaIoCloseComplete(IMediaIoChannel* c)
{
    if (c != ioChannel) return;
    delete ioChannel;
    // Cleared before the object is deleted, because the destructor would otherwise close and
    // delete the channel again.
    ioChannel = nullptr;
    delete this;
}

// The type decides what data points to. Errors and statistics are consumed and freed here;
// everything else is handed on.
void MediaConnection::MediaEventReceived(IMedia*, uint32 type, void* data)
{
    if (!data) return;
    if (type == CHANNEL_MEDIA_ERROR) {
        ChannelMediaError* e = static_cast<ChannelMediaError*>(data);
        // Only a remote RTP connection that is not being closed reports errors. The event is freed
        // in either case, so the delete stands outside the condition.
        if (connectionType == CONNECTION_REMOTE_RTP && !closed) {
            SignalingMessage out("MediaError");
            out.String(out.Base(), "channel", channel.c_str());
            out.String(out.Base(), "type", connection_type_name(connectionType));
            out.Unsigned(out.Base(), "code", e->code);
            out.String(out.Base(), "errorText", e->errorText);
            out.String(out.Base(), "src", e->src);
            session->Send(out.Text());
        }
        delete e;
        return;
    }
    if (type == CHANNEL_MEDIA_STATISTICS) {
        ChannelMediaStatistics* s = static_cast<ChannelMediaStatistics*>(data);
        // The same condition as for errors: the numbers are sent for open remote RTP connections
        // and dropped for the rest.
        if (connectionType == CONNECTION_REMOTE_RTP && !closed) {
            SignalingMessage out("MediaStatistics");
            out.String(out.Base(), "channel", channel.c_str());
            out.String(out.Base(), "type", connection_type_name(connectionType));
            out.Bool(out.Base(), "xmit", s->xmit != 0);
            out.Unsigned(out.Base(), "loss", s->loss);
            out.Unsigned(out.Base(), "jitter", s->jitter);
            out.Unsigned(out.Base(), "roundTrip", s->roundTrip);
            session->Send(out.Text());
        }
        delete s;
        return;
    }
    // Every other event belongs to the device channel, which frees it.
    if (ioChannel)
        ioChannel->EventRecv((int)type, data);
    else
        log->Log(LOG_MEDIALIB, "MediaConnection(%p)::MediaEventReceived %u without a channel", (void*)this, type);
}

void MediaConnection::MediaRtpRecv(IMedia*, const char* remoteAddr, uint16 remotePort, uint32 localSsrc,
                                   uint8 payloadType)
{
    // Once the close has begun, no more reports go out for this channel.
    if (closed) return;
    SignalingMessage out("RtpRecv");
    out.String(out.Base(), "channel", channel.c_str());
    out.String(out.Base(), "type", KindText());
    out.String(out.Base(), "src_addr", remoteAddr);
    out.Unsigned(out.Base(), "src_port", remotePort);
    out.Unsigned(out.Base(), "ssrc", localSsrc);
    out.Unsigned(out.Base(), "pt", payloadType);
    session->Send(out.Text());
}

void MediaConnection::MediaRtpDtmfNearStart(char digit)
{
    if (closed) return;
    // The message needs a terminated text, so the single character gets a zero after it.
    char d[2] = { digit, 0 };
    SignalingMessage out("RtpDtmfNearStart");
    out.String(out.Base(), "channel", channel.c_str());
    out.String(out.Base(), "type", KindText());
    out.String(out.Base(), "digit", d);
    session->Send(out.Text());
}

void MediaConnection::MediaRtpDtmfNear(char digit)
{
    if (closed) return;
    char d[2] = { digit, 0 };
    SignalingMessage out("RtpDtmfNear");
    out.String(out.Base(), "channel", channel.c_str());
    out.String(out.Base(), "type", KindText());
    out.String(out.Base(), "digit", d);
    session->Send(out.Text());
}

void MediaConnection::MediaRtpRecvResult(IMedia*, const uint8* payload, unsigned length, uint32 timestamp,
                                         unsigned sequenceDifference, bool marker)
{
    // phoneLoad in the configuration stops RTP and RTCP between media and device in both
    // directions. The SCTP methods do not look at it, so data channel messages pass regardless.
    if (ioChannel && !config->phoneLoad) ioChannel->RtpRecv(payload, length, timestamp, (int)sequenceDifference, marker);
}

void MediaConnection::MediaSctpRecvResult(IMedia*, const uint8* data, unsigned length)
{
    if (ioChannel) ioChannel->SctpRecv(data, length);
}

void MediaConnection::MediaSctpRecvAck(IMedia*, uint32 value)
{
    if (ioChannel) ioChannel->SctpRecvAck(value);
}

void MediaConnection::MediaSctpSendResult(IMedia*) {}

// An index past the end gives 0, so a caller can walk the list up to the first 0 or use the
// matching Num method.
uint32 MediaConnection::AvailableAudioCoder(uint32 i) { return i < 10 ? AUDIO_CODERS[i] : 0; }
uint32 MediaConnection::AvailableVideoCoder(uint32 i) { return i < 2 ? VIDEO_CODERS[i] : 0; }
uint32 MediaConnection::AvailableAppSharingCoder(uint32 i) { return i < 3 ? SHARING_CODERS[i] : 0; }
uint32 MediaConnection::NumAudioCoders() { return 10; }
uint32 MediaConnection::NumVideoCoders() { return 2; }
uint32 MediaConnection::NumAppSharingCoders() { return 3; }

// Packets from the device channel leave by one of two ways: this one goes through the media's
// EndpointSend, while MediaIoRtpForward calls RtpSend directly and turns its last number into a
// flag.
void MediaConnection::MediaIoRtpSend(const uint8* payload, unsigned length, uint32 timestamp, int a, int b)
{
    if (media && !config->phoneLoad) media->EndpointSend(payload, length, timestamp, (uint32)a, (uint32)b);
}

void MediaConnection::MediaIoRtpForward(const uint8* payload, unsigned length, uint32 timestamp, int a, int b)
{
    if (media && !config->phoneLoad) media->RtpSend(payload, length, timestamp, (unsigned)a, b != 0);
}

void MediaConnection::MediaIoRtcpSend(const uint8* data, int)
{
    if (media && !config->phoneLoad) media->RtcpSend(data);
}

void MediaConnection::MediaIoSctpSend(const uint8* message, unsigned length, uint32 tag)
{
    if (media) media->EndpointSendType3(message, length, tag);
}

uint8* MediaConnection::MediaIoSctpTake(const uint8* message)
{
    // Returns null without media, so the caller has to be ready to get no buffer.
    return media ? media->TakeSctpMessage(message) : nullptr;
}

void MediaConnection::MediaIoSendFIR()
{
    if (media) media->SendFullIntraRequestAll();
}
