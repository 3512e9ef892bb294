/*
 * Builds a capture of one audio channel in memory and uploads it piece by piece while packets
 * still arrive. Start or SetRecording leads to BeginRecording, which creates the HTTP client and
 * puts the file header and the synthetic call set-up into the pending buffer; packets follow
 * through Record and Append. The client's callbacks move the upload state on, and a piece leaves
 * only in state IDLE, so one send is out at a time. Close adds the call end, after which the
 * callbacks drain the buffer, end the body and shut the client down. The final shutdown callback
 * deletes the client and releases the user.
 */
#include "media/record/media_recording.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "media/record/pcap_writer.h"
#include "runtime/debug.h"
#include "runtime/formatter.h"
#include "runtime/str.h"

// Needs a member named log in scope. With a null log the arguments are not evaluated, so they must
// not carry side effects.
#define RLOG(...)                                                      \
    do {                                                               \
        if (log) log->Log(LOG_RECORDING, __VA_ARGS__);                 \
    } while (0)

// The 0x02 in the first byte marks a locally administered address, so it cannot be taken for that
// of a real network card.
const uint8 MediaRecording::hardwareAddress[6] = { 0x02, 0, 0, 0, 0, 0 };

namespace {

// Over plain HTTP only the methods that keep the password off the wire.
constexpr unsigned AUTH_METHODS_PLAIN = 3;   // NTLM, Digest
constexpr unsigned AUTH_METHODS_TLS = 7;     // NTLM, Digest, Basic

// Sdp treats both coder numbers alike: either one gets the opus rtpmap line.
constexpr uint16 OPUS_NARROWBAND = 25;
constexpr uint16 OPUS_WIDEBAND = 26;

// A SIP message includes the SDP text, so this size must stay above SDP_MAX plus the headers.
constexpr unsigned SIP_MESSAGE_MAX = 2048;
constexpr unsigned SDP_MAX = 512;

void TakeV4(const uint8* address, uint8* out)
{
    static const uint8 mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    if (address && memcmp(address, mapped, sizeof(mapped)) == 0)
        memcpy(out, address + 12, 4);
    else
        memset(out, 0, 4);
}

char* CopySecret(const char* text)
{
    // Null stays null, which BeginRecording later reads as no credentials. The copy belongs to the
    // recording and goes back through FreeSecret.
    if (!text) return nullptr;
    size_t n = strlen(text);
    char* copy = static_cast<char*>(malloc(n + 1));
    memcpy(copy, text, n + 1);
    return copy;
}

void FreeSecret(char*& text)
{
    if (!text) return;
    // The text is wiped before the memory returns to the heap, so that the password does not stay
    // readable there. explicit_bzero is used because a plain memset before free may be optimised
    // away.
    explicit_bzero(text, strlen(text));
    free(text);
    text = nullptr;
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    size_t n = strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

}

// Prepares the upload address but opens no connection. Every early return leaves url empty, and
// BeginRecording takes an empty url as an address it cannot use, so a bad base address is reported
// when recording begins and not here.
MediaRecording::MediaRecording(IIoMux* iomux, ISocketProvider* tcpSocketProvider, ISocketProvider* tlsSocketProvider,
                               const uint8* localAddress, const char* baseUrl, const uint8* recordingId, int type,
                               IInstanceLog* log, bool recordOn, bool /*recordRtpStream*/, const char* name,
                               const char* userName, const char* password)
    : iomux(iomux),
      tcpSocketProvider(tcpSocketProvider),
      tlsSocketProvider(tlsSocketProvider),
      log(log),
      type(type),
      userName(CopySecret(userName)),
      password(CopySecret(password)),
      recordOn(recordOn)
{
    RLOG("MediaRecording(%p)::MediaRecording iomux: %p tcpSocketProvider: %p tlsSocketProvider: %p url: %s "
         "recordOn: %d",
         this, iomux, tcpSocketProvider, tlsSocketProvider, baseUrl ? baseUrl : "(null)", recordOn);
    TakeV4(localAddress, firstAddress);
    if (type != 0 || !baseUrl || !*baseUrl || !recordingId) return;
    size_t length = strlen(baseUrl);
    const char* scheme = strstr(baseUrl, "//");
    if (!scheme || (length >= 2 && strcmp(baseUrl + length - 2, "//") == 0)) return;
    while (length > 0 && baseUrl[length - 1] == '/') length--;

    bool suffix = name && *name;
    // Holds one character more than URL_MAX, so a name cut to fit the buffer still counts 256
    // characters and fails the length test.
    char text[URL_MAX + 2];
    int n = string_snprintf(text, sizeof(text), "%.*s/%32H-%12H-%u-%s%E.pcap", int(length), baseUrl, recordingId,
                            hardwareAddress, unsigned(time(nullptr)), suffix ? "-" : "", suffix ? name : "");
    // A name cut short would upload under a wrong name: refuse it instead.
    if (n < 0 || size_t(n) > URL_MAX) return;
    url.assign(text, size_t(n));
    const char* host = strstr(url.c_str(), "//") + 2;
    const char* slash = strchr(host, '/');
    path = slash ? slash : "/";
}

MediaRecording::~MediaRecording()
{
    RLOG("MediaRecording(%p)::~MediaRecording", this);
    // A client that still exists goes at once, without waiting for its upload. An owner that wants
    // the capture complete calls Close and waits for RecordingCloseComplete first.
    delete http;
    FreeSecret(userName);
    FreeSecret(password);
}

void MediaRecording::Start(const uint8* remoteAddress, int coder, uint16 mediaPt, uint16 localDtmfPt,
                           uint16 remoteDtmfPt, MediaRecordingUser* user)
{
    if (type != 0) return;
    RLOG("MediaRecording(%p)::Start media_type: %d media_pt: %u localDtmf_pt: %u remoteDtmfPt: %u recordOn: %d",
         this, coder, mediaPt, localDtmfPt, remoteDtmfPt, recordOn);
    // The addresses and payload types are stored before BeginRecording runs, because the call
    // set-up it writes puts them into the SDP.
    TakeV4(remoteAddress, secondAddress);
    this->coder = coder;
    this->mediaPt = mediaPt;
    this->localDtmfPt = localDtmfPt;
    this->remoteDtmfPt = remoteDtmfPt;
    this->user = user;
    if (recordOn) BeginRecording();
}

void MediaRecording::SetRecording(bool on)
{
    if (type != 0) return;
    RLOG("MediaRecording(%p)::Recording on: %d", this, on);
    recordOn = on;
    if (!on) {
        // Switching off keeps the client and the capture: packets are merely skipped, and
        // switching on again continues the same file without a second call set-up.
        if (user) user->RecordingStopped(nullptr);
        return;
    }
    // After a reported failure the recording stays off and quiet.
    if (failed) return;
    if (!http) BeginRecording();
    // BeginRecording can fail on the spot, and its failure has then been reported, so no start may
    // follow it. While the client is still connecting the user hears of the start here and again
    // when the connection is up.
    if (failed) return;
    if (user) user->RecordingStarted();
}

void MediaRecording::ReportFailure(const char* reason)
{
    if (failed) return;
    // The flag is set before the user is called and is not reset, so one recording reports at most
    // one failure, whichever step meets it first.
    failed = true;
    if (user) user->RecordingStopped(reason);
}

void MediaRecording::BeginRecording()
{
    RLOG("MediaRecording(%p)::Start()", this);
    if (!http) {
        // Both socket providers are required, whatever the scheme of the address.
        if (url.empty() || !iomux || !tcpSocketProvider || !tlsSocketProvider) {
            // The text of the client's own shutdown reason for an address
            // it cannot use.
            if (!closing) ReportFailure(HTTPShutdownReasonText(HTTP_ADDRESS_INVALID));
            return;
        }
        http = IHTTPClient::Create(iomux, tcpSocketProvider, tlsSocketProvider, this, log);
        // The capture's file header must come before any record, so the buffer is emptied and the
        // header written before the call set-up below.
        pending.clear();
        pcap::AppendGlobalHeader(pending);
        RLOG("MediaRecording(%p)::Start http->Connect to url: %s", this, url.c_str());
        // User name and password go to the client together or not at all; an empty one counts as
        // missing.
        bool credentials = userName && *userName && password && *password;
        unsigned methods = StartsWithNoCase(url, "https://") ? AUTH_METHODS_TLS : AUTH_METHODS_PLAIN;
        // State and flags are set before Connect, so that a callback finds them already valid.
        state = CONNECTING;
        bodyEnded = false;
        connectFailed = false;
        http->Connect(url.c_str(), credentials ? userName : nullptr, credentials ? password : nullptr, methods);
        // An object uploads once: with the address gone, a later attempt without a client fails as
        // an unusable address.
        url.clear();
    }
    // Also reached with a client already there, when Start is called again: the same capture then
    // gets a second set-up with the new addresses and payload types.
    AppendCallSetup();
    Flush();
}

void MediaRecording::RecordReceived(const uint8* packet, unsigned length)
{
    Record(packet, length, true);
}

void MediaRecording::RecordSent(const uint8* packet, unsigned length)
{
    Record(packet, length, false);
}

void MediaRecording::Record(const uint8* packet, unsigned length, bool received)
{
    if (type != 0 || !http || closing || !recordOn) return;
    // The limit is tested before appending, so the buffer may pass it by one record: at 100000
    // bytes a packet is still taken, at 100001 it is dropped. Bytes already handed to the client
    // do not count. A dropped sent packet goes unreported; a received one reports the failure.
    if (pending.size() > PENDING_LIMIT) {
        if (received) ReportFailure("HTTP_WRITING_TO_SLOW");
        return;
    }
    // Each side's SDP names where it receives: a received packet goes from
    // the far side (second) to the channel (first), a sent one the other way.
    Append(!received, false, packet, length);
    Flush();
}

void MediaRecording::Close()
{
    if (type != 0) return;
    RLOG("MediaRecording(%p)::Close()", this);
    if (http && !closing) {
        // The call end goes into the buffer whatever the upload state. In state IDLE it is sent
        // from here; while connecting or sending, the next callback finds closing set and sends
        // it.
        AppendCallEnd();
        closing = true;
        if (state == IDLE) SendPending(false);
    }
    url.clear();
}

// ------------------------------------------------------------ the capture

void MediaRecording::Append(bool firstToSecond, bool sip, const uint8* payload, unsigned length)
{
    // The ports keep signalling and media apart, and the RTP ports are the ones Sdp announces,
    // which is how an analyser ties the packets to the call.
    uint16 firstPort = sip ? SIP_PORT_FIRST : RTP_PORT_FIRST;
    uint16 secondPort = sip ? SIP_PORT_SECOND : RTP_PORT_SECOND;
    pcap::Endpoint first = { firstAddress, firstPort };
    pcap::Endpoint second = { secondAddress, secondPort };
    if (firstToSecond)
        pcap::AppendRecordNow(pending, first, second, payload, length);
    else
        pcap::AppendRecordNow(pending, second, first, payload, length);
}

void MediaRecording::AppendSip(bool firstToSecond, const char* message)
{
    Append(firstToSecond, true, reinterpret_cast<const uint8*>(message), unsigned(strlen(message)));
}

unsigned MediaRecording::Sdp(char* out, unsigned size, bool first)
{
    const uint8* address = first ? firstAddress : secondAddress;
    unsigned dtmfPt = first ? localDtmfPt : remoteDtmfPt;
    // With the longest addresses and payload numbers the whole text is about 170 characters, well
    // inside SDP_MAX, so the remaining size passed to the later calls stays positive.
    int n = string_snprintf(out, int(size), "v=0\no=- 1 1 IN IP4 %A\ns=-\nc=IN IP4 %A\nt=0 0\nm=audio %u RTP/AVP %u %u\n",
                            address, address, unsigned(first ? RTP_PORT_FIRST : RTP_PORT_SECOND), unsigned(mediaPt),
                            dtmfPt);
    // Opus has no fixed payload number, so the number needs a mapping line. RTP names it with
    // 48000 Hz and two channels for narrowband and wideband alike.
    if (coder == OPUS_NARROWBAND || coder == OPUS_WIDEBAND)
        n += string_snprintf(out + n, int(size) - n, "a=rtpmap:%u opus/48000/2\n", unsigned(mediaPt));
    if (dtmfPt) n += string_snprintf(out + n, int(size) - n, "a=rtpmap:%u telephone-event/8000\n", dtmfPt);
    return unsigned(n);
}

void MediaRecording::AppendCallSetup()
{
    char sdp[SDP_MAX];
    char message[SIP_MESSAGE_MAX];
    const char* d = RECORDING_DOMAIN;

    // The INVITE offers the first side's SDP and the 200 OK answers with the second's. The
    // returned length goes into Content-Length, so it must be taken from the same text that ends
    // the message.
    unsigned sdpLength = Sdp(sdp, sizeof(sdp), true);
    string_snprintf(message, sizeof(message),
                    "INVITE sip:100@%s SIP/2.0\n"
                    "Via: SIP/2.0/UDP %A;branch=z9hG4bK-B89D3277;rport\n"
                    "From: <sip:100@%s>;tag=3002661604\n"
                    "To: <sip:200@%s>\n"
                    "Call-ID: 1\n"
                    "CSeq: 372 INVITE\n"
                    "Contact: <sip:100@%s>\n"
                    "Content-Length: %u\n"
                    "Content-Type: application/sdp\n"
                    "Max-Forwards: 70\n"
                    "\n%s",
                    d, firstAddress, d, d, d, sdpLength, sdp);
    AppendSip(true, message);

    sdpLength = Sdp(sdp, sizeof(sdp), false);
    string_snprintf(message, sizeof(message),
                    "SIP/2.0 200 OK\n"
                    "Via: SIP/2.0/UDP %A;branch=z9hG4bK-B89D3277;rport\n"
                    "From: <sip:100@%s>;tag=3002661604\n"
                    "To: <sip:200@%s>;tag=3424734827\n"
                    "Call-ID: 1\n"
                    "CSeq: 372 INVITE\n"
                    "Contact: <sip:200@%s>\n"
                    "Content-Length: %u\n"
                    "Content-Type: application/sdp\n"
                    "\n%s",
                    secondAddress, d, d, d, sdpLength, sdp);
    AppendSip(false, message);

    // The ACK repeats the Call-ID, the CSeq number and both tags of the answer, so that the three
    // messages read as one dialog.
    string_snprintf(message, sizeof(message),
                    "ACK sip:100@%s SIP/2.0\n"
                    "Via: SIP/2.0/UDP %A;branch=z9hG4bK-B89D3278;rport\n"
                    "From: <sip:100@%s>;tag=3002661604\n"
                    "To: <sip:200@%s>;tag=3424734827\n"
                    "Call-ID: 1\n"
                    "CSeq: 372 ACK\n"
                    "Contact: <sip:100@%s>\n"
                    "Content-Length: 0\n"
                    "Max-Forwards: 70\n"
                    "\n",
                    d, firstAddress, d, d, d);
    AppendSip(true, message);
}

void MediaRecording::AppendCallEnd()
{
    char message[SIP_MESSAGE_MAX];
    const char* d = RECORDING_DOMAIN;
    // Call-ID and tags must equal those of AppendCallSetup, or an analyser would not see this BYE
    // as the end of that call.
    string_snprintf(message, sizeof(message),
                    "BYE sip:100@%s SIP/2.0\n"
                    "Via: SIP/2.0/UDP %A;branch=z9hG4bK-C898346E;rport\n"
                    "From: <sip:100@%s>;tag=3002661604\n"
                    "To: <sip:200@%s>;tag=3424734827\n"
                    "Call-ID: 1\n"
                    "CSeq: 13 BYE\n"
                    "Contact: <sip:100@%s>\n"
                    "Content-Length: 0\n"
                    "Max-Forwards: 70\n"
                    "\n",
                    d, firstAddress, d, d, d);
    AppendSip(true, message);

    string_snprintf(message, sizeof(message),
                    "SIP/2.0 200 OK\n"
                    "Via: SIP/2.0/UDP %A;branch=z9hG4bK-C898346E;rport\n"
                    "From: <sip:100@%s>;tag=3002661604\n"
                    "To: <sip:200@%s>;tag=3424734827\n"
                    "Call-ID: 1\n"
                    "CSeq: 13 BYE\n"
                    "Contact: <sip:200@%s>\n"
                    "Content-Length: 0\n"
                    "\n",
                    secondAddress, d, d, d);
    AppendSip(false, message);
}

// ------------------------------------------------------------ the upload

void MediaRecording::SendPending(bool last)
{
    // Swapping hands the bytes over without copying and leaves pending free for new packets, while
    // the client reads from sending, which must not change until its send result. Callers make
    // sure no send is outstanding.
    sending.swap(pending);
    pending.clear();
    state = SENDING;
    if (last) bodyEnded = true;
    http->Send(sending.data(), sending.size(), last);
}

void MediaRecording::Flush()
{
    // Small amounts wait: 10000 bytes stay, 10001 go. What collects during a send leaves as one
    // larger piece afterwards.
    if (state == IDLE && pending.size() > FLUSH_BYTES) SendPending(false);
}

void MediaRecording::HTTPClientConnectComplete(IHTTPClient* client)
{
    bool connected = client->IsConnected();
    RLOG("MediaRecording(%p)::HTTPClientConnectComplete connected: %s", this, connected ? "true" : "false");
    if (!connected) {
        // No connection to carry the capture: end the client, whose
        // shutdown reports the failure.
        connectFailed = true;
        // Ending the client ourselves gives a normal shutdown reason, which is why connectFailed
        // is set first: HTTPClientShutdown could not tell this from a regular end otherwise.
        client->Shutdown();
        return;
    }
    // The request must be set before the first send. Its body is chunked because the length of the
    // capture is unknown while the call runs.
    client->SetRequestType(HTTP_PUT, path.c_str(), HTTP_CONTENT_LENGTH_CHUNKED, "application/octet-stream");
    if (user && !failed) user->RecordingStarted();
    if (state != CONNECTING) return;
    state = IDLE;
    // A recording closed while connecting still delivers what it holds.
    if (closing)
        SendPending(false);
    else
        Flush();
}

void MediaRecording::HTTPClientSendResult(IHTTPClient* client)
{
    RLOG("MediaRecording(%p)::HTTPClientSendResult", this);
    if (state != SENDING) return;
    state = IDLE;
    // Swapping with an empty vector frees the memory, which clear would keep.
    std::vector<uint8>().swap(sending);
    if (!closing) {
        Flush();
        return;
    }
    // Once closing, results drain the upload step by step. With 500 bytes waiting, the first
    // result sends them, the next sends an empty last piece that ends the body, and any later one
    // stops here until the request completes.
    if (bodyEnded) return;
    if (!pending.empty()) {
        SendPending(false);
        return;
    }
    bodyEnded = true;
    state = SENDING;
    client->Send(nullptr, 0, true);
}

void MediaRecording::HTTPClientRecvResult(IHTTPClient*, uint8_t*, size_t, bool) {}

// The recorder reads no response body, so no buffer of its own can come back.
void MediaRecording::HTTPClientRecvCanceled(IHTTPClient*, uint8_t*) {}

void MediaRecording::HTTPClientRequestComplete(IHTTPClient* client)
{
    RLOG("MediaRecording(%p)::HTTPClientRequestComplete", this);
    if (closing) client->Shutdown();
}

void MediaRecording::HTTPClientShutdown(IHTTPClient*, uint32_t reason)
{
    RLOG("MediaRecording(%p)::HTTPClientShutdown reason=%s recording_user=%p", this, HTTPShutdownReasonText(reason),
         static_cast<void*>(user));
    if (http) {
        // The failure is reported before the user is released below, since ReportFailure needs the
        // user to reach it.
        if (reason != HTTP_SHUTDOWN_NORMAL)
            ReportFailure(HTTPShutdownReasonText(reason));
        else if (connectFailed)
            ReportFailure(HTTPShutdownReasonText(HTTP_CONNECT_FAILED));
        // The client goes before RecordingCloseComplete, so that Busy() is already false when the
        // user looks.
        delete http;
        http = nullptr;
        state = NO_CLIENT;
        std::vector<uint8>().swap(pending);
        std::vector<uint8>().swap(sending);
    }
    if (user) {
        // The user is taken out first and called last: nothing of this object is touched after the
        // call, so the user may delete the recording from inside it.
        MediaRecordingUser* u = user;
        user = nullptr;
        u->RecordingCloseComplete();
    }
}
