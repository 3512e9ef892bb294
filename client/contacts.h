// The platform's address book for the web apps, and what the platform
// serves below "/client":
//  - "com.velmora.search" and "com.velmora.phonelookup" on the API relay
//    (both titled "Local Contacts"): a request goes to the platform
//    (UAppClientMain::ContactsSearch / ContactsLookup) with a reference, and
//    the platform's answers come back through phone_contacts_search_result
//    and phone_contacts_lookup_result, each sent to the web app that asked;
//  - contact photos ("/contactsphoto..."), delivered by the platform in
//    chunks through phone_webserver_get_result, one in flight per request;
//  - the certificate profile ("/1611009/cert.mobileconfig", any letter
//    case), made by the platform from the client's certificate.
//
// The reference is a request number; who asked (client, consumer, src)
// waits in a table of at most 64 requests until the final answer
// ("SearchResult" / "LookupResult") or until the web app goes. A photo
// request is named to the platform by a key that only ever finds a live
// request. Answers naming no waiting request are dropped. Loop thread only.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "appservice/apiwebsocket_client.h"
#include "webserver/plugin/webserver_plugin.h"

class UAppClientMain;
class IClient;

constexpr size_t CONTACTS_MAX_PENDING = 64;
// Longest "search" / "lookup" text passed on.
constexpr size_t CONTACTS_MAX_TEXT = 256;
// What the platform may deliver of a photo.
constexpr size_t CONTACTS_MAX_CHUNK = 64000;
constexpr size_t CONTACTS_MAX_PHOTO = 16 * 1024 * 1024;

class ContactsApiProvider : public ApiProvider {
public:
    ContactsApiProvider(ApiWebsocketClient* client, const char* apiId, UAppClientMain* platform,
                        const char* finalMt);

    void ApiProviderConsumerClosed(ApiWebsocketClient* client, const char* clientName, const char* consumer) override;

    // An answer of the platform: sent to whoever the reference names.
    void Result(const char* ref, const char* json);
    size_t PendingCount() const { return pending.size(); }

protected:
    // Keeps who asked; the reference for the platform, or empty when the
    // table is full.
    std::string Remember(const char* clientName, const char* consumer, const char* src);
    // The text member of a request: none when missing or too long.
    const char* RequestText(json_io* msg, uint16 base, const char* member);

    UAppClientMain* platform;

private:
    struct Pending {
        unsigned number;
        bool hasClient, hasConsumer, hasSrc;
        std::string client, consumer, src;
    };
    std::list<Pending> pending;
    unsigned next = 1;
    const char* finalMt;
};

class ContactsSearchApiProvider : public ContactsApiProvider {
public:
    ContactsSearchApiProvider(ApiWebsocketClient* client, UAppClientMain* platform);
    ~ContactsSearchApiProvider() override;
    void ApiProviderRecv(ApiWebsocketClient* client, const char* clientName, const char* consumer, const char* src,
                         json_io* msg, uint16 base) override;
};

class ContactsLookupApiProvider : public ContactsApiProvider {
public:
    ContactsLookupApiProvider(ApiWebsocketClient* client, UAppClientMain* platform);
    ~ContactsLookupApiProvider() override;
    void ApiProviderRecv(ApiWebsocketClient* client, const char* clientName, const char* consumer, const char* src,
                         json_io* msg, uint16 base) override;
};

// The running providers (none while there is no launcher instance).
extern ContactsSearchApiProvider* contacts_search_provider;
extern ContactsLookupApiProvider* contacts_lookup_provider;

void phone_contacts_search_result(const char* ref, const char* json);
void phone_contacts_lookup_result(const char* ref, const char* json);
// One chunk of a photo (at most 64000 bytes); last marks the final one.
void phone_webserver_get_result(const char* key, bool last, size_t size, const void* chunk);

// The handler of a GET request below "/client" that the platform serves, or
// none for other paths. certificate: the client's PEM text (empty: none).
UWebserverGet* ContactsGetHandler(const char* path, IClient* client, UAppClientMain* platform,
                                  const std::string& certificate);

// The platform that answers for ended photo requests are acknowledged to
// (none: they are dropped); the composition root sets it while it runs.
void contacts_set_platform(UAppClientMain* platform);

// Photo requests running, and their keys (tests).
size_t ContactsPhotoTasks();
std::vector<std::string> ContactsPhotoKeys();

class TaskWebserverGet : public UWebserverGet {
public:
    TaskWebserverGet(IClient* client, UAppClientMain* platform, const char* path);
    ~TaskWebserverGet() override;

    void WebserverGetRequestAcceptComplete(IWebserverGet* request) override;
    void WebserverGetSendResult(IWebserverGet* request) override;
    void WebserverGetCloseComplete(IWebserverGet* request) override;

    void Chunk(bool last, size_t size, const void* data);
    const std::string& Key() const { return key; }

private:
    IClient* client;
    UAppClientMain* platform;
    std::string path;
    std::string key;
    IWebserverGet* request = nullptr;
    bool dataPending = false;
    bool lastChunk = false;
    bool closing = false;
    size_t delivered = 0;
};

class TaskGetCertMobileconfig : public UWebserverGet {
public:
    TaskGetCertMobileconfig(IClient* client, UAppClientMain* platform, const std::string& certificate);
    ~TaskGetCertMobileconfig() override;

    void WebserverGetRequestAcceptComplete(IWebserverGet* request) override;
    void WebserverGetSendResult(IWebserverGet* request) override;
    void WebserverGetCloseComplete(IWebserverGet* request) override;

private:
    void SendNext();

    IClient* client;
    UAppClientMain* platform;
    std::string certificate;
    std::string profile;
    size_t sent = 0;
    IWebserverGet* request = nullptr;
    bool closing = false;
};
