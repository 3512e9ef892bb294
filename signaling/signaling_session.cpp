/*
 * Answers the JSON requests of an app's websocket session and pushes later state changes to it. A
 * request changes the shared Signaling object, gets a result that may carry the current state, and
 * leaves behind a SignalingUpdatesFilter whose type selects the updates to forward. The ids of
 * devices under test are kept in Signaling, so all sessions share them. The ICE test instead hangs
 * a media object on the session, and a session that closes meanwhile deletes itself only once that
 * media has finished closing.
 */
#include "signaling/signaling_session.h"

#include <cstdlib>
#include <cstring>

#include "deviceio/audio_io.h"
#include "media/tones.h"
#include "runtime/identifiers.h"
#include "runtime/json_io.h"
#include "signaling/registration.h"
#include "signaling/signaling.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_rtptp.h"

namespace {

// Audio device test: mode of the started device and the tone it plays.
constexpr int TEST_AUDIO_MODE = 2;
constexpr unsigned TEST_TONE_FLAGS = 0x30;
constexpr int TEST_VIDEO_MODE = 1;
constexpr size_t ANSWER_SIZE = 4096;

}  // namespace

// ---------------------------------------------------------------- updates

SignalingUpdate::SignalingUpdate(Signaling* signaling, uint32 type, const char* mt)
    : AppUpdate(&signaling->updateFilters), type(type), mt(mt), info(nullptr)
{
    // mt is kept as a pointer and not copied, so its text must outlive the update. info starts out
    // null, which makes Send leave it out.
    signaling->Log(LOG_SIGNALING, "%x(%u):SignalingUpdate(mt=%s)", (unsigned)(uintptr_t)this, type, mt);
}

SignalingUpdate::~SignalingUpdate()
{
    // info is released with free, so whoever sets it must hand over memory from malloc or strdup.
    free(info);
}

SignalingUpdatesFilter::SignalingUpdatesFilter(AppUpdatesFilters* table, AppUpdatesSession* session,
                                               const char* src, int32 type)
    : AppUpdatesFilter<SignalingUpdate>(table, session, src), type(type)
{
}

// Repeats the src given when the filter was created, so the app can match the update to its
// request. info goes in through add_json and not add_string, so it must already be JSON text.
void SignalingUpdatesFilter::Send(SignalingUpdate* update)
{
    char out[ANSWER_SIZE];
    json_io msg(out);
    uint16 base = msg.add_object(JSON_ID_NONE, nullptr);
    if (src) msg.add_string(base, "src", src);
    msg.add_string(base, "mt", update->mt);
    if (update->info) msg.add_json(base, "info", update->info);
    session->UpdateSend(&msg, out);
}

// ---------------------------------------------------------------- session

SignalingSession::SignalingSession(Signaling* signaling)
    : AppUpdatesSession(signaling, signaling->appPlugin, signaling, signaling),
      mediaTest(nullptr),
      closing(false),
      signaling(signaling),
      lastSrc(nullptr),
      clientFilter(nullptr)
{
    // Fills 32 of the 33 bytes; the terminator is written separately on the next line.
    random_chars(unusablePassword, sizeof(unusablePassword) - 1, 0);
    unusablePassword[sizeof(unusablePassword) - 1] = 0;
    signaling->Log(LOG_SIGNALING, "%x:SignalingSession()", Id());
}

SignalingSession::~SignalingSession()
{
    free(lastSrc);
}

const char* SignalingSession::AppWebsocketPassword()
{
    const char* password = signaling->GetAppPassword();
    // An empty password counts as none, so a login cannot succeed with an empty one.
    return password && *password ? password : unusablePassword;
}

// Builds a result with an optional state in a nested object: mt "SetClientResult", src "x" and
// syncMt "ClientUp" give {"mt":"SetClientResult","src":"x","sync":{"mt":"ClientUp"}}. A field
// called name is added as a string if value is set, or as a bool if boolValue is 0 or 1; the
// default of -1 leaves the bool out.
void SignalingSession::Answer(const char* mt, const char* src, const char* syncMt, const char* name,
                              const char* value, int boolValue)
{
    char out[ANSWER_SIZE];
    json_io msg(out);
    uint16 base = msg.add_object(JSON_ID_NONE, nullptr);
    msg.add_string(base, "mt", mt);
    if (src) msg.add_string(base, "src", src);
    if (name && value) msg.add_string(base, name, value);
    if (name && boolValue >= 0) msg.add_bool(base, name, boolValue != 0);
    if (syncMt) {
        uint16 sync = msg.add_object(base, "sync");
        msg.add_string(sync, "mt", syncMt);
    }
    MessageSend(&msg, out);
}

void SignalingSession::SendPlain(const char* mt, const char* name1, const char* value1, const char* name2,
                                 const char* value2)
{
    char out[ANSWER_SIZE];
    json_io msg(out);
    uint16 base = msg.add_object(JSON_ID_NONE, nullptr);
    msg.add_string(base, "mt", mt);
    // A pair is left out as soon as its name or its value is null, so callers can pass null for
    // what they don't have.
    if (name1 && value1) msg.add_string(base, name1, value1);
    if (name2 && value2) msg.add_string(base, name2, value2);
    MessageSend(&msg, out);
}

void SignalingSession::AppWebsocketMessage(json_io* msg, uint16 base, const char* mt, const char* src)
{
    signaling->Log(LOG_SIGNALING, "%x:SignalingSession::AppWebsocketMessage(%s)", Id(), mt);
    // Holds a copy of the src of the latest message, or null if that message had none.
    free(lastSrc);
    lastSrc = src ? strdup(src) : nullptr;
    if (!strcmp(mt, "SetClient")) {
        signaling->SetClient(msg->get_string(base, "url"), msg->get_string(base, "sec"),
                             msg->get_string(base, "phys"), msg->get_string(base, "sip"),
                             msg->get_string(base, "usr"), msg->get_string(base, "pwd"),
                             msg->get_string(base, "domain"), msg->get_string(base, "appdomain"),
                             msg->get_unsigned(base, "timeout"), false);
        // Read only after SetClient, which may have changed the client; the result then tells
        // whether the connection is already up.
        SignalingClient* client = signaling->client;
        Answer("SetClientResult", src, client && client->IsConnected() ? "ClientUp" : nullptr);
        AppWebsocketMessageComplete();
        // A session gets one connection filter at most, so repeated requests don't make it receive
        // the same change twice. It is added after the answer, so the result goes out ahead of the
        // updates it forwards.
        if (!clientFilter) clientFilter = new SignalingUpdatesFilter(&signaling->updateFilters, this, src, 0);
        return;
    }
    if (!strcmp(mt, "ConnInfoNotAvailable")) {
        SignalingClient* client = signaling->client;
        // The "credentials" field is present only if there is a user to ask; without one the app
        // gets the plain result.
        if (signaling->user) Answer("ConnInfoNotAvailableResult", src, client && client->IsConnected() ? "ClientUp" : nullptr,
                                    "credentials", nullptr, signaling->user->HasCredentials() ? 1 : 0);
        else Answer("ConnInfoNotAvailableResult", src, client && client->IsConnected() ? "ClientUp" : nullptr);
        // Without a client no filter is added here; a later SetClient or a repeat of this request
        // can still add it.
        if (client && !clientFilter)
            clientFilter = new SignalingUpdatesFilter(&signaling->updateFilters, this, lastSrc, 0);
        AppWebsocketMessageComplete();
        return;
    }
    if (!strcmp(mt, "SetRegistration")) {
        const char* hw = msg->get_string(base, "hw");
        SignalingRegistration* reg = signaling->GetRegistration();
        // Busy means that a registration is up under a different hw id: with "phone1" registered,
        // a request for "phone2" is refused, while "phone1" again, or a request without hw, goes
        // on to SetRegistration.
        if (reg && reg->IsRegistered() && reg->Hw() && hw && strcmp(hw, reg->Hw())) {
            signaling->Log(LOG_SIGNALING, "%x:SignalingSession::AppWebsocketMessage(%s) hwId=%s", Id(), mt, hw);
            Answer("SetRegistrationResult", src, "RegistrationBusy");
        }
        else {
            signaling->SetRegistration(hw, msg->get_string(base, "phys"), msg->get_unsigned(base, "timeout"));
            // Fetched again because SetRegistration may have replaced the registration read above.
            reg = signaling->GetRegistration();
            Answer("SetRegistrationResult", src, reg && reg->IsRegistered() ? "RegistrationUp" : nullptr);
        }
        AppWebsocketMessageComplete();
        // Reached from both branches, so a session refused as busy still hears of later
        // registration changes.
        new SignalingUpdatesFilter(&signaling->updateFilters, this, src, 1);
        return;
    }
    if (!strcmp(mt, "SetRTPTP4") || !strcmp(mt, "SetRTPTP6")) {
        // Index 8 is the character after the eight letters of "SetRTPTP", so it is '4' or '6'
        // here. It selects the user, the bridge, the result name and the update type 2 or 3.
        bool v4 = mt[8] == '4';
        const char* sip = msg->get_string(base, "sip");
        unsigned timeout = msg->get_unsigned(base, "timeout");
        IRTPTP* bridge = v4 ? signaling->SetRTPTP4(signaling->RtptpUser(true), sip, timeout)
                            : signaling->SetRTPTP6(signaling->RtptpUser(false), sip, timeout);
        Answer(v4 ? "SetRTPTP4Result" : "SetRTPTP6Result", src, nullptr);
        if (bridge) signaling->Log(LOG_SIGNALING, "%x:SignalingRTPTP::Sync()", (unsigned)(uintptr_t)bridge);
        AppWebsocketMessageComplete();
        new SignalingUpdatesFilter(&signaling->updateFilters, this, src, v4 ? 2 : 3);
        return;
    }
    // The messages from here on get no direct result. Only the ICE test reports back, later, from
    // MediaInitializeComplete.
    if (!strcmp(mt, "TestAudioDevice")) TestAudioDevice(msg->get_string(base, "id"));
    else if (!strcmp(mt, "TestRingerDevice")) TestRingerDevice(msg->get_string(base, "id"));
    else if (!strcmp(mt, "TestVideoDevice")) TestVideoDevice(msg->get_string(base, "id"));
    else if (!strcmp(mt, "TestIceGathering")) TestIceGathering();
    else if (!strcmp(mt, "WindowTitle")) {
        if (signaling->user) signaling->user->SoftphoneAppWindowTitle(msg->get_string(base, "title"));
    }
    else signaling->Log(LOG_SIGNALING, "%x:SignalingSession::AppWebsocketMessage unknown message %s", Id(), mt);
    // Completion is signalled once per message: the branches that returned above have already done
    // it themselves.
    AppWebsocketMessageComplete();
}

bool SignalingSession::AppWebsocketConnectComplete(json_io*, uint16)
{
    signaling->Log(LOG_SIGNALING, "%x:SignalingSession::AppWebsocketConnectComplete()", Id());
    // The session joins signaling's list only when its connection is complete, and leaves it again
    // in AppWebsocketClosed.
    signaling->AddSession(this);
    return true;
}

void SignalingSession::AppWebsocketClosed()
{
    signaling->Log(LOG_SIGNALING, "%x:SignalingSession::AppWebsocketClosed() mediaTest=%p", Id(), (void*)mediaTest);
    AppUpdatesSession::AppWebsocketClosed();
    signaling->RemoveSession(this);
    if (!mediaTest) {
        // Nothing refers back to the session through a media object, so it can go at once. No
        // member may be used after this.
        delete this;
        return;
    }
    // Set before Close, so that MediaCloseComplete deletes the session even if it is called from
    // within Close.
    closing = true;
    mediaTest->Close();
}

void SignalingSession::TestAudioDevice(const char* id)
{
    IAudioIo* audio = signaling->GetAudioIo();
    if (!audio) return;
    // A running test is always stopped first, which pairs its IncrementUsage with a DecrementUsage
    // before the next device starts.
    if (signaling->testAudioDevice) {
        audio->StopDevice(this, signaling->testAudioDevice);
        audio->DecrementUsage();
        audio->StopTone();
        free(signaling->testAudioDevice);
        signaling->testAudioDevice = nullptr;
    }
    // A message without an id is the request to stop, which has been done above.
    if (!id) return;
    signaling->testAudioDevice = strdup(id);
    audio->StartDevice(0, 0, id, TEST_AUDIO_MODE);
    audio->IncrementUsage();
    ToneSegment segment;
    if (dtmf_tone_segment('#', &segment)) audio->PlayTone(TEST_TONE_FLAGS, 1, &segment);
}

void SignalingSession::TestRingerDevice(const char* id)
{
    IRingerIo* ringer = signaling->GetRingerIo();
    // The ringtone is the one of the registration's hw id; without a
    // registration there is none to test with.
    if (!ringer || !signaling->GetRegistration()) return;
    if (signaling->testRingerDevice) {
        ringer->StopRingtone(signaling->testRingerDevice);
        free(signaling->testRingerDevice);
        signaling->testRingerDevice = nullptr;
    }
    (void)id;
}

// Uses the same order as the audio test: stop the device recorded in Signaling, then start the new
// one, or none if the message has no id.
void SignalingSession::TestVideoDevice(const char* id)
{
    IDeviceIo* video = signaling->GetVideoIo();
    if (!video) return;
    if (signaling->testVideoDevice) {
        video->StopDevice(this, signaling->testVideoDevice);
        free(signaling->testVideoDevice);
        signaling->testVideoDevice = nullptr;
    }
    if (!id) return;
    signaling->testVideoDevice = strdup(id);
    video->StartDevice(1280, 720, id, TEST_VIDEO_MODE);
}

void SignalingSession::TestIceGathering()
{
    // One gathering at a time per session: a request during a running test is ignored, and the app
    // gets the one result of the first.
    if (mediaTest) return;
    IMediaProvider* provider = signaling->GetMediaProvider();
    if (!provider) return;
    mediaTest = provider->CreateMedia(signaling->iomux, this, signaling, false);
    if (!mediaTest) return;
    SignalingServiceConfig* c = signaling->service->config;
    // Gathers with the service's own port range, STUN, TURN and filter settings. The outcome
    // arrives in MediaInitializeComplete.
    mediaTest->Initialize(c->udp, c->tcp, c->dtls, c->videoPortMin, c->videoPortMax, c->stun, c->turn, c->turnUsr,
                          c->turnPwd, 0, c->stunSlow, c->turnOnly, c->iceNoHost, false, c->dropTx, c->dropRx,
                          c->pbxHost, c->noVpnAddresses, nullptr, true, c->tls, c->excludeInterfaces,
                          c->recordingUrl, nullptr, false, c->recordRtpStream, c->sip, c->recordingUsr,
                          c->recordingPwd);
}

void SignalingSession::MediaInitializeComplete(IMedia* media, MediaConfig* local)
{
    signaling->Log(LOG_SIGNALING, "%x:SignalingSession::MediaInitializeComplete(%p,%p) config=%p", Id(),
                   (void*)media, (void*)local, (void*)local);
    char out[APP_WEBSOCKET_MAX_MESSAGE];
    char scratch[8192];
    // add_unsigned receives the cursor's address and advances it as it places the numbers' text in
    // scratch, so scratch has to stay valid until the message is sent.
    char* cursor = scratch;
    json_io msg(out);
    uint16 base = msg.add_object(JSON_ID_NONE, nullptr);
    msg.add_string(base, "mt", "TestIceGatheringResult");
    uint16 list = msg.add_array(base, "candidate");
    if (local && local->ice) {
        MediaIceConfig* ice = local->ice;
        // The log shows only whether there is an ICE password, never its text.
        signaling->Log(LOG_SIGNALING, "SignalingSession(%p)::MediaInitializeComplete RtcpMux(%d) ICE(%s:%s) Count=%d",
                       (void*)this, ice->rtcpMux, ice->usr ? ice->usr : "", ice->pwd ? "***" : "",
                       (int)ice->candidateCount);
        for (IceCandidate* c = ice->candidates.front(); c; c = c->goNext()) {
            // Keeps room for one more candidate: six numbers of even 20 digits, each with a
            // terminator, take 126 bytes, below the 200 reserved. When less is left, the remaining
            // candidates are dropped and the shorter list is still sent.
            if (cursor + 200 > scratch + sizeof(scratch)) break;
            uint16 o = msg.add_object(list, nullptr);
            if (c->addr) msg.add_string(o, "addr", c->addr);
            if (c->r_addr) msg.add_string(o, "r_addr", c->r_addr);
            msg.add_unsigned(o, "rtp", c->rtp, &cursor);
            msg.add_unsigned(o, "rtcp", c->rtcp, &cursor);
            msg.add_unsigned(o, "r_rtp", c->r_rtp, &cursor);
            msg.add_unsigned(o, "r_rtcp", c->r_rtcp, &cursor);
            msg.add_unsigned(o, "rtp_prio", c->rtp_prio, &cursor);
            msg.add_unsigned(o, "rtcp_prio", c->rtcp_prio, &cursor);
            msg.add_string(o, "type", c->type == 0 ? "HOST" : c->type == 1 ? "SRFLX" : "RELAY");
            if (c->foundation) msg.add_string(o, "foundation", c->foundation);
        }
    }
    MessageSend(&msg, out);
    // The test needs nothing beyond the candidates. Closing leads to MediaCloseComplete, which
    // frees the media and allows the next test.
    media->Close();
}

void SignalingSession::MediaCloseComplete(IMedia* media)
{
    delete media;
    if (media == mediaTest) mediaTest = nullptr;
    // AppWebsocketClosed left the session alive for this callback, so it ends here, as the last
    // step.
    if (closing) delete this;
}

void SignalingSession::MediaEventReceived(IMedia*, uint32 type, void* data)
{
    // The receiver owns data and has to delete it under its real type, since deleting through a
    // void pointer would run no destructor. Type 4 carries statistics, 5 and 6 an error.
    if (type == 4) delete static_cast<ChannelMediaStatistics*>(data);
    else if (type == 5 || type == 6) delete static_cast<ChannelMediaError*>(data);
    else signaling->Log(LOG_SIGNALING, "SignalingSession::MediaEventReceived event type undefined! %d", (int)type);
}
