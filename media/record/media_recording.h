// Call recording of one media channel: the channel's audio RTP, both
// directions, as a pcap capture that is uploaded while the call runs, in one
// HTTP PUT with a chunked body. The capture opens with a synthetic SIP call
// set-up (INVITE and 200 OK with SDP, ACK) so that analysers decode the RTP
// as the call's streams, and ends with a synthetic BYE and its 200 OK.
//
// Upload states: no client, connecting, connected and idle, a send
// outstanding. Capture data collects in a pending buffer that goes to the
// client in pieces of more than FLUSH_BYTES, one send at a time; above
// PENDING_LIMIT the upload is taken as too slow and packets are dropped.
#pragma once

#include <string>
#include <vector>

#include "network/http_client.h"
#include "runtime/int_types.h"

class IIoMux;
class IInstanceLog;
class ISocketProvider;

// The log flag of every recording line.
constexpr uint64 LOG_RECORDING = 0x1000000ULL;

// Implemented by the media channel.
class MediaRecordingUser {
public:
    // reason null: recording was switched off.
    virtual void RecordingStopped(const char* reason) = 0;
    virtual void RecordingStarted() = 0;
    virtual void RecordingCloseComplete() = 0;

protected:
    ~MediaRecordingUser() {}
};

class MediaRecording : public UHTTPClient {
public:
    // localAddress and remote addresses are 16-byte addresses; only
    // IPv4-mapped ones are recorded as such, any other becomes 0.0.0.0.
    // recordingId: 16 bytes or null. Only channel type 0 (audio) records;
    // for every other type all operations do nothing. name, user and
    // password may be null. recordRtpStream is the session's setting for the
    // audio device; the capture is the same either way.
    MediaRecording(IIoMux* iomux, ISocketProvider* tcpSocketProvider, ISocketProvider* tlsSocketProvider,
                   const uint8* localAddress, const char* url, const uint8* recordingId, int type, IInstanceLog* log,
                   bool recordOn, bool recordRtpStream, const char* name, const char* user, const char* password);
    ~MediaRecording();
    MediaRecording(const MediaRecording&) = delete;
    MediaRecording& operator=(const MediaRecording&) = delete;

    void Start(const uint8* remoteAddress, int coder, uint16 mediaPt, uint16 localDtmfPt, uint16 remoteDtmfPt,
               MediaRecordingUser* user);
    // Only after Start has given the user.
    void SetRecording(bool on);
    void RecordReceived(const uint8* packet, unsigned length);
    void RecordSent(const uint8* packet, unsigned length);
    // Ends the capture. With an upload, RecordingCloseComplete follows once
    // it has ended; without one (Busy() false) nothing follows.
    void Close();
    // An upload exists: the channel waits for it before it goes.
    bool Busy() const { return http != nullptr; }
    // Capture bytes held: not yet handed to the client, and handed over.
    size_t PendingBytes() const { return pending.size() + sending.size(); }
    // The address the capture goes to; empty when the recording cannot begin
    // or once the upload has begun.
    const std::string& UploadUrl() const { return url; }

    // UHTTPClient
    void HTTPClientConnectComplete(IHTTPClient* client) override;
    void HTTPClientShutdown(IHTTPClient* client, uint32_t reason) override;
    void HTTPClientSendResult(IHTTPClient* client) override;
    void HTTPClientRecvResult(IHTTPClient* client, uint8_t* buffer, size_t length, bool transferComplete) override;
    void HTTPClientRecvCanceled(IHTTPClient* client, uint8_t* buffer) override;
    void HTTPClientRequestComplete(IHTTPClient* client) override;

    static constexpr size_t FLUSH_BYTES = 10000;
    static constexpr size_t PENDING_LIMIT = 100000;
    static constexpr size_t URL_MAX = 255;

    // Ports and identities of the synthetic call.
    static constexpr uint16 SIP_PORT_FIRST = 1000;
    static constexpr uint16 SIP_PORT_SECOND = 5060;
    static constexpr uint16 RTP_PORT_FIRST = 16386;
    static constexpr uint16 RTP_PORT_SECOND = 16388;
    // A reserved name (RFC 2606): the recording's SIP URIs point nowhere.
    static constexpr const char* RECORDING_DOMAIN = "recording.invalid";
    // This platform supplies no hardware address of its own.
    static const uint8 hardwareAddress[6];

private:
    enum UploadState { NO_CLIENT = 0, CONNECTING = 1, IDLE = 2, SENDING = 3 };

    void BeginRecording();
    void ReportFailure(const char* reason);
    void Append(bool firstToSecond, bool sip, const uint8* payload, unsigned length);
    void AppendSip(bool firstToSecond, const char* message);
    void AppendCallSetup();
    void AppendCallEnd();
    unsigned Sdp(char* out, unsigned size, bool first);
    void Flush();
    void SendPending(bool last);
    void Record(const uint8* packet, unsigned length, bool received);
    void LogPrintf(const char* fmt, ...);

    IIoMux* iomux;
    ISocketProvider* tcpSocketProvider;
    ISocketProvider* tlsSocketProvider;
    IInstanceLog* log;
    MediaRecordingUser* user = nullptr;
    int type;
    uint8 firstAddress[4] = {};
    uint8 secondAddress[4] = {};
    int coder = 0;
    uint16 mediaPt = 0;
    uint16 localDtmfPt = 0;
    uint16 remoteDtmfPt = 0;
    std::string url;
    std::string path;
    char* userName = nullptr;
    char* password = nullptr;
    bool recordOn;
    bool closing = false;
    bool failed = false;
    bool bodyEnded = false;
    bool connectFailed = false;
    UploadState state = NO_CLIENT;
    IHTTPClient* http = nullptr;
    std::vector<uint8> pending;
    // The piece handed to the client, valid until HTTPClientSendResult.
    std::vector<uint8> sending;
};
