#include "client/browser.h"
#include "client/contacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/app_client_platform.h"
#include "client/client_plugin.h"
#include "client/config_text.h"
#include "deviceio/client_media_config.h"
#include "runtime/encoders.h"
#include "runtime/json_io.h"
#include "runtime/str.h"
#include "webserver/webserver.h"
#include "network/tls/ssl.h"

const ClientLogFlagName CLIENT_LOG_FLAGS[21] = {
    { 0x800000ULL, "Media" },          { 0x1000000ULL, "Media channel" }, { 0x2000000ULL, "ICE" },
    { 0x400000ULL, "DTLS" },           { 0x4000000ULL, "TURN" },          { 0x1ULL, "App" },
    { 0x20000000ULL, "Video" },        { 0x10000000ULL, "Audio" },        { 0x8000000ULL, "AppSharing" },
    { 0x40000000ULL, "Browser" },      { 0x400000000ULL, "Browser Console" },
    { 0x200000000ULL, "Webserver" },   { 0x80000000ULL, "AppProxy" },     { 0x8000ULL, "App WebSocket" },
    { 0x800ULL, "TCP" },               { 0x1000ULL, "LDS" },              { 0x200000ULL, "UDP" },
    { 0x400ULL, "TLS" },               { 0x80ULL, "HTTP client" },        { 0x800000000ULL, "Signaling" },
    { 0x2000000000ULL, "VDI Plugin" },
};

uint64 ClientLogFlagsMask()
{
    uint64 mask = 0;
    for (const ClientLogFlagName& f : CLIENT_LOG_FLAGS) mask |= f.flag;
    return mask;
}

int client_language_index = 6;

namespace {

const char CONFIG_FILE[] = "config.json";
const char CONFIG_BACKUP[] = "config_.json";
const char TEMP_SUFFIX[] = ".tmp";
// The member of "ClientConfig" that tells the pages the file is behind.
const char CONFIG_UNSAVED[] = "unsaved";
// In the copy only: what was changed there while "config.json" was held.
const char CHANGED_WHILE_HELD[] = "changedWhileConfigHeld";
const char CHANGED_SETTINGS[] = "settings";
const char CHANGED_KEYS[] = "localStorage";
// The start address's parameter with the one-time code for the start page.
const char START_CODE_PARAMETER[] = "startCode";
// The configuration's key (in its local storage) for the PBXs the person
// chose in the start page's server form.
const char CHOSEN_SERVERS_KEY[] = "AppProxyServers";
// How long a failed write waits before it is tried again.
constexpr unsigned WRITE_RETRY_MS = 5000;
constexpr unsigned CONNECTING_MS = 2000;

const ClientConfigEnumName DISPLAY_ON_IF_CHARGING[] = {
    { 0, "No" }, { 1, "Dimmed" }, { 2, "Bright" }, { 0, nullptr },
};

// The 28 languages of the user interface, in column order.
const char* const LANGUAGES[28] = { "de", "nl", "it", "fr", "es", "ru", "en", "da", "sv", "no",
                                    "fi", "pt", "pl", "cs", "sk", "hu", "ro", "sl", "hr", "sr",
                                    "tr", "el", "et", "lv", "lt", "zh", "ja", "ko" };

bool WriteAll(int fd, const char* data, size_t length)
{
    while (length) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= (size_t)n;
    }
    return true;
}

bool IsLink(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The target of a link at path whose folder is not there, where no file can
// ever be written; empty when path is no such link.
std::string LinkIntoNoFolder(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::string();
    std::string target = ConfigFileFollowLinks(path);
    std::string folder = target.substr(0, target.rfind('/'));
    if (stat(folder.empty() ? "/" : folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::string();
    return target;
}

}  // namespace

// Writes one configuration file so that a crash or power loss at any moment
// leaves either the old or the new file, whole: the content goes to a
// temporary file that is synced and then renamed over the old one.
class ConfigFileWrite : public STask {
public:
    ConfigFileWrite(STaskContext* context, const std::string& directory, const char* name, const std::string& data)
        : STask(context), name(name), directory(directory), data(data)
    {
    }
    std::string name;
    // Why the write failed, for the loop once it hears so.
    std::string failure;

protected:
    void TaskRun() override
    {
        // Written where a link points, not over the link: the new file
        // takes the target's place, next to it.
        std::string path = ConfigFileFollowLinks(directory + "/" + name);
        std::string folder = path.substr(0, path.rfind('/'));
        std::string temp = path + TEMP_SUFFIX;
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            failure = std::string(strerror(errno)) + " (making " + temp + ")";
            PostFailed();
            return;
        }
        // A temporary file left by an older run may have other modes.
        bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, data.data(), data.size()) && fsync(fd) == 0;
        if (!ok) failure = std::string(strerror(errno)) + " (writing " + temp + ")";
        if (close(fd) != 0 && ok) {
            failure = std::string(strerror(errno)) + " (writing " + temp + ")";
            ok = false;
        }
        if (ok && rename(temp.c_str(), path.c_str()) != 0) {
            failure = std::string(strerror(errno)) + " (renaming " + temp + " to " + path + ")";
            ok = false;
        }
        if (!ok) {
            unlink(temp.c_str());
            PostFailed();
            return;
        }
        int dir = open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
        PostComplete();
    }

private:
    std::string directory;
    std::string data;
};

Browser::Browser(IIoMux* iomux, UAppClientMain* platform, DebugLogFlags* registry, const std::string& dataDirectory)
    : STaskContext(iomux),
      items(this),
      logFlagsItem(&items, "logFlags", this),
      noHexdump(&items, "noHexdump", this),
      orientationAdaptationOff(&items, "orientationAdaptationOff", this),
      displayOnIfCharging(&items, "displayOnIfCharging", this, DISPLAY_ON_IF_CHARGING),
      noPushAutostart(&items, "noPushAutostart", this),
      ringInHeadset(&items, "ringInHeadset", this),
      activeAfterClose(&items, "activeAfterClose", this),
      activeAfterCloseAsked(&items, "activeAfterCloseAsked", this),
      addressBookInaccessibleWarned(&items, "addressBookInaccessibleWarned", this),
      pushNotifications(&items, "pushNotifications", this),
      pushPassword(&items, "pushPassword", this),
      downloadedBuild(&items, "downloadedBuild", this),
      noVpnAddresses(&items, "noVpnAddresses", this),
      showDesktopNotifications(&items, "showDesktopNotifications", this),
      autostart(&items, "autostart", this),
      docking(&items, "docking", this),
      offline(&items, "offline", this, 300000),
      hotkeyDial(&items, "hotkeyDial", this, "--none--"),
      hotkeyAccept(&items, "hotkeyAccept", this, "--none--"),
      hotkeyReject(&items, "hotkeyReject", this, "--none--"),
      hotkeyAppLink0(&items, "hotkeyAppLink0", this),
      hotkeyAppLink1(&items, "hotkeyAppLink1", this),
      hotkeyAppLink2(&items, "hotkeyAppLink2", this),
      recordingUrl(&items, "recordingUrl", this, nullptr),
      isRecordingByDefaultOn(&items, "isRecordingByDefaultOn", this),
      recordExternalOnly(&items, "recordExternalOnly", this),
      hideFromNativeCallList(&items, "hideFromNativeCallList", this),
      currentUserSip(&items, "currentUserSip", this),
      localStorage(&items, "localStorage", this),
      iomux(iomux),
      platform(platform),
      registry(registry),
      dataDirectory(dataDirectory),
      connectingTimer(iomux, &connectingTimerUser),
      retryWriteTimer(iomux, &retryWriteUser)
{
    logFlags = LOG_CLIENT_STATE;  // the instance log's mask
    // What the command line asked for stays on whatever the file says.
    commandLineFlags = registry ? registry->defaultFlags : 0;
    iomux->RegisterShutdownHandler(this);
    logFlagsItem.SetKnown(ClientLogFlagsMask());
    ReadConfig();
    ApplyLogFlags();
    platform->ActiveAfterCloseAsked(activeAfterCloseAsked.Get());
    if (pushPassword.Get()) platform->SetPushPassword(pushPassword.Get());
    platform->PushNotificationsState(pushNotifications.Get());
    local_storage_install(this);
}

Browser::~Browser()
{
    ClientConfigRequestFree(pendingRequest);
    ClientConfigRequestFree(writingRequest);
    local_storage_install(nullptr);
    connectingTimer.Cancel();
    retryWriteTimer.Cancel();
    delete writeTask;
}

// ------------------------------------------------------------ the file

void Browser::ReadConfig()
{
    // What a write cut short by a kill left behind; the file itself is whole.
    // (Beside a link's target for a file that is a link.)
    for (const char* name : { CONFIG_FILE, CONFIG_BACKUP }) {
        unlink((dataDirectory + "/" + name + TEMP_SUFFIX).c_str());
        unlink((ConfigFileFollowLinks(dataDirectory + "/" + name) + TEMP_SUFFIX).c_str());
    }
    readingConfig = true;
    std::string problem, backupProblem;
    ConfigRead main = ReadConfigFile(CONFIG_FILE, &problem);
    ConfigRead backup = main == CONFIG_READ ? CONFIG_MISSING : ReadConfigFile(CONFIG_BACKUP, &backupProblem);
    // A setting of the wrong kind is the person's too: the file that holds
    // it is kept as for a fault of its text, though its other settings
    // count.
    configMistyped = main == CONFIG_READ && mistypedInFile;
    // A link into a folder that is not there: each write would fail, each
    // run, and the changes be lost. They are kept in the copy, as for a file
    // that is held, until the link leads somewhere.
    const std::string danglingTarget =
        main == CONFIG_MISSING ? LinkIntoNoFolder(dataDirectory + "/" + CONFIG_FILE) : std::string();
    configHeld = main == CONFIG_UNREADABLE || configMistyped || !danglingTarget.empty();
    // The copy a link into a folder that is not there: no copy can be made
    // there, and a write tried at each change would fail each time.
    const std::string copyDangling = LinkIntoNoFolder(dataDirectory + "/" + CONFIG_BACKUP);
    if (!copyDangling.empty())
        backupProblem = "it is a link to " + copyDangling + ", in a folder that does not exist";
    backupHeld = backup == CONFIG_UNREADABLE || !copyDangling.empty();
    if (configMistyped) heldBaseline = SettingsSnapshot();
    // Changes kept in the copy while "config.json" could not be read are
    // newer than the mended file: they are what the person set last.
    std::string taken = main == CONFIG_READ ? TakeChangesKeptInCopy(configMistyped) : std::string();
    readingConfig = false;
    if (configHeld && !backupHeld) {
        if (!configMistyped) heldBaseline = SettingsSnapshot();
    }
    else {
        changedWhileHeld.clear();
    }
    // The person hears which file, what is wrong with it and what the
    // program does instead: settings that quietly went back to an older
    // copy, or to none, look like settings that were lost.
    const std::string file = dataDirectory + "/" + CONFIG_FILE;
    const std::string copy = dataDirectory + "/" + CONFIG_BACKUP;
    std::string line;
    if (main == CONFIG_UNREADABLE) {
        line = file + " cannot be read: " + problem + ". It is kept as it is and not written over";
        if (backup == CONFIG_READ)
            line += "; the program runs with the settings of " + copy +
                    ", the copy of the settings it last wrote, and keeps changes there";
        else if (backupHeld)
            line += "; " + copy + " cannot be read either (" + backupProblem +
                    "): the program runs with the default settings and saves no change";
        else
            line += "; the program runs with the default settings and keeps changes in " + copy;
        line += ". Mend the file, or move it away, and start the program again";
    }
    else if (!danglingTarget.empty()) {
        line = file + " is a link to " + danglingTarget + ", in a folder that does not exist: no setting can be " +
               "written there";
        if (backup == CONFIG_READ)
            line += "; the program runs with the settings of " + copy +
                    ", the copy of the settings it last wrote, and keeps changes there";
        else if (backupHeld)
            line += "; " + copy + " cannot be read either (" + backupProblem + "): the program saves no change";
        else
            line += "; the program keeps changes in " + copy;
        line += ". Make the folder, or remove the link, and start the program again";
    }
    else if (main == CONFIG_MISSING && backup == CONFIG_READ && IsLink(file)) {
        // A link whose file is not there yet (its folder was made since the
        // changes were kept in the copy): those changes go where it leads
        // now, not at some later change.
        line = file + " is a link to " + ConfigFileFollowLinks(file) + ", which does not exist yet: the program runs with " +
               "the settings of " + copy + ", the copy of the settings it last wrote, and writes them there now";
        ScheduleWrite();
    }
    else if (main == CONFIG_MISSING && backup == CONFIG_READ) {
        line = file + " is missing: the program runs with the settings of " + copy +
               ", the copy of the settings it last wrote";
    }
    else if (backupHeld && copyDangling.empty()) {
        line = copy + " (the copy of the settings) cannot be read: " + backupProblem +
               ". It is kept as it is and not written over; the program runs with the default settings";
    }
    else if (main == CONFIG_READ && !configHeld) {
        // Each write puts a new file in the name's place: the person's other
        // names of the file would go on holding the settings of now.
        // Through a symbolic link, the new file takes the name it leads to.
        struct stat st;
        const std::string written = ConfigFileFollowLinks(file);
        if (stat(file.c_str(), &st) == 0 && st.st_nlink > 1) {
            line = (written == file ? file : file + " is a link to " + written + ", which") + " has other names " +
                   "(hard links, " + std::to_string(st.st_nlink) + " names in all): the program writes its " +
                   "settings to a new file under " + (written == file ? "this" : "that") + " name, and the other " +
                   "names keep the settings they hold now";
            if (written == file) line += " (a symbolic link is followed instead)";
        }
    }
    // Said on its own when the line of config.json does not say it.
    std::string copyLine;
    if (!copyDangling.empty() && main != CONFIG_UNREADABLE && danglingTarget.empty()) {
        copyLine = copy + " is a link to " + copyDangling + ", in a folder that does not exist: no copy of the " +
                   "settings can be kept there";
        copyLine += configHeld ? ", and " + file + " is kept as it is until it is mended: the program saves no change"
                               : "; the program writes its settings to " + file + " alone";
        copyLine += ". Make the folder, or remove the link, and start the program again";
    }
    if (!line.empty()) debug->printf("ordalis: %s", line.c_str());
    if (!copyLine.empty()) debug->printf("ordalis: %s", copyLine.c_str());
    if (!taken.empty()) debug->printf("ordalis: %s", taken.c_str());
}

std::string Browser::TakeChangesKeptInCopy(bool stillHeld)
{
    const std::string file = dataDirectory + "/" + CONFIG_FILE;
    const std::string copy = dataDirectory + "/" + CONFIG_BACKUP;
    std::string text, problem;
    std::unique_ptr<json_io> json;
    uint16 root = JSON_ID_NONE;
    ConfigRead read = ParseConfigFile(CONFIG_BACKUP, &text, &json, &root, &problem);
    if (read == CONFIG_MISSING) return std::string();
    if (read == CONFIG_UNREADABLE) {
        // Only a copy written while the file was held carries changes the
        // file lacks; any other copy is written over as always.
        if (text.find(CHANGED_WHILE_HELD) == std::string::npos) return std::string();
        return copy + " holds settings changed while " + file + " could not be read, but it cannot be read (" +
               problem + "): those changes are lost; the program runs with the settings of " + file;
    }
    changedWhileHeld.clear();
    ReadChangedWhileHeld(json.get(), root);
    if (changedWhileHeld.empty()) return std::string();
    uint16 store = json->get_object(root, localStorage.Name());
    std::string names;
    for (const std::string& changed : changedWhileHeld) {
        const std::string name = changed.substr(1);
        if (changed[0] == 'k') {
            const char* value = store == JSON_ID_NONE ? nullptr : json->get_string(store, name.c_str());
            localStorage.SetValue(name.c_str(), value);
        }
        else if (name == "signalingApp") {
            readingFile = CONFIG_BACKUP;
            ReadSignalingApp(json.get(), root, CONFIG_FROM_FILE);
            readingFile = nullptr;
        }
        else if (IClientConfigItem* item = items.Find(name.c_str())) {
            if (item == &localStorage) continue;
            readingFile = CONFIG_BACKUP;
            bool changed = item->Read(json.get(), root, CONFIG_FROM_FILE);
            readingFile = nullptr;
            if (changed) item->NotifyUser();
        }
        else {
            continue;
        }
        names += (names.empty() ? "" : ", ") + name;
    }
    if (stillHeld) {
        // They stay named in the copy: the start that finds the file
        // mended takes them then.
        if (names.empty()) return std::string();
        return "the settings changed while " + file + " was kept as it is are taken from " + copy + ": " + names;
    }
    changedWhileHeld.clear();
    // Written at once: the file then holds them, and the copy no longer
    // says it is ahead.
    ScheduleWrite();
    if (names.empty()) return std::string();
    // Kept for a value it could not take, the file was read all along.
    return file + " is mended; the settings changed while it was kept as it is are taken from " + copy + ": " +
           names + ". The rest of " + file + " is kept as written";
}

void Browser::ReadChangedWhileHeld(json_io* json, uint16 root)
{
    uint16 marker = json->get_object(root, CHANGED_WHILE_HELD);
    if (marker == JSON_ID_NONE) return;
    for (const char* list : { CHANGED_SETTINGS, CHANGED_KEYS }) {
        uint16 names = json->get_array(marker, list);
        if (names == JSON_ID_NONE) continue;
        uint16 cursor = names;
        bool present = true;
        for (;;) {
            const char* name = json->get_next_string(names, &cursor, &present);
            if (!present) break;
            // An older copy may name what the program wrote itself.
            const std::string changed = (list == CHANGED_KEYS ? "k" : "s") + std::string(name ? name : "");
            if (name && *name && !ProgramsOwn(changed)) changedWhileHeld.insert(changed);
        }
    }
}

bool Browser::ProgramsOwn(const std::string& setting) const
{
    // What the program writes itself: its own items, a capability the
    // platform reports at each start, the name look-ups it keeps and its
    // copies of the recording settings. Written while config.json is held,
    // they would be named at the next start as settings the person changed.
    static const char* const OWN_KEYS[] = { "cxSupported", "recordingUrl", "isRecordingByDefaultOn",
                                            "recordExternalOnly" };
    static const char* const OWN_KEY_PREFIXES[] = { "DNS_A_", "DNS_AAAA_" };
    const std::string name = setting.substr(1);
    if (setting[0] == 's') {
        IClientConfigItem* item = items.Find(name.c_str());
        return item && item != &localStorage && !dynamic_cast<IClientConfigAdminItem*>(item);
    }
    for (const char* key : OWN_KEYS)
        if (name == key) return true;
    for (const char* prefix : OWN_KEY_PREFIXES)
        if (!name.compare(0, strlen(prefix), prefix)) return true;
    return false;
}

std::map<std::string, std::string> Browser::SettingsSnapshot()
{
    std::map<std::string, std::string> snapshot;
    std::string text = ComposeConfig(true, false);
    std::unique_ptr<json_io> json(new json_io(&text[0]));
    if (!json->decode()) return snapshot;
    uint16 root = json->get_object(JSON_ID_NONE, nullptr);
    if (root == JSON_ID_NONE) return snapshot;
    uint16 child = root;
    uint8 type, flags;
    const char* name;
    const char* value;
    std::vector<char> out(text.size() + 16);
    while ((child = json->get_next(root, child, &type, &flags, &name, &value)) != JSON_ID_NONE) {
        if (!name) continue;
        if (!strcmp(name, localStorage.Name()) && type == JSON_TYPE_OBJECT) {
            uint16 entry = child;
            while ((entry = json->get_next(child, entry, &type, &flags, &name, &value)) != JSON_ID_NONE)
                if (name && value && !ProgramsOwn("k" + std::string(name)))
                    snapshot.emplace("k" + std::string(name), value);
            continue;
        }
        if (ProgramsOwn("s" + std::string(name))) continue;
        char* cursor = out.data();
        json->encode_item(child, &cursor);
        snapshot.emplace("s" + std::string(name), std::string(out.data(), (size_t)(cursor - out.data())));
    }
    return snapshot;
}

std::string Browser::SettingsFile() const
{
    // A file kept for a setting of the wrong kind gave the other settings.
    return dataDirectory + "/" + (configHeld && !configMistyped ? CONFIG_BACKUP : CONFIG_FILE);
}

Browser::ConfigRead Browser::ParseConfigFile(const char* name, std::string* textOut, std::unique_ptr<json_io>* jsonOut,
                                            uint16* rootOut, std::string* problem)
{
    std::string path = dataDirectory + "/" + name;
    debug->printf("Browser::ReadConfig %s", path.c_str());
    // Opened without waiting: a FIFO (or a device) in the file's place
    // would hold the start for ever, before it says a word.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return CONFIG_MISSING;
        // A socket in the file's place cannot be opened at all; its error
        // ("No such device or address") names nothing the person has.
        int openError = errno;
        struct stat placed;
        *problem = stat(path.c_str(), &placed) == 0 && !S_ISREG(placed.st_mode) ? "it is not a regular file"
                                                                                : strerror(openError);
        debug->printf("Browser::ReadConfig %s cannot be opened: %s", path.c_str(), problem->c_str());
        return CONFIG_UNREADABLE;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *problem = S_ISDIR(st.st_mode) ? "it is a directory, not a regular file" : "it is not a regular file";
        debug->printf("Browser::ReadConfig %s: %s", path.c_str(), problem->c_str());
        close(fd);
        return CONFIG_UNREADABLE;
    }
    std::string& text = *textOut;
    char buf[16384];
    ssize_t n;
    bool tooLong = false;
    while ((n = read(fd, buf, sizeof(buf))) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            *problem = strerror(errno);
            close(fd);
            return CONFIG_UNREADABLE;
        }
        text.append(buf, (size_t)n);
        if (text.size() > CLIENT_CONFIG_MAX_FILE) {
            tooLong = true;
            break;
        }
    }
    close(fd);
    if (tooLong) {
        debug->printf("Browser::ReadConfig %s is longer than %u bytes, not read", path.c_str(),
                      (unsigned)CLIENT_CONFIG_MAX_FILE);
        *problem = "it is longer than " + std::to_string(CLIENT_CONFIG_MAX_FILE) + " bytes";
        return CONFIG_UNREADABLE;
    }
    // Editors that mark their encoding put a byte-order mark first.
    if (!ConfigTextToUtf8(&text, problem)) {
        debug->printf("Browser::ReadConfig %s: %s", path.c_str(), problem->c_str());
        return CONFIG_UNREADABLE;
    }
    // The parser writes into the text: the copy is what the person wrote,
    // to say where it goes wrong.
    std::string written = text;
    jsonOut->reset(new json_io(&text[0]));
    json_io* json = jsonOut->get();
    // JSON is UTF-8: other bytes (Latin-1 from an older editor) the reader
    // would take as they are and the next write pass on as broken text.
    // An escaped zero ("\u0000") is JSON, but the reader ends the text
    // there: said as a zero byte is; so is half of a character written as
    // two ("\ud800"), which the reader replaces.
    const bool decoded =
        text.find('\0') == std::string::npos && utf8_valid(written.data(), (int)written.size()) && json->decode();
    if (!decoded || (ConfigTextMayLoseEscapes(written) && !ConfigTextProblem(written, JSON_MAX_DEPTH).empty())) {
        *problem = ConfigTextProblem(written, JSON_MAX_DEPTH);
        if (problem->empty())
            *problem = "it holds more than " + std::to_string(JSON_MAX_NODES) + " names and values, more than the program reads";
        else
            *problem = (decoded ? "it is JSON, but at " : "it is not JSON: ") + *problem;
        debug->printf("Browser::ReadConfig %s is no JSON document", path.c_str());
        return CONFIG_UNREADABLE;
    }
    uint16 root = json->get_object(JSON_ID_NONE, nullptr);
    if (root == JSON_ID_NONE) {
        debug->printf("Browser::ReadConfig %s holds no object", path.c_str());
        *problem = "it holds no JSON object (the settings are one object: {...})";
        return CONFIG_UNREADABLE;
    }
    *rootOut = root;
    return CONFIG_READ;
}

Browser::ConfigRead Browser::ReadConfigFile(const char* name, std::string* problem)
{
    std::string text;
    std::unique_ptr<json_io> json;
    uint16 root = JSON_ID_NONE;
    ConfigRead read = ParseConfigFile(name, &text, &json, &root, problem);
    if (read != CONFIG_READ) return read;
    readingFile = name;
    uint16 list = KindFits(json.get(), root, "externalApps", CLIENT_CONFIG_KIND_ARRAY, nullptr, CONFIG_FROM_FILE)
                      ? json->get_array(root, "externalApps")
                      : JSON_ID_NONE;
    if (list != JSON_ID_NONE) {
        uint16 app = list;
        uint8 type, flags;
        const char* value;
        // Elements that are no object are said in one line, whatever their
        // number: the kinds they are, each once.
        std::vector<const char*> notObjects;
        while ((app = json->get_next(list, app, &type, &flags, nullptr, &value)) != JSON_ID_NONE) {
            if (type != JSON_TYPE_OBJECT) {
                const char* kind = ClientConfigNodeKind(type, flags, value);
                if (std::none_of(notObjects.begin(), notObjects.end(),
                                 [kind](const char* k) { return !strcmp(k, kind); }))
                    notObjects.push_back(kind);
                continue;
            }
            bool fits = true;
            for (const char* member : { "name", "path", "param" })
                fits = KindFits(json.get(), app, member, CLIENT_CONFIG_KIND_STRING, "externalApps", CONFIG_FROM_FILE) &&
                       fits;
            fits = KindFits(json.get(), app, "id", CLIENT_CONFIG_KIND_NUMBER, "externalApps", CONFIG_FROM_FILE) && fits;
            fits = KindFits(json.get(), app, "autostart", CLIENT_CONFIG_KIND_BOOL, "externalApps", CONFIG_FROM_FILE) &&
                   fits;
            const char* appName = json->get_string(app, "name");
            const char* appPath = json->get_string(app, "path");
            debug->printf("app=%s t=%d", appName ? appName : "", (int)app);
            if (!fits || !appName || !appPath) continue;
            const char* idText = json->get_value(app, false, "id");
            long long id;
            std::string why;
            if (!ClientConfigWholeNumber(idText, INT32_MIN, INT32_MAX, &id, &why)) {
                if (!why.empty())
                    ClientConfigItemMistyped("id", "externalApps",
                                             ClientConfigWholeNumberWanted(INT32_MIN, INT32_MAX).c_str(), idText);
                continue;
            }
            const char* param = json->get_string(app, "param");
            apps.push_back(ExternalApp{ (int)id, appName, appPath, param != nullptr, param ? param : "",
                                        json->get_bool(app, "autostart") });
        }
        if (!notObjects.empty()) {
            std::string kinds;
            for (const char* kind : notObjects) kinds += (kinds.empty() ? "" : " or ") + std::string(kind);
            ClientConfigItemMistyped("each element", "externalApps", CLIENT_CONFIG_KIND_OBJECT, kinds.c_str());
        }
        RebuildExternalAppsText();
    }
    items.Read(json.get(), root, CONFIG_FROM_FILE);
    ReadSignalingApp(json.get(), root, CONFIG_FROM_FILE);
    CheckNames(json.get(), root, CONFIG_FROM_FILE, {});
    readingFile = nullptr;
    if (!strcmp(name, CONFIG_BACKUP)) ReadChangedWhileHeld(json.get(), root);
    return CONFIG_READ;
}

void Browser::CheckNames(json_io* json, uint16 root, ClientConfigSource source,
                         std::initializer_list<const char*> alsoKnown)
{
    // A misspelt name is read by nothing and a name given twice counts once:
    // a rewrite would drop either without a word, as a value of the wrong
    // kind. The copy is the program's own and also names what changed.
    // A page's settings are alike, but for the program's own items, which
    // only the program sets.
    const bool page = source == CONFIG_FROM_PAGE;
    std::set<std::string> seen;
    uint16 child = root;
    uint8 type, flags;
    const char* name;
    const char* value;
    while ((child = json->get_next(root, child, &type, &flags, &name, &value)) != JSON_ID_NONE) {
        if (!name ||
            std::any_of(alsoKnown.begin(), alsoKnown.end(), [name](const char* k) { return !strcmp(k, name); }))
            continue;
        IClientConfigItem* item = items.Find(name);
        // The file's list of apps and the copy's list of changes are known
        // names, but no page's: a page sends its apps one at a time.
        const bool fileOnly = !strcmp(name, "externalApps") || !strcmp(name, CHANGED_WHILE_HELD);
        if (!seen.insert(name).second) NameUnusable(name, nullptr, "is given twice: the first one counts", source);
        else if (!item && strcmp(name, "signalingApp") && !fileOnly)
            NameUnusable(name, nullptr, "is no setting the program knows (a misspelt name?)", source);
        else if (page && (fileOnly || (item && !dynamic_cast<IClientConfigAdminItem*>(item))))
            NameUnusable(name, nullptr, "is no setting a settings page changes", source);
        else if (type == JSON_TYPE_OBJECT && strcmp(name, localStorage.Name()) && strcmp(name, "externalApps") &&
                 strcmp(name, CHANGED_WHILE_HELD)) {
            // Only the app keys carry a link: one beside another setting is
            // read by nothing and would be gone from the next write.
            if (item == &hotkeyAppLink0 || item == &hotkeyAppLink1 || item == &hotkeyAppLink2)
                CheckMembers(json, child, name, { "set", "force", "value", "appLink" }, source);
            else
                CheckMembers(json, child, name, { "set", "force", "value" }, source);
        }
    }
    if (page) return;
    // The members of each app, alike; an app without its id, name or path
    // is not taken, and a rewrite would drop it.
    uint16 apps = json->get_array(root, "externalApps");
    for (uint16 app = apps; apps != JSON_ID_NONE &&
                            (app = json->get_next(apps, app, &type, &flags, nullptr, &value)) != JSON_ID_NONE;) {
        if (type != JSON_TYPE_OBJECT) continue;
        // A misspelt member is said as that alone.
        if (!CheckMembers(json, app, "externalApps", { "id", "name", "path", "param", "autostart" }, CONFIG_FROM_FILE))
            continue;
        for (const char* needed : { "id", "name", "path" })
        {
            bool fits;
            if (!ClientConfigMemberKind(json, app, needed, CLIENT_CONFIG_KIND_STRING, &fits))
                NameUnusable(needed, "externalApps", "is missing: the app is not taken", CONFIG_FROM_FILE);
        }
    }
    uint16 storage = json->get_object(root, localStorage.Name());
    if (storage == JSON_ID_NONE) return;
    seen.clear();
    child = storage;
    while ((child = json->get_next(storage, child, &type, &flags, &name, &value)) != JSON_ID_NONE)
        if (name && !seen.insert(name).second)
            NameUnusable(name, localStorage.Name(), "is given twice: the first one counts", CONFIG_FROM_FILE);
}

bool Browser::CheckMembers(json_io* json, uint16 object, const char* within, std::initializer_list<const char*> known,
                           ClientConfigSource source)
{
    // A misspelt member ("valeu") is read by nothing: the setting would run
    // with its default and the person's value be gone from the next write.
    bool all = true;
    std::set<std::string> seen;
    uint16 child = object;
    uint8 type, flags;
    const char *name, *value;
    while ((child = json->get_next(object, child, &type, &flags, &name, &value)) != JSON_ID_NONE) {
        if (!name) continue;
        if (!seen.insert(name).second) {
            NameUnusable(name, within, "is given twice: the first one counts", source);
        }
        else if (std::none_of(known.begin(), known.end(), [name](const char* k) { return !strcmp(k, name); })) {
            NameUnusable(name, within,
                         !strcmp(name, "appLink") && strcmp(within, "externalApps")
                             ? "is no member of this setting: only \"hotkeyAppLink0\", \"hotkeyAppLink1\" and "
                               "\"hotkeyAppLink2\" have an app link"
                             : "is no member the program knows (a misspelt name?)",
                         source);
            all = false;
        }
    }
    return all;
}

void Browser::NameUnusable(const char* name, const char* within, const char* what, ClientConfigSource source)
{
    if (source == CONFIG_FROM_PAGE) {
        // Nothing of a page's is kept: the rest of what it sent is taken.
        ClientConfigItemRefused(nullptr,
                                "\"" + std::string(name) + "\"" + (within ? " in \"" + std::string(within) + "\"" : "") +
                                    " " + what + ": it is not taken",
                                source);
        return;
    }
    const char* file = readingFile ? readingFile : CONFIG_FILE;
    bool held = !strcmp(file, CONFIG_FILE);
    if (held) mistypedInFile = true;
    debug->printf("ordalis: %s/%s: \"%s\"%s%s%s %s%s", dataDirectory.c_str(), file, name, within ? " in \"" : "",
                  within ? within : "", within ? "\"" : "", what,
                  held ? "; the file is kept as it is until it is mended" : ": it is not taken");
}

void Browser::ReadSignalingApp(json_io* json, uint16 node, ClientConfigSource source)
{
    if (!KindFits(json, node, "signalingApp", CLIENT_CONFIG_KIND_SETTING, nullptr, source)) return;
    uint16 object = json->get_object(node, "signalingApp");
    if (object == JSON_ID_NONE) return;
    // The program writes "force": false here and reads none back: another
    // one a person wrote would be written over without a word.
    if (source == CONFIG_FROM_FILE) items.ForceInFile("signalingApp", json, object, false);
    if (!KindFits(json, object, "value", CLIENT_CONFIG_KIND_BOOL, "signalingApp", source)) return;
    bool present = false;
    const char* v = json->get_value(object, false, "value", &present);
    if (present && v) signalingApp = !strcmp(v, "true");
}

void Browser::WriteConfig(ClientConfigWriter* writer, uint16 node, bool forFile)
{
    // Pages learn the settings, not the push password nor every app's store.
    IClientConfigItem* const secret[] = { &pushPassword, &localStorage, nullptr };
    items.Write(writer, node, forFile ? nullptr : secret);
    uint16 s = writer->Object(node, "signalingApp");
    if (s != JSON_ID_NONE) {
        writer->Bool(s, "value", signalingApp);
        writer->Bool(s, "force", false);
    }
    if (!forFile && configUnsaved) writer->Bool(node, CONFIG_UNSAVED, true);
    if (!apps.empty()) {
        uint16 list = writer->Array(node, "externalApps");
        if (list == JSON_ID_NONE) return;
        for (const ExternalApp& a : apps) {
            uint16 o = writer->Object(list, nullptr);
            if (o == JSON_ID_NONE) break;
            writer->Int(o, "id", a.id);
            writer->String(o, "name", a.name.c_str());
            writer->String(o, "path", a.path.c_str());
            if (a.hasParam) writer->String(o, "param", a.param.c_str());
            writer->Bool(o, "autostart", a.autostart);
        }
    }
}

std::string Browser::ComposeConfig(bool forFile, bool withChanges)
{
    // What differs from the settings read at the start joins what earlier
    // runs changed: the copy names all of it.
    std::vector<std::string> changedSettings, changedKeys;
    if (forFile && withChanges && configHeld) {
        std::map<std::string, std::string> now = SettingsSnapshot();
        std::set<std::string> changed = changedWhileHeld;
        for (const auto& setting : now) {
            auto was = heldBaseline.find(setting.first);
            if (was == heldBaseline.end() || was->second != setting.second) changed.insert(setting.first);
        }
        for (const auto& setting : heldBaseline)
            if (!now.count(setting.first)) changed.insert(setting.first);
        for (const std::string& c : changed) (c[0] == 'k' ? changedKeys : changedSettings).push_back(c.substr(1));
    }
    std::unique_ptr<json_io> json(new json_io(nullptr));
    ClientConfigWriter writer(json.get(), CLIENT_CONFIG_MAX_FILE);
    uint16 root = writer.Object(JSON_ID_NONE, nullptr);
    WriteConfig(&writer, root, forFile);
    if (!changedSettings.empty() || !changedKeys.empty()) {
        uint16 marker = writer.Object(root, CHANGED_WHILE_HELD);
        for (const auto& list : { std::make_pair(CHANGED_SETTINGS, &changedSettings),
                                  std::make_pair(CHANGED_KEYS, &changedKeys) }) {
            uint16 names = marker == JSON_ID_NONE ? JSON_ID_NONE : writer.Array(marker, list.first);
            if (names == JSON_ID_NONE) continue;
            for (const std::string& name : *list.second) writer.String(names, nullptr, name.c_str());
        }
    }
    std::string out(writer.size + 16, 0);
    char* cursor = &out[0];
    json->encode_item(root, &cursor);
    out.resize((size_t)(cursor - &out[0]));
    return out;
}

void Browser::ClientConfigItemRefused(IClientConfigItem*, const std::string& what, ClientConfigSource source)
{
    // A setting the person wrote that silently does nothing looks like one
    // the program ignores: it hears which one and why.
    if (source == CONFIG_FROM_FILE)
        debug->printf("ordalis: %s/%s: %s", dataDirectory.c_str(), readingFile ? readingFile : CONFIG_FILE,
                      what.c_str());
    else
        debug->printf("ordalis: from %s: %s",
                      source == CONFIG_FROM_PAGE ? "a settings page" : "the administrator's settings", what.c_str());
}

bool Browser::KindFits(json_io* json, uint16 node, const char* name, const char* wanted, const char* within,
                       ClientConfigSource source)
{
    bool fits;
    const char* kind = ClientConfigMemberKind(json, node, name, wanted, &fits);
    if (!fits && source == CONFIG_FROM_FILE) ClientConfigItemMistyped(name, within, wanted, kind);
    return fits;
}

void Browser::ClientConfigItemMistyped(const char* name, const char* within, const char* wanted, const char* kind)
{
    // The value stays in the file, which is not written over: what the
    // person typed is neither lost nor quietly read as something else.
    const char* file = readingFile ? readingFile : CONFIG_FILE;
    bool held = !strcmp(file, CONFIG_FILE);
    if (held) mistypedInFile = true;
    if (held && within && !strcmp(within, localStorage.Name())) mistypedKeys.emplace(name, kind);
    debug->printf("ordalis: %s/%s: \"%s\"%s%s%s should be %s, not %s%s", dataDirectory.c_str(), file, name,
                  within ? " in \"" : "", within ? within : "", within ? "\"" : "", wanted, kind,
                  held ? "; the file is kept as it is until it is mended" : ": it is not taken");
}

void Browser::ClientConfigItemsChanged()
{
    if (readingConfig) return;
    ScheduleWrite();
}

void Browser::ScheduleWrite()
{
    if (writeTask) {
        changedAgain = true;
        return;
    }
    if (scheduled || shuttingDown) return;
    scheduled = true;
    iomux->SetExec(static_cast<UIoExecSubclass<AppClientWriteConfig>*>(this), nullptr);
}

void Browser::IoExec(AppClientWriteConfig*, void*)
{
    scheduled = false;
    retryWriteTimer.Cancel();
    writeContent = ComposeConfig(true);
    changedAgain = false;
    writingBackup = false;
    // The page is answered once what it set is in the file: a kill after the
    // answer must not leave an older value behind. A newer request replaces
    // one whose write failed; the answer reaches every page all the same.
    if (pendingRequest) {
        ClientConfigRequestFree(writingRequest);
        writingRequest = pendingRequest;
        pendingRequest = nullptr;
    }
    if (configHeld && backupHeld) {
        // Neither file may be written over: the change stays in memory, and
        // the pages hear that it is not saved.
        configUnsaved = true;
        changedAgain = false;
        writeContent.clear();
        ClientConfigRequest* request = writingRequest;
        writingRequest = nullptr;
        if (client) client->SendClientConfig(request);
        else ClientConfigRequestFree(request);
        return;
    }
    StartWrite(configHeld ? CONFIG_BACKUP : CONFIG_FILE);
}

void Browser::StartWrite(const char* name)
{
    writesStarted++;
    writeTask = new ConfigFileWrite(this, dataDirectory, name, writeContent);
    writeTask->Start(this);
}

void Browser::TaskComplete(ITask* task)
{
    ConfigFileWrite* done = static_cast<ConfigFileWrite*>(task);
    bool wasBackup = writingBackup;
    if (writeFailing) {
        writeFailing = false;
        debug->printf("Browser::WriteConfig %s written again", done->name.c_str());
        if (writeFailureSaid)
            debug->printf("ordalis: %s/%s is written again", dataDirectory.c_str(), done->name.c_str());
        writeFailureSaid = false;
    }
    delete done;
    writeTask = nullptr;
    if (!wasBackup) {
        configUnsaved = false;
        ClientConfigRequest* request = writingRequest;
        writingRequest = nullptr;
        if (client)
            client->SendClientConfig(request);
        else
            ClientConfigRequestFree(request);
    }
    if (changedAgain) {
        changedAgain = false;
        ScheduleWrite();
    }
    else if (!wasBackup && !configHeld && !backupHeld) {
        // The copy is made only from a file that was written whole (and
        // while "config.json" is held, the copy is the only file).
        writingBackup = true;
        StartWrite(CONFIG_BACKUP);
        return;
    }
    if (!writeTask) writeContent.clear();
    CheckShutdownDone();
}

void Browser::TaskFailed(ITask* task)
{
    ConfigFileWrite* done = static_cast<ConfigFileWrite*>(task);
    // Said once; the retries that follow stay quiet until one succeeds.
    if (!writeFailing) debug->printf("Browser::WriteConfig %s failed", done->name.c_str());
    // The file that holds the settings (not a copy of one written whole):
    // a place where no write can succeed, such as a link into a folder the
    // program cannot write, would lose each change, run after run. Said
    // once on the terminal until a write succeeds, also when the copy's
    // write failed before it.
    if (!writingBackup && !writeFailureSaid) {
        writeFailureSaid = true;
        debug->printf("ordalis: %s/%s cannot be written: %s. The changes are kept while the program runs and the "
                      "write is tried again every %u seconds; the settings page shows them as not saved until one "
                      "succeeds, and they are lost if the program stops before",
                      dataDirectory.c_str(), done->name.c_str(), done->failure.c_str(), WRITE_RETRY_MS / 1000);
    }
    writeFailing = true;
    delete done;
    writeTask = nullptr;
    if (!writingBackup) {
        // The change is kept, but a full disk may keep it out of the file
        // for long: the pages hear that at once, the one that asked with its
        // "src", and hear again once the file holds it.
        bool told = configUnsaved;
        configUnsaved = true;
        ClientConfigRequest* request = writingRequest;
        writingRequest = nullptr;
        if (client && (!told || request)) client->SendClientConfig(request);
        else ClientConfigRequestFree(request);
    }
    if (changedAgain) {
        changedAgain = false;
        ScheduleWrite();
    }
    else if (!shuttingDown) {
        // The settings are still only in memory (the copy too, when it was
        // the copy that failed): try again when there may be room.
        retryWriteTimer.Start(WRITE_RETRY_MS);
    }
    CheckShutdownDone();
}

std::string Browser::LogConfig()
{
    static const char* const SECRET_KEYS[] = { "SignalingServicePwd", "SignalingServiceUsr" };
    const char* push = pushPassword.Get();
    std::string savedPush = push ? push : "";
    std::string saved[2];
    bool had[2];
    for (int i = 0; i < 2; i++) {
        const char* v = localStorage.GetValue(SECRET_KEYS[i]);
        had[i] = v != nullptr;
        saved[i] = v ? v : "";
        localStorage.ReplaceValue(SECRET_KEYS[i], "***");
    }
    if (push) pushPassword.Replace(true, "***");
    std::string text = ComposeConfig(true, false);
    if (push) pushPassword.Replace(true, savedPush);
    for (int i = 0; i < 2; i++)
        if (had[i]) localStorage.ReplaceValue(SECRET_KEYS[i], saved[i]);
    std::fill(savedPush.begin(), savedPush.end(), 0);
    return text;
}

// ------------------------------------------------------- item reactions

void Browser::ApplyLogFlags()
{
    uint64 masked = logFlagsItem.Get() & ClientLogFlagsMask();
    if (masked != logFlagsItem.Get()) logFlagsItem.Replace(masked);
    if (registry) registry->SetLogFlags(nullptr, nullptr, masked | commandLineFlags, noHexdump.Get(), nullptr);
}

void Browser::ClientConfigItemChanged(IClientConfigItem* item)
{
    if (item == &logFlagsItem || item == &noHexdump) ApplyLogFlags();
    else if (item == &orientationAdaptationOff) platform->OrientationAdaptationOff(orientationAdaptationOff.Get());
    else if (item == &displayOnIfCharging) platform->DisplayOnIfCharging((unsigned)displayOnIfCharging.Get());
    else if (item == &ringInHeadset) platform->RingInHeadset(ringInHeadset.Get());
    else if (item == &activeAfterClose) platform->ActiveAfterClose(activeAfterClose.Get());
    else if (item == &showDesktopNotifications) platform->SetDesktopNotifications(showDesktopNotifications.Get());
    else if (item == &autostart) platform->SetAutostart(autostart.Get());
    else if (item == &docking) platform->SetDocking(docking.Get() ? 1 : 0);
    else if (item == &offline) platform->SetOffline(offline.Get());
    else if (item == &hotkeyDial) platform->SetHotkey(0, hotkeyDial.Get());
    else if (item == &hotkeyAccept) platform->SetHotkey(1, hotkeyAccept.Get());
    else if (item == &hotkeyReject) platform->SetHotkey(2, hotkeyReject.Get());
    else if (item == &hotkeyAppLink0) platform->SetHotkey(3, hotkeyAppLink0.Get());
    else if (item == &hotkeyAppLink1) platform->SetHotkey(4, hotkeyAppLink1.Get());
    else if (item == &hotkeyAppLink2) platform->SetHotkey(5, hotkeyAppLink2.Get());
    else if (item == &hideFromNativeCallList) platform->HideFromNativeCallList(hideFromNativeCallList.Get());
    if (mediaConfig && (item == &noVpnAddresses || item == &currentUserSip || item == &recordingUrl)) SetMediaConfig(mediaConfig);
    if (signalingConfig && (item == &noVpnAddresses || item == &currentUserSip || item == &recordingUrl ||
                            item == &isRecordingByDefaultOn || item == &recordExternalOnly))
        ApplySignalingConfig();
}

void Browser::SetSignalingApp(ISignalingApp* app, UCallKit* callKit, ISignalingConfig* config)
{
    signalingAppApi = app;
    callKitUser = callKit;
    signalingConfig = config;
    ApplySignalingConfig();
    if (callKitUser && cxSupported) callKitUser->CxSupported(*cxSupported);
}

void Browser::CxSupported(bool supported)
{
    cxSupported = supported;
    if (callKitUser) callKitUser->CxSupported(supported);
}

void Browser::ApplySignalingConfig()
{
    if (!signalingConfig) return;
    signalingConfig->SetNoVpnAddresses(noVpnAddresses.Get());
    signalingConfig->SetSip(currentUserSip.Get());
    signalingConfig->SetRecordingParameters(recordingUrl.Get(), recordingUrl.IsForced(), isRecordingByDefaultOn.Get(),
                                            isRecordingByDefaultOn.IsForced(), recordExternalOnly.Get(),
                                            recordExternalOnly.IsForced());
}

void Browser::SetMediaConfig(ClientMediaConfig* config)
{
    mediaConfig = config;
    if (!config) return;
    config->noVpnAddresses = noVpnAddresses.Get();
    config->ownSip = currentUserSip.Get() ? currentUserSip.Get() : "";
    if (recordingUrl.Get()) config->SetRecordingUrl(recordingUrl.Get(), recordingUrl.IsForced());
}

// ------------------------------------------------------------ local storage

void Browser::Set(const char* key, const char* value) { localStorage.SetValue(key, value); }

char* Browser::Get(const char* key)
{
    const char* v = localStorage.GetValue(key);
    return v ? strdup(v) : nullptr;
}

// ---------------------------------------------------------- external apps

void Browser::SetExternalApp(int id, const char* name, const char* path, const char* param, bool autostartApp)
{
    debug->printf("Browser(%p)::SetExternalApp id=(%d) app=(%s) path=(%s) param=(%s) autostart=%d", (void*)this, id,
                  name ? name : "", path ? path : "", param ? param : "", autostartApp);
    ExternalApp* found = nullptr;
    for (ExternalApp& a : apps)
        if (a.id == id) {
            found = &a;
            break;
        }
    if (!found) {
        apps.push_back(ExternalApp{ id, "", "", false, "", false });
        found = &apps.back();
    }
    found->name = name ? name : "";
    found->path = path ? path : "";
    found->hasParam = param != nullptr;
    found->param = param ? param : "";
    found->autostart = autostartApp;
    RebuildExternalAppsText();
}

void Browser::DelExternalApp(int id)
{
    debug->printf("Browser(%p)::DelExternalApp id=(%d)", (void*)this, id);
    for (auto it = apps.begin(); it != apps.end(); ++it)
        if (it->id == id) {
            apps.erase(it);
            break;
        }
    RebuildExternalAppsText();
}

void Browser::RebuildExternalAppsText()
{
    std::unique_ptr<json_io> json(new json_io(nullptr));
    ClientConfigWriter writer(json.get(), CLIENT_CONFIG_MAX_FILE);
    uint16 root = writer.Object(JSON_ID_NONE, nullptr);
    uint16 list = writer.Array(root, "externalApps");
    for (const ExternalApp& a : apps) {
        uint16 o = writer.Object(list, nullptr);
        if (o == JSON_ID_NONE) break;
        writer.Int(o, "id", a.id);
        writer.String(o, "name", a.name.c_str());
        writer.String(o, "path", a.path.c_str());
        if (a.hasParam) writer.String(o, "param", a.param.c_str());
        writer.Bool(o, "autostart", a.autostart);
    }
    std::string out(writer.size + 16, 0);
    char* cursor = &out[0];
    json->encode_item(root, &cursor);
    out.resize((size_t)(cursor - &out[0]));
    externalAppsText = out;
    if (externalApps) externalApps->Update(externalAppsText.c_str());
}

void Browser::StartExternalApps(ISocketProvider* local, const char* password, const char* relayName)
{
    if (externalApps || shuttingDown) return;
    externalApps = new class ExternalApps(this, iomux, this, local, platform, password, "ExternalApps", relayName);
    if (!externalAppsText.empty()) externalApps->Update(externalAppsText.c_str());
}

void Browser::ExternalAppsApiClientCloseComplete(class ExternalApps* done)
{
    if (done != externalApps) return;
    delete externalApps;
    externalApps = nullptr;
    CheckShutdownDone();
}

// ---------------------------------------------------------- launcher API

void Browser::LauncherApiClosed(ILauncherApi* api)
{
    for (auto it = launchers.begin(); it != launchers.end();)
        it = *it == api ? launchers.erase(it) : it + 1;
}

void Browser::LauncherApiDisablePowerSaving(bool active) { platform->DisablePowerSaving(active); }
void Browser::LauncherApiFocus(const char* app, const char* title) { platform->SetFocus(app, title); }
void Browser::LauncherApiAppWindowOpened(const char* app, const char* title) { platform->AppWindowOpened(app, title); }
void Browser::LauncherApiResize(const char* title, int w, int h) { platform->SetResize(title, w, h); }
void Browser::LauncherApiRegistrationState(bool up) { platform->ActiveUserRegState(up); }
void Browser::LauncherApiDialGsm(const char* number) { platform->DialDirectGsm(number); }
void Browser::LauncherApiShowIfLocked(const char* ref, bool show) { platform->ShowIfLocked(ref, show); }
void Browser::LauncherApiShowUnlock() { platform->ShowUnlock(); }

void Browser::LauncherApiAddNotification(const char* ref, int type, const char* title, const char* text,
                                         const char* smallIcon, const char* largeIcon, const char* sound,
                                         const char* buttonTitle, const char* acceptTitle, const char* rejectTitle,
                                         const char* replyTitle, const char* link, int)
{
    AddNotification(ref, type, title, text, smallIcon, largeIcon, sound, buttonTitle, acceptTitle, rejectTitle,
                    replyTitle, link, this);
}

void Browser::LauncherApiRemoveNotification(const char* ref) { RemoveNotification(ref); }
void Browser::LauncherApiSetBadgeCount(const char* ref, unsigned count, const char* text)
{
    platform->SetBadgeCount(ref, count, text);
}
void Browser::LauncherApiSetScheme(const char*, bool light, unsigned colour)
{
    platform->StatusBarAppearance(light, false, colour);
}
void Browser::LauncherApiCacheable(const char* url, const char* filename)
{
    if (appProxy) appProxy->Cacheable(url, filename);
}

void Browser::LauncherApiSetPushPassword(const char* password)
{
    pushPassword.Set(password);
    platform->SetPushPassword(password);
}

void Browser::LauncherApiSetDownloadedBuild(const char* build) { downloadedBuild.Set(build); }
void Browser::LauncherApiSoftwareUpdate() { platform->SoftwareUpdate(); }
void Browser::LauncherApiNoPushAutostart(bool flag) { noPushAutostart.Set(flag); }
void Browser::LauncherApiClose() { platform->Shutdown(); }

void Browser::LauncherApiSetLangId(const char* lang)
{
    debug->printf("Browser(%p)::LauncherApiSetLangId lang=%s", (void*)this, lang ? lang : "");
    int index = 6;
    for (int i = 0; lang && i < 28; i++)
        if (!strcmp(LANGUAGES[i], lang)) index = i;
    client_language_index = index;
    platform->SetLanguage(index);
    if (mediaConfig) mediaConfig->languageIndex = (unsigned)index;
}

void Browser::LauncherApiSetAdminSettings(json_io* json, uint16 node)
{
    debug->printf("Browser(%p)::LauncherApiSetAdminSettings", (void*)this);
    items.Read(json, node, CONFIG_FROM_ADMIN);
    ReadSignalingApp(json, node, CONFIG_FROM_ADMIN);
    ScheduleWrite();
}

void Browser::LauncherApiSetUser(const char* sip)
{
    debug->printf("Browser(%p)::LauncherApiSetUser sip (%s)", (void*)this, sip ? sip : "");
    currentUserSip.Set(sip);
}

void Browser::LauncherApiRccAppConnected(bool up) { platform->RccAppConnected(up); }
void Browser::LauncherApiSetConnInfo(bool up, bool standby, const char* cur, const char* pri, const char* sec,
                                     const char* master)
{
    platform->SetConnInfo(up, standby, cur, pri, sec, master);
}

// A browser leaves the scheme's own port out of a page's address (":80" for
// http, ":443" for https), while the proxy's address names its port: both
// are compared without it.
static std::string WithoutDefaultPort(const std::string& url)
{
    size_t host = url.find("://");
    if (host == std::string::npos) return url;
    std::string scheme = url.substr(0, host);
    for (char& c : scheme) c = (char)tolower((unsigned char)c);
    const char* port = scheme == "http" ? ":80" : scheme == "https" ? ":443" : nullptr;
    size_t end = std::min(url.find_first_of("/?#", host + 3), url.size());
    size_t n = port ? strlen(port) : 0;
    if (!port || end < host + 3 + n || url.compare(end - n, n, port) != 0) return url;
    return url.substr(0, end - n) + url.substr(end);
}

// The websocket of a web app behind the app proxy: a page at
// <proxy>/ext/host/path/page talks to ws://host/path/websocket.
void Browser::LauncherApiSetClientUrl(const char* url)
{
    passthroughConnected = false;
    clientWebsocket.clear();
    std::string page = url ? WithoutDefaultPort(url) : std::string();
    size_t slash = page.rfind('/');
    if (slash != std::string::npos) {
        std::string prefix = page.substr(0, slash + 1);
        if (!appProxyAddress.empty() && prefix.size() > appProxyAddress.size() &&
            !prefix.compare(0, appProxyAddress.size(), appProxyAddress)) {
            bool tls = appProxyAddress.size() > 4 && appProxyAddress[4] == 's';
            clientWebsocket = std::string(tls ? "wss://" : "ws://") + prefix.substr(appProxyAddress.size()) +
                              "websocket";
        }
    }
    if (appProxy) appProxy->ReportWebsocketState(!clientWebsocket.empty());
}

void Browser::ConfirmPending()
{
    while (pendingChecks) {
        pendingChecks--;
        platform->RasRegistrationCheckConfirm();
    }
}

void Browser::AppProxyWebsocketState(const char* url, bool connected)
{
    if (clientWebsocket.empty() || !url || clientWebsocket != url) return;
    passthroughConnected = connected;
    ConfirmPending();
    connectingTimer.Start(CONNECTING_MS);
}

void Browser::RegistrationCheck()
{
    pendingChecks++;
    if (clientWebsocket.empty() || passthroughConnected || connectingTimer.IsRunning()) ConfirmPending();
}

// The start address carries a one-time code, not the service password: it is
// opened in ways other local users can watch (a browser's command line), and
// the start page exchanges the code for the password once. Every address
// handed out gets a code of its own; the one before stops working.
void Browser::AppProxyReady()
{
    debug->printf("client ready");
    std::string start = startUrl;
    std::string code = client && !start.empty() ? client->NewStartCode() : std::string();
    if (!code.empty()) start += std::string("&") + START_CODE_PARAMETER + "=" + code;
    platform->WebserverStarted(start.c_str(), clientUrl.c_str(), fixUrl.c_str());
    std::fill(start.begin(), start.end(), 0);
    std::fill(code.begin(), code.end(), 0);
}

void Browser::SetAppProxy(IAppProxy* proxy, const char* externalAddress)
{
    appProxy = proxy;
    appProxyAddress = externalAddress ? WithoutDefaultPort(externalAddress) : "";
}

// The next code goes only to the start page file, which only this user
// can read, and to the printed address's own sweep (which asks for a new
// one each time).
void Browser::ClientStartCodeSpent()
{
    std::string start = ClientStartAddressRenewed();
    std::fill(start.begin(), start.end(), 0);
}

std::string Browser::ClientStartAddressRenewed()
{
    std::string code = client && !startUrl.empty() ? client->NewStartCode() : std::string();
    if (code.empty()) return std::string();
    std::string start = startUrl + "&" + START_CODE_PARAMETER + "=" + code;
    platform->StartAddressRenewed(start.c_str());
    std::fill(code.begin(), code.end(), 0);
    return start;
}

void Browser::AllowProxyOrigin(const char* server)
{
    if (!server || !server[0]) return;
    for (auto it = proxyOrigins.begin(); it != proxyOrigins.end(); ++it)
        if (*it == server) {
            proxyOrigins.erase(it);
            break;
        }
    if (proxyOrigins.size() >= MAX_PROXY_ORIGINS) proxyOrigins.erase(proxyOrigins.begin());
    proxyOrigins.push_back(server);
}

namespace {
// The configuration's list of the PBXs the person chose, one a line, the
// oldest first.
std::vector<std::string> ChosenServers()
{
    std::vector<std::string> out;
    char* stored = local_storage_get(CHOSEN_SERVERS_KEY);
    for (const char* at = stored; at && *at;) {
        const char* end = strchr(at, '\n');
        size_t n = end ? (size_t)(end - at) : strlen(at);
        if (n) out.emplace_back(at, n);
        at += n + (end ? 1 : 0);
    }
    free(stored);
    return out;
}

// The host and port a server text names ("host[:port]", an address of the
// host's, a path after it); false when it names none.
bool ServerOrigin(const char* server, std::string* host, std::string* port)
{
    std::string t = server ? server : "";
    size_t scheme = t.find("://");
    if (scheme != std::string::npos && t.find_first_of("/?#") > scheme) t = t.substr(scheme + 3);
    t = t.substr(0, t.find_first_of("/?#"));
    bool literal = false;
    return !t.empty() && appproxy::CheckOriginHost(t, host, port, &literal);
}
}  // namespace

// The person's choice in the start page's server form: kept with the
// configuration, so that the next run goes on to it too.
void Browser::ClientServerChosen(const char* server)
{
    if (!server || !server[0]) return;
    for (const char* c = server; *c; c++)
        if ((unsigned char)*c < 0x20) return;
    // What names no host the app proxy could reach is not kept.
    std::string host, port;
    if (!ServerOrigin(server, &host, &port)) return;
    std::vector<std::string> servers = ChosenServers();
    servers.erase(std::remove(servers.begin(), servers.end(), std::string(server)), servers.end());
    if (servers.size() >= MAX_PROXY_ORIGINS) servers.erase(servers.begin(), servers.end() - (MAX_PROXY_ORIGINS - 1));
    servers.push_back(server);
    std::string joined;
    for (const std::string& s : servers) joined += (joined.empty() ? "" : "\n") + s;
    local_storage_set(CHOSEN_SERVERS_KEY, joined.c_str());
}

// The PBXs this client is configured for: "--server=", the ones the person
// chose in the start page's form, and the one signaling registers with.
bool Browser::AppProxyOriginAllowed(const char* host, const char* port)
{
    for (const std::string& o : proxyOrigins)
        if (appproxy::OriginMatches(o, host, port)) return true;
    for (const std::string& o : ChosenServers())
        if (appproxy::OriginMatches(o, host, port)) return true;
    char* registration = local_storage_get("SignalingServiceUrl");
    bool allowed = registration && appproxy::OriginMatches(registration, host, port);
    free(registration);
    return allowed;
}

// Said as the registration's causes are, and once with them: the start page
// shows only that the server cannot be reached. The page's tries of two
// names take turns, and the registration's causes come between: each cause
// is said once a run, not at every turn.
void Browser::AppProxyOriginUnreachable(const char* where, const char* why)
{
    const std::string said = "the PBX at " + std::string(where) + " cannot be reached: " + why;
    if (unreachableSaid.insert(said).second) platform->RegistrationTrouble(said.c_str());
}

bool Browser::ProxyServerKnown(const char* server)
{
    std::string host, port;
    return ServerOrigin(server, &host, &port) && AppProxyOriginAllowed(host.c_str(), port.c_str());
}

// A page asks whether the app proxy goes on to the PBX it is about to open.
// Naming a server this way widens nothing: a server comes only from
// "--server=", the registration or the person's own form (see
// ClientServerChosen); a planted address or stored value that names another
// one finds it unknown here and gets no further than the form.
void Browser::ClientOtherMessage(json_io* json, uint16 node, const char* mt, AppClientSession* session)
{
    if (strcmp(mt, "AppProxyOrigin") != 0) return;
    const char* server = json->get_string(node, "server");
    bool known = ProxyServerKnown(server);
    debug->printf("Browser(%p)::AppProxyOrigin %.256s %s", (void*)this, server ? server : "",
                  known ? "known" : "unknown, refused");
    session->AppWebsocketMessageSendText(known ? "{\"mt\":\"AppProxyOriginResult\",\"ok\":true}"
                                               : "{\"mt\":\"AppProxyOriginResult\",\"ok\":false}");
}

void Browser::SetAddresses(const char* start, const char* clientAddress, const char* password, const char* fix,
                           const char* fixPage, const char* cert, size_t certLength)
{
    fixPageUrl = fixPage ? fixPage : "";
    startUrl = start ? start : "";
    clientUrl = clientAddress ? clientAddress : "";
    appPassword = password ? password : "";
    fixUrl = fix ? fix : "";
    certificate.assign(cert ? cert : "", cert ? certLength : 0);
}

void Browser::AddNotificationUser(UNotifications* u)
{
    for (UNotifications* n : notificationUsers)
        if (n == u) return;
    notificationUsers.push_back(u);
}

// ------------------------------------------------- push and hotkeys

void Browser::PushNotification()
{
    int state = pushNotifications.Get();
    if (state != 0 && state != 1) return;
    pushNotifications.Set(3);
    platform->PushNotificationsState(3);
}

void Browser::Hotkey(int kind, const char* text)
{
    if (kind >= 3 && kind <= 5) {
        IClientConfigAdminHotkey* keys[] = { &hotkeyAppLink0, &hotkeyAppLink1, &hotkeyAppLink2 };
        const char* link = keys[kind - 3]->GetAppLink();
        for (ILauncherApi* api : launchers) api->ShowApp(link);
        return;
    }
    for (ILauncherApi* api : launchers) api->CallControl(kind, text);
}

// -------------------------------------------------------------- UClient

UWebserverGet* Browser::ClientGetHandler(const char* path)
{
    return ContactsGetHandler(path, client, platform, certificate);
}

void Browser::ClientWriteConfig(ClientConfigWriter* writer, uint16 node) { WriteConfig(writer, node, false); }

void Browser::ClientConfigMessage(json_io* json, uint16 node, ClientConfigRequest* request)
{
    const char* idText = json->get_value(node, false, "externalAppId");
    long long wanted;
    std::string why;
    bool present = ClientConfigWholeNumber(idText, INT32_MIN, INT32_MAX, &wanted, &why);
    if (!why.empty())
        debug->printf("ordalis: from a settings page: the external app id %s is %s: no app is set or deleted", idText,
                      why.c_str());
    if (present) {
        int id = (int)wanted;
        const char* name = json->get_string(node, "externalAppName");
        const char* path = json->get_string(node, "externalAppPath");
        if (name && path && strlen(name) <= CLIENT_CONFIG_MAX_PAGE_STRING &&
            strlen(path) <= CLIENT_CONFIG_MAX_PAGE_STRING) {
            const char* param = json->get_string(node, "externalAppParam");
            if (param && strlen(param) > CLIENT_CONFIG_MAX_PAGE_STRING) param = nullptr;
            SetExternalApp(id, name, path, param, json->get_bool(node, "externalAutostartApp"));
        }
        else if (!name && !path)
            DelExternalApp(id);
    }
    uint16 settings = json->get_object(node, "adminSettings");
    if (settings == JSON_ID_NONE) settings = node;
    // What a page sends that nothing reads (a misspelt name or member, an
    // app link beside a setting without one) would be lost without a word:
    // said as in config.json. Beside the settings, a message without
    // "adminSettings" holds its own members.
    if (settings == node)
        CheckNames(json, settings, CONFIG_FROM_PAGE,
                   { "mt", "src", "externalAppId", "externalAppName", "externalAppPath", "externalAppParam",
                     "externalAutostartApp" });
    else
        CheckNames(json, settings, CONFIG_FROM_PAGE, {});
    items.Read(json, settings, CONFIG_FROM_PAGE);
    ReadSignalingApp(json, settings, CONFIG_FROM_PAGE);
    // The answer goes out with the next write, "src" to the page that asked.
    ClientConfigRequestFree(pendingRequest);
    pendingRequest = request;
    ScheduleWrite();
}

void Browser::ClientLogReading(bool on)
{
    if (registry) registry->SuspendLogging(on);
}

void Browser::ClientFixCertificate()
{
    if (webserver) webserver->SetServerCertificate(appPassword.c_str(), certificate.data(), certificate.size(), "localhost");
    std::string b64(certificate.size() * 4 / 3 + 8, 0);
    int n = base64_encode(certificate.data(), &b64[0], (int)certificate.size());
    b64.resize((size_t)n);
    platform->SetCertificate(b64.c_str());
    platform->FixCertificate(fixPageUrl.c_str(), certificate.data(), certificate.size());
}

void Browser::ClientEmailLog() { platform->EmailLogs(); }
void Browser::ClientClearLog() { platform->ClearLogs(); }

void Browser::ClientSessionEnded(AppClientSession* session)
{
    if (pendingRequest && pendingRequest->session == session) pendingRequest->session = nullptr;
    if (writingRequest && writingRequest->session == session) writingRequest->session = nullptr;
}

void Browser::ClientAutostartSettingsApp(char* buffer, size_t size)
{
    if (!size) return;
    snprintf(buffer, size, "%s", autostartSettingsApp.c_str());
}

void Browser::ClientStartAutostartSettingsApp(const char* name) { platform->StartAutostartSettingsApp(name); }

// --------------------------------------------------------- call screen

void Browser::RegistrationState(bool registered) { platform->ActiveUserRegState(registered); }
void Browser::RegistrationTrouble(const char* why) { platform->RegistrationTrouble(why); }
void Browser::ShowIfLocked(bool show) { platform->ShowIfLocked("", show); }

void Browser::CxUse(bool use, const char* ringtone, bool video, int maxGroups, int callsPerGroup)
{
    platform->CxUse(use, ringtone, video, maxGroups, callsPerGroup);
}
void Browser::CxReportNewIncomingCall(const char* uuid, const char* number, const char* name, const char* transfer,
                                      const char* called, unsigned flags)
{
    platform->CxReportNewIncomingCall(uuid, number, name, transfer, called, flags);
}
void Browser::CxReportOutgoingCallConnecting(const char* uuid) { platform->CxReportOutgoingCallConnecting(uuid); }
void Browser::CxReportOutgoingCallConnected(const char* uuid) { platform->CxReportOutgoingCallConnected(uuid); }
void Browser::CxReportCallUpdated(const char* uuid, const char* number, const char* name, const char* transfer,
                                  const char* called, unsigned flags)
{
    platform->CxReportCallUpdated(uuid, number, name, transfer, called, flags);
}
void Browser::CxReportCallEnded(const char* uuid, int reason) { platform->CxReportCallEnded(uuid, reason); }
void Browser::CxRequestStartCall(const char* uuid, const char* number, const char* name, bool video)
{
    platform->CxRequestStartCall(uuid, number, name, video);
}
void Browser::CxRequestEndCall(const char* uuid) { platform->CxRequestEndCall(uuid); }
void Browser::CxRequestSetHeldCall(const char* uuid, bool held) { platform->CxRequestSetHeldCall(uuid, held); }
void Browser::CxRequestSetMutedCall(const char* uuid, bool muted) { platform->CxRequestSetMutedCall(uuid, muted); }
void Browser::CxRequestSetGroupCall(const char* uuid, const char* other) { platform->CxRequestSetGroupCall(uuid, other); }
void Browser::CxRequestPlayDtmf(const char* uuid, const char* digits) { platform->CxRequestPlayDtmf(uuid, digits); }

// -------------------------------------------------------- notifications

void Browser::AddNotification(const char* ref, int type, const char* title, const char* text, const char* smallIcon,
                              const char* largeIcon, const char* sound, const char* buttonTitle,
                              const char* acceptTitle, const char* rejectTitle, const char*, const char* link,
                              UNotifications* user)
{
    if (user) AddNotificationUser(user);
    platform->AddLocalNotification(ref, type, title, text, smallIcon, largeIcon, sound, buttonTitle, acceptTitle,
                                   rejectTitle, link);
}

void Browser::RemoveNotification(const char* ref) { platform->RemoveLocalNotification(ref); }

void Browser::LocalNotificationClicked(const char* ref, int action, const char*)
{
    for (ILauncherApi* api : launchers) api->LocalNotificationClicked(ref, action, nullptr);
}

// ------------------------------------------------------------- shutdown

void Browser::Shutdown()
{
    shuttingDown = true;
    // A write that keeps failing does not hold the stop.
    retryWriteTimer.Cancel();
    // The external apps close first.
    if (externalApps) externalApps->TryClose();
    CheckShutdownDone();
}

void Browser::CheckShutdownDone()
{
    if (shuttingDown && !writeTask && !scheduled && !externalApps) iomux->UnregisterShutdownHandler(this);
}

void Browser::ShutdownTimeout()
{
    debug->printf("Browser::ShutdownTimeout %d %d %d", 0, writeTask != nullptr, scheduled);
}

void ClientConfigRequestFree(ClientConfigRequest* request)
{
    if (!request) return;
    free(request->src);
    delete request;
}
