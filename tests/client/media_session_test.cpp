// Media bridge sessions in-process, behind a websocket the test drives: the
// recording container kinds, which no path opens, write what they are given
// as binary frames, the last frame included however the session ends (the
// files read back by ffprobe and GStreamer); other kinds have none; a
// sharing container session carries the sharing I/O's messages. The bridge
// then stops cleanly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "appsharing/app_sharing_io.h"
#include "client/app_client_media.h"
#include "deviceio/client_media_config.h"
#include "network/client_tcp_socket.h"
#include "network/client_udp_socket.h"
#include "network/tls/ssl.h"
#include "network/tls_socket.h"
#include "tests/appservice/fake_websocket.h"
#include "tests/media/container_test_support.h"
#include "tests/media/netns.h"
#include "tests/runtime/loop_helpers.h"

namespace {

class MediaSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        debug->SetLogging(false);
        iomux = IIoMux::Create(true, 0);
        udp = CreateClientUDPSocketProvider();
        tcp = CreateClientTCPSocketProvider();
        tls = CreateTLSSocketProvider(tcp);
        config.noLocalDevices = true;
        AppClientMediaOptions options;
        options.password = "pw";
        media = new AppClientMedia(iomux, nullptr, nullptr, udp, tcp, tls, options, &config);
    }
    void TearDown() override
    {
        // The stop closes video, then audio I/O; the loop ends with them.
        iomux->OnShutdown();
        iomux->Run();
        EXPECT_EQ(media->GetVideoIo(), nullptr);
        EXPECT_EQ(media->AudioIo(), nullptr);
        delete media;
        delete tls;
        delete tcp;
        delete udp;
        delete iomux;
        debug->SetLogging(true);
    }
    AppClientMediaSession* Open(uint32 kind, apptest::FakeWebsocket** ws)
    {
        IDeviceIo* io = kind == MEDIA_KIND_AUDIO ? static_cast<IDeviceIo*>(media->AudioIo()) : media->GetVideoIo();
        AppClientMediaSession* s = new AppClientMediaSession(media, nullptr, kind, io, media->SrtpContext(), nullptr);
        *ws = new apptest::FakeWebsocket;
        s->WebsocketAcceptComplete(*ws);
        apptest::LogIn(s, *ws, "pw");
        return s;
    }

    IIoMux* iomux = nullptr;
    ISocketProvider* udp = nullptr;
    ISocketProvider* tcp = nullptr;
    ISocketProvider* tls = nullptr;
    ClientMediaConfig config;
    AppClientMedia* media = nullptr;
};

TEST_F(MediaSessionTest, ContainerKindsSendWhatTheirContainerWrites)
{
    // A VP8 key frame of 320 by 240 (frame tag, start code, sizes) with some payload.
    std::string frame = std::string("\x50\x01\x00\x9d\x01\x2a\x40\x01\xf0\x00", 10) + std::string(200, '\x11');
    struct Case {
        uint32 kind;
        bool container;
        std::string head;
    } cases[] = {
        { MEDIA_KIND_WEBM_VP8_CONTAINER, true, "\x1a\x45\xdf\xa3" },
        // A VP8 frame is nothing a VP9 file takes.
        { MEDIA_KIND_WEBM_VP9_CONTAINER, true, "" },
        { MEDIA_KIND_MP4_CONTAINER, true, "" },
        { MEDIA_KIND_AUDIO, false, "" },
        { MEDIA_KIND_VIDEO, false, "" },
    };
    for (const Case& c : cases) {
        apptest::FakeWebsocket* ws;
        AppClientMediaSession* s = Open(c.kind, &ws);
        EXPECT_EQ(s->Container() != nullptr, c.container) << media_kind_name(c.kind);
        size_t before = ws->sent.size();
        if (s->Container()) {
            s->Container()->PutSample(reinterpret_cast<const uint8*>(frame.data()), unsigned(frame.size()), 0);
            s->Container()->PutSample(reinterpret_cast<const uint8*>(frame.data()), unsigned(frame.size()), 3000);
            s->Container()->Initialize();
        }
        if (!c.head.empty()) {
            EXPECT_GT(ws->sent.size(), before) << media_kind_name(c.kind);
            if (ws->sent.size() > before) {
                EXPECT_EQ(ws->sent[before].substr(0, 4), c.head) << media_kind_name(c.kind);
            }
        }
        else if (!c.container) {
            EXPECT_EQ(ws->sent.size(), before) << media_kind_name(c.kind);
        }
        ws->Confirm(s, ws->unconfirmed);
        apptest::FakeWebsocket::FinishClose(ws, s);   // the session deletes itself
    }
    EXPECT_EQ(media->SessionCount(), 0u);
}

// A recording holds each frame until the next one gives its duration; when
// the session ends from this side (the program stops, the web app sent
// something unreadable) the last frame still goes out before the close.
// Every frame ffmpeg made is in the file, as ffprobe and GStreamer count.
TEST_F(MediaSessionTest, RecordingsKeepTheirLastFrameOnEveryEnd)
{
    using namespace containertest;
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
    if (!HaveGstElements({ "decodebin", "videoconvert", "filesink" }))
        GTEST_SKIP() << "GStreamer's decodebin, videoconvert or filesink is not installed";
    constexpr unsigned FRAMES = 30, WIDTH = 320, HEIGHT = 240;
    tlstest::TempDir dir;
    const std::string source = "-f lavfi -i testsrc=size=320x240:rate=30 -frames:v " + std::to_string(FRAMES) + " ";
    std::string why;
    ASSERT_TRUE(Ffmpeg(source + "-c:v libx264 -preset ultrafast -bf 0 -g 10 -x264-params aud=1 -f h264 " +
                           dir.File("in.h264"), &why)) << why;
    ASSERT_TRUE(Ffmpeg(source + "-c:v libvpx -g 10 -f ivf " + dir.File("in.ivf"), &why)) << why;
    const std::vector<Bytes> h264 = SplitAccessUnits(tlstest::ReadFile(dir.File("in.h264")));
    const std::vector<Bytes> vp8 = ReadIvf(tlstest::ReadFile(dir.File("in.ivf")));
    ASSERT_EQ(h264.size(), FRAMES);
    ASSERT_EQ(vp8.size(), FRAMES);

    struct Format {
        uint32 kind;
        const std::vector<Bytes>* frames;
        const char* file;
    } formats[] = {
        { MEDIA_KIND_MP4_CONTAINER, &h264, "rec.mp4" },
        { MEDIA_KIND_WEBM_VP8_CONTAINER, &vp8, "rec.webm" },
    };
    struct Live {
        AppClientMediaSession* session;
        apptest::FakeWebsocket* ws;
        size_t before;
    };
    // The program's stop ends the bridge: it comes last.
    struct End {
        const char* what;
        std::function<void(std::vector<Live>&)> end;
    } ends[] = {
        { "unreadable message",
          [](std::vector<Live>& open) {
              for (Live& o : open) o.ws->Deliver(o.session, "{}");
          } },
        { "program stop", [this](std::vector<Live>&) { media->Shutdown(); } },
    };
    for (const End& e : ends) {
        SCOPED_TRACE(e.what);
        std::vector<Live> open;
        for (const Format& f : formats) {
            Live o;
            o.session = Open(f.kind, &o.ws);
            ASSERT_NE(o.session->Container(), nullptr);
            o.before = o.ws->sent.size();
            for (unsigned i = 0; i < FRAMES; i++)
                o.session->Container()->PutSample((*f.frames)[i].data(), unsigned((*f.frames)[i].size()),
                                                  FrameTime(i));
            open.push_back(o);
        }
        e.end(open);
        for (size_t k = 0; k < open.size(); k++) {
            const Format& f = formats[k];
            Live& o = open[k];
            SCOPED_TRACE(media_kind_name(f.kind));
            EXPECT_TRUE(o.ws->closing);
            std::string joined;
            for (size_t i = o.before; i < o.ws->sent.size(); i++) joined += o.ws->sent[i];
            const std::string file = dir.File(f.file);
            tlstest::WriteFile(file, joined);
            std::string out;
            EXPECT_EQ(tlstest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                          "stream=nb_read_frames -of csv=p=0 " + file, &out), 0) << out;
            EXPECT_EQ(out, std::to_string(FRAMES) + "\n") << "ffprobe's count";
            Decoded gst = DecodeToRaw("gst-launch-1.0 -q filesrc location=" + file +
                                          " ! decodebin ! videoconvert ! video/x-raw,format=I420 ! filesink location=" +
                                          dir.File("raw.yuv"),
                                      dir.File("raw.yuv"));
            EXPECT_EQ(gst.why, "");
            EXPECT_EQ(gst.bytes / (WIDTH * HEIGHT * 3 / 2), FRAMES) << "GStreamer's count";
            o.ws->Confirm(o.session, o.ws->unconfirmed);
            apptest::FakeWebsocket::FinishClose(o.ws, o.session);
        }
    }
    EXPECT_EQ(media->SessionCount(), 0u);
}

// A container session of the sharing I/O: what the sharing I/O hands to
// its container goes out as one binary frame of that session only; binary
// frames from the web app are taken (or dropped when out of bounds) and the
// next message is read after each.
TEST_F(MediaSessionTest, SharingContainerSessionsCarryBinaryFrames)
{
    IAppSharingIo* sharing = media->SharingIo();
    ASSERT_NE(sharing, nullptr);
    apptest::FakeWebsocket* ws = new apptest::FakeWebsocket;
    AppClientMediaSession* s = new AppClientMediaSession(media, nullptr, MEDIA_KIND_APPSHARING_CONTAINER, sharing,
                                                         media->SrtpContext(), "share1");
    s->WebsocketAcceptComplete(ws);
    apptest::LogIn(s, ws, "pw");
    sharing->AddRemoteContainer(nullptr, s, "share1", MEDIA_KIND_APPSHARING_CONTAINER);
    apptest::FakeWebsocket* other;
    AppClientMediaSession* audio = Open(MEDIA_KIND_AUDIO, &other);
    ASSERT_NE(s->Container(), nullptr);

    const uint8 message[] = { 0, 5, 1, 2, 3 };
    const size_t before = ws->sent.size(), otherBefore = other->sent.size();
    media->MediaIoAppSharingContainerSend(message, sizeof(message), 0, s, 0, MEDIA_KIND_APPSHARING_CONTAINER);
    ASSERT_EQ(ws->sent.size(), before + 1);
    EXPECT_EQ(ws->sent.back(), std::string(reinterpret_cast<const char*>(message), sizeof(message)));
    // Another session's context, the local flag or another kind: nobody.
    media->MediaIoAppSharingContainerSend(message, sizeof(message), 0, audio, 0, MEDIA_KIND_APPSHARING_CONTAINER);
    media->MediaIoAppSharingContainerSend(message, sizeof(message), 0, s, 1, MEDIA_KIND_APPSHARING_CONTAINER);
    media->MediaIoAppSharingContainerSend(message, sizeof(message), 0, s, 0, MEDIA_KIND_APPSHARING);
    EXPECT_EQ(ws->sent.size(), before + 1);
    EXPECT_EQ(other->sent.size(), otherBefore);

    for (const std::string& frame : { std::string("\x05\x80\x00\x01", 4), std::string(1, '\x05') }) {
        ASSERT_TRUE(ws->Deliver(s, frame, false, false)) << frame.size();
        EXPECT_TRUE(ws->receiving) << "the next message is read after " << frame.size() << " bytes";
        ASSERT_TRUE(other->Deliver(audio, frame, false, false));
        EXPECT_TRUE(other->receiving);
    }
    ws->Confirm(s, ws->unconfirmed);
    apptest::FakeWebsocket::FinishClose(ws, s);
    apptest::FakeWebsocket::FinishClose(other, audio);
    EXPECT_EQ(media->SessionCount(), 0u);
}

TEST_F(MediaSessionTest, ChannelMessagesWithoutAChannelAreIgnored)
{
    apptest::FakeWebsocket* ws;
    AppClientMediaSession* s = Open(MEDIA_KIND_AUDIO, &ws);
    size_t before = ws->sent.size();
    for (const char* m : { R"({"mt":"AllocChannel","type":"RemoteRtp"})", R"({"mt":"ConnectChannel","role":"controlling"})",
                           R"({"mt":"ReleaseChannel","channel":"none"})", R"({"mt":"StopDevice","device":"x"})",
                           R"({"mt":"StopHookDevice","device":"x"})", R"({"mt":"NoSuchMessage"})" }) {
        ASSERT_TRUE(ws->Deliver(s, m)) << m;
        EXPECT_TRUE(ws->receiving) << "the next message is read after " << m;
    }
    EXPECT_EQ(ws->sent.size(), before);
    EXPECT_EQ(s->GetConnectionByChannelID("none", CONNECTION_REMOTE_RTP, MEDIA_KIND_AUDIO), nullptr);
    apptest::FakeWebsocket::FinishClose(ws, s);
}

// A web app's channel on a host whose only addresses are IPv6: a global
// address carries the channel (a fingerprint and a candidate on it); with
// only link-local, unique-local and loop-back addresses there is nothing a
// peer could reach, and the app is told so rather than handed a
// description without fingerprint or candidates.
TEST(MediaSessionAddresses, HostsWithOnlyIpv6)
{
    struct Case {
        const char* name;
        const char* setup;
        const char* candidate;   // the address offered, or null for the error
    } cases[] = {
        { "a global IPv6 address", "ip -6 addr add 2001:db8:70::1/64 dev v0 nodad", "2001:db8:70::1" },
        { "link-local and unique-local only", "ip -6 addr add fd00:70::1/64 dev v0 nodad", nullptr },
        { "loop-back only", "true", nullptr },
    };
    for (const Case& c : cases) {
        std::string setup = std::string("ip link add v0 type veth peer name v1 && ip link set v0 up && "
                                        "ip link set v1 up && ") + c.setup;
        std::string result = netns::run(setup, [&c] {
            debug->SetLogging(false);
            IIoMux* iomux = IIoMux::Create(true, 0);
            ISocketProvider* udp = CreateClientUDPSocketProvider();
            ISocketProvider* tcp = CreateClientTCPSocketProvider();
            ISocketProvider* tls = CreateTLSSocketProvider(tcp);
            ClientMediaConfig config;
            config.noLocalDevices = true;
            AppClientMediaOptions options;
            options.password = "pw";
            AppClientMedia* media = new AppClientMedia(iomux, nullptr, nullptr, udp, tcp, tls, options, &config);
            apptest::FakeWebsocket* ws = new apptest::FakeWebsocket;
            AppClientMediaSession* s = new AppClientMediaSession(media, nullptr, MEDIA_KIND_AUDIO, media->AudioIo(),
                                                                 media->SrtpContext(), nullptr);
            s->WebsocketAcceptComplete(ws);
            apptest::LogIn(s, ws, "pw");
            ws->Deliver(s, R"({"mt":"AllocChannel","channel":"c1","type":"RemoteRtp","dn":"test"})");
            std::string answer;
            unsigned waited = 0;
            TimerFn poll([&](ITimer* t) {
                for (const std::string& m : ws->sent)
                    if (m.find("\"AllocChannelResult\"") != std::string::npos) answer = m;
                waited += 20;
                if (answer.empty() && waited < 20000) {
                    t->Start(20);
                    return;
                }
                ws->Confirm(s, ws->unconfirmed);
                apptest::FakeWebsocket::FinishClose(ws, s);
                iomux->OnShutdown();
            });
            ITimer timer(iomux, &poll);
            timer.Start(20);
            iomux->Run();
            delete media;
            delete tls;
            delete tcp;
            delete udp;
            delete iomux;
            std::string f;
            if (answer.empty()) return std::string("no AllocChannelResult");
            if (c.candidate) {
                if (answer.find("\"error\"") != std::string::npos) f += "an error; ";
                if (answer.find("\"addr\":\"" + std::string(c.candidate) + "\"") == std::string::npos)
                    f += "no candidate on " + std::string(c.candidate) + "; ";
                if (answer.find("\"fingerprint\":\"") == std::string::npos) f += "no fingerprint; ";
            }
            else {
                if (answer.find(std::string("\"error\":\"") + CONNECTION_TEXT_NO_ADDRESS + "\"") == std::string::npos)
                    f += "not the error; ";
                if (answer.find("\"channels\"") != std::string::npos) f += "a description; ";
            }
            return f.empty() ? f : f + answer;
        });
        if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
        EXPECT_EQ(result, "") << c.name;
    }
}

}  // namespace
