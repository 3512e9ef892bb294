/*
 * Parses the STUN and TURN server texts into ChannelServer slots, picks a proxy for TURN over TCP,
 * and builds and reads the CONNECT exchange with it. Two process-wide flags carry the outcome of
 * one session to the next, so a failed relay gathering changes which TURN server comes first. The
 * stream class collects received bytes: take space(), read into it, call received(), then loop
 * over frame() and consumed() until no whole frame is left.
 */
#include "media/ice/channel_servers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "media/ice/stun_message.h"
#include "media/ice/turn.h"
#include "network/network_info.h"
#include "runtime/istd_list.h"

namespace {

// True while a session with two TURN servers runs on the first one as configured;
// channel_turn_gathering_ended turns this into the next preference.
bool twoServersFirstInUse = false;
bool preferSecondServer = false;

// One server of a list: blanks, a name (bracketed for IPv6), ":" and a port
// with base detection, "?" and parameters; stops at the separator.
const char* parseServer(const char* p, char separator, ChannelServer* out)
{
    memset(out, 0, sizeof *out);
    while (*p == ' ' || *p == '\t') p++;
    const char* name = p;
    const char* nameEnd;
    if (*p == '[') {
        name = ++p;
        while (*p && *p != ']' && *p != separator) p++;
        nameEnd = p;
        if (*p == ']') p++;
    }
    else {
        while (*p && *p != ':' && *p != '?' && *p != separator && *p != ' ' && *p != '\t') p++;
        nameEnd = p;
    }
    size_t n = size_t(nameEnd - name);
    // A longer name is cut to 255 characters, leaving room for the terminator.
    if (n >= sizeof out->name) n = sizeof out->name - 1;
    memcpy(out->name, name, n);
    out->name[n] = 0;
    unsigned long port = 0;
    if (*p == ':') {
        char* end;
        port = strtoul(p + 1, &end, 0);
        p = end;
        // Base 0 lets "0x1f90" mean 8080 and reads "010" as octal 8. A port above 65535 becomes 0
        // and so falls back to the default below.
        if (port > 0xffff) port = 0;
    }
    if (*p == '?') {
        const char* params = ++p;
        while (*p && *p != separator) p++;
        for (const char* q = params; q + 3 <= p; q++)
            if (!strncmp(q, "tcp", 3)) out->tcp = true;
    }
    while (*p && *p != separator) p++;
    out->port = out->name[0] ? uint16(port ? port : TURN_DEFAULT_PORT) : 0;
    return p;
}

}

void channel_parse_stun_servers(const char* text, ChannelServer slots[4])
{
    for (int i = 0; i < 4; i++) memset(&slots[i], 0, sizeof slots[i]);
    if (!text || !*text) return;
    const char* second = strchr(text, ';');
    // The first half is copied so that its parsing ends where the ";" stood. "a,b;c" fills slots
    // 0, 1 and 2 and leaves slot 3 unused.
    std::string first(text, second ? size_t(second - text) : strlen(text));
    const char* parts[2] = {first.c_str(), second ? second + 1 : ""};
    for (int part = 0; part < 2; part++) {
        const char* p = parts[part];
        p = parseServer(p, ',', &slots[part * 2]);
        if (*p == ',') parseServer(p + 1, ',', &slots[part * 2 + 1]);
        for (int k = 0; k < 2; k++) slots[part * 2 + k].tcp = false;
    }
}

int channel_parse_turn_servers(const char* text, ChannelServer* server, ChannelServer* alternative)
{
    memset(server, 0, sizeof *server);
    memset(alternative, 0, sizeof *alternative);
    if (!text || !*text) return 0;
    const char* p = parseServer(text, ',', server);
    int count = server->port ? 1 : 0;
    if (*p == ',') {
        parseServer(p + 1, ',', alternative);
        if (alternative->port) count = server->port ? 2 : 1;
        // A text such as ",b" has no first server, so b moves up and the count stays 1.
        if (!server->port) {
            *server = *alternative;
            memset(alternative, 0, sizeof *alternative);
        }
    }
    if (count == 2) {
        twoServersFirstInUse = true;
        if (preferSecondServer) {
            ChannelServer t = *server;
            *server = *alternative;
            *alternative = t;
            // After the swap the configured second server is in front, so another failure switches
            // the preference back.
            twoServersFirstInUse = false;
        }
    }
    else if (count == 1) {
        *alternative = *server;
    }
    return count;
}

void channel_turn_gathering_ended(bool relayFound)
{
    // With two servers and no relay the preference goes false, true, false over successive
    // sessions, because the flag is true only when the first server led.
    if (!relayFound) preferSecondServer = twoServersFirstInUse;
}

void channel_turn_alternative_in_use()
{
    twoServersFirstInUse = false;
}

bool channel_turn_prefer_second()
{
    return preferSecondServer;
}

void channel_turn_choice_reset()
{
    twoServersFirstInUse = preferSecondServer = false;
}

const HTTPProxy* channel_next_turn_proxy(istd::list<HTTPProxy>* proxies, const HTTPProxy* after, bool ipv6Channel)
{
    if (!proxies) return nullptr;
    const HTTPProxy* p = after ? after->goNext() : proxies->front();
    for (; p; p = p->goNext()) {
        if (p->type != PROXY_TYPE_HTTP && p->type != PROXY_TYPE_HTTPS) continue;
        if (!p->host || !*p->host) continue;
        bool isV6 = strchr(p->host, ':') != nullptr;
        // Digits and dots alone mean an IPv4 address. A host name is neither family here and
        // passes for both kinds of channel.
        bool isV4 = !isV6 && strspn(p->host, "0123456789.") == strlen(p->host);
        if (isV6 && !ipv6Channel) continue;
        if (isV4 && ipv6Channel) continue;
        return p;
    }
    return nullptr;
}

unsigned turn_tunnel_request(char* out, unsigned size, const char* name, uint16 port)
{
    int n = snprintf(out, size, "CONNECT %s:%u HTTP/1.1\r\nHost: %s:%u\r\nProxy-Connection: keep-alive\r\n\r\n", name,
                     port, name, port);
    // snprintf returns the length it wanted to write, so a result of size or more means the text
    // was cut.
    return n > 0 && unsigned(n) < size ? unsigned(n) : 0;
}

int turn_tunnel_response(const uint8* data, unsigned length)
{
    const char* s = reinterpret_cast<const char*>(data);
    unsigned end = 0;
    for (unsigned i = 0; i + 4 <= length; i++)
        if (!memcmp(s + i, "\r\n\r\n", 4)) {
            end = i + 4;
            break;
        }
    if (!end) return length >= TURN_TCP_BUFFER ? -1 : 0;
    // Twelve characters are the shortest useful status line, as in "HTTP/1.1 200".
    if (end < 12 || memcmp(s, "HTTP/", 5) != 0) return -1;
    const char* sp = static_cast<const char*>(memchr(s, ' ', end));
    if (!sp || sp + 4 > s + end) return -1;
    if (sp[1] != '2' || sp[2] < '0' || sp[2] > '9' || sp[3] < '0' || sp[3] > '9') return -1;
    return int(end);
}

uint8* TurnTcpStream::space(unsigned* room)
{
    *room = unsigned(sizeof buffer) - used;
    return buffer + used;
}

void TurnTcpStream::received(unsigned n)
{
    used += n;
    if (used > sizeof buffer) used = sizeof buffer;
}

const uint8* TurnTcpStream::frame(unsigned* length, bool* broken)
{
    *broken = false;
    unsigned n = Turn::tcpFrameLength(buffer, used);
    if (n) {
        *length = n;
        return buffer;
    }
    if (used >= 4) {
        // First bytes 0x40 to 0x7f mark TURN channel data, padded to four bytes: length 5 needs 4
        // + 8 = 12. Otherwise it is a STUN message with a 20-byte header: length 8 needs 28.
        unsigned need = buffer[0] >= 0x40 && buffer[0] <= 0x7f ? 4 + ((IceStun::get16(buffer + 2) + 3u) & ~3u)
                                                                : 20u + IceStun::get16(buffer + 2);
        if (need > sizeof buffer) *broken = true;
    }
    return nullptr;
}

void TurnTcpStream::consumed(unsigned length)
{
    if (length > used) length = used;
    // The rest moves to the front, so a pointer from frame() is stale after this call.
    memmove(buffer, buffer + length, used - length);
    used -= length;
}
