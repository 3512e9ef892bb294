// The Digest check a service does itself for one of its requests: the
// request's credentials against a user and password the service knows, and
// the 401 answer with a fresh challenge. The digest state belongs to the
// plugin and serves later requests on the same HTTP connection.
#pragma once

#include <string>

#include "webserver/plugin/webserver_plugin.h"

class HTTPAuthDigest;
class WebserverMessageHandler;

class WebserverDigestAuthenticator : public IDigestAuthenticator {
public:
    explicit WebserverDigestAuthenticator(HTTPAuthDigest* digest);

    // Binds the authenticator to its request and parses the request's
    // Authorization field.
    void Bind(WebserverMessageHandler* handler);

    const char* GetUser() override;
    const char* GetUri() override { return uri.c_str(); }
    const char* GetChallenge() override;
    bool CheckPassword(const char* user, const char* password) override;
    void UseRealm(const char* text) override { realm = text ? text : ""; }
    void SendUnauthorized() override;
    void SendUnauthorizedPage(const void* body, size_t length, uint16 resourceType) override;

private:
    HTTPAuthDigest* digest;
    WebserverMessageHandler* handler;
    bool credentialsPresent;
    std::string challenge;
    std::string uri;
    std::string realm;  // empty: the plugin's

    const char* Realm();
};

// The HTTP method number of a request handler type (0 for none).
int webserver_handler_method(uint32 handlerType);
