// One media channel between a web app and device I/O, negotiated over the
// web app's media bridge session: "AllocChannel" gives the local
// description, "ConnectChannel" hands in the remote one, "ReleaseChannel"
// ends it. The connection carries media between its media session and its
// device channel and reports statistics, errors, received streams and DTMF.
//
// The value tables and the pure steps (ICE server lists, candidate
// trimming, reading and writing descriptions) are free functions so that
// they can be checked on their own.
#pragma once

#include <string>

#include "deviceio/device_io.h"
#include "media/media.h"
#include "runtime/istd_list.h"

class IIoMux;
class IInstanceLog;
class ISocketProvider;
class ISocketContext;
class IDeviceIo;
class IAudioIo;
class IVideoIo;
class json_io;
class AppClientMediaSession;
struct ClientMediaConfig;

// Session kinds of the media bridge.
enum : uint32 {
    MEDIA_KIND_AUDIO = 0,
    MEDIA_KIND_VIDEO = 1,
    MEDIA_KIND_VIDEO_APPSHARING = 2,
    MEDIA_KIND_APPSHARING = 3,
    MEDIA_KIND_MP4_CONTAINER = 4,
    MEDIA_KIND_WEBM_VP8_CONTAINER = 5,
    MEDIA_KIND_WEBM_VP9_CONTAINER = 6,
    MEDIA_KIND_APPSHARING_CONTAINER = 7,
};
// "Audio" ... "AppSharingContainer"; "Unknown" past 7.
const char* media_kind_name(uint32 kind);

// Connection types of the channel messages.
enum : uint32 {
    CONNECTION_REMOTE_RTP = 0,
    CONNECTION_REMOTE_VIDEO_STREAM = 1,
    CONNECTION_LOCAL_VIDEO_STREAM = 2,
    CONNECTION_LOCAL_SHARING_STREAM = 3,
    CONNECTION_LOCAL_WEBCAM_STREAM = 4,
};
// The type of a name; unknown or missing names are "RemoteRtp".
uint32 connection_type_from_name(const char* name);
// "RemoteRtp" ...; "UnknownConnectionType" above 4.
const char* connection_type_name(uint32 type);

// Codec names as web apps write them. Reading accepts the first name, then
// the second; writing uses the second.
uint32 connection_coder_from_name(const char* name);
// Only the first names (codec assignments).
uint32 connection_coder_from_first_name(const char* name);
// The written name; null for a coder without one.
const char* connection_coder_name(uint32 coder);
uint32 connection_default_pt(uint32 coder);

// ICE candidate types with their TCP variants (2 has no name).
bool connection_candidate_type_from_name(const char* name, uint32* type);
const char* connection_candidate_type_name(uint32 type);

// Bounds on what a web app's channel messages may hold.
constexpr unsigned CONNECTION_MAX_ICE_SERVERS = 8;
constexpr size_t CONNECTION_MAX_SERVER_LIST = 1024;
constexpr unsigned CONNECTION_MAX_ASSIGNMENTS = 32;
constexpr unsigned CONNECTION_MAX_CODECS = 16;
constexpr unsigned CONNECTION_MAX_CANDIDATES = 10;
constexpr size_t CONNECTION_MAX_ICE_TEXT = 256;
constexpr size_t CONNECTION_MAX_ADDR = 255;
// Candidates sent to the web app unless a relay and its relatives need more.
constexpr unsigned CONNECTION_SENT_CANDIDATES = 10;
// "error" of an "AllocChannelResult" that has no description to give.
extern const char* const CONNECTION_TEXT_NO_ADDRESS;

// The STUN and TURN servers of an "iceServers" array.
struct IceServerLists {
    std::string stun;
    std::string turn;
    std::string turnUsr;
    std::string turnPwd;
    // "turns:" entries seen and skipped (the TURN client has no TLS).
    unsigned skippedTls = 0;
};
// Walks "iceServers" under node (see the connection's notes on the rules).
IceServerLists connection_read_ice_servers(json_io* msg, uint16 node);

// Drops loopback candidates and cuts a list of more than ten to ten, in the
// order: the first relay with its related candidates, server-reflexive
// candidates with their hosts (until two), then peer-reflexive and TCP
// candidates, then hosts.
void connection_trim_candidates(istd::list<IceCandidate>* candidates);

// The remote description of "ConnectChannel" for a kind; null without
// "channels". Bad elements are dropped.
MediaConfig* connection_read_remote(json_io* msg, uint16 base, uint32 kind);

// Roles of "ConnectChannel": false when neither both remote roles nor
// "role" are there.
bool connection_read_roles(json_io* msg, uint16 base, bool* remoteControlsIce, uint32* dtlsRole);

class MediaConnection : public UMedia, public UMediaIoChannel, public istd::listElement<MediaConnection> {
public:
    MediaConnection(AppClientMediaSession* session, IIoMux* iomux, IInstanceLog* log, ISocketProvider* udp,
                    ISocketProvider* tcp, ISocketProvider* tls, ISocketContext* dtls, IMediaProvider* provider,
                    IDeviceIo* deviceIo, uint32 kind, const char* channel, uint32 connectionType, const char* dn,
                    ClientMediaConfig* config, const char* pbx);
    ~MediaConnection() override;

    void WebsocketMessage(json_io* msg, uint16 base, const char* mt, const char* src);
    // The session's websocket closed: close the media session once.
    void CloseMediaConnection();

    const std::string& ChannelId() const { return channel; }
    uint32 ConnectionType() const { return connectionType; }
    uint32 Kind() const { return kind; }
    bool Released() const { return released; }
    IMedia* Media() const { return media; }

    // UMedia
    void MediaInitializeComplete(IMedia* media, MediaConfig* local) override;
    void MediaConnectResult(IMedia* media, const char* error) override;
    void MediaRtpSendResult(IMedia*) override {}
    void MediaSctpSendResult(IMedia* media) override;
    void MediaRtpRecvResult(IMedia* media, const uint8* payload, unsigned length, uint32 timestamp,
                            unsigned sequenceDifference, bool marker) override;
    void MediaSctpRecvResult(IMedia* media, const uint8* data, unsigned length) override;
    void MediaSctpRecvAck(IMedia* media, uint32 value) override;
    void MediaCloseComplete(IMedia* media) override;
    void MediaEventReceived(IMedia* media, uint32 type, void* data) override;
    void MediaRtpRecv(IMedia* media, const char* remoteAddr, uint16 remotePort, uint32 localSsrc,
                      uint8 payloadType) override;
    void MediaRtpDtmfNearStart(char digit) override;
    void MediaRtpDtmfNear(char digit) override;
    uint32 AvailableAudioCoder(uint32 index) override;
    uint32 AvailableVideoCoder(uint32 index) override;
    uint32 AvailableAppSharingCoder(uint32 index) override;
    uint32 NumAudioCoders() override;
    uint32 NumVideoCoders() override;
    uint32 NumAppSharingCoders() override;
    void RecordingStopped(const char*) override {}
    void RecordingStarted() override {}

    // UMediaIoChannel
    void MediaIoRtpSend(const uint8* payload, unsigned length, uint32 timestamp, int a, int b) override;
    void MediaIoRtpForward(const uint8* payload, unsigned length, uint32 timestamp, int a, int b) override;
    void MediaIoRtcpSend(const uint8* data, int a) override;
    void MediaIoSctpSend(const uint8* message, unsigned length, uint32 tag) override;
    uint8* MediaIoSctpTake(const uint8* message) override;
    void MediaIoCloseComplete(IMediaIoChannel* channel) override;
    void MediaIoSendFIR() override;

private:
    void AllocChannel(json_io* msg, uint16 base, const char* src);
    void ConnectChannel(json_io* msg, uint16 base, const char* mt);
    void ReleaseChannel(json_io* msg, uint16 base);
    void SendConnectResult(const char* error);
    const char* KindText() const;

    AppClientMediaSession* session;
    IIoMux* iomux;
    IInstanceLog* log;
    IMediaIoChannel* ioChannel = nullptr;
    ISocketProvider* udp;
    ISocketProvider* tcp;
    ISocketProvider* tls;
    ISocketContext* dtls;
    IMedia* media = nullptr;
    IDeviceIo* deviceIo;
    uint32 kind;
    MediaConfig* local = nullptr;
    ClientMediaConfig* config;
    istd::list<CodecAssignments> assignments;
    std::string pbx;
    std::string channel;
    std::string dn;
    uint32 coder = 0;
    bool released = false;
    bool closed = false;
    uint32 connectionType;
};
