// Arbitrary PBX messages to a registration with calls: the registration
// result, offered calls, call messages of every type in any order, with
// media completing and timers expiring between them, and the call-screen
// answer and end actions. Every message is completed once, and everything
// sent is valid JSON within the message bound.
//
// Input: messages, one a line. A line "!a" answers every call, "!e" ends
// the first one, "!t" lets every running timer expire.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/debug.h"
#include "runtime/json_io.h"
#include "signaling/call.h"
#include "signaling/call_messages.h"
#include "signaling/registration.h"
#include "signaling/signaling.h"
#include "signaling/signaling_client.h"
#include "tests/signaling/instant_media.h"

namespace {

// Stands in for the websocket to the PBX. Nothing goes over a network: Connect does nothing, and
// what the service sends is checked in MessageSend and dropped. The test plays the other side by
// calling the signaling client's callbacks itself.
class Client : public IAppWebsocketClient {
public:
    void Connect(const char*, const char*, const char*, const char*, const char*, const char*, const char*, bool,
                 const char*, const char*, const char*) override {}
    // Ownership of the authenticator passes to the client, which frees it unused.
    void Connect(const char*, const char*, IAppWebsocketAuthenticator* a, bool) override { delete a; }
    void MessageComplete() override { completes++; }
    bool MessageSend(json_io* msg, char* buffer) override
    {
        // The length has to be taken before encode() runs, so that the announced size can be held
        // against the written one.
        unsigned expected = msg->encoded_length();
        unsigned n = msg->encode();
        if (n != expected || n > SIGNALING_MESSAGE_MAX) abort();
        // The parser takes writable, zero-terminated text without a length; the copy provides both
        // and leaves the sender's buffer alone.
        std::string copy(buffer, n);
        json_io check(&copy[0]);
        if (!check.decode()) abort();
        return true;
    }
    bool MessageSendText(const char*) override { return true; }
    bool MessageSendBinary(const void*, size_t) override { return true; }
    bool Encrypt(const char*, const char*, char*, size_t) override { return false; }
    bool Decrypt(const char*, const char*, char*, size_t) override { return false; }
    bool Hash(const char*, const char*, char*, size_t) override { return false; }
    void Close() override {}
    int completes = 0;
};

class Provider : public IAppWebsocketClientProvider {
public:
    IAppWebsocketClient* CreateAppWebsocketClient(UAppWebsocketClient*, IInstanceLog*) override
    {
        last = new Client;
        return last;
    }
    Client* last = nullptr;
};

// Replaces real time. Durations are ignored and the clock stands at 0, so a timer expires only
// through FireAll. Starting a running timer again keeps its single entry and replaces the user.
class Timers : public ISignalingTimerSource {
public:
    void TimerStart(ITimer* t, UTimer* u, unsigned) override { timers[t] = u; }
    void TimerCancel(ITimer* t) override { timers.erase(t); }
    bool TimerRunning(ITimer* t) override { return timers.count(t) != 0; }
    uint64 NowMs() override { return 0; }
    void FireAll(sigtest::InstantMediaProvider* media)
    {
        // A callback may start timers again, so the rounds are capped at 64; without the cap, a
        // timer that restarts itself would keep this loop going forever.
        for (int i = 0; i < 64 && !timers.empty(); i++) {
            auto first = timers.begin();
            ITimer* t = first->first;
            UTimer* u = first->second;
            // Erased before the callback, so that the timer no longer counts as running inside it
            // and a restart from there is kept. Each round begins at the front again because
            // callbacks may change the map.
            timers.erase(first);
            u->TimerOnTimeout(t);
            media->Pump();
        }
    }
    std::map<ITimer*, UTimer*> timers;
};

// One signaling service with its fakes, built once and kept for all inputs. The service holds
// pointers to these members, so a World must stay where it was built.
struct World {
    World()
    {
        debug->SetLogging(false);
        iomux = IIoMux::Create(true, 0);
        AppServiceParams params;
        params.serviceID = "signaling";
        service = new SignalingService(iomux, nullptr, nullptr, nullptr, nullptr, &provider, &media, &config,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       &params);
        service->SetTimerSource(&timers);
        AppInstanceParams app;
        app.appName = "signaling";
        app.appDomain = "localhost";
        app.logFlags = LOG_SIGNALING;
        service->AppStart(&app);
        signaling = static_cast<Signaling*>(service->GetSignaling());
        signaling->logFlags = LOG_SIGNALING;
        signaling->SetClient("ws://127.0.0.1:1/pbx", nullptr, nullptr, "sip", "usr", "pwd", "example.com", nullptr,
                             0, false);
        // The provider has no client until SetClient makes the service ask for one.
        client = provider.last;
        // Connect reports nothing by itself, so the completed connection is announced by hand
        // before registering.
        signaling->client->AppWebsocketClientConnectComplete(client);
        signaling->SetRegistration("hw1", "gk", 0);
    }
    void Deliver(std::string line)
    {
        std::vector<char> text(line.begin(), line.end());
        text.push_back(0);
        json_io msg(text.data());
        if (!msg.decode()) return;
        uint16 base = msg.get_object(JSON_ID_NONE, nullptr);
        if (base == JSON_ID_NONE) return;
        const char* mt = msg.get_string(base, "mt");
        if (!mt) return;
        // The count runs on across inputs, so only its growth matters: the message must be
        // completed exactly once before the callback returns. Lines dropped above never reach this
        // check.
        int before = client->completes;
        signaling->client->AppWebsocketClientMessage(client, &msg, base, mt, msg.get_string(base, "src"));
        if (client->completes != before + 1) abort();
    }
    IIoMux* iomux;
    SignalingServiceConfig config;
    Provider provider;
    Timers timers;
    sigtest::InstantMediaProvider media;
    SignalingService* service;
    Signaling* signaling;
    Client* client;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = new World;
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    // With <=, the text after a final newline counts as a line too: "!t\n" gives "!t" and then an
    // empty line, and an empty input gives one empty line.
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        std::string line = input.substr(start, end - start);
        start = end + 1;
        // Looked up for each line, so no pointer is held across a message that might change the
        // registration.
        SignalingRegistration* reg = world->signaling->GetRegistration();
        if (line == "!a" && reg) {
            // The ids are copied first, since answering may change the map being walked.
            std::vector<std::string> ids;
            for (auto& kv : reg->calls) ids.push_back(kv.second->confIdText);
            for (const std::string& id : ids) world->signaling->PhoneAnswerCallAction(id.c_str());
        }
        else if (line == "!e" && reg && !reg->calls.empty()) {
            std::string id = reg->calls.begin()->second->confIdText;
            world->signaling->PhoneEndCallAction(id.c_str(), 0);
        }
        else if (line == "!t") world->timers.FireAll(&world->media);
        else world->Deliver(line);
        world->media.Pump();
    }
    // Each input starts over: every call ends and its media closes.
    if (SignalingRegistration* reg = world->signaling->GetRegistration()) {
        while (!reg->calls.empty()) reg->calls.begin()->second->ClearCall(0);
        world->media.Pump();
        world->timers.FireAll(&world->media);
        world->media.Pump();
    }
    // Checked even without a registration, so media left over from a lost one is caught as well.
    if (world->media.live != 0) abort();
    return 0;
}
