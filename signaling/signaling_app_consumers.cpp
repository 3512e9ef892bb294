// The signaling app's three API consumers on the local API relay: the phone
// API (phone apps and the default one), the phone lookup API (names for
// numbers) and the avatar API (addresses of callers' pictures).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "appservice/api_json.h"
#include "runtime/hash.h"
#include "runtime/identifiers.h"
#include "runtime/json_io.h"
#include "signaling/signaling_app.h"

namespace {

// Gives the log calls a printable "-" for an absent text, because a null pointer for %s is
// undefined in printf-style formatting.
const char* D(const char* s) { return s ? s : "-"; }

// The field owns its copy: the old text is freed, and a null value leaves the field null. The old
// text goes before the new one is copied, so value must not point into the middle of it.
void SetText(char** field, const char* value)
{
    // Covers a field set to its own pointer, which would otherwise be freed and then read by
    // strdup.
    if (*field == value) return;
    free(*field);
    *field = value ? strdup(value) : nullptr;
}

// Expects a terminated string, as strlen decides how many bytes are overwritten. The field ends up
// null, so calling it again does nothing.
void FreeSecret(char** field)
{
    if (!*field) return;
    memset(*field, 0, strlen(*field));
    free(*field);
    *field = nullptr;
}

bool SameText(const char* a, const char* b)
{
    // Two absent texts are equal, but an absent text and an empty one are not.
    if (!a || !b) return a == b;
    return !strcmp(a, b);
}

// The unreserved characters of URL syntax. The ranges are spelled out instead of using isalnum,
// whose answer depends on the locale.
bool Unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

// Encodes one query value in form style, byte by byte, so UTF-8 comes out as one %XX group per
// byte: "a b/ü" becomes "a+b%2F%C3%BC". Null gives an empty string. Meant for single values, since
// it would also encode the separators of a whole URL.
std::string SignalingAppUrlEncode(const char* text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned: with a signed char, anything from 0x80 up would give a
    // negative index into hex below.
    for (const unsigned char* p = (const unsigned char*)(text ? text : ""); *p; p++) {
        if (Unreserved(*p)) out += (char)*p;
        else if (*p == ' ') out += '+';
        else {
            out += '%';
            // High half first: "/" is 0x2F, so hex[2] and hex[15] give "2F".
            out += hex[*p >> 4];
            out += hex[*p & 15];
        }
    }
    return out;
}

// ------------------------------------------------------------------ phone

SignalingApiPhoneConsumer::SignalingApiPhoneConsumer(SignalingApp* app, ApiWebsocketClient* client)
    : ApiConsumer(client, "com.velmora.phone"), app(app)
{
}

SignalingApiPhoneConsumer::~SignalingApiPhoneConsumer()
{
    app->LogS("SignalingApiPhoneConsumer::~SignalingApiPhoneConsumer");
    // The app is still used here, so it has to outlive its consumers.
    app->ConsumerGone(this);
}

void SignalingApiPhoneConsumer::ApiConsumerUpdate(json_io* json, uint16 node)
{
    // Starting the cursor at the node itself makes get_next deliver the first member; each later
    // call continues from the member before.
    uint16 cursor = node;
    uint8 type;
    const char* name;
    while ((cursor = json->get_next(node, cursor, &type, nullptr, &name, nullptr)) != JSON_ID_NONE) {
        // The member's name is passed on as the hw value, so an entry without one is of no use.
        if (type != JSON_TYPE_OBJECT || !name) continue;
        uint16 info = json->get_object(cursor, "info");
        const char* appType = info != JSON_ID_NONE ? json->get_string(info, "type") : nullptr;
        if (!appType) continue;
        // Title and url may be missing here; PhoneAppAvailable stores them as null.
        app->PhoneAppAvailable(name, appType, json->get_string(cursor, "title"), json->get_string(cursor, "url"));
    }
}

void SignalingApiPhoneConsumer::ApiConsumerDefaultProvider(const char* provider)
{
    app->DefaultApiProvider(provider);
}

void SignalingApiPhoneConsumer::ConfigureSoftphone(const char* provider)
{
    app->LogS("SignalingApiPhoneConsumer::ConfigureSoftphone %s", D(provider));
    SendApiRequestText(provider, nullptr, "{\"mt\":\"ConfigureSoftphone\"}");
}

// Updates can repeat what is already known, so an entry is added just when no stored one agrees in
// all four texts. An entry that differs in one of them, for example the title, gets a place of its
// own.
void SignalingApp::PhoneAppAvailable(const char* h, const char* a, const char* title, const char* urls)
{
    for (SignalingAppPhoneApps* p = phoneApps.front(); p; p = p->goNext())
        if (SameText(p->hw, h) && SameText(p->app, a) && SameText(p->title, title) && SameText(p->urls, urls))
            return;
    LogS("SignalingApp::PhoneAppAvailable hw=%s app=%s title=%s urls=%s", D(h), D(a), D(title), D(urls));
    SignalingAppPhoneApps* p = new SignalingAppPhoneApps;
    // SetText frees what the field held before, so this relies on a new entry starting with null
    // fields.
    SetText(&p->hw, h);
    SetText(&p->app, a);
    SetText(&p->title, title);
    SetText(&p->urls, urls);
    phoneApps.push_back(p);
}

// ----------------------------------------------------------------- lookup

SignalingApiLookupConsumer::SignalingApiLookupConsumer(SignalingApp* app, ApiWebsocketClient* client)
    : ApiConsumer(client, "com.velmora.phonelookup"), app(app)
{
}

SignalingApiLookupConsumer::~SignalingApiLookupConsumer()
{
    app->LogS("SignalingApiLookUpConsumer::~SignalingApiLookupConsumer");
    app->ConsumerGone(this);
}

// Sends the number and the dialling details needed to interpret it as one "Lookup" request. The
// src given here travels with the request; answers come in through ApiConsumerRecv, which hands
// their src on to the signaling instance.
void SignalingApiLookupConsumer::LookUp(const char* src, const char* lookup, const char* prefixIntl,
                                        const char* prefixNtl, const char* prefixExt, const char* country,
                                        const char* area, const char* subscriber)
{
    app->LogS("SignalingApiLookupConsumer::LookUp %s src %s", D(lookup), D(src));
    if (!lookup) return;
    // The buffer is sized from the texts listed here, so a string added to the message below has
    // to be added to this list too.
    std::unique_ptr<char[]> out =
        ApiJsonBuffer(ApiJsonLengths({ lookup, prefixIntl, prefixNtl, prefixExt, country, area, subscriber }), 0);
    json_io json(out.get());
    uint16 o = json.add_object(JSON_ID_NONE, nullptr);
    json.add_string(o, "mt", "Lookup");
    json.add_string(o, "lookup", lookup);
    json.add_string(o, "prefixIntl", prefixIntl);
    json.add_string(o, "prefixNtl", prefixNtl);
    json.add_string(o, "prefixExt", prefixExt);
    json.add_string(o, "country", country);
    json.add_string(o, "area", area);
    json.add_string(o, "subscriber", subscriber);
    unsigned n = json.encode();
    // The std::string takes exactly the n encoded bytes and supplies the terminator that the call
    // needs.
    SendApiRequestText("*", src, std::string(out.get(), n).c_str());
}

void SignalingApiLookupConsumer::ApiConsumerRecv(const char*, const char* src, json_io* msg, uint16 base)
{
    const char* mt = msg->get_string(base, "mt");
    app->LogS("SignalingApiLookupConsumer::ApiConsumerRecv mt:%s", D(mt));
    // Other message types are ignored, and so is an answer that arrives while there is no
    // signaling instance.
    if (mt && !strcmp(mt, "LookupInfo") && app->Signaling()) app->Signaling()->LookupInfo(src, msg, base);
}

// ----------------------------------------------------------------- avatar

SignalingApiAvatarConsumer::SignalingApiAvatarConsumer(SignalingApp* app, ApiWebsocketClient* client)
    : ApiConsumer(client, "com.velmora.avatar"), app(app)
{
    // Drawn once per consumer, so each address it builds carries the same salt. The extra byte
    // ends the text, which strlen and the URL encoder depend on.
    random_chars(salt, SIGNALING_APP_SALT_LENGTH, 1);
    salt[SIGNALING_APP_SALT_LENGTH] = 0;
}

SignalingApiAvatarConsumer::~SignalingApiAvatarConsumer()
{
    app->LogS("SignalingApiAvatarConsumer::~SignalingApiAvatarConsumer");
    app->ConsumerGone(this);
    free(usersApi);
    free(baseUrl);
    free(domain);
    free(filename);
    // The token goes into the proof of each address, so it is overwritten before its memory is
    // released, unlike the plain texts above.
    FreeSecret(&token);
    memset(salt, 0, sizeof(salt));
}

void SignalingApiAvatarConsumer::ApiConsumerUpdate(json_io* json, uint16 node)
{
    uint16 users = json->get_object(node, "usersapis");
    // Without this part the earlier values stay in force.
    if (users == JSON_ID_NONE) return;
    SetText(&usersApi, json->get_string(users, "url"));
    uint16 info = json->get_object(users, "info");
    // When info is present, a member missing from it clears the stored value; when info itself is
    // missing, domain, filename and token are kept.
    if (info != JSON_ID_NONE) {
        SetText(&domain, json->get_string(info, "domain"));
        SetText(&filename, json->get_string(info, "filename"));
        FreeSecret(&token);
        const char* t = json->get_string(info, "token");
        token = t ? strdup(t) : nullptr;
    }
    if (usersApi && filename) {
        std::string base = usersApi;
        size_t slash = base.rfind('/');
        if (slash != std::string::npos) base = base.substr(0, slash + 1) + filename;
        SetText(&baseUrl, base.c_str());
    }
    app->LogS("SignalingApiAvatarConsumer::ApiConsumerUpdate url=%s domain=%s filename=%s token=%s", D(baseUrl),
              D(domain), D(filename), token ? "***" : "-");
}

// Builds the picture address with a proof: the SHA-256 of token, salt and user name, in that
// order. Salt and user travel in the URL, so a server that knows the token can compute the same
// value. The result is allocated with strdup and belongs to the caller; it is null when a needed
// part is missing.
char* SignalingApiAvatarConsumer::GetAvatarUrl(const char* sip, const char* dn, const char* dom,
                                               const char* appdomain, const char* ownSip)
{
    app->LogS("SignalingApiAvatarConsumer::GetAvatarUrl base=%s sip=%s dn=%s domain=%s appdomain=%s token=%s "
              "user=%s",
              D(baseUrl), D(sip), D(dn), D(dom), D(appdomain), token ? "***" : "-", D(ownSip));
    // dom is not required: the encoder turns null into an empty text, and the address then ends
    // its domain with a bare "@".
    if (!baseUrl || !ownSip || !dn || !sip || !token) return nullptr;
    const char* at = strchr(sip, '@');
    std::string user = at ? std::string(sip, (size_t)(at - sip)) : std::string(sip);
    hash h;
    h.init(HASH_SHA256);
    h.update(token, strlen(token));
    h.update(salt, strlen(salt));
    h.update(user.data(), user.size());
    uint8 digest[32];
    h.final(digest);
    static const char hex[] = "0123456789abcdef";
    // Two hex digits for each of the 32 digest bytes, plus the terminator: 0xa7 becomes "a7".
    char proof[65];
    for (int i = 0; i < 32; i++) {
        proof[2 * i] = hex[digest[i] >> 4];
        proof[2 * i + 1] = hex[digest[i] & 15];
    }
    proof[64] = 0;
    // Every query value is encoded: the salt's "+" and "/" would otherwise
    // change what the server reads.
    std::string url = std::string(baseUrl) + "?sip=" + SignalingAppUrlEncode(user.c_str()) +
                      "&salt=" + SignalingAppUrlEncode(salt) + "&auth=" + SignalingAppUrlEncode(proof) +
                      "&size=240&dn=" + SignalingAppUrlEncode(dn) + "&user=" + SignalingAppUrlEncode(ownSip) +
                      "&dom=@" + SignalingAppUrlEncode(dom);
    // Compares the full addresses, not just the user part: only the person's own picture is asked
    // for with no-cache.
    if (!strcmp(sip, ownSip)) url += "&no-cache";
    memset(proof, 0, sizeof(proof));
    memset(digest, 0, sizeof(digest));
    // The address carries the proof: the log shows where it points only.
    debug->printf("SignalingApiAvatarConsumer::GetAvatarUrl %s?sip=%s", baseUrl, SignalingAppUrlEncode(user.c_str()).c_str());
    char* result = strdup(url.c_str());
    std::fill(url.begin(), url.end(), 0);
    return result;
}
