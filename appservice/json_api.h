// JSON APIs on app websocket sessions: a message that carries "api" goes to
// the session's JsonApi of that name instead of to the session. Services
// offer APIs through contexts (factories registered in a JsonApiContext);
// a session asks the newest context of the name when no registered API
// takes a message.
#pragma once

#include <cstring>

#include "runtime/btree.h"
#include "runtime/int_types.h"
#include "runtime/istd_list.h"

class json_io;
class JsonApi;

// The session as a JSON API sees it.
class IJsonApiConnection {
public:
    virtual ~IJsonApiConnection() {}
    // withSrc: the API gets a fresh src and is found by (name, src) only;
    // without, it is found by its name. Registering again replaces the
    // earlier registration.
    virtual void RegisterJsonApi(JsonApi* api, bool withSrc = false) = 0;
    virtual void UnRegisterJsonApi(JsonApi* api) = 0;
    // With an api the send is counted for it, without for the session (its
    // result is not passed on). False when the message was not sent.
    virtual bool JsonApiMessageSend(json_io* msg, char* buffer, JsonApi* api = nullptr) = 0;
    virtual bool JsonApiMessageSendText(const char* text, JsonApi* api = nullptr) = 0;
    // The current received message is handled; the session reads the next.
    virtual void JsonApiMessageComplete() = 0;
    virtual bool JsonApiPermission(const char* api) = 0;
    virtual const char* GetDomain() = 0;
    virtual const char* GetSip() = 0;
    virtual const char* GetDn() = 0;
    virtual const char* GetGuid() = 0;
    virtual const char* GetApp() = 0;
    virtual const char* GetInfo() = 0;
    virtual const char* GetConnectionInfo() = 0;
    virtual const char* GetXForwardedFor() = 0;
    // The session-key operations; false when the output is too small.
    virtual bool Encrypt(const char* seed, const char* plain, char* out, size_t outSize) = 0;
    virtual bool Decrypt(const char* seed, const char* hex, char* out, size_t outSize) = 0;
    virtual bool Hash(const char* seed, const char* data, char* out, size_t outSize) = 0;
};

// The key an API is found by in a session's tree.
struct JsonApiKey {
    const char* name;
    const char* src;
};

class JsonApi : public btree, public istd::listElement<JsonApi> {
public:
    JsonApi() : pendingSends(0), src(nullptr) {}

    int compare(const void* key) override
    {
        const JsonApiKey* k = static_cast<const JsonApiKey*>(key);
        return Compare(k->name, k->src);
    }
    int compare(btree* node) override
    {
        JsonApi* other = static_cast<JsonApi*>(node);
        return Compare(other->Name(), other->src);
    }

    virtual const char* Name() = 0;
    virtual void JsonApiStart() {}
    // One received message; the API calls JsonApiMessageComplete on its
    // connection when done with it.
    virtual void Message(json_io* msg, uint16 base, const char* mt, const char* src) = 0;
    virtual void JsonApiSendResult() {}
    // The session is going away; the connection must not be used after.
    virtual void JsonApiConnectionClosed() = 0;

    virtual ~JsonApi() {}

    int32 pendingSends;
    char* src;

private:
    // Names byte-wise, then src, none before any text.
    int Compare(const char* name, const char* keySrc)
    {
        int c = strcmp(name ? name : "", Name() ? Name() : "");
        if (c) return c;
        if (!keySrc || !src) return (keySrc ? 1 : 0) - (src ? 1 : 0);
        return strcmp(keySrc, src);
    }
};

class JsonApiContext;

// The factory of one API name.
class UJsonApiContext {
public:
    // Links the context in front of the list: the newest is found first.
    explicit UJsonApiContext(JsonApiContext* list);
    virtual ~UJsonApiContext() {}
    virtual JsonApi* CreateJsonApi() { return nullptr; }
    // A new API for the connection; it registers itself there.
    virtual JsonApi* JsonApiRequested(IJsonApiConnection* connection) = 0;
    virtual const char* Name() = 0;

    UJsonApiContext* next;
};

class JsonApiContext {
public:
    UJsonApiContext* first = nullptr;
    // The first context of that name, or none.
    UJsonApiContext* Find(const char* name)
    {
        for (UJsonApiContext* c = first; c; c = c->next)
            if (name && c->Name() && !strcmp(c->Name(), name)) return c;
        return nullptr;
    }
};

inline UJsonApiContext::UJsonApiContext(JsonApiContext* list) : next(list->first)
{
    list->first = this;
}
