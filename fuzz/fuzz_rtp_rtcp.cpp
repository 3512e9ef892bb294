// The receive path of a media channel: one datagram per input through the
// RTP demultiplexer (RTP, multiplexed RTCP) or the RTCP one, on a channel
// that is connected, with and without SRTP. With SRTP most inputs are first
// protected with the peer's keys, so that the header, padding, sequence,
// telephone-event and report parsing behind the authentication is reached;
// the rest go in as they are (authentication failures). Every packet is
// exactly sized: reads past it are caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/media_channel.h"
#include "media/rtp/audio_endpoint.h"
#include "media/srtp_session.h"
#include "network/client_udp_socket.h"
#include "runtime/address_text.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace {

// Feeds single datagrams into the demultiplexers of a media channel whose connected state is
// written straight into its fields, with no negotiation and no socket traffic. User stands in for
// the media's owner: it frees what the callbacks hand over and touches received payloads.
// MediaChannelProbe holds the channel and a peer SRTP session with the same keys; its Feed reads a
// mode byte, renews the keys, optionally protects the packet and passes it on. The probe is shared
// by all inputs, but the SRTP sessions in use are made anew for each.
struct User : UMedia {
    void MediaInitializeComplete(IMedia*, MediaConfig* local) override { delete local; }
    void MediaConnectResult(IMedia*, const char*) override {}
    void MediaRtpSendResult(IMedia*) override {}
    void MediaSctpSendResult(IMedia*) override {}
    // Reads the first and last byte, so a wrong pointer or length shows up as a bad access. An
    // empty payload is skipped, as p[n - 1] would lie outside it.
    void MediaRtpRecvResult(IMedia*, const uint8* p, unsigned n, uint32, unsigned, bool) override
    {
        if (n) sum += p[0] + p[n - 1];
    }
    void MediaSctpRecvResult(IMedia*, const uint8*, unsigned) override {}
    void MediaSctpRecvAck(IMedia*, uint32) override {}
    void MediaCloseComplete(IMedia*) override {}
    // The data's real type depends on the event type, and error, warning and statistics objects
    // belong to the receiver, so each is cast back before it is deleted. A NACK's data is only
    // read, not freed.
    void MediaEventReceived(IMedia*, uint32 type, void* data) override
    {
        if (type == CHANNEL_MEDIA_ERROR || type == CHANNEL_MEDIA_WARNING) delete static_cast<ChannelMediaError*>(data);
        if (type == CHANNEL_MEDIA_STATISTICS) delete static_cast<ChannelMediaStatistics*>(data);
        if (type == CHANNEL_NACK) sum += *static_cast<const uint8*>(data);
    }
    void MediaRtpRecv(IMedia*, const char*, uint16, uint32, uint8) override {}
    void MediaRtpDtmfNearStart(char) override {}
    void MediaRtpDtmfNear(char) override {}
    uint32 AvailableAudioCoder(uint32 i) override { return i == 0 ? uint32(CODER_G711U) : 0u; }
    uint32 AvailableVideoCoder(uint32) override { return 0; }
    uint32 AvailableAppSharingCoder(uint32) override { return 0; }
    uint32 NumAudioCoders() override { return 1; }
    uint32 NumVideoCoders() override { return 0; }
    uint32 NumAppSharingCoders() override { return 0; }
    void RecordingStopped(const char*) override {}
    void RecordingStarted() override {}
    unsigned sum = 0;
};

struct Log : IInstanceLog {
    const char* GetLogName() override { return "fuzz"; }
    const char* GetLogDomain() override { return "fuzz"; }
};

// Sixteen key bytes and fourteen salt bytes are the sizes of SRTP's default 128-bit master key and
// 112-bit master salt. Both ends use the same pair, so what peerSend protects can be authenticated
// by the channel.
const uint8 KEY[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8 SALT[14] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34};

}

// Sets up a connected audio channel without running the loop.
struct MediaChannelProbe {
    IIoMux* iomux;
    Log log;
    User user;
    ClientUDPSocketProvider* udp;
    Media* media;
    MediaChannel* channel;
    ISrtpSession* peerSend;
    IPaddr remote;

    MediaChannelProbe()
    {
        debug->logging = false;
        iomux = IIoMux::Create(true, 0);
        udp = CreateClientUDPSocketProvider();
        media = new Media(iomux, &user, &log, nullptr);
        media->udp = udp;
        media->type = MEDIA_TYPE_AUDIO;
        media->portMin = media->portMax = 0;
        MediaInterfaceChoice choice = {"127.0.0.1", false, true, false, 1, 1};
        channel = new MediaChannel(media, choice);
        channel->endpoint = new AudioEndpoint(CODER_G711U, channel, &log);
        channel->mediaReady = true;
        // An RTP packet has payload type 101 when its second byte is 101, or 229 with the marker
        // bit set.
        channel->dtmfRecvPt = 101;
        remote = ip_address_from_text("10.1.2.3");
        // Feed passes this same address and these ports, so its packets appear to come from the
        // connected peer.
        channel->remoteAddr = remote;
        channel->remoteRtpPort = 4000;
        channel->remoteRtcpPort = 4001;
        peerSend = ISrtpSession::Create(KEY, SALT, nullptr);
    }

    // Fresh sessions on both sides keep the packet index and replay state of one input from
    // affecting the next. With SRTP off, peerSend stays as it is, since Feed then does not use it.
    void Keys(bool on)
    {
        channel->clearSrtp();
        channel->encrypted = on;
        if (!on) return;
        channel->srtpRtpRecv = ISrtpSession::Create(KEY, SALT, nullptr);
        channel->srtpRtcpRecv = ISrtpSession::Create(KEY, SALT, nullptr);
        delete peerSend;
        peerSend = ISrtpSession::Create(KEY, SALT, nullptr);
    }

    // Needs at least the mode byte. Bit 1 turns SRTP on, 2 picks the RTCP entry, 4 protects the
    // packet first and 8 turns RTCP multiplexing on. Mode 13 (8 + 4 + 1) thus sends protected RTCP
    // through rtpDemux, while mode 5 sends protected RTP there.
    void Feed(const uint8* data, size_t size)
    {
        uint8 mode = data[0];
        data++;
        size--;
        bool srtp = mode & 1, rtcpPath = mode & 2, protect = mode & 4;
        channel->rtcpMux = (mode & 8) != 0;
        Keys(srtp);
        std::vector<uint8> packet(data, data + size);
        if (srtp && protect) {
            unsigned n = 0;
            uint8* out = nullptr;
            if (rtcpPath || channel->rtcpMux) {
                // Eight bytes are the RTCP header with the sender's SSRC. Anything shorter stays
                // unprotected and goes in as it is.
                if (size >= 8) out = peerSend->ProtectRtcp(data, unsigned(size), &n);
            }
            else if (size >= 12) {
                // The fixed 12-byte RTP header is passed apart from the rest; CSRC entries or an
                // extension count as payload here. A packet of exactly 12 bytes has an empty
                // payload.
                out = peerSend->ProtectRtp(data, 12, data + 12, unsigned(size - 12), &n);
            }
            // Without a result the plain bytes are kept, and delete[] on null does nothing.
            if (out) packet.assign(out, out + n);
            delete[] out;
        }
        if (packet.empty()) return;
        // Exactly sized, so that reads past the end are caught.
        uint8* exact = new uint8[packet.size()];
        memcpy(exact, packet.data(), packet.size());
        if (rtcpPath)
            channel->rtcpDemux(nullptr, exact, unsigned(packet.size()), &remote, 4001);
        else
            channel->rtpDemux(nullptr, exact, unsigned(packet.size()), &remote, 4000, false);
        // Freed as soon as the demultiplexer returns, so a pointer kept into the packet would be
        // stale.
        delete[] exact;
    }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MediaChannelProbe* fuzz = new MediaChannelProbe;
    // Two bytes are the mode and one byte of packet, which keeps Feed's size from reaching zero;
    // the largest packet before protection is 8999 bytes.
    if (size < 2 || size > 9000) return 0;
    fuzz->Feed(data, size);
    return 0;
}
