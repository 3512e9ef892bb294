// Datagrams moved between a UDP socket and the kernel a burst at a time. A
// burst of screen-sharing traffic is dozens of datagrams per loop turn, and
// one system call per datagram is most of its cost: the sender gathers a
// turn's datagrams and hands them over in as few calls as the kernel allows,
// the receiver takes many (and, coalesced by the kernel, many more) per call.
// On the wire nothing changes: every datagram keeps its size, its bytes, its
// peer and its place in the order.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Told of each datagram the kernel refused; the datagram is dropped after it.
class UUdpBurstFailure {
public:
    // to is null for the connected peer; error is the errno of the refusal.
    virtual void UdpBurstSendFailed(const uint8_t* data, size_t length, const sockaddr* to, int error) = 0;

protected:
    ~UUdpBurstFailure() { }
};

class UdpBurstSender {
public:
    // How the queue reaches the kernel, best first. Runs of equal-sized
    // datagrams to one peer go as one segmented send, which the kernel cuts
    // back into the same datagrams; all messages of a flush go in one
    // sendmmsg; the last resort is one sendto per datagram. A path the kernel
    // or the route refuses is left for the next one, for this sender's life.
    enum Path { PATH_SEGMENTS = 0, PATH_BATCH = 1, PATH_SINGLE = 2 };

    // Segments the kernel takes in one segmented send, and datagrams per
    // sendmmsg.
    static constexpr size_t MAX_SEGMENTS = 64;
    static constexpr size_t MAX_MESSAGES = 64;
    // A segmented send is one UDP datagram to the kernel: its payload limit.
    static constexpr size_t MAX_SEGMENTED_BYTES = 65507;

    UdpBurstSender() = default;
    UdpBurstSender(const UdpBurstSender&) = delete;
    UdpBurstSender& operator=(const UdpBurstSender&) = delete;

    // Copies the datagram behind the ones queued; to null sends it to the
    // connected peer.
    void Queue(const void* data, size_t length, const sockaddr* to, socklen_t toLength);
    // Hands the queue to fd, in order. Returns how many datagrams were dealt
    // with (sent, or refused and told to failure). When the socket buffer is
    // full it stops with Blocked() set; the rest stays queued for the next
    // Flush, best made once fd is writable.
    size_t Flush(int fd, UUdpBurstFailure* failure);
    // Empties the queue, telling failure of each datagram with error.
    size_t Drop(UUdpBurstFailure* failure, int error);

    bool Empty() const { return head == entries.size(); }
    size_t QueuedBytes() const { return queuedBytes; }
    bool Blocked() const { return blocked; }
    Path CurrentPath() const { return path; }
    // Never uses a better path than limit (what a caller knows the route
    // refuses).
    void LimitPath(Path limit)
    {
        if (limit > path) path = limit;
    }

private:
    struct Entry {
        size_t offset;
        size_t length;
        sockaddr_storage to;
        socklen_t toLength;  // 0: the connected peer
    };
    bool SamePeer(const Entry& a, const Entry& b) const;
    // Builds the messages of one call from head on; returns their number.
    size_t Build(bool segments);
    void Consume(size_t datagrams);
    size_t FlushSingly(int fd, UUdpBurstFailure* failure);
    void Fail(UUdpBurstFailure* failure, int error);

    std::vector<uint8_t> bytes;
    std::vector<Entry> entries;
    size_t head = 0;
    size_t queuedBytes = 0;
    bool blocked = false;
    Path path = PATH_SEGMENTS;
    // the calls' scratch: message headers, their datagrams, their control
    std::vector<struct mmsghdr> messages;
    std::vector<struct iovec> iovecs;
    std::vector<size_t> counts;
    std::vector<uint8_t> controls;
};

class UdpBurstReceiver {
public:
    // One datagram of what was read: its bytes, its source and, when the
    // packet information came with it, the address it was sent to
    // (IPv4-mapped for IPv4).
    struct Datagram {
        const uint8_t* data;
        size_t length;
        const sockaddr* from;
        socklen_t fromLength;
        bool hasDestination;
        uint8_t destination[16];
    };

    // Room for the largest (coalesced) datagram in each buffer.
    static constexpr size_t BUFFER_SIZE = 65536;
    // Buffers per read: a quiet socket keeps few, a busy one grows to this.
    static constexpr size_t MAX_BUFFERS = 16;

    UdpBurstReceiver() = default;
    UdpBurstReceiver(const UdpBurstReceiver&) = delete;
    UdpBurstReceiver& operator=(const UdpBurstReceiver&) = delete;

    // Asks the kernel to hand fd runs of datagrams of one peer coalesced;
    // false when it cannot (the datagrams then come one by one).
    static bool AskForCoalescing(int fd);

    // Reads what is waiting on fd (one call); false when nothing was (errno
    // kept). Only when everything read before has been taken with Next.
    bool Read(int fd);
    // The next datagram read, in arrival order, coalesced ones split back at
    // their boundaries; false when none is left. Valid until the next Read.
    bool Next(Datagram* out);
    bool Pending() const { return message < filled; }
    // Forgets what was read and frees the buffers.
    void Release();

private:
    void Grow(size_t buffers);

    // Not cleared when made: the kernel writes what is read.
    std::unique_ptr<uint8_t[]> storage;
    std::vector<struct mmsghdr> messages;
    std::vector<struct iovec> iovecs;
    std::vector<sockaddr_storage> sources;
    std::vector<uint8_t> controls;
    size_t buffers = 0;
    size_t filled = 0;
    size_t message = 0;
    size_t offset = 0;
    // per message: segment size (0: one datagram) and destination
    std::vector<size_t> segmentSizes;
    std::vector<uint8_t> destinations;
    std::vector<bool> haveDestination;
};
