// Responses and TCP stream bytes into a TURN client driven through its
// states. Some responses are built here with the client's transaction and a
// valid MESSAGE-INTEGRITY under the long-term key, so they get past
// authentication.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/ice/stun_message.h"
#include "media/ice/turn.h"
#include "media/ice/turn_message.h"
#include "runtime/debug.h"

using namespace IceStun;

namespace {

// Drives one client, new for each input, through a list of records: an operation byte, a length
// and a body. The low four bits of the operation choose a call on the client, the high four bits
// the peer. What the client sends comes back through User, which keeps the last request; the
// response operations take its transaction to build an answer, so they do nothing until a request
// has gone out.
class Log : public IInstanceLog {
public:
    const char* GetLogName() override { return "fuzz"; }
    const char* GetLogDomain() override { return "fuzz"; }
};
Log silent;

struct User : TurnUser {
    std::vector<uint8> last;
    void TurnSend(void*, const uint8* d, unsigned n) override
    {
        // Keeps only what can be a STUN message: a full 20-byte header and the top two bits zero.
        // Channel data starts at 0x40 and would otherwise replace the request that answers are
        // built from.
        if (n >= 20 && d[0] < 0x40) last.assign(d, d + n);
    }
    void TurnTimerStart(void*, unsigned) override {}
    void TurnTimerStop(void*) override {}
    void TurnAllocated(void*) override {}
    void TurnReleased(void*) override {}
    void turnFailed(void*, unsigned, const char*) override {}
};

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    debug->logging = false;     // the codec reports refused answers on the global sink
    User user;
    Turn turn(nullptr, &silent, &user, nullptr, 0);
    user.turnUsr = "alice";
    user.turnPwd = "wonderland";
    turn.serverAddr = IPaddr::FromV4(10, 0, 0, 1);
    turn.serverPort = 3478;
    uint8 key[16];
    // User name and password must equal those set on user above, and the realm the REALM attribute
    // added to each answer, or the integrity would not verify.
    longTermKey("alice", "realm", "wonderland", key);
    while (size >= 3) {
        uint8 op = data[0];
        // Ten bits, low byte first: the bytes 05 01 mean 261, and 1023 is the largest length.
        unsigned len = unsigned(data[1]) | (unsigned(data[2] & 3) << 8);
        data += 3, size -= 3;
        if (len > size) len = unsigned(size);
        const uint8* body = data;
        data += len, size -= len;
        IPaddr peer = IPaddr::FromV4(10, 0, 1, uint8(op >> 4));
        switch (op & 0x0f) {
        case 0: turn.startAllocation(len ? (TURN_START_RTP | (body[0] & 1 ? TURN_SLOW : 0)) : TURN_START_RTCP); break;
        case 1: turn.TimerOnTimeout(); break;
        case 2: turn.bind(&peer, uint16(5000 + (op >> 4))); break;
        case 3: turn.stunSend(body, len, &peer, 5000); break;
        case 4: turn.releaseAllocation(); break;
        case 5: turn.turnTcpConnecting(); break;
        case 6: turn.turnTcpShutdown(); break;
        case 7: turn.clearPeers(); break;
        case 8: Turn::tcpFrameLength(body, len); break;
        case 9:
        case 10:
        case 11: {
            // A response to the last request: its type and transaction, the
            // input as attributes, then REALM, NONCE and integrity.
            if (user.last.size() < 20 || len < 1) break;
            // Large enough for the longest body: 20 header bytes, 1020 of attributes, 12 each for
            // REALM and NONCE and 24 for integrity make 1088.
            std::vector<uint8> m(20 + 1200, 0);
            static const uint16 types[] = {TURN_ALLOCATE_RESPONSE, TURN_ALLOCATE_ERROR, TURN_REFRESH_RESPONSE,
                                           TURN_REFRESH_ERROR, TURN_CHANNEL_BIND_RESPONSE, TURN_CHANNEL_BIND_ERROR};
            // Sets the success-response bit, so an Allocate request 0x0003 is answered with
            // 0x0103. An odd first body byte picks a type from the table instead, which need not
            // fit the request.
            uint16 type = uint16(get16(user.last.data()) | 0x100);
            if (body[0] & 1) type = types[(body[0] >> 1) % 6];
            put16(m.data(), type);
            memcpy(m.data() + 4, user.last.data() + 4, 16);
            // Rounded down to whole 32-bit words so that the attributes added next start aligned:
            // a len of 8 leaves 7 bytes, of which 4 are used.
            unsigned attrs = (len - 1) & ~3u;
            memcpy(m.data() + 20, body + 1, attrs);
            unsigned pos = 20 + attrs;
            pos = putAttribute(m.data(), pos, TURN_ATTR_REALM, "realm", 5);
            pos = putAttribute(m.data(), pos, TURN_ATTR_NONCE, "nonce", 5);
            if ((op & 0x0f) != 11) {
                // The hash covers the header, so the length must already count the 24 bytes of the
                // integrity attribute that is added afterwards. Operation 11 skips this and sends
                // the answer unsigned.
                put16(m.data() + 2, uint16(pos + 24 - 20));
                uint8 mac[20];
                integrity(m.data(), pos, pos + 24 - 20, key, 16, false, mac);
                pos = putAttribute(m.data(), pos, ATTR_MESSAGE_INTEGRITY, mac, 20);
            }
            put16(m.data() + 2, uint16(pos - 20));
            m.resize(pos);
            turn.iceTurnRecv(nullptr, &turn.serverAddr, 3478, &peer, 4000, m.data(), pos);
            break;
        }
        default: {
            std::vector<uint8> m(body, body + len);
            if (turn.isTurnMessage(m.data(), unsigned(m.size())))
                turn.iceTurnRecv(nullptr, &turn.serverAddr, 3478, &peer, 4000, m.data(), unsigned(m.size()));
            break;
        }
        }
    }
    return 0;
}
