// One packet per input into an established association of ours (its peer is
// another of ours). Most inputs get a valid common header (tag, ports,
// CRC32c) put in front, so the chunk walk and the handlers see them; the
// rest go in as they are. Afterwards both sides keep talking, so state the
// packet left behind is used too. The packet is exactly sized: any read
// past it is caught. Some inputs close a channel on either side too, so that
// the stream resets of RE-CONFIG meet what the packet did. In others the
// TSNs and request sequence numbers the packet carries count from what the
// association expects next, so that reassembly, FORWARD-TSN over messages
// in part received and repeated reset requests are reached, not only
// refused as out of range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "media/sctp/sctp_association.h"
#include "runtime/crc32c.h"

namespace {

struct Side : SctpRtc, USctpRtc {
    Side(std::deque<std::pair<Side*, std::vector<uint8>>>* wire) : SctpRtc(this, nullptr, 0, 0), wire(wire) {}
    void SctpConnectResult(bool) override {}
    void SctpSendPacket(const uint8* p, unsigned n) override
    {
        if (peer && wire->size() < 10000) wire->emplace_back(peer, std::vector<uint8>(p, p + n));
        lastTag = get32(p + 4);
        // Our DATA: the first TSN is our initial one, which also starts our
        // reset request numbers.
        for (unsigned off = 12; off + 8 <= n;) {
            const unsigned len = unsigned(p[off + 2] << 8 | p[off + 3]);
            if (p[off] == 0) {
                if (!sentData) firstTsn = get32(p + off + 4);
                sentData = true;
                lastTsn = get32(p + off + 4);
            }
            if (len < 4) break;
            off += (len + 3) & ~3u;
        }
    }
    static uint32 get32(const uint8* p) { return uint32(p[0]) << 24 | uint32(p[1]) << 16 | uint32(p[2]) << 8 | p[3]; }
    void SctpRecvMessage(const uint8*, unsigned) override {}
    void SctpMessageAcked(unsigned) override {}
    void StartTickTimer(unsigned) override {}
    void StopTickTimer() override {}
    void StartHandshakeTimer(unsigned) override {}
    void StopHandshakeTimer() override {}
    std::deque<std::pair<Side*, std::vector<uint8>>>* wire;
    Side* peer = nullptr;
    uint32 lastTag = 0;
    bool sentData = false;
    uint32 firstTsn = 0, lastTsn = 0;
};

void add32(uint8* p, uint32 v)
{
    const uint32 x = Side::get32(p) + v;
    p[0] = uint8(x >> 24);
    p[1] = uint8(x >> 16);
    p[2] = uint8(x >> 8);
    p[3] = uint8(x);
}

// The TSNs of DATA and FORWARD-TSN chunks count from the one after `last`;
// the sequence numbers of reset requests from `first` (a last TSN in an
// outgoing reset, like a TSN).
void Rebase(std::vector<uint8>& packet, uint32 first, uint32 last)
{
    const size_t n = packet.size();
    for (size_t off = 12; off + 4 <= n;) {
        uint8* c = packet.data() + off;
        const unsigned len = unsigned(c[2] << 8 | c[3]);
        if (len < 4 || off + len > n) break;
        if ((c[0] == 0 || c[0] == 192) && len >= 8) add32(c + 4, last + 1);
        if (c[0] == 130) {
            for (size_t at = 4; at + 8 <= len;) {
                const unsigned type = unsigned(c[at] << 8 | c[at + 1]), plen = unsigned(c[at + 2] << 8 | c[at + 3]);
                if (plen < 4 || at + plen > len) break;
                if (type >= 13 && type <= 18 && type != 16) add32(c + at + 4, first);
                if (type == 13 && plen >= 16) add32(c + at + 12, last + 1);
                at += (plen + 3) & ~3u;
            }
        }
        off += (len + 3) & ~size_t(3);
    }
}

void pump(std::deque<std::pair<Side*, std::vector<uint8>>>& wire)
{
    for (int i = 0; i < 20000 && !wire.empty(); i++) {
        auto [to, p] = std::move(wire.front());
        wire.pop_front();
        to->SctpRecv(p.data(), unsigned(p.size()));
    }
    wire.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 70000) return 0;
    std::deque<std::pair<Side*, std::vector<uint8>>> wire;
    Side a(&wire), b(&wire);
    a.peer = &b;
    b.peer = &a;
    b.DoSctpHandshake(true, 5000, 5000);
    a.DoSctpHandshake(false, 5000, 5000);
    pump(wire);
    if (!a.Established() || !b.Established()) abort();
    static const uint8 m[3000] = {1, 2, 3};
    a.SendMessage(m, 1500, 1);
    b.SendMessage(m, 20, 2);
    pump(wire);
    const uint32 tagOfA = b.lastTag;

    const uint8 mode = data[0];
    data++;
    size--;
    std::vector<uint8> packet;
    if (mode & 1) {
        packet.assign(data, data + size);
    } else {
        packet.resize(12 + size);
        packet[0] = packet[2] = 5000 >> 8;
        packet[1] = packet[3] = 5000 & 0xff;
        packet[4] = uint8(tagOfA >> 24);
        packet[5] = uint8(tagOfA >> 16);
        packet[6] = uint8(tagOfA >> 8);
        packet[7] = uint8(tagOfA);
        if (size) memcpy(packet.data() + 12, data, size);
        if (mode & 8) Rebase(packet, b.firstTsn, b.lastTsn);
        const uint32 crc = crc32c(packet.data(), uint32(packet.size()));
        packet[8] = uint8(crc);
        packet[9] = uint8(crc >> 8);
        packet[10] = uint8(crc >> 16);
        packet[11] = uint8(crc >> 24);
    }
    a.SctpRecv(packet.empty() ? nullptr : packet.data(), unsigned(packet.size()));
    // A channel closing beside whatever the packet asked (stream resets).
    if (mode & 2) a.SctpCloseChannel(uint16(a.SendStream() >= 0 ? a.SendStream() : 0));
    if (mode & 4) b.SctpCloseChannel(uint16(b.SendStream() >= 0 ? b.SendStream() : 0));
    pump(wire);
    for (int i = 0; i < 3; i++) {
        a.TimerOnTimeout(1);
        a.TimerOnTimeout(0);
    }
    a.SendMessage(m, 3000, 3);
    b.SendMessage(m, 1075, 4);
    pump(wire);
    if (a.QueuedBytes() > SctpRtc::LOCAL_RWND || a.QueuedEntries() > SctpRtc::MAX_QUEUE_ENTRIES) abort();
    if (a.SentCopies() > SctpRtc::TSN_TABLE_SIZE) abort();
    if (a.SendStream() >= int(SctpRtc::MAX_CHANNELS) || a.OpenChannels() > SctpRtc::MAX_CHANNELS) abort();
    return 0;
}
