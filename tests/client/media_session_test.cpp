// Media bridge sessions in-process, behind a websocket the test drives: the
// recording container kinds, which no path opens, write what they are given
// as binary frames; other kinds have none; a sharing container session
// carries the sharing I/O's messages. The bridge then stops cleanly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "appsharing/app_sharing_io.h"
#include "client/app_client_media.h"
#include "deviceio/client_media_config.h"
#include "network/client_tcp_socket.h"
#include "network/client_udp_socket.h"
#include "network/tls/ssl.h"
#include "network/tls_socket.h"
#include "tests/appservice/fake_websocket.h"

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

}  // namespace
