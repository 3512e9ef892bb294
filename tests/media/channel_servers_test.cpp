/*
 * Checks how STUN and TURN server texts become server slots, and the steps that reach a TURN
 * server over TCP through an HTTP proxy: choosing the proxy, writing the CONNECT request, judging
 * the answer and cutting the byte stream into frames. Most checks are tables of input and expected
 * result. The choice between two TURN servers outlives a single parse call, so the test that uses
 * it resets it before and after.
 */
#include "media/ice/channel_servers.h"

#include <gtest/gtest.h>

#include <string>

#include "media/ice/turn.h"
#include "network/network_info.h"

namespace {

// Port 0 marks an empty slot and prints as "-". An IPv6 host prints without brackets, so
// "[2001:db8::1]:0x0d97" shows as "2001:db8::1:3479".
std::string show(const ChannelServer& s)
{
    return s.port ? std::string(s.name) + ":" + std::to_string(s.port) + (s.tcp ? "/tcp" : "") : "-";
}

TEST(ChannelServers, StunText)
{
    // The semicolon splits the text into two groups of two slots, so a leading one leaves slots 1
    // and 2 empty. Ports may be hexadecimal or octal (0x0d97 is 3479, 010 is 8); a missing port, 0
    // or 99999 gives 3478. An entry without a host fills no slot.
    struct Case {
        const char* text;
        const char* expected[4];
    } cases[] = {
        {"stun.a.example,stun.b.example;stun.c.example:3479",
         {"stun.a.example:3478", "stun.b.example:3478", "stun.c.example:3479", "-"}},
        {" [2001:db8::1]:0x0d97 , 10.0.0.1:010", {"2001:db8::1:3479", "10.0.0.1:8", "-", "-"}},
        {";10.0.0.3,10.0.0.4:0", {"-", "-", "10.0.0.3:3478", "10.0.0.4:3478"}},
        {"", {"-", "-", "-", "-"}},
        {",:5000;", {"-", "-", "-", "-"}},
        {"host:99999", {"host:3478", "-", "-", "-"}},
    };
    for (const Case& c : cases) {
        ChannelServer slots[4];
        channel_parse_stun_servers(c.text, slots);
        for (int i = 0; i < 4; i++) EXPECT_EQ(show(slots[i]), c.expected[i]) << c.text << " slot " << i + 1;
    }
    ChannelServer slots[4];
    channel_parse_stun_servers(nullptr, slots);
    EXPECT_EQ(show(slots[0]), "-");
}

TEST(ChannelServers, TurnTextAndChoiceOfServer)
{
    // The choice of server is state shared by all parse calls, so an earlier preference would swap
    // the expected order below.
    channel_turn_choice_reset();
    ChannelServer server, alt;
    struct Case {
        const char* text;
        int count;
        const char* server;
        const char* alt;
    } cases[] = {
        {"turn.example?transport=tcp", 1, "turn.example:3478/tcp", "turn.example:3478/tcp"},
        {"turn.example?transport=udp", 1, "turn.example:3478", "turn.example:3478"},
        {"[2001:db8::5]:5349?transport=tcp, 10.0.0.9", 2, "2001:db8::5:5349/tcp", "10.0.0.9:3478"},
        {"", 0, "-", "-"},
    };
    // server and alt are reused across the cases: the empty text comes after a filled pair and
    // must clear both. With a single server, alt repeats it.
    for (const Case& c : cases) {
        EXPECT_EQ(channel_parse_turn_servers(c.text, &server, &alt), c.count) << c.text;
        EXPECT_EQ(show(server), c.server) << c.text;
        EXPECT_EQ(show(alt), c.alt) << c.text;
    }

    // A and B: a session without relay makes the next start with B, and a
    // failure with B returns to A.
    channel_turn_choice_reset();
    channel_parse_turn_servers("a.example,b.example", &server, &alt);
    EXPECT_EQ(show(server), "a.example:3478");
    channel_turn_gathering_ended(true);
    EXPECT_FALSE(channel_turn_prefer_second());
    channel_turn_gathering_ended(false);
    EXPECT_TRUE(channel_turn_prefer_second());
    // The new preference shows in the next parse, which swaps the pair; the text itself still
    // lists a.example first.
    channel_parse_turn_servers("a.example,b.example", &server, &alt);
    EXPECT_EQ(show(server), "b.example:3478");
    EXPECT_EQ(show(alt), "a.example:3478");
    channel_turn_gathering_ended(false);
    EXPECT_FALSE(channel_turn_prefer_second());
    channel_parse_turn_servers("a.example,b.example", &server, &alt);
    EXPECT_EQ(show(server), "a.example:3478");
    channel_turn_choice_reset();
}

TEST(ChannelServers, TunnelRequestAndAnswer)
{
    char buf[256];
    unsigned n = turn_tunnel_request(buf, sizeof buf, "turn.example", 3478);
    EXPECT_EQ(std::string(buf, n),
              "CONNECT turn.example:3478 HTTP/1.1\r\nHost: turn.example:3478\r\nProxy-Connection: keep-alive\r\n\r\n");
    // A request that does not fit gives length 0, not a truncated text.
    EXPECT_EQ(turn_tunnel_request(buf, 20, "turn.example", 3478), 0u);

    struct Case {
        std::string answer;
        // Length of the answer's header once a 2xx answer is complete, 0 while more bytes are
        // needed, -1 to give up. The 204 case gives 27 of its 29 bytes: the two after the blank
        // line already belong to the stream. A header that outgrows TURN_TCP_BUFFER without a
        // blank line is a failure, not a wait.
        int expected;
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 39},
        {"HTTP/1.0 204 OK\r\nVia: x\r\n\r\n\x01\x01", 27},
        {"HTTP/1.1 200 Connection established\r\n", 0},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", -1},
        {"HTTP/1.1 302 Found\r\n\r\n", -1},
        {"SSH-2.0-x\r\n\r\n", -1},
        {"HTTP/1.1 2\r\n\r\n", -1},
        {"HTTP/1.1 200 OK\r\n" + std::string(TURN_TCP_BUFFER, 'x'), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(turn_tunnel_response(reinterpret_cast<const uint8*>(c.answer.data()), unsigned(c.answer.size())),
                  c.expected)
            << c.answer.substr(0, 40);
}

TEST(ChannelServers, ProxyForTheTunnel)
{
    istd::list<HTTPProxy> proxies;
    proxies.push_back(new HTTPProxy("socks.example", 1080, PROXY_TYPE_SOCKS, nullptr, nullptr));
    proxies.push_back(new HTTPProxy("2001:db8::8", 3128, PROXY_TYPE_HTTP, nullptr, nullptr));
    proxies.push_back(new HTTPProxy("10.0.0.8", 3128, PROXY_TYPE_HTTP, nullptr, nullptr));
    proxies.push_back(new HTTPProxy("proxy.example", 0, PROXY_TYPE_HTTPS, nullptr, nullptr));
    // Null starts the search and the previous result continues it. With false, the SOCKS entry and
    // the IPv6 literal are passed over, while a host name is accepted.
    const HTTPProxy* p = channel_next_turn_proxy(&proxies, nullptr, false);
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->host, "10.0.0.8");
    p = channel_next_turn_proxy(&proxies, p, false);
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->host, "proxy.example");
    EXPECT_EQ(channel_next_turn_proxy(&proxies, p, false), nullptr);
    p = channel_next_turn_proxy(&proxies, nullptr, true);
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->host, "2001:db8::8");
    // The list holds the proxies made with new above, and p points at one of them, so it is freed
    // after the last check.
    FreeHTTPProxyList(&proxies);
}

// The stream buffer: frames come out whole; one that can never fit ends it.
TEST(ChannelServers, TcpStreamFrames)
{
    TurnTcpStream s;
    // A channel frame with 2 bytes of data: 4 header bytes + 2, padded to a multiple of 4, makes
    // 8. The last 3 bytes start a second frame whose header is incomplete, so frame() must return
    // null without setting broken.
    const uint8 bytes[] = {0x40, 0x00, 0x00, 0x02, 'h', 'i', 0, 0, 0x40, 0x01, 0x00};
    unsigned room;
    memcpy(s.space(&room), bytes, sizeof bytes);
    EXPECT_EQ(room, TURN_TCP_BUFFER);
    s.received(sizeof bytes);
    unsigned length;
    bool broken;
    const uint8* f = s.frame(&length, &broken);
    ASSERT_TRUE(f);
    EXPECT_EQ(length, 8u);
    s.consumed(length);
    EXPECT_EQ(s.frame(&length, &broken), nullptr);
    EXPECT_FALSE(broken);
    // A STUN header announcing 65535 bytes never fits 8192.
    s.clear();
    const uint8 big[] = {0x01, 0x01, 0xff, 0xff};
    memcpy(s.space(&room), big, 4);
    s.received(4);
    EXPECT_EQ(s.frame(&length, &broken), nullptr);
    EXPECT_TRUE(broken);
}

}
