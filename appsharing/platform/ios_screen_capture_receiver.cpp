/*
 * Reads encoded screen frames piece by piece from a loopback UDP socket and passes finished ones
 * on. The event loop calls IoContextNotify, which receives into the free end of one buffer and
 * lets Datagram judge the piece: an even length means more follows, an odd length ends the frame,
 * whose last 16 bytes describe it. Frames reach the encoder's user only once a key frame has been
 * seen, and a dropped frame clears that state. Each path through Datagram ends by comparing
 * KeyFrameRequestCount with the last value served; a difference asks the extension for a key
 * frame.
 */
#include "appsharing/platform/ios_screen_capture_receiver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "deviceio/video/image_source.h"
#include "deviceio/video/video_encoder.h"
#include "runtime/debug.h"

#define RX_LOG(...)                                      \
    do {                                                 \
        if (log) log->Log(LOG_APP_SHARING, __VA_ARGS__); \
    } while (0)

namespace {
UImageBuffer* imageSourceUser = nullptr;

// Bytes are put together one by one because the trailer starts at an odd offset: the total is odd
// and TRAILER is 16.
uint32 le32(const uint8* p) { return uint32(p[0]) | uint32(p[1]) << 8 | uint32(p[2]) << 16 | uint32(p[3]) << 24; }
uint16 le16(const uint8* p) { return uint16(p[0] | p[1] << 8); }
}  // namespace

void IosScreenCaptureReceiver::SetImageSourceUser(UImageBuffer* u) { imageSourceUser = u; }

IosScreenCaptureReceiver::IosScreenCaptureReceiver(IIoMux* iomux, UIosScreenCaptureReceiver* user,
                                                   IInstanceLog* log)
    : iomux(iomux), user(user), log(log), buffer(new uint8[CAPACITY])
{
    OpenSocket();
}

IosScreenCaptureReceiver::~IosScreenCaptureReceiver()
{
    // The loop must let go of this context before the buffer is deleted, since a notification
    // would write into it.
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        iomux->FDClose(this);
        fd = -1;
    }
    delete[] buffer;
}

void IosScreenCaptureReceiver::OpenSocket()
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        RX_LOG("IosScreenCaptureReceiver::OpenSocket socket() failed(%u : %s)", unsigned(errno), strerror(errno));
        return;
    }
    // recvfrom runs on the event loop, so a notification with nothing to read must return at once
    // and not block.
    const int flags = fcntl(s, F_GETFL);
    if (flags < 0)
        RX_LOG("IosScreenCaptureReceiver::OpenSocket fcntl(F_GETFL) failed (%u : %s)", unsigned(errno),
               strerror(errno));
    else if (fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0)
        RX_LOG("IosScreenCaptureReceiver::OpenSocket fcntl(F_SETFL) failed (%u : %s)", unsigned(errno),
               strerror(errno));
    const int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0)
        RX_LOG("IosScreenCaptureReceiver::OpenSocket setsockopt(SO_BROADCAST) failed (%u : %s)", unsigned(errno),
               strerror(errno));
    const int tos = 0xB8;
    if (setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof tos) < 0)
        RX_LOG("IosScreenCaptureReceiver::OpenSocket setsockopt(IP_TOS) failed (%u : %s)", unsigned(errno),
               strerror(errno));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(PORT);
    // Loopback keeps senders on other hosts out; other local processes can still reach the port,
    // hence the sender check in IoContextNotify.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        RX_LOG("IosScreenCaptureReceiver::BindIPv4 bind() failed (%u : %s)", unsigned(errno), strerror(errno));
    fd = s;
    iomux->FDAdd(fd, this, false);
}

void IosScreenCaptureReceiver::IoContextNotify(bool readable, bool)
{
    if (readable && fd >= 0) {
        // One datagram per notification keeps other work on the loop going.
        sockaddr_in from = {};
        socklen_t fromLength = sizeof from;
        // Receives straight behind the pieces already held. fill moves only in Datagram, so a
        // foreign datagram is simply overwritten by the next one.
        const ssize_t n = recvfrom(fd, buffer + fill, capacity - fill, 0, reinterpret_cast<sockaddr*>(&from),
                                   &fromLength);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                RX_LOG("IosScreenCaptureReceiver::SocketRecvFromResult negative");
                DropFrame();
                RequestKeyFrameIfWanted();
            }
        }
        else {
            const bool ours = fromLength >= sizeof from && from.sin_family == AF_INET &&
                              from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && from.sin_port == htons(EXTENSION_PORT);
            if (!ours) {
                const uint8* ip = reinterpret_cast<const uint8*>(&from.sin_addr.s_addr);
                RX_LOG("IosScreenCaptureReceiver::SocketRecvFromResult foreign len:%i addr:%u.%u.%u.%u:%u", int(n),
                       ip[0], ip[1], ip[2], ip[3], unsigned(ntohs(from.sin_port)));
            }
            Datagram(unsigned(n), ours);
        }
    }
    if (error && fd >= 0) {
        int e = 0;
        socklen_t l = sizeof e;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &l) < 0)
            RX_LOG("IosScreenCaptureReceiver::IoContextNotify getsockopt() failed (%u : %s)", unsigned(errno),
                   strerror(errno));
        else
            RX_LOG("IosScreenCaptureReceiver::IoContextNotify socket error (%u : %s)", unsigned(e), strerror(e));
    }
}

void IosScreenCaptureReceiver::DropFrame()
{
    // Only the first drop after a key frame raises the count; further drops before the next key
    // frame ask for nothing new.
    if (keyFrameSeen) {
        keyFrameSeen = false;
        if (running) KeyFrameRequestCount++;
    }
    fill = 0;
}

void IosScreenCaptureReceiver::RequestKeyFrameIfWanted()
{
    // Several raises of the count since the last call lead to one request: going from 3 to 5 sends
    // a single datagram.
    if (KeyFrameRequestCount == lastRequested) return;
    RX_LOG("IosScreenCaptureReceiver::FullIntraRequest");
    lastRequested = KeyFrameRequestCount;
    if (fd < 0) return;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(EXTENSION_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint8 request = 0;
    if (sendto(fd, &request, 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1) counters.requests++;
}

void IosScreenCaptureReceiver::Datagram(unsigned length, bool fromExtension)
{
    if (!fromExtension) {
        // The frame being assembled stays as it was.
        counters.foreign++;
        RequestKeyFrameIfWanted();
        return;
    }
    // recvfrom cuts a datagram that is longer than the space given, so one that fills the space
    // exactly may be incomplete and counts as an overrun. This also keeps fill below capacity, so
    // the next receive has room.
    if (length >= capacity - fill) {
        RX_LOG("IosScreenCaptureReceiver::SocketRecvFromResult overrun");
        counters.overruns++;
        DropFrame();
        RequestKeyFrameIfWanted();
        return;
    }
    // Only even lengths are added, so fill stays even and the total of a finished frame is odd.
    if (length % 2 == 0) {
        fill += length;
        RequestKeyFrameIfWanted();
        return;
    }
    const uint32 total = fill + length;
    if (total <= 15) {
        RX_LOG("IosScreenCaptureReceiver::SocketRecvFromResult corrupt %u", unsigned(fill));
        counters.corrupt++;
        DropFrame();
        RequestKeyFrameIfWanted();
        return;
    }
    const uint8* trailer = buffer + total - TRAILER;
    const uint32 n = le32(trailer);
    // As the total is odd, an even n needs one padding byte before the trailer. Pieces of 1400,
    // 1400 and 217 bytes make 3017, which fits n = 3001 (plus 16) and n = 3000 (plus 17). The
    // 64-bit sums keep a huge n from wrapping round to a match.
    if (uint64(n) + TRAILER != total && uint64(n) + TRAILER + 1 != total) {
        RX_LOG("IosScreenCaptureReceiver::SocketRecvFromResult corrupt %u %u", unsigned(total), unsigned(n));
        counters.corrupt++;
        DropFrame();
        RequestKeyFrameIfWanted();
        return;
    }
    const uint32 timestamp = le32(trailer + 4);
    const uint16 duration = le16(trailer + 8);
    const bool key = (trailer[10] & 1) != 0;
    const int width = le16(trailer + 12), height = le16(trailer + 14);
    if (n == 0) {
        // The broadcast stopped: a stream that resumes waits for a key frame.
        keyFrameSeen = false;
        if (running) {
            running = false;
            if (user) user->ScreenCaptureRunning(false);
        }
    }
    else if (!imageSourceUser) {
        RX_LOG("IosScreenCaptureReceiver::SocketRecvFromResult not capturing");
    }
    else {
        // The picture is already encoded, so the source's user gets no pixels, only size and time.
        // SharingEncoder.user is looked at after this call, so a change made during it counts.
        imageSourceUser->ImageBufferSample(0, nullptr, 0, width, height, timestamp, 9000);
        if (!SharingEncoder.user) {
            RX_LOG("IosScreenCaptureReceiver::SocketRecvFromResult not sharing");
        }
        else {
            if (key) {
                RX_LOG("IosScreenCaptureReceiver::Keyframe");
                keyFrameSeen = true;
                if (!running) {
                    running = true;
                    if (user) user->ScreenCaptureRunning(true);
                }
            }
            else if (!running) {
                // The stream was joined between key frames: one is asked for, and frames are not
                // passed on until it comes.
                KeyFrameRequestCount++;
                running = true;
                if (user) user->ScreenCaptureRunning(true);
            }
            if (keyFrameSeen && SharingEncoder.user) {
                counters.frames++;
                // The bytes lie in the assembly buffer and are overwritten by the next datagram.
                SharingEncoder.user->EncodeResult(SharingEncoder.encoder, buffer, int(n), timestamp, duration);
            }
        }
    }
    fill = 0;
    RequestKeyFrameIfWanted();
}
