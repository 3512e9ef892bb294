// The address-book providers and the photo requests with arbitrary traffic
// from both sides: web apps' requests and closes, and the platform's answers
// with arbitrary references, keys, chunk sizes and texts. Each input line is
// one step, chosen by its first byte:
//   S / L  a search / lookup request of consumer (second byte % 8), the rest
//          of the line as its text
//   C      consumer (second byte % 8) closes
//   R / K  a search / lookup answer: reference (second byte % 80), the rest
//          of the line as its JSON text
//   T      a photo request (the rest as its path)
//   W      a photo chunk: key (second byte % 16), last flag (third byte & 1),
//          size (fourth and fifth byte, up to 65535; the chunk is the rest,
//          repeated)
// The platform's own answers (the stand-in, from a missing contacts.json)
// run when the loop runs at the end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/client_interfaces.h"
#include "client/contacts.h"
#include "client/linux_app_client.h"
#include "runtime/iomux.h"

namespace {

class RelayClient : public ApiWebsocketClient {
public:
    explicit RelayClient(IIoMux* iomux)
        : ApiWebsocketClient(iomux, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "pw", "Launcher", nullptr),
          iomux(iomux)
    {
    }
    void ApiWebsocketClientCloseComplete() override { iomux->OnShutdown(); }
    IIoMux* iomux;
};

class Client : public IClient {
public:
    void RequestDone() override { done++; }
    void SendClientConfig(ClientConfigRequest*) override {}
    void ClientStatusChanged(const char*, int) override {}
    void ClientStatusChanged(const char*, const char*) override {}
    unsigned done = 0;
};

std::string Escaped(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c < 0x20) {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\u%04x", c);
            out += hex;
        }
        else
            out += (char)c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = (debug->logging = false, true);
    (void)quiet;
    IIoMux* iomux = IIoMux::Create(true, 0);
    LinuxAppClient* platform = new LinuxAppClient(iomux, "/nonexistent");
    contacts_set_platform(platform);
    RelayClient* relay = new RelayClient(iomux);
    new ContactsSearchApiProvider(relay, platform);
    new ContactsLookupApiProvider(relay, platform);
    std::string info = "{\"mt\":\"Info\",\"name\":\"@local-launcher\"}";
    relay->Dispatch(&info[0], info.size());
    Client client;
    unsigned made = 0;

    std::string input((const char*)data, size);
    size_t at = 0;
    while (at < input.size()) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        std::string line = input.substr(at, end - at);
        at = end + 1;
        if (line.size() < 2) continue;
        char op = line[0];
        unsigned arg = (unsigned char)line[1];
        std::string rest = line.substr(2);
        std::string consumer = "c" + std::to_string(arg % 8);
        if (op == 'S' || op == 'L') {
            bool search = op == 'S';
            std::string msg = "{\"mt\":\"ApiRequest\",\"apiId\":\"" +
                              std::string(search ? "com.velmora.search" : "com.velmora.phonelookup") +
                              "\",\"client\":\"@client-1\",\"consumer\":\"" + consumer + "\",\"src\":\"" +
                              Escaped(rest) + "\",\"msg\":{\"mt\":\"" + (search ? "Search" : "Lookup") + "\",\"" +
                              (search ? "search" : "lookup") + "\":\"" + Escaped(rest) + "\"}}";
            relay->Dispatch(&msg[0], msg.size());
        }
        else if (op == 'C') {
            std::string msg = "{\"mt\":\"ApiConsumerClosed\",\"client\":\"@client-1\",\"consumer\":\"" + consumer + "\"}";
            relay->Dispatch(&msg[0], msg.size());
        }
        else if (op == 'R' || op == 'K') {
            std::string ref = std::to_string(arg % 80);
            if (op == 'R')
                phone_contacts_search_result(ref.c_str(), rest.c_str());
            else
                phone_contacts_lookup_result(ref.c_str(), rest.c_str());
        }
        else if (op == 'T') {
            std::string path = "/contactsphoto" + rest;
            UWebserverGet* task = ContactsGetHandler(path.c_str(), &client, platform, std::string());
            if (task) made++;
            // Never accepted: the request is gone from the start.
        }
        else if (op == 'W' && line.size() >= 5) {
            std::vector<std::string> keys = ContactsPhotoKeys();
            std::string key = keys.empty() || arg >= 0xf0 ? std::to_string(arg) : keys[arg % keys.size()];
            bool last = line[2] & 1;
            size_t n = ((unsigned char)line[3] << 8) | (unsigned char)line[4];
            std::string chunk;
            std::string fill = line.substr(5);
            if (fill.empty()) fill = "x";
            while (chunk.size() < n) chunk += fill;
            chunk.resize(n);
            phone_webserver_get_result(key.c_str(), last, n, chunk.data());
        }
    }
    relay->Close();
    iomux->Run();
    // Photo requests whose last chunk never came are ended by one each; then
    // none may be left, and each has told the client plugin it is done.
    for (const std::string& key : ContactsPhotoKeys()) phone_webserver_get_result(key.c_str(), true, 0, nullptr);
    if (ContactsPhotoTasks() || client.done != made) abort();
    delete relay;
    contacts_set_platform(nullptr);
    delete platform;
    delete iomux;
    return 0;
}
