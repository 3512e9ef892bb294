/*
 * Checks one request's Digest credentials and builds the 401 answer that asks for new ones. Bind
 * comes first: it stores the handler and the request path and has the connection's digest state
 * parse the Authorization field. GetUser and CheckPassword rely on that result, and both ways of
 * sending the 401 put the text of GetChallenge into the answer.
 */
#include "webserver/plugin/webserver_digest_authenticator.h"

#include <cstring>

#include "network/http_status.h"
#include "webserver/plugin/http_auth_digest.h"
#include "webserver/plugin/webserver_message_handler.h"

namespace {

const char UNAUTHORIZED_PAGE[] =
    "<!DOCTYPE html><html><head><title>401 Unauthorized</title></head><body><h1>401 Unauthorized</h1>The requested "
    "URL was not authorized.</body></html>";

// Indexed by the handler type, so the order must follow the numbering of those types: 0 is GET, 2
// is COPY, and 12 or more ends as HTTP_METHOD_NONE.
const int HANDLER_METHODS[] = {
    HTTP_METHOD_GET,     HTTP_METHOD_POST,  HTTP_METHOD_COPY,   HTTP_METHOD_DELETE,
    HTTP_METHOD_MKCOL,   HTTP_METHOD_MOVE,  HTTP_METHOD_PUT,    HTTP_METHOD_PROPFIND,
    HTTP_METHOD_OPTIONS, HTTP_METHOD_LOCK,  HTTP_METHOD_UNLOCK, HTTP_METHOD_PROPPATCH,
};

}  // namespace

int webserver_handler_method(uint32 handlerType)
{
    if (handlerType < sizeof(HANDLER_METHODS) / sizeof(HANDLER_METHODS[0])) return HANDLER_METHODS[handlerType];
    return HTTP_METHOD_NONE;
}

WebserverDigestAuthenticator::WebserverDigestAuthenticator(HTTPAuthDigest* digest)
    : digest(digest), handler(nullptr), credentialsPresent(false)
{
}

void WebserverDigestAuthenticator::Bind(WebserverMessageHandler* requestHandler)
{
    handler = requestHandler;
    uri = handler->GetRequestPath();
    const char* authorization = handler->FindHeaderField("Authorization");
    // Without the field nothing is parsed, and digest may still hold what an earlier request on
    // the connection sent; credentialsPresent keeps that from being used. The method is passed
    // because a Digest response is computed over it.
    credentialsPresent = digest && authorization &&
                         digest->ParseAuthorization(authorization, webserver_handler_method(handler->GetHandlerType()));
}

const char* WebserverDigestAuthenticator::Realm()
{
    if (!realm.empty()) return realm.c_str();
    return handler ? handler->GetPlugin()->GetRealm() : "";
}

const char* WebserverDigestAuthenticator::GetUser()
{
    if (!credentialsPresent || !digest) return nullptr;
    const char* theirs = digest->GetCredentialsRealm();
    // Credentials made for another realm count as none, so CheckPassword refuses them before it
    // gets to Verify.
    return theirs && !strcmp(theirs, Realm()) ? digest->GetUserName() : nullptr;
}

const char* WebserverDigestAuthenticator::GetChallenge()
{
    const char* nonce = "";
    bool stale = false;
    if (digest) digest->GetNonce(&nonce, &stale);
    challenge = "Digest realm=\"";
    challenge += Realm();
    challenge += "\", qop=\"auth\", nonce=\"";
    challenge += nonce ? nonce : "";
    challenge += "\", opaque=\"";
    const char* opaque = digest ? digest->GetOpaque() : nullptr;
    challenge += opaque ? opaque : "";
    challenge += "\"";
    if (stale) challenge += ", stale=TRUE";
    // The text lives in a member: the pointer holds until the next call builds a new challenge.
    return challenge.c_str();
}

bool WebserverDigestAuthenticator::CheckPassword(const char* user, const char* password)
{
    if (!GetUser() || !user || !password) return false;
    return digest->Verify(user, password, uri.c_str(), Realm());
}

void WebserverDigestAuthenticator::SendUnauthorizedPage(const void* body, size_t length, uint16 resourceType)
{
    if (!handler) return;
    // Status, transfer info and the challenge field go ahead of the body, as they belong to the
    // head of the answer.
    handler->DoSetStatusCode(401, nullptr);
    handler->DoSetTransferInfo(resourceType, length, WSP_FLAG_NONE, nullptr);
    handler->DoAddResponseHeaderField("WWW-Authenticate", GetChallenge());
    handler->DoSend(body, length);
}

void WebserverDigestAuthenticator::SendUnauthorized()
{
    SendUnauthorizedPage(UNAUTHORIZED_PAGE, sizeof(UNAUTHORIZED_PAGE) - 1, WSP_RESPONSE_HTML);
}
