// Media sessions on their own: which interfaces get channels, which ports
// the channels take, what the local description holds and how closing ends.
#include "media/media_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "media_session_support.h"
#include "netns.h"

namespace {

// Evaluates the result once and turns it into a test outcome: text starting with "SKIP:" skips, an
// empty string passes, and anything else fails and is printed. GTEST_SKIP returns from the
// enclosing function, so the macro belongs directly in a test body.
#define CHECK_RESULT(result)                                            \
    do {                                                                \
        std::string r_ = (result);                                      \
        if (r_.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << r_;         \
        EXPECT_EQ(r_, "");                                              \
    } while (0)

// Flattens a selection into one string, so that a table row can check order, numbering and flags
// together. A TCP choice on the primary address, second of four, reads as the address followed by
// "/tcp* 2/4; ". No choices give an empty string.
std::string Describe(const std::vector<MediaInterfaceChoice>& choices)
{
    std::string s;
    for (const MediaInterfaceChoice& c : choices)
        s += c.address + (c.tcp ? "/tcp" : "") + (c.primary ? "*" : "") + " " + std::to_string(c.number) + "/" +
             std::to_string(c.total) + "; ";
    return s;
}

MediaInterface If(const char* address, bool usable = true, bool vpn = false)
{
    MediaInterface m;
    m.address = address;
    // A colon occurs in IPv6 text but not in dotted IPv4, so it decides the family.
    m.ipv6 = strchr(address, ':') != nullptr;
    m.usable = usable;
    m.vpn = vpn;
    return m;
}

}

TEST(MediaSession, InterfaceChoice)
{
    // Loopback comes on top of the two addresses the name counts. The totals in the expected
    // strings leave it out.
    const std::vector<MediaInterface> two = {If("127.0.0.1"), If("10.0.0.5"), If("192.168.1.2")};
    struct Case {
        const char* name;
        std::vector<MediaInterface> addresses;
        uint32 type;
        // With onWifi false and no TCP, a primary address found in the list is the sole choice.
        // With TCP on, or a primary that is not listed, the other addresses stay in.
        bool tcp, noVpn, onWifi;
        const char* primary;
        // A null pointer stands for no exclusions. Entries are separated by commas, may have
        // spaces around them, and match when either text is a prefix of the other. The first ten
        // count, so the eleventh, "192.168", excludes nothing.
        const char* excludes;
        // An excluded address still counts in the total, which is why the row excluding "10.0"
        // expects 1/2. A VPN address left out does not count, and that row expects 1/1.
        const char* expected;
    } cases[] = {
        {"loopback only, audio", {If("127.0.0.1")}, MEDIA_TYPE_AUDIO, false, false, true, "", nullptr, ""},
        {"loopback only, video", {If("127.0.0.1")}, MEDIA_TYPE_VIDEO, false, false, true, "", nullptr,
         "127.0.0.1 1/1; "},
        {"loopback only, sharing", {If("127.0.0.1")}, MEDIA_TYPE_APPSHARING, false, false, true, "", nullptr,
         "127.0.0.1 1/1; "},
        // With another address no session offers loopback: every kind
        // gathers alike.
        {"two addresses, video", two, MEDIA_TYPE_VIDEO, false, false, true, "", nullptr,
         "10.0.0.5 1/2; 192.168.1.2 2/2; "},
        {"two addresses, sharing, tcp", two, MEDIA_TYPE_APPSHARING, true, false, true, "", nullptr,
         "10.0.0.5 1/4; 10.0.0.5/tcp 2/4; 192.168.1.2 3/4; 192.168.1.2/tcp 4/4; "},
        {"the other address is a VPN left out, video", {If("127.0.0.1"), If("10.8.0.2", true, true)},
         MEDIA_TYPE_VIDEO, false, true, true, "", nullptr, "127.0.0.1 1/1; "},
        {"the other address is unusable, sharing", {If("127.0.0.1"), If("10.0.0.6", false)}, MEDIA_TYPE_APPSHARING,
         false, false, true, "", nullptr, "127.0.0.1 1/1; "},
        {"cellular, primary, no tcp", two, MEDIA_TYPE_AUDIO, false, false, false, "192.168.1.2", nullptr,
         "192.168.1.2* 1/1; "},
        {"cellular, primary, tcp", two, MEDIA_TYPE_AUDIO, true, false, false, "192.168.1.2", nullptr,
         "10.0.0.5 1/4; 10.0.0.5/tcp 2/4; 192.168.1.2* 3/4; 192.168.1.2/tcp* 4/4; "},
        {"Wi-Fi, primary, tcp", two, MEDIA_TYPE_AUDIO, true, false, true, "10.0.0.5", nullptr,
         "10.0.0.5* 1/4; 10.0.0.5/tcp* 2/4; 192.168.1.2 3/4; 192.168.1.2/tcp 4/4; "},
        {"cellular, primary not among them", two, MEDIA_TYPE_AUDIO, false, false, false, "172.16.0.1", nullptr,
         "10.0.0.5 1/2; 192.168.1.2 2/2; "},
        {"prefix 10.0 excluded", two, MEDIA_TYPE_AUDIO, false, false, true, "", "10.0", "192.168.1.2 1/2; "},
        {"longer entry excludes the shorter address",
         {If("192.168.1.1"), If("10.0.0.5")}, MEDIA_TYPE_AUDIO, false, false, true, "", " 192.168.1.100 ",
         "10.0.0.5 1/2; "},
        {"eleventh exclusion ignored", two, MEDIA_TYPE_AUDIO, false, false, true, "",
         "1.1,1.2,1.3,1.4,1.5,1.6,1.7,1.8,1.9,1.10,192.168", "10.0.0.5 1/2; 192.168.1.2 2/2; "},
        {"VPN left out", {If("10.8.0.2", true, true), If("10.0.0.5")}, MEDIA_TYPE_AUDIO, false, true, true, "",
         nullptr, "10.0.0.5 1/1; "},
        {"VPN kept", {If("10.8.0.2", true, true), If("10.0.0.5")}, MEDIA_TYPE_AUDIO, false, false, true, "", nullptr,
         "10.8.0.2 1/2; 10.0.0.5 2/2; "},
        {"unusable unless primary", {If("10.0.0.5", false), If("10.0.0.6", false)}, MEDIA_TYPE_AUDIO, false, false,
         true, "10.0.0.6", nullptr, "10.0.0.6* 1/1; "},
    };
    for (const Case& c : cases) {
        // The primary address goes before the Wi-Fi flag here, the reverse of their order in Case.
        std::vector<MediaInterfaceChoice> got = media_select_interfaces(
            c.addresses, c.type, c.tcp, c.noVpn, c.primary, c.onWifi, media_parse_exclusions(c.excludes));
        EXPECT_EQ(Describe(got), c.expected) << c.name;
    }
}

namespace {

// One session initialised in the namespace; the local description's first
// candidate (or "none").
struct Initialised {
    std::string candidate;
    unsigned channels = 0;
    unsigned codecs = 0;
    bool fingerprint = false;
    bool closed = false;
    // Type names of the candidates in list order, each followed by a space.
    std::string types;
};

// Runs one session from Initialize to its close on a loop of its own. The onInitialized callback
// copies what the tests need out of the local description and closes the session; onClosed then
// stops the loop, and Run returns.
Initialised InitialiseOnce(uint32 type, uint16 first, uint16 last, bool tcpChannels = false)
{
    debug->logging = false;
    Initialised out;
    // Created outside the inner block and deleted after it, so the providers, the user and the
    // guard timer, which is built on the loop, are gone before the loop is.
    IIoMux* iomux = IIoMux::Create(true, 0);
    {
        mediatest::SilentLog log;
        std::unique_ptr<ISocketProvider> udp(CreateClientUDPSocketProvider());
        std::unique_ptr<ISocketProvider> tcp(CreateClientTCPSocketProvider());
        std::unique_ptr<ISSLSocketContext> context(mediatest::NewDtlsContext(&log));
        mediatest::CodecRows rows;
        mediatest::CallUser user(iomux);
        std::unique_ptr<IMediaProvider> provider(IMediaProvider::Create());
        IMedia* media = provider->CreateMedia(iomux, &user, &log, true);
        user.onInitialized = [&](MediaConfig* local) {
            out.channels = static_cast<Media*>(media)->ChannelCount();
            // Without ICE data or with an empty candidate list this is null, and the result reads
            // "none".
            IceCandidate* c = local->ice ? local->ice->candidates.front() : nullptr;
            out.candidate = c ? std::string(c->addr) + ":" + std::to_string(c->rtp) + "," + std::to_string(c->rtcp)
                              : "none";
            for (Codec* k = local->codecs.front(); k; k = k->goNext()) out.codecs++;
            for (IceCandidate* k = local->ice ? local->ice->candidates.front() : nullptr; k; k = k->goNext())
                out.types += std::string(candidate_type_name(k->type)) + " ";
            out.fingerprint = local->ice && local->ice->fingerprint && strlen(local->ice->fingerprint) == 64;
            // The callback owns the description. It is deleted after the last read, because the
            // candidate and codec pointers lead into it; what the result keeps are copies.
            delete local;
            media->Close();
            EXPECT_TRUE(media->IsClosed());
            // Closing a second time must be harmless.
            media->Close();
        };
        user.onClosed = [&] { iomux->OnShutdown(); };
        mediatest::TimerFnT guard(iomux);
        // Ends the loop if the close is not reported in time. The result then keeps closed false
        // and the test fails instead of hanging.
        guard.fn = [&] { iomux->OnShutdown(); };
        guard.timer.Start(20000);
        media->Initialize(udp.get(), tcp.get(), context.get(), first, last, nullptr, nullptr, nullptr, nullptr, type,
                          false, false, false, tcpChannels, 0, 0, nullptr, false, &rows.list, false, nullptr, nullptr,
                          nullptr, nullptr, false, false, nullptr, nullptr, nullptr);
        iomux->Run();
        out.closed = user.closed;
        // The session is deleted only once it has reported its close, and before the block's end
        // destroys the providers, context and codec rows it was given.
        if (user.closed) delete media;
    }
    delete iomux;
    return out;
}

// Binds a UDP socket to the port on the test address so that the session finds it taken. The
// caller closes the returned descriptor; -1 means the bind failed.
int Occupy(uint16 port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "10.66.0.1", &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}

TEST(MediaSession, PortAllocation)
{
    // The lambda reports by returning text, which CHECK_RESULT judges, so failures are collected
    // in a string instead of being raised by assertions.
    CHECK_RESULT(netns::run("ip addr add 10.66.0.1/24 dev lo", [] {
        struct Case {
            const char* name;
            uint16 first, last;
            // Ports are taken in pairs, an even one for RTP and the next for RTCP. With 50001
            // taken, 50000 is free but useless, and the session moves on to 50002 and 50003.
            std::vector<uint16> taken;
            const char* expected;    // RTP,RTCP; "any" for system-chosen with RTP even
        } cases[] = {
            {"both free", 50000, 50099, {}, "10.66.0.1:50000,50001"},
            {"RTCP port taken", 50000, 50099, {50001}, "10.66.0.1:50002,50003"},
            {"second pair's RTCP port taken too", 50000, 50099, {50001, 50003}, "10.66.0.1:50004,50005"},
            {"range exhausted", 50000, 50001, {50000, 50001}, "any"},
        };
        std::string failures;
        for (const Case& c : cases) {
            std::vector<int> fds;
            for (uint16 p : c.taken) fds.push_back(Occupy(p));
            Initialised got = InitialiseOnce(MEDIA_TYPE_AUDIO, c.first, c.last);
            // The sockets stay open until the session has finished, or the ports would be free
            // again when it looks for a pair.
            for (int fd : fds)
                if (fd >= 0) close(fd);
            std::string expected = c.expected;
            // A system-chosen pair must have an even RTP port outside the configured range and an
            // RTCP port that is not zero. The two need not be neighbours.
            if (expected == "any") {
                unsigned rtp = 0, rtcp = 0;
                if (sscanf(got.candidate.c_str(), "10.66.0.1:%u,%u", &rtp, &rtcp) != 2 || (rtp & 1) ||
                    (rtp >= c.first && rtp <= c.last) || rtcp == 0)
                    failures += std::string(c.name) + ": " + got.candidate + "; ";
            }
            else if (got.candidate != expected) {
                failures += std::string(c.name) + ": " + got.candidate + "; ";
            }
            if (got.channels != 1 || got.codecs != 2 || !got.fingerprint || !got.closed)
                failures += std::string(c.name) + ": description or close; ";
        }
        // Beside another address video leaves the loopback address out, as
        // audio always does.
        Initialised video = InitialiseOnce(MEDIA_TYPE_VIDEO, 50000, 50099);
        if (video.channels != 1 || !video.closed) failures += "video: " + std::to_string(video.channels) + " channels; ";
        // With RTP over TCP every address gets a second channel, which offers
        // a passive TCP host candidate; closing takes both down.
        Initialised tcp = InitialiseOnce(MEDIA_TYPE_AUDIO, 50000, 50099, true);
        // Either channel's candidate may come first in the list, so both orders pass.
        if (tcp.channels != 2 || !tcp.closed || (tcp.types != "HOST HOST-TCP-PASSIVE " &&
                                                  tcp.types != "HOST-TCP-PASSIVE HOST "))
            failures += "tcp: " + std::to_string(tcp.channels) + " channels, candidates " + tcp.types + "; ";
        return failures;
    }));
}
