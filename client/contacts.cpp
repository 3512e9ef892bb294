/*
 * Passes address book searches, lookups and photo requests to the platform and brings its answers
 * back to whoever asked. Each of these gets a number that goes to the platform as text and returns
 * with the answer: the providers find the asker by it in pending, and photo chunks find their task
 * in PhotoTasks. Photos move in step, as the platform hears WebserverGetSent when a chunk has been
 * sent or the request is ending. The certificate profile is fetched whole and sent in pieces. Both
 * kinds of GET task delete themselves once their request is over.
 */
#include "client/contacts.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "client/app_client_platform.h"
#include "client/client_interfaces.h"
#include "runtime/debug.h"
#include "runtime/json_io.h"
#include "webserver/plugin/extended_header.h"
#include "webserver/plugin/httpfile.h"

// Set by the providers' constructors and cleared by their destructors. While one is null, the
// platform's answers of that kind are dropped.
ContactsSearchApiProvider* contacts_search_provider = nullptr;
ContactsLookupApiProvider* contacts_lookup_provider = nullptr;

namespace {

const char TITLE[] = "Local Contacts";
const char PROFILE_PATH[] = "/1611009/cert.mobileconfig";
const char PHOTO_PATH[] = "/contactsphoto";

// The live photo requests by their key.
std::map<unsigned, TaskWebserverGet*>& PhotoTasks()
{
    static std::map<unsigned, TaskWebserverGet*> tasks;
    return tasks;
}
unsigned nextPhotoKey = 1;
// The platform while the client runs: answers for ended photo requests are
// acknowledged to it.
UAppClientMain* photoPlatform = nullptr;

// A decimal number of at most nine digits, nothing else.
bool ParseNumber(const char* text, unsigned* out)
{
    // Nine digits reach 999999999, which fits in 32 bits, so the sum below cannot overflow. The
    // request and photo counters wrap at that number, so what they hand out can be read back here.
    if (!text || !*text || strlen(text) > 9) return false;
    unsigned n = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + unsigned(*p - '0');
    }
    *out = n;
    return true;
}

// A name that was not given differs from an empty one: null matches only an entry without the
// name, and "" only one with an empty name.
bool Same(bool has, const std::string& kept, const char* given)
{
    return given ? has && kept == given : !has;
}

const char* Or(bool has, const std::string& s)
{
    return has ? s.c_str() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- providers

ContactsApiProvider::ContactsApiProvider(ApiWebsocketClient* client, const char* apiId, UAppClientMain* platform,
                                         const char* finalMt)
    : ApiProvider(client, apiId, TITLE), platform(platform), finalMt(finalMt)
{
}

// Notes who asked and returns the number for the platform, or an empty string when too many
// requests wait; the callers then do not ask the platform.
std::string ContactsApiProvider::Remember(const char* clientName, const char* consumer, const char* src)
{
    if (pending.size() >= CONTACTS_MAX_PENDING) {
        debug->printf("%s: %zu requests wait for the address book, request refused", GetApiId(), pending.size());
        return std::string();
    }
    unsigned number = next;
    next = next >= 999999999 ? 1 : next + 1;
    // The flags keep null apart from an empty name, so that the answer is addressed with the same
    // arguments the request came with.
    pending.push_back(Pending{ number, clientName != nullptr, consumer != nullptr, src != nullptr,
                               clientName ? clientName : "", consumer ? consumer : "", src ? src : "" });
    return std::to_string(number);
}

const char* ContactsApiProvider::RequestText(json_io* msg, uint16 base, const char* member)
{
    const char* text = msg->get_string(base, member);
    if (text && strlen(text) > CONTACTS_MAX_TEXT) {
        debug->printf("%s: \"%s\" over %zu bytes, request refused", GetApiId(), member, CONTACTS_MAX_TEXT);
        return nullptr;
    }
    return text;
}

void ContactsApiProvider::ApiProviderConsumerClosed(ApiWebsocketClient*, const char* clientName, const char* consumer)
{
    // A close without a consumer is the whole web app's.
    for (auto it = pending.begin(); it != pending.end();) {
        if (Same(it->hasClient, it->client, clientName) && (!consumer || Same(it->hasConsumer, it->consumer, consumer)))
            it = pending.erase(it);
        else
            ++it;
    }
}

// May run several times for one request: the entry stays until a message whose mt is finalMt has
// been passed on.
void ContactsApiProvider::Result(const char* ref, const char* json)
{
    unsigned number;
    if (!ParseNumber(ref, &number) || !json) return;
    auto it = pending.begin();
    while (it != pending.end() && it->number != number) ++it;
    if (it == pending.end()) {
        debug->printf("%s: answer for request %s that nobody waits for, dropped", GetApiId(), ref);
        return;
    }
    // Only an object goes on to the web app; the final one ends the wait.
    std::string copy = json;
    std::unique_ptr<json_io> msg(new json_io(&copy[0]));
    uint16 base = msg->decode() ? msg->get_object(JSON_ID_NONE, nullptr) : JSON_ID_NONE;
    if (base == JSON_ID_NONE) {
        debug->printf("%s: answer for request %s is no JSON object, dropped", GetApiId(), ref);
        return;
    }
    const char* mt = msg->get_string(base, "mt");
    // Sending comes before the erase, because the names handed over point into the entry.
    SendApiResultText(Or(it->hasClient, it->client), Or(it->hasConsumer, it->consumer), Or(it->hasSrc, it->src), json);
    if (mt && !strcmp(mt, finalMt)) pending.erase(it);
}

ContactsSearchApiProvider::ContactsSearchApiProvider(ApiWebsocketClient* client, UAppClientMain* platform)
    : ContactsApiProvider(client, "com.velmora.search", platform, "SearchResult")
{
    contacts_search_provider = this;
}

ContactsSearchApiProvider::~ContactsSearchApiProvider()
{
    // An older provider destroyed after its successor was built must leave the successor
    // registered, hence the test.
    if (contacts_search_provider == this) contacts_search_provider = nullptr;
}

void ContactsSearchApiProvider::ApiProviderRecv(ApiWebsocketClient*, const char* clientName, const char* consumer,
                                                const char* src, json_io* msg, uint16 base)
{
    const char* mt = msg->get_string(base, "mt");
    if (!mt || strcmp(mt, "Search") != 0) return;
    const char* search = RequestText(msg, base, "search");
    if (!search) return;
    // The entry has to exist before the platform is asked, as an answer given during the call
    // itself would otherwise find nobody waiting.
    std::string ref = Remember(clientName, consumer, src);
    if (!ref.empty()) platform->ContactsSearch(ref.c_str(), search);
}

ContactsLookupApiProvider::ContactsLookupApiProvider(ApiWebsocketClient* client, UAppClientMain* platform)
    : ContactsApiProvider(client, "com.velmora.phonelookup", platform, "LookupResult")
{
    contacts_lookup_provider = this;
}

ContactsLookupApiProvider::~ContactsLookupApiProvider()
{
    if (contacts_lookup_provider == this) contacts_lookup_provider = nullptr;
}

void ContactsLookupApiProvider::ApiProviderRecv(ApiWebsocketClient*, const char* clientName, const char* consumer,
                                                const char* src, json_io* msg, uint16 base)
{
    const char* mt = msg->get_string(base, "mt");
    if (!mt || strcmp(mt, "Lookup") != 0) return;
    const char* lookup = RequestText(msg, base, "lookup");
    // Only lookup is required; the prefixes, area and country go on as null when RequestText gives
    // none.
    if (!lookup) return;
    const char* intl = RequestText(msg, base, "prefixIntl");
    const char* ntl = RequestText(msg, base, "prefixNtl");
    const char* ext = RequestText(msg, base, "prefixExt");
    const char* area = RequestText(msg, base, "area");
    const char* country = RequestText(msg, base, "country");
    std::string ref = Remember(clientName, consumer, src);
    if (!ref.empty()) platform->ContactsLookup(ref.c_str(), lookup, intl, ntl, ext, area, country);
}

void phone_contacts_search_result(const char* ref, const char* json)
{
    if (contacts_search_provider) contacts_search_provider->Result(ref, json);
}

void phone_contacts_lookup_result(const char* ref, const char* json)
{
    if (contacts_lookup_provider) contacts_lookup_provider->Result(ref, json);
}

// ---------------------------------------------------------------- GET handlers

UWebserverGet* ContactsGetHandler(const char* path, IClient* client, UAppClientMain* platform,
                                  const std::string& certificate)
{
    if (!path || !client || !platform) return nullptr;
    // Both paths are compared as prefixes, but only the profile's without regard to case:
    // /contactsphoto/7.jpg gives a photo task, /ContactsPhoto/7.jpg gives null.
    if (!strncasecmp(path, PROFILE_PATH, strlen(PROFILE_PATH)))
        return new TaskGetCertMobileconfig(client, platform, certificate);
    if (!strncmp(path, PHOTO_PATH, strlen(PHOTO_PATH))) return new TaskWebserverGet(client, platform, path);
    return nullptr;
}

void contacts_set_platform(UAppClientMain* platform)
{
    photoPlatform = platform;
}

size_t ContactsPhotoTasks()
{
    return PhotoTasks().size();
}

std::vector<std::string> ContactsPhotoKeys()
{
    std::vector<std::string> keys;
    for (auto& t : PhotoTasks()) keys.push_back(t.second->Key());
    return keys;
}

TaskWebserverGet::TaskWebserverGet(IClient* client, UAppClientMain* platform, const char* path)
    : client(client), platform(platform), path(path)
{
    unsigned number = nextPhotoKey;
    nextPhotoKey = nextPhotoKey >= 999999999 ? 1 : nextPhotoKey + 1;
    key = std::to_string(number);
    PhotoTasks()[number] = this;
}

TaskWebserverGet::~TaskWebserverGet()
{
    unsigned number;
    if (ParseNumber(key.c_str(), &number)) PhotoTasks().erase(number);
    client->RequestDone();
}

void TaskWebserverGet::WebserverGetRequestAcceptComplete(IWebserverGet* r)
{
    // Stored before the platform is asked, since a chunk that comes during that call needs it to
    // be sent.
    request = r;
    const char* dot = strrchr(path.c_str(), '.');
    bool known = false;
    // Without a dot in the path, or with a type ResponseTypeOf does not know, the photo goes out
    // as plain binary.
    uint16 type = dot ? httpfile::ResponseTypeOf(path.c_str(), &known) : uint16(WSP_RESPONSE_BINARY);
    r->SetTransferInfo(known ? type : uint16(WSP_RESPONSE_BINARY), DDT_LENGTH_NOT_ANNOUNCED);
    platform->WebserverGet(key.c_str(), path.c_str());
}

// Each way through leads to one WebserverGetSent: at once when nothing can be sent any more,
// otherwise from the send result or the close.
void TaskWebserverGet::Chunk(bool last, size_t size, const void* data)
{
    lastChunk = last;
    // A photo of exactly CONTACTS_MAX_PHOTO bytes still passes. The chunk that would go over is
    // not sent in part; it is acknowledged below like one for a browser that has gone.
    if (request && !closing && delivered + size > CONTACTS_MAX_PHOTO) {
        debug->printf("photo %s over %zu bytes, cut", path.c_str(), CONTACTS_MAX_PHOTO);
        closing = true;
        request->Close();
    }
    if (request && !closing) {
        delivered += size;
        dataPending = true;
        // An empty chunk is not sent, so no send result would follow. The handler is called
        // directly to acknowledge it and, if it is the last, to close.
        if (size)
            request->Send(data, size);
        else
            WebserverGetSendResult(request);
        return;
    }
    // The browser went: the platform is let finish at once.
    platform->WebserverGetSent(key.c_str());
    // While a request is still closing, WebserverGetCloseComplete does the delete instead, as
    // lastChunk is already set. Nothing of the task may be used after this line.
    if (last && !request) delete this;
}

void TaskWebserverGet::WebserverGetSendResult(IWebserverGet*)
{
    if (!dataPending) return;
    dataPending = false;
    platform->WebserverGetSent(key.c_str());
    // The close waits for the last chunk's send result, so that it does not overtake the data.
    if (lastChunk && request && !closing) {
        closing = true;
        request->Close();
    }
}

void TaskWebserverGet::WebserverGetCloseComplete(IWebserverGet* r)
{
    delete r;
    request = nullptr;
    // A chunk whose send result the close took away still counts as sent:
    // the platform delivers one chunk at a time and waits for this, the
    // last one included, before it serves the next request.
    if (dataPending) {
        dataPending = false;
        platform->WebserverGetSent(key.c_str());
    }
    // If the browser leaves early, the task lives on without a request and only acknowledges
    // chunks, until the last one makes Chunk delete it.
    if (lastChunk) delete this;
}

void phone_webserver_get_result(const char* key, bool last, size_t size, const void* chunk)
{
    unsigned number;
    if (!ParseNumber(key, &number)) return;
    auto it = PhotoTasks().find(number);
    if (it == PhotoTasks().end()) {
        // A request that has ended: the platform only needs to move on.
        if (photoPlatform) photoPlatform->WebserverGetSent(key);
        return;
    }
    TaskWebserverGet* task = it->second;
    // Null data is accepted with size 0: an empty last chunk just ends the request.
    if (size > CONTACTS_MAX_CHUNK || (size && !chunk)) {
        debug->printf("photo chunk of %zu bytes for request %s, dropped", size, key);
        return;
    }
    task->Chunk(last, size, chunk);
}

// ---------------------------------------------------------------- certificate profile

TaskGetCertMobileconfig::TaskGetCertMobileconfig(IClient* client, UAppClientMain* platform,
                                                 const std::string& certificate)
    : client(client), platform(platform), certificate(certificate)
{
}

TaskGetCertMobileconfig::~TaskGetCertMobileconfig()
{
    std::fill(certificate.begin(), certificate.end(), 0);
    client->RequestDone();
}

void TaskGetCertMobileconfig::WebserverGetRequestAcceptComplete(IWebserverGet* r)
{
    request = r;
    r->SetTransferInfo(WSP_RESPONSE_MOBILECONFIG, DDT_LENGTH_NOT_ANNOUNCED);
    // Without a certificate, or when the platform reports size 0, profile stays empty and SendNext
    // closes at once with nothing sent.
    if (!certificate.empty()) {
        // The first call passes null and learns the size, the second fills the buffer. The length
        // the second one returns is the one that counts.
        size_t size = platform->GetCertificateProfile(nullptr, certificate.data(), certificate.size());
        if (size) {
            profile.resize(size);
            size = platform->GetCertificateProfile(&profile[0], certificate.data(), certificate.size());
            profile.resize(size);
        }
    }
    SendNext();
}

// The profile goes out in pieces the plugin protocol can carry.
void TaskGetCertMobileconfig::SendNext()
{
    if (!request || closing) return;
    // One piece goes out per call, and each send result brings the next: a profile of two and a
    // half times CONTACTS_MAX_CHUNK takes three sends, and the fourth call closes.
    if (sent >= profile.size()) {
        closing = true;
        request->Close();
        return;
    }
    size_t n = std::min<size_t>(profile.size() - sent, CONTACTS_MAX_CHUNK);
    request->Send(profile.data() + sent, n);
    sent += n;
}

void TaskGetCertMobileconfig::WebserverGetSendResult(IWebserverGet*)
{
    SendNext();
}

void TaskGetCertMobileconfig::WebserverGetCloseComplete(IWebserverGet* r)
{
    delete r;
    request = nullptr;
    // Unlike a photo task, this one has no chunks from the platform to wait for, so the close ends
    // it. The delete must stay the last statement.
    delete this;
}
