// A signaling instance on a PBX link the test drives by hand: scripted
// websocket clients (the test delivers the PBX's messages and reads what
// was sent), the hand-driven clock for every signaling timer, instant
// media, and the recording device I/O. Nothing runs on a loop; every step
// is the test's own, on this thread.
#pragma once

#include "network/local_storage.h"
#include "signaling/call.h"
#include "signaling/registration.h"
#include "signaling/signaling_client.h"
#include "tests/signaling/instant_media.h"
#include "tests/signaling/signaling_test_support.h"

namespace sigtest {

// A sent message, decoded for reading.
class Sent {
public:
    explicit Sent(const std::string& t) : text(t), buf(t.begin(), t.end()), json(nullptr)
    {
        buf.push_back(0);
        json.set_buffer(buf.data());
        ok = json.decode();
        if (!ok) return;
        base = json.get_object(JSON_ID_NONE, nullptr);
        sig = json.get_object(base, "sig");
    }
    std::string Mt() { return S(json.get_string(base, "mt")); }
    std::string Type() { return sig == JSON_ID_NONE ? "" : S(json.get_string(sig, "type")); }
    int Call() { return json.get_int(base, "call"); }
    bool Has(const std::string& needle) const { return text.find(needle) != std::string::npos; }
    std::string text;
    std::vector<char> buf;
    json_io json;
    uint16 base = JSON_ID_NONE, sig = JSON_ID_NONE;
    bool ok = false;
};

class CallFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        debug->SetLogging(false);
        for (const char* k : { "callWaiting", "autoHangup", "dndRejectCall", "onhookTransfer", "clir" })
            local_storage_set(k, nullptr);
        clients.clock = &clock;
        iomux = IIoMux::Create(true, 0);
        audio = new RecordingAudioIo(&recorder);
        audio->devices = StandardDevices();
        audio->selected["hw1"] = "Speaker | Microphone";
        ringer = new RecordingRingerIo(&recorder);
        video = new RecordingVideoIo(&recorder);
        video->pending = &media.pending;
        AppServiceParams params;
        params.serviceID = "signaling";
        service = new SignalingService(iomux, nullptr, nullptr, nullptr, nullptr, &clients, &media, &config, audio,
                                       ringer, video, nullptr, nullptr, nullptr, nullptr, nullptr, &params);
        service->SetTimerSource(&clock);
        AppInstanceParams app;
        app.appName = "signaling";
        app.appDomain = "localhost";
        app.appPassword = "pw";
        service->AppStart(&app);
        signaling = static_cast<Signaling*>(service->GetSignaling());
    }
    void TearDown() override
    {
        signaling->Stop();
        media.Pump();
        while (!clients.live.empty()) clients.live.front()->Fail();
        delete service;
        delete audio;
        delete ringer;
        delete video;
        delete iomux;
        for (const char* k : { "callWaiting", "autoHangup", "dndRejectCall", "onhookTransfer", "clir" })
            local_storage_set(k, nullptr);
    }
    // Ends one case of a table: the link closed and its close reported, the
    // calls and their media gone, no timer left to fire into the next case.
    void EndCase()
    {
        signaling->CloseClient();
        media.Pump();
        while (!clients.live.empty()) clients.live.front()->Fail();
        clock.timers.clear();
    }
    ScriptedClient* Link() { return clients.live.empty() ? nullptr : clients.live.back(); }
    // Connects and registers hw1; options go to local storage first.
    void Register(const char* phys = nullptr)
    {
        signaling->SetClient("ws://127.0.0.1:1/pbx", nullptr, nullptr, "alice", "phoneapp", "secret", "example.com",
                             nullptr, 0, false);
        Link()->Up();
        signaling->SetRegistration("hw1", phys, 0);
        Deliver(R"({"mt":"RegisterResult","src":"registration","prefixIntl":"00","prefixNtl":"0","prefixSubs":"0",)"
                R"("maxIntern":4})");
    }
    void Deliver(const std::string& json) { Link()->Deliver(json); }
    void Signal(int call, const std::string& sig)
    {
        Deliver("{\"mt\":\"Signaling\",\"src\":\"registration\",\"call\":" + std::to_string(call) + ",\"sig\":" + sig +
                "}");
    }
    // Every sent message from index from on.
    std::vector<Sent*> SentFrom(size_t from)
    {
        std::vector<Sent*> out;
        for (size_t i = from; i < clients.sent.size(); i++) {
            owned.emplace_back(new Sent(clients.sent[i]));
            out.push_back(owned.back().get());
        }
        return out;
    }
    // The last sent call message of that type (null when none).
    Sent* LastSig(const std::string& type, int call = 0)
    {
        for (size_t i = clients.sent.size(); i-- > 0;) {
            owned.emplace_back(new Sent(clients.sent[i]));
            Sent* s = owned.back().get();
            if (s->Mt() == "Signaling" && s->Type() == type && (!call || s->Call() == call)) return s;
        }
        return nullptr;
    }
    size_t CountSig(const std::string& type, int call = 0)
    {
        size_t n = 0;
        for (const std::string& t : clients.sent) {
            std::unique_ptr<Sent> s(new Sent(t));
            if (s->Mt() == "Signaling" && s->Type() == type && (!call || s->Call() == call)) n++;
        }
        return n;
    }
    // The remaining time of a timer the call started, -1 when it does not run.
    long long TimerLeft(SignalingCall* call, int which)
    {
        auto it = clock.timers.find(call->timers[which]);
        return it == clock.timers.end() ? -1 : (long long)(it->second.expiry - clock.now);
    }
    // Fires every timer that is due at now + ms, in order.
    void Advance(uint64_t ms)
    {
        uint64_t until = clock.now + ms;
        for (;;) {
            ITimer* first = nullptr;
            uint64_t at = 0;
            for (auto& kv : clock.timers)
                if (kv.second.expiry <= until && (!first || kv.second.expiry < at)) {
                    first = kv.first;
                    at = kv.second.expiry;
                }
            if (!first) break;
            ManualTimers::Entry e = clock.timers[first];
            clock.timers.erase(first);
            clock.now = e.expiry;
            e.user->TimerOnTimeout(first);
            media.Pump();
        }
        clock.now = until;
    }
    SignalingRegistration* Reg() { return signaling->GetRegistration(); }
    SignalingCall* CallOf(int id) { return Reg() ? Reg()->FindCall(id) : nullptr; }
    // An offered call with a proposal of G711A, G722 and DTMF 101.
    // Without pump the media is not ready yet: the call stays offered (0x81).
    void Offer(int call, const std::string& extra = "", const std::string& cg = R"({"num":"201","sip":"bob"})",
               bool pump = true)
    {
        char conf[40];
        snprintf(conf, sizeof(conf), "%032x", call);
        Signal(call, std::string(R"({"type":"setup","cg":)") + cg + R"(,"confId":")" + conf +
                         R"(","channel":-1,"channels_cmd":"PROPOSAL","channels":{"ch":[)"
                         R"({"coder":"G711A","pt":8,"addr":"198.51.100.7","port":40000},)"
                         R"({"coder":"g722","pt":9,"addr":"198.51.100.7","port":40000},)"
                         R"({"coder":"DTMF","pt":100,"addr":"198.51.100.7","port":40000}],)"
                         R"("audio_ice":{"usr":"u1","pwd":"p1","fingerprint":"AA","candidate":[{"addr":"198.51.100.7","rtp":40000}]}})" +
                         extra + "}");
        if (pump) media.Pump();
    }
    static std::string ConfText(int call)
    {
        char conf[40];
        snprintf(conf, sizeof(conf), "%032x", call);
        return conf;
    }
    // The answer of the PBX to our setup: the first of our coders and DTMF 100.
    std::string SelectSig(const std::string& type, const std::string& coder = "OPUS-WB")
    {
        return std::string(R"({"type":")") + type +
               R"(","channels_cmd":"SELECT","channels":{"ch":[{"coder":")" + coder +
               R"(","pt":109,"addr":"198.51.100.9","port":41000},{"coder":"DTMF","pt":100}],)"
               R"("audio_ice":{"usr":"u2","pwd":"p2","fingerprint":"BB","candidate":[{"addr":"198.51.100.9","rtp":41000}]}}})";
    }
    // What the PBX may still send for a call after it went here, one
    // message of each kind a call gets (an alert, an answer, a hold, an
    // info, a disconnect and a release): none may reach a call on the id.
    std::vector<std::string> LateMessages()
    {
        return { SelectSig("alert"),
                 SelectSig("conn"),
                 R"({"type":"facility","fty":[{"type":"hold_notify"}]})",
                 R"({"type":"info","cau":{"num":16}})",
                 R"({"type":"disc","cau":{"num":16}})",
                 R"({"type":"rel","cau":{"num":16}})" };
    }
    // Dials and runs the start until "setup" went out; answers the call.
    SignalingCall* Dial(const char* number = "201")
    {
        signaling->PhoneDialNumber(number, nullptr, nullptr, 0, true, false);
        media.Pump();
        Sent* setup = LastSig("setup");
        return setup && setup->Call() != 1 ? CallOf(setup->Call()) : nullptr;
    }

    IIoMux* iomux = nullptr;
    SignalingServiceConfig config;
    ManualTimers clock;
    ScriptedClients clients;
    InstantMediaProvider media;
    Recorder recorder;
    RecordingAudioIo* audio = nullptr;
    RecordingRingerIo* ringer = nullptr;
    RecordingVideoIo* video = nullptr;
    SignalingService* service = nullptr;
    Signaling* signaling = nullptr;
    std::vector<std::unique_ptr<Sent>> owned;
};

}  // namespace sigtest
