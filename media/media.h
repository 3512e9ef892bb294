// The media engine's contract with its users (PBX signaling and the client's
// media bridge): the session factory, the session and its callbacks, the
// per-channel endpoint callbacks, and the plain records that travel across
// them together with the value tables both sides share. Everything here is
// called on the event-loop thread.
//
// Owned strings in the records are heap texts (media_strdup) that the record
// frees when it is deleted.
#pragma once

#include "runtime/int_types.h"
#include "runtime/istd_list.h"

class IIoMux;
class IInstanceLog;
class ISocketProvider;
class ISocketContext;
class IMedia;

// ---------------------------------------------------------------------------
// Value tables

// Media types.
enum : uint32 {
    MEDIA_TYPE_AUDIO = 0,
    MEDIA_TYPE_VIDEO = 1,
    MEDIA_TYPE_VIDEO2 = 2,      // handled exactly like MEDIA_TYPE_VIDEO
    MEDIA_TYPE_APPSHARING = 3,
};
// "AUDIO", "VIDEO", "APPSHARING"; type 2 and anything above 3 the empty text.
const char* media_type_name(uint32 type);
// "Audio" for audio, "Video" for every other type (the src of codec errors).
const char* media_type_src(uint32 type);

// Coder numbers.
enum : uint32 {
    CODER_G711A = 1, CODER_G711U = 2, CODER_G723_53 = 3, CODER_G723_63 = 4,
    CODER_G729 = 5, CODER_G729A = 6, CODER_G729B = 7, CODER_G729AB = 8,
    CODER_G726_40 = 9, CODER_G726_32 = 10, CODER_G726_24 = 11, CODER_G726_16 = 12,
    CODER_GSM = 13, CODER_DIV4 = 14, CODER_LPC = 15, CODER_L16 = 16, CODER_ILBC = 17,
    CODER_SPEEX = 18, CODER_DTMF = 19, CODER_CN = 20, CODER_RED = 21, CODER_G722 = 22,
    CODER_G7221 = 23, CODER_XPARENT = 24, CODER_OPUS_NB = 25, CODER_OPUS_WB = 26,
    CODER_AMR_WB = 27,
    CODER_H264 = 128, CODER_VP8 = 129, CODER_VP9 = 130, CODER_AV1 = 131,
    CODER_JRFB = 192, CODER_JRFB2 = 193,
    // Not a sharing dialect: the sharing stream travels as video.
    CODER_APPSHARING_VIDEO = 194,
};
// The signaling name of a coder ("G711A", "OPUS-WB", "H264", "JRFB", ...);
// the empty text for a number without one.
const char* coder_name(uint32 coder);
// The coder of a name (exact match), 0 when there is none.
uint32 coder_from_name(const char* name);

// ICE candidate types.
enum : uint32 {
    CANDIDATE_HOST = 0,
    CANDIDATE_SRFLX = 1,
    CANDIDATE_PRFLX = 2,
    CANDIDATE_RELAY = 3,
    CANDIDATE_HOST_TCP_PASSIVE = 4,
    CANDIDATE_HOST_TCP_ACTIVE = 5,
    CANDIDATE_HOST_TCP_SO = 6,
};
// "HOST", "SRFLX", ...; the empty text past 6.
const char* candidate_type_name(uint32 type);
// The type of a name; false when the name is none of them.
bool candidate_type_from_name(const char* name, uint32* type);

// DTLS setup roles of MediaIceConfig.
enum : uint32 {
    SETUP_ROLE_NONE = 0,
    SETUP_ROLE_ACTIVE = 1,
    SETUP_ROLE_PASSIVE = 2,
    SETUP_ROLE_ACTPASS = 3,
    SETUP_ROLE_HOLDCONN = 4,
};
// "active", "passive", "actpass", "holdconn"; null for none or unknown.
const char* setup_role_name(uint32 role);
// The role of a name, SETUP_ROLE_NONE when unknown or null.
uint32 setup_role_from_name(const char* name);

// DTMF events: event n (0 to 16) is the n-th character of "0123456789*#ABCD!"
// ("!" is a hook flash).
extern const char DTMF_EVENTS[18];
// The event of a character to send (lower-case a to d stand for A to D), -1
// when it is none.
int dtmf_event_from_char(char digit);
// The character of an event, 0 past 16.
char dtmf_char_from_event(unsigned event);

// Event types of UMedia::MediaEventReceived.
enum : uint32 {
    CHANNEL_FULL_INTRA_REQUEST = 0,
    CHANNEL_PICTURE_LOSS = 1,
    CHANNEL_NACK = 3,
    CHANNEL_MEDIA_STATISTICS = 4,
    CHANNEL_MEDIA_ERROR = 5,
    CHANNEL_MEDIA_WARNING = 6,
};

// Connect results handed to UMedia::MediaConnectResult (null is success).
enum : unsigned {
    CONNECT_ICE_FAILED = 1,
    CONNECT_DTLS_FAILED = 2,
    CONNECT_SCTP_FAILED = 3,
    CONNECT_NO_CODER = 4,
    CONNECT_UNKNOWN_CODER = 5,
    CONNECT_NO_REMOTE_CONFIG = 6,
    CONNECT_MESSAGE_ERROR = 7,
    CONNECT_NOT_REACHABLE = 8,
};
// "IceFailed" ... "NotReachable"; null for any other reason.
const char* connect_result_text(unsigned reason);

// Media error codes (ChannelMediaError::code). Where the text takes an
// argument the constant below is the printf format.
enum : uint32 {
    MEDIA_ERROR_NO_MEDIA_DATA = 0x50001,
    MEDIA_ERROR_EXCESSIVE_LOSS = 0x50002,
    MEDIA_ERROR_SRTP = 0x50005,              // also "No Encryption" (a warning)
    MEDIA_ERROR_DNS = 0x50007,
    MEDIA_ERROR_ICE = 0x50008,
    MEDIA_ERROR_DTLS = 0x50009,
    MEDIA_ERROR_RECORDING = 0x5000a,
    MEDIA_ERROR_NO_CODEC = 0x5000b,
    MEDIA_ERROR_NO_SUITABLE_CODEC = 0x5000c,
    MEDIA_ERROR_AUDIO_LOSS = 0x5000d,
    MEDIA_ERROR_COMFORT_NOISE = 0x5000e,
    MEDIA_ERROR_SCTP = 0x50010,              // the data channel's association failed after it opened
    MEDIA_ERROR_TURN = 0x51000,              // plus the TURN error code
};
extern const char* const MEDIA_TEXT_NO_MEDIA_DATA;      // "No Media Data received"
extern const char* const MEDIA_TEXT_EXCESSIVE_LOSS;     // "Excessive loss of Data (%u%%/10s)"
extern const char* const MEDIA_TEXT_SRTP_AUTH;          // "SRTP authentication failed"
extern const char* const MEDIA_TEXT_NO_ENCRYPTION;      // "No Encryption"
extern const char* const MEDIA_TEXT_STUN_DNS;           // "DNS name of STUN server %u could not be resolved"
extern const char* const MEDIA_TEXT_TURN_DNS;           // "DNS name of TURN server %u could not be resolved"
extern const char* const MEDIA_TEXT_ICE;                // "ICE: No network connection between endpoints"
extern const char* const MEDIA_TEXT_DTLS;               // "DTLS failed with error code %u"
extern const char* const MEDIA_TEXT_RECORDING;          // "Recording failed (%s)"
extern const char* const MEDIA_TEXT_NO_CODEC;           // "No Media Codec found"
extern const char* const MEDIA_TEXT_NO_SUITABLE_CODEC;  // "No suitable Media Codec found"
extern const char* const MEDIA_TEXT_COMFORT_NOISE;      // "Confort Noise packet received"
extern const char* const MEDIA_TEXT_SCTP;               // "SCTP association failed (%s)"
// A warning: the peer closed the last data channel, nothing can be sent until it opens another.
extern const char* const MEDIA_TEXT_SCTP_CHANNEL_CLOSED; // "SCTP data channel closed"

// Random ICE credentials: count characters, each picked by the low six bits
// of random_number from a 64-entry alphabet (Q and q appear twice). The
// local user fragment has 4 characters and the password 22.
extern const char ICE_CHARS[65];
void ice_random_chars(char* out, unsigned count);
constexpr unsigned ICE_UFRAG_LENGTH = 4;
constexpr unsigned ICE_PWD_LENGTH = 22;
// Remote user fragment and password bound (Connect, RewriteIceCredentials).
constexpr unsigned ICE_CREDENTIAL_MAX = 256;

// A heap copy of a text for the records (null for null); release with
// media_free.
char* media_strdup(const char* text);
void media_free(char* text);

// ---------------------------------------------------------------------------
// Records

class IceCandidate : public istd::listElement<IceCandidate> {
public:
    IceCandidate() {}
    ~IceCandidate() override;

    char* addr = nullptr;
    char* r_addr = nullptr;         // related address, null for host-like types
    uint16 rtp = 0;
    uint16 rtcp = 0;
    uint16 r_rtp = 0;
    uint16 r_rtcp = 0;
    uint32 rtp_prio = 0;
    uint32 rtcp_prio = 0;
    uint32 type = CANDIDATE_HOST;
    char* foundation = nullptr;     // the local engine numbers them "0", "1", ...
};

class Codec : public istd::listElement<Codec> {
public:
    Codec() {}
    ~Codec() override;

    uint32 coder = 0;
    uint32 number = 0;              // position in the offering side's list
    uint32 xmit = 0;
    uint32 recv = 0;
    uint32 rate = 0;
    char* addr = nullptr;
    uint32 port = 0;
    char* mcAddr = nullptr;
    uint32 mcPort = 0;
    uint32 flags = 0;
    uint32 pt = 0;                  // RTP payload type; the SCTP port for application sharing
};

class MediaIceConfig {
public:
    MediaIceConfig() {}
    ~MediaIceConfig();
    MediaIceConfig(const MediaIceConfig&) = delete;
    MediaIceConfig& operator=(const MediaIceConfig&) = delete;

    char* fingerprint = nullptr;    // upper-case hex digits without separators
    char* usr = nullptr;            // ICE user fragment
    char* pwd = nullptr;            // ICE password
    char* reserved1 = nullptr;      // carried for the users, not read by the engine
    char* reserved2 = nullptr;
    uint32 setupRole = SETUP_ROLE_NONE;
    uint8 rtcpMux = 0;
    uint32 candidateCount = 0;
    istd::list<IceCandidate> candidates;    // owned
};

class MediaConfig {
public:
    MediaConfig() {}
    ~MediaConfig();
    MediaConfig(const MediaConfig&) = delete;
    MediaConfig& operator=(const MediaConfig&) = delete;

    // Multicast only with both an address and a port.
    bool IsMulticast() const { return mcAddr && mcPort != 0; }

    uint32 type = MEDIA_TYPE_AUDIO;
    char* addr = nullptr;
    uint16 port = 0;
    MediaIceConfig* ice = nullptr;  // owned, null without ICE
    istd::list<Codec> codecs;       // owned, in preference order
    char* mcAddr = nullptr;
    uint16 mcPort = 0;
    uint8 dtmfPt = 0;               // telephone events the described side accepts
    uint8 dtmfRecvPt = 101;         // telephone events the engine expects
};

class ChannelMediaError {
public:
    // Copies the texts.
    ChannelMediaError(uint32 code, const char* errorText, const char* src);
    ~ChannelMediaError();
    ChannelMediaError(const ChannelMediaError&) = delete;
    ChannelMediaError& operator=(const ChannelMediaError&) = delete;

    uint32 code;
    char* errorText;
    char* src;                      // "RTP", "RTCP", "Audio", "Video", "TURN-RTP", "TURN-RTCP"
};

class ChannelMediaStatistics {
public:
    uint8 xmit = 0;                 // 0 own receive statistics, 1 what the peer reported
    uint32 loss = 0;                // cumulative packets lost
    uint32 jitter = 0;              // interarrival jitter
    uint32 roundTrip = 0;           // 1/65536 s; 0 in the own statistics
};

// One row of the process-wide coder-to-payload-type list.
class CodecAssignments : public istd::listElement<CodecAssignments> {
public:
    CodecAssignments(uint32 coder, uint32 pt) : coder(coder), pt(pt) {}
    uint32 coder;
    uint32 pt;
};

// ---------------------------------------------------------------------------
// Interfaces

class UMedia {
public:
    virtual void MediaInitializeComplete(IMedia* media, MediaConfig* local) = 0;
    virtual void MediaConnectResult(IMedia* media, const char* error) = 0;
    virtual void MediaRtpSendResult(IMedia* media) = 0;
    virtual void MediaSctpSendResult(IMedia* media) = 0;
    virtual void MediaRtpRecvResult(IMedia* media, const uint8* payload, unsigned length, uint32 timestamp,
                                    unsigned sequenceDifference, bool marker) = 0;
    virtual void MediaSctpRecvResult(IMedia* media, const uint8* data, unsigned length) = 0;
    virtual void MediaSctpRecvAck(IMedia* media, uint32 value) = 0;
    virtual void MediaCloseComplete(IMedia* media) = 0;
    // The user deletes a ChannelMediaError or ChannelMediaStatistics it gets.
    virtual void MediaEventReceived(IMedia* media, uint32 type, void* data) = 0;
    virtual void MediaRtpRecv(IMedia* media, const char* remoteAddr, uint16 remotePort, uint32 localSsrc,
                              uint8 payloadType) = 0;
    virtual void MediaRtpDtmfNearStart(char digit) = 0;
    virtual void MediaRtpDtmfNear(char digit) = 0;
    virtual uint32 AvailableAudioCoder(uint32 index) = 0;
    virtual uint32 AvailableVideoCoder(uint32 index) = 0;
    virtual uint32 AvailableAppSharingCoder(uint32 index) = 0;
    virtual uint32 NumAudioCoders() = 0;
    virtual uint32 NumVideoCoders() = 0;
    virtual uint32 NumAppSharingCoders() = 0;
    virtual void RecordingStopped(const char* error) = 0;
    virtual void RecordingStarted() = 0;

protected:
    ~UMedia() {}
};

class IMedia {
public:
    virtual ~IMedia() {}
    virtual void Initialize(ISocketProvider* udp, ISocketProvider* tcp, ISocketContext* socketContext, uint16 portMin,
                            uint16 portMax, const char* stun, const char* turn, const char* turnUsr,
                            const char* turnPwd, uint32 type, bool stunSlow, bool turnOnly, bool iceNoHost, bool tcpChannels,
                            uint32 dropTx, uint32 dropRx, const char* primaryServer, bool noVpnAddresses,
                            istd::list<CodecAssignments>* codecAssignments, bool rtcpMux, ISocketProvider* tls,
                            const char* excludeInterfaces, const char* recordingUrl, const uint8* recordingId,
                            bool recordOn, bool recordRtpStream, const char* recordingName,
                            const char* recordingUsr, const char* recordingPwd) = 0;
    // remote: owned by the session from here on; iceRole 1 starts as ICE
    // controlled, anything else controlling; remoteSetupRole 1 active,
    // 2 passive, other values let the ICE role decide.
    virtual void Connect(MediaConfig* remote, uint32 iceRole, uint32 remoteSetupRole) = 0;
    virtual void EndpointSend(const void* data, unsigned length, uint32 timestamp, uint32 mode, uint32 flag) = 0;
    virtual void RtpSend(const uint8* payload, unsigned length, uint32 timestamp, unsigned sequenceAdvance,
                         bool marker) = 0;
    virtual void RtcpSend(const uint8* packet) = 0;
    virtual void SendFullIntraRequest(bool repeat) = 0;
    virtual void SendDtmf(char digit, uint8 payloadType) = 0;
    virtual void SetRecording(int value) = 0;
    virtual void SendFullIntraRequestAll() = 0;
    virtual void EndpointSendType3(const void* data, unsigned length, uint32 value) = 0;
    // Called back with a data channel's message (MediaSctpRecvResult), the
    // user may keep the message's storage instead of copying it: the
    // storage (new[], the message's length, at most twice that) where the
    // session can hand it over, else null. Once taken, data is not to be
    // read again.
    virtual uint8* TakeSctpMessage(const uint8* data)
    {
        (void)data;
        return nullptr;
    }
    // How many of the peer's RTCP packets the channel carrying the media has
    // taken (authenticated where keys are set). Its reports go on while a
    // held peer sends no sound, so they tell a live held peer from a broken
    // path. A session that counts none answers 0.
    virtual uint32 RtcpReceived() { return 0; }
    virtual void ReservedOperation() = 0;
    virtual void Close() = 0;
    virtual bool IsClosed() = 0;
    virtual void RewriteIceCredentials(const char* usr, const char* pwd) = 0;
    virtual void ClearSrtpSessions() = 0;
};

class IMediaProvider {
public:
    // The process's provider (defined with the media sessions).
    static IMediaProvider* Create();

    virtual ~IMediaProvider() {}
    // The boolean is accepted and ignored.
    virtual IMedia* CreateMedia(IIoMux* iomux, UMedia* user, IInstanceLog* log, bool flag) = 0;
};

// Implemented by each media channel; its endpoint reports through it.
class UMediaEndpoint {
public:
    virtual void RtpRecvResult(const uint8* payload, unsigned length, uint32 timestamp, unsigned sequenceDifference,
                               bool marker) = 0;
    virtual void RtpSendResult() = 0;
    virtual void RtpSend(const uint8* payload, unsigned length, uint32 timestamp, unsigned sequenceAdvance,
                         bool marker) = 0;
    virtual void RtcpSend(const uint8* packet) = 0;
    virtual void SctpRecvResult(const uint8* message, unsigned length) = 0;
    virtual void SctpRecvAck(uint32 value) = 0;
    virtual void SctpSendResult() = 0;
    virtual void SctpSend(const uint8* message, unsigned length, uint32 tag) = 0;
    virtual uint32 QueryChannelValue() = 0;
    virtual void SendFullIntraRequest(int repeat) = 0;
    virtual void EventReceived(uint32 type, void* data) = 0;

protected:
    ~UMediaEndpoint() {}
};
