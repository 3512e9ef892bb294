// The app proxy's store: manifests of web apps with their files on disk and
// their redirects, the loader of missing files, the state file and the
// cacheables with their variants.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <strings.h>
#include <vector>

#include "appservice/appproxy/appproxy_internal.h"
#include "runtime/file.h"

namespace {

// Keeps web apps cached on disk. A manifest holds the files below one base directory; registering
// a start page or image directory fills it, and LoadNext fetches what is missing, one file at a
// time. The HTTP client and the write task take turns through their callbacks, and a load that
// ended, well or not, comes back to LoadNext to be settled. Once a manifest is complete,
// WriteState records it, and RestoreState rebuilds manifests and cacheables from that record.
// Closing goes in steps: BeginClose is called again as loads end, and the manifest is deleted from
// the loop when nothing holds it.
constexpr unsigned START_DELAY_MS = 1000;
constexpr unsigned RETRY_DELAY_MS = 60000;
constexpr size_t LOAD_READ = 16384;
// RestoreState looks for the manifest block only in this many bytes at the head of a start page.
constexpr size_t START_PAGE_READ = 10000;
// A longer state file is cut here by ReadHead, not refused, so ParseState sees its first part.
constexpr size_t MAX_STATE_FILE = 60000;

}  // namespace

namespace appproxy {

// The dot must come after the last slash: "app/index.HTML" is a page, "app.js/data" is not.
// RestoreState uses the same test to tell start pages from image directories.
bool IsPageName(const std::string& key)
{
    size_t slash = key.rfind('/');
    size_t dot = key.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    const char* ext = key.c_str() + dot + 1;
    return !strcasecmp(ext, "htm") || !strcasecmp(ext, "html") || !strcasecmp(ext, "js") || !strcasecmp(ext, "css");
}

uint64 Now()
{
    return (uint64)time(nullptr);
}

}  // namespace appproxy

// ------------------------------------------------------------ manifest

AppProxyManifest::AppProxyManifest(AppProxy* proxy, const std::string& key)
    : proxy(proxy), startTimer(proxy->owner->iomux, this)
{
    // The base keeps its trailing slash: "h/app/1.2/index.html" gives "h/app/1.2/". Without a
    // slash, npos + 1 wraps to 0 and the base is empty.
    base = key.substr(0, key.rfind('/') + 1);
}

AppProxyManifest::~AppProxyManifest()
{
    if (write) proxy->Log(LOG_APPPROXY, "AppProxyManifest::~AppProxyManifest write task still set!");
    delete http;
}

// The pointer leads into the files container, as loadingFile does, so that container must keep its
// elements in place while others are added.
AppProxyManifestFile* AppProxyManifest::File(const std::string& name)
{
    auto it = files.find(name);
    return it == files.end() ? nullptr : &it->second;
}

// The first registration of a name wins; a second one returns nullptr and changes nothing.
// RegisterPage adds the page itself first, so a manifest entry naming that page again has no
// effect.
AppProxyManifestFile* AppProxyManifest::AddFile(const std::string& name, const std::string& encoding,
                                                const std::string& type, bool stored)
{
    if (files.count(name)) return nullptr;
    AppProxyManifestFile& f = files[name];
    f.name = name;
    // Both go into our own header lines: a control character makes them
    // absent.
    if (appproxy::CheckHeaderText(encoding)) f.encoding = encoding;
    if (appproxy::CheckHeaderText(type)) f.type = type;
    f.effectiveType = f.type.empty() ? appproxy::TypeOfName(name.c_str()) : f.type;
    f.stored = stored;
    return &f;
}

// The loading flag keeps LoadNext from choosing the file a second time and BeginClose from
// finishing while it is set.
void AppProxyManifest::FileLoading(AppProxyManifestFile* f)
{
    f->loading = true;
}

// The flags must be set before CheckComplete, which looks at them. On a closing manifest this may
// have been the last hold, so the close is tried again.
void AppProxyManifest::FileDone(AppProxyManifestFile* f)
{
    f->loading = false;
    f->stored = true;
    f->failedLast = false;
    CheckComplete();
    if (closing) BeginClose();
}

void AppProxyManifest::CheckComplete()
{
    if (AllStored() && !closing) {
        proxy->Log(LOG_APPPROXY, "Manifest(%s) complete", FirstKey());
        proxy->WriteState();
    }
}

void AppProxyManifest::FileFailed(AppProxyManifestFile* f)
{
    f->loading = false;
    f->failedLast = true;
    if (closing) {
        BeginClose();
        return;
    }
    if (f->tooLarge) {
        // Settled: it passes from the origin from now on.
        CheckComplete();
        return;
    }
    // A file a passthrough failed to store: the loader, when idle, takes
    // it up after the pause of a failed load.
    if (f != loadingFile && !loadingFile && !http && !startTimer.IsRunning() && !originHostPort.empty())
        startTimer.Start(RETRY_DELAY_MS);
}

// A file that is too large counts as settled, since it will never be stored; otherwise one such
// file would keep the manifest out of the state file for good.
bool AppProxyManifest::AllStored() const
{
    for (auto& f : files)
        if (!f.second.stored && !f.second.tooLarge) return false;
    return true;
}

// The loader's hub: it first settles the file of the load that just ended, then picks the next
// one. After a failure it returns without picking, so the other missing files wait for the retry
// pause too.
void AppProxyManifest::LoadNext()
{
    if (loadingFile) {
        AppProxyManifestFile* f = loadingFile;
        loadingFile = nullptr;
        // fileReceived is set when the last block goes to the write task and cleared by
        // TaskFailed, so here it means received and written.
        if (fileReceived) FileDone(f);
        else if (f->tooLarge) {
            f->loading = false;   // it passes from the origin from now on
            CheckComplete();
        }
        else {
            FileFailed(f);
            if (!closing) startTimer.Start(RETRY_DELAY_MS);
            return;
        }
    }
    if (closing) {
        BeginClose();
        return;
    }
    // A client that is connecting or ending comes back here itself.
    if (http && (httpShutting || !http->IsConnected())) return;
    AppProxyManifestFile* next = nullptr;
    bool missing = false;
    for (auto& e : files) {
        AppProxyManifestFile& f = e.second;
        if (f.stored || f.tooLarge) continue;
        // Set before the loading check: a file someone else is loading still counts as missing, so
        // the connection is kept open although there may be nothing to pick now.
        missing = true;
        if (f.loading) continue;
        // A file whose last load failed is tried first.
        if (!next || (f.failedLast && !next->failedLast)) next = &f;
    }
    // Nothing is left to fetch, so the idle connection ends. HTTPClientShutdown then calls
    // LoadNext once more, which finds no client and returns.
    if (!missing) {
        if (http && !httpShutting) {
            httpShutting = true;
            http->Shutdown();
        }
        return;
    }
    // A manifest restored from the state file has no origin until RegisterPage is given one; until
    // then it cannot load.
    if (!next || originHostPort.empty()) return;
    loadingFile = next;
    FileLoading(next);
    fileReceived = false;
    // An open connection is used again: the connect callback is called directly and sends the next
    // request.
    if (http) {
        HTTPClientConnectComplete(http);
        return;
    }
    // The origin host was checked when the start page passed; it goes into
    // the address decoded, as the name it is.
    std::string host;
    // Only a percent sign followed by two hex digits is decoded: "a%2Db" becomes "a-b", while
    // "a%2" stays as it is. The directory and the file name are added undecoded.
    for (size_t i = 0; i < originHostPort.size(); i++) {
        if (originHostPort[i] == '%' && i + 2 < originHostPort.size() && isxdigit((unsigned char)originHostPort[i + 1]) &&
            isxdigit((unsigned char)originHostPort[i + 2])) {
            host.push_back((char)strtol(originHostPort.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        }
        else host.push_back(originHostPort[i]);
    }
    std::string address = std::string("http") + (originTls ? "s" : "") + "://" + host + originDir + next->name;
    proxy->Log(LOG_APPPROXY, "Manifest load(%s)", address.c_str());
    http = IHTTPClient::Create(proxy->owner->iomux, proxy->owner->tcp, proxy->owner->tls, this, proxy);
    http->Connect(address.c_str(), nullptr, nullptr, HTTP_AUTH_METHODS_ALL);
}

// Runs as the client's callback and straight from LoadNext. A failed connect only starts the
// shutdown; HTTPClientShutdown then leads to LoadNext, which settles the file as failed.
void AppProxyManifest::HTTPClientConnectComplete(IHTTPClient* client)
{
    if (!client->IsConnected()) {
        if (!httpShutting) {
            httpShutting = true;
            client->Shutdown();
        }
        return;
    }
    if (!loadingFile || closing) return;
    std::string path = originDir + loadingFile->name;
    proxy->Log(LOG_APPPROXY, "Manifest(%s) loadFile %s", FirstKey(), path.c_str());
    client->SetRequestType(HTTP_GET, path.c_str(), 0, "text/xml; charset=utf-8");
    client->Send(nullptr, 0, true);
}

// On success nothing is received yet: the write task starts first, and TaskProgress asks for the
// first block. Any other answer is read to its end and dropped, which leaves the connection
// usable; fileReceived is still false, so LoadNext counts the load as failed.
void AppProxyManifest::HTTPClientRequestComplete(IHTTPClient* client)
{
    if (client->GetHTTPResult() == HTTP_RESULT_SUCCESS && loadingFile && !closing) {
        loadedBytes = 0;
        loadRefused = false;
        write = new TaskFileWrite(proxy, proxy->workingPath.c_str(),
                                  AppProxy::DiskName(base + loadingFile->name).c_str(), false);
        writeBusy = true;
        write->Start(this);
        return;
    }
    client->Recv((uint8_t*)malloc(LOAD_READ), LOAD_READ, true);
}

// With a write task, each block goes to it, and the next Recv waits for TaskProgress, so one block
// is under way at a time. Without one, the same buffer is used again until the last block and
// freed here.
void AppProxyManifest::HTTPClientRecvResult(IHTTPClient* client, uint8_t* buffer, size_t length, bool last)
{
    if (write) {
        // CacheRoom has already counted the block when it returns true. loadedBytes sums what this
        // load has claimed, so that TaskComplete can give back exactly that much if a later block
        // is refused.
        if (!loadRefused && loadingFile && !proxy->CacheRoom(base + loadingFile->name, loadedBytes, length)) {
            loadRefused = true;
            loadingFile->tooLarge = true;
        }
        if (loadRefused) {
            // The file ends here, removed once its write is done, and the
            // rest of it is not read.
            free(buffer);
            writeBusy = true;
            fileReceived = false;
            write->Write(nullptr, 0, true);
            if (!httpShutting) {
                httpShutting = true;
                client->Shutdown();
            }
            return;
        }
        loadedBytes += length;
        writeBusy = true;
        fileReceived = last;
        // The buffer passes to the write task here; it is not freed in this method, and
        // TaskProgress allocates a new one for the next block.
        write->WriteBuffer(buffer, (unsigned)length, last);
        return;
    }
    if (last) {
        free(buffer);
        LoadNext();
        return;
    }
    client->Recv(buffer, LOAD_READ, true);
}

// The client is deleted first, then the write is brought to its end. While a write is still
// pending, TaskProgress finds http null and ends the file itself. LoadNext runs here only when no
// write task is left.
void AppProxyManifest::HTTPClientShutdown(IHTTPClient*, uint32_t reason)
{
    if (reason != HTTP_SHUTDOWN_NORMAL && loadingFile)
        proxy->Log(LOG_APPPROXY, "Manifest(%s) load failed %s", FirstKey(), HTTPShutdownReasonText(reason));
    delete http;
    http = nullptr;
    httpShutting = false;
    if (write) {
        if (!writeBusy) {
            writeBusy = true;
            write->Write(nullptr, 0, true);
        }
        return;
    }
    LoadNext();
}

// Either asks for the next block or, when no more will come, ends the file with an empty last
// write.
void AppProxyManifest::TaskProgress(ITask*, void*)
{
    writeBusy = false;
    if (!http || httpShutting || fileReceived) {
        writeBusy = true;
        write->Write(nullptr, 0, true);
        return;
    }
    if (!closing) http->Recv((uint8_t*)malloc(LOAD_READ), LOAD_READ, true);
}

void AppProxyManifest::TaskComplete(ITask* task)
{
    delete static_cast<TaskFileWrite*>(task);
    write = nullptr;
    writeBusy = false;
    // Must come before LoadNext, which clears loadingFile: its name is needed to remove the
    // partial file.
    if (loadRefused && loadingFile) {
        loadRefused = false;
        proxy->CacheFreed(base + loadingFile->name, loadedBytes);
    }
    // With the client gone or the whole file received, the load can be settled now. Otherwise the
    // file was cut short, and HTTPClientShutdown goes on to LoadNext once the client has ended.
    if (fileReceived || !http) {
        LoadNext();
        return;
    }
    if (!httpShutting) {
        httpShutting = true;
        http->Shutdown();
    }
}

void AppProxyManifest::TaskFailed(ITask* task)
{
    delete static_cast<TaskFileWrite*>(task);
    write = nullptr;
    writeBusy = false;
    // The last block may already have set this; without the reset, LoadNext would mark a file as
    // stored whose write failed.
    fileReceived = false;
    if (!http) {
        LoadNext();
        return;
    }
    if (!httpShutting) {
        httpShutting = true;
        http->Shutdown();
    }
}

// May be called repeatedly. The first call stops the timer and takes the manifest out of both
// trees, so lookups no longer find it. Each call then returns early while a client, a write, a
// load or a user of a file remains, and another call is needed once that hold is gone.
void AppProxyManifest::BeginClose()
{
    if (!closing) {
        closing = true;
        startTimer.Cancel();
        auto it = proxy->manifestTree.find(base);
        // Only its own entry is erased; one that belongs to another manifest by now stays.
        if (it != proxy->manifestTree.end() && it->second == this) proxy->manifestTree.erase(it);
        if (!redirectPrefix.empty()) {
            auto r = proxy->redirectTree.find(redirectPrefix);
            if (r != proxy->redirectTree.end() && r->second == this) proxy->redirectTree.erase(r);
        }
    }
    if (http) {
        if (!httpShutting) {
            httpShutting = true;
            http->Shutdown();
        }
        return;
    }
    if (write || loadingFile) return;
    for (auto& f : files)
        if (f.second.loading || f.second.useCount) return;
    // LoadNext on a closing manifest can come here twice in a row, once through FileDone and once
    // itself; the removal must be queued only once.
    if (closeQueued) return;
    closeQueued = true;
    proxy->CloseManifest(this);
}

// ------------------------------------------------------------ the trees

std::string AppProxy::DiskName(const std::string& key)
{
    std::string p = key;
    for (char& c : p)
        if (c == ':') c = '!';
    return p;
}

// The deepest base wins: for "h/app/js/x.js" it tries "h/app/js/", then "h/app/", then "h/".
AppProxyManifest* AppProxy::FindManifest(const std::string& key)
{
    for (size_t i = key.size(); i > 0; i--) {
        if (key[i - 1] != '/') continue;
        auto it = manifestTree.find(key.substr(0, i));
        if (it != manifestTree.end()) return it->second;
    }
    return nullptr;
}

AppProxyManifest* AppProxy::FindRedirect(const std::string& key)
{
    for (size_t i = key.size(); i > 0; i--) {
        if (key[i - 1] != '/') continue;
        // A key that already names a version is not redirected by the prefix in front of it: for
        // "h/app/1.1/x.js" the prefix "h/app/" is skipped, while "h/app/x.js" finds it.
        if (i < key.size() && isdigit((unsigned char)key[i])) continue;
        auto it = redirectTree.find(key.substr(0, i));
        if (it != redirectTree.end()) return it->second;
    }
    return nullptr;
}

AppProxyManifest* AppProxy::NewManifest(const std::string& key)
{
    Log(LOG_APPPROXY, "Manifest(%s) host=%s", key.c_str(), "");
    auto* m = new AppProxyManifest(this, key);
    // The version segment: the base's last directory, when it starts with
    // a digit and lies below the origin host (the host "10.0.0.1:80" is no
    // version).
    size_t hostEnd = m->base.find('/', keyPrefix.size());
    // Searching from size - 2 steps over the trailing slash. With an empty keyPrefix, "h/app/1.2/"
    // gives hostEnd 1 and last 5; the character at 6 is a digit, so versionStart is 6 and
    // redirectPrefix "h/app/".
    size_t last = m->base.size() >= 2 ? m->base.rfind('/', m->base.size() - 2) : std::string::npos;
    if (last != std::string::npos && hostEnd != std::string::npos && last >= hostEnd &&
        isdigit((unsigned char)m->base[last + 1])) {
        m->versionStart = last + 1;
        m->redirectPrefix = m->base.substr(0, last + 1);
        auto r = redirectTree.find(m->redirectPrefix);
        if (r != redirectTree.end() && r->second != m) {
            AppProxyManifest* old = r->second;
            Log(LOG_APPPROXY, "Manifest(%s) new redirect", key.c_str());
            // Only a manifest replaced through its redirect is marked for removal from disk; one
            // replaced below at the same base just closes.
            old->removeMark = true;
            old->BeginClose();
        }
        // Set by key and not through r, because BeginClose may have erased that entry. The lookup
        // in manifestTree comes after it for the same reason.
        redirectTree[m->redirectPrefix] = m;
    }
    auto it = manifestTree.find(m->base);
    if (it != manifestTree.end() && it->second != m) it->second->BeginClose();
    manifestTree[m->base] = m;
    // Unlike manifestTree, this list keeps closing manifests until IoExec deletes them; stopping
    // waits for it to become empty.
    liveManifests.push_back(m);
    return m;
}

// Data means a start page whose manifest block names the other files; null means an image
// directory, read from disk instead. The key must begin with the manifest's base, since the file
// name is what follows it.
void AppProxy::RegisterPage(AppProxyManifest* m, const std::string& key, const std::string& encoding,
                            const std::string& type, const char* data, size_t length, bool stored, bool originTls,
                            const std::string& originHostPort, const std::string& originDir)
{
    if (!originHostPort.empty()) {
        m->originHostPort = originHostPort;
        m->originDir = originDir;
        m->originTls = originTls;
    }
    m->startPages.push_back(key);
    if (data) m->hasStartPage = true;
    m->AddFile(key.substr(m->base.size()), encoding, type, stored);
    if (data) {
        // A load under way picks up the new files by itself, so the timer is needed only when the
        // loader has none.
        if (!stored && !m->loadingFile && !m->closing) m->startTimer.Start(START_DELAY_MS);
        std::vector<appproxy::ManifestEntry> entries;
        appproxy::ParseManifestBlock(data, length, &entries);
        for (const appproxy::ManifestEntry& e : entries) {
            if (!appproxy::CheckManifestName(keyPrefix, m->base, e.name)) {
                Log(LOG_APPPROXY, "Manifest(%s) file name ignored", key.c_str());
                continue;
            }
            m->AddFile(e.name, e.encoding, e.type, stored);
        }
        return;
    }
    // An image directory: what is on disk of it counts as stored.
    std::string dir = DiskPath(m->base);
    IDirectory* d = FileSystem::OpenDirectory(dir.c_str());
    if (!d) return;
    while (IDirectoryEntry* e = d->ReadNext()) {
        std::string name = e->GetName();
        bool file = e->IsFile();
        delete e;
        // At least one character must stand before the extension: "a.png" passes, ".png" does not.
        if (!file || name.size() < 5 || strcasecmp(name.c_str() + name.size() - 4, ".png")) continue;
        for (char& c : name)
            if (c == '!') c = ':';
        if (appproxy::CheckManifestName(keyPrefix, m->base, name)) m->AddFile(name, "", "", true);
    }
    d->Close();
    delete d;
}

void AppProxy::CloseManifest(AppProxyManifest* m)
{
    // Never inside one of the manifest's own callbacks: the removal runs
    // from the loop.
    owner->iomux->SetExec(static_cast<UIoExecSubclass<ManifestCloseTag>*>(this), m);
}

void AppProxy::IoExec(ManifestCloseTag*, void* context)
{
    auto* m = static_cast<AppProxyManifest*>(context);
    if (m->removeMark) {
        // The state file stops naming it before its directory goes.
        if (m->AllStored()) WriteState();
        Log(LOG_APPPROXY, "AppProxyManifest(%s)::Remove", m->FirstKey());
        // The base comes from a checked key. The directory of another app
        // below it (a start page at the origin's root holds them all) stays.
        bool holdsOthers = false;
        // A new manifest with the same base counts as another one too, so replacing a version by
        // itself does not delete the directory the new one uses.
        for (AppProxyManifest* o : liveManifests)
            if (o != m && o->base.compare(0, m->base.size(), m->base) == 0) holdsOthers = true;
        if (!holdsOthers && appproxy::CheckKey(m->base.substr(0, m->base.size() - 1), keyPrefix)) {
            std::string dir = DiskPath(m->base);
            dir.pop_back();
            FileSystem::RemoveDirectorySync(dir.c_str());
        }
        Log(LOG_APPPROXY, "AppProxyManifest(%s)::Removed", m->FirstKey());
    }
    liveManifests.remove(m);
    delete m;
    if (stopping && liveManifests.empty()) TryStop();
}

// ------------------------------------------------------------ state

void AppProxy::WriteState()
{
    std::set<std::string> pages, images, keys;
    for (auto& e : manifestTree) {
        AppProxyManifest* m = e.second;
        // RestoreState registers what it finds here as stored, so a manifest with files still
        // missing must stay out.
        if (!m->AllStored() || m->startPages.empty()) continue;
        if (m->hasStartPage) {
            for (const std::string& k : m->startPages)
                if (appproxy::IsPageName(k)) pages.insert(k);
        }
        else images.insert(m->startPages.front());
    }
    for (auto& e : cacheables) keys.insert(e.first);
    unsigned dropped = 0;
    std::string doc = appproxy::ComposeState(pages, images, keys, &dropped);
    if (dropped) Log(LOG_APPPROXY, "AppProxy state too large, %u entries left out", dropped);
    std::string path = workingPath + stateFileName;
    size_t slash = path.rfind('/');
    // The result is not looked at: the directory usually exists, and a real failure shows up in
    // the open below.
    if (slash != std::string::npos) mkdir(path.substr(0, slash).c_str(), 0700);
    // The new state is written beside the old one and renamed over it only when complete, so a
    // failure before that leaves the old file as it was.
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        Log(LOG_APPPROXY, "AppProxy state not written (%s)", strerror(errno));
        return;
    }
    bool ok = write(fd, doc.data(), doc.size()) == (ssize_t)doc.size();
    // The call stands before "&& ok" so that fsync and close run even after a failed write; the
    // other way round the descriptor would stay open.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        Log(LOG_APPPROXY, "AppProxy state not written");
    }
}

namespace {

// At most max bytes of a file below the working directory; false when it
// cannot be read.
bool ReadHead(const std::string& path, size_t max, std::string* out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    out->clear();
    char buf[4096];
    ssize_t n = 0;
    while (out->size() < max && (n = read(fd, buf, sizeof(buf))) > 0) out->append(buf, (size_t)n);
    close(fd);
    if (n < 0) return false;
    if (out->size() > max) out->resize(max);
    return true;
}

}  // namespace

namespace {
// Shared by every scan, so two scans must not overlap.
uint64 scanned = 0;   // ScanCacheBytes' sum (nftw takes no context)
int AddFileSize(const char*, const struct stat* st, int type, struct FTW*)
{
    if (type == FTW_F) scanned += (uint64)st->st_size;
    return 0;
}
}  // namespace

uint64 AppProxy::ScanCacheBytes() const
{
    scanned = 0;
    // FTW_PHYS keeps symbolic links from being followed, so nothing outside the working directory
    // is counted. The state file is counted as well.
    if (!workingPath.empty()) nftw(workingPath.c_str(), AddFileSize, 16, FTW_PHYS);
    return scanned;
}

// Checks and claims in one step: on true the bytes are already added to cacheBytes, and the caller
// must give them back through CacheFreed if the file is dropped. A file of exactly MAX_CACHED_FILE
// bytes still passes. The recount walks the whole tree, so it is limited to a file's first block.
bool AppProxy::CacheRoom(const std::string& name, uint64 fileBytes, uint64 more)
{
    if (fileBytes + more > MAX_CACHED_FILE) {
        Log(LOG_APPPROXY, "AppProxy cache: %s not stored, larger than %llu bytes", name.c_str(),
            (unsigned long long)MAX_CACHED_FILE);
        return false;
    }
    // Files removed since the last count (old versions of apps) make room:
    // a new file counts again before it is refused.
    if (cacheBytes + more > MAX_CACHE_BYTES && fileBytes == 0) cacheBytes = ScanCacheBytes();
    if (cacheBytes + more > MAX_CACHE_BYTES) {
        Log(LOG_APPPROXY, "AppProxy cache: %s not stored, the cache holds %llu of %llu bytes", name.c_str(),
            (unsigned long long)cacheBytes, (unsigned long long)MAX_CACHE_BYTES);
        return false;
    }
    cacheBytes += more;
    return true;
}

void AppProxy::CacheFreed(const std::string& name, uint64 bytes)
{
    FileSystem::RemoveFileSync(DiskPath(name).c_str());
    // A recount may have lowered the total meanwhile, and the type is unsigned: 100 minus 150 must
    // end at 0, not wrap to a huge value.
    cacheBytes = cacheBytes > bytes ? cacheBytes - bytes : 0;
}

void AppProxy::RestoreState()
{
    // Counted before the early returns, so CacheRoom has a true figure even without a state file.
    cacheBytes = ScanCacheBytes();
    std::string text;
    if (!ReadHead(workingPath + stateFileName, MAX_STATE_FILE, &text) || text.empty()) return;
    std::set<std::string> pages, images, keys;
    if (!appproxy::ParseState(text.data(), text.size(), &pages, &images, &keys)) return;
    // Start pages first, then image directories; a start page that is gone
    // ends the check, and what follows it is forgotten.
    std::vector<std::string> queue(pages.begin(), pages.end());
    queue.insert(queue.end(), images.begin(), images.end());
    for (const std::string& key : queue) {
        if (!appproxy::CheckKey(key, keyPrefix) || key.find('/', keyPrefix.size()) == std::string::npos) {
            Log(LOG_APPPROXY, "AppProxy state entry ignored, not a usable key");
            continue;
        }
        if (appproxy::IsPageName(key)) {
            std::string data;
            if (!ReadHead(DiskPath(key), START_PAGE_READ, &data)) {
                Log(LOG_APPPROXY, "Manifest(%s) missing", key.c_str());
                break;
            }
            Log(LOG_APPPROXY, "Manifest(%s) present", key.c_str());
            AppProxyManifest* m = FindManifest(key);
            // FindManifest also returns manifests of directories further up. "h/app/a.html" and
            // "h/app/b.html" share one manifest, but "h/app/sub/c.html" must get its own and not
            // join "h/app/".
            if (!m || m->base != key.substr(0, key.rfind('/') + 1)) m = NewManifest(key);
            RegisterPage(m, key, "", "", data.data(), data.size(), true, false, "", "");
            continue;
        }
        AppProxyManifest* m = NewManifest(key);
        RegisterPage(m, key, "", "", nullptr, 0, true, false, "", "");
    }
    // No state is written here: WriteState lists the cacheables known so far, and in the middle of
    // this loop it would drop the keys still to come.
    for (const std::string& k : keys) AddCacheable(k, false);
}

// ------------------------------------------------------------ cacheables

AppProxyCacheable::AppProxyCacheable(AppProxy* proxy, const std::string& key)
    : proxy(proxy), key(key), reuse(proxy->owner->iomux, this)
{
}

// Returns nullptr for an unusable key and also for one already present, so nullptr does not mean
// the key is unknown.
AppProxyCacheable* AppProxy::AddCacheable(const std::string& key, bool write)
{
    if (!appproxy::CheckKey(key, keyPrefix)) {
        Log(LOG_APPPROXY, "AppProxy cacheable ignored, not a usable key");
        return nullptr;
    }
    if (cacheables.count(key)) return nullptr;
    auto* c = new AppProxyCacheable(this, key);
    cacheables[key] = c;
    // The variants kept so far: every file with an extension.
    IDirectory* d = FileSystem::OpenDirectory(DiskPath(key).c_str());
    if (d) {
        while (IDirectoryEntry* e = d->ReadNext()) {
            std::string name = e->GetName();
            bool file = e->IsFile();
            delete e;
            size_t dot = name.rfind('.');
            if (!file || dot == std::string::npos || dot == 0) continue;
            std::string variant = name.substr(0, dot);
            // The last dot splits the name: "a.b.png" is variant "a.b". Of two files with the same
            // variant name, the one read first is kept.
            if (!appproxy::CheckVariantName(variant) || c->variants.count(variant)) continue;
            long long t = FileSystem::GetLastWriteTime((DiskPath(key) + "/" + name).c_str());
            AppProxyManifestFile& v = c->variants[variant];
            v.name = variant;
            v.type = v.effectiveType = appproxy::TypeOfName(name.c_str());
            // An unreadable time becomes 0, the oldest there is.
            v.time = t > 0 ? (uint64)t : 0;
            v.stored = true;
        }
        d->Close();
        delete d;
    }
    if (write) WriteState();
    return c;
}

// With a null type this only looks up a variant. With a type it prepares one for storing and
// returns nullptr when there is nothing to store: the same type is kept already, or the variant is
// still loading or not stored. "u=abc&v=2" gives the name "abc"; "u=abc" alone gives nullptr.
AppProxyManifestFile* AppProxy::FindVariant(AppProxyCacheable* c, const std::string& query, const char* type)
{
    // The name: the first query value, when more parameters follow.
    size_t eq = query.find('=');
    if (eq == std::string::npos) return nullptr;
    size_t amp = query.find('&', eq);
    if (amp == std::string::npos) return nullptr;
    std::string name = query.substr(eq + 1, amp - eq - 1);
    if (!appproxy::CheckVariantName(name)) {
        Log(LOG_APPPROXY, "AppProxy variant ignored, not a usable name");
        return nullptr;
    }
    AppProxyManifestFile* v = nullptr;
    auto it = c->variants.find(name);
    if (!type) {
        if (it == c->variants.end()) return nullptr;
        v = &it->second;
    }
    else if (it == c->variants.end()) {
        v = &c->variants[name];
        v->name = name;
        v->type = v->effectiveType = type;
    }
    else {
        v = &it->second;
        if (!v->stored || v->loading || !strcasecmp(v->type.c_str(), type)) return nullptr;
        // Another type: the old file goes, the new answer is stored.
        FileSystem::RemoveFileSync((DiskPath(c->key) + "/" + VariantName(c, v)).c_str());
        v->stored = false;
        v->type = v->effectiveType = type;
    }
    if (type) v->time = appproxy::Now();
    // Sets the time back by a day (86400 seconds), so the variant looks a day old. The text is
    // matched anywhere in the query, so "&no-cache=1" counts as well.
    if (query.find("&no-cache") != std::string::npos) v->time = appproxy::Now() - 86400;
    return v;
}

// AddCacheable takes this name apart again after a restart, reading the variant from the part
// before the last dot and the type from the extension; the two must stay in step.
std::string AppProxy::VariantName(const AppProxyCacheable*, const AppProxyManifestFile* v) const
{
    return v->name + "." + appproxy::ExtensionOfType(v->type.c_str());
}
