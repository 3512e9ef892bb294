/*
 * Publishes the configured external apps to web apps and starts one on request. ExternalApps holds
 * the relay connection and creates one provider, which keeps the configured JSON text and the list
 * of requesters. Update stores a new text and sends the whole list to each requester;
 * ApiProviderRecv records the sender, then answers with the list or starts an app. Closing takes
 * several passes through ExternalApps::TryClose: first the provider, then the connection, then a
 * callback from the loop in which the owner deletes the object. The end of one step triggers the
 * next pass.
 */
#include "client/external_apps.h"

#include <cstring>
#include <memory>
#include <vector>

#include "client/app_client_platform.h"
#include "client/client_config.h"
#include "runtime/json_io.h"

namespace {

constexpr uint64 APPS_LOG = LOG_CLIENT_STATE;
const char API_ID[] = "com.velmora.externalapps";

const char* Text(const char* s)
{
    return s ? s : "";
}

// An integer as JSON writes it: an optional minus and digits only.
bool IsInteger(const char* s)
{
    if (!s) return false;
    if (*s == '-') s++;
    // Refuses an empty text and a lone minus, which the digit loop below would let through.
    if (!*s) return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// An app's id as the client's settings read it: a whole number, or the app
// is none (the client left it out of its list and said why).
bool AppId(json_io* json, uint16 app, int* id)
{
    long long v;
    std::string why;
    if (!ClientConfigWholeNumber(json->get_value(app, false, "id"), INT32_MIN, INT32_MAX, &v, &why)) return false;
    *id = (int)v;
    return true;
}

bool Same(bool has, const std::string& kept, const char* given)
{
    // A missing name and an empty one differ: with has false only a null given matches, with has
    // true and kept empty only an empty string does.
    return given ? has && kept == given : !has;
}

}  // namespace

// ---------------------------------------------------------------- provider

ExternalAppsApiProvider::ExternalAppsApiProvider(ExternalApps* apps, IInstanceLog* log, UAppClientMain* platform)
    : ApiProvider(apps, API_ID), apps(apps), log(log), platform(platform)
{
    log->Log(APPS_LOG, "ExternalAppsApiProvider(%p)::ExternalAppsApiProvider()", (void*)this);
}

ExternalAppsApiProvider::~ExternalAppsApiProvider()
{
    log->Log(APPS_LOG, "ExternalAppsApiProvider(%p)::~ExternalAppsApiProvider()", (void*)this);
    // Lets the client clear its pointer to this provider. While the client is stopping, this call
    // also moves the close on to the relay connection.
    apps->ExternalApiProviderClosed(this);
}

void ExternalAppsApiProvider::Update(const char* newText)
{
    hasText = newText != nullptr;
    text = Text(newText);
    for (const Requester& r : requesters) SendList(r);
}

void ExternalAppsApiProvider::ApiProviderRecv(ApiWebsocketClient*, const char* clientName, const char* consumer,
                                              const char* src, json_io* msg, uint16 base)
{
    log->Log(APPS_LOG, "ExternalAppsApiProvider(%p)::ApiProviderRecv() client=%s consumer=%s src=%s", (void*)this,
             Text(clientName), Text(consumer), Text(src));
    if (apps->stopping || closing) return;
    const Requester* requester = nullptr;
    for (const Requester& r : requesters)
        if (Same(r.hasClient, r.client, clientName) && Same(r.hasConsumer, r.consumer, consumer) &&
            Same(r.hasSrc, r.src, src)) {
            requester = &r;
            break;
        }
    // A new sender is recorded before its mt is read, so one that has only sent StartExternalApp
    // also gets the list at each later Update. A known sender keeps its place, so the one dropped
    // is the one recorded first, not the one silent longest.
    if (!requester) {
        if (requesters.size() >= EXTERNAL_APPS_MAX_REQUESTERS) {
            log->Log(APPS_LOG, "ExternalAppsApiProvider(%p) %zu requesters, the oldest is dropped", (void*)this,
                     requesters.size());
            requesters.pop_front();
        }
        requesters.push_back(Requester{ clientName != nullptr, consumer != nullptr, src != nullptr, Text(clientName),
                                         Text(consumer), Text(src) });
        requester = &requesters.back();
    }
    const char* mt = msg->get_string(base, "mt");
    if (!mt) return;
    log->Log(APPS_LOG, "ExternalAppsApiProvider(%p)::ApiProviderRecv() mt=%s", (void*)this, mt);
    if (!strcmp(mt, "GetExternalApps"))
        SendList(*requester);
    else if (!strcmp(mt, "StartExternalApp"))
        StartApp(msg, base);
}

// The app is looked up by its id in the configured list; what the request
// says about path and parameter does not count.
void ExternalAppsApiProvider::StartApp(json_io* msg, uint16 base)
{
    const char* id = msg->get_value(base, false, "id");
    if (!IsInteger(id) || !msg->get_string(base, "path")) return;
    int wanted = msg->get_int(base, "id");
    if (!hasText) {
        log->Log(APPS_LOG, "ExternalAppsApiProvider::StartExternalApp id %d: no apps configured", wanted);
        return;
    }
    std::string copy = text;
    std::unique_ptr<json_io> json(new json_io(&copy[0]));
    uint16 list = JSON_ID_NONE;
    // list stays JSON_ID_NONE when the text cannot be decoded; the loop is then skipped and
    // nothing is started.
    if (json->decode()) list = json->get_array(json->get_object(JSON_ID_NONE, nullptr), "externalApps");
    uint16 cursor = list;
    uint16 app;
    while (list != JSON_ID_NONE && (app = json->get_next_object(list, &cursor)) != JSON_ID_NONE) {
        int appId;
        bool present = AppId(json.get(), app, &appId);
        const char* path = json->get_string(app, "path");
        // These are the conditions SendList applies too, so an entry left out of the published
        // list cannot be started. If id 3 stands first on an entry without a path and then on a
        // complete one, the second is started; of two complete entries the first wins.
        if (!present || appId != wanted || !path || !json->get_string(app, "name")) continue;
        const char* param = json->get_string(app, "param");
        log->Log(APPS_LOG, "ExternalAppsApiProvider::StartExternalApp (%s) arguments (%s)", path, Text(param));
        platform->StartExternalApp(path, param);
        return;
    }
    log->Log(APPS_LOG, "ExternalAppsApiProvider::StartExternalApp id %d is not configured, ignored", wanted);
}

void ExternalAppsApiProvider::ApiProviderConsumerClosed(ApiWebsocketClient*, const char* clientName,
                                                        const char* consumer)
{
    log->Log(APPS_LOG, "ExternalAppsApiProvider(%p)::ApiProviderConsumerClosed() client=%s consumer=%s", (void*)this,
             Text(clientName), Text(consumer));
    // A close without a consumer is the whole web app's.
    for (auto it = requesters.begin(); it != requesters.end();) {
        if (Same(it->hasClient, it->client, clientName) && (!consumer || Same(it->hasConsumer, it->consumer, consumer)))
            it = requesters.erase(it);
        else
            ++it;
    }
}

void ExternalAppsApiProvider::Send(const Requester& r, json_io* json, uint16 node)
{
    SendApiResult(r.hasClient ? r.client.c_str() : nullptr, r.hasConsumer ? r.consumer.c_str() : nullptr,
                  r.hasSrc ? r.src.c_str() : nullptr, json, node);
}

// Sends ExternalAppsBegin, one ExternalApp for each usable entry, then ExternalAppsEnd. Begin and
// end go out even when there is no text or it cannot be decoded, so the requester then gets an
// empty list instead of silence.
void ExternalAppsApiProvider::SendList(const Requester& r)
{
    {
        char out[64];
        json_io json(out);
        uint16 o = json.add_object(JSON_ID_NONE, nullptr);
        json.add_string(o, "mt", "ExternalAppsBegin");
        Send(r, &json, o);
    }
    if (hasText) {
        log->Log(APPS_LOG, "ExternalAppsApiProvider(%p)::UpdateExternalApps external Apps (%s)", (void*)this,
                 text.c_str());
        // Decoding works in place: a copy, so that the stored text serves
        // every later request whole.
        std::string copy = text;
        std::unique_ptr<json_io> list(new json_io(&copy[0]));
        uint16 apps = JSON_ID_NONE;
        if (list->decode()) apps = list->get_array(list->get_object(JSON_ID_NONE, nullptr), "externalApps");
        if (apps == JSON_ID_NONE)
            log->Log(APPS_LOG, "ExternalAppsApiProvider(%p)::UpdateExternalApps failed to decode external apps json",
                     (void*)this);
        uint16 cursor = apps;
        uint16 app;
        while (apps != JSON_ID_NONE && (app = list->get_next_object(apps, &cursor)) != JSON_ID_NONE) {
            const char* name = list->get_string(app, "name");
            const char* path = list->get_string(app, "path");
            int id;
            bool present = AppId(list.get(), app, &id);
            if (!name || !path || !present) continue;
            const char* param = list->get_string(app, "param");
            std::vector<char> out(6 * (strlen(name) + strlen(path) + strlen(Text(param))) + 256);
            char scratch[32];
            char* cursor2 = scratch;
            json_io json(out.data());
            uint16 o = json.add_object(JSON_ID_NONE, nullptr);
            json.add_string(o, "mt", "ExternalApp");
            json.add_int(o, "id", id, &cursor2);
            json.add_string(o, "name", name);
            json.add_string(o, "path", path);
            if (param) json.add_string(o, "param", param);
            json.add_bool(o, "autostart", list->get_bool(app, "autostart"));
            Send(r, &json, o);
        }
    }
    char out[64];
    json_io json(out);
    uint16 o = json.add_object(JSON_ID_NONE, nullptr);
    json.add_string(o, "mt", "ExternalAppsEnd");
    Send(r, &json, o);
}

void ExternalAppsApiProvider::TryClose()
{
    log->Log(APPS_LOG, "ExternalAppsApiProvider(%p)::TryClose() startApps=%d", (void*)this, 1);
    // Set before Close, so that requests arriving until the provider is deleted are ignored.
    closing = true;
    Close();
}

// ---------------------------------------------------------------- client

ExternalApps::ExternalApps(UExternalApps* owner, IIoMux* iomux, IInstanceLog* log, ISocketProvider* local,
                           UAppClientMain* platform, const char* password, const char* name, const char* relayName)
    : ApiWebsocketClient(iomux, local, nullptr, nullptr, nullptr, log, nullptr, password, name, relayName),
      owner(owner),
      iomux(iomux),
      log(log)
{
    log->Log(APPS_LOG, "ExternalApps(%p)::ExternalApps()", (void*)this);
    // The destructor of this class does not delete the provider: TryClose closes it, and the
    // provider's own destructor clears this pointer.
    provider = new ExternalAppsApiProvider(this, log, platform);
}

ExternalApps::~ExternalApps()
{
    log->Log(APPS_LOG, "ExternalApps(%p)::~ExternalApps() externalApiProvider=%p", (void*)this, (void*)provider);
    // A callback still queued by TryClose would otherwise run on the deleted object.
    iomux->CancelSetExec(this);
}

void ExternalApps::Update(const char* text)
{
    if (provider && !stopping) provider->Update(text);
}

void ExternalApps::TryClose()
{
    log->Log(APPS_LOG, "ExternalApps(%p)::TryClose apiProvider=%p apiWebsocket=%d closed=%d execCnt=%d", (void*)this,
             (void*)provider, closing, closed, 0);
    // Set first: when the provider's deletion or the relay's close calls back, this flag makes
    // them enter TryClose again.
    stopping = true;
    if (provider) {
        // Closes from the loop; its deletion brings us back here.
        provider->TryClose();
        return;
    }
    if (!closing) {
        closing = true;
        Close();
        return;
    }
    // Reached only with the provider gone and Close already called. reported keeps a repeated
    // TryClose from queueing a second callback to the owner.
    if (closed && !reported) {
        reported = true;
        iomux->SetExec(this, nullptr);
    }
}

void ExternalApps::ExternalApiProviderClosed(ExternalAppsApiProvider* p)
{
    log->Log(APPS_LOG, "ExternalApps(%p)::ExternalApiProviderClosed externalApiProvider=%p", (void*)this, (void*)p);
    if (provider != p) return;
    // Cleared before TryClose, which would otherwise close the provider again instead of going on
    // to the connection.
    provider = nullptr;
    if (stopping) TryClose();
}

void ExternalApps::ApiWebsocketClientCloseComplete()
{
    log->Log(APPS_LOG, "ExternalApps(%p)::ApiWebsocketClientCloseComplete stopping=%d closed=%d", (void*)this,
             stopping, closed);
    closed = true;
    if (stopping) TryClose();
}

// The owner deletes us: never from inside the relay client's own call.
void ExternalApps::IoExec(void*)
{
    // The owner deletes this object in the call, so no member may be used after it.
    owner->ExternalAppsApiClientCloseComplete(this);
}
