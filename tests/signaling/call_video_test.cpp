// The video device side of calls on a hand-driven PBX link with instant
// media and a recording video I/O: the camera and the video device channel
// follow the video media (made with it, opened at the agreed coder once it
// connected, closed before the call goes), hold keeps the channel, the
// PBX's video priority reaches the video I/O, and remote control adds and
// removes video.
#include <gtest/gtest.h>

#include <functional>

#include "signaling/call_messages.h"
#include "tests/signaling/call_fixture.h"

using namespace sigtest;

namespace {

class CallVideoTest : public CallFixture {
protected:
    void SetUp() override
    {
        CallFixture::SetUp();
        video->selected["hw1"] = "cam1";
    }
    // The PBX's answer to our proposal: OPUS-WB, and VP8 when withVideo.
    std::string Answer(const std::string& type, bool withVideo)
    {
        std::string sig = SelectSig(type);
        if (!withVideo) return sig;
        sig.insert(sig.size() - 2, R"(,"video_ice":{"usr":"v2","pwd":"p2","fingerprint":"CC","candidate":[{"addr":"198.51.100.9","rtp":42000}]})");
        sig.insert(sig.find(R"({"coder":"DTMF")"), R"({"coder":"VP8","pt":107,"addr":"198.51.100.9","port":42000},)");
        return sig;
    }
    // An outgoing call that wants video, connected by the PBX.
    SignalingCall* VideoCall(bool answerWithVideo = true)
    {
        SignalingCall* call = new SignalingCall(Reg(), 0, 0, "201", nullptr, nullptr, true);
        call->videoAllowed = true;
        call->StartCall(audio, video);
        media.Pump();
        Signal(call->id, Answer("conn", answerWithVideo));
        media.Pump();
        return call;
    }
};

TEST_F(CallVideoTest, TheVideoChannelFollowsTheVideoMediaAndTheCallWaitsForItsClose)
{
    Register();
    size_t mark = recorder.calls.size();
    SignalingCall* call = new SignalingCall(Reg(), 0, 0, "201", nullptr, nullptr, true);
    call->videoAllowed = true;
    call->StartCall(audio, video);
    media.Pump();
    // Made with the video media, the camera at 1280 x 720; opened only once
    // the video connected, at the coder the PBX chose.
    EXPECT_EQ(video->Lines(mark),
              (std::vector<std::string>{ "video.CreateChannel", "video.StartVideoDevice cam1 1280x720 mode 0" }));
    mark = recorder.calls.size();
    Signal(call->id, Answer("conn", true));
    media.Pump();
    EXPECT_EQ(video->Lines(mark), (std::vector<std::string>{ "videoChannel.Initialize " + std::string(call->confIdText) +
                                                                 " VP8 0",
                                                             "videoChannel.Open" }));
    ASSERT_EQ(video->channels.size(), 1u);
    const uint8 payload[3] = { 1, 2, 3 };
    call->MediaRtpRecvResult(call->media2, payload, sizeof(payload), 0, 1, true);
    EXPECT_EQ(video->channels[0]->received, 1u);
    call->MediaEventReceived(call->media2, 7, nullptr);
    EXPECT_TRUE(recorder.Has("videoChannel.EventRecv 7")) << "other media events go to the video channel";

    // The PBX's video priority reaches the video I/O for this call.
    Signal(call->id, R"({"type":"facility","fty":[{"type":"video_priority","on":true}]})");
    EXPECT_TRUE(recorder.Has("video.RemoteVideoPriority " + std::string(call->confIdText) + " on"));

    // Released: the camera stops, the channel closes, and the call stays
    // until the channel reported its close, sessions closed or not.
    video->holdCloses = true;
    mark = recorder.calls.size();
    Signal(call->id, R"({"type":"rel","cau":{"num":16}})");
    Advance(3000);
    media.Pump();
    EXPECT_EQ(media.live, 0);
    EXPECT_EQ(CallOf(call->id), nullptr);
    EXPECT_EQ(signaling->closingCalls.count(call), 1u) << "the video channel has not reported its close yet";
    EXPECT_EQ(video->Lines(mark), (std::vector<std::string>{ "video.StopDevice cam1", "video.UnshareAllApplications",
                                                             "videoChannel.Close" }));
    video->CompleteCloses();
    EXPECT_TRUE(signaling->closingCalls.empty());
    EXPECT_TRUE(video->channels.empty()) << "the call freed its channel";
}

TEST_F(CallVideoTest, AVideoAnswerWithoutVideoAndAFailedVideoLeaveTheCallWithAudio)
{
    Register();
    struct {
        const char* name;
        bool answerWithVideo;
        const char* connectError;
    } cases[] = { { "answer without video", false, nullptr }, { "video fails to connect", true, "ICE failed" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = recorder.calls.size();
        SignalingCall* call = new SignalingCall(Reg(), 0, 0, "201", nullptr, nullptr, true);
        call->videoAllowed = true;
        call->StartCall(audio, video);
        media.Pump();
        Signal(call->id, Answer("conn", c.answerWithVideo));
        if (c.connectError) call->MediaConnectResult(call->media2, c.connectError);
        media.Pump();
        EXPECT_EQ(call->media2, nullptr);
        EXPECT_NE(call->media, nullptr);
        EXPECT_EQ(call->videoCoder, 0u);
        EXPECT_TRUE(call->videoDeviceId.empty());
        std::vector<std::string> lines = video->Lines(mark);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "video.StopDevice cam1"), lines.end());
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "videoChannel.Open"), 0);
        EXPECT_TRUE(video->channels.empty()) << "the channel closed and went";
        call->ClearCall(16);
        media.Pump();
    }
}

TEST_F(CallVideoTest, HoldKeepsTheVideoChannelAndRetrieveTakesTheCameraBack)
{
    local_storage_set("callWaiting", "on");
    Register();
    // The camera stops at hold only when no other call may use it.
    struct {
        const char* name;
        bool secondCall;
        bool cameraStops;
    } cases[] = { { "one call", false, true }, { "two calls", true, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignalingCall* call = VideoCall();
        ASSERT_NE(call, nullptr);
        SignalingCall* other = nullptr;
        if (c.secondCall) {
            Offer(20);
            other = CallOf(20);
            ASSERT_NE(other, nullptr);
        }
        size_t channels = video->channels.size();
        size_t mark = recorder.calls.size();
        call->Hold();
        std::vector<std::string> held = video->Lines(mark);
        EXPECT_EQ(std::count(held.begin(), held.end(), "video.StopDevice cam1"), c.cameraStops ? 1 : 0);
        EXPECT_EQ(std::count(held.begin(), held.end(), "videoChannel.Close"), 0);
        EXPECT_NE(call->videoChannel, nullptr);
        mark = recorder.calls.size();
        call->Retrieve();
        std::vector<std::string> back = video->Lines(mark);
        EXPECT_EQ(std::count(back.begin(), back.end(), "video.StartVideoDevice cam1 1280x720 mode 0"),
                  c.cameraStops ? 1 : 0);
        EXPECT_EQ(std::count(back.begin(), back.end(), "video.CreateChannel"), 0) << "the kept channel is used";
        EXPECT_EQ(video->channels.size(), channels);
        EXPECT_EQ(call->videoDeviceId, "cam1");
        if (other) other->ClearCall(16);
        call->ClearCall(16);
        media.Pump();
        EXPECT_EQ(signaling->CallCount(), 0u);
        EXPECT_TRUE(video->channels.empty());
    }
}

TEST_F(CallVideoTest, RemoteControlAddsAndRemovesVideo)
{
    Register();
    // An audio call: video is added by remote control; the proposal goes
    // out once the new video session is ready.
    SignalingCall* call = VideoCall();
    call->Rc(43);   // remove the video the call started with
    media.Pump();
    EXPECT_TRUE(call->videoDisabled);
    EXPECT_EQ(call->media2, nullptr);
    Sent* without = LastSig("channels", call->id);
    ASSERT_NE(without, nullptr) << "a negotiated video's removal is told at once";
    EXPECT_FALSE(without->Has("VP8")) << without->text;
    EXPECT_TRUE(video->channels.empty());

    size_t before = CountSig("channels", call->id);
    size_t mark = recorder.calls.size();
    call->Rc(42);
    EXPECT_TRUE(call->videoAsked);
    EXPECT_FALSE(call->videoDisabled);
    EXPECT_EQ(CountSig("channels", call->id), before) << "nothing before the video session is ready";
    media.Pump();
    Sent* proposal = LastSig("channels", call->id);
    ASSERT_EQ(CountSig("channels", call->id), before + 1);
    EXPECT_TRUE(proposal->Has(R"("channels_cmd":"PROPOSAL")")) << proposal->text;
    EXPECT_TRUE(proposal->Has(R"({"coder":"VP8")")) << proposal->text;
    EXPECT_EQ(video->Lines(mark)[0], "video.CreateChannel");
    Signal(call->id, Answer("channels", true));
    media.Pump();
    EXPECT_EQ(call->videoCoder, (uint32)CODER_VP8);
    EXPECT_TRUE(recorder.Has("videoChannel.Open"));

    // After "RegisterSync" the PBX resynchronises: adding video does nothing.
    call->Rc(43);
    media.Pump();
    Deliver(R"({"mt":"RegisterSync","src":"registration"})");
    before = CountSig("channels", call->id);
    call->Rc(42);
    media.Pump();
    EXPECT_EQ(call->media2, nullptr);
    EXPECT_TRUE(call->videoDisabled);
    EXPECT_EQ(CountSig("channels", call->id), before);
    call->ClearCall(16);
    media.Pump();
}

// The camera of a connected video call: remote control stops and starts it,
// and a camera change from the video I/O moves a running camera to the new
// device; repeats, and a change with the camera stopped, do nothing.
TEST_F(CallVideoTest, RemoteControlAndACameraChangeMoveTheCamera)
{
    Register();
    SignalingCall* call = VideoCall();
    ASSERT_NE(call, nullptr);
    ASSERT_EQ(call->videoDeviceId, "cam1");
    ASSERT_NE(video->selectUser, nullptr) << "signaling is the video I/O's device-selection user";
    struct {
        const char* name;
        std::function<void()> step;
        std::vector<std::string> lines;
        const char* camera;   // the call's video device afterwards
    } cases[] = {
        { "stop camera", [&] { call->Rc(45); }, { "video.StopDevice cam1" }, "" },
        { "stop camera again", [&] { call->Rc(45); }, {}, "" },
        { "change with the camera stopped", [&] { video->selectUser->ChangeVideoDevice("hw1", "cam2"); }, {}, "" },
        { "start camera", [&] { call->Rc(44); }, { "video.StartVideoDevice cam1 1280x720 mode 0" }, "cam1" },
        { "start camera again", [&] { call->Rc(44); }, {}, "cam1" },
        { "change camera", [&] { video->selectUser->ChangeVideoDevice("hw1", "cam2"); },
          { "video.StopDevice cam1", "video.StartVideoDevice cam2 1280x720 mode 0" }, "cam2" },
        { "change to the same camera", [&] { video->selectUser->ChangeVideoDevice("hw1", "cam2"); }, {}, "cam2" },
        { "change to no camera", [&] { video->selectUser->ChangeVideoDevice("hw1", nullptr); }, {}, "cam2" },
        { "stop the changed camera", [&] { call->Rc(45); }, { "video.StopDevice cam2" }, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = recorder.calls.size();
        c.step();
        EXPECT_EQ(video->Lines(mark), c.lines);
        EXPECT_EQ(call->videoDeviceId, c.camera);
    }
    call->ClearCall(16);
    media.Pump();
}

}  // namespace
