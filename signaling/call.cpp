#include "signaling/call.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "deviceio/audio_io.h"
#include "deviceio/ringer_io.h"
#include "media/tones.h"
#include "runtime/identifiers.h"
#include "runtime/str.h"
#include "runtime/time_helpers.h"
#include "signaling/call_messages.h"
#include "signaling/registration.h"
#include "signaling/signaling_rtptp.h"
#include "signaling/signaling.h"
#include "signaling/signaling_timer.h"

namespace {

bool Is(const char* a, const char* b)
{
    return a && b && !strcmp(a, b);
}

const char* Text(const char* s)
{
    return s ? s : "-";
}

bool IsHexText(const char* s, size_t n)
{
    if (!s || strlen(s) != n) return false;
    for (size_t i = 0; i < n; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f') || (s[i] >= 'A' && s[i] <= 'F')))
            return false;
    return true;
}

// A party as the call screen names it: its name, else its SIP name, else
// its number.
const char* Shown(const CallParty& p)
{
    return p.Dn() ? p.Dn() : p.Sip() ? p.Sip() : p.Num();
}

}  // namespace

SignalingCall::SignalingCall(SignalingRegistration* registration, uint32 ownerKey, int callId, const char* number,
                             const char* sip, const char* dn, bool complete)
    : registration(registration),
      signaling(registration->signaling),
      ownerKey(ownerKey),
      id(callId ? callId : registration->FreeCallId()),
      state(CS_IDLE),
      cause(0),
      confId{},
      confIdText{},
      reconnectId(registration->NewReconnectId()),
      complete(complete),
      callWaiting(false),
      callNotInBtree(false),
      reconnectInitRecv(false),
      reconnectSetupRecv(false),
      mediaClosed(false),
      selectSent(false),
      connReceived(false),
      connPostponed(false),
      connPostponedByHook(false),
      hookPostponed(false),
      selectProposalByConn(false),
      mediaReady(false),
      mediaConnected(false),
      deleting(false),
      external(false),
      hookState(0),
      audioIo(signaling->GetAudioIo()),
      audioProvider(signaling->GetMediaProvider()),
      media(nullptr),
      closingMedia(nullptr),
      audioChannel(nullptr),
      closingChannel(nullptr),
      localAudioConfig(nullptr),
      remoteAudioConfig(nullptr),
      remoteMediaCmd(MEDIA_CMD_NONE),
      audioCoder(0),
      localDtmfPt(101),
      dtmfPt(0),
      initializing(0),
      connecting(0),
      muted(false),
      announce(false),
      rccConnect(false),
      videoDisabled(false),
      updateHookDevice(false),
      transferPeer(nullptr),
      transferTarget(nullptr),
      remoteCallId(0),
      hasReconnectSip(false),
      reconnectSetupId(0),
      reconnectInfoSent(false),
      sigProgressSent(false),
      suppressMonitors(false),
      reconnectingCall(nullptr),
      reconnectedCall(nullptr),
      reconnectCallDelay(CALL_RECONNECT_FIRST_MS),
      numAudioPackets(0),
      lastWatchdogPackets(0),
      stallCount(0)
{
    for (ITimer*& t : timers) t = new ITimer(signaling->iomux, this);
    ringerIo = signaling->GetRingerIo();
    videoIo = signaling->GetVideoIo();
    videoProvider = signaling->service->mediaProvider;
    videoAllowed = signaling->startVideo;
    party.SetNum(number);
    party.SetSip(sip);
    party.SetDn(dn);
    registration->calls[id] = this;
    SignalingCodecAssignments();
    Log("%x/%i:SignalingCall()", Ptr(), id);
}

SignalingCall::~SignalingCall()
{
    Log("%x/%i:~SignalingCall()", Ptr(), id);
    if (transferPeer && transferPeer->transferTarget == this) transferPeer->transferTarget = nullptr;
    if (transferTarget && transferTarget->transferPeer == this) transferTarget->transferPeer = nullptr;
    if (transferOrigin && transferOrigin->transferCall == this) transferOrigin->transferCall = nullptr;
    if (transferCall && transferCall->transferOrigin == this) transferCall->transferOrigin = nullptr;
    if (reconnectingCall && reconnectingCall->reconnectedCall == this) reconnectingCall->reconnectedCall = nullptr;
    if (reconnectedCall && reconnectedCall->reconnectingCall == this) reconnectedCall->reconnectingCall = nullptr;
    if (signaling) signaling->closingCalls.erase(this);
    if (signaling && signaling->toneCall == this) signaling->toneCall = nullptr;
    DeleteMonitors();
    for (ITimer*& t : timers) {
        if (signaling) SignalingTimerCancel(signaling, t);
        else t->Cancel();
        delete t;
    }
    delete localAudioConfig;
    delete remoteAudioConfig;
    delete localVideoConfig;
    delete remoteVideoConfig;
}

void SignalingCall::Log(const char* fmt, ...)
{
    if (!signaling || !(signaling->logFlags & LOG_SIGNALING)) return;
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    signaling->Log(LOG_SIGNALING, "%s", text);
}

// ---------------------------------------------------------------- timers

void SignalingCall::StartTimer(int which, unsigned ms)
{
    if (which == T9) boundEndsMs = SignalingNowMs(signaling) + ms;
    SignalingTimerStart(signaling, timers[which], this, ms);
}

void SignalingCall::CancelTimer(int which)
{
    SignalingTimerCancel(signaling, timers[which]);
}

bool SignalingCall::TimerRunning(int which)
{
    return SignalingTimerRunning(signaling, timers[which]);
}

void SignalingCall::TimerOnTimeout(ITimer* timer)
{
    int which = 0;
    while (which < TIMER_COUNT && timers[which] != timer) which++;
    switch (which) {
    case T0:
        if ((state & 0xf) == CS_DISC) {
            hookAudioDeviceId = audioDeviceId;
            AbortTone();
            ClearCall(0);
        }
        else {
            ReportEnded(false);
            AbortTone();
            Delete();
        }
        break;
    case T1:
        if (state == (CS_INCOMING | CS_ALERT) && audioIo) {
            ConnectCall(audioIo);
            if (announce) {
                muted = true;
                audioIo->SetMute(true, false);
            }
        }
        break;
    case T2:
        StatisticsReport();
        break;
    case T3:
        NextDtmf();
        break;
    case T4:
        if (!registration || !audioIo || (state & ~CS_INCOMING) != CS_CONNECTED) break;
        for (auto it = registration->calls.rbegin(); it != registration->calls.rend(); ++it) {
            if (it->second != this && it->second->state == (CS_CALL_WAITING | CS_INCOMING | CS_ALERT)) {
                Log("%x/%i:SignalingCall::TimerOnTimeout waiting=%i", Ptr(), id, it->second->id);
                PlayTone(TONE_CALLWAITING);
                break;
            }
        }
        break;
    case T5:
        ClearCall(0);
        break;
    case T6:
        if (remoteCallId) {
            Log("%x/%i:SignalingCall::TimerOnTimeout reconnect timer", Ptr(), id);
            CreateReconnectCall();
        }
        break;
    case T7:
        Watchdog();
        break;
    case T8: {
        Log("%x/%i:SignalingCall::reconnectCallResponse timer, no answer received! reconnectedCall=%p", Ptr(), id,
            (void*)reconnectedCall);
        SignalingCall* old = reconnectedCall;
        if (old) {
            old->reconnectingCall = nullptr;
            reconnectedCall = nullptr;
            old->RetryReconnect();
        }
        suppressMonitors = true;
        ClearCall(CAUSE_ELSEWHERE);
        break;
    }
    case T9:
        // Audio came since the watchdog's last tick: the call's own path
        // carries it, whatever became of the PBX, so the bound has nothing
        // to end; the media decides, as for a talking call through an
        // outage (a held or retrieved call, or one carried over with its
        // sound). Not so for a path that only loses much of its audio, nor
        // for a call that a new setup took out of the tree.
        if (numAudioPackets != lastWatchdogPackets && (audioStopped || (!audioLossy && !callNotInBtree))) {
            SoundBack();
            break;
        }
        // Nor is a silence of a tick the break this bound was for: it began
        // with a carry-over while the sound still came, and the watchdog
        // gives a break it finds a bound of its own. Its count goes on.
        if (numAudioPackets && stallCount < 2 && !audioStopped && !audioLossy && !callNotInBtree) {
            uint32 stalled = stallCount;
            SoundBack();
            stallCount = stalled;
            break;
        }
        Log("%x/%i:SignalingCall::reconnectCallRequest timer, no setup received! pendingReconnectCall=%p "
            "reconnectingCallDelete=%p",
            Ptr(), id, registration ? (void*)registration->reconnectingCall : nullptr,
            registration ? (void*)registration->reconnectedCall : nullptr);
        if (registration && registration->reconnectedCall == this) registration->reconnectedCall = nullptr;
        if (registration && registration->reconnectingCall == this && !registration->FindCall(id)) {
            registration->reconnectingCall = nullptr;
            registration->calls[id] = this;
            callNotInBtree = false;
        }
        // Still the registration's reconnectingCall when another call has
        // its id now: it ends without a "rel", which would end that call.
        ClearCall(0);
        break;
    case T10:
        MediaLostTone();
        break;
    case T11:
        // Test mode: the PBX connection goes, to exercise the reconnect.
        if (signaling->client) signaling->client->TestCloseRegistration();
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- reports and helpers

const char* SignalingCall::NumberShown(int* numOff) const
{
    const char* num = party.Num();
    unsigned off = registration ? registration->PrefixLength(num) : 0;
    if (num && off > strlen(num)) off = 0;
    *numOff = (int)off;
    return num ? num + off : nullptr;
}

std::string SignalingCall::SipShown() const
{
    const char* sip = party.Sip();
    if (!sip) return std::string();
    std::string s = sip;
    const char* domain = signaling->client ? signaling->client->GetDomain() : nullptr;
    if (!strchr(sip, '@') && domain && *domain) s += std::string("@") + domain;
    return s;
}

void SignalingCall::ReportEnded(bool ignoreCallScreen)
{
    if (signaling->user)
        signaling->user->ReportCallEnded(confIdText, cause == CAUSE_ELSEWHERE ? 4 : 2, ignoreCallScreen,
                                         reconnectConfId.empty() ? nullptr : reconnectConfId.c_str());
}

void SignalingCall::PlayTone(int kind)
{
    if (!audioIo) return;
    unsigned flags = 0;
    ToneSegment segs[TONE_MAX_SEGMENTS];
    unsigned n = tones_lookup(kind, registration ? (int)registration->numberPlan.tones : 0, &flags, segs);
    // The call-waiting tone is for the person on whatever call they are;
    // the others are of this call (its dial tone, ringback, busy tone):
    // sent on it alone, and not in the person's ear while they talk on
    // another call.
    if (kind == TONE_CALLWAITING) {
        audioIo->PlayTone(flags, n, segs);
        signaling->toneCall = nullptr;
        signaling->waitingTone = true;
        return;
    }
    ownTone = kind;
    if (YieldsTone()) return;
    audioIo->PlayCallTone(static_cast<IAudioIoChannel*>(audioChannel), flags, n, segs);
    signaling->toneCall = this;
    signaling->waitingTone = false;
}

void SignalingCall::StopTone()
{
    // Another call's tone is that call's to end: the answer or the end of
    // one call would leave the person's dial ringing in silence. Nor is
    // the call-waiting tone any call's: it ends when no call waits.
    ownTone = 0;
    if (!audioIo || (signaling->toneCall && signaling->toneCall != this)) return;
    if (!signaling->toneCall && signaling->waitingTone) return;
    signaling->toneCall = nullptr;
    audioIo->StopTone();
    // The device is free for the tone the person should hear now (their
    // dial's ringback, kept out by this call's tone): without it they
    // would hear nothing while the dial rings on, and the device stop.
    if (registration) registration->ToneBack();
}

bool SignalingCall::ToneHeard() const
{
    return !deleting && !(state & CS_HOLD) && !setAside;
}

bool SignalingCall::YieldsTone() const
{
    if (!registration || ToneHeard()) return false;
    // The call-waiting beep plays for the person while a call waits: a
    // tone they would not hear does not end it.
    if (signaling->waitingTone) return true;
    for (auto& kv : registration->calls)
        if (kv.second != this && kv.second->ownTone && kv.second->ToneHeard()) return true;
    return false;
}

void SignalingCall::StopRinging()
{
    if (!ringerDeviceId.empty() && ringerIo) ringerIo->StopRingtone(ringerDeviceId.c_str());
    ringerDeviceId.clear();
    ringtoneId.clear();
}

void SignalingCall::StartRinging()
{
    if (!ringerDeviceId.empty() || !ringerIo) return;
    const char* hw = registration ? registration->Hw() : nullptr;
    const char* device = hw ? ringerIo->GetDeviceIo(hw) : nullptr;
    const char* tone = hw ? ringerIo->GetRingtone(hw) : nullptr;
    ringtoneId = tone ? tone : "";
    if (!device || !*device) return;
    ringerDeviceId = device;
    ringerIo->PlayRingtone(device, 0, tone);
}

void SignalingCall::HookSend(int code)
{
    if (audioDeviceId.empty()) return;
    const char* who = party.Num() ? party.Num() : party.Sip();
    signaling->HookDeviceSend(audioDeviceId.c_str(), code, (unsigned)id, who, party.Dn());
    hookState = code;
}

void SignalingCall::ChangeState(uint16 newState)
{
    Log("%x/%i:SignalingCall::ChangeState %x->%x", Ptr(), id, state, newState);
    const uint16 before = state;
    if (newState != state) {
        uint16 was = state;
        state = newState;
        MixAudio();
        SayState(was);
        if (registration) registration->StateChanged(this);
    }
    if (state == CS_CONNECTED || state == (CS_INCOMING | CS_CONNECTED)) {
        StartTimer(T2, 5000);
        // Taken back from a hold while its path is broken (the watchdog
        // counts its silence as a talking call's, as the hold left it): the
        // count goes on, or a call whose audio never comes back would be
        // watched no more and never end.
        const bool wasHeld = (before & 0xf) == CS_CONNECTED && (before & (CS_HOLD | CS_REMOTE_HOLD));
        const bool silent = SignalingNowMs(signaling) - lastAudioPacketMs >= CALL_HOLD_AUDIO_GAP_MS;
        const bool broken = numAudioPackets && (audioStopped || stallCount || silent);
        // The same state again changes nothing: the count of a talking
        // call runs on whatever the other calls do.
        if (state != before && !TimerRunning(T7)) {
            StartTimer(T7, CALL_WATCHDOG_FIRST_MS);
            numAudioPackets = 0;
            lastWatchdogPackets = 0;
            lastAudioPackets = 0;
            watchdogRecounts = false;
            silentIntoHold = false;
        }
        else if (state != before && !(wasHeld && broken)) {
            WatchdogCountsAnew();
            lastAudioPackets = 0;
        }
        CancelTimer(T5);
        CancelTimer(T8);
    }
    else if ((state & 0xf) == CS_CONNECTED && (state & (CS_HOLD | CS_REMOTE_HOLD))) {
        // Hold changes nothing in the media: a held call's watchdog goes on,
        // so that a path that breaks while it is held is noticed as in a
        // talking call. It counts only the audio that came since the hold,
        // so a peer that sends nothing while held is no broken path (unless
        // its reports say so: ReportsTellTheHold). Audio that had stopped
        // before the hold (the path broke first) is not the held peer's
        // silence: the watchdog goes on counting as for the talking call,
        // which ends with the talking call's bound.
        CancelTimer(T2);
        if (!(before & (CS_HOLD | CS_REMOTE_HOLD))) heldAtMs = SignalingNowMs(signaling);
        const uint64 gap = SignalingNowMs(signaling) - lastAudioPacketMs;
        bool stoppedBefore = numAudioPackets && !(before & (CS_HOLD | CS_REMOTE_HOLD)) &&
                             (audioStopped || gap >= CALL_HOLD_AUDIO_GAP_MS);
        // Held by the person while the sound had paused already: the peer
        // could not know of the hold yet, so the pause is no held peer's.
        // Sound that comes after the hold shows the path alive.
        const bool pausedIntoHold = !stoppedBefore && numAudioPackets && (state & CS_HOLD) &&
                                    !(before & (CS_HOLD | CS_REMOTE_HOLD)) && gap >= CALL_HOLD_QUIET_MS;
        if (state != before && !TimerRunning(T7)) {
            StartTimer(T7, CALL_WATCHDOG_FIRST_MS);
            numAudioPackets = 0;
            lastWatchdogPackets = 0;
            stallCount = 0;
            watchdogRecounts = false;
            silentIntoHold = false;
        }
        else if (state != before && pausedIntoHold)
            silentIntoHold = true;
        else if (state != before && !stoppedBefore)
            WatchdogCountsAnew();
    }
    else {
        CancelTimer(T2);
        CancelTimer(T7);
    }
}

void SignalingCall::MixAudio()
{
    // A call's place in the mix follows the other calls too: a dial not
    // yet answered leaves it when the person turns to another call, and
    // comes back when they talk on none.
    MixOwnAudio();
    if (!registration) return;
    for (auto& kv : registration->calls)
        if (kv.second != this) kv.second->MixOwnAudio();
    for (SignalingCall* old : registration->OutOfTheList())
        if (old != this) old->MixOwnAudio();
}

void SignalingCall::MixOwnAudio()
{
    // The person's hold takes the call out of the device's mix, also when
    // it is the only call: its party hears nothing of the person or of the
    // person's other calls and is heard in none. Only the person's
    // retrieve brings it back, beside another call joining them. A call
    // not answered yet (a dial that rings, one whose refusal's tone plays)
    // is out of it while the person talks on another call they turned to:
    // the two of them hear each other, and neither the dial's tone nor
    // whatever comes on its path before the answer.
    if (!audioIo || !audioChannel || deleting) return;
    const bool wasAside = setAside;
    setAside = (state & 0xf) != CS_CONNECTED && !hidden && !OthersTalking().empty();
    audioIo->HoldChannel(static_cast<IAudioIoChannel*>(audioChannel), (state & CS_HOLD) || setAside);
    // Back from the side, its tone plays again if another call's (a digit
    // sent on the call the person talked on) took its place meanwhile.
    if (wasAside && !setAside && ownTone && signaling->toneCall != this) PlayTone(ownTone);
}

void SignalingCall::SayState(uint16 was) const
{
    uint16 phase = state & 0xf, before = was & 0xf;
    // A new call that carries another one on is not a call of the person's:
    // it is said as little on the terminal as to the phones.
    // Nor is the end of the old call that a new one took over: the person's
    // call goes on.
    if (phase == before || hidden || (phase == CS_IDLE && carriedOn)) return;
    // A release tone still plays: the call ends for the person with it.
    if (phase == CS_IDLE && endSaidAfterTone) return;
    const char* who = PartySaid();
    if (phase == CS_SETUP && before == CS_IDLE)
        debug->printf((state & CS_INCOMING) ? "ordalis: call from %s" : "ordalis: calling %s", who);
    else if (phase == CS_CONNECTED) debug->printf("ordalis: call with %s connected", who);
    else if (phase == CS_IDLE) debug->printf("ordalis: call with %s ended", who);
}

// ---------------------------------------------------------------- devices

void SignalingCall::AudioDeviceLookup(bool useChanged)
{
    if (!audioIo || !registration) return;
    const char* dev = nullptr;
    if (useChanged && signaling->changedAudioDeviceId) dev = signaling->changedAudioDeviceId;
    if (!dev) dev = audioIo->GetDeviceIo(registration->Hw());
    audioDeviceId = dev ? dev : "";
}

void SignalingCall::SetHookStateFromDevice()
{
    if (audioIo->DeviceCapabilities(audioDeviceId.c_str()) & SIGNALING_CAP_ACQUIRE) {
        signaling->hookDeviceState = 1;
        audioIo->AcquireHookDevice(audioDeviceId.c_str());
    }
    else signaling->hookDeviceState = 2;
}

// ---------------------------------------------------------------- start

void SignalingCall::StartCall(IAudioIo* io, IVideoIo* video, URTPTP* bridge, SignalingRegistrationMonitor* startedBy)
{
    videoIo = video;
    rtptp = bridge;
    starter = startedBy;
    uuid_create(confId);
    hex_encode(confId, 16, confIdText);
    confIdText[32] = 0;
    Log("%x/%i:SignalingCall::StartCall() videoAllowed=%u confId=%s", Ptr(), id, 0u, confIdText);
    signaling->SetLastCall(party.Num(), party.Sip(), party.Dn());
    audioIo = io;
    if (!registration || !registration->IsUp()) return;
    const char* num = party.Num();
    const NumberPlan& plan = registration->numberPlan;
    external = false;
    if (num) {
        size_t maxIntern = plan.maxIntern ? plan.maxIntern : SIGNALING_DEFAULT_MAX_INTERN;
        auto startsWith = [&](const char* prefix) {
            if (!prefix || !*prefix) return false;
            const char* p = prefix;
            if (plan.prefixSubs && *plan.prefixSubs && !strncmp(p, plan.prefixSubs, strlen(plan.prefixSubs)))
                p += strlen(plan.prefixSubs);
            return *p && !strncmp(num, p, strlen(p));
        };
        external = num[0] == '+' || startsWith(plan.prefixIntl) || startsWith(plan.prefixNtl) || strlen(num) > maxIntern;
    }
    if (signaling->user) {
        int off;
        const char* shown = NumberShown(&off);
        std::string sip = SipShown();
        signaling->user->RequestStartCall(confIdText, shown ? shown : sip.c_str(), party.Dn(), false, complete);
        return;
    }
    StartCallMedia();
}

void SignalingCall::StartCallMedia()
{
    if (!registration) return;
    HoldOthers();
    InitializeMedia();
    if (audioIo) {
        if (!audioChannel) audioChannel = audioIo->CreateChannel(this);
        AudioDeviceLookup(true);
        if (audioDeviceId.empty()) {
            Log("%x/%i:SignalingCall::StartCall() no audio device available", Ptr(), id);
            return;
        }
        audioIo->StartDevice(0, 0, audioDeviceId.c_str(), 2);
        SetHookStateFromDevice();
    }
    else signaling->hookDeviceState = 2;
    if (videoIo && videoAllowed && !videoDisabled) {
        CreateVideoChannel();
        StartVideoDevice();
        InitializeMedia(true);
    }
    TellCallAdded(true);
    if (signaling->hookDeviceState == 1) hookPostponed = true;
}

void SignalingCall::RegistrationState(bool up)
{
    if (up && state == CS_IDLE && !media && !deleting && confIdText[0]) {
        if (signaling->user) {
            int off;
            const char* shown = NumberShown(&off);
            std::string sip = SipShown();
            signaling->user->RequestStartCall(confIdText, shown ? shown : sip.c_str(), party.Dn(), false, complete);
        }
        else StartCallMedia();
        return;
    }
    Log("%x/%i:SignalingCall::RegistrationState() up=%u state=%d media=%p", Ptr(), id, up, state, (void*)media);
    if (up) ReconnectTriesAnew();
    if (!up || !outlivedLink) return;
    outlivedLink = false;
    // The call outlived its registration: the PBX that came back (or the
    // new connection to it) no longer knows it, and would relay neither
    // its end nor anything else of it. Talking or held, with its sound
    // back or not, it is carried over as after the PBX's
    // resynchronisation: the side that sets up new calls does so, the
    // other asks anew (what it asked before went with the old link) and
    // waits its bounded time.
    if ((state & 0xf) != CS_CONNECTED) return;
    if (remoteCallId) ReconnectCall(false);
    else if (reconnectInitRecv || reconnectSetupRecv) {
        sigProgressSent = false;
        carryOverAsked = true;
        AwaitReconnect();
    }
}

void SignalingCall::InitializeMedia(bool video)
{
    SignalingServiceConfig* c = signaling->service->config;
    if (video) {
        if (media2 || !videoProvider) return;
        media2 = videoProvider->CreateMedia(signaling->iomux, this, signaling, true);
        if (!media2) return;
        initializing |= 2;
        mediaReady = false;
        bool mux = !remoteVideoConfig || !remoteVideoConfig->ice || remoteVideoConfig->ice->rtcpMux;
        media2->Initialize(c->udp, c->tcp, c->dtls, c->videoPortMin, c->videoPortMax, c->stun, c->turn, c->turnUsr,
                           c->turnPwd, MEDIA_TYPE_VIDEO, c->stunSlow, c->turnOnly, c->iceNoHost, false, c->dropTx,
                           c->dropRx, c->pbxHost, c->noVpnAddresses, SignalingCodecAssignments(), mux, c->tls,
                           c->excludeInterfaces, nullptr, nullptr, false, false, nullptr, nullptr, nullptr);
        return;
    }
    if (media || !audioProvider) return;
    media = audioProvider->CreateMedia(signaling->iomux, this, signaling, false);
    if (!media) return;
    initializing |= 1;
    mediaReady = false;
    bool rtcpMux = !remoteAudioConfig || !remoteAudioConfig->ice || remoteAudioConfig->ice->rtcpMux;
    bool record = c->recordingUrl && c->recordingByDefaultOn && (!c->recordExternalOnly || external);
    media->Initialize(c->udp, c->tcp, c->dtls, c->audioPortMin, c->audioPortMax, c->stun, c->turn, c->turnUsr,
                      c->turnPwd, MEDIA_TYPE_AUDIO, c->stunSlow, c->turnOnly, c->iceNoHost, false, c->dropTx,
                      c->dropRx, c->pbxHost, c->noVpnAddresses, SignalingCodecAssignments(), rtcpMux, c->tls,
                      c->excludeInterfaces, c->recordingUrl, confId, record, c->recordRtpStream, c->sip,
                      c->recordingUsr, c->recordingPwd);
}

void SignalingCall::DropVideo()
{
    if (videoIo && !videoDeviceId.empty()) {
        videoIo->StopDevice(this, videoDeviceId.c_str());
        videoDeviceId.clear();
    }
    CloseVideoChannel();
    delete localVideoConfig;
    localVideoConfig = nullptr;
    delete remoteVideoConfig;
    remoteVideoConfig = nullptr;
    videoCoder = 0;
    connecting &= ~2u;
    if (initializing & 2) {
        initializing &= ~2u;
        if (!initializing && media && localAudioConfig) mediaReady = true;
    }
    if (media2) {
        closingMedia2 = media2;
        media2 = nullptr;
        closingMedia2->Close();
    }
}

void SignalingCall::StartVideoDevice()
{
    if (!videoIo || signaling->videoSuppressed || !videoDeviceId.empty() || !registration) return;
    const char* device = videoIo->GetDeviceIo(registration->Hw());
    if (!device || !*device) return;
    videoDeviceId = device;
    videoIo->StartVideoDevice(this, this, videoDeviceId.c_str(), 1280, 720, VIDEO_MODE_RECORD);
}

void SignalingCall::ReleaseVideoDevice()
{
    if (!videoIo || videoDeviceId.empty()) return;
    videoIo->StopDevice(this, videoDeviceId.c_str());
    videoDeviceId.clear();
    videoIo->UnshareAllApplications(id);
}

void SignalingCall::CreateVideoChannel()
{
    if (!videoChannel && videoIo) videoChannel = videoIo->CreateChannel(this);
}

void SignalingCall::CloseVideoChannel()
{
    if (!videoChannel) return;
    IVideoIoChannel* channel = videoChannel;
    videoChannel = nullptr;
    closingVideoChannels.push_back(channel);
    channel->Close();
}

// ---------------------------------------------------------------- incoming

void SignalingCall::IncomingSetup(json_io* msg, uint16 sig)
{
    if (TimerRunning(T0)) AbortTone();
    // An old call set aside for its carry-over is a call in progress to a
    // third party's call on its id.
    callWaiting = registration->calls.size() > 1 || registration->SetAsideBeside(msg, sig, id);
    if (!callWaiting && audioIo) {
        AudioDeviceLookup(false);
        if (!audioDeviceId.empty()) SetHookStateFromDevice();
    }
    const char* conf = msg->get_string(sig, "confId");
    if (IsHexText(conf, 32)) {
        hex_decode(conf, confId, 16, 0);
        memcpy(confIdText, conf, 32);
        confIdText[32] = 0;
    }
    else {
        Log("%x/%i:SignalingCall::Message(setup) confId %s not usable, a new one is taken", Ptr(), id, Text(conf));
        uuid_create(confId);
        hex_encode(confId, 16, confIdText);
        confIdText[32] = 0;
    }
    InitializeMedia();
    if (signaling->user) {
        int off;
        const char* shown = NumberShown(&off);
        std::string sip = SipShown();
        SignalingCallFlags flags{};
        flags.bytes[1] = flags.bytes[2] = flags.bytes[3] = flags.bytes[4] = 1;
        flags.bytes[5] = 1;
        signaling->user->ReportNewIncomingCall(confIdText, shown, off, sip.empty() ? nullptr : sip.c_str(),
                                               party.Dn(), Shown(divertingParty), Shown(originalCalledParty),
                                               Shown(transferDstParty), flags);
    }
    ChangeState(CS_INCOMING | CS_SETUP);
    if (remoteMediaCmd == MEDIA_CMD_NONE && msg->get_int(sig, "channel") == -1) remoteMediaCmd = MEDIA_CMD_REQUEST;
    if (signaling->hookDeviceState == 1) hookPostponed = true;
}

void SignalingCall::ConnectCall(IAudioIo* io, IVideoIo* video)
{
    Log("%x/%i:SignalingCall::ConnectCall() videoAllowed=%u remoteVideoConfig=%p coder=%d IoChannels=%p,%p "
        "registration=%p",
        Ptr(), id, (unsigned)videoAllowed, (void*)remoteVideoConfig, (int)audioCoder, (void*)audioChannel,
        (void*)videoChannel, (void*)registration);
    if (!registration) {
        ClearCall(0);
        return;
    }
    // Only a call offered here and not yet answered has an answer. Our own
    // call (also one that waits at the far side) is the far side's to
    // answer, and a "conn" again on a call answered would drop its hold
    // without the PBX or its party hearing of it. Nor has a call answered
    // already whose "conn" still waits: answering it again would start its
    // device again, and could take video the answer did not.
    if (!(state & CS_INCOMING) || (state & 0xf) >= CS_CONNECTED || ConnUnsent()) {
        Log("%x/%i:SignalingCall::ConnectCall() nothing to answer state=%x", Ptr(), id, state);
        return;
    }
    selectProposalByConn = false;
    StopRinging();
    if (io) {
        audioIo = io;
        if (!audioChannel) audioChannel = audioIo->CreateChannel(this);
        AudioDeviceLookup(true);
        if (audioDeviceId.empty()) {
            Log("%x/%i:SignalingCall::ConnectCall() no audio device available", Ptr(), id);
            ClearCall(0);
            return;
        }
        audioIo->StartDevice(0, 0, audioDeviceId.c_str(), 2);
        SetHookStateFromDevice();
    }
    // The answer is the person's turn to this call: the call they talked
    // on waits held, as for a call they start.
    if ((state & 0xf) != CS_CONNECTED) HoldOthers();
    // The answer takes video when the peer proposed it, or asked for an
    // offer while video is wanted.
    if (video && !videoDisabled &&
        ((videoAllowed && remoteMediaCmd == MEDIA_CMD_REQUEST) ||
         (remoteVideoConfig && remoteVideoConfig->codecs.front()))) {
        // The camera and channel started here are stopped through the
        // call's own video I/O later: a call without one keeps this one.
        if (!videoIo) videoIo = video;
        if (videoAllowed) StartVideoDevice();
        CreateVideoChannel();
        if (!media2) InitializeMedia(true);
    }
    if (initializing) {
        connPostponed = true;
        // The person's call from the answer on: the registration picks it
        // as the call the keys act on.
        if (registration) registration->StateChanged(this);
        return;
    }
    if (signaling->hookDeviceState == 1) {
        connPostponedByHook = true;
        if (registration) registration->StateChanged(this);
    }
    else if (signaling->hookDeviceState == 2) SendConn();
}

// ---------------------------------------------------------------- media ready

void SignalingCall::MediaInitializeComplete(IMedia* m, MediaConfig* local)
{
    // A description whose ICE found no candidate cannot carry media: the
    // monitors learn it once the media is ready.
    bool noCandidates = local && local->ice && !local->ice->candidates.front();
    if (m == media2 && m) {
        if (noCandidates) missingIceVideo = true;
        delete localVideoConfig;
        localVideoConfig = local;
        initializing &= ~2u;
        MediaInitialized();
        return;
    }
    if (m != media) {
        delete local;
        return;
    }
    if (noCandidates) missingIceAudio = true;
    delete localAudioConfig;
    localAudioConfig = local;
    initializing &= ~1u;
    MediaInitialized();
}

void SignalingCall::MediaInitialized()
{
    if (initializing) return;
    mediaReady = true;
    if (deleting) return;
    uint32 hook = signaling->hookDeviceState;
    if (hook == 1) {
        Log("DEBUG SignalingCall::MediaInitializeComplete() waiting on hookDevice ... ");
        return;
    }
    if (hook != 2) {
        if (hook == 3) HookEvent("hook_device_denied", "Access denied to hook device");
        else if (hook == 4) HookEvent("hook_device_not_found", "Hook device not found");
        StartTimer(T5, CALL_NO_CONNECT_MS);
        return;
    }
    SendWhenReady();
    if (deleting) return;
    if (missingIceAudio) {
        Log("%x/%i:SignalingCall::MediaInitialized missing ice candidates for audio", Ptr(), id);
        missingIceAudio = false;
        NoIceEvent("audio");
    }
    if (missingIceVideo) {
        Log("%x/%i:SignalingCall::MediaInitialized missing ice candidates for video", Ptr(), id);
        missingIceVideo = false;
        NoIceEvent("video");
    }
}

// The media is ready and the hook device allows it: the message the state
// asks for goes out.
void SignalingCall::SendWhenReady()
{
    if (state == (CS_INCOMING | CS_ALERT)) {
        if (!selectProposalByConn) SendConn();
        else selectProposalByConn = false;
    }
    else if (state == (CS_INCOMING | CS_SETUP)) {
        if (connPostponed) SendConn();
        else {
            SendAlert();
            if (audioIo) {
                if (audioDeviceId.empty()) AudioDeviceLookup(true);
                HookSend(HOOK_RINGING);
            }
        }
    }
    else if (state != CS_IDLE) {
        if (connPostponed) SendConn();
        else SendChannels();
    }
    // Released before its media was ready (its release tone still plays):
    // it is over, and no setup may go out for it.
    else if (TimerRunning(T0) || deleting)
        Log("%x/%i:SignalingCall::SendWhenReady released, nothing to send", Ptr(), id);
    else {
        SendSetup();
        if (!audioDeviceId.empty()) HookSend(HOOK_CALL_ACTIVE);
    }
}

// What waited for the hook device goes on: the media set-up, and a "conn"
// held back for it, which a device denied or missing turns into a release.
void SignalingCall::ResumeAfterHook(bool acquired)
{
    if (hookPostponed) {
        hookPostponed = false;
        if (media) MediaInitialized();
    }
    if (connPostponedByHook) {
        connPostponedByHook = false;
        if (acquired)
            SendConn();
        else
            SendRel();
    }
}

void SignalingCall::HookDeviceAcquired()
{
    Log("%x/%i:SignalingCall::HookDeviceAcquired media=%p postponed=%d,%d updateHookDevice=%d state=%x", Ptr(), id,
        (void*)media, hookPostponed, connPostponedByHook, 0, state);
    ResumeAfterHook(true);
}

void SignalingCall::HookDeviceDenied()
{
    Log("%x/%i:SignalingCall::HookDeviceDenied postponed=%d,%d", Ptr(), id, hookPostponed, connPostponedByHook);
    audioDeviceId.clear();
    bool report = mediaReady && !hookPostponed;
    ResumeAfterHook(false);
    if (report) HookEvent("hook_device_denied", "Access denied to hook device");
}

void SignalingCall::HookDeviceNotFound()
{
    Log("%x/%i:SignalingCall::HookDeviceNotFound postponed=%d,%d", Ptr(), id, hookPostponed, connPostponedByHook);
    audioDeviceId.clear();
    bool report = mediaReady && !hookPostponed;
    ResumeAfterHook(false);
    if (report) HookEvent("hook_device_not_found", "Hook device not found");
}

void SignalingCall::MediaConnectResult(IMedia* m, const char* error)
{
    if (m == media2 && m) {
        connecting &= ~2u;
        Log("%x/%i:SignalingCall::MediaConnectResult video error=%s", Ptr(), id, Text(error));
        if (!error) {
            // The video device channel runs at the agreed coder once the
            // video is up.
            if (!videoChannel && videoIo && !deleting) CreateVideoChannel();
            if (videoChannel) {
                videoChannel->Initialize(nullptr, confIdText, (int)videoCoder, 0, false);
                videoChannel->Open();
            }
            return;
        }
        if (deleting) return;
        // A video that cannot connect goes; the call stays with audio.
        DropVideo();
        if (signaling->user) {
            int off;
            const char* shown = NumberShown(&off);
            std::string sip = SipShown();
            SignalingCallFlags flags{};
            flags.bytes[1] = flags.bytes[2] = flags.bytes[3] = flags.bytes[4] = 1;
            signaling->user->ReportCallConnected(confIdText, false, shown, off, sip.empty() ? nullptr : sip.c_str(),
                                                 party.Dn(), nullptr, nullptr, flags);
        }
        return;
    }
    if (m != media) return;
    connecting &= ~1u;
    Log("%x/%i:SignalingCall::MediaConnectResult error=%s", Ptr(), id, Text(error));
    if (error) {
        if (SignalingCall* old = reconnectedCall) {
            // A new call that could not connect: the old call tries again
            // or waits for the peer's next call.
            old->reconnectingCall = nullptr;
            reconnectedCall = nullptr;
            if (remoteCallId || old->remoteCallId) {
                Log("%x/%i:SignalingCall::MediaConnectResult restart reconnecting call", Ptr(), id);
                old->RetryReconnect();
            }
            else Log("%x/%i:SignalingCall::MediaConnectResult wait for new reconnecting call", Ptr(), id);
            cause = CAUSE_ELSEWHERE;
            suppressMonitors = true;
            SendRel();
            return;
        }
        if (registration) ClearCall(CAUSE_MEDIA_FAILED);
        return;
    }
    if (!connectTime) connectTime = time_ms_now() / 1000;
    // The device channel moves audio only once the media is up: at the
    // negotiated coder, in 20 ms frames.
    if (audioChannel && audioIo && registration) {
        audioIo->InitializeChannel(static_cast<IAudioIoChannel*>(audioChannel), audioCoder, false, 20);
        audioChannel->Open();
        MixAudio();
    }
    if (!mediaConnected) {
        mediaConnected = true;
        if (!dtmfQueue.empty()) StartTimer(T3, CALL_DTMF_FIRST_MS);
        StartTimer(T4, CALL_WAITING_TONE_MS);
        if (signaling->service->config->test && !reconnectedCall) StartTimer(T11, CALL_TEST_CLOSE_MS);
    }
    numAudioPackets = 0;
    lastAudioPackets = 0;
    lastWatchdogPackets = 0;
    stallCount = 0;
    watchdogRecounts = false;
    silentIntoHold = false;
    if (state == CS_CONNECTED || state == (CS_INCOMING | CS_CONNECTED)) StartTimer(T7, CALL_WATCHDOG_FIRST_MS);
    if (SignalingCall* old = reconnectedCall) {
        // The peer released the old call before this one's sound came, and
        // its end was said and reported already (it waits only for its
        // deletion): an ended call is not brought back, and this call goes
        // as quietly as it lived.
        if ((old->state & 0xf) == CS_IDLE && !old->endSaidAfterTone) old->EndHiddenNewCall();
        else Handover();
        return;
    }
    // Its sound after it took the call over on the peer's release of the
    // old one: the person's call goes on, it is no call connected anew.
    if (tookOverEarly) {
        tookOverEarly = false;
        return;
    }
    if (signaling->user) {
        int off;
        const char* shown = NumberShown(&off);
        std::string sip = SipShown();
        SignalingCallFlags flags{};
        flags.bytes[1] = flags.bytes[2] = flags.bytes[3] = flags.bytes[4] = 1;
        signaling->user->ReportCallConnected(confIdText, true, shown, off, sip.empty() ? nullptr : sip.c_str(),
                                             party.Dn(), nullptr, nullptr, flags);
    }
}

void SignalingCall::MediaRtpRecvResult(IMedia* m, const uint8* payload, unsigned length, uint32 timestamp,
                                       unsigned sequenceDifference, bool marker)
{
    if (m == media2 && m) {
        if (videoDataOff) {
            Log("%x/%i:SignalingCall::MediaRtpRecvResult video packets received again", Ptr(), id);
            videoDataOff = false;
            DataEvent("media_data_on", "video");
        }
        numVideoPackets++;
        if (videoChannel) videoChannel->RtpRecv(payload, length, timestamp, (int)sequenceDifference, marker);
        return;
    }
    if (m != media) return;
    if (!numAudioPackets)
        Log("%x/%i:SignalingCall::MediaRtpRecvResult(%u) mediaType=%s audioIoChannel=%x videoIoChannel=%x rtptp=%x",
            Ptr(), id, length, "audio", (unsigned)(uintptr_t)audioChannel, (unsigned)(uintptr_t)videoChannel,
            (unsigned)(uintptr_t)rtptp);
    if (audioDataOff) {
        Log("%x/%i:SignalingCall::MediaRtpRecvResult audio packets received again", Ptr(), id);
        audioDataOff = false;
        DataEvent("media_data_on", "audio");
    }
    numAudioPackets++;
    lastAudioPacketMs = SignalingNowMs(signaling);
    if (audioChannel) audioChannel->RtpRecv(payload, length, timestamp, (int)sequenceDifference, marker);
    else if (rtptp) rtptp->RTPTPRecv(payload, length);
}

// The last but one argument names the media type: 0 audio, 1 and 2 video.
void SignalingCall::MediaIoRtpSend(const uint8* payload, unsigned length, uint32 timestamp, int a, int b)
{
    if (a == MEDIA_TYPE_AUDIO) {
        if (media && mediaConnected) media->RtpSend(payload, length, timestamp, (unsigned)a, false);
    }
    else if ((a == MEDIA_TYPE_VIDEO || a == MEDIA_TYPE_VIDEO2) && media2)
        media2->EndpointSend(payload, length, timestamp, (uint32)a, (uint32)b);
}

// Packets the video channel relays unchanged.
void SignalingCall::MediaIoRtpForward(const uint8* payload, unsigned length, uint32 timestamp, int a, int b)
{
    if (media2) media2->RtpSend(payload, length, timestamp, (unsigned)a, b != 0);
}

void SignalingCall::MediaIoRtcpSend(const uint8* data, int type)
{
    IMedia* session = nullptr;
    if (type == MEDIA_TYPE_AUDIO) session = media;
    else if (type == MEDIA_TYPE_VIDEO || type == MEDIA_TYPE_VIDEO2) session = media2;
    if (session) session->RtcpSend(data);
}

void SignalingCall::MediaIoSendFIR()
{
    Log("%x/%i:SignalingCall::MediaIoSendFIR media2=%p", Ptr(), id, (void*)media2);
    if (media2) media2->SendFullIntraRequestAll();
}

void SignalingCall::MediaEventReceived(IMedia* m, uint32 type, void* data)
{
    if (type == CHANNEL_MEDIA_STATISTICS) {
        ChannelMediaStatistics* st = static_cast<ChannelMediaStatistics*>(data);
        if (m == media) stats[st->xmit ? 1 : 0] = *st;
        delete st;
    }
    else if (type == CHANNEL_MEDIA_WARNING) {
        ChannelMediaError* e = static_cast<ChannelMediaError*>(data);
        Log("%x/%i:SignalingCall::MediaEventReceived CHANNEL_MEDIA_WARNING code=%d error=%s conf=%s (%s)", Ptr(), id,
            (int)e->code, Text(e->errorText), confIdText, Text(e->src));
        MediaEvent("media_warning", "warningText", m, e);
        // A comfort-noise packet: silence, not a lost media path.
        if (m == media && e->code == MEDIA_ERROR_COMFORT_NOISE) {
            StartTimer(T7, CALL_WATCHDOG_MS);
            stallCount = 0;
        }
        delete e;
    }
    else if (type == CHANNEL_MEDIA_ERROR) {
        ChannelMediaError* e = static_cast<ChannelMediaError*>(data);
        Log("%x/%i:SignalingCall::MediaEventReceived CHANNEL_MEDIA_ERROR code=%x(%x) error=%s conf=%s (%s) "
            "remoteCallId=%d reconnectedCall=%p",
            Ptr(), id, (unsigned)e->code, (unsigned)e->code, Text(e->errorText), confIdText, Text(e->src),
            (int)remoteCallId, (void*)reconnectedCall);
        MediaEvent("media_error", "errorText", m, e);
        if (m == media && e->code == MEDIA_ERROR_AUDIO_LOSS) {
            // Within a loss window of the audio's return the loss is the
            // silence that was over already, not a path that loses now.
            if (soundBackMs && SignalingNowMs(signaling) - soundBackMs < CALL_LOSS_WINDOW_MS)
                Log("%x/%i:SignalingCall::MediaEventReceived loss of the silence before the audio came back", Ptr(),
                    id);
            else {
                audioLossy = true;
                ReconnectNeeded(e);
            }
        }
        else if (SignalingCall* old = reconnectedCall) {
            // A new call that fails gives up replacing the old one.
            old->reconnectingCall = nullptr;
            reconnectedCall = nullptr;
            if (remoteCallId || old->remoteCallId) old->RetryReconnect();
            else {
                Log("%x/%i:SignalingCall::MediaEventReceived remoteCallId=%d", Ptr(), id, (int)remoteCallId);
                old->sigProgressSent = false;
            }
            cause = CAUSE_ELSEWHERE;
            suppressMonitors = true;
            delete e;
            SendRel();
            return;
        }
        else if (registration && signaling->user)
            signaling->user->SendEvent(e->code, e->errorText, e->src);
        delete e;
    }
    else if (videoChannel)
        videoChannel->EventRecv((int)type, data);
}

// More than 55 % of the audio lost: the call reconnects.
void SignalingCall::ReconnectNeeded(ChannelMediaError* error)
{
    Log("%x/%i:SignalingCall::MediaEventReceived FAULT_CODE_RTP_RECONNECT_NEEDED start new call registration=%p(%d,%d) "
        "remoteCallId=%d reconnectInitRecv=%d(%d) sigProgressSent=%d",
        Ptr(), id, (void*)registration, registration ? registration->IsUp() : 0,
        registration ? registration->IsRegistered() : 0, (int)remoteCallId, reconnectInitRecv, reconnectSetupRecv,
        sigProgressSent);
    if (!registration) {
        Log("%x/%i:SignalingCall::MediaEventReceived FAULT_CODE_RTP_RECONNECT_NEEDED no registration available", Ptr(),
            id);
        return;
    }
    if (remoteCallId) {
        if (!TimerRunning(T10)) StartTimer(T10, 0);
        CreateReconnectCall();
        if (!reconnectedCall && !reconnectingCall && signaling->user)
            signaling->user->SendEvent(error->code, error->errorText, error->src);
        return;
    }
    if ((reconnectInitRecv || reconnectSetupRecv) && registration->IsRegistered() && !sigProgressSent) {
        if (reconnectedCall) {
            cause = CAUSE_ELSEWHERE;
            suppressMonitors = true;
            SendRel();
            return;
        }
        if (!TimerRunning(T10)) StartTimer(T10, 0);
        RequestReconnect();
    }
}

// Asks the PBX to have the peer set up a new call. The wait is bounded from
// here on: a PBX that lost the call (it restarted) never answers, and the
// call must not go on playing the connection-lost tone for ever.
void SignalingCall::RequestReconnect()
{
    SignalingMessage m(id, "progress");
    uint16 cau = m.Object(m.Sig(), "cau");
    m.Int(cau, "num", CAUSE_RECONNECT);
    registration->Send(&m, (unsigned)id);
    sigProgressSent = true;
    BoundReconnect();
}

// Every 5 s of a connected call the PBX learns what the media sessions saw.
void SignalingCall::StatisticsReport()
{
    StartTimer(T2, 5000);
    // Out of the list, the id is another call's at the PBX; released here
    // (a new call on it refused), the PBX has let go of it or will.
    if (!registration || OutOfTheList() || registration->HeldBack(id)) return;
    SignalingMessage m(id, "facility");
    uint16 fty = m.Array(m.Sig(), "fty");
    uint16 o = m.Object(fty, nullptr);
    m.String(o, "type", "media_info");
    for (int i = 0; i < 2; i++) {
        uint16 part = m.Object(o, i == 0 ? "receive" : "transmit");
        if (audioCoder) m.String(part, "audio", coder_name(audioCoder));
        m.Bool(part, "srtp", true);
        m.Unsigned(part, "loss", stats[i].loss);
        m.Unsigned(part, "jitter", stats[i].jitter);
        m.Unsigned(part, "roundTrip", stats[i].roundTrip);
        if (videoCoder && coder_name(videoCoder)) m.String(part, "video", coder_name(videoCoder));
    }
    registration->Send(&m, (unsigned)id);
    // Media that flowed and stopped since the last tick is reported once;
    // its return is reported when the next packet arrives.
    if (!videoDataOff && numVideoPackets && numVideoPackets == lastVideoPackets) {
        Log("%x/%i:SignalingCall::TimerOnTimeout no video packets received", Ptr(), id);
        videoDataOff = true;
        DataEvent("media_data_off", "video");
    }
    if (!audioDataOff && numAudioPackets && numAudioPackets == lastAudioPackets) {
        Log("%x/%i:SignalingCall::TimerOnTimeout no audio packets received", Ptr(), id);
        audioDataOff = true;
        DataEvent("media_data_off", "audio");
    }
    lastVideoPackets = numVideoPackets;
    lastAudioPackets = numAudioPackets;
}

uint32 SignalingCall::AvailableAudioCoder(uint32 index)
{
    return signaling_audio_coder(ownerKey, index);
}

uint32 SignalingCall::AvailableVideoCoder(uint32 index)
{
    return signaling_video_coder(ownerKey, index);
}

uint32 SignalingCall::NumVideoCoders()
{
    return signaling_num_video_coders(ownerKey);
}

// ---------------------------------------------------------------- media descriptions

void SignalingCall::AdoptPayloadTypes(const MediaConfig* remote, MediaConfig* local)
{
    if (!remote || !local) return;
    for (const Codec* r = remote->codecs.front(); r; r = r->goNext())
        for (Codec* l = local->codecs.front(); l; l = l->goNext())
            if (l->coder == r->coder && r->coder != CODER_DTMF && r->pt) l->pt = r->pt;
}

// A re-offer the peer asked for carries fresh ICE credentials; the
// session learns them too.
void SignalingCall::NewIceCredentials(IMedia* session, MediaConfig* local)
{
    if (!local || !local->ice) return;
    char usr[ICE_UFRAG_LENGTH + 1] = {};
    char pwd[ICE_PWD_LENGTH + 1] = {};
    ice_random_chars(usr, ICE_UFRAG_LENGTH);
    ice_random_chars(pwd, ICE_PWD_LENGTH);
    media_free(local->ice->usr);
    local->ice->usr = media_strdup(usr);
    media_free(local->ice->pwd);
    local->ice->pwd = media_strdup(pwd);
    if (session) session->RewriteIceCredentials(usr, pwd);
}

void SignalingCall::SendLocalMedia(SignalingMessage* m, uint16 sig)
{
    Log("%x/%i:SignalingCall::SendLocalMedia() localAudioConfig=%x remoteAudioConfig=%x localVideoConfig=%x "
        "remoteVideoConfig=%x remoteMediaCmd=%s audioCoder=%d videoCoder=%d",
        Ptr(), id, (unsigned)(uintptr_t)localAudioConfig, (unsigned)(uintptr_t)remoteAudioConfig,
        (unsigned)(uintptr_t)localVideoConfig, (unsigned)(uintptr_t)remoteVideoConfig, media_cmd_name(remoteMediaCmd),
        (int)audioCoder, (int)videoCoder);
    ChannelsWrite w;
    w.audio = localAudioConfig;
    w.video = localVideoConfig;
    w.localDtmfPt = localDtmfPt;
    if (remoteMediaCmd == MEDIA_CMD_NONE || remoteMediaCmd == MEDIA_CMD_REQUEST) {
        m->String(sig, "channels_cmd", "PROPOSAL");
        audioCoder = 0;
        videoCoder = 0;
        selectSent = false;
        w.allAudio = true;
        w.allVideo = true;
    }
    else if (remoteMediaCmd == MEDIA_CMD_PROPOSAL) {
        m->String(sig, "channels_cmd", "SELECT");
        if (remoteAudioConfig && localAudioConfig) audioCoder = SelectCoder(remoteAudioConfig, localAudioConfig);
        if (remoteVideoConfig && localVideoConfig) videoCoder = SelectCoder(remoteVideoConfig, localVideoConfig);
        // The answer carries the proposer's payload types, also when our
        // session was made only after the proposal arrived.
        AdoptPayloadTypes(remoteAudioConfig, localAudioConfig);
        AdoptPayloadTypes(remoteVideoConfig, localVideoConfig);
        if (!rccConnect) selectSent = true;
        w.allAudio = false;
        w.allVideo = false;
        w.audioCoder = audioCoder;
        w.videoCoder = videoCoder;
        if (remoteAudioConfig && remoteAudioConfig->dtmfPt) w.peerDtmfPt = remoteAudioConfig->dtmfPt;
    }
    else {
        w.allAudio = false;
        w.allVideo = false;
        w.audioCoder = audioCoder;
        w.videoCoder = videoCoder;
    }
    w.audioIce = localAudioConfig && localAudioConfig->ice && (w.allAudio || audioCoder) &&
                 (!remoteAudioConfig || remoteAudioConfig->ice);
    w.videoIce = localVideoConfig && localVideoConfig->ice && (w.allVideo || videoCoder) &&
                 (!remoteVideoConfig || remoteVideoConfig->ice);
    // A proposal carries every local codec; an answer only the chosen one.
    if (!localAudioConfig) w.audio = nullptr;
    // An answer without a chosen video coder carries no video.
    if (!w.allVideo && !videoCoder) w.video = nullptr;
    WriteChannels(m, sig, w);
    if (remoteAudioConfig && media) {
        connecting |= 1;
        MediaConfig* remote = remoteAudioConfig;
        remoteAudioConfig = nullptr;
        media->Connect(remote, 1, 0);
    }
    if (remoteVideoConfig && media2 && videoCoder) {
        connecting |= 2;
        MediaConfig* remote = remoteVideoConfig;
        remoteVideoConfig = nullptr;
        media2->Connect(remote, 1, 0);
    }
    remoteMediaCmd = MEDIA_CMD_NONE;
}

void SignalingCall::RecvRemoteMedia(json_io* msg, uint16 sig)
{
    uint32 previous = remoteMediaCmd;
    remoteMediaCmd = media_cmd_from_name(msg->get_string(sig, "channels_cmd"));
    if (FindFacility(msg, sig, "media_info") != 0xffff) {
        remoteMediaCmd = previous;
        return;
    }
    MediaConfig* audio = new MediaConfig;
    MediaConfig* video = new MediaConfig;
    ChannelsRead info;
    if (ReadChannels(msg, sig, audio, video, &info)) {
        delete remoteAudioConfig;
        remoteAudioConfig = audio;
        audio = nullptr;
        delete remoteVideoConfig;
        remoteVideoConfig = video;
        video = nullptr;
        if (remoteMediaCmd == MEDIA_CMD_SELECT && remoteVideoConfig->codecs.front())
            videoCoder = remoteVideoConfig->codecs.front()->coder;
        if (localVideoConfig && remoteMediaCmd == MEDIA_CMD_PROPOSAL) {
            for (Codec* r = remoteVideoConfig->codecs.front(); r; r = r->goNext())
                for (Codec* l = localVideoConfig->codecs.front(); l; l = l->goNext())
                    if (l->coder == r->coder) l->pt = r->pt;
        }
        if (info.dtmf) {
            dtmfPt = info.dtmfPt;
            if (remoteMediaCmd == MEDIA_CMD_PROPOSAL) localDtmfPt = info.dtmfPt;
            remoteAudioConfig->dtmfPt = dtmfPt;
            remoteAudioConfig->dtmfRecvPt = localDtmfPt;
        }
        if (remoteMediaCmd == MEDIA_CMD_SELECT) {
            Codec* first = remoteAudioConfig->codecs.front();
            while (first && first->coder == CODER_DTMF) first = first->goNext();
            if (first) audioCoder = first->coder;
        }
        // The proposer's payload types win for the coders both have.
        if (localAudioConfig && remoteMediaCmd == MEDIA_CMD_PROPOSAL) {
            for (Codec* r = remoteAudioConfig->codecs.front(); r; r = r->goNext())
                for (Codec* l = localAudioConfig->codecs.front(); l; l = l->goNext())
                    if (l->coder == r->coder && r->coder != CODER_DTMF) l->pt = r->pt;
        }
    }
    delete audio;
    delete video;
    if (remoteAudioConfig && remoteAudioConfig->codecs.empty()) {
        delete remoteAudioConfig;
        remoteAudioConfig = nullptr;
    }
    if (remoteVideoConfig && remoteVideoConfig->codecs.empty()) {
        delete remoteVideoConfig;
        remoteVideoConfig = nullptr;
    }
    mediaClosed = false;
    selectSent = false;
    switch (remoteMediaCmd) {
    case MEDIA_CMD_NONE:
        if (remoteAudioConfig) remoteMediaCmd = MEDIA_CMD_SELECT;
        break;
    case MEDIA_CMD_REQUEST:
        if (audioIo && !audioChannel) audioChannel = audioIo->CreateChannel(this);
        if (!media) InitializeMedia();
        else if (localAudioConfig) NewIceCredentials(media, localAudioConfig);
        else
            Log("%x/%i:SignalingCall::RecvRemoteMedia localAudioConfig not set. Audio being initialized media:%x", Ptr(),
                id, (unsigned)(uintptr_t)media);
        if (videoIo && videoAllowed && !videoDisabled) {
            CreateVideoChannel();
            if (remoteVideoConfig) StartVideoDevice();
            if (!media2) InitializeMedia(true);
            else if (localVideoConfig) NewIceCredentials(media2, localVideoConfig);
            else
                Log("%x/%i:SignalingCall::RecvRemoteMedia localVideoConfig not set. Video being initialized media2:%x",
                    Ptr(), id, (unsigned)(uintptr_t)media2);
        }
        if ((state & CS_INCOMING) && (state & 0xf) <= CS_ALERT) selectProposalByConn = true;
        MediaInitialized();
        return;
    case MEDIA_CMD_CLOSE:
        ReleaseAudioChannel();
        CloseVideoChannel();
        audioCoder = 0;
        videoCoder = 0;
        connReceived = false;
        // After a close no media flows until new keys are agreed.
        if (media && localAudioConfig) media->ClearSrtpSessions();
        if (media2 && localVideoConfig) media2->ClearSrtpSessions();
        mediaClosed = true;
        break;
    case MEDIA_CMD_SELECT:
    case MEDIA_CMD_PROPOSAL:
        if (!remoteAudioConfig) remoteMediaCmd = MEDIA_CMD_NONE;
        else if (audioIo && !audioChannel) audioChannel = audioIo->CreateChannel(this);
        break;
    default:
        delete remoteAudioConfig;
        remoteAudioConfig = nullptr;
        delete remoteVideoConfig;
        remoteVideoConfig = nullptr;
        break;
    }
    Log("%x/%i:SignalingCall::RecvRemoteMedia() local=%x remote=%x localVideo=%x remoteVideo=%x cmd=%s video=%d,%d "
        "media2=%p",
        Ptr(), id, (unsigned)(uintptr_t)localAudioConfig, (unsigned)(uintptr_t)remoteAudioConfig,
        (unsigned)(uintptr_t)localVideoConfig, (unsigned)(uintptr_t)remoteVideoConfig, media_cmd_name(remoteMediaCmd),
        (int)videoAllowed, (int)videoDisabled, (void*)media2);
    if (!localAudioConfig || remoteMediaCmd == MEDIA_CMD_NONE) return;
    if ((state & CS_INCOMING) && (state & 0xf) <= CS_ALERT) {
        Log("%x/%i:SignalingCall::RecvRemoteMedia() incoming call receiving command before connect state=%x", Ptr(),
            id, state);
        selectProposalByConn = true;
        return;
    }
    if (remoteMediaCmd == MEDIA_CMD_SELECT) {
        if (remoteAudioConfig && media) {
            connecting |= 1;
            MediaConfig* remote = remoteAudioConfig;
            remoteAudioConfig = nullptr;
            uint32 role = remote->ice && remote->ice->setupRole == SETUP_ROLE_PASSIVE ? 2 : 0;
            media->Connect(remote, 0, role);
        }
        if (media2 && remoteVideoConfig && localVideoConfig) {
            connecting |= 2;
            MediaConfig* remote = remoteVideoConfig;
            remoteVideoConfig = nullptr;
            uint32 role = remote->ice && remote->ice->setupRole == SETUP_ROLE_PASSIVE ? 2 : 0;
            media2->Connect(remote, 0, role);
        }
        else if (media2) DropVideo();   // the peer took no video
        remoteMediaCmd = MEDIA_CMD_NONE;
        return;
    }
    if (remoteMediaCmd == MEDIA_CMD_PROPOSAL && !videoDisabled && remoteVideoConfig && !media2) {
        // The answer waits for the video session the proposal asks for
        // (the message opens it, with the camera).
        return;
    }
    if (remoteMediaCmd == MEDIA_CMD_PROPOSAL && !remoteVideoConfig && media2) DropVideo();
    if (remoteMediaCmd == MEDIA_CMD_PROPOSAL) {
        if (initializing) return;
        SendChannels();
    }
}

// ---------------------------------------------------------------- sending

void SignalingCall::SendSetup()
{
    Log("%x/%i:SignalingCall::SendSetup()", Ptr(), id);
    SignalingMessage m(id, "setup");
    uint16 sig = m.Sig();
    if (signaling->clir) {
        uint16 cg = m.Object(sig, "cg");
        m.String(cg, "flags", "R");
    }
    uint16 cd = m.Object(sig, "cd");
    m.String(cd, "num", party.Num());
    m.String(cd, "sip", party.Sip());
    m.Int(sig, "channel", -1);
    if (complete) m.Bool(sig, "complete", true);
    SendLocalMedia(&m, sig);
    uint16 fty = m.Array(sig, "fty");
    uint16 vc = m.Object(fty, nullptr);
    m.String(vc, "type", "video_capabilities");
    m.Bool(vc, "multivideo", true);
    if (ctSetupId) {
        uint16 cs = m.Object(fty, nullptr);
        m.String(cs, "type", "ct_setup");
        m.Int(cs, "id", ctSetupId);
    }
    if (SignalingCall* old = reconnectedCall) {
        uint16 rs = m.Object(fty, nullptr);
        m.String(rs, "type", "reconnect_setup");
        m.String(rs, "sip", old->hasReconnectSip ? old->reconnectSip.c_str() : nullptr);
        m.String(rs, "hw", old->reconnectHw.c_str());
        m.Int(rs, "id", old->remoteCallId);
    }
    uint16 ri = m.Object(fty, nullptr);
    m.String(ri, "type", "reconnect_init");
    m.String(sig, "confId", confIdText);
    m.String(sig, "sourceInfo", (std::string(SIGNALING_PRODUCT) + " " + SIGNALING_BUILD).c_str());
    if ((!party.Num() || !*party.Num()) && (!party.Sip() || !*party.Sip())) PlayTone(TONE_DIALING);
    ChangeState(CS_SETUP);
    if (!reconnectedCall) ToMonitorsXmit("setup", m.Json(), sig);
    if (registration) registration->Send(&m, (unsigned)id);
    if (reconnectedCall) StartTimer(T8, CALL_RECONNECT_ANSWER_MS);
}

void SignalingCall::SendAlert()
{
    Log("%x/%i:SignalingCall::SendAlert() state=%x callWaiting=%u", Ptr(), id, state, callWaiting);
    SignalingMessage m(id, "alert");
    const char* item = nullptr;
    if (state & CS_INCOMING) {
        if (callWaiting && !(state & CS_CALL_WAITING)) {
            item = "call_waiting";
            ChangeState((state & 0xff00 & ~0xf) | CS_CALL_WAITING | CS_INCOMING | CS_ALERT);
        }
        else if ((state & CS_CALL_WAITING) && !callWaiting) {
            item = "co_alerting";
            ChangeState((uint16)((state & ~CS_CALL_WAITING & ~0xf) | CS_ALERT));
        }
        else if (registration && registration->dnd) item = "call_waiting";
        else ChangeState((uint16)((state & ~0xf) | CS_ALERT));
    }
    if (item) {
        uint16 fty = m.Array(m.Sig(), "fty");
        uint16 o = m.Object(fty, nullptr);
        m.String(o, "type", item);
    }
    if (!reconnectedCall) ToMonitorsXmit("alert", m.Json(), m.Sig());
    if (registration) registration->Send(&m, (unsigned)id);
}

void SignalingCall::SendConn()
{
    // A hold that came while the answer waited is kept: the call is
    // answered held, not taken out of the hold behind the person's back.
    ChangeState((uint16)(CS_INCOMING | CS_CONNECTED | (state & (CS_HOLD | CS_REMOTE_HOLD))));
    if (!localAudioConfig) {
        connPostponed = true;
        return;
    }
    Log("%x/%i:SignalingCall::SendConn() localAudioConfig=%x", Ptr(), id, (unsigned)(uintptr_t)localAudioConfig);
    SignalingMessage m(id, "conn");
    SendLocalMedia(&m, m.Sig());
    if (reconnectInitRecv || reconnectSetupRecv) {
        uint16 fty = m.Array(m.Sig(), "fty");
        uint16 o = m.Object(fty, nullptr);
        m.String(o, "type", "reconnect_info");
        m.Int(o, "id", reconnectId);
        if (registration) m.String(o, "hw", registration->Hw());
        reconnectInfoSent = true;
    }
    if (registration) registration->Send(&m, (unsigned)id);
    if (!deleting && !reconnectedCall) ToMonitorsXmit("conn", m.Json(), m.Sig());
    if (!deleting && !audioDeviceId.empty()) HookSend(HOOK_CALL_ACTIVE);
    connPostponed = false;
    // Held before the answer went out: now that the PBX knows of the
    // answer it hears of the hold, and the far side is held.
    if (holdUnsent && (state & CS_HOLD) && !deleting && !OutOfTheList()) {
        holdUnsent = false;
        SendFacility("remote_hold");
        HookSend(HOOK_HELD);
    }
}

void SignalingCall::SendChannels()
{
    Log("%x/%i:SignalingCall::SendChannels() localAudioConfig=%x", Ptr(), id, (unsigned)(uintptr_t)localAudioConfig);
    SignalingMessage m(id, "channels");
    SendLocalMedia(&m, m.Sig());
    if (!reconnectedCall) ToMonitorsXmit("channels", m.Json(), m.Sig());
    if (registration) registration->Send(&m, (unsigned)id);
}

void SignalingCall::SendRel()
{
    // Taken out of the list for a new call on its id, the call has no id at
    // the PBX any more (it gave it to that call): its end goes without a
    // message, which would end that call or the next one on the id. So for
    // a call carried on whose id the PBX let go or never knew (it outlived
    // the link): the PBX may have given the id to another new call of ours
    // already, or give it one while the message is on its way.
    const bool idGivenAway = (callNotInBtree && OutOfTheList()) || (carriedOn && carryOverOwed);
    SignalingMessage m(id, "rel");
    if (cause) {
        uint16 cau = m.Object(m.Sig(), "cau");
        m.Int(cau, "num", cause);
    }
    ChangeState(CS_IDLE);
    if (!suppressMonitors) ToMonitorsXmit("rel", m.Json(), m.Sig());
    if (registration && !idGivenAway && registration->Send(&m, (unsigned)id)) registration->ReleasedHere(id);
    Delete();
}

void SignalingCall::SendFacility(const char* ftyType, const char* monitorEvent, bool toPbx)
{
    SignalingMessage m(id, "facility");
    // The monitors see the bare facility message under their own name.
    if (monitorEvent) ToMonitorsXmit(monitorEvent, m.Json(), m.Sig());
    uint16 fty = m.Array(m.Sig(), "fty");
    uint16 o = m.Object(fty, nullptr);
    m.String(o, "type", ftyType);
    if (registration && toPbx) registration->Send(&m, (unsigned)id);
}

bool SignalingCall::OutOfTheList() const
{
    return registration && !deleting && registration->FindCall(id) != this;
}

bool SignalingCall::ConnUnsent() const
{
    return (state & CS_INCOMING) && (state & 0xf) < CS_CONNECTED && (connPostponed || connPostponedByHook);
}

bool SignalingCall::WaitsHere() const
{
    return (state & (CS_CALL_WAITING | CS_INCOMING)) == (CS_CALL_WAITING | CS_INCOMING) && (state & 0xf) < CS_CONNECTED;
}

bool SignalingCall::SamePartyAs(const char* num, const char* sip) const
{
    // One name alike is not enough where the other differs: a third party
    // may share the peer's number (another SIP name) or the reverse.
    bool numBoth = num && party.Num(), sipBoth = sip && party.Sip();
    bool numSame = numBoth && !strcmp(num, party.Num()), sipSame = sipBoth && !strcmp(sip, party.Sip());
    return (numSame || sipSame) && numSame == numBoth && sipSame == sipBoth;
}

void SignalingCall::SendUserInfo(int pd, const char* text)
{
    SignalingMessage m(id, "user_info");
    if (pd) m.Int(m.Sig(), "pd", pd);
    m.String(m.Sig(), "uui", text);
    ToMonitorsXmit("user_info", m.Json(), m.Sig());
    if (registration) registration->Send(&m, (unsigned)id);
}

// A facility with one item that names a party object.
static void SendPartyFacility(SignalingCall* call, const char* type, const char* reason, const char* object,
                              const char* number, const char* sip, bool always, const char* monitorEvent = nullptr)
{
    SignalingMessage m(call->id, "facility");
    if (monitorEvent) call->ToMonitorsXmit(monitorEvent, m.Json(), m.Sig());
    uint16 fty = m.Array(m.Sig(), "fty");
    uint16 o = m.Object(fty, nullptr);
    m.String(o, "type", type);
    if (reason) m.String(o, "reason", reason);
    if (always || number || sip) {
        uint16 p = m.Object(o, object);
        m.String(p, "num", number);
        m.String(p, "sip", sip);
    }
    if (call->registration) call->registration->Send(&m, (unsigned)call->id);
}

void SignalingCall::SendTransfer(const char* number, const char* sip)
{
    SendPartyFacility(this, "ct_initiate", nullptr, "dst", number, sip, true);
}

void SignalingCall::SendReroute(const char* number, const char* sip)
{
    SendPartyFacility(this, "diversion_callreroute", "CFU", "called", number, sip, true);
}

void SignalingCall::SendPark(const char* number, const char* sip)
{
    SendPartyFacility(this, "cp_park", nullptr, "parked_to", number, sip, false, "facility_park");
}

void SignalingCall::Hold()
{
    if (state & CS_HOLD) return;
    ChangeState(state | CS_HOLD);
    // Out of the list, the call's id is no longer its own at the PBX (a new
    // call that carries it over has it there, or nobody): the hold is the
    // person's for now, and the call that takes this one over tells the
    // PBX. Answered, its "conn" not out yet: the PBX knows the call as
    // ringing here, and hears of the hold after the "conn" (SendConn).
    // Held again before a retrieve reached the PBX: the PBX still has the
    // first hold.
    const bool unheard = OutOfTheList() || ConnUnsent();
    holdUnsent = unheard && !retrieveUnsent;
    retrieveUnsent = false;
    SendFacility("remote_hold", "facility_hold", !unheard);
    if (signaling->user) signaling->user->ReportCallHold(confIdText);
    // The video channel stays for the retrieve; the camera stops when no
    // other call may still use it.
    heldVideoCoder = videoCoder;
    heldVideoDeviceId = videoDeviceId;
    HookSend(HOOK_HELD);
    if (registration && registration->calls.size() <= 1 && videoIo && !videoDeviceId.empty()) ReleaseVideoDevice();
}

void SignalingCall::Retrieve()
{
    if (!(state & CS_HOLD)) return;
    ChangeState((uint16)(state & ~CS_HOLD));
    // A hold the PBX never heard of is taken back as quietly; one it heard
    // of, out of the list, is taken back by the call that takes this over,
    // as is one taken back while the call is being carried over (the PBX
    // may have restarted and know the old id no more).
    bool toPbx = !holdUnsent && !OutOfTheList();
    SendFacility("remote_retrieve", "facility_retrieve", toPbx);
    retrieveUnsent = !holdUnsent && (!toPbx || reconnectingCall || reconnectAwaited || carryOverAsked);
    holdUnsent = false;
    if (signaling->user) signaling->user->ReportCallRetrieve(confIdText);
    // The audio I/O's mute is shared by the calls: another call may have
    // changed it while this one was held.
    if (audioIo) {
        audioIo->SetMute(muted, false);
        if (!audioChannel) audioChannel = audioIo->CreateChannel(this);
        if (audioDeviceId.empty()) AudioDeviceLookup(true);
        HookSend(HOOK_RETRIEVE);
        HookSend(HOOK_CALL_ACTIVE);
    }
    // A call that sent video at hold takes its camera back.
    if (!heldVideoDeviceId.empty() && videoIo && heldVideoCoder) {
        CreateVideoChannel();
        if (!signaling->videoSuppressed && videoDeviceId.empty()) {
            videoDeviceId = heldVideoDeviceId;
            videoIo->StartVideoDevice(this, this, videoDeviceId.c_str(), 1280, 720, VIDEO_MODE_RECORD);
        }
    }
    heldVideoDeviceId.clear();
    heldVideoCoder = 0;
}

// ---------------------------------------------------------------- DTMF

void SignalingCall::SendDTMF(const char* digits, bool feedback)
{
    if (!digits) return;
    if (dtmfQueue.empty() && mediaConnected) {
        DTMF(digits, feedback);
        return;
    }
    dtmfQueue.push_back(QueuedDTMF{ digits, feedback });
}

void SignalingCall::DTMF(const char* digits, bool feedback)
{
    Log("SignalingCall::DTMF (%s) feedback=%d", Text(digits), feedback);
    if (!digits) return;
    if (dtmfPt && media)
        for (const char* p = digits; *p; p++)
            if (dtmf_event_from_char(*p) >= 0) media->SendDtmf(*p, dtmfPt);
    if (!feedback && dtmfPt) return;
    unsigned flags = feedback ? 0x30 : 0x10;
    std::vector<ToneSegment> segs;
    for (const char* p = digits; *p; p++) {
        ToneSegment seg;
        if (dtmf_tone_segment(*p, &seg)) segs.push_back(seg);
    }
    if (!segs.empty() && audioIo) {
        audioIo->PlayCallTone(static_cast<IAudioIoChannel*>(audioChannel), flags, (unsigned)segs.size(), segs.data());
        signaling->toneCall = this;
        signaling->waitingTone = false;
        // The digits took the device from the call-waiting beep: once they
        // are over, the beep of a call that still waits comes back.
        unsigned ms = 0;
        for (const ToneSegment& seg : segs) ms += seg.on + seg.off;
        StartTimer(T4, ms);
    }
}

void SignalingCall::NextDtmf()
{
    if (dtmfQueue.empty()) return;
    QueuedDTMF q = dtmfQueue.front();
    dtmfQueue.pop_front();
    DTMF(q.digits.c_str(), q.feedback);
    if (!dtmfQueue.empty()) StartTimer(T3, CALL_DTMF_NEXT_MS);
}

void SignalingCall::SendDigits(const char* digits, const char* sip)
{
    StopTone();
    party.SetNum((party.num + (digits ? digits : "")).c_str());
    party.SetSip(sip);
    SendInfo(digits, sip);
}

void SignalingCall::SendInfo(const char* digits, const char* sip)
{
    Log("%x/%i:SignalingCall::SendInfo(%s:%s)", Ptr(), id, Text(digits), Text(sip));
    SignalingMessage m(id, "info");
    uint16 cd = m.Object(m.Sig(), "cd");
    m.String(cd, "num", digits);
    m.String(cd, "sip", sip);
    ToMonitorsXmit("info", m.Json(), m.Sig());
    if (registration) registration->Send(&m, (unsigned)id);
}

std::vector<SignalingCall*> SignalingCall::OthersTalking() const
{
    std::vector<SignalingCall*> talking;
    if (!registration) return talking;
    // A hidden new call follows its old call (it takes the old call's hold
    // over with the call); an old call a new call took out of the list
    // talks as much as a listed one. A call the peer holds talks too: its
    // party would hear another call (and be heard in it) as soon as it is
    // in the device's mix, and the peer's retrieve would join the calls
    // without the person. A call the person answered talks from the
    // answer on, also while its "conn" still waits for the media or the
    // hook device: it talks as soon as that goes out.
    std::vector<SignalingCall*> calls;
    for (auto& kv : registration->calls)
        if (!kv.second->hidden) calls.push_back(kv.second);
    for (SignalingCall* old : registration->OutOfTheList())
        if (old->OutOfTheList()) calls.push_back(old);
    for (SignalingCall* other : calls)
        if (other != this && other != transferOrigin && !other->deleting &&
            ((other->state & ~(CS_INCOMING | CS_REMOTE_HOLD)) == CS_CONNECTED ||
             (other->ConnUnsent() && !(other->state & CS_HOLD))))
            talking.push_back(other);
    return talking;
}

void SignalingCall::HoldOthers()
{
    // Never two talking calls at once.
    for (SignalingCall* other : OthersTalking()) other->Hold();
}

void SignalingCall::Rc(int code)
{
    Log("%x/%i:SignalingCall::Rc() uuid %s rc: %d reg=%x", Ptr(), id, confIdText, code, (unsigned)(uintptr_t)registration);
    switch (code) {
    case 1:
        // The remote call control's answer is the person's answer as any
        // other: for a call offered here and not yet answered only (a
        // "conn" on a held call would take it back into the sound behind
        // the PBX's back), with the ringer stopped, the device started and
        // the call the person talked on held.
        ConnectCall(audioIo, nullptr);
        break;
    case 8:
    case 9:
        if (media) media->SetRecording(code == 8 ? 1 : 0);
        break;
    case 10:
        Retrieve();
        break;
    case 14:
    case 15:
        if (audioIo) {
            muted = code == 15;
            audioIo->SetMute(muted, false);
        }
        break;
    case 46:
    case 47: {
        SignalingMessage m(id, "facility");
        uint16 fty = m.Array(m.Sig(), "fty");
        uint16 o = m.Object(fty, nullptr);
        m.String(o, "type", "video_setup");
        m.String(o, "mode", "sendonly");
        m.Unsigned(o, "bitrate", code == 46 ? 1024000 : 0);
        if (registration) registration->Send(&m, (unsigned)id);
        break;
    }
    case 42:
        AddVideo();
        break;
    case 43:
        RemoveVideo();
        break;
    case 44:
        Log("%x/%i:SignalingCall::Rc(FTY_REMOTE_CONTROL_START_CAMERA)", Ptr(), id);
        StartVideoDevice();
        break;
    case 45:
        Log("%x/%i:SignalingCall::Rc(FTY_REMOTE_CONTROL_STOP_CAMERA)", Ptr(), id);
        if (videoIo && !videoDeviceId.empty()) {
            videoIo->StopDevice(this, videoDeviceId.c_str());
            videoDeviceId.clear();
        }
        break;
    case 48:
        Log("SignalingCall::Rc(FTY_REMOTE_CONTROL_ALLOW_VIDEO) videoIo=%x videoIoChannel=%x videoCoder=%u media2=%x "
            "initializing=%x connecting=%x videoDisabled=%x",
            (unsigned)(uintptr_t)videoIo, (unsigned)(uintptr_t)videoChannel, videoCoder, (unsigned)(uintptr_t)media2,
            initializing, connecting, (unsigned)videoDisabled);
        videoDisabled = false;
        break;
    default:
        break;
    }
}

// The audio session starts over while it still connects, so that the new
// description (with or without video) is offered whole.
void SignalingCall::RestartAudio()
{
    // A session still closing from the last restart is awaited first: the
    // call waits for one closing audio session at a time.
    if (closingMedia) return;
    connecting &= ~1u;
    if (media) {
        closingMedia = media;
        media = nullptr;
        closingMedia->Close();
    }
    delete localAudioConfig;
    localAudioConfig = nullptr;
    InitializeMedia();
}

void SignalingCall::AddVideo()
{
    Log("%x/%i:SignalingCall::Rc(FTY_REMOTE_CONTROL_ADD_VIDEO) videoIo=%x videoIoChannel=%x videoCoder=%u media2=%x "
        "localVideoConfig=%p initializing=%x connecting=%x ignoreAddVideo=%d",
        Ptr(), id, (unsigned)(uintptr_t)videoIo, (unsigned)(uintptr_t)videoChannel, videoCoder,
        (unsigned)(uintptr_t)media2, (void*)localVideoConfig, initializing, connecting, ignoreAddVideo);
    if (ignoreAddVideo) return;
    videoDisabled = false;
    if (!registration || !signaling || !videoIo) return;
    CreateVideoChannel();
    bool hadSession = media2 != nullptr;
    videoAsked = true;
    if (media2) {
        if (!localVideoConfig) {
            Log("%x/%i:SignalingCall::Rc localVideoConfig not set. Video being initialized media2:%x", Ptr(), id,
                (unsigned)(uintptr_t)media2);
            return;
        }
        NewIceCredentials(media2, localVideoConfig);
    }
    else InitializeMedia(true);
    if (connecting & 1) RestartAudio();
    else if (hadSession) SendChannels();
}

void SignalingCall::RemoveVideo()
{
    Log("SignalingCall::Rc(FTY_REMOTE_CONTROL_REM_VIDEO) videoIo=%x videoIoChannel=%x videoCoder=%u media2=%x "
        "initializing=%x connecting=%x",
        (unsigned)(uintptr_t)videoIo, (unsigned)(uintptr_t)videoChannel, videoCoder, (unsigned)(uintptr_t)media2,
        initializing, connecting);
    videoDisabled = true;
    uint32 coder = videoCoder;
    bool wasInitializing = (initializing & 2) != 0;
    DropVideo();
    if (wasInitializing) {
        MediaInitialized();
        return;
    }
    if (!coder) return;
    if (connecting & 1) RestartAudio();
    else SendChannels();
}

void SignalingCall::ChangeVideoDevice(const char* deviceId)
{
    Log("%x:SignalingCall::ChangeVideoDevice %s -> %s", Ptr(), videoDeviceId.empty() ? "-" : videoDeviceId.c_str(),
        Text(deviceId));
    if (!videoIo || !deviceId || videoDeviceId.empty() || videoDeviceId == deviceId) return;
    videoIo->StopDevice(this, videoDeviceId.c_str());
    videoDeviceId.clear();
    if (signaling->videoSuppressed) return;
    videoDeviceId = deviceId;
    videoIo->StartVideoDevice(this, this, videoDeviceId.c_str(), 1280, 720, VIDEO_MODE_RECORD);
}

void SignalingCall::RccSessionClosed()
{
    size_t calls = registration ? registration->calls.size() : 0;
    Log("%x/%i:SignalingCall::RccSessionClosed() active calls=%d", Ptr(), id, (int)calls);
    if (!registration) return;
    if (calls > 1 && signaling->sessionCount) return;
    if (!videoDeviceId.empty()) ReleaseVideoDevice();
    if (calls < 2) StopRinging();
}

void SignalingCall::ChangeAudioDevice(const char* deviceId)
{
    Log("%x:SignalingCall::ChangeAudioDevice %s -> %s", Ptr(), audioDeviceId.empty() ? "-" : audioDeviceId.c_str(),
        Text(deviceId));
    if (!audioIo || !deviceId || audioDeviceId.empty() || audioDeviceId == deviceId) return;
    audioIo->StopDevice(this, audioDeviceId.c_str());
    audioDeviceId = deviceId;
    audioIo->StartDevice(0, 0, deviceId, 2);
    if (audioIo->DeviceCapabilities(deviceId) & SIGNALING_CAP_ACQUIRE) {
        signaling->hookDeviceState = 1;
        updateHookDevice = true;
        audioIo->AcquireHookDevice(deviceId);
        return;
    }
    signaling->hookDeviceState = 2;
    int previous = hookState;
    HookSend(HOOK_CALL_ACTIVE);
    if (previous && previous != HOOK_CALL_ACTIVE) HookSend(previous);
}

void SignalingCall::ReportNames()
{
    if (!signaling->user) return;
    int off;
    const char* shown = NumberShown(&off);
    std::string sip = SipShown();
    SignalingCallFlags flags{};
    flags.bytes[1] = flags.bytes[2] = flags.bytes[3] = flags.bytes[4] = 1;
    flags.bytes[5] = reconnectedCall != nullptr;
    flags.bytes[6] = state == (CS_INCOMING | CS_SETUP) || state == (CS_INCOMING | CS_ALERT) ||
                     state == (CS_CALL_WAITING | CS_INCOMING | CS_ALERT);
    signaling->user->ReportNameIdentification(confIdText, shown, sip.empty() ? nullptr : sip.c_str(), party.Dn(),
                                              Shown(divertingParty), Shown(originalCalledParty),
                                              Shown(transferDstParty), flags);
}

void SignalingCall::LookupInfo(json_io* msg, uint16 node)
{
    const char* dn = msg->get_string(node, "dn");
    uint16 contact = msg->get_object(node, "contact");
    const char* company = contact != JSON_ID_NONE ? msg->get_string(contact, "company") : nullptr;
    if (!dn && !company) {
        Log("%x/%i:SignalingCall::LookupInfo no result provided dn:%p company:%p", Ptr(), id, (const void*)dn,
            (const void*)company);
        return;
    }
    // A company alone is the name to show.
    std::string name = dn && company ? std::string(dn) + " " + company : dn ? dn : company;
    Log("%x/%i:SignalingCall::LookupInfo dn:%s last:%s", Ptr(), id, name.c_str(), Text(party.Dn()));
    if (party.Dn() && name == party.dn) return;
    party.SetDn(name.c_str());
    ReportNames();
    ToMonitorsXmit("contact", msg, node);
}

// ---------------------------------------------------------------- monitors

SignalingCallMonitor::SignalingCallMonitor(SignalingCall* call) : call(call)
{
    call->monitors.push_back(this);
}

void SignalingCallMonitor::MoveTo(SignalingCall* other)
{
    call = other;
    other->monitors.push_back(this);
}

// A monitor may delete itself (or a later one) from its callback: the
// walk keeps the next element before each call and stops where the list
// was cut.
void SignalingCall::ToMonitorsXmit(const char* type, json_io* msg, uint16 node)
{
    if (hidden) return;
    SignalingCallMonitor* next = nullptr;
    for (SignalingCallMonitor* m = monitors.front(); m; m = next) {
        next = m->goNext();
        m->MonitorXmit(type, msg, node);
    }
}

void SignalingCall::ToMonitorsRecv(const char* type, json_io* msg, uint16 node)
{
    if (hidden) return;
    SignalingCallMonitor* next = nullptr;
    for (SignalingCallMonitor* m = monitors.front(); m; m = next) {
        next = m->goNext();
        m->MonitorRecv(type, msg, node);
    }
}

void SignalingCall::MonitorSync()
{
    Log("%x/%i:SignalingCall::MonitorSync", Ptr(), id);
    if (hidden) return;
    SignalingCallMonitor* next = nullptr;
    for (SignalingCallMonitor* m = monitors.front(); m; m = next) {
        next = m->goNext();
        m->MonitorSync();
    }
}

void SignalingCall::DeleteMonitors()
{
    while (SignalingCallMonitor* m = monitors.front()) {
        m->remove();
        delete m;
    }
}

void SignalingCall::TellCallAdded(bool skipStarter)
{
    SignalingRegistrationMonitor* next = nullptr;
    for (SignalingRegistrationMonitor* m = signaling->registrationMonitors.front(); m; m = next) {
        next = m->goNext();
        if (m->ownerKey == ownerKey && !(skipStarter && m == starter)) m->CallAdded(this);
    }
}

void SignalingCall::MediaEvent(const char* type, const char* textName, IMedia* session, ChannelMediaError* e)
{
    if (reconnectedCall) return;
    SignalingMessage m;
    m.String(m.Base(), "channel", confIdText);
    m.String(m.Base(), "type", "RemoteRtp");
    m.String(m.Base(), "kind", session == media ? "audio" : "video");
    m.Unsigned(m.Base(), "code", e->code);
    m.String(m.Base(), textName, e->errorText);
    m.String(m.Base(), "src", e->src);
    ToMonitorsXmit(type, m.Json(), m.Base());
}

void SignalingCall::NoIceEvent(const char* kind)
{
    if (reconnectedCall) return;
    std::string text = std::string("Could not open RTP port for ") + kind;
    SignalingMessage m;
    m.String(m.Base(), "channel", confIdText);
    m.String(m.Base(), "type", "RemoteRtp");
    m.String(m.Base(), "kind", kind);
    m.String(m.Base(), "errorText", text.c_str());
    ToMonitorsXmit("no_ice_candidates", m.Json(), m.Base());
}

void SignalingCall::DataEvent(const char* type, const char* kind)
{
    SignalingMessage m;
    m.String(m.Base(), "channel", confIdText);
    m.String(m.Base(), "type", kind);
    ToMonitorsXmit(type, m.Json(), m.Base());
}

void SignalingCall::FacilityEvent(const char* type)
{
    SignalingMessage m(id, "facility");
    ToMonitorsXmit(type, m.Json(), m.Sig());
}

void SignalingCall::RecordingStarted()
{
    Log("%x/%i:SignalingCall::RecordingStarted", Ptr(), id);
    FacilityEvent("facility_recording_started");
}

void SignalingCall::RecordingStopped(const char* reason)
{
    Log("%x/%i:SignalingCall::RecordingStopped reason: %s", Ptr(), id, Text(reason));
    if (reason) recordingStopReason = reason;
    FacilityEvent("facility_recording_stopped");
}

void SignalingCall::HookEvent(const char* type, const char* text)
{
    if (reconnectedCall) return;
    SignalingMessage m;
    m.String(m.Base(), "channel", confIdText);
    m.String(m.Base(), "errorText", text);
    m.String(m.Base(), "errorId", type);
    ToMonitorsXmit(type, m.Json(), m.Base());
}

// The PBX's remote control of a call ("velmora_remote_control").
void SignalingCall::RemoteControl(json_io* msg, uint16 item, bool* ended)
{
    const char* control = msg->get_string(item, "control");
    if (!control) return;
    if (Is(control, "ANNOUNCE")) {
        StartTimer(T1, 2000);
        announce = true;
    }
    else if (Is(control, "CONNECT")) {
        *ended = true;
        // A call connected already has nothing to answer, held by either
        // side or not: answering it again would drop the person's hold
        // without a retrieve and send a second "conn".
        // Nor has a call the person answered whose "conn" still waits:
        // that "conn" goes out when it can, and one now would be a second.
        if ((remoteMediaCmd == MEDIA_CMD_NONE && (state & 0xf) == CS_CONNECTED) || ConnUnsent()) {
            Log("%x/%i:SignalingCall::Message ignore RCC Connect state=%x", Ptr(), id, state);
            return;
        }
        StopRinging();
        ChangeState(CS_INCOMING | CS_CONNECTED);
        rccConnect = true;
        HoldOthers();
        if (mediaClosed) {
            Retrieve();
            return;
        }
        SignalingMessage m(id, "conn");
        if (localAudioConfig) SendLocalMedia(&m, m.Sig());
        ToMonitorsXmit("conn", m.Json(), m.Sig());
        if (registration) registration->Send(&m, (unsigned)id);
        if (!audioDeviceId.empty()) HookSend(HOOK_CALL_ACTIVE);
    }
    else if (Is(control, "MIC_OFF") || Is(control, "MIC_ON")) {
        if (audioIo) {
            muted = Is(control, "MIC_OFF");
            audioIo->SetMute(muted, false);
            FacilityEvent("facility_mute");
        }
    }
    else if (Is(control, "GET_AUDIO_MODE")) {
        if (!audioIo) return;
        int type = audioIo->GetDeviceIoType(audioDeviceId.c_str());
        unsigned mode = type == 1 ? 1 : type == 2 ? 4 : type == 3 ? 2 : 0;
        mode |= audioIo->GetDeviceNameById(2) ? 0x70 : 0x30;
        SignalingMessage m(id, "facility");
        uint16 fty = m.Array(m.Sig(), "fty");
        uint16 o = m.Object(fty, nullptr);
        m.String(o, "type", "velmora_remote_control");
        m.String(o, "control", "AUDIO_MODE");
        m.Unsigned(o, "mode", mode);
        if (registration) registration->Send(&m, (unsigned)id);
    }
    else if (Is(control, "HANDSET") || Is(control, "HEADSET") || Is(control, "HANDSFREE")) {
        if (!audioIo) return;
        int type = Is(control, "HANDSET") ? 1 : Is(control, "HEADSET") ? 2 : 3;
        ChangeAudioDevice(audioIo->GetDeviceNameById(type));
    }
    else if (Is(control, "DTMF_DIGIT")) SendDTMF(msg->get_string(item, "digit"), true);
    else if (Is(control, "INFO_REMOTE_HOLD")) {
        if (!(state & CS_HOLD)) {
            ChangeState(state | CS_HOLD);
            if (signaling->user) signaling->user->ReportCallHold(confIdText);
        }
    }
    else if (Is(control, "INFO_REMOTE_RETRIEVE")) {
        if (state & CS_HOLD) ChangeState((uint16)(state & ~CS_HOLD));
        HoldOthers();
    }
    else if (Is(control, "HOLD")) Hold();
    else if (Is(control, "RETRIEVE")) {
        HoldOthers();
        Retrieve();
    }
    else if (Is(control, "3PTY_ON")) Retrieve();
}

// ---------------------------------------------------------------- receiving

unsigned SignalingCall::ReleaseToneDuration(const char* type, bool parkResult) const
{
    uint32 autoHangup = signaling->autoHangup;
    unsigned phase = state & 0xf;
    unsigned d;
    if (autoHangup == 2 || cause == CAUSE_ELSEWHERE || ((state & CS_INCOMING) && phase < CS_CONNECTED)) d = 0;
    else if (phase == CS_DISC) d = CALL_RELEASE_TONE_MS;
    else if (phase == CS_CONNECTED) d = autoHangup == 3 ? 0 : CALL_RELEASE_TONE_MS;
    else d = cause == CAUSE_NORMAL ? CALL_RELEASE_TONE_MS : CALL_RELEASE_TONE_LONG_MS;
    if (Is(type, "rel") && d) {
        if (parkResult) d = 0;
        else if (!(state & CS_INCOMING) && phase < CS_CONNECTED && cause == CAUSE_NORMAL) d = 0;
        else if (registration) {
            for (auto& kv : registration->calls) {
                const SignalingCall* other = kv.second;
                if (other != this && (other->state & 5) && !(other->state & CS_HOLD)) {
                    d = 0;
                    break;
                }
            }
        }
    }
    return d;
}

void SignalingCall::Message(const char* type, json_io* msg, uint16 /*base*/, uint16 sig)
{
    Log("%x/%i:SignalingCall::Message(%s) state:%x hookState:%d reconnectedCall:%p", Ptr(), id, type, state,
        hookState, nullptr);
    if (reconnectedCall && remoteCallId && !(state & 5)) StartTimer(T8, CALL_RECONNECT_ANSWER_MS);
    conferenceInfo.reset();
    imMessage.reset();
    PartyRead cg = ReadParty(msg, sig, "cg");
    // The PBX's re-offer of the call that waits for its peer's reconnect
    // comes on that call's id; only there does the calling party count.
    bool partyMatched = false;
    if (cg.present && registration && Is(type, "setup")) {
        SignalingCall* rc = registration->reconnectingCall;
        if (rc && rc != this && rc->id == id && rc->reconnectAwaited && rc->SamePartyAs(cg.num, cg.sip))
            partyMatched = true;
    }
    if (cg.present) {
        party.restricted = cg.flags && strchr(cg.flags, 'R');
        party.SetNum(cg.num);
        party.SetSip(cg.sip);
        external = !(cg.flags && strchr(cg.flags, 'P'));
        recordByDefault = signaling->service->config->recordingByDefaultOn;
    }
    // First facility pass: names of the parties.
    bool changed = false;
    uint16 ni = FindFacility(msg, sig, "name_identification");
    const char* niName = ni != 0xffff ? msg->get_string(ni, "name") : nullptr;
    if (cg.present && !party.restricted && !niName && cg.num && signaling->user && registration) {
        const NumberPlan& p = registration->numberPlan;
        signaling->user->LookUp(cg.num, cg.num, p.prefixIntl, p.prefixNtl, p.prefixSubs, p.country, p.area,
                                p.subscriber);
    }
    if (niName && (!party.Dn() || !*party.Dn())) {
        party.SetDn(niName);
        changed = true;
    }
    uint16 leg1 = FindFacility(msg, sig, "diverting_leg1");
    if (leg1 != 0xffff) {
        party.Clear();
        PartyRead nominated = ReadParty(msg, leg1, "nominated");
        if (nominated.present) {
            party.SetNum(nominated.num);
            party.SetSip(nominated.sip);
        }
        changed = true;
    }
    uint16 leg2 = FindFacility(msg, sig, "diverting_leg2");
    if (leg2 != 0xffff) {
        PartyRead diverting = ReadParty(msg, leg2, "diverting");
        if (diverting.present) {
            divertingParty.SetNum(diverting.num);
            divertingParty.SetSip(diverting.sip);
            divertingParty.SetDn(msg->get_string(leg2, "diverting_name"));
            changed = true;
        }
        PartyRead original = ReadParty(msg, leg2, "original_called");
        if (original.present) {
            originalCalledParty.SetNum(original.num);
            originalCalledParty.SetSip(original.sip);
            originalCalledParty.SetDn(msg->get_string(leg2, "original_called_name"));
            changed = true;
        }
    }
    uint16 leg3 = FindFacility(msg, sig, "diverting_leg3");
    if (leg3 != 0xffff) {
        party.Clear();
        PartyRead redirection = ReadParty(msg, leg3, "redirection");
        if (redirection.present) {
            party.SetNum(redirection.num);
            party.SetSip(redirection.sip);
        }
        changed = true;
    }
    uint16 cts = FindFacility(msg, sig, "ct_setup");
    if (cts != 0xffff) {
        PartyRead dst = ReadParty(msg, cts, "dst");
        transferDstParty.SetNum(dst.num);
        transferDstParty.SetSip(dst.sip);
        changed = true;
    }
    uint16 cti = FindFacility(msg, sig, "ct_initiate");
    if (cti != 0xffff) {
        PartyRead dst = ReadParty(msg, cti, "dst");
        ctInitiate.id = msg->get_int(cti, "id");
        ctInitiate.num = dst.num ? (dst.flags && strchr(dst.flags, 'I') ? std::string("+") + dst.num : dst.num) : "";
        ctInitiate.sip = dst.sip ? dst.sip : "";
        ctInitiate.dn = dst.num && party.Num() && !strcmp(dst.num, party.Num()) && party.Dn() ? party.Dn() : "";
        ctInitiate.set = true;
    }
    uint16 ctc = FindFacility(msg, sig, "ct_complete");
    if (ctc != 0xffff) {
        PartyRead remote = ReadParty(msg, ctc, "remote");
        if (!remote.present) {
            party.Clear();
            party.restricted = true;
        }
        else {
            party.restricted = remote.flags && strchr(remote.flags, 'R');
            party.SetNum(remote.num);
            party.SetSip(remote.sip);
            const char* rn = msg->get_string(ctc, "remote_name");
            party.SetDn(rn && *rn ? rn : nullptr);
            if (niName) party.SetDn(niName);
            changed = true;
            if (!niName && !party.restricted && remote.num && !remote.sip && !party.Dn() && signaling->user &&
                registration) {
                const NumberPlan& p = registration->numberPlan;
                signaling->user->LookUp(remote.num, remote.num, p.prefixIntl, p.prefixNtl, p.prefixSubs, p.country,
                                        p.area, p.subscriber);
            }
        }
    }
    ReadRecords(msg, sig);
    uint16 rc = FindFacility(msg, sig, "velmora_remote_control");
    if (rc != 0xffff) {
        bool ended = false;
        RemoteControl(msg, rc, &ended);
        if (ended) return;
    }
    if (FindFacility(msg, sig, "reconnect_init") != 0xffff) {
        reconnectInitRecv = true;
        Log("%x/%i:SignalingCall::Message(%s) reconnect_init FTY hw:%s id:%d", Ptr(), id, type,
            registration ? Text(registration->Hw()) : "-", (int)reconnectId);
    }
    uint16 rinfo = FindFacility(msg, sig, "reconnect_info");
    if (rinfo != 0xffff) {
        remoteCallId = msg->get_int(rinfo, "id");
        const char* hw = msg->get_string(rinfo, "hw");
        const char* sip = msg->get_string(rinfo, "sip");
        reconnectHw = hw ? hw : "";
        hasReconnectSip = sip != nullptr;
        reconnectSip = sip ? sip : "";
        Log("%x/%i:SignalingCall::Message(%s) reconnect_info FTY hw:%s sip:%s id:%d", Ptr(), id, type, Text(hw),
            Text(sip), (int)remoteCallId);
    }
    uint16 rsetup = FindFacility(msg, sig, "reconnect_setup");
    if (rsetup != 0xffff) {
        reconnectSetupId = msg->get_int(rsetup, "id");
        const char* hw = msg->get_string(rsetup, "hw");
        reconnectSetupHw = hw ? hw : "";
        reconnectSetupRecv = true;
    }
    if (Is(type, "setup") && (rsetup != 0xffff || partyMatched)) {
        ReceivedReconnectSetup(msg, sig, partyMatched);
        return;
    }

    if (!Is(type, "setup") && changed) ReportNames();
    if (Is(type, "setup")) IncomingSetup(msg, sig);
    else if (Is(type, "setup_ack")) ChangeState(CS_SETUP_ACK);
    else if (Is(type, "call_proc")) {
        if (state & 5) {
            Log("%x/%i:SignalingCall::Message call already connected, ignore call proceeding message", Ptr(), id);
            return;
        }
        ChangeState(CS_CALL_PROC);
    }
    else if (Is(type, "alert")) {
        ChangeState((uint16)((state & ~0xf) | CS_ALERT));
        PlayTone(TONE_RINGBACK);
        PartyRead ag = ReadParty(msg, sig, "ag");
        if (ag.present && FindFacility(msg, sig, "diverting_leg1") == 0xffff) {
            party.SetNum(ag.num);
            party.SetSip(ag.sip);
        }
        if (signaling->user) {
            int off;
            const char* shown = NumberShown(&off);
            std::string sip = SipShown();
            signaling->user->ReportOutgoingCallAlerting(confIdText, party.Dn(), sip.empty() ? nullptr : sip.c_str(),
                                                        shown, off, false);
        }
    }
    else if (Is(type, "conn")) {
        if (connReceived) {
            Log("%x/%i:SignalingCall::Message ignore additional conn message", Ptr(), id);
            return;
        }
        PartyRead cn = ReadParty(msg, sig, "cn");
        if (cn.present) {
            party.SetNum(cn.num);
            party.SetSip(cn.sip);
        }
        connReceived = true;
        // The far side answered: the call no longer waits there, and is
        // held, watched and bounded as any connected call.
        ChangeState((uint16)((state & ~0xf & ~CS_CALL_WAITING) | CS_CONNECTED));
        StopTone();
        if (reconnectedCall) reconnectedCall->ReconnectAnswered();
        // Answered while the person talks on a call they turned to since
        // the dial (a call they answered meanwhile): the person has not
        // turned back to this one, which waits held until they do, or its
        // party and the other call's would hear each other. A call only
        // its far side holds is no talk: the person waits on nobody there,
        // and the answer of their dial is theirs to talk on, the held call
        // waiting held here too (its party would hear this call at its
        // retrieve).
        else if (!hidden && !(state & CS_HOLD)) {
            std::vector<SignalingCall*> others = OthersTalking();
            auto talks = [](SignalingCall* c) { return !(c->state & CS_REMOTE_HOLD); };
            if (std::any_of(others.begin(), others.end(), talks)) Hold();
            else
                for (SignalingCall* other : others) other->Hold();
        }
    }
    else if (Is(type, "disc")) {
        uint16 cau = msg->get_object(sig, "cau");
        bool present = false;
        int c = cau != JSON_ID_NONE ? msg->get_int(cau, "num", &present) : 0;
        if (present) cause = c;
        if (cause == CAUSE_RECONNECT && Cause41("disc")) return;
        if (cause != CAUSE_RECONNECT && reconnectedCall && ReleaseOfNewCall("disc")) return;
        Over();
        SayRefused(present);
        unsigned d = ReleaseToneDuration("disc", false);
        if (d && !msg->get_bool(sig, "inband_info")) {
            PlayTone(TONE_BUSY);
            if (audioIo) {
                AudioDeviceLookup(true);
                if (!audioDeviceId.empty()) audioIo->StartDevice(0, 0, audioDeviceId.c_str(), 2);
            }
        }
        StartTimer(T0, d);
        ChangeState((uint16)((state & ~0xf) | CS_DISC));
    }
    else if (Is(type, "rel")) {
        uint16 cau = msg->get_object(sig, "cau");
        bool present = false;
        int c = cau != JSON_ID_NONE ? msg->get_int(cau, "num", &present) : 0;
        if (present) cause = c;
        // The peer's person hung up while the peer's new call still waited
        // for its sound: the old call's plain "rel" handed the call over
        // here, and the new call goes "as quietly as it lived" with the
        // cause of a call ended elsewhere. For the person it is the end of
        // their call, ended by the far side.
        if (tookOverEarly && cause == CAUSE_ELSEWHERE) cause = CAUSE_NORMAL;
        // The peer hands the call over to the new call both sides answered
        // and releases this one without a cause; its release can come
        // before the new call's sound has come here. The new call takes the
        // call over now, as its sound would have: the peer is on it, and a
        // hang-up of the peer's still reaches it as its own release.
        if (!present && reconnectingCall && reconnectingCall->hidden && !reconnectingCall->deleting &&
            (reconnectingCall->state & 0xf) == CS_CONNECTED) {
            SignalingCall* next = reconnectingCall;
            next->tookOverEarly = true;
            next->Handover();
            return;
        }
        if (cause == CAUSE_RECONNECT && Cause41("rel")) return;
        if (cause != CAUSE_RECONNECT && reconnectedCall && ReleaseOfNewCall("rel")) return;
        Over();
        SayRefused(present);
        hookAudioDeviceId = audioDeviceId;
        if (OtherCallsOfTheDevice() == 0) ReleaseVideoDevice();
        StopRinging();
        unsigned d = ReleaseToneDuration("rel", FindFacility(msg, sig, "cp_park_result") != 0xffff);
        if (d) PlayTone(TONE_BUSY);
        endSaidAfterTone = d != 0;
        if (!d && audioIo && !audioDeviceId.empty() && OtherCallsOfTheDevice() == 0) {
            audioIo->StopDevice(this, audioDeviceId.c_str());
            audioDeviceId.clear();
        }
        StartTimer(T0, d);
        ChangeState(CS_IDLE);
    }
    else if (Is(type, "progress")) {
        uint16 cau = msg->get_object(sig, "cau");
        int c = cau != JSON_ID_NONE ? msg->get_int(cau, "num") : 0;
        if (registration && c == CAUSE_RECONNECT) {
            // A request to carry the call over is no cause of its end: a
            // later release without a cause (the peer's handover) is a
            // plain one, not another such request.
            int was = cause;
            cause = c;
            bool done = Cause41("progress");
            if (cause == CAUSE_RECONNECT) cause = was;
            if (done) return;
        }
    }
    if (msg->get_string(sig, "channels_cmd") && media_cmd_from_name(msg->get_string(sig, "channels_cmd")))
        RecvRemoteMedia(msg, sig);
    if (Is(type, "setup") && !media2 && !videoDisabled) {
        // An offered call with video in its proposal, or one that leaves
        // the media to us while video is wanted, opens the video session.
        const char* cmd = msg->get_string(sig, "channels_cmd");
        bool channels = msg->get_object(sig, "channels") != JSON_ID_NONE;
        if ((Is(cmd, "PROPOSAL") && remoteVideoConfig && remoteVideoConfig->codecs.front()) ||
            (!cmd && !channels && videoAllowed))
            InitializeMedia(true);
    }
    else if (Is(type, "channels") && registration && !deleting) {
        const char* cmd = msg->get_string(sig, "channels_cmd");
        if (Is(cmd, "PROPOSAL") && !media2 && !videoDisabled && remoteVideoConfig && remoteVideoConfig->codecs.front()) {
            // The peer adds video: the camera starts with the new session.
            if (videoAllowed) StartVideoDevice();
            InitializeMedia(true);
            NewIceCredentials(media, localAudioConfig);
        }
        else if (Is(cmd, "REQUEST") && (!media2 || (initializing & 2)) && videoAllowed && !videoDisabled) {
            Log("%x/%i:SignalingCall::Message(%s) REQUEST add video", Ptr(), id, type);
            StartVideoDevice();
            if (!media2) InitializeMedia(true);
        }
    }
    // Second facility pass: flags.
    // A call answered waits nowhere: a late mark would take it out of
    // every rule for connected calls.
    if (FindFacility(msg, sig, "call_waiting") != 0xffff && (state & 0xf) < CS_CONNECTED)
        ChangeState(state | CS_CALL_WAITING);
    if (FindFacility(msg, sig, "co_alerting") != 0xffff) ChangeState((uint16)(state & ~CS_CALL_WAITING));
    if (FindFacility(msg, sig, "hold_notify") != 0xffff) ChangeState(state | CS_REMOTE_HOLD);
    if (FindFacility(msg, sig, "retrieve_notify") != 0xffff) {
        ChangeState((uint16)(state & ~CS_REMOTE_HOLD));
        // On a new call not yet taken over, the peer's retrieve is of the
        // old call's hold, which the take-over would carry on.
        if (SignalingCall* old = reconnectedCall) old->ChangeState((uint16)(old->state & ~CS_REMOTE_HOLD));
    }
    uint16 vp = FindFacility(msg, sig, "video_priority");
    if (vp != 0xffff) {
        videoPriority = msg->get_bool(vp, "on");
        if (videoIo) videoIo->RemoteVideoPriority(this, confIdText, videoPriority);
    }
    uint16 rst = FindFacility(msg, sig, "velmora_recording_state");
    if (rst != 0xffff) {
        recordingStateRecv = true;
        FacilityEvent(msg->get_bool(rst, "on") ? "facility_recording_started" : "facility_recording_stopped");
    }
    uint16 ctr = FindFacility(msg, sig, "ct_identify_result");
    if (ctr != 0xffff && transferTarget) {
        SignalingCall* target = transferTarget;
        SignalingMessage m(target->id, "facility");
        uint16 fty = m.Array(m.Sig(), "fty");
        uint16 o = m.Object(fty, nullptr);
        m.String(o, "type", "ct_initiate");
        m.Int(o, "id", msg->get_int(ctr, "id"));
        if (target->registration) target->registration->Send(&m, (unsigned)target->id);
        target->transferPeer = nullptr;
        transferTarget = nullptr;
    }
    if (SignalingCall* origin = transferOrigin) {
        // The transfer's new call is under way: the call it replaces ends.
        transferOrigin = nullptr;
        origin->transferCall = nullptr;
        origin->SendRel();
    }
    if (!reconnectedCall && !suppressMonitors) ToMonitorsRecv(type, msg, sig);
    if (Is(type, "facility") && ctInitiate.set && monitors.empty()) {
        // Nobody else follows this call: the transfer the PBX asked for is
        // carried out here, as a new call to the destination.
        Log("%x/%u:SignalingCall::MonitorRecv(type=%s) no monitor available", Ptr(), (unsigned)id, type);
        if (registration && (!ctInitiate.num.empty() || !ctInitiate.sip.empty() || ctInitiate.id)) {
            SignalingCall* next = new SignalingCall(registration, 0, 0, ctInitiate.num.empty() ? nullptr : ctInitiate.num.c_str(),
                                                    ctInitiate.sip.empty() ? nullptr : ctInitiate.sip.c_str(),
                                                    ctInitiate.dn.empty() ? nullptr : ctInitiate.dn.c_str(), true);
            next->ctSetupId = ctInitiate.id;
            next->videoAllowed = videoAllowed;
            next->videoDisabled = videoDisabled;
            transferCall = next;
            next->transferOrigin = this;
            ctInitiate.set = false;
            next->StartCall(audioIo, videoIo);
        }
        ctInitiate.set = false;
    }
    conferenceInfo.reset();
    imMessage.reset();
}

namespace {

CallText TextOf(json_io* msg, uint16 node, const char* name)
{
    const char* v = node != JSON_ID_NONE ? msg->get_string(node, name) : nullptr;
    return v ? CallText(v) : CallText();
}

}  // namespace

// The records of the first facility pass that only the monitors read:
// presence, video connection, the conference and the instant message.
void SignalingCall::ReadRecords(json_io* msg, uint16 sig)
{
    uint16 pn = FindFacility(msg, sig, "presence_notify");
    if (pn != 0xffff && !presence)
        presence = CallPresence{ TextOf(msg, pn, "contact"), TextOf(msg, pn, "status"), TextOf(msg, pn, "activity"),
                                 TextOf(msg, pn, "note") };
    uint16 vc = FindFacility(msg, sig, "video_conn");
    if (vc != 0xffff) {
        videoGuid = TextOf(msg, vc, "guid");
        videoMode = !videoGuid ? nullptr : msg->get_bool(vc, "passive") ? "3pty" : "central";
    }
    uint16 caps = FindFacility(msg, sig, "video_capabilities");
    if (caps != 0xffff) multivideo = msg->get_bool(caps, "multivideo");
    uint16 ci = FindFacility(msg, sig, "conference_info");
    if (ci != 0xffff) {
        CallConferenceInfo info;
        info.reason = TextOf(msg, ci, "reason");
        uint16 p = msg->get_object(ci, "participant");
        if (p != JSON_ID_NONE) {
            info.participant = true;
            info.id = msg->get_unsigned(p, "id");
            info.name = TextOf(msg, p, "name");
            info.inRoomState = TextOf(msg, p, "inRoomState");
            for (size_t i = 0; i < sizeof(CallConferenceInfo::kValues) / sizeof(CallConferenceInfo::kValues[0]); i++) {
                const char* raw = msg->get_value(p, false, CallConferenceInfo::kValues[i]);
                if (raw) info.values[i] = raw;
            }
            uint16 remote = msg->get_object(p, "remote");
            info.remoteFlags = TextOf(msg, remote, "flags");
            info.remoteNum = TextOf(msg, remote, "num");
            info.remoteSip = TextOf(msg, remote, "sip");
            uint16 channels = msg->get_array(p, "videoChannels");
            uint16 cursor = channels;
            for (uint16 ch = channels != JSON_ID_NONE ? msg->get_next_object(channels, &cursor) : JSON_ID_NONE;
                 ch != JSON_ID_NONE && info.videoChannels.size() < CallConferenceInfo::kMaxVideoChannels;
                 ch = msg->get_next_object(channels, &cursor))
                info.videoChannels.push_back({ msg->get_unsigned(ch, "id"), msg->get_unsigned(ch, "bitrate") });
        }
        conferenceInfo = std::move(info);
    }
    uint16 im = FindFacility(msg, sig, "im_message");
    if (im != 0xffff)
        imMessage = CallImMessage{ TextOf(msg, im, "type"), TextOf(msg, im, "sender"), TextOf(msg, im, "sender_dn"),
                                   TextOf(msg, im, "data"),  TextOf(msg, im, "guid"),   TextOf(msg, im, "mime"),
                                   msg->get_unsigned(im, "time") };
}

// ---------------------------------------------------------------- release

void SignalingCall::AbortTone()
{
    Log("%x/%i:SignalingCall::AbortTone", Ptr(), id);
    StopTone();
    SayEndedWithTone();
    if (audioIo && !audioDeviceId.empty() && registration && OtherCallsOfTheDevice() == 0) {
        audioIo->StopDevice(this, audioDeviceId.c_str());
        hookAudioDeviceId = audioDeviceId;
        audioDeviceId.clear();
    }
    if (TimerRunning(T0)) {
        ReportEnded(false);
        CancelTimer(T0);
    }
}

size_t SignalingCall::OtherCallsOfTheDevice() const
{
    if (!registration) return 0;
    auto other = [&](const SignalingCall* c) {
        return c && c != this && !c->deleting && !(c == reconnectingCall && c->hidden);
    };
    size_t n = 0;
    for (auto& kv : registration->calls)
        if (other(kv.second)) n++;
    // An old call out of the list (the peer's new call came on its id) is
    // counted by nobody else, and talks on until a new call takes over.
    for (const SignalingCall* c : registration->OutOfTheList())
        if (other(c) && registration->FindCall(c->id) != c) n++;
    return n;
}

bool SignalingCall::AnotherCallsReleaseTonePlays() const
{
    if (!registration) return false;
    for (auto& kv : registration->calls)
        if (kv.second != this && !kv.second->deleting && kv.second->TimerRunning(T0)) return true;
    return false;
}

void SignalingCall::ClearCall(int newCause)
{
    Log("%x/%i:SignalingCall::ClearCall() state:%x hookState:%d pendingReconnectCall:%p", Ptr(), id, state,
        hookState, registration ? (void*)registration->reconnectingCall : nullptr);
    if (!registration) {
        cause = newCause;
        return;
    }
    if (!AnotherCallsReleaseTonePlays()) StopTone();
    hookAudioDeviceId = audioDeviceId;
    // A hidden new call still under way uses this call's device and goes
    // with it: it is no other call that keeps the device.
    if (OtherCallsOfTheDevice() == 0) {
        if (audioIo && !audioDeviceId.empty()) {
            audioIo->StopDevice(this, audioDeviceId.c_str());
            audioDeviceId.clear();
            signaling->hookDeviceState = 0;
        }
        ReleaseVideoDevice();
        StopRinging();
    }
    cause = newCause;
    if (signaling->user)
        signaling->user->ReportCallEnded(confIdText, newCause == CAUSE_ELSEWHERE ? 4 : 2, false, nullptr);
    if (registration->reconnectingCall == this) {
        registration->reconnectingCall = nullptr;
        Delete();
        return;
    }
    SendRel();
}

// The far side ended the call: a new call under way to carry it on goes at
// once (it would keep the sound device for itself past the release), and
// no retry, bound or watchdog of a reconnect starts another one.
void SignalingCall::Over()
{
    EndHiddenNewCall();
    for (int t : { T6, T7, T9, T10 }) CancelTimer(t);
}

void SignalingCall::EndHiddenNewCall()
{
    SignalingCall* next = reconnectingCall;
    if (!next || !next->hidden) return;
    Log("%x/%i:SignalingCall::EndHiddenNewCall %i", Ptr(), id, next->id);
    next->reconnectedCall = nullptr;
    reconnectingCall = nullptr;
    if (next->deleting) return;
    next->cause = CAUSE_ELSEWHERE;
    next->suppressMonitors = true;
    next->SendRel();
}

void SignalingCall::Delete()
{
    Log("%x/%i:SignalingCall::Delete() deleting=%d muted=%d registration=%p hookAudioDeviceId=%p hookState=%d "
        "reconnectedCall=%p reconnectingCall=%p reconnectingCallDelete:%p pendingReconnectCall:%p",
        Ptr(), id, deleting, 0, (void*)registration, (void*)hookAudioDeviceId.c_str(), hookState, nullptr, nullptr,
        registration ? (void*)registration->reconnectedCall : nullptr,
        registration ? (void*)registration->reconnectingCall : nullptr);
    if (deleting) return;
    SayEndedWithTone();
    if (registration && !hookAudioDeviceId.empty()) {
        std::string dev = audioDeviceId;
        audioDeviceId = hookAudioDeviceId;
        if (hookState == HOOK_HELD) HookSend(HOOK_RETRIEVE);
        if (hookState != HOOK_IDLE) HookSend(HOOK_IDLE);
        audioDeviceId = dev;
    }
    hookState = HOOK_IDLE;
    // The reconnect links are undone.
    SignalingCall* formerOld = reconnectedCall;
    if (formerOld) {
        formerOld->reconnectingCall = nullptr;
        reconnectedCall = nullptr;
        // A new call that goes before its handover (the PBX link went with
        // it) leaves the old call's chain to go on: the next attempt comes
        // as after a failed one, once the registration is back.
        if (formerOld->remoteCallId && !formerOld->deleting && !formerOld->TimerRunning(T6))
            formerOld->RetryReconnect();
    }
    // A hidden new call has nothing left to carry on once this call is
    // gone: it ends too, as quietly as it lived.
    SignalingCall* orphan = nullptr;
    if (SignalingCall* next = reconnectingCall) {
        next->reconnectedCall = nullptr;
        reconnectingCall = nullptr;
        if (next->hidden) orphan = next;
        else if (registration && registration->activeCall == this) registration->activeCall = next;
    }
    deleting = true;
    DeleteMonitors();
    CancelTimer(T10);
    if (registration) {
        if (!callNotInBtree) {
            auto it = registration->calls.find(id);
            if (it != registration->calls.end() && it->second == this) registration->calls.erase(it);
        }
        // An old call the registration took out of the tree for this call
        // goes back, or waits for the next reconnect setup. Not onto an id
        // this side released and the PBX not yet: what the PBX still sends
        // for this call would reach it there. It stays set aside then, for
        // the peer's next new call, on another id, to find.
        if (formerOld && registration->reconnectedCall == formerOld) {
            if (registration->HeldBack(formerOld->id))
                Log("%x/%i:SignalingCall::Delete the old call %p stays set aside", Ptr(), id, (void*)formerOld);
            else {
                registration->reconnectedCall = nullptr;
                if (!registration->FindCall(formerOld->id)) {
                    registration->calls[formerOld->id] = formerOld;
                    formerOld->callNotInBtree = false;
                }
            }
        }
        else if (formerOld && registration->reconnectingCall == formerOld) {
            if (registration->FindCall(formerOld->id)) formerOld->BoundReconnect();
            else {
                registration->calls[formerOld->id] = formerOld;
                formerOld->callNotInBtree = false;
                registration->reconnectingCall = nullptr;
            }
        }
        // A new call on the old call's own id (a PBX that started again
        // gives its ids anew) that went before it took over, the link to
        // the old call undone already: the id is the old call's again, and
        // in the list it is a call in progress to the calls that come. Not
        // while the id is held back (released here, not yet by the PBX):
        // what the PBX still sends for this call would reach the old call,
        // which stays set aside for the peer's next new call to find on
        // another id.
        else if (SignalingCall* rd = registration->reconnectedCall;
                 !formerOld && rd && rd != this && rd->id == id && !rd->reconnectingCall && !rd->deleting &&
                 !registration->FindCall(rd->id) && !registration->HeldBack(id)) {
            Log("%x/%i:SignalingCall::Delete the old call %p takes its id back", Ptr(), id, (void*)rd);
            registration->reconnectedCall = nullptr;
            registration->calls[rd->id] = rd;
            rd->callNotInBtree = false;
        }
        registration->ReleaseReconnectId(reconnectId);
        // An old call out of the list (a new call took its id) still has
        // the hook device: its carry-over's new call must not wait for it.
        if (OtherCallsOfTheDevice() == 0) signaling->hookDeviceState = 0;
        uint16 was = state;
        state = CS_IDLE;
        SayState(was);
        registration->StateChanged(this);
        // A dial set aside for this call talks again, if it was the last.
        MixAudio();
        for (int t : { T2, T5, T6, T7, T8, T9, T10 }) CancelTimer(t);
        if (registration->activeCall == this) registration->activeCall = nullptr;
        if (registration->reconnectingCall == this) registration->reconnectingCall = nullptr;
        if (registration->reconnectedCall == this) registration->reconnectedCall = nullptr;
        auto& aside = registration->movedAside;
        aside.erase(std::remove(aside.begin(), aside.end(), this), aside.end());
        registration = nullptr;
    }
    if (orphan && !orphan->deleting) {
        orphan->cause = CAUSE_ELSEWHERE;
        orphan->suppressMonitors = true;
        orphan->SendRel();
    }
    delete localAudioConfig;
    localAudioConfig = nullptr;
    delete localVideoConfig;
    localVideoConfig = nullptr;
    if (media2) {
        closingMedia2 = media2;
        media2 = nullptr;
        closingMedia2->Close();
    }
    if (media) {
        closingMedia = media;
        media = nullptr;
        closingMedia->Close();
    }
    ReleaseAudioChannel();
    CloseVideoChannel();
    MaybeFinish();
}

// An audio device channel stops at once and reports no close completion: it
// is closed and freed here.
void SignalingCall::ReleaseAudioChannel()
{
    IMediaIoChannel* channel = audioChannel;
    if (!channel) return;
    audioChannel = nullptr;
    channel->Close();
    delete channel;
}

void SignalingCall::MediaCloseComplete(IMedia* m)
{
    if (m == closingMedia) {
        closingMedia = nullptr;
        delete m;
    }
    else if (m == media) {
        media = nullptr;
        delete m;
    }
    else if (m == closingMedia2) {
        closingMedia2 = nullptr;
        delete m;
    }
    else if (m == media2) {
        // The video session went by itself: its device channel goes too.
        media2 = nullptr;
        delete m;
        CloseVideoChannel();
    }
    MaybeFinish();
}

void SignalingCall::MediaIoCloseComplete(IMediaIoChannel* channel)
{
    Log("%x/%i:SignalingCall::MediaIoCloseComplete del=%d media=%p media2=%p,%p mediaIoChannel=%x audioIoChannel=%x "
        "videoIoChannel=%x,%x",
        Ptr(), id, deleting, (void*)media, (void*)media2, (void*)closingMedia2, (unsigned)(uintptr_t)channel,
        (unsigned)(uintptr_t)audioChannel, (unsigned)(uintptr_t)videoChannel,
        (unsigned)(uintptr_t)(closingVideoChannels.empty() ? nullptr : closingVideoChannels.back()));
    if (channel == closingChannel) closingChannel = nullptr;
    for (auto it = closingVideoChannels.begin(); it != closingVideoChannels.end(); ++it)
        if (*it == channel) {
            closingVideoChannels.erase(it);
            delete channel;
            break;
        }
    if (channel && channel == videoChannel) {
        videoChannel = nullptr;
        delete channel;
    }
    MaybeFinish();
}

void SignalingCall::DetachInstance()
{
    for (int t = 0; t < TIMER_COUNT; t++) CancelTimer(t);
    signaling = nullptr;
}

void SignalingCall::MaybeFinish()
{
    if (!deleting) return;
    if (!media && !closingMedia && !media2 && !closingMedia2 && !audioChannel && !closingChannel && !videoChannel &&
        closingVideoChannels.empty())
        delete this;
    else if (signaling) signaling->closingCalls.insert(this);
}

// ---------------------------------------------------------------- reconnection

void SignalingCall::RetryReconnect()
{
    // The path came back: a new call that failed leaves nothing to redo,
    // unless the PBX does not know the call any more.
    if (!reconnectWaitBegun && !carryOverOwed) return;
    // A call owed its carry-over tries for as long as it lasts, also once
    // its break's bound is over or its sound is back: a PBX that keeps
    // refusing its new calls, or leaves them unanswered, then gets them
    // ever more rarely. While a break's bound runs, or the registration is
    // down, the tries keep their short gaps.
    if (carryOverOwed && carryOverOverdue && registration && registration->IsRegistered()) {
        reconnectCallDelay = std::max(reconnectCallDelay, CALL_RECONNECT_MAX_MS);
        StartTimer(T6, reconnectCallDelay);
        reconnectCallDelay = std::min(reconnectCallDelay * 2, CALL_RECONNECT_OWED_MAX_MS);
        return;
    }
    reconnectCallDelay = std::min(reconnectCallDelay, CALL_RECONNECT_MAX_MS);
    StartTimer(T6, reconnectCallDelay);
    if (reconnectCallDelay < CALL_RECONNECT_MAX_MS) reconnectCallDelay += CALL_RECONNECT_STEP_MS;
}

// A registration that came up anew (the PBX back, the link renewed) may
// well take the new call the old one refused: the tries begin again with
// the first gap, and one put off by a long gap is not left waiting.
void SignalingCall::ReconnectTriesAnew()
{
    reconnectCallDelay = CALL_RECONNECT_FIRST_MS;
    if (!TimerRunning(T6)) return;
    StartTimer(T6, reconnectCallDelay);
    reconnectCallDelay += CALL_RECONNECT_STEP_MS;
}

// A hold or a retrieve counts the audio anew (a held peer may send nothing,
// and that is no broken path) but keeps the watchdog's ticks where they
// were: restarting them would move the bound of a path that breaks just
// then by up to a tick, and a dial holds the other calls whenever the
// person places it.
void SignalingCall::WatchdogCountsAnew()
{
    // Sound came since the last tick: the reports so far are not since it.
    if (numAudioPackets != lastWatchdogPackets && media) reportsAtSound = media->RtcpReceived();
    silentIntoHold = false;
    numAudioPackets = 0;
    lastWatchdogPackets = 0;
    stallCount = 0;
    watchdogRecounts = true;
}

// A talking call whose audio session is up and whose sound never came is
// as silent as one whose sound stopped: the far side may have gone before
// its first packet. Not so a held call, whose peer may send nothing, nor
// one whose media still connects (its failure ends it), nor one whose
// carry-over is under way already (its bound runs).
bool SignalingCall::SilentFromTheStart()
{
    return !numAudioPackets && mediaConnected && (state & 0xf) == CS_CONNECTED &&
           !(state & (CS_HOLD | CS_REMOTE_HOLD)) && !callNotInBtree && !TimerRunning(T9);
}

// A held call whose peer's sound stopped within a quiet bound of the hold,
// before or after it: a peer that stops sending when held looks just like a
// path cut a moment before or after the hold. So does a held call whose
// peer never sent it any sound (held before it came, or a call that carried
// a held one over). A peer that reports tells them apart: its reports go on
// while it holds its sound back.
bool SignalingCall::ReportsTellTheHold()
{
    if (!peerReports || (state & 0xf) != CS_CONNECTED || !(state & (CS_HOLD | CS_REMOTE_HOLD))) return false;
    return !lastAudioPacketMs || (lastAudioPacketMs + CALL_HOLD_QUIET_MS > heldAtMs &&
                                  lastAudioPacketMs < heldAtMs + CALL_HOLD_QUIET_MS);
}

void SignalingCall::Watchdog()
{
    StartTimer(T7, CALL_WATCHDOG_MS);
    const uint32 reports = media ? media->RtcpReceived() : 0;
    const bool reportsCame = reports != lastWatchdogReports;
    lastWatchdogReports = reports;
    reportStall = reportsCame ? 0 : reportStall + 1;
    if (reportsCame) peerReports = true;
    if (numAudioPackets != lastWatchdogPackets) reportsAtSound = reports;
    const bool byReports = ReportsTellTheHold();
    // A peer that holds its sound back goes on reporting: a report since its
    // sound stopped (one comes within 5 s, before two silent ticks are over)
    // shows it so, and its reports judge the call from then on. None shows a
    // path cut just then, which breaks as a talking call's. Where no sound
    // ever came, the reports alone judge.
    const bool judgedByReports = byReports && (reports != reportsAtSound || !lastAudioPacketMs);
    // The peer's sound came since a hold into a pause: the path is alive,
    // and from now on the held peer's silence is its own.
    if (silentIntoHold && numAudioPackets != lastWatchdogPackets) WatchdogCountsAnew();
    if (watchdogRecounts) {
        watchdogRecounts = false;
        if (!numAudioPackets) return;
    }
    const bool soundStill = (numAudioPackets || SilentFromTheStart() || byReports) &&
                            numAudioPackets == lastWatchdogPackets;
    if (soundStill && (!judgedByReports || reportStall >= CALL_HELD_REPORT_TICKS)) {
        bool passive = !remoteCallId && (reconnectInitRecv || reconnectSetupRecv);
        if (stallCount++ == 1) {
            carryOverOverdue = false;
            // The sound breaks while it flowed: the bound runs from this
            // break. One begun earlier, by a carry-over while the sound
            // still came (the registration was lost), is not this break's
            // and would end the call before its own bound.
            if (!audioStopped && !audioLossy && reconnectWaitBegun) {
                reconnectWaitBegun = false;
                reconnectAnswered = false;
                BoundReconnect();
            }
            Log("%x/%i:SignalingCall::TimerOnTimeout no RTP packets remoteCallId=%d reconnectInitRecv=%d(%d) "
                "sigProgressSent=%d registration(%p)=%d,%d numAudioPackets=%d",
                Ptr(), id, (int)remoteCallId, reconnectInitRecv, reconnectSetupRecv, sigProgressSent,
                (void*)registration, registration ? registration->IsUp() : 0,
                registration ? registration->IsRegistered() : 0, (int)numAudioPackets);
            if (remoteCallId) {
                audioStopped = true;
                StartTimer(T10, 0);
                CreateReconnectCall();
                if (registration && signaling->user)
                    signaling->user->SendEvent(CALL_EVENT_RECONNECT_NO_RTP, "RECONNECT: No RTP Audio received", "RTP");
            }
            else if (passive && registration && !sigProgressSent) {
                audioStopped = true;
                StartTimer(T10, 0);
                AwaitReconnect();
            }
        }
        // Fell silent while the registration was down: the request goes out
        // at the first tick after it is back.
        else if (stallCount > 2 && passive && registration && !sigProgressSent) AwaitReconnect();
    }
    else {
        stallCount = 0;
        // The reports of a peer holding its sound back show its path back.
        const bool pathBack = numAudioPackets != lastWatchdogPackets || (byReports && reportsCame);
        if (audioStopped && pathBack) SoundBack();
        else if (boundCarriedOn && numAudioPackets != lastWatchdogPackets) {
            boundCarriedOn = false;
            reconnectWaitBegun = false;
            reconnectAnswered = false;
            CancelTimer(T9);
        }
    }
    lastWatchdogPackets = numAudioPackets;
}

void SignalingCall::AwaitReconnect()
{
    if (registration->IsRegistered()) {
        RequestReconnect();
        return;
    }
    // The peer may have hung up while nobody could tell us: without a
    // registration the call must not stay silent for ever.
    if (!TimerRunning(T9)) StartTimer(T9, CALL_RECONNECT_WAIT_MS);
}

// Both sides of a reconnect are bounded alike. The waiting side's wait runs
// from its first request (or the PBX's announcement) on; the side that sets
// up the new calls gets the same time from its first attempt on. Nothing
// that happens to the new calls lengthens it: one that is released, fails
// or never connects, or a registration that goes and comes back, leaves
// the old call within the same bound, so neither side plays the
// connection-lost tone for ever whatever became of the PBX, the link or the
// peer. When the time runs out with a new call still under way, that one
// goes with the old call.
void SignalingCall::BoundReconnect()
{
    if (reconnectWaitBegun && TimerRunning(T9)) return;
    reconnectWaitBegun = true;
    reconnectAnswered = false;
    StartTimer(T9, CALL_RECONNECT_WAIT_MS);
}

// The bound is there so that nobody hears the connection-lost tone for
// ever, not to end a call that came back: a new call the peer answered
// within it gets the bound once more for its sound to come (its media is
// still being set up). Once only, so the call still ends in time when no
// new call ever brings sound.
void SignalingCall::ReconnectAnswered()
{
    if (!reconnectWaitBegun || reconnectAnswered || !TimerRunning(T9)) return;
    Log("%x/%i:SignalingCall::ReconnectAnswered reconnectingCall=%p", Ptr(), id, (void*)reconnectingCall);
    reconnectAnswered = true;
    StartTimer(T9, CALL_RECONNECT_WAIT_MS);
}

// The old path carries audio again (a link that was cut came back within
// the bound): the call goes on as it is. A new call still under way may
// still take it over; one that fails is not tried again, unless the call
// outlived its registration. A later break starts over, with a bound of
// its own.
void SignalingCall::SoundBack()
{
    Log("%x/%i:SignalingCall::SoundBack audio flows again reconnectingCall=%p", Ptr(), id, (void*)reconnectingCall);
    audioStopped = false;
    audioLossy = false;
    soundBackMs = SignalingNowMs(signaling);
    reconnectWaitBegun = false;
    reconnectAnswered = false;
    boundCarriedOn = false;
    sigProgressSent = false;
    stallCount = 0;
    // A call owed its carry-over keeps the try it has in hand.
    const bool tryDue = carryOverOwed && TimerRunning(T6);
    carryOverOverdue = carryOverOwed;
    for (int t : { T9, T10 }) CancelTimer(t);
    if (!tryDue) CancelTimer(T6);
    if (!AnotherCallsReleaseTonePlays()) StopTone();
    // A held call still without its registration keeps a bound.
    if (outlivedLink) OutliveLink();
    // The sound says nothing of the PBX: a call it does not know is still
    // carried over, or a hang-up would not reach the peer.
    else if (carryOverOwed && remoteCallId && !reconnectingCall && !tryDue && registration &&
             registration->IsRegistered())
        RetryReconnect();
}

void SignalingCall::OutliveLink()
{
    outlivedLink = true;
    carryOverOwed = true;
    // A held call whose peer sent nothing since the hold has no audio to
    // miss, and nothing else tells it that the PBX or its peer went: its
    // bound begins with the link's loss. Once registered again within it,
    // it is carried over; otherwise it ends, as a talking call whose path
    // broke. A held call whose audio flows is a talking call to its
    // watchdog, and follows the talking call's rule: its media decides.
    if ((state & 0xf) == CS_CONNECTED && (state & (CS_HOLD | CS_REMOTE_HOLD)) && !numAudioPackets) BoundReconnect();
}

void SignalingCall::MediaLostTone()
{
    Log("%x/%i:SignalingCall::mediaLostToneTimer", Ptr(), id);
    if (audioIo && !AnotherCallsReleaseTonePlays() && !YieldsTone()) {
        ToneSegment segs[2];
        for (ToneSegment& t : segs) t = ToneSegment{ 100, 100, 620, -3072, 0, 0 };
        audioIo->PlayCallTone(static_cast<IAudioIoChannel*>(audioChannel), 0x2c, 2, segs);
        signaling->toneCall = this;
        signaling->waitingTone = false;
    }
    StartTimer(T10, CALL_MEDIA_LOST_TONE_MS);
    SignalingMessage m(id, "reconnecting");
    ToMonitorsXmit("reconnecting", m.Json(), m.Sig());
}

void SignalingCall::CreateReconnectCall()
{
    // A call the far side ended (its release tone may still play) is
    // carried on by nothing.
    if (deleting || (state & 0xf) == CS_IDLE || (state & 0xf) == CS_DISC) {
        Log("%x/%i:SignalingCall::CreateReconnectCall the call is over, nothing to carry on", Ptr(), id);
        return;
    }
    BoundReconnect();
    if (registration && registration->IsRegistered() && !reconnectingCall) {
        Log("%x/%i:SignalingCall::CreateReconnectCall reconnect call to num=%s sip=%s", Ptr(), id, Text(party.Num()),
            Text(party.Sip()));
        SignalingCall* next = new SignalingCall(registration, 0, 0, party.Num(), party.Sip(), party.Dn(), complete);
        next->hidden = true;
        // Every follower of calls, the old call's starter too, follows the
        // new call: the old one ends with the handover.
        next->TellCallAdded(false);
        next->videoAllowed = videoAllowed;
        next->videoIo = videoIo;
        next->starter = starter;
        next->rtptp = rtptp;
        reconnectingCall = next;
        next->reconnectedCall = this;
        next->StartReconnectCall(audioIo);
        return;
    }
    RetryReconnect();
}

void SignalingCall::StartReconnectCall(IAudioIo* io)
{
    uuid_create(confId);
    hex_encode(confId, 16, confIdText);
    confIdText[32] = 0;
    Log("%x/%i:SignalingCall::StartReconnectCall() videoAllowed=%u confId=%s", Ptr(), id, 0u, confIdText);
    audioIo = io;
    InitializeMedia();
    if (videoIo && videoAllowed) InitializeMedia(true);
}

void SignalingCall::ReconnectCall(bool sync)
{
    Log("%x/%i:SignalingCall::ReconnectCall remoteCallId = %d", Ptr(), id, (int)remoteCallId);
    if (remoteCallId && !TimerRunning(T6)) StartTimer(T6, 100);
    if (sync) MonitorSync();
}

bool SignalingCall::ReceivedReconnectSetup(json_io* msg, uint16 sig, bool partyMatched)
{
    const char* conf = msg->get_string(sig, "confId");
    if (IsHexText(conf, 32)) {
        hex_decode(conf, confId, 16, 0);
        memcpy(confIdText, conf, 32);
        confIdText[32] = 0;
    }
    else {
        uuid_create(confId);
        hex_encode(confId, 16, confIdText);
        confIdText[32] = 0;
    }
    Log("%x/%i:SignalingCall::Message(%s) reconnect_setup FTY hw:%s id:%d(pending=%d) (%s) reconnectingCallDelete=%p "
        "pendingReconnectCall=%p",
        Ptr(), id, "setup", reconnectSetupHw.c_str(), (int)reconnectSetupId, partyMatched, Text(conf),
        registration ? (void*)registration->reconnectedCall : nullptr,
        registration ? (void*)registration->reconnectingCall : nullptr);
    SignalingCall* old = nullptr;
    if (registration) {
        SignalingCall* rd = registration->reconnectedCall;
        SignalingCall* rg = registration->reconnectingCall;
        if (rd && rd != this && reconnectSetupId && rd->reconnectId == reconnectSetupId) old = rd;
        // The old call's wait (T9) goes on through the new call's answer.
        else if (rg && rg != this && ((reconnectSetupId && rg->reconnectId == reconnectSetupId) || partyMatched))
            old = rg;
        else
            for (auto& kv : registration->calls)
                if (kv.second != this && reconnectSetupId && kv.second->reconnectId == reconnectSetupId) old = kv.second;
        // An old call moved aside for another call's new call on its id.
        for (SignalingCall* c : registration->movedAside)
            if (!old && c != this && !c->deleting && reconnectSetupId && c->reconnectId == reconnectSetupId) old = c;
    }
    if (!old) {
        Log("%x/%i:SignalingCall::Message(%s) original call not found!", Ptr(), id, "setup");
        // Released at once, so that the call made for the setup does not
        // stay behind.
        cause = 0;
        SendRel();
        return false;
    }
    party = old->party;
    hidden = true;
    RecvRemoteMedia(msg, sig);
    InitializeMedia();
    SendConn();
    old->reconnectingCall = this;
    reconnectedCall = old;
    old->ReconnectAnswered();
    return true;
}

void SignalingCall::Handover()
{
    SignalingCall* old = reconnectedCall;
    Log("%x/%i:SignalingCall::Handover from %i", Ptr(), id, old->id);
    if (registration) registration->activeCall = this;
    reconnectConfId = old->reconnectConfId.empty() ? std::string(old->confIdText) : old->reconnectConfId;
    connectTime = old->connectTime;
    // The same peer: that it reports goes on with the call, so that a held
    // call whose peer's sound never comes on the new call is judged by its
    // reports from the start, even when none of them comes any more.
    peerReports = peerReports || old->peerReports;
    // Held by either side, the call stays held.
    if (uint16 held = old->state & (CS_HOLD | CS_REMOTE_HOLD)) ChangeState(state | held);
    // Held by this side: the PBX hears of the hold now, on the call it
    // knows. It had it on the old call's id at best, and not at all when
    // the hold was kept from it (the old call out of the list) or came
    // while it was away or after it started again (the id unknown there).
    if (old->state & CS_HOLD) SendFacility("remote_hold");
    // Taken back out of the list: the peer still has the call held.
    else if (old->retrieveUnsent) SendFacility("remote_retrieve");
    // The old call's device stays in use: it is this call's now.
    audioDeviceId = old->audioDeviceId;
    hookState = old->hookState;
    old->audioDeviceId.clear();
    old->hookAudioDeviceId.clear();
    // A path may let the media connect and drop the sound (connectivity
    // checks pass, RTP does not): a new call for a call whose sound had
    // stopped goes on with the old call's bound until its own sound comes,
    // or every carry-over would buy the silent call a bound of its own and
    // it would be carried over for ever. Not a held call, whose peer may
    // send nothing, nor one carried over for the PBX's sake.
    if (old->TimerRunning(T9) && old->audioStopped && !numAudioPackets && !(state & (CS_HOLD | CS_REMOTE_HOLD))) {
        const uint64 now = SignalingNowMs(signaling);
        StartTimer(T9, old->boundEndsMs > now ? (unsigned)(old->boundEndsMs - now) : 0);
        reconnectWaitBegun = true;
        reconnectAnswered = old->reconnectAnswered;
        boundCarriedOn = true;
    }
    old->reconnectingCall = nullptr;
    reconnectedCall = nullptr;
    hidden = false;
    MonitorSync();
    old->carriedOn = true;
    old->ClearReconnectedCall(0);
}

void SignalingCall::ClearReconnectedCall(int newCause)
{
    Log("%x/%i:SignalingCall::ClearReconnectedCall() state:%x callNotInBtree:%d reconnectConfId:%p", Ptr(), id, state,
        callNotInBtree, (void*)reconnectConfId.c_str());
    if (registration && signaling->user)
        signaling->user->ReportCallEnded(confIdText, newCause == CAUSE_ELSEWHERE ? 4 : 2, true,
                                         reconnectConfId.empty() ? nullptr : reconnectConfId.c_str());
    cause = newCause;
    CancelTimer(T10);
    if (!callNotInBtree) {
        SendRel();
        return;
    }
    // The PBX moved the call already: it goes without a message.
    Log("%x/%i:SignalingCall::ClearReconnectedCall() deleting=%d muted=%d registration=%p hookAudioDeviceId=%p "
        "hookState=%d",
        Ptr(), id, deleting, 0, (void*)registration, (void*)hookAudioDeviceId.c_str(), hookState);
    state = CS_IDLE;
    SignalingMessage m(id, "rel");
    if (cause) {
        uint16 cau = m.Object(m.Sig(), "cau");
        m.Int(cau, "num", cause);
    }
    ToMonitorsXmit("rel", m.Json(), m.Sig());
    Delete();
}

// "disc", "rel" or "progress" with cause 41; true when the message ends.
bool SignalingCall::Cause41(const char* type)
{
    Log("%x/%i:SignalingCall::Message(%s) reconnectInitRecv=%d(%d) remoteCallId=%d reconnectingCall=%p "
        "reconnectedCall=%p",
        Ptr(), id, type, reconnectInitRecv, reconnectSetupRecv, (int)remoteCallId, (void*)reconnectingCall,
        (void*)reconnectedCall);
    bool progress = Is(type, "progress");
    if (reconnectInitRecv || reconnectSetupRecv) {
        if (!progress) {
            reconnectAwaited = true;
            BoundReconnect();
        }
        return true;
    }
    if (progress) {
        if (reconnectingCall) return true;
        if (SignalingCall* old = reconnectedCall) {
            old->ReconnectCall(false);
            cause = 0;
            SendRel();
        }
        else if (remoteCallId) CreateReconnectCall();
        return true;
    }
    // The PBX let go of the call to have it carried over: it knows it no
    // more and would relay nothing of it, not even its end, so it is
    // carried over whatever its sound does meanwhile.
    if (remoteCallId && !reconnectedCall) carryOverOwed = true;
    if (remoteCallId && !reconnectingCall) {
        if (!reconnectedCall) {
            CreateReconnectCall();
            return true;
        }
        suppressMonitors = true;
        reconnectedCall->ReconnectCall(false);
        return false;
    }
    if (reconnectingCall) return !reconnectedCall;
    if (reconnectedCall) {
        suppressMonitors = true;
        reconnectedCall->ReconnectCall(false);
    }
    return false;
}

// A new call released with another cause than 41: the old call retries or
// ends; the new call goes without a tone or report.
bool SignalingCall::ReleaseOfNewCall(const char* type)
{
    Log("%x/%i:SignalingCall::Message(%s) this->cause=%d reconnectedCall=%p", Ptr(), id, type, cause,
        (void*)reconnectedCall);
    SignalingCall* old = reconnectedCall;
    old->reconnectingCall = nullptr;
    reconnectedCall = nullptr;
    if (cause == CAUSE_UNKNOWN_RECONNECT) old->ClearReconnectedCall(0);
    else old->RetryReconnect();
    // A "disc" waits for this side's release, as for any call; quietly, as
    // the new call lived.
    if (Is(type, "disc") && registration && !deleting) registration->SendRelease(id, 0);
    Delete();
    return true;
}
