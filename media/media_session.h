// Media sessions: one stream of a call (audio, video or application
// sharing). A session picks the local interfaces the stream is offered on,
// makes one media channel per interface (two with RTP over TCP), gathers
// their candidates into the local description, connects them against the
// peer's, keeps the first that connects and closes everything in order.
// Event-loop thread only.
#pragma once

#include <string>
#include <vector>

#include "media/media.h"
#include "network/dns.h"
#include "network/socket.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"
#include "runtime/task.h"

class MediaChannel;
class LocalAddr;
class IMediaEndpoint;

// Application sharing sits above the media engine: whoever owns it hands
// the provider a factory for the endpoints of type-3 channels.
class IAppSharingEndpointFactory {
public:
    virtual IMediaEndpoint* CreateAppSharingEndpoint(IIoMux* iomux, uint32 coder, UMediaEndpoint* user,
                                                     IInstanceLog* log) = 0;

protected:
    ~IAppSharingEndpointFactory() {}
};

// The device's connectivity as the platform shell reports it: reachable and
// on Wi-Fi (not on a cellular link). Both start true, so that every usable
// interface gets a channel.
void media_set_connectivity(bool reachable, bool onWifi);
bool media_reachable();
bool media_on_wifi();

// One name resolution run as a task; the owner hears of it through its
// UTaskTemplate.
class DnsRequest : public ITask, public UDns {
public:
    DnsRequest(IDns* dns, IInstanceLog* log, const char* name, int timeoutMs, unsigned flags, unsigned port);
    ~DnsRequest() override;
    void Start(UTask* user) override;
    void DnsGetHostByNameResult(const char* address, bool isIPv6) override;

    char* name;
    char* address = nullptr;    // null when the name did not resolve
    bool ipv6 = false;
    int slot = 0;               // which server the owner asked for
    unsigned port;

private:
    IDns* dns;
    IInstanceLog* log;
    int timeoutMs;
    unsigned flags;
};

// What interface selection sees of one local address.
struct MediaInterface {
    std::string address;
    bool ipv6 = false;
    bool usable = false;
    bool vpn = false;
};

// One channel to make.
struct MediaInterfaceChoice {
    std::string address;
    bool ipv6;
    bool primary;
    bool tcp;           // the RTP-over-TCP channel of the address
    unsigned number;    // from 1
    unsigned total;
};

// 127.0.0.0/8 and ::1.
bool media_loopback_address(const std::string& address);
// The channels a session makes for its addresses. primary: the local
// address of the probe towards the primary server ("" when none).
std::vector<MediaInterfaceChoice> media_select_interfaces(const std::vector<MediaInterface>& addresses, uint32 type,
                                                          bool tcp, bool noVpnAddresses, const std::string& primary,
                                                          bool onWifi, const std::vector<std::string>& excludes);
// The exclusion text: blanks removed, split at commas, at most 10 entries.
std::vector<std::string> media_parse_exclusions(const char* text);
// An exclusion entry matches an address when both agree over the length of
// the shorter one.
bool media_excluded(const std::vector<std::string>& excludes, const std::string& address);

// A first error of a channel kept for the session's connect result.
struct MediaChannelError {
    uint32 code = 0;
    std::string text, src, serverName, serverAddress;
    uint16 serverPort = 0;
    bool set = false;
};

class Media : public IMedia, public IInstanceLog, public USocket, public UIoExec {
    friend class MediaChannel;
    friend struct MediaChannelProbe;

public:
    Media(IIoMux* iomux, UMedia* user, IInstanceLog* parent, IAppSharingEndpointFactory* sharing);
    ~Media() override;

    // IMedia
    void Initialize(ISocketProvider* udp, ISocketProvider* tcp, ISocketContext* socketContext, uint16 portMin,
                    uint16 portMax, const char* stun, const char* turn, const char* turnUsr, const char* turnPwd,
                    uint32 type, bool stunSlow, bool turnOnly, bool iceNoHost, bool tcpChannels, uint32 dropTx,
                    uint32 dropRx, const char* primaryServer, bool noVpnAddresses,
                    istd::list<CodecAssignments>* codecAssignments, bool rtcpMux, ISocketProvider* tls,
                    const char* excludeInterfaces, const char* recordingUrl, const uint8* recordingId, bool recordOn,
                    bool recordRtpStream, const char* recordingName, const char* recordingUsr,
                    const char* recordingPwd) override;
    void Connect(MediaConfig* remote, uint32 iceRole, uint32 remoteSetupRole) override;
    void EndpointSend(const void* data, unsigned length, uint32 timestamp, uint32 mode, uint32 flag) override;
    void RtpSend(const uint8* payload, unsigned length, uint32 timestamp, unsigned sequenceAdvance,
                 bool marker) override;
    void RtcpSend(const uint8* packet) override;
    void SendFullIntraRequest(bool repeat) override;
    void SendDtmf(char digit, uint8 payloadType) override;
    void SetRecording(int value) override;
    void SendFullIntraRequestAll() override;
    void EndpointSendType3(const void* data, unsigned length, uint32 value) override;
    uint8* TakeSctpMessage(const uint8* data) override;
    uint32 RtcpReceived() override;
    void ReservedOperation() override {}
    void Close() override;
    bool IsClosed() override { return closing; }
    void RewriteIceCredentials(const char* usr, const char* pwd) override;
    void ClearSrtpSessions() override;

    // IInstanceLog
    const char* GetLogName() override { return "media"; }
    const char* GetLogDomain() override { return ""; }

    // For the channels.
    bool addIceCandidate(IceCandidate* candidate);
    void tryMediaInitialized(bool srflxFound, bool relayFound);
    void disconnectIcePath(MediaChannel* channel, uint32 reason, const MediaChannelError* error);
    void channelDisconnected(MediaChannel* channel);
    bool iceFirstRequest();
    // One channel of the session takes the peer's nominations (controlled
    // side): true when none has, or this one has.
    bool iceTakeNomination(MediaChannel* channel);
    void iceReleaseNomination(MediaChannel* channel);
    void CreateMediaCodecs();

    // USocket (the probe towards the primary server)
    void SocketConnectComplete(ISocket* socket) override;
    void SocketShutdown(ISocket* socket, uint32_t reason) override;
    void SocketRecvCanceled(ISocket*, void*) override {}
    void IoExec(void* execContext) override;

    // Read by tests.
    unsigned ChannelCount() const;
    MediaChannel* ActiveChannel() const { return active; }
    const istd::list<MediaChannel>& Channels() const { return channels; }

private:
    void dnsRequestComplete(DnsRequest* request);
    void selectInterfaces(const char* primaryAddress, int how);
    void DeleteAll();
    void tryCloseComplete();
    uint32 userCoder(uint32 index);
    uint32 userCoderCount();

    IInstanceLog* parent;
    UMedia* user;
    IIoMux* iomux;
    IAppSharingEndpointFactory* sharing;
    MediaConfig* local = nullptr;
    MediaConfig* remote = nullptr;
    ISocketProvider* udp = nullptr;
    ISocketProvider* tcp = nullptr;
    ISocketProvider* tls = nullptr;
    ISocketContext* socketContext = nullptr;
    IDns* dns = nullptr;
    istd::list<LocalAddr>* addresses = nullptr;
    std::vector<std::string> relayAddrs, srflxAddrs;
    bool closing = false;
    bool firstRequest = false;
    MediaChannel* nominationHolder = nullptr;
    bool closeCompleted = false;
    char* stun = nullptr;
    char* turn = nullptr;
    char* turnUsr = nullptr;
    char* turnPwd = nullptr;
    uint16 portMin = 0, portMax = 0;
    istd::list<MediaChannel> channels;
    bool connectReported = false;
    MediaChannel* active = nullptr;
    MediaChannel* multicast = nullptr;
    DnsRequest* dnsRequest = nullptr;
    UTaskTemplate<Media, DnsRequest> dnsUser;
    ISocket* probe = nullptr;
    std::string probeHost;
    bool turnOnly = false, iceNoHost = false, tcpChannels = false, stunSlow = false, noVpnAddresses = false;
    bool recordOn = false, recordRtpStream = false, rtcpMux = false;
    unsigned foundation = 0;
    uint32 dropTx = 0, dropRx = 0;
    uint32 type = MEDIA_TYPE_AUDIO;
    char* recordingUrl = nullptr;
    uint8 recordingId[16] = {};
    bool haveRecordingId = false;
    char* recordingName = nullptr;
    char* recordingUsr = nullptr;
    char* recordingPwd = nullptr;
    istd::list<CodecAssignments>* codecAssignments = nullptr;
    MediaChannelError error4, error6;
    std::vector<std::string> excludes;
    bool initialized = false;
};

class MediaProvider : public IMediaProvider {
public:
    explicit MediaProvider(IAppSharingEndpointFactory* sharing = nullptr) : sharing(sharing) {}
    IMedia* CreateMedia(IIoMux* iomux, UMedia* user, IInstanceLog* log, bool flag) override;

private:
    IAppSharingEndpointFactory* sharing;
};
