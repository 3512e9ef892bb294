/*
 * Moves UDP datagrams in bursts, so that one system call carries many of them. The sender copies
 * datagrams into one byte buffer; Flush has Build group them into messages, hands these to
 * sendmmsg and lets Consume remove what went out. When the system refuses a method, Flush steps
 * down from segmented messages to plain batches or to single sends, and remembers the choice in
 * path. If the socket is full, blocked is set and the rest stays queued for a later Flush. The
 * receiver works in two steps: Read fills its buffers with recvmmsg, then Next cuts them into
 * single datagrams until it returns false.
 */
#include "network/udp_burst.h"

#include <errno.h>
#include <netinet/udp.h>
#include <string.h>
#include <unistd.h>

#ifndef UDP_SEGMENT
// Older system headers lack these Linux constants although the running kernel may know the
// options; a kernel that does not is dealt with when the calls fail.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace {

// Control room of one message: the segment size going out; the segment size
// and the packet information coming in.
constexpr size_t SEND_CONTROL = CMSG_SPACE(sizeof(uint16_t));
// Room per buffer for the segment size and the packet information together; on 64-bit Linux these
// take 24 and at most 40 bytes.
constexpr size_t RECV_CONTROL = 256;
// Queue room a sender keeps once it has handed everything over.
constexpr size_t KEPT_BYTES = 1 << 20;

// What a kernel or route without segmentation offload answers a segmented
// send with: no such option, no offload on the device, or segments longer
// than the route's MTU (which a datagram sent on its own would have had
// fragmented).
bool SegmentsRefused(int error)
{
    return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP || error == EMSGSIZE;
}

}  // namespace

// ---------------------------------------------------------------- sender

void UdpBurstSender::Queue(const void* data, size_t length, const sockaddr* to, socklen_t toLength)
{
    if (Empty() && head) {
        entries.clear();
        bytes.clear();
        head = 0;
    }
    Entry e;
    // An offset and not a pointer, because bytes may move in memory as it grows.
    e.offset = bytes.size();
    e.length = length;
    e.toLength = to ? toLength : 0;
    if (e.toLength > sizeof(e.to)) e.toLength = sizeof(e.to);
    memset(&e.to, 0, sizeof(e.to));
    if (to) memcpy(&e.to, to, e.toLength);
    bytes.insert(bytes.end(), (const uint8_t*)data, (const uint8_t*)data + length);
    entries.push_back(e);
    queuedBytes += length;
}

// Two entries without an address compare equal, as both go to the connected peer.
bool UdpBurstSender::SamePeer(const Entry& a, const Entry& b) const
{
    return a.toLength == b.toLength && memcmp(&a.to, &b.to, a.toLength) == 0;
}

// Works in two passes: the first settles how many datagrams each message takes, the second fills
// the structures once their sizes are fixed. With segments and within the limits, lengths 1200,
// 1200, 500, 1200 to one peer give counts of 3 and 1. The result is the number of messages, not of
// datagrams.
size_t UdpBurstSender::Build(bool segments)
{
    messages.clear();
    iovecs.clear();
    counts.clear();
    const size_t end = entries.size();
    // The datagrams of one call, so that the iovec pointers stay put.
    size_t room = 0;
    for (size_t i = head, m = 0; i < end && m < MAX_MESSAGES; m++) {
        size_t run = 1, total = entries[i].length;
        if (segments) {
            const Entry& first = entries[i];
            // Equal sizes to one peer; a shorter one may end the run.
            while (i + run < end && run < MAX_SEGMENTS && first.length > 0) {
                const Entry& next = entries[i + run];
                // The kernel cuts a message at one fixed size, so a longer datagram cannot join.
                // An empty one would vanish in the joined bytes and therefore goes alone.
                if (!SamePeer(first, next) || next.length > first.length || next.length == 0) break;
                if (total + next.length > MAX_SEGMENTED_BYTES) break;
                total += next.length;
                run++;
                // Only the last piece may be short; anything added after it would be cut at the
                // wrong place.
                if (next.length < first.length) break;
            }
        }
        counts.push_back(run);
        room += run;
        i += run;
    }
    iovecs.resize(room);
    messages.resize(counts.size());
    controls.assign(counts.size() * SEND_CONTROL, 0);
    size_t i = head, v = 0;
    for (size_t m = 0; m < counts.size(); m++) {
        const Entry& first = entries[i];
        mmsghdr& mh = messages[m];
        memset(&mh, 0, sizeof(mh));
        for (size_t k = 0; k < counts[m]; k++) {
            // Points into the queue itself, as msg_name does below, so nothing may be queued or
            // consumed between Build and the send. Flush builds anew for each call.
            iovecs[v + k].iov_base = bytes.data() + entries[i + k].offset;
            iovecs[v + k].iov_len = entries[i + k].length;
        }
        mh.msg_hdr.msg_iov = &iovecs[v];
        mh.msg_hdr.msg_iovlen = counts[m];
        if (first.toLength) {
            mh.msg_hdr.msg_name = (void*)&first.to;
            mh.msg_hdr.msg_namelen = first.toLength;
        }
        // A single datagram carries no control data and leaves as an ordinary send.
        if (counts[m] > 1) {
            mh.msg_hdr.msg_control = &controls[m * SEND_CONTROL];
            mh.msg_hdr.msg_controllen = SEND_CONTROL;
            cmsghdr* c = CMSG_FIRSTHDR(&mh.msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            // The size at which the kernel cuts: 2900 bytes with 1200 here leave as 1200, 1200 and
            // 500.
            uint16_t size = (uint16_t)first.length;
            memcpy(CMSG_DATA(c), &size, sizeof(size));
        }
        v += counts[m];
        i += counts[m];
    }
    return counts.size();
}

// The count must not exceed what is queued. The bytes stay in place until the queue is empty,
// which keeps the offsets of the waiting entries valid.
void UdpBurstSender::Consume(size_t datagrams)
{
    for (size_t k = 0; k < datagrams; k++) queuedBytes -= entries[head + k].length;
    head += datagrams;
    if (!Empty()) return;
    entries.clear();
    bytes.clear();
    head = 0;
    // A socket keeps the room of its usual bursts, not of a rare big one.
    if (bytes.capacity() > KEPT_BYTES) {
        bytes.shrink_to_fit();
        entries.shrink_to_fit();
    }
}

// Needs a non-empty queue. The handler is called before Consume, which may clear the buffers, so
// the data it gets must be copied if it is to outlive the call.
void UdpBurstSender::Fail(UUdpBurstFailure* failure, int error)
{
    const Entry& e = entries[head];
    if (failure)
        failure->UdpBurstSendFailed(bytes.data() + e.offset, e.length, e.toLength ? (const sockaddr*)&e.to : nullptr,
                                    error);
    Consume(1);
}

// Empties the queue one datagram at a time, so that each is reported with the same error.
// Afterwards nothing waits for the socket, hence blocked is cleared.
size_t UdpBurstSender::Drop(UUdpBurstFailure* failure, int error)
{
    size_t n = 0;
    while (!Empty()) {
        Fail(failure, error);
        n++;
    }
    blocked = false;
    return n;
}

// The result counts failed datagrams as well as sent ones, since both have left the queue.
size_t UdpBurstSender::FlushSingly(int fd, UUdpBurstFailure* failure)
{
    size_t done = 0;
    while (!Empty()) {
        const Entry& e = entries[head];
        ssize_t r = e.toLength ? sendto(fd, bytes.data() + e.offset, e.length, MSG_NOSIGNAL, (const sockaddr*)&e.to,
                                        e.toLength)
                               : send(fd, bytes.data() + e.offset, e.length, MSG_NOSIGNAL);
        if (r >= 0) {
            Consume(1);
            done++;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The datagram stays at the head and is the first to go in the next Flush.
            blocked = true;
            break;
        }
        Fail(failure, errno);
        done++;
    }
    return done;
}

// Returns how many datagrams left the queue, sent or failed; what a full socket held back is not
// counted.
size_t UdpBurstSender::Flush(int fd, UUdpBurstFailure* failure)
{
    blocked = false;
    size_t done = 0;
    // Set while a segmented send was refused in a way that may be the
    // datagrams' fault as well as the offload's: the same datagrams go once
    // unsegmented, and only if they pass is the offload given up.
    bool suspect = false;
    while (!Empty()) {
        if (path == PATH_SINGLE) return done + FlushSingly(fd, failure);
        const bool segments = path == PATH_SEGMENTS && !suspect;
        const size_t count = Build(segments);
        int r = sendmmsg(fd, messages.data(), (unsigned)count, MSG_NOSIGNAL);
        if (r > 0) {
            // The same datagrams passed without segmentation, so the offload was at fault and
            // later rounds send plain batches.
            if (suspect) path = PATH_BATCH;
            suspect = false;
            size_t datagrams = 0;
            // sendmmsg counts messages while the queue counts datagrams: two messages with counts
            // 3 and 1 consume four. An error behind the first message shows up in the next round,
            // when that message is at the front.
            for (int m = 0; m < r; m++) datagrams += counts[(size_t)m];
            Consume(datagrams);
            done += datagrams;
            continue;
        }
        // A result of 0 sets no errno. Taken as EIO, it leads to another attempt or a failed
        // datagram and not to an endless loop.
        const int error = r < 0 ? errno : EIO;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            blocked = true;
            break;
        }
        // The kernel has no sendmmsg; the top of the loop then hands the rest to FlushSingly.
        if (error == ENOSYS) {
            path = PATH_SINGLE;
            continue;
        }
        // An error belongs to the first message, so only if that one was segmented can the offload
        // be the cause.
        if (segments && counts[0] > 1 && SegmentsRefused(error)) {
            suspect = true;
            continue;
        }
        suspect = false;
        // The first datagram carries the error, as its own sendto would
        // have; the ones behind it are tried again.
        Fail(failure, error);
        done++;
    }
    return done;
}

// ---------------------------------------------------------------- receiver

bool UdpBurstReceiver::AskForCoalescing(int fd)
{
    int on = 1;
    return setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

// Replaces the storage without keeping its contents, so it may run only when the received
// datagrams are done with.
void UdpBurstReceiver::Grow(size_t count)
{
    if (count <= buffers) return;
    buffers = count;
    storage.reset(new uint8_t[buffers * BUFFER_SIZE]);
    messages.resize(buffers);
    iovecs.resize(buffers);
    sources.resize(buffers);
    controls.resize(buffers * RECV_CONTROL);
    segmentSizes.resize(buffers);
    destinations.resize(buffers * 16);
    haveDestination.resize(buffers);
}

void UdpBurstReceiver::Release()
{
    // The swaps return the memory, which clear() would keep. With buffers at 0 the next Read
    // starts again with two.
    storage.reset();
    std::vector<struct mmsghdr>().swap(messages);
    std::vector<struct iovec>().swap(iovecs);
    std::vector<sockaddr_storage>().swap(sources);
    std::vector<uint8_t>().swap(controls);
    buffers = filled = message = offset = 0;
}

// Gives up whatever Next has not yet handed out, so take everything first. False means that
// nothing was read, be it an empty socket or an error.
bool UdpBurstReceiver::Read(int fd)
{
    // A quiet socket reads into two buffers; one whose reads fill them all
    // doubles them up to the most.
    if (!buffers)
        Grow(2);
    else if (filled == buffers && buffers < MAX_BUFFERS)
        Grow(buffers * 2 > MAX_BUFFERS ? MAX_BUFFERS : buffers * 2);
    // Only now, as the growth above depends on how full the previous read was.
    filled = message = offset = 0;
    for (size_t i = 0; i < buffers; i++) {
        iovecs[i].iov_base = storage.get() + i * BUFFER_SIZE;
        iovecs[i].iov_len = BUFFER_SIZE;
        mmsghdr& m = messages[i];
        // Set up afresh for each read, because the kernel overwrites the lengths of the address
        // and the control data.
        memset(&m, 0, sizeof(m));
        m.msg_hdr.msg_name = &sources[i];
        m.msg_hdr.msg_namelen = sizeof(sources[i]);
        m.msg_hdr.msg_iov = &iovecs[i];
        m.msg_hdr.msg_iovlen = 1;
        m.msg_hdr.msg_control = &controls[i * RECV_CONTROL];
        m.msg_hdr.msg_controllen = RECV_CONTROL;
    }
    int r;
    do {
        r = recvmmsg(fd, messages.data(), (unsigned)buffers, MSG_DONTWAIT, nullptr);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    filled = (size_t)r;
    for (size_t i = 0; i < filled; i++) {
        // Zero stands for "not coalesced"; the whole message is then one datagram.
        segmentSizes[i] = 0;
        haveDestination[i] = false;
        msghdr& h = messages[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                memcpy(&size, CMSG_DATA(c), sizeof(size));
                if (size > 0) segmentSizes[i] = (size_t)size;
            }
            else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && !haveDestination[i]) {
                in6_pktinfo info;
                memcpy(&info, CMSG_DATA(c), sizeof(info));
                memcpy(&destinations[i * 16], info.ipi6_addr.s6_addr, 16);
                haveDestination[i] = true;
            }
            else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && !haveDestination[i]) {
                in_pktinfo info;
                memcpy(&info, CMSG_DATA(c), sizeof(info));
                // An IPv4 destination is stored in the IPv4-mapped IPv6 form, ten zero bytes, two
                // of 0xff, then the address, so both families share one 16-byte layout.
                uint8_t* d = &destinations[i * 16];
                memset(d, 0, 10);
                d[10] = d[11] = 0xff;
                memcpy(d + 12, &info.ipi_addr, 4);
                haveDestination[i] = true;
            }
        }
    }
    return true;
}

// Cuts one datagram per call out of the current message: 2900 bytes with a segment size of 1200
// give 1200, 1200 and 500. The pointers lead into the receiver's own buffers and hold only until
// the next Read or Release.
bool UdpBurstReceiver::Next(Datagram* out)
{
    while (message < filled) {
        const size_t total = messages[message].msg_len;
        const size_t segment = segmentSizes[message] ? segmentSizes[message] : total;
        // The second condition lets an empty message through once; counting it as one byte below
        // then moves on to the next message.
        if (offset < total || (total == 0 && offset == 0)) {
            out->data = storage.get() + message * BUFFER_SIZE + offset;
            out->length = total - offset < segment ? total - offset : segment;
            out->from = (const sockaddr*)&sources[message];
            out->fromLength = messages[message].msg_hdr.msg_namelen;
            out->hasDestination = haveDestination[message];
            if (out->hasDestination) memcpy(out->destination, &destinations[message * 16], 16);
            // an empty datagram is one datagram too
            offset += out->length ? out->length : 1;
            if (offset >= total) {
                message++;
                offset = 0;
            }
            return true;
        }
        message++;
        offset = 0;
    }
    return false;
}
