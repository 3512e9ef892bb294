#include "shell/platform/ios_application.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <vector>

#include "client/client_config.h"
#include "client/config_text.h"
#include "runtime/debug.h"
#include "runtime/json_io.h"
#include "runtime/str.h"

const char* const IOS_RESTART_URL = "com.velmora.clientiosrestart:";

namespace {

const char DEFAULTS_FILE[] = "defaults.json";
// A defaults file larger than this is not the shell's: it is not read.
constexpr off_t MAX_DEFAULTS_SIZE = 1 << 20;

bool Readable(const std::string& path)
{
    return access(path.c_str(), R_OK | X_OK) == 0;
}

}  // namespace

// Work handed to the loop from any thread.
class IosApplication::Post : public UIoExec {
public:
    explicit Post(IIoMux* iomux) : iomux(iomux) {}
    ~Post() override { iomux->CancelSetExec(this); }
    void add(std::function<void()> work)
    {
        std::lock_guard<std::mutex> g(lock);
        queue.push_back(std::move(work));
        if (!posted) {
            posted = true;
            iomux->SetExecLocked(this, nullptr);
        }
    }
    void IoExec(void*) override
    {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard<std::mutex> g(lock);
            now.swap(queue);
            posted = false;
        }
        for (auto& w : now) w();
    }

private:
    IIoMux* iomux;
    std::mutex lock;
    std::deque<std::function<void()>> queue;
    bool posted = false;
};

// A named delayed call.
class IosApplication::Delayed : public UTimer {
public:
    Delayed(IosApplication* app, std::string name, std::function<void()> work)
        : app(app), name(std::move(name)), work(std::move(work)), timer(app->loop, this)
    {
    }
    void TimerOnTimeout(ITimer*) override
    {
        // The entry goes before the work runs: the work may schedule its
        // name again.
        std::function<void()> w = std::move(work);
        std::unique_ptr<Delayed> self = std::move(app->delayed[name]);
        app->delayed.erase(name);
        w();
    }
    IosApplication* app;
    std::string name;
    std::function<void()> work;
    ITimer timer;
};

IosApplication::IosApplication(IIoMux* iomux, std::string documents, std::string bundle)
    : loop(iomux), documents(std::move(documents)), bundle(std::move(bundle)), posts(new Post(iomux))
{
    loop->RegisterSignalHandler(this);
    loop->RegisterShutdownHandler(this);
    answerer = [this](IosPermission p, std::function<void(bool)> answer) {
        bool granted = true;
        if (p == IosPermission::Contacts) granted = Readable(this->documents + "/Contacts");
        post([answer, granted] { answer(granted); });
    };
    opener = [](const std::string& url) {
        pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            // One argument: the address is never read by a shell.
            execlp("xdg-open", "xdg-open", url.c_str(), (char*)nullptr);
            _exit(127);
        }
        return true;
    };
    canOpen = [](const std::string&) { return true; };
    exitProcess = [this](int status) { terminate(status); };
}

IosApplication::~IosApplication()
{
    delayed.clear();
    loop->UnregisterShutdownHandler(this);
    posts.reset();
}

int IosApplication::run(UIosApplication* d)
{
    delegate = d;
    applicationState = IosApplicationState::Inactive;
    post([this] {
        if (!delegate->willFinishLaunchingWithOptions(this)) return;
        if (!delegate->didFinishLaunchingWithOptions(this)) return;
        // The launch is through: the application comes to the front.
        post([this] { becomeActive(); });
    });
    loop->Run();
    return 0;
}

void IosApplication::stop()
{
    loop->UnregisterShutdownHandler(this);
    loop->OnShutdown();
}

void IosApplication::post(std::function<void()> work)
{
    posts->add(std::move(work));
}

void IosApplication::after(const std::string& name, unsigned ms, std::function<void()> work)
{
    cancel(name);
    auto d = std::make_unique<Delayed>(this, name, std::move(work));
    d->timer.Start(ms);
    delayed[name] = std::move(d);
}

void IosApplication::cancel(const std::string& name)
{
    auto it = delayed.find(name);
    if (it == delayed.end()) return;
    it->second->timer.Cancel();
    delayed.erase(it);
}

bool IosApplication::pending(const std::string& name) const
{
    return delayed.count(name) != 0;
}

void IosApplication::becomeActive()
{
    if (applicationState == IosApplicationState::Active) return;
    applicationState = IosApplicationState::Active;
    if (delegate) delegate->applicationDidBecomeActive(this);
}

void IosApplication::resignActive()
{
    if (applicationState != IosApplicationState::Active) return;
    applicationState = IosApplicationState::Inactive;
    if (delegate) delegate->applicationWillResignActive(this);
}

void IosApplication::enterBackground()
{
    if (applicationState == IosApplicationState::Background) return;
    applicationState = IosApplicationState::Background;
    if (delegate) delegate->applicationDidEnterBackground(this);
}

void IosApplication::enterForeground()
{
    if (applicationState != IosApplicationState::Background) return;
    applicationState = IosApplicationState::Inactive;
    if (delegate) delegate->applicationWillEnterForeground(this);
}

uint64_t IosApplication::beginBackgroundTask(const std::string& name, std::function<void()> expiration)
{
    uint64_t id = nextTask++;
    tasks[id] = {name, std::move(expiration)};
    return id;
}

void IosApplication::endBackgroundTask(uint64_t id)
{
    tasks.erase(id);
}

void IosApplication::expireBackgroundTasks()
{
    std::vector<uint64_t> ids;
    for (auto& t : tasks) ids.push_back(t.first);
    for (uint64_t id : ids) {
        auto it = tasks.find(id);
        if (it == tasks.end()) continue;
        std::function<void()> expiration = it->second.second;
        if (expiration) expiration();
        // A handler that does not end its task loses it all the same.
        tasks.erase(id);
    }
}

std::vector<std::string> IosApplication::runningTasks() const
{
    std::vector<std::string> out;
    for (auto& t : tasks) out.push_back(t.second.first);
    return out;
}

void IosApplication::requestPermission(IosPermission permission, std::function<void(bool)> answer)
{
    static const char* const names[] = {"microphone", "contacts", "camera"};
    requests.push_back(names[int(permission)]);
    bool camera = permission == IosPermission::Camera;
    answerer(permission, [this, camera, answer](bool granted) {
        if (camera) cameraStatus = granted ? IosAuthorization::Authorized : IosAuthorization::Denied;
        answer(granted);
    });
}

IosWindow* IosApplication::makeWindow(bool onScene)
{
    window.reset(new IosWindow);
    window->onScene = onScene;
    windowsMade++;
    return window.get();
}

void IosApplication::loadDefaults() const
{
    if (defaultsLoaded) return;
    defaultsLoaded = true;
    std::string path = documents + "/" + DEFAULTS_FILE;
    std::vector<std::string> mistyped;
    // A link is followed, as config.json's is: the file it leads to is the
    // one read and written.
    std::string problem = readDefaults(ConfigFileFollowLinks(path), &mistyped);
    // A value that is no text is the person's too: the file is kept, as
    // config.json is for one, while its texts count.
    for (const std::string& what : mistyped)
        debug->printf("ordalis: %s: %s; the file is kept as it is until it is mended", path.c_str(), what.c_str());
    if (!mistyped.empty()) defaultsHeld = true;
    struct stat st;
    // Each write puts a new file in the name's place, as for config.json:
    // the person's other names of the file would keep the values of now.
    const std::string written = ConfigFileFollowLinks(path);
    if (problem.empty() && !defaultsHeld && lstat(written.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_nlink > 1)
        debug->printf("ordalis: %s has other names (hard links, %u names in all): the program writes its values to "
                      "a new file under %s name, and the other names keep the values they hold now",
                      (written == path ? path : path + " is a link to " + written + ", which").c_str(),
                      unsigned(st.st_nlink), written == path ? "this" : "that");
    // A link into a folder that is not there: each write of the program's
    // values would fail there unheard, so it is said once and none is tried.
    const std::string folder = written.substr(0, written.rfind('/'));
    if (problem.empty() && written != path && lstat(written.c_str(), &st) != 0 &&
        !(stat(folder.empty() ? "/" : folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        defaultsHeld = true;
        debug->printf("ordalis: %s is a link to %s, in a folder that does not exist: no value of the program can be "
                      "written there. Make the folder, or remove the link, and start the program again",
                      path.c_str(), written.c_str());
    }
    if (problem.empty()) return;
    // Kept, as config.json is: the file may hold what a person wrote, and
    // the next write would put the program's few values in its place.
    defaultsHeld = true;
    debug->printf("ordalis: %s cannot be read: %s. It is kept as it is and not written over; the program runs "
                  "without the settings in it. Mend the file, or move it away, and start the program again",
                  path.c_str(), problem.c_str());
}

std::string IosApplication::readDefaults(const std::string& path, std::vector<std::string>* mistyped) const
{
    // Without waiting: a FIFO in its place would hold the start for ever.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return "";
        if (errno == ELOOP) return "it is a symbolic link that leads round in a loop";
        // A socket cannot be opened at all: said as a FIFO is.
        int openError = errno;
        struct stat placed;
        return lstat(path.c_str(), &placed) == 0 && !S_ISREG(placed.st_mode) ? "it is not a regular file"
                                                                             : strerror(openError);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return "it is not a regular file";
    }
    if (st.st_size < 0 || st.st_size > MAX_DEFAULTS_SIZE) {
        close(fd);
        return "it is longer than " + std::to_string(MAX_DEFAULTS_SIZE) + " bytes";
    }
    std::vector<char> text(size_t(st.st_size) + 1, 0);
    ssize_t n = read(fd, text.data(), size_t(st.st_size));
    close(fd);
    if (n != st.st_size) return n < 0 ? strerror(errno) : "it changed while it was read";
    std::string written(text.data(), size_t(st.st_size));
    // Read as config.json is: an editor that marks its encoding puts a
    // byte-order mark first.
    std::string why;
    if (!ConfigTextToUtf8(&written, &why)) return why;
    text.assign(written.begin(), written.end());
    text.push_back(0);
    json_io json(text.data());
    // Escapes the reader would not keep as written (a zero, half of a
    // character) are said as for config.json: the file written again
    // would hold something else.
    const bool decoded =
        written.find('\0') == std::string::npos && utf8_valid(written.data(), int(written.size())) && json.decode();
    if (!decoded || (ConfigTextMayLoseEscapes(written) && !ConfigTextProblem(written, JSON_MAX_DEPTH).empty())) {
        std::string where = ConfigTextProblem(written, JSON_MAX_DEPTH);
        debug->printf("user defaults not readable: %s", DEFAULTS_FILE);
        return where.empty() ? "it is not JSON the program reads"
                             : (decoded ? "it is JSON, but at " : "it is not JSON: ") + where;
    }
    uint16 base = json.get_object(JSON_ID_NONE, nullptr);
    if (base == JSON_ID_NONE) return "it holds no JSON object (the settings are one object: {...})";
    uint8 type = 0, flags = 0;
    const char* name = nullptr;
    const char* value = nullptr;
    // A key given twice would be written back once: the person's other
    // value would be gone from the file. Said (once a key) as config.json
    // says it, and the first counts there too.
    std::set<std::string> seen, twice;
    for (uint16 i = json.get_next(base, base, &type, &flags, &name, &value); i != JSON_ID_NONE;
         i = json.get_next(base, i, &type, &flags, &name, &value)) {
        if (!name) continue;
        if (!seen.insert(name).second) {
            if (twice.insert(name).second)
                mistyped->push_back("\"" + std::string(name) + "\" is given twice: the first one counts");
            continue;
        }
        if (type == JSON_TYPE_VALUE && (flags & JSON_FLAG_QUOTED) && value) defaults[name] = value;
        else
            mistyped->push_back("\"" + std::string(name) + "\" should be " + CLIENT_CONFIG_KIND_STRING + ", not " +
                                ClientConfigNodeKind(type, flags, value));
    }
    return "";
}

void IosApplication::setDefault(const std::string& key, const std::string& value)
{
    loadDefaults();
    defaults[key] = value;
}

std::string IosApplication::getDefault(const std::string& key) const
{
    loadDefaults();
    auto it = defaults.find(key);
    return it == defaults.end() ? std::string() : it->second;
}

bool IosApplication::synchronize()
{
    loadDefaults();
    if (defaultsHeld) return false;
    size_t size = 16;
    for (auto& d : defaults) size += 2 * (d.first.size() + d.second.size()) + 8;
    std::vector<char> out(size * 3 + 16, 0);
    json_io json(out.data());
    uint16 base = json.add_object(JSON_ID_NONE, nullptr);
    for (auto& d : defaults) json.add_string(base, d.first.c_str(), d.second.c_str());
    if (json.encoded_length() >= out.size()) return false;
    unsigned length = json.encode();
    // Through a link, the file it leads to is put in place.
    std::string path = ConfigFileFollowLinks(documents + "/" + DEFAULTS_FILE);
    std::string temp = path + ".new";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    fchmod(fd, 0600);
    bool ok = write(fd, out.data(), length) == ssize_t(length);
    close(fd);
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

std::vector<std::string> IosApplication::resourcePaths(const std::string& directory) const
{
    std::vector<std::string> out;
    std::string dir = bundle + "/" + directory;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            out.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string IosApplication::pathForResource(const std::string& name, const std::string& type) const
{
    std::string path = bundle + "/" + name + "." + type;
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

std::string IosApplication::localeCountry()
{
    const char* value = nullptr;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = getenv(name);
        if (v && *v) {
            value = v;
            break;
        }
    }
    if (!value) return std::string();
    std::string v = value;
    size_t end = v.find_first_of(".@");
    if (end != std::string::npos) v.resize(end);
    size_t underscore = v.find('_');
    if (underscore == std::string::npos) return std::string();
    std::string territory = v.substr(underscore + 1);
    for (char& c : territory) c = char(toupper((unsigned char)c));
    return territory;
}

bool IosApplication::canOpenURL(const std::string& url) const
{
    return canOpen ? canOpen(url) : false;
}

bool IosApplication::openURL(const std::string& url)
{
    if (!canOpenURL(url)) return false;
    if (url == IOS_RESTART_URL) {
        restartRequested = true;
        return true;
    }
    return opener ? opener(url) : false;
}

void IosApplication::terminate(int status)
{
    fflush(stdout);
    fflush(stderr);
    if (restartRequested && !argv.empty()) {
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(&a[0]);
        args.push_back(nullptr);
        // The fresh process takes the signals from its own first loop pass.
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGUSR1}) sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        execv("/proc/self/exe", args.data());
        debug->printf("restart failed: %s", strerror(errno));
    }
    if (hardExit) _exit(status);
    exit(status);
}

void IosApplication::OnSignal(int signal)
{
    if (signal == SIGHUP) debug->printf("ordalis: SIGHUP ignored");
}

void IosApplication::Shutdown()
{
    if (delegate) delegate->applicationUserStop(this);
}
