// One call of the registration: its state word, the remote party, its
// audio media session and device, the messages it sends and receives, its
// release (with the release tone) and its deletion once every media
// session it opened has reported its close.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "deviceio/device_io.h"
#include "deviceio/video/video_channel.h"
#include "media/media.h"
#include "runtime/iomux.h"
#include "signaling/call_media.h"
#include "signaling/signaling_interfaces.h"

class Signaling;
class SignalingRegistration;
class SignalingMessage;
class IAudioIo;
class IMediaIoChannel;
class URTPTP;
class SignalingCall;

// A follower of one call (remote call control, the RTP-to-phone bridge).
// Made for a call, it joins the call's monitors; deleting it leaves them,
// and a call that ends deletes the monitors it still has.
class SignalingCallMonitor : public istd::listElement<SignalingCallMonitor> {
public:
    explicit SignalingCallMonitor(SignalingCall* call);
    ~SignalingCallMonitor() override {}
    // What the call sends to the PBX or raises itself (the node is the
    // message's "sig" object, or the event's own object).
    virtual void MonitorXmit(const char* type, json_io* msg, uint16 node) = 0;
    // What the call received from the PBX, after the call processed it.
    virtual void MonitorRecv(const char* type, json_io* msg, uint16 node) = 0;
    // Report the whole state of the call.
    virtual void MonitorSync() = 0;
    // Leaves this call's monitors for another call's.
    void MoveTo(SignalingCall* other);

    SignalingCall* call;
};

// Phases (low four bits) and flags of the state word.
enum : uint16 {
    CS_IDLE = 0,
    CS_SETUP = 1,
    CS_SETUP_ACK = 2,
    CS_CALL_PROC = 3,
    CS_ALERT = 4,
    CS_CONNECTED = 5,
    CS_DISC = 7,
    CS_INCOMING = 0x80,
    CS_HOLD = 0x100,
    CS_REMOTE_HOLD = 0x200,
    CS_CALL_WAITING = 0x400,
};

// Hook messages sent for a call's audio device.
enum : int {
    HOOK_CALL_ACTIVE = 147,
    HOOK_IDLE = 148,
    HOOK_RETRIEVE = 252,
    HOOK_HELD = 253,
    HOOK_RINGING = 254,
};

// Delays of the call's timers, in ms.
constexpr unsigned CALL_RELEASE_TONE_MS = 2500;
constexpr unsigned CALL_RELEASE_TONE_LONG_MS = 10000;
constexpr unsigned CALL_NO_CONNECT_MS = 20000;
constexpr unsigned CALL_DTMF_FIRST_MS = 1000;
constexpr unsigned CALL_DTMF_NEXT_MS = 500;
constexpr unsigned CALL_WAITING_TONE_MS = 500;
constexpr unsigned CALL_WATCHDOG_FIRST_MS = 5000;
constexpr unsigned CALL_WATCHDOG_MS = 2500;
constexpr unsigned CALL_RECONNECT_FIRST_MS = 1250;
constexpr unsigned CALL_RECONNECT_STEP_MS = 250;
constexpr unsigned CALL_RECONNECT_MAX_MS = 2000;
constexpr unsigned CALL_RECONNECT_OWED_MAX_MS = 30000;
constexpr unsigned CALL_RECONNECT_ANSWER_MS = 15000;
constexpr unsigned CALL_RECONNECT_WAIT_MS = 30000;
constexpr unsigned CALL_RECONNECT_WAIT_LONG_MS = 90000;
constexpr unsigned CALL_MEDIA_LOST_TONE_MS = 3000;
constexpr unsigned CALL_TEST_CLOSE_MS = 6000;
// Audio that has not come for a watchdog period when the call is put on
// hold had stopped before the hold: a broken path, not a held peer gone
// quiet (a talking call's watchdog counts a period without audio too).
constexpr unsigned CALL_HOLD_AUDIO_GAP_MS = CALL_WATCHDOG_MS;
// Sound that paused this long when the person holds a call paused before
// the peer could know of the hold: the path may have broken just then.
constexpr unsigned CALL_HOLD_QUIET_MS = 1000;
// A peer's RTCP reports come every 5 s, each interval randomised by up to
// half. A held call whose peer's sound stopped with the hold is alive while
// they come: it is counted silent only after this many watchdog ticks in a
// row without one (15 s), and broken at the tick after (17.5 s), so that a
// report lost on the way, or two of a peer that does not randomise, breaks
// nothing.
constexpr unsigned CALL_HELD_REPORT_TICKS = 6;
// The media session measures its loss over this long: the first measure
// after the audio came back counts the silence before as lost.
constexpr unsigned CALL_LOSS_WINDOW_MS = 10000;
// The event the signaling app gets when a call reconnects for lack of audio.
constexpr uint32 CALL_EVENT_RECONNECT_NO_RTP = 0x5000f;

struct CallParty {
    std::string num, sip, dn;
    bool hasNum = false, hasSip = false, hasDn = false;
    bool restricted = false;
    void SetNum(const char* v) { hasNum = v != nullptr; num = v ? v : ""; }
    void SetSip(const char* v) { hasSip = v != nullptr; sip = v ? v : ""; }
    void SetDn(const char* v) { hasDn = v != nullptr; dn = v ? v : ""; }
    const char* Num() const { return hasNum ? num.c_str() : nullptr; }
    const char* Sip() const { return hasSip ? sip.c_str() : nullptr; }
    const char* Dn() const { return hasDn ? dn.c_str() : nullptr; }
    void Clear() { *this = CallParty(); }
};

// Optional texts of the records below: absent members stay empty.
using CallText = std::optional<std::string>;

// The last "conference_info" of a call, for its monitors.
struct CallConferenceInfo {
    // The unquoted values of the participant kept as raw texts, in order.
    static constexpr const char* kValues[] = { "activeSpeaker", "muted",        "mutedByMod", "mutedByUser",
                                               "videoOffByMod", "videoOffByUser", "appSharing", "transcribing",
                                               "hand",          "handOnTs",     "handOffTs" };
    static constexpr unsigned kMaxVideoChannels = 10;
    struct VideoChannel {
        unsigned id;
        unsigned bitrate;
    };
    CallText reason;
    bool participant = false;
    unsigned id = 0;
    CallText name, inRoomState;
    CallText values[sizeof(kValues) / sizeof(kValues[0])];
    CallText remoteFlags, remoteNum, remoteSip;
    std::vector<VideoChannel> videoChannels;
};

// The last "im_message" of a call, for its monitors.
struct CallImMessage {
    CallText type, sender, senderDn, data, guid, mime;
    unsigned time = 0;
};

// The first "presence_notify" a call received.
struct CallPresence {
    CallText contact, status, activity, note;
};

class SignalingCall : public UMedia, public UMediaIoChannel, public UTimer {
public:
    enum { T0, T1, T2, T3, T4, T5, T6, T7, T8, T9, T10, T11, TIMER_COUNT };

    SignalingCall(SignalingRegistration* registration, uint32 ownerKey, int id, const char* number,
                  const char* sip, const char* dn, bool complete);
    virtual ~SignalingCall();

    // Start and answer. The starter, a registration monitor, is not told
    // about the call it started.
    void StartCall(IAudioIo* audioIo, IVideoIo* videoIo = nullptr, URTPTP* rtptp = nullptr,
                   SignalingRegistrationMonitor* starter = nullptr);
    void StartCallMedia();
    void RegistrationState(bool up);
    void ConnectCall(IAudioIo* audioIo, IVideoIo* videoIo = nullptr);
    void ClearCall(int cause);

    // Messages.
    void Message(const char* type, json_io* msg, uint16 base, uint16 sig);
    void SendSetup();
    void SendAlert();
    void SendConn();
    void SendRel();
    void SendChannels();
    // A facility with one item; monitorEvent names what the monitors are
    // given (the message before its item), none for nothing.
    // toPbx false: the monitors only.
    void SendFacility(const char* ftyType, const char* monitorEvent = nullptr, bool toPbx = true);
    // Taken out of the registration's list by a new call on its id (the
    // calls that carry it over): its id is not its own at the PBX.
    bool OutOfTheList() const;
    // An offered call alerted here as a waiting call, not yet answered: the
    // one a key or the R key answers. An outgoing call carries the mark
    // while it waits at the far side, which is nothing to answer here.
    bool WaitsHere() const;
    // Answered here, its "conn" still waiting for the media or the hook
    // device: the PBX and the far side know nothing of the answer yet, but
    // the person does, and talks on it.
    bool ConnUnsent() const;
    // Whether a calling party (its number or SIP name) is this call's
    // party: the PBX's re-offer of this call, or the peer's own new call.
    bool SamePartyAs(const char* num, const char* sip) const;
    void SendUserInfo(int pd, const char* text);
    void SendTransfer(const char* number, const char* sip);
    void SendReroute(const char* number, const char* sip);
    void SendPark(const char* number, const char* sip);

    // Hook devices.
    void HookDeviceAcquired();
    void HookDeviceDenied();
    void HookDeviceNotFound();
    void ResumeAfterHook(bool acquired);

    // Hold and retrieve (local).
    void Hold();
    void Retrieve();
    // The PBX link dropped and the call stays to be carried over once
    // registered again.
    void OutliveLink();

    // DTMF: queued until the audio session connected. feedback plays the
    // digits to the user as well.
    void SendDTMF(const char* digits, bool feedback);
    void DTMF(const char* digits, bool feedback);
    // More digits for a call being dialled ("info").
    void SendDigits(const char* digits, const char* sip);
    void SendInfo(const char* digits, const char* sip);
    // Remote-control operations by code.
    void Rc(int code);
    void ChangeAudioDevice(const char* deviceId);
    void ChangeVideoDevice(const char* deviceId);
    // The camera of the call stops and the video I/O stops sharing for it.
    void ReleaseVideoDevice();
    // Nobody of a remote call control session follows the call any more.
    void RccSessionClosed();
    // A display name from a number lookup.
    void LookupInfo(json_io* msg, uint16 node);
    void ReportNames();

    // Monitors.
    void MonitorSync();
    void ToMonitorsXmit(const char* type, json_io* msg, uint16 node);
    void ToMonitorsRecv(const char* type, json_io* msg, uint16 node);
    void DeleteMonitors();
    // Tells every registration monitor of the call's owner key, but the
    // starter, about this call.
    void TellCallAdded(bool skipStarter);
    // "hook_device_denied" or "hook_device_not_found" for the monitors.
    void HookEvent(const char* type, const char* text);
    // An empty "facility" message of the call under a monitor event name
    // ("facility_mute", "facility_audio_route_changed", the recording).
    void FacilityEvent(const char* type);
    // "media_error" or "media_warning" of a session for the monitors.
    void MediaEvent(const char* type, const char* textName, IMedia* session, ChannelMediaError* e);

    // Reconnection.
    void CreateReconnectCall();
    void StartReconnectCall(IAudioIo* io);
    void ReconnectCall(bool sync);
    void ClearReconnectedCall(int cause);
    // The instance goes while this call still waits for its media.
    void DetachInstance();
    void AbortTone();
    // The calls of the registration besides this one that may still use
    // the sound device: an old call the registration took out of its list
    // for a new call on its id counts while it lives, this call's own
    // hidden new call (it goes with this one) does not.
    size_t OtherCallsOfTheDevice() const;
    // Another call of the registration plays its release tone (a refusal's
    // busy tone): this call's tones neither replace nor stop it.
    bool AnotherCallsReleaseTonePlays() const;
    void Delete();
    // The far side ended the call: nothing may carry it on any more.
    void Over();
    // Ends a hidden new call that carries this call on, as quietly as it
    // lived: this call is over, so there is nothing left to hand over.
    void EndHiddenNewCall();
    void ChangeState(uint16 newState);
    // Every call's place in the device's mix, after a change of this one.
    void MixAudio();
    void MixOwnAudio();
    // Tells the person at the terminal that the call began, connected or ended.
    void SayState(uint16 was) const;
    // The party as the terminal names it: its name, number or SIP name.
    const char* PartySaid() const;
    // Tells the person that the far end (or the PBX for it) refused a call
    // of ours before it was answered, with the cause when the PBX gave one.
    void SayRefused(bool causeGiven) const;
    // The end of a call whose release tone played, said as the tone stops.
    void SayEndedWithTone();
    void PlayTone(int kind);
    void StopTone();
    // Whether the person would hear this call's tone: they neither hold
    // the call nor talk on another beside it.
    bool ToneHeard() const;
    // This call's tone would take the device from a call whose tone the
    // person hears (a held call's busy tone or media-lost beeps beside the
    // ringback of their dial), or from the call-waiting beep: it is kept
    // out.
    bool YieldsTone() const;
    void StopRinging();
    // Rings the ringer I/O's device for the hw with its ringtone, once.
    void StartRinging();
    void HookSend(int code);
    // The release tone after "disc" or "rel" (0: none).
    unsigned ReleaseToneDuration(const char* type, bool parkResult) const;

    // UMedia
    void MediaInitializeComplete(IMedia* media, MediaConfig* local) override;
    void MediaConnectResult(IMedia* media, const char* error) override;
    void MediaRtpSendResult(IMedia*) override {}
    void MediaSctpSendResult(IMedia*) override {}
    void MediaRtpRecvResult(IMedia* media, const uint8* payload, unsigned length, uint32 timestamp,
                            unsigned sequenceDifference, bool marker) override;
    void MediaSctpRecvResult(IMedia*, const uint8*, unsigned) override {}
    void MediaSctpRecvAck(IMedia*, uint32) override {}
    void MediaCloseComplete(IMedia* media) override;
    void MediaEventReceived(IMedia* media, uint32 type, void* data) override;
    void MediaRtpRecv(IMedia*, const char*, uint16, uint32, uint8) override {}
    void MediaRtpDtmfNearStart(char) override {}
    void MediaRtpDtmfNear(char) override {}
    uint32 AvailableAudioCoder(uint32 index) override;
    uint32 AvailableVideoCoder(uint32 index) override;
    uint32 AvailableAppSharingCoder(uint32) override { return CODER_JRFB; }
    uint32 NumAudioCoders() override { return SIGNALING_NUM_AUDIO_CODERS; }
    uint32 NumVideoCoders() override;
    uint32 NumAppSharingCoders() override { return 0; }
    void RecordingStopped(const char* reason) override;
    void RecordingStarted() override;

    // UMediaIoChannel
    void MediaIoRtpSend(const uint8* payload, unsigned length, uint32 timestamp, int a, int b) override;
    void MediaIoRtpForward(const uint8* payload, unsigned length, uint32 timestamp, int a, int b) override;
    void MediaIoRtcpSend(const uint8* data, int type) override;
    void MediaIoCloseComplete(IMediaIoChannel* channel) override;
    void MediaIoSendFIR() override;

    // UTimer
    void TimerOnTimeout(ITimer* timer) override;

    void Log(const char* fmt, ...) ORDALIS_PRINTF_FORMAT(2, 3);
    unsigned Ptr() const { return (unsigned)(uintptr_t)this; }

    SignalingRegistration* registration;
    Signaling* signaling;
    uint32 ownerKey;
    int id;
    uint16 state;
    int cause;
    uint8 confId[16];
    char confIdText[33];
    int32 reconnectId;
    CallParty party;
    CallParty divertingParty;
    CallParty originalCalledParty;
    CallParty transferDstParty;
    bool recordByDefault = false;
    // A transfer the PBX initiated ("ct_initiate"): its id and destination.
    struct {
        int32 id = 0;
        std::string num, sip, dn;
        bool set = false;
    } ctInitiate;
    int32 ctSetupId = 0;
    SignalingCall* transferOrigin = nullptr;
    SignalingCall* transferCall = nullptr;
    bool complete;
    bool callWaiting;
    bool callNotInBtree;
    bool reconnectInitRecv;
    bool reconnectSetupRecv;
    bool mediaClosed;
    bool selectSent;
    bool connReceived;
    bool connPostponed;
    bool connPostponedByHook;
    bool hookPostponed;
    bool selectProposalByConn;
    bool mediaReady;
    bool mediaConnected;
    bool deleting;
    bool external;
    int hookState;
    IAudioIo* audioIo;
    IMediaProvider* audioProvider;
    IMedia* media;
    IMedia* closingMedia;
    IMediaIoChannel* audioChannel;
    IMediaIoChannel* closingChannel;
    MediaConfig* localAudioConfig;
    MediaConfig* remoteAudioConfig;
    uint32 remoteMediaCmd;
    uint32 audioCoder;
    uint8 localDtmfPt;
    uint8 dtmfPt;
    uint32 initializing;
    uint32 connecting;
    std::string audioDeviceId;
    std::string hookAudioDeviceId;
    struct QueuedDTMF {
        std::string digits;
        bool feedback;
    };
    std::deque<QueuedDTMF> dtmfQueue;
    bool muted;
    bool announce;
    bool rccConnect;
    bool videoDisabled;
    bool updateHookDevice;
    // A transfer by identity links this call (peer) to its target.
    SignalingCall* transferPeer;
    SignalingCall* transferTarget;
    // Reconnection: what the peer announced, and the call pair.
    int32 remoteCallId;
    std::string reconnectHw, reconnectSip, reconnectSetupHw, reconnectConfId;
    bool hasReconnectSip;
    int32 reconnectSetupId;
    bool reconnectInfoSent;
    bool sigProgressSent;
    // The PBX answered our reconnect request (cause 41): the peer sets up
    // the new call, and only then may a setup on this call's id from the
    // same party be taken for it.
    bool reconnectAwaited = false;
    // The bound of a reconnect (T9) began: on the waiting side with our
    // request or the PBX's announcement, on the other with the first new
    // call; from then on nothing lengthens it.
    bool reconnectWaitBegun = false;
    // Within that bound the peer answered a new call: it got the bound once
    // more to bring its sound.
    bool reconnectAnswered = false;
    // When the bound (T9) runs out, on the signaling clock: a new call that
    // takes over without sound yet goes on with what is left of it.
    uint64 boundEndsMs = 0;
    // The bound runs on from the call this one took over: the first sound
    // ends it, as the carry-over then brought the call back.
    bool boundCarriedOn = false;
    // The watchdog found the audio stopped (not only lossy): audio that
    // comes again means the path is back.
    bool audioStopped = false;
    // The reconnect began for audio that is lost in part, not stopped: audio
    // that still comes does not mean the path is back.
    bool audioLossy = false;
    // When the last audio packet came, and when the audio that had
    // stopped came again (monotonic ms; 0: not yet).
    uint64 lastAudioPacketMs = 0;
    uint64 soundBackMs = 0;
    // When the call was last put on hold, by either side (monotonic ms).
    uint64 heldAtMs = 0;
    // The peer's RTCP as the watchdog last counted it, and for how many of
    // its ticks in a row none came. peerReports: some came in this call.
    uint32 lastWatchdogReports = 0;
    uint32 reportStall = 0;
    // The count of reports at the last tick that saw the peer's sound.
    uint32 reportsAtSound = 0;
    bool peerReports = false;
    bool suppressMonitors;
    // A new call that carries another one on (reconnect) until its
    // handover: its followers are told nothing of it, not even its end, so
    // that a phone never holds a handle it cannot remove. The handover's
    // sync tells them of it; from then on it is an ordinary call.
    bool hidden = false;
    // The tone this call plays (its ringback, busy tone), also unheard
    // while the person talks on another call; 0 once stopped.
    int ownTone = 0;
    // Out of the mix while the person talks on another call.
    bool setAside = false;
    // Held while out of the registration's list, or before the answer's
    // "conn" went out: the PBX has not heard of the hold.
    bool holdUnsent = false;
    // Retrieved while out of the list after a hold the PBX heard of: the
    // peer still has the call held until the call that takes this one over
    // takes the hold back.
    bool retrieveUnsent = false;
    // A new call took this one over: its end is not the end of the call.
    bool carriedOn = false;
    // This new call took the call over when the peer released the old one,
    // before its own sound came.
    bool tookOverEarly = false;
    // Released with a release tone: the end is said when the tone stops,
    // not when the release came.
    bool endSaidAfterTone = false;
    // The call outlived a drop of the PBX link: once registered again a
    // held call (no audio to miss) is carried over to a new call, or ends.
    bool outlivedLink = false;
    // The call outlived its registration and asked the PBX that came back
    // for its carry-over: that PBX may not know its id any more and give it
    // to a new call, while the peer's new call for this one is still to
    // come.
    bool carryOverAsked = false;
    // The call outlived its registration and no new call has taken it over
    // since: the PBX does not know it and would relay nothing of it, not
    // even its end. It is carried over whenever a registration is back,
    // whatever its sound does meanwhile.
    bool carryOverOwed = false;
    // Owed its carry-over and its sound is back (a break's bound ran out
    // with the sound flowing, or the sound came back within it): its tries
    // come ever more rarely, until the sound breaks again.
    bool carryOverOverdue = false;
    SignalingCall* reconnectingCall;
    SignalingCall* reconnectedCall;
    unsigned reconnectCallDelay;
    uint32 numAudioPackets;
    uint32 lastWatchdogPackets;
    uint32 stallCount;
    // The count began anew between two of the watchdog's ticks (a hold or
    // a retrieve): the next tick only takes what came since as the start,
    // so that a call whose sound has not come since is not called silent
    // before a whole tick without it.
    bool watchdogRecounts = false;
    // The person held the call while its sound had paused already: the
    // count goes on as for the talking call until the peer's sound shows
    // the path alive; from then on the held peer may send nothing.
    bool silentIntoHold = false;
    // The last statistics: [0] received, [1] what the peer reported.
    ChannelMediaStatistics stats[2];
    ITimer* timers[TIMER_COUNT];
    istd::list<SignalingCallMonitor> monitors;
    // Records of the message being handled (cleared after it) and what
    // the PBX told about the call.
    std::optional<CallConferenceInfo> conferenceInfo;
    std::optional<CallImMessage> imMessage;
    std::optional<CallPresence> presence;
    CallText videoGuid;
    const char* videoMode = nullptr;
    bool multivideo = false;
    bool videoPriority = false;
    bool recordingStateRecv = false;
    // Seconds since 1970 when the audio session first connected; 0 before.
    int64 connectTime = 0;
    CallText recordingStopReason;
    SignalingRegistrationMonitor* starter = nullptr;
    URTPTP* rtptp = nullptr;
    IRingerIo* ringerIo = nullptr;
    // Video: the second session, its descriptions and the chosen coder.
    IVideoIo* videoIo = nullptr;
    IMediaProvider* videoProvider = nullptr;
    IMedia* media2 = nullptr;
    IMedia* closingMedia2 = nullptr;
    MediaConfig* localVideoConfig = nullptr;
    MediaConfig* remoteVideoConfig = nullptr;
    uint32 videoCoder = 0;
    bool videoAllowed = false;
    uint32 numVideoPackets = 0;
    // The video device channel, and those closed whose completion is
    // awaited (a channel made again can close before the last one did).
    IVideoIoChannel* videoChannel = nullptr;
    std::vector<IVideoIoChannel*> closingVideoChannels;
    // The started camera; what hold kept of the video for the retrieve.
    std::string videoDeviceId, heldVideoDeviceId;
    uint32 heldVideoCoder = 0;
    // Remote control added video; the next "channels" tells whether the
    // peer took it.
    bool videoAsked = false;
    // Set by "RegisterSync": the PBX resynchronises and no video is added.
    bool ignoreAddVideo = false;
    // A local description came without ICE candidates.
    bool missingIceAudio = false, missingIceVideo = false;
    // "media_data_off" was reported; the counts at the last statistics tick.
    bool audioDataOff = false, videoDataOff = false;
    uint32 lastAudioPackets = 0, lastVideoPackets = 0;
    std::string ringerDeviceId, ringtoneId;

    void StartTimer(int which, unsigned ms);
    void CancelTimer(int which);
    bool TimerRunning(int which);

private:
    void IncomingSetup(json_io* msg, uint16 sig);
    void ReadRecords(json_io* msg, uint16 sig);
    void NewIceCredentials(IMedia* session, MediaConfig* local);
    static void AdoptPayloadTypes(const MediaConfig* remote, MediaConfig* local);
    void MediaInitialized();
    void SendWhenReady();
    void InitializeMedia(bool video = false);
    // The video session goes (its close is awaited); audio goes on.
    void DropVideo();
    // Starts the video I/O's camera for the hw, unless video is suppressed.
    void StartVideoDevice();
    void CreateVideoChannel();
    // The video device channel closes; the call waits for its completion.
    void CloseVideoChannel();
    // The audio session starts over (its close is awaited); the new one's
    // readiness sends the new description.
    void RestartAudio();
    void AddVideo();
    void RemoveVideo();
    // "no_ice_candidates" for the monitors.
    void NoIceEvent(const char* kind);
    // "media_data_off" / "media_data_on" for the monitors.
    void DataEvent(const char* type, const char* kind);
    void SendLocalMedia(SignalingMessage* m, uint16 sig);
    void RecvRemoteMedia(json_io* msg, uint16 sig);
    void Received(const char* type, json_io* msg, uint16 sig, bool* handled);
    void AudioDeviceLookup(bool useChanged);
    void SetHookStateFromDevice();
    void NextDtmf();
    void ReportEnded(bool ignoreCallScreen);
    const char* NumberShown(int* numOff) const;
    std::string SipShown() const;
    void MaybeFinish();
    void ReleaseAudioChannel();
    void Watchdog();
    void WatchdogCountsAnew();
    bool SilentFromTheStart();
    bool ReportsTellTheHold();
    void StatisticsReport();
    void ReconnectNeeded(ChannelMediaError* error);
    void RequestReconnect();
    void RemoteControl(json_io* msg, uint16 item, bool* ended);
    void HoldOthers();
    // The other calls that talk (connected or answered, and not held by
    // the person).
    std::vector<SignalingCall*> OthersTalking() const;
    void MediaLostTone();
    void RetryReconnect();
    void ReconnectTriesAnew();
    // The silent call asks the PBX for the peer's new call once it is
    // registered; until then, and for the peer's answer, it waits a
    // bounded time.
    void AwaitReconnect();
    // The bound of a reconnect on either side (T9), from its first step on.
    void BoundReconnect();
    // A new call for this one was answered.
    void ReconnectAnswered();
    // The audio that had stopped flows again: the call is back.
    void SoundBack();
    bool ReceivedReconnectSetup(json_io* msg, uint16 sig, bool partyMatched);
    void Handover();
    bool Cause41(const char* type);
    bool ReleaseOfNewCall(const char* type);
};
