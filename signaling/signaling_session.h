// The phone web app's sessions on the signaling path: each hands signaling
// the PBX connection and registration data, runs the device tests and the
// ICE-gathering test, and receives connection state as updates.
#pragma once

#include "appservice/app_updates.h"
#include "media/media.h"

class Signaling;

// One state change for the local sessions. type: 0 connection,
// 1 registration and phone app, 2 IPv4 bridge, 3 IPv6 bridge.
class SignalingUpdate : public AppUpdate {
public:
    SignalingUpdate(Signaling* signaling, uint32 type, const char* mt);
    ~SignalingUpdate() override;

    uint32 type;
    const char* mt;
    char* info;
};

class SignalingUpdatesFilter : public AppUpdatesFilter<SignalingUpdate> {
public:
    SignalingUpdatesFilter(AppUpdatesFilters* table, AppUpdatesSession* session, const char* src, int32 type);
    bool Test(SignalingUpdate* update) override { return update->type == (uint32)type; }
    void Send(SignalingUpdate* update) override;

    int32 type;
};

class SignalingSession : public AppUpdatesSession, public UMedia {
public:
    explicit SignalingSession(Signaling* signaling);
    ~SignalingSession() override;

    // AppWebsocket
    const char* AppWebsocketPassword() override;
    void AppWebsocketMessage(json_io* msg, uint16 base, const char* mt, const char* src) override;
    bool AppWebsocketConnectComplete(json_io* msg, uint16 info) override;
    void AppWebsocketClosed() override;
    void MessageSendResult() override {}

    // UMedia
    void MediaInitializeComplete(IMedia* media, MediaConfig* local) override;
    void MediaConnectResult(IMedia*, const char*) override {}
    void MediaRtpSendResult(IMedia*) override {}
    void MediaSctpSendResult(IMedia*) override {}
    void MediaRtpRecvResult(IMedia*, const uint8*, unsigned, uint32, unsigned, bool) override {}
    void MediaSctpRecvResult(IMedia*, const uint8*, unsigned) override {}
    void MediaSctpRecvAck(IMedia*, uint32) override {}
    void MediaCloseComplete(IMedia* media) override;
    void MediaEventReceived(IMedia* media, uint32 type, void* data) override;
    void MediaRtpRecv(IMedia*, const char*, uint16, uint32, uint8) override {}
    void MediaRtpDtmfNearStart(char) override {}
    void MediaRtpDtmfNear(char) override {}
    uint32 AvailableAudioCoder(uint32) override { return 0; }
    uint32 AvailableVideoCoder(uint32) override { return 0; }
    uint32 AvailableAppSharingCoder(uint32) override { return 0; }
    uint32 NumAudioCoders() override { return 0; }
    uint32 NumVideoCoders() override { return 0; }
    uint32 NumAppSharingCoders() override { return 0; }
    void RecordingStopped(const char*) override {}
    void RecordingStarted() override {}

    // A message of the session without a request ("HookKeyReceived", ...).
    void SendPlain(const char* mt, const char* name1, const char* value1, const char* name2, const char* value2);

private:
    unsigned Id() const { return (unsigned)(uintptr_t)this; }
    void Answer(const char* mt, const char* src, const char* syncMt, const char* name = nullptr,
                const char* value = nullptr, int boolValue = -1);
    void TestAudioDevice(const char* id);
    void TestRingerDevice(const char* id);
    void TestVideoDevice(const char* id);
    void TestIceGathering();

    IMedia* mediaTest;
    bool closing;
    Signaling* signaling;
    char* lastSrc;
    SignalingUpdatesFilter* clientFilter;
    // What a login is checked against while the instance has no password:
    // drawn per session and never told, so such a login fails as a wrong
    // digest does instead of waiting for a password that never comes.
    char unusablePassword[33];
};
