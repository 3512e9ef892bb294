// The media channel's server part: the STUN and TURN server texts of the
// session, the process-wide choice of which of two TURN servers to try
// first, the proxy route of TURN over TCP (the CONNECT tunnel) and the
// framing of the TCP stream to the TURN server. The channel resolves the
// names, opens the sockets and drives its Turn clients with these.
#pragma once

#include "runtime/int_types.h"
#include "runtime/istd_list.h"

class HTTPProxy;

constexpr uint16 TURN_DEFAULT_PORT = 3478;

struct ChannelServer {
    char name[256];     // name or address text ("" = not used); IPv6 without brackets
    uint16 port;        // 0 = not used
    bool tcp;           // TURN only: "?...tcp..." after the server
};

// "a[:port][,b[:port]][;c[:port][,d[:port]]]": servers 1 and 2 before the
// ";", 3 and 4 after it. Ports are read with base detection; 0 or none is
// 3478. A slot without a name stays unused (port 0).
void channel_parse_stun_servers(const char* text, ChannelServer slots[4]);

// "server[:port][?params][,alternative[:port][?params]]". With one server
// the alternative is the same server (dropped later as equal). With two and
// the process-wide preference for the second set, they swap. Returns the
// number of servers given (0, 1 or 2).
int channel_parse_turn_servers(const char* text, ChannelServer* server, ChannelServer* alternative);

// The process-wide choice: a session that ended gathering with a TURN server
// configured but no relayed candidate makes the next start with the other
// of two servers.
void channel_turn_gathering_ended(bool relayFound);
// The alternative (the second of two) took over.
void channel_turn_alternative_in_use();
bool channel_turn_prefer_second();
// Tests start from a clean slate.
void channel_turn_choice_reset();

// The next proxy after `after` (null: the first) that can carry the tunnel:
// HTTP or HTTPS type, with a host name or an address of the channel's
// family. Null when none is left.
const HTTPProxy* channel_next_turn_proxy(istd::list<HTTPProxy>* proxies, const HTTPProxy* after, bool ipv6Channel);

// The CONNECT request for the tunnel to name:port; its length (0 when it
// does not fit).
unsigned turn_tunnel_request(char* out, unsigned size, const char* name, uint16 port);
// The proxy's answer so far: 0 when its header has not ended yet, the header
// length when it is "HTTP/" with a 2xx status, -1 when it is refused or its
// header does not end within the stream buffer.
int turn_tunnel_response(const uint8* data, unsigned length);

// The TCP stream from the TURN server cut into frames (Turn::tcpFrameLength)
// in a buffer of TURN_TCP_BUFFER bytes.
class TurnTcpStream {
public:
    // Where the next read goes and how much fits.
    uint8* space(unsigned* room);
    void received(unsigned n);
    // The next whole frame or null. *broken when the stream cannot go on: a
    // frame longer than the buffer (the connection must end).
    const uint8* frame(unsigned* length, bool* broken);
    void consumed(unsigned length);
    // Bytes taken by the tunnel answer's header.
    void skip(unsigned length) { consumed(length); }
    const uint8* data() const { return buffer; }
    unsigned size() const { return used; }
    void clear() { used = 0; }

private:
    uint8 buffer[8192];
    unsigned used = 0;
};
