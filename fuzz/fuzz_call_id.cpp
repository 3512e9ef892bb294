// Call ids and numbers of any bytes through the call screen: the id text
// conversion and its round trip, the remote handle of a number, and a run of
// the core's reports, requests and the user's actions with those ids against
// the recording call screen, completions failing as the input says.
//
// Input: lines. Each line's first byte picks the operation (and whether the
// next platform outcome fails); the rest is the call id text, read as one
// UTF-16 unit per byte, with the bytes after a tab as the number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/call_screen.h"
#include "bridge/ios_tables.h"
#include "runtime/debug.h"

namespace {

struct Shell : UCallScreen {
    void CallScreenConfigureAudioSession() override {}
    void CallScreenAudioSessionActivated(int) override {}
    void CallScreenAudioSessionMayDeactivate() override {}
    std::optional<std::string> CallScreenRingtonePath(const IosString&) override { return std::nullopt; }
    std::string CallScreenIconTemplate() override { return ""; }
    bool CallScreenHideFromNativeCallList() override { return false; }
    std::string CallScreenLocaleCountry() override { return "DE"; }
    void CallScreenLog(const std::string&) override {}
};

std::u16string Wide(const std::string& s)
{
    std::u16string out;
    for (unsigned char c : s) out += char16_t(c >= 0xf0 ? 0x600 + c : c);
    return out;
}

// Reads what the shell posted, as the core's handlers would.
void Drop(ios_event* e)
{
    for (const char* l = ios_event_table[e->last_handler].letters; *l; l++) {
        if (*l == 'I' || *l == 'Z') e->get_int();
        else if (*l == 'A') e->get_string();
        else {
            int n = 0;
            e->get_bytes(&n);
        }
    }
}

void Check(const std::u16string& text)
{
    std::optional<IosUuid> u = PhoneCallScreen::UUIDWithString(text);
    if (!u) return;
    if (text.size() != 32) abort();
    std::u16string back = PhoneCallScreen::stringWithUUID(u);
    for (size_t i = 0; i < 32; i++) {
        char16_t c = text[i];
        if (c >= u'A' && c <= u'F') c = char16_t(c - u'A' + u'a');
        if (back[i] != c) abort();
    }
    if (PhoneCallScreen::UUIDWithString(back) != u) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = (debug->SetLogging(false), true);
    (void)quiet;
    static uint64_t slots[IOS_RING_SLOTS];
    std::atomic<uint32_t> word{0}, ack{0};
    IosRingMemory ring{slots, &word, &ack};
    IosEventWriter writer(ios_event_table, IOS_EVENT_CALLS, ring);
    static tag_ios_event_handler table[IOS_EVENT_CALLS];
    for (unsigned i = 0; i < IOS_EVENT_CALLS; i++) table[i] = {Drop, ios_event_table[i].letters};
    ios_event core(ring);
    core.init(table, IOS_EVENT_CALLS);
    PhoneIosState state;
    double clock = 0;
    state.now = [&clock] { return clock; };
    Shell shell;
    cx::CallScreen screen;
    PhoneCallScreen cs(state, nullptr, &writer, nullptr, &screen, &shell);
    cs.formsCxUse(true, u"ring", true, 2, 5);

    std::string input(reinterpret_cast<const char*>(data), size);
    size_t pos = 0;
    int steps = 0;
    while (pos < input.size() && steps++ < 64) {
        size_t end = input.find('\n', pos);
        if (end == std::string::npos) end = input.size();
        std::string line = input.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        uint8_t op = uint8_t(line[0]);
        std::string rest = line.substr(1);
        std::string number;
        size_t tab = rest.find('\t');
        if (tab != std::string::npos) {
            number = rest.substr(tab + 1);
            rest.resize(tab);
        }
        std::u16string id = Wide(rest), num = Wide(number);
        Check(id);
        cs.handleForNumber(num);
        if (op & 0x80) {
            screen.incomingOutcomes.push_back(cx::Error{cx::ErrorDomain::IncomingCall, op & 7});
            screen.transactionOutcomes.push_back(cx::Error{cx::ErrorDomain::RequestTransaction, op & 7});
        }
        std::optional<IosUuid> u = PhoneCallScreen::UUIDWithString(id);
        switch (op % 20) {
        case 0: cs.formsCxReportNewIncomingCall(id, num, num, std::nullopt, std::nullopt, op); break;
        case 1: cs.formsCxReportOutgoingCallConnecting(id); break;
        case 2: cs.formsCxReportOutgoingCallConnected(id); break;
        case 3: cs.formsCxReportCallUpdated(id, num, num, num, num, op); break;
        case 4: cs.formsCxReportCallEnded(id, op & 7); break;
        case 5: cs.formsCxRequestStartCall(id, num, num, op & 1); break;
        case 6: cs.formsCxRequestEndCall(id); break;
        case 7: cs.formsCxRequestSetHeldCall(id, op & 1); break;
        case 8: cs.formsCxRequestSetMutedCall(id, op & 1); break;
        case 9: cs.formsCxRequestSetGroupCall(id, num); break;
        case 10: cs.formsCxRequestPlayDTMF(id, num); break;
        case 11: if (u) screen.UserAnswer(*u); break;
        case 12: if (u) screen.UserEnd(*u); break;
        case 13: if (u) screen.UserHold(*u, op & 1); break;
        case 14: if (u) screen.UserDTMF(*u, num); break;
        case 15: cs.performAudioRouteChanged_(u, num); break;
        case 16: op & 1 ? cs.setMicrophoneMute_() : cs.setMicrophoneUnmute_(); break;
        case 17: {
            // A pushed record without a call id.
            CxCall c = CxCall::cxCallWithUUID(u.value_or(IosUuid{}), IosUuid{}, num, false, true, u"", false, clock);
            c.pushed = true;
            state.cxCalls.push_back(c);
            cs.scheduleClearUnclaimedCalls(op & 1 ? 2 : 10);
            break;
        }
        case 18: screen.Complete(); break;
        case 19:
            clock += (op >> 2) * 1.7;
            cs.RunTimers();
            break;
        }
        while (!core.empty()) core.run_one();
        writer.flush();
    }
    screen.Complete();
    clock += 1000;
    cs.RunTimers();
    screen.Complete();
    // The shell's writer releases a call once the core has read it; calls
    // still unread when the writer goes stay in the ring for a reader that
    // may yet come. The run's last calls are read as the core would.
    while (!core.empty()) core.run_one();
    return 0;
}
