// The app proxy's instance and its cache records, shared by the passthrough
// (appproxy.cpp) and the manifest store (appproxy_manifest.cpp).
//
// A web app is a set of files below one versioned directory of its origin.
// Its start page names them all in a manifest block; the files are kept on
// disk below the working directory and served from there, the missing ones
// loaded in the background, and a request below the app's unversioned
// directory is redirected to the current version. A cacheable is a URL key
// whose answers are kept per value of the first query parameter.
#pragma once

#include <deque>
#include <list>
#include <map>
#include <string>

#include "appservice/appproxy/appproxy.h"
#include "network/http_client.h"
#include "runtime/file_task.h"
#include "runtime/iomux.h"
#include "webserver/plugin/webserver_plugin.h"

class AppProxy;
class AppProxyPassthrough;
class AppProxySocketRetainer;

// A file of a manifest, an entry of its start-page list, or a variant of a
// cacheable.
struct AppProxyManifestFile {
    std::string name;
    std::string encoding;        // empty: stored as it came
    std::string type;            // empty: none given
    std::string effectiveType;   // type, or the type of the name's extension
    uint64 time = 0;             // seconds since 1970 it was stored (variants)
    bool loading = false;        // a write to disk is under way
    bool stored = false;         // the file is on disk
    bool failedLast = false;     // the last load failed: tried first next time
    bool tooLarge = false;       // over the cache's limits: forwarded, not kept
    unsigned useCount = 0;       // passthroughs serving it from disk
};

class ManifestStartTimer;

class AppProxyManifest : public UHTTPClient, public UTask, public UTimer {
public:
    AppProxyManifest(AppProxy* proxy, const std::string& key);
    ~AppProxyManifest() override;

    // UHTTPClient: the loader of missing files.
    void HTTPClientConnectComplete(IHTTPClient* client) override;
    void HTTPClientShutdown(IHTTPClient* client, uint32_t reason) override;
    void HTTPClientSendResult(IHTTPClient*) override {}
    void HTTPClientRecvResult(IHTTPClient* client, uint8_t* buffer, size_t length, bool last) override;
    void HTTPClientRecvCanceled(IHTTPClient*, uint8_t* buffer) override { free(buffer); }
    void HTTPClientRequestComplete(IHTTPClient* client) override;
    // UTask: the file write of the loader.
    void TaskComplete(ITask* task) override;
    void TaskFailed(ITask* task) override;
    void TaskProgress(ITask* task, void* value) override;
    // The start timer.
    void TimerOnTimeout(ITimer*) override { LoadNext(); }

    AppProxyManifestFile* AddFile(const std::string& name, const std::string& encoding, const std::string& type,
                                  bool stored);
    AppProxyManifestFile* File(const std::string& name);
    void FileLoading(AppProxyManifestFile* f);
    void FileDone(AppProxyManifestFile* f);
    void FileFailed(AppProxyManifestFile* f);
    bool AllStored() const;
    // Every file kept (or refused for size): the state file names the app.
    void CheckComplete();
    void LoadNext();
    void BeginClose();
    const char* FirstKey() const { return startPages.empty() ? base.c_str() : startPages.front().c_str(); }
    std::string VersionSegment() const { return base.substr(versionStart); }

    AppProxy* proxy;
    std::map<std::string, AppProxyManifestFile> files;   // by name
    ITimer startTimer;
    std::string originHostPort;   // empty for a manifest restored from disk
    std::string originDir;
    bool originTls = false;
    IHTTPClient* http = nullptr;
    bool httpShutting = false;
    TaskFileWrite* write = nullptr;
    AppProxyManifestFile* loadingFile = nullptr;
    bool writeBusy = false, fileReceived = false;
    uint64 loadedBytes = 0;      // of the file being loaded
    bool loadRefused = false;    // it went over the cache's limits
    bool closing = false, closeQueued = false;
    std::string redirectPrefix;   // empty without a version segment
    size_t versionStart = 0;
    bool hasStartPage = false, removeMark = false;
    std::list<std::string> startPages;
    std::string base;
};

class AppProxyCacheable : public UTimer {
public:
    AppProxyCacheable(AppProxy* proxy, const std::string& key);
    virtual ~AppProxyCacheable() {}
    void TimerOnTimeout(ITimer*) override;

    AppProxy* proxy;
    std::string key;
    std::map<std::string, AppProxyManifestFile> variants;   // by name
    AppProxyPassthrough* parked = nullptr;
    unsigned attached = 0;
    ITimer reuse;
};

class ManifestCloseTag;

class AppProxy : public UWebserverPlugin, public AppInstance, public STaskContext,
                 public UIoExecSubclass<ManifestCloseTag> {
public:
    AppProxy(AppProxyService* service, const AppInstanceParams* params);
    ~AppProxy() override;

    void WebserverPluginClose(IWebserverPlugin* plugin, wsp_close_reason_t reason, bool lastUser) override;
    void WebserverPluginPassthroughListenResult(IWebserverPlugin* plugin, const char* resourceName,
                                                const char* registeredPathForRequest, uint64 dataSize) override;
    void WebserverPluginPathRegistered(IWebserverPlugin* plugin, const char* registeredPath,
                                       wsp_path_type_t pathType) override;

    void Stop() override;
    void AppInstanceShutdownTimeout() override;
    void ServerCertificateUpdate(const char* cert, size_t certLen) override;

    void TryStop();
    void Ended(AppProxyPassthrough* p);
    void RetainerEnded(AppProxySocketRetainer* r);
    void ReportPassthrough(AppProxyPassthrough* p);
    AppProxyCacheable* AddCacheable(const std::string& key, bool write);
    void WriteState();
    bool AnyWebsocket();
    // The cache's limits: a file of at most MAX_CACHED_FILE bytes, all files
    // together at most MAX_CACHE_BYTES. Whether more bytes of the file named
    // (fileBytes of it kept so far) may go to disk; a refusal is logged.
    static constexpr uint64 MAX_CACHED_FILE = 16ull << 20;
    static constexpr uint64 MAX_CACHE_BYTES = 256ull << 20;
    bool CacheRoom(const std::string& name, uint64 fileBytes, uint64 more);
    // A refused file's bytes were removed again.
    void CacheFreed(const std::string& name, uint64 bytes);
    // The bytes of the files below the working directory.
    uint64 ScanCacheBytes() const;
    // The on-disk form of a key: ":" becomes "!"; relative to workingPath.
    static std::string DiskName(const std::string& key);
    std::string DiskPath(const std::string& key) const { return workingPath + DiskName(key); }

    // The state of the previous run: manifests checked against their start
    // pages on disk, image directories listed, cacheables scanned.
    void RestoreState();

    // Whether the origin is one of the person's PBXs: the only origins the
    // proxy reaches, and the only ones a Location leads back into it.
    bool OriginAllowed(const std::string& host, const std::string& port);

    // The cookies the origins' answers set through the proxy: only those
    // reach an origin (appproxy::OriginCookies).
    appproxy::OriginCookies cookies;

    // Manifests (appproxy_manifest.cpp).
    AppProxyManifest* FindManifest(const std::string& key);
    AppProxyManifest* FindRedirect(const std::string& key);
    AppProxyManifest* NewManifest(const std::string& key);
    void RegisterPage(AppProxyManifest* m, const std::string& key, const std::string& encoding,
                      const std::string& type, const char* data, size_t length, bool stored, bool originTls,
                      const std::string& originHostPort, const std::string& originDir);
    void CloseManifest(AppProxyManifest* m);
    using UIoExecSubclass<ManifestCloseTag>::IoExec;
    void IoExec(ManifestCloseTag*, void* context) override;

    // Variants (appproxy_manifest.cpp): the variant named by the first
    // query value; with type (an answer is passing) one to store, or null.
    AppProxyManifestFile* FindVariant(AppProxyCacheable* c, const std::string& query, const char* type);
    std::string VariantName(const AppProxyCacheable* c, const AppProxyManifestFile* v) const;

    AppProxyService* owner;
    IWebserverPlugin* plugin = nullptr;
    bool stopping = false;
    bool reportWebsocketState = false;
    std::string workingPath;
    std::string pluginPath;   // webserverPath without its leading "/"
    std::string keyPrefix;    // pluginPath + "/ext/"
    std::string stateFileName;
    std::map<std::string, AppProxyManifest*> manifestTree;   // by base
    std::map<std::string, AppProxyManifest*> redirectTree;   // by redirect prefix
    std::list<AppProxyManifest*> liveManifests;
    std::map<std::string, AppProxyCacheable*> cacheables;
    std::list<AppProxyPassthrough*> passthroughs;
    std::list<AppProxySocketRetainer*> retained;   // newest first
    uint64 cacheBytes = 0;                         // on disk, as counted
};

namespace appproxy {
// The path's last extension is htm, html, js or css.
bool IsPageName(const std::string& key);
uint64 Now();
}  // namespace appproxy
