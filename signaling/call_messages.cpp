/*
 * Composes outgoing PBX messages as a json_io tree and picks the envelope, parties and facilities
 * out of received ones. The adders give the tree pointers to texts the message itself owns, so the
 * message has to live until it is encoded. Encoding takes two steps: the length is measured first,
 * then the text goes into a buffer of that size. The readers check each object id before looking
 * inside it, so a missing object ends in defaults.
 */
#include "signaling/call_messages.h"

#include <cstring>

#include "signaling/signaling_client.h"

SignalingMessage::SignalingMessage() : json(new json_io(nullptr)), base(JSON_ID_NONE), sig(JSON_ID_NONE)
{
    base = json->add_object(JSON_ID_NONE, nullptr);
}

SignalingMessage::SignalingMessage(const char* mt) : SignalingMessage()
{
    String(base, "mt", mt);
}

SignalingMessage::SignalingMessage(int call, const char* type) : SignalingMessage("Signaling")
{
    Int(base, "call", call);
    sig = Object(base, "sig");
    String(sig, "type", type);
}

// Earlier pointers stay valid because a deque doesn't move its elements when it grows at the end;
// a vector could move short strings together with their characters. text must not be null, which
// is why the adders test for it first.
const char* SignalingMessage::Keep(const char* text)
{
    texts.emplace_back(text);
    return texts.back().c_str();
}

// A null name is for array elements, as when a facility object is added to "fty".
uint16 SignalingMessage::Object(uint16 parent, const char* name)
{
    return json->add_object(parent, name ? Keep(name) : nullptr);
}

uint16 SignalingMessage::Array(uint16 parent, const char* name)
{
    return json->add_array(parent, name ? Keep(name) : nullptr);
}

uint16 SignalingMessage::String(uint16 parent, const char* name, const char* text)
{
    if (!text) return JSON_ID_NONE;
    return json->add_string(parent, name ? Keep(name) : nullptr, Keep(text));
}

uint16 SignalingMessage::Int(uint16 parent, const char* name, long long value)
{
    // v ends with this method, so the tree gets the kept copy. The digits go in through add_json,
    // without quotes.
    std::string v = std::to_string(value);
    return json->add_json(parent, name ? Keep(name) : nullptr, Keep(v.c_str()));
}

uint16 SignalingMessage::Unsigned(uint16 parent, const char* name, unsigned long long value)
{
    std::string v = std::to_string(value);
    return json->add_json(parent, name ? Keep(name) : nullptr, Keep(v.c_str()));
}

uint16 SignalingMessage::Bool(uint16 parent, const char* name, bool value)
{
    return json->add_bool(parent, name ? Keep(name) : nullptr, value);
}

uint16 SignalingMessage::Raw(uint16 parent, const char* name, const char* text)
{
    if (!text) return JSON_ID_NONE;
    return json->add_json(parent, name ? Keep(name) : nullptr, Keep(text));
}

std::string SignalingMessage::Text()
{
    unsigned n = json->encoded_length();
    std::vector<char> buf(n + 1);
    json->set_buffer(buf.data());
    n = json->encode();
    // buf is freed on return, so the tree must not go on pointing to it.
    json->set_buffer(nullptr);
    return std::string(buf.data(), n);
}

bool SignalingMessage::Send(SignalingClientMonitor* monitor, unsigned* length)
{
    // What MessageSend appends is measured with the rest: it adds two
    // string nodes whose length is known.
    size_t extra = strlen(",\"api\":\"\",\"src\":\"\"") + strlen(SIGNALING_API) + strlen(monitor->name ? monitor->name : "");
    size_t n = (size_t)json->encoded_length() + extra;
    // Set before the bound is checked, so that the caller can log the size of a refused message.
    if (length) *length = (unsigned)n;
    // A total of 65535 is still sent, 65536 is not.
    if (n > SIGNALING_MESSAGE_MAX) return false;
    out.assign(n + 1, 0);
    json->set_buffer(out.data());
    monitor->MessageSend(json.get(), base, out.data());
    return true;
}

// ---------------------------------------------------------------- reading

CallMessageHead ReadCallMessageHead(json_io* msg, uint16 base)
{
    CallMessageHead h;
    h.call = msg->get_int(base, "call");
    h.sig = msg->get_object(base, "sig");
    if (h.sig != JSON_ID_NONE) h.type = msg->get_string(h.sig, "type");
    return h;
}

PartyRead ReadParty(json_io* msg, uint16 node, const char* name)
{
    PartyRead p;
    if (node == JSON_ID_NONE) return p;
    uint16 o = msg->get_object(node, name);
    if (o == JSON_ID_NONE) return p;
    p.present = true;
    p.num = msg->get_string(o, "num");
    p.sip = msg->get_string(o, "sip");
    p.flags = msg->get_string(o, "flags");
    return p;
}

uint16 FindFacility(json_io* msg, uint16 sig, const char* type, unsigned n)
{
    if (sig == JSON_ID_NONE) return 0xffff;
    uint16 fty = msg->get_array(sig, "fty");
    if (fty == JSON_ID_NONE) return 0xffff;
    uint8 kind;
    for (uint16 item = msg->get_next(fty, fty, &kind, nullptr, nullptr, nullptr); item != JSON_ID_NONE;
         item = msg->get_next(fty, item, &kind, nullptr, nullptr, nullptr)) {
        if (kind != JSON_TYPE_OBJECT) continue;
        const char* t = msg->get_string(item, "type");
        // n counts down only on objects of the wanted type: with n = 1 the first match lowers it
        // to 0 and the second is returned. Callers raise n from 0 until they get 0xffff.
        if (t && !strcmp(t, type) && n-- == 0) return item;
    }
    return 0xffff;
}
