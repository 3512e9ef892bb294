// Instant media for the call tests: sessions whose Initialize, Connect and
// Close complete on a later pass (the test pumps them), with a canned local
// description, the connect result the test picks, and every call recorded.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "media/media.h"

namespace sigtest {

class InstantMediaProvider;

// Results reach the call through `user`, and only from closures queued on the provider, not from
// inside Initialize, Connect or Close. The overrides with empty bodies drop what they are given
// and leave no line in the provider's `calls`.
class InstantMedia : public IMedia {
public:
    InstantMedia(InstantMediaProvider* owner, UMedia* user) : owner(owner), user(user) {}
    ~InstantMedia() override;
    void Initialize(ISocketProvider*, ISocketProvider*, ISocketContext*, uint16, uint16, const char*, const char*,
                    const char*, const char*, uint32 type, bool, bool, bool, bool, uint32, uint32, const char*, bool,
                    istd::list<CodecAssignments>* assignments, bool rtcpMux, ISocketProvider*, const char*,
                    const char*, const uint8*, bool, bool, const char*, const char*, const char*) override;
    void Connect(MediaConfig* remote, uint32 iceRole, uint32 setupRole) override;
    void EndpointSend(const void*, unsigned, uint32, uint32, uint32) override {}
    void RtpSend(const uint8*, unsigned, uint32, unsigned, bool) override {}
    void RtcpSend(const uint8*) override {}
    void SendFullIntraRequest(bool) override {}
    void SendDtmf(char digit, uint8 pt) override;
    void SetRecording(int) override {}
    void SendFullIntraRequestAll() override {}
    void EndpointSendType3(const void*, unsigned, uint32) override {}
    void ReservedOperation() override {}
    void Close() override;
    bool IsClosed() override { return closed; }
    void RewriteIceCredentials(const char* usr, const char* pwd) override;
    void ClearSrtpSessions() override;
    uint32 RtcpReceived() override { return rtcpReceived; }

    // Must outlive the session, since even the destructor writes to it.
    InstantMediaProvider* owner;
    // The peer's reports as the test lets them come.
    uint32 rtcpReceived = 0;
    UMedia* user;
    // Set as soon as Close is called, so IsClosed answers true before the close has been reported
    // to `user`.
    bool closed = false;
};

class InstantMediaProvider : public IMediaProvider {
public:
    // The caller must delete the session. It counts in `live` from here, but enters `sessions`
    // only when Initialize is called.
    IMedia* CreateMedia(IIoMux*, UMedia* user, IInstanceLog*, bool) override
    {
        calls.push_back("CreateMedia");
        live++;
        return new InstantMedia(this, user);
    }
    // Runs what is pending, including what that posts; answers how many ran.
    int Pump()
    {
        int n = 0;
        while (!pending.empty()) {
            // Copied out and erased before it runs, because the closure may append to `pending`
            // and so move the vector's storage. If an Initialize report makes the user call
            // Connect, with results not held, that result runs in the same Pump and the answer is
            // 2.
            auto f = pending.front();
            pending.erase(pending.begin());
            f();
            n++;
        }
        return n;
    }
    // Matches a whole recorded line, not a prefix: "Connect" does not find "Connect role 0/1".
    bool Has(const std::string& s) const
    {
        for (const std::string& c : calls)
            if (c == s) return true;
        return false;
    }
    std::vector<std::function<void()>> pending;
    std::vector<std::string> calls;
    const char* connectError = nullptr;   // what Connect reports
    // While set, Connect's results wait here (connectivity checks that take
    // their time) until the test moves them to pending.
    bool holdConnects = false;
    std::vector<std::function<void()>> heldConnects;
    // Media types (bit 1 << type) whose local description gathers no ICE
    // candidate.
    uint32 noCandidates = 0;
    // Sessions created and not yet deleted; Close alone does not lower it.
    int live = 0;
    // The session a closing media still owes its report; a test checks the
    // call stayed until then.
    std::vector<InstantMedia*> sessions;
};

inline void InstantMedia::RewriteIceCredentials(const char* usr, const char* pwd)
{
    owner->calls.push_back(std::string("RewriteIceCredentials ") + (usr ? usr : "-") + " " + (pwd ? pwd : "-"));
}

inline InstantMedia::~InstantMedia()
{
    owner->live--;
    owner->calls.push_back("delete");
    // The slot is nulled, not erased, so later sessions keep their index, and a waiting Connect
    // result no longer finds this session.
    for (auto& s : owner->sessions)
        if (s == this) s = nullptr;
}

inline void InstantMedia::Initialize(ISocketProvider*, ISocketProvider*, ISocketContext*, uint16, uint16, const char*,
                                     const char*, const char*, const char*, uint32 type, bool, bool, bool, bool,
                                     uint32, uint32, const char*, bool, istd::list<CodecAssignments>* assignments,
                                     bool rtcpMux, ISocketProvider*, const char*, const char*, const uint8*, bool, bool,
                                     const char*, const char*, const char*)
{
    owner->calls.push_back("Initialize " + std::to_string(type));
    owner->sessions.push_back(this);
    // Read now, not when the closure runs, so a test must set the mask before Initialize. For type
    // 2 the bit tested is 4.
    bool gathered = !(owner->noCandidates & (1u << type));
    // `assignments` is captured as a pointer, so the list must still exist when this closure runs.
    owner->pending.push_back([this, type, assignments, rtcpMux, gathered] {
        // A session closed before this pass gets no initialize report, only the one Close queued.
        if (closed) return;
        MediaConfig* local = new MediaConfig;
        local->type = type;
        local->addr = media_strdup("192.0.2.1");
        local->port = 50000;
        bool video = type == MEDIA_TYPE_VIDEO;
        uint32 count = video ? user->NumVideoCoders() : user->NumAudioCoders();
        for (uint32 i = 0; i < count; i++) {
            uint32 coder = video ? user->AvailableVideoCoder(i) : user->AvailableAudioCoder(i);
            Codec* c = new Codec;
            c->coder = coder;
            c->pt = coder == CODER_DTMF ? 101 : 0;
            // An assignment overrides the default payload type, 101 for DTMF and 0 for the rest.
            // With VP8 assigned 107, its codec carries 107; if a coder is listed twice, the last
            // entry wins.
            for (CodecAssignments* a = assignments ? assignments->front() : nullptr; a; a = a->goNext())
                if (a->coder == coder) c->pt = a->pt;
            c->addr = media_strdup("192.0.2.1");
            c->port = 50000;
            local->codecs.push_back(c);
        }
        local->ice = new MediaIceConfig;
        local->ice->usr = media_strdup("abcd");
        local->ice->pwd = media_strdup("0123456789012345678901");
        local->ice->fingerprint = media_strdup("AB12CD34");
        local->ice->rtcpMux = rtcpMux;
        // Without a candidate the ICE part still carries its credentials and fingerprint.
        if (gathered) {
            IceCandidate* cand = new IceCandidate;
            cand->foundation = media_strdup("0");
            cand->addr = media_strdup("192.0.2.1");
            cand->rtp = 50000;
            cand->rtp_prio = 2130706431;
            local->ice->candidates.push_back(cand);
            local->ice->candidateCount = 1;
        }
        user->MediaInitializeComplete(this, local);
    });
}

inline void InstantMedia::Connect(MediaConfig* remote, uint32 iceRole, uint32 setupRole)
{
    std::string coders;
    for (Codec* c = remote->codecs.front(); c; c = c->goNext()) coders += std::string(" ") + coder_name(c->coder);
    owner->calls.push_back("Connect role " + std::to_string(iceRole) + "/" + std::to_string(setupRole) + coders);
    // Connect takes ownership of `remote`, so the coder names are gathered before this and the
    // caller must not use it afterwards.
    delete remote;
    // The result is fixed at this call: changing `connectError` later does not alter it. Only the
    // pointer is kept, so the text must last until the report.
    const char* error = owner->connectError;
    auto* o = owner;
    (owner->holdConnects ? owner->heldConnects : owner->pending).push_back([this, o, error] {
        // A result held back for a session deleted meanwhile (its call
        // went) reaches nobody.
        if (std::find(o->sessions.begin(), o->sessions.end(), this) == o->sessions.end()) return;
        // A session closed while its result waited reports only its close.
        if (!closed) user->MediaConnectResult(this, error);
    });
}

inline void InstantMedia::SendDtmf(char digit, uint8 pt)
{
    owner->calls.push_back(std::string("SendDtmf ") + digit + " " + std::to_string(pt));
}

inline void InstantMedia::Close()
{
    owner->calls.push_back("Close");
    closed = true;
    // Each call queues one report, and the session must still exist when it runs.
    owner->pending.push_back([this] { user->MediaCloseComplete(this); });
}

inline void InstantMedia::ClearSrtpSessions()
{
    owner->calls.push_back("ClearSrtpSessions");
}

}  // namespace sigtest
