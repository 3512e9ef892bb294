// Messages to and from the PBX over the registration's connection: a
// composer that keeps every text and number it is given (nothing points
// into the caller's stack), measures the message before writing it and
// refuses one that would exceed the bound; and the readers of the call
// message envelope and its party objects, where a member of the wrong JSON
// type reads as absent.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "runtime/json_io.h"

class SignalingClientMonitor;

// The largest message the registration and its calls send. The PBX reads
// messages of up to 64 KiB; "api" and "src" are counted in.
constexpr unsigned SIGNALING_MESSAGE_MAX = 65535;

class SignalingMessage {
public:
    SignalingMessage();
    // {"mt": mt} at the top.
    explicit SignalingMessage(const char* mt);
    // {"mt": "Signaling", "call": call, "sig": {"type": type}}.
    SignalingMessage(int call, const char* type);

    uint16 Base() const { return base; }
    uint16 Sig() const { return sig; }
    json_io* Json() { return json.get(); }

    // Adders: copies of the texts are kept with the message. A null text
    // adds nothing. Each answers the new node or JSON_ID_NONE.
    uint16 Object(uint16 parent, const char* name);
    uint16 Array(uint16 parent, const char* name);
    uint16 String(uint16 parent, const char* name, const char* text);
    uint16 Int(uint16 parent, const char* name, long long value);
    uint16 Unsigned(uint16 parent, const char* name, unsigned long long value);
    uint16 Bool(uint16 parent, const char* name, bool value);
    // An unquoted value written as it stands (a number, true, false, null).
    uint16 Raw(uint16 parent, const char* name, const char* json);

    // The whole text ("api" and "src" not appended); empty when nothing
    // was composed.
    std::string Text();
    // Appends "api" and "src" through the monitor and sends, with the
    // message written into a buffer of exactly its length. A message
    // longer than SIGNALING_MESSAGE_MAX is not sent: false, and the caller
    // logs it.
    bool Send(SignalingClientMonitor* monitor, unsigned* length = nullptr);

private:
    const char* Keep(const char* text);

    std::unique_ptr<json_io> json;
    std::deque<std::string> texts;
    std::vector<char> out;
    uint16 base;
    uint16 sig;
};

// A received call message: "call" (0 when missing or not a number), the
// "sig" object and its "type" (null without either).
struct CallMessageHead {
    int call = 0;
    uint16 sig = JSON_ID_NONE;
    const char* type = nullptr;
};
CallMessageHead ReadCallMessageHead(json_io* msg, uint16 base);

// A number, SIP name and flags object of "sig" ("cg", "cd", "cn", "ag",
// "dst" ...). present is false when there is no such object.
struct PartyRead {
    bool present = false;
    const char* num = nullptr;
    const char* sip = nullptr;
    const char* flags = nullptr;
};
PartyRead ReadParty(json_io* msg, uint16 node, const char* name);

// The index of the n-th (from 0) object of the "fty" array of sig whose
// "type" is type; 0xffff when there is none.
uint16 FindFacility(json_io* msg, uint16 sig, const char* type, unsigned n = 0);
