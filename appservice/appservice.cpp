/*
 * Holds the running app instances of one service in a tree keyed "name@domain" and carries starts,
 * stops and changed settings to them. The commands come in through the service's socket interface,
 * find their instance by key and hand the work on. Stopping takes two steps: Stop only asks, and
 * the instance answers later with AppStopped, which takes it out of the tree and deletes it.
 * Shutdown uses the same path: TryStop asks all instances once and is run again after AppStopped,
 * until the tree is empty and the link is told. Certificate and time zone are kept in the service
 * and passed on to the instances.
 */
#include "appservice/appservice.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/time_helpers.h"

namespace {

void ServiceLog(IInstanceLog* log, const char* fmt, ...) ORDALIS_PRINTF_FORMAT(2, 3);
void ServiceLog(IInstanceLog* log, const char* fmt, ...)
{
    // The flag is tested before any argument is formatted, so a line that is switched off costs
    // next to nothing.
    if (!(log->logFlags & LOG_APP)) return;
    va_list args;
    va_start(args, fmt);
    Debug::Instance()->vprintf(log->GetLogName(), log->GetLogDomain(), fmt, args, false);
    va_end(args);
}

// "name@domain" in one allocation; null when either is missing.
char* MakeKey(const char* name, const char* domain)
{
    if (!name || !domain) return nullptr;
    size_t n = strlen(name), d = strlen(domain);
    // Two bytes more than the texts, for the '@' and the closing zero: "users" and "example.com"
    // take 5 + 11 + 2 = 18.
    char* key = static_cast<char*>(malloc(n + d + 2));
    memcpy(key, name, n);
    key[n] = '@';
    // d + 1 takes the domain's closing zero along, which ends the key.
    memcpy(key + n + 1, domain, d + 1);
    return key;
}

void Replace(char** field, const char* text)
{
    // The old text is freed before the new one is copied, so text must not point into *field.
    free(*field);
    *field = string_dup(text);
}

}  // namespace

// ---------------------------------------------------------------- AppInstance

AppInstance::AppInstance(AppService* service, const AppInstanceParams* params, bool report)
    : key(nullptr), startedReported(false), service(service)
{
    ASSERT(params->appName && *params->appName, "AppInstance::AppInstance appName must be set");
    ASSERT(params->appDomain && *params->appDomain, "AppInstance::AppInstance appDomain must be set");
    appName = string_dup(params->appName);
    appDomain = string_dup(params->appDomain);
    appPassword = string_dup(params->appPassword);
    webserver = string_dup(params->webserver);
    webserverPath = string_dup(params->webserverPath);
    dbHost = string_dup(params->dbHost);
    dbName = string_dup(params->dbName);
    dbUser = string_dup(params->dbUser);
    dbPassword = string_dup(params->dbPassword);
    logFlags = params->logFlags;
    // Built from the instance's own copies. Both compare methods read the key, so it has to exist
    // before the instance is put into the tree.
    key = MakeKey(appName, appDomain);
    if (report && !startedReported) {
        // Sent from the base constructor: the derived part is not constructed yet, and AppStart
        // has not put the instance into the tree.
        service->link.SendAppStatusUpdate(appName, appDomain, true, webserverPath);
        startedReported = true;
    }
}

AppInstance::~AppInstance()
{
    // The report reads the name, domain and path, so it must go out before they are freed. It also
    // goes through the service's link, so the service has to outlive its instances.
    service->link.SendAppStatusUpdate(appName, appDomain, false, webserverPath);
    free(appName);
    free(appDomain);
    free(appPassword);
    free(webserver);
    free(webserverPath);
    free(dbHost);
    free(dbName);
    free(dbUser);
    free(dbPassword);
    free(key);
}

int AppInstance::compare(const void* k)
{
    // The searched key is the left operand here and in the node overload below. Both must keep the
    // same order, or a lookup would walk the tree in another direction than the insertion did.
    return strcmp(static_cast<const char*>(k), key);
}

int AppInstance::compare(btree* node)
{
    return strcmp(static_cast<AppInstance*>(node)->key, key);
}

void AppInstance::SetAppPassword(const char* password)
{
    Replace(&appPassword, password);
}

void AppInstance::LogApp(const char* fmt, ...)
{
    if (!(logFlags & LOG_APP)) return;
    va_list args;
    va_start(args, fmt);
    Debug::Instance()->vprintf(appName, appDomain, fmt, args, false);
    va_end(args);
}

// ---------------------------------------------------------------- AppService

AppService::AppService(IIoMux* iomux, ISocketProvider* tcpProvider, const AppServiceParams* params)
    : iomux(iomux), link(iomux, tcpProvider, this), stopping(false), shutdownRequested(false), instances(nullptr),
      certificate(nullptr), certificateLength(0)
{
    serviceID = string_dup(params->serviceID);
    dns = string_dup(params->dns);
    tz = string_dup(params->tz);
    timeZone = string_dup(params->timeZone);
    logFlags = params->logFlags;
    // Set before Connect below, so that the link starts its connection with the service's flags.
    link.logFlags = params->logFlags;
    httpPort = params->httpPort ? params->httpPort : APP_SERVICE_DEFAULT_HTTP_PORT;
    httpsPort = params->httpsPort ? params->httpsPort : APP_SERVICE_DEFAULT_HTTPS_PORT;
    tlsProfile = params->tlsProfile;
    if (params->manager) link.Connect(params->manager, serviceID);
    if (params->disableHexdumps) Debug::Instance()->SetHexdump(false);
    if (params->logSize > 0) Debug::Instance()->SetLogSize(static_cast<unsigned>(params->logSize));
    ServiceLog(this, "AppService::AppService %s%s", APP_SERVICE_VERSION_BUILD,
               params->segfaulted ? " (restart after a crash)" : "");
}

AppService::~AppService()
{
    // An instance keeps a plain pointer to its service and uses the link in its destructor, so
    // none may be left here.
    ASSERT(!instances, "AppService::~AppService appInstances not NULL");
    free(certificate);
    free(serviceID);
    free(dns);
    free(tz);
    free(timeZone);
}

template <class F>
void AppService::ForEachInstance(F f)
{
    // The next instance is found by key before the call, so the current one
    // may leave the tree (and be deleted) inside it.
    std::string next;
    // The walk keeps the key's text, not a node. If "a@x" is deleted inside f, the search for what
    // follows "a@x" still finds "b@x".
    AppInstance* i = static_cast<AppInstance*>(btree_find_next(instances, nullptr));
    while (i) {
        next = i->GetKey();
        f(i);
        i = static_cast<AppInstance*>(btree_find_next(instances, next.c_str()));
    }
}

AppInstance* AppService::FindInstance(const char* appName, const char* appDomain)
{
    char* key = MakeKey(appName, appDomain);
    // A missing name or domain finds nothing, so callers need no check of their own before the
    // lookup.
    if (!key) return nullptr;
    AppInstance* i = static_cast<AppInstance*>(btree_find(instances, key));
    free(key);
    return i;
}

void AppService::AppStart(const AppInstanceParams* params)
{
    // A start the service cannot honour is a broken request of whoever sent
    // it; it is logged and dropped rather than trusted.
    if (!params->appName || !*params->appName || !params->appDomain || !*params->appDomain) {
        ServiceLog(this, "AppService::AppStart app name or domain missing");
        return;
    }
    // TryStop asks the instances to stop only once. One started after that would not be asked, and
    // the tree would not become empty.
    if (stopping) {
        ServiceLog(this, "AppService::AppStart %s@%s while stopping", params->appName, params->appDomain);
        return;
    }
    if (FindInstance(params->appName, params->appDomain)) {
        ServiceLog(this, "AppService::AppStart %s@%s already running", params->appName, params->appDomain);
        return;
    }
    ServiceLog(this, "AppService::AppStart %s@%s", params->appName, params->appDomain);
    AppInstance* instance = CreateInstance(params);
    // The concrete service may decline to create the instance; then nothing is put into the tree.
    if (!instance) return;
    instances = btree_put(instances, instance);
    // The instance was not there for earlier SetCertificate calls, so it gets the present state
    // now, null and 0 if there is no certificate.
    instance->ServerCertificateUpdate(certificate, certificateLength);
}

void AppService::AppStop(const char* appName, const char* appDomain)
{
    AppInstance* i = FindInstance(appName, appDomain);
    if (!i) {
        ServiceLog(this, "AppService::AppStop %s@%s not found", appName ? appName : "", appDomain ? appDomain : "");
        return;
    }
    ServiceLog(this, "AppService::AppStop %s@%s", appName, appDomain);
    // The instance may complete its stop inside this call and be deleted by AppStopped, so it is
    // not touched afterwards.
    i->Stop();
}

void AppService::AppStopped(AppInstance* instance)
{
    ServiceLog(this, "AppService::AppStopped %s@%s", instance->GetAppName(), instance->GetAppDomain());
    // Removal compares keys, so the instance must leave the tree while its key still exists.
    instances = btree_get(instances, instance);
    delete instance;
    // During a shutdown the last instance to leave empties the tree, and this call then reports
    // completion.
    if (shutdownRequested) TryStop();
}

void AppService::AppSetLogFlags(const char* appName, const char* appDomain, uint64 flags)
{
    // Without a full name the flags are meant for the service itself.
    if (!appName || !appDomain) {
        logFlags = flags;
        return;
    }
    if (AppInstance* i = FindInstance(appName, appDomain)) i->logFlags = flags;
    else ServiceLog(this, "AppService::AppSetLogFlags %s@%s not found", appName, appDomain);
}

void AppService::SetLogFlagsAll(uint64 flags)
{
    ForEachInstance([flags](AppInstance* i) { i->logFlags = flags; });
    logFlags = flags;
}

void AppService::SetAppPassword(const char* appName, const char* appDomain, const char* appPassword)
{
    if (!appName || !appDomain) return;
    AppInstance* i = FindInstance(appName, appDomain);
    if (!i) return;
    i->SetAppPassword(appPassword);
    // Passes the instance's own copy, which stays valid until the next password is set, not the
    // caller's text.
    i->AppPasswordUpdate(i->GetAppPassword());
}

void AppService::AppDomain(const char* appName, const char* appDomain, const char* domain, const char* pwd)
{
    if (!appName || !appDomain) return;
    if (AppInstance* i = FindInstance(appName, appDomain)) i->AppDomainUpdate(domain, pwd);
}

void AppService::SetCertificate(const char* cert)
{
    free(certificate);
    certificate = nullptr;
    certificateLength = 0;
    // An empty text counts as no certificate. The instances are told of that too, with null and
    // length 0.
    if (cert && *cert) {
        certificate = string_dup(cert);
        certificateLength = strlen(cert);
    }
    ForEachInstance([this](AppInstance* i) { i->ServerCertificateUpdate(certificate, certificateLength); });
}

void AppService::SetDns(const char* text)
{
    Replace(&dns, text);
}

void AppService::SetTz(const char* text)
{
    Replace(&tz, text);
}

void AppService::SetTimeZone(const char* text)
{
    Replace(&timeZone, text);
    ForEachInstance([this](AppInstance* i) { i->TimeZoneUpdate(timeZone); });
}

void AppService::UpdateTlsProfile(int profile)
{
    // Stored first, so that an instance asking GetTlsProfile during its update reads the new
    // value.
    tlsProfile = profile;
    ForEachInstance([profile](AppInstance* i) { i->TlsProfileUpdate(profile); });
}

// ---------------------------------------------------------------- shutdown

void AppService::AppServiceShutdown()
{
    ServiceLog(this, "AppService::Shutdown");
    // Must be set before TryStop: an instance that stops at once calls AppStopped inside the walk,
    // which looks at this flag.
    shutdownRequested = true;
    TryStop();
}

void AppService::TryStop()
{
    if (!stopping) {
        // Set before the walk, so that a TryStop nested in it through AppStopped does not start a
        // second walk.
        stopping = true;
        ForEachInstance([](AppInstance* i) { i->Stop(); });
    }
    // With two instances, the first AppStopped still finds the tree filled and does nothing here;
    // the second finds it empty and reports.
    if (!instances && !link.IsClosed()) link.AppServiceShutdownComplete();
}

void AppService::AppServiceShutdownTimeout()
{
    ServiceLog(this, "AppService::ShutdownTimeout %s %p", serviceID ? serviceID : "", static_cast<void*>(instances));
    ForEachInstance([](AppInstance* i) { i->AppInstanceShutdownTimeout(); });
}
