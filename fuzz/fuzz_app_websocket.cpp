// Feeds arbitrary frames to an app websocket session behind a websocket the
// target drives itself, before and after a login, with a JSON API context
// so that routed messages reach an API.
//
// Input: one byte of options (bit 0: log in first, bit 1: the connection is
// a system client, bit 2: no password), then frames, each one byte of flags
// (bit 0: more fragments follow, bit 1: binary, bit 2: confirm one send
// first), two bytes of length and the bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "appservice/appwebsocket.h"
#include "runtime/json_io.h"
#include "tests/appservice/fake_websocket.h"

namespace {

class Api : public JsonApi {
public:
    Api(IJsonApiConnection* c, bool withSrc) : connection(c) { c->RegisterJsonApi(this, withSrc); }
    const char* Name() override { return "RCC"; }
    void Message(json_io*, uint16, const char* mt, const char* src) override
    {
        char out[512];
        json_io answer(out);
        uint16 a = answer.add_object(JSON_ID_NONE, nullptr);
        answer.add_string(a, "mt", mt);
        answer.add_string(a, "src", src);
        connection->JsonApiMessageSend(&answer, out, this);
        char hash[65];
        connection->Hash(mt, src, hash, sizeof(hash));
        connection->JsonApiMessageComplete();
    }
    void JsonApiConnectionClosed() override { delete this; }
    IJsonApiConnection* connection;
};

class Context : public UJsonApiContext {
public:
    explicit Context(JsonApiContext* list) : UJsonApiContext(list) {}
    const char* Name() override { return "RCC"; }
    JsonApi* JsonApiRequested(IJsonApiConnection* c) override { return new Api(c, (count++ & 1) != 0); }
    unsigned count = 0;
};

class Session : public AppWebsocket {
public:
    Session(JsonApiContext* contexts, const char* password) : AppWebsocket(nullptr, nullptr, contexts), password(password)
    {
    }
    const char* AppWebsocketPassword() override { return password; }
    void AppWebsocketMessage(json_io* msg, uint16 base, const char*, const char*) override
    {
        char out[256];
        AppWebsocketDecrypt("seed", msg->get_string(base, "hex"), out, sizeof(out));
        AppWebsocketMessageComplete();
    }
    void AppWebsocketBinaryMessage(void*, size_t) override { AppWebsocketMessageComplete(); }
    void AppWebsocketClosed() override {}
    void AppWebsocketSendResult() override {}
    const char* password;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    uint8_t options = data[0];
    JsonApiContext contexts;
    Context context(&contexts);
    apptest::FakeWebsocket* ws = new apptest::FakeWebsocket;
    ws->authenticated = (options & 2) != 0;
    Session* session = new Session(&contexts, (options & 4) ? nullptr : "pw");
    session->WebsocketAcceptComplete(ws);
    if (options & 1) apptest::LogIn(session, ws, "pw");
    size_t at = 1;
    while (at + 3 <= size) {
        uint8_t flags = data[at];
        size_t len = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (len > size - at) len = size - at;
        if (flags & 4) ws->Confirm(session);
        if (!ws->Deliver(session, std::string(reinterpret_cast<const char*>(data + at), len), (flags & 1) != 0,
                         (flags & 2) == 0))
            break;
        at += len;
    }
    ws->Confirm(session, ws->unconfirmed);
    apptest::FakeWebsocket::FinishClose(ws, session);
    delete session;
    return 0;
}
