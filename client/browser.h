// The client state object: owns the configuration items and their file,
// reacts to every change of them, and is the switchboard between the local
// services (launcher API, app proxy, client plugin) and the platform.
// Loop thread only; the file writes run as tasks on worker threads.
#pragma once

#include <initializer_list>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "appservice/appproxy/appproxy.h"
#include "appservice/launcherapihandler.h"
#include "client/client_config.h"
#include "client/client_interfaces.h"
#include "client/external_apps.h"
#include "network/local_storage.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "runtime/task.h"

class UAppClientMain;
class ConfigFileWrite;
struct ClientMediaConfig;

// The 21 log flags the settings page offers, in the order it shows them.
struct ClientLogFlagName {
    uint64 flag;
    const char* name;
};
extern const ClientLogFlagName CLIENT_LOG_FLAGS[21];
uint64 ClientLogFlagsMask();

struct ExternalApp {
    int id;
    std::string name;
    std::string path;
    bool hasParam;
    std::string param;
    bool autostart;
};

class AppClientWriteConfig;

class Browser : public ULauncherApi,
                public IInstanceLog,
                public IShutdownHandler,
                public UTask,
                public STaskContext,
                public UClient,
                public USignalingApp,
                public ICallKit,
                public INotifications,
                public UNotifications,
                public UAppProxy,
                public UIoExecSubclass<AppClientWriteConfig>,
                public UClientConfigItems,
                public UClientConfigItem,
                public ILocalStorage,
                public UExternalApps {
public:
    // Reads the configuration file from dataDirectory (no trailing
    // separator) and applies the log flags it holds.
    Browser(IIoMux* iomux, UAppClientMain* platform, DebugLogFlags* registry, const std::string& dataDirectory);
    ~Browser() override;

    // The file the settings were read from at the start and changes are
    // kept in: "config.json", or "config_.json" while that one is held.
    std::string SettingsFile() const;
    // The localStorage keys of "config.json" that are of the wrong kind,
    // each with the kind it is ("a number"): such a key reads as not set.
    const std::map<std::string, std::string>& MistypedKeys() const { return mistypedKeys; }

    // ------------------------------------------------------ for the start
    void SetClient(IClient* c) { client = c; }
    void SetAppProxy(IAppProxy* proxy, const char* externalAddress);
    // A PBX the app proxy may forward to for this run ("--server=").
    void AllowProxyOrigin(const char* server);
    // The PBXs the person chose in the start page's server form are kept in
    // the configuration, the newest MAX_PROXY_ORIGINS.
    static constexpr size_t MAX_PROXY_ORIGINS = 16;
    // Whether the app proxy may forward to the origin a server text names.
    bool ProxyServerKnown(const char* server);
    void SetAutostartSettingsApp(const char* name) { autostartSettingsApp = name ? name : ""; }
    void SetAddresses(const char* startUrl, const char* clientUrl, const char* appPassword, const char* fixStartUrl,
                      const char* fixPageUrl, const char* certificate, size_t certificateLength);
    void AddLauncherApi(ILauncherApi* api) { launchers.push_back(api); }
    void AddNotificationUser(UNotifications* u);
    void SetFixCertificate(class Webserver* server) { webserver = server; }
    // The media record gets the settings at once and every change after.
    void SetMediaConfig(ClientMediaConfig* config);
    bool SignalingApp() const { return signalingApp; }
    // The signaling app's interfaces: the configuration at once gets the
    // current settings and every change after.
    void SetSignalingApp(ISignalingApp* app, UCallKit* callKit, ISignalingConfig* config);
    ISignalingApp* GetSignalingApp() const { return signalingAppApi; }
    UCallKit* GetCallKitUser() const { return callKitUser; }
    // Whether the shell has a call screen: said once, early, often before
    // signaling runs; kept and told to every signaling app set later.
    void CxSupported(bool supported);
    const std::vector<ILauncherApi*>& LauncherApis() const { return launchers; }

    // ------------------------------------------------- entry points' needs
    void RegistrationCheck();
    void PushNotification();
    void Hotkey(int kind, const char* text);
    void SetExternalApp(int id, const char* name, const char* path, const char* param, bool autostart);
    void DelExternalApp(int id);
    const std::string& ExternalAppsText() const { return externalAppsText; }
    const std::vector<ExternalApp>& ExternalApps() const { return apps; }
    // The last start step: the external apps on the API relay's local socket.
    void StartExternalApps(ISocketProvider* local, const char* password, const char* relayName);
    class ExternalApps* GetExternalApps() const { return externalApps; }

    // The items (for the entry points and tests).
    IClientConfigItems items;
    IClientConfigLocalUlong64 logFlagsItem;
    IClientConfigAdminBool noHexdump;
    IClientConfigAdminBool orientationAdaptationOff;
    IClientConfigAdminEnum displayOnIfCharging;
    IClientConfigAdminBool noPushAutostart;
    IClientConfigAdminBool ringInHeadset;
    IClientConfigAdminBool activeAfterClose;
    IClientConfigBool activeAfterCloseAsked;
    IClientConfigBool addressBookInaccessibleWarned;
    IClientConfigInt pushNotifications;
    IClientConfigString pushPassword;
    IClientConfigString downloadedBuild;
    IClientConfigAdminBool noVpnAddresses;
    IClientConfigAdminBool showDesktopNotifications;
    IClientConfigAdminBool autostart;
    IClientConfigAdminBool docking;
    IClientConfigAdminUnsigned offline;
    IClientConfigAdminString hotkeyDial;
    IClientConfigAdminString hotkeyAccept;
    IClientConfigAdminString hotkeyReject;
    IClientConfigAdminHotkey hotkeyAppLink0;
    IClientConfigAdminHotkey hotkeyAppLink1;
    IClientConfigAdminHotkey hotkeyAppLink2;
    IClientConfigAdminString recordingUrl;
    IClientConfigAdminBool isRecordingByDefaultOn;
    IClientConfigAdminBool recordExternalOnly;
    IClientConfigAdminBool hideFromNativeCallList;
    IClientConfigString currentUserSip;
    IClientConfigKeyValueStore localStorage;

    // The whole document (the file's content); withSecrets false writes the
    // push password and the local storage out (messages to pages).
    std::string ComposeConfig(bool forFile, bool withChanges = true);
    // Writes the configuration members under node (UClient operation 1).
    void WriteConfig(ClientConfigWriter* writer, uint16 node, bool forFile);

    // Counts of file writes started, for tests.
    unsigned writesStarted = 0;
    const std::string& ClientWebsocketAddress() const { return clientWebsocket; }

    // IInstanceLog
    const char* GetLogName() override { return "browser"; }
    const char* GetLogDomain() override { return ""; }

    // ULauncherApi
    void LauncherApiClosed(ILauncherApi* api) override;
    void LauncherApiDisablePowerSaving(bool active) override;
    void LauncherApiFocus(const char* app, const char* windowTitle) override;
    void LauncherApiAppWindowOpened(const char* app, const char* windowTitle) override;
    void LauncherApiResize(const char* windowTitle, int width, int height) override;
    void LauncherApiRegistrationState(bool up) override;
    void LauncherApiDialGsm(const char* number) override;
    void LauncherApiShowIfLocked(const char* ref, bool show) override;
    void LauncherApiShowUnlock() override;
    void LauncherApiAddNotification(const char* ref, int type, const char* title, const char* text,
                                    const char* smallIcon, const char* largeIcon, const char* sound,
                                    const char* buttonTitle, const char* acceptTitle, const char* rejectTitle,
                                    const char* replyTitle, const char* link, int reserved) override;
    void LauncherApiRemoveNotification(const char* ref) override;
    void LauncherApiSetBadgeCount(const char* ref, unsigned count, const char* text) override;
    void LauncherApiSetScheme(const char* name, bool light, unsigned colour) override;
    void LauncherApiCacheable(const char* url, const char* filename) override;
    void LauncherApiSetPushPassword(const char* password) override;
    void LauncherApiSetDownloadedBuild(const char* build) override;
    void LauncherApiSoftwareUpdate() override;
    void LauncherApiNoPushAutostart(bool flag) override;
    void LauncherApiClose() override;
    void LauncherApiSetLangId(const char* lang) override;
    void LauncherApiSetAdminSettings(json_io* json, uint16 node) override;
    void LauncherApiSetUser(const char* sip) override;
    void LauncherApiSetClientUrl(const char* url) override;
    void LauncherApiRccAppConnected(bool up) override;
    void LauncherApiSetConnInfo(bool up, bool standby, const char* cur, const char* pri, const char* sec,
                                const char* master) override;

    // IShutdownHandler
    void Shutdown() override;
    void ShutdownTimeout() override;

    // UTask (the file writes)
    void TaskComplete(ITask* task) override;
    void TaskFailed(ITask* task) override;

    // UClient
    UWebserverGet* ClientGetHandler(const char* path) override;
    void ClientWriteConfig(ClientConfigWriter* writer, uint16 node) override;
    void ClientWriteConfigOptions(ClientConfigWriter*, uint16) override {}
    void ClientConfigMessage(json_io* json, uint16 node, ClientConfigRequest* request) override;
    void ClientLogReading(bool on) override;
    void ClientFixCertificate() override;
    bool ClientEmailLogAvailable() override { return true; }
    void ClientEmailLog() override;
    void ClientClearLog() override;
    void ClientAutostartSettingsApp(char* buffer, size_t size) override;
    void ClientStartAutostartSettingsApp(const char* name) override;
    std::string ClientLogConfig() override { return LogConfig(); }
    void ClientSessionEnded(AppClientSession* session) override;
    void ClientOtherMessage(json_io* json, uint16 node, const char* mt, AppClientSession* session) override;
    void ClientServerChosen(const char* server) override;
    void ClientStartCodeSpent() override;
    std::string ClientStartAddressRenewed() override;
    // The file's content with the push password and the PBX login as "***".
    std::string LogConfig();
    bool IsShuttingDown() const { return shuttingDown; }

    // USignalingApp
    void RegistrationState(bool registered) override;
    void RegistrationTrouble(const char* why) override;
    void ShowIfLocked(bool show) override;

    // ICallKit
    void CxUse(bool use, const char* ringtone, bool video, int maxGroups, int callsPerGroup) override;
    void CxReportNewIncomingCall(const char* uuid, const char* number, const char* name, const char* transfer,
                                 const char* called, unsigned flags) override;
    void CxReportOutgoingCallConnecting(const char* uuid) override;
    void CxReportOutgoingCallConnected(const char* uuid) override;
    void CxReportCallUpdated(const char* uuid, const char* number, const char* name, const char* transfer,
                             const char* called, unsigned flags) override;
    void CxReportCallEnded(const char* uuid, int reason) override;
    void CxRequestStartCall(const char* uuid, const char* number, const char* name, bool video) override;
    void CxRequestEndCall(const char* uuid) override;
    void CxRequestSetHeldCall(const char* uuid, bool held) override;
    void CxRequestSetMutedCall(const char* uuid, bool muted) override;
    void CxRequestSetGroupCall(const char* uuid, const char* other) override;
    void CxRequestPlayDtmf(const char* uuid, const char* digits) override;

    // INotifications
    void AddNotification(const char* ref, int type, const char* title, const char* text, const char* smallIcon,
                         const char* largeIcon, const char* sound, const char* buttonTitle, const char* acceptTitle,
                         const char* rejectTitle, const char* replyTitle, const char* link,
                         UNotifications* user) override;
    void RemoveNotification(const char* ref) override;

    // UNotifications
    void LocalNotificationClicked(const char* ref, int action, const char* replyText) override;
    const std::vector<UNotifications*>& NotificationUsers() const { return notificationUsers; }

    // UAppProxy
    void AppProxyReady() override;
    void AppProxyWebsocketState(const char* url, bool connected) override;
    bool AppProxyOriginAllowed(const char* host, const char* port) override;
    void AppProxyOriginUnreachable(const char* where, const char* why) override;

    // UIoExecSubclass<AppClientWriteConfig>
    void IoExec(AppClientWriteConfig*, void*) override;

    // UClientConfigItems / UClientConfigItem
    void ClientConfigItemsChanged() override;
    void ClientConfigItemRefused(IClientConfigItem* item, const std::string& what, ClientConfigSource source) override;
    void ClientConfigItemMistyped(const char* name, const char* within, const char* wanted, const char* kind) override;
    void ClientConfigItemChanged(IClientConfigItem* item) override;

    // ILocalStorage
    void Set(const char* key, const char* value) override;
    char* Get(const char* key) override;

    // UExternalApps
    void ExternalAppsApiClientCloseComplete(class ExternalApps* apps) override;

private:
    void ReadConfig();
    enum ConfigRead { CONFIG_MISSING, CONFIG_READ, CONFIG_UNREADABLE };
    // CONFIG_UNREADABLE: the file is there and could not be read; problem
    // says why, for the person who wrote it.
    ConfigRead ReadConfigFile(const char* name, std::string* problem);
    // Parses the file into *json (over *text); *root is its object.
    ConfigRead ParseConfigFile(const char* name, std::string* text, std::unique_ptr<json_io>* json, uint16* root,
                               std::string* problem);
    // The settings changed while "config.json" was held, taken from the
    // copy over the mended file; the line said, or empty.
    // stillHeld: "config.json" was read but is held all the same (a
    // setting in it of the wrong kind): the changes are taken and stay
    // named in the copy until the file is mended.
    std::string TakeChangesKeptInCopy(bool stillHeld = false);
    // Whether the member name of node is of the kind wanted (or absent);
    // one of another kind read from the file is said (within: the member
    // that holds it, or null).
    bool KindFits(json_io* json, uint16 node, const char* name, const char* wanted, const char* within,
                  ClientConfigSource source);
    void ReadChangedWhileHeld(json_io* json, uint16 root);
    // Says the names of the file's (or a page's) settings and localStorage
    // keys that nothing reads: unknown ones and those given twice. alsoKnown:
    // names beside the settings that others read.
    void CheckNames(json_io* json, uint16 root, ClientConfigSource source, std::initializer_list<const char*> alsoKnown);
    // Says what is wrong with a name of the file being read, or of what a
    // page sent (within: the member that holds it, or null); "config.json"
    // is then kept.
    void NameUnusable(const char* name, const char* within, const char* what, ClientConfigSource source);
    // Says each member of object (within the member named within) that is
    // not among known, or given twice; whether all were known.
    bool CheckMembers(json_io* json, uint16 object, const char* within, std::initializer_list<const char*> known,
                      ClientConfigSource source);
    // Each setting's text ("s" and the name, or "k" and a localStorage key),
    // but for what the program writes itself.
    std::map<std::string, std::string> SettingsSnapshot();
    // Whether a setting or key (as in the snapshot) is one the program
    // writes itself, not one the person or a page changes.
    bool ProgramsOwn(const std::string& setting) const;
    void ScheduleWrite();
    void StartWrite(const char* name);
    void ApplyLogFlags();
    void RebuildExternalAppsText();
    void ReadSignalingApp(json_io* json, uint16 node, ClientConfigSource source);
    void CheckShutdownDone();
    void ConfirmPending();

    IIoMux* iomux;
    UAppClientMain* platform;
    DebugLogFlags* registry;
    std::string dataDirectory;

    IClient* client = nullptr;
    IAppProxy* appProxy = nullptr;
    std::string appProxyAddress;
    std::vector<std::string> proxyOrigins;   // oldest first
    class Webserver* webserver = nullptr;
    ClientMediaConfig* mediaConfig = nullptr;
    ISignalingApp* signalingAppApi = nullptr;
    UCallKit* callKitUser = nullptr;
    std::optional<bool> cxSupported;
    ISignalingConfig* signalingConfig = nullptr;
    void ApplySignalingConfig();

    std::string startUrl, clientUrl, appPassword, fixUrl, fixPageUrl, certificate;
    std::string autostartSettingsApp;

    std::string clientWebsocket;
    bool passthroughConnected = false;
    unsigned pendingChecks = 0;
    ITimer connectingTimer;
    class NoTimeout : public UTimer {
        void TimerOnTimeout(ITimer*) override {}
    } connectingTimerUser;
    // A write that failed (a full disk) is tried again until it succeeds.
    class RetryWrite : public UTimer {
    public:
        explicit RetryWrite(Browser* browser) : browser(browser) {}
        void TimerOnTimeout(ITimer*) override { browser->ScheduleWrite(); }
        Browser* browser;
    } retryWriteUser{this};
    ITimer retryWriteTimer;

    bool signalingApp = true;
    std::vector<ExternalApp> apps;
    std::string externalAppsText;
    class ExternalApps* externalApps = nullptr;

    std::vector<ILauncherApi*> launchers;
    std::vector<UNotifications*> notificationUsers;

    // Write state: at most one file task at a time.
    ConfigFileWrite* writeTask = nullptr;
    ClientConfigRequest* pendingRequest = nullptr;
    // The page's request whose answer waits for its content to be in place.
    ClientConfigRequest* writingRequest = nullptr;
    bool writeFailing = false;
    // The person heard that the settings cannot be written (said once until
    // a write succeeds).
    bool writeFailureSaid = false;
    // The settings in memory are newer than "config.json" (its write
    // failed): the pages are told so ("unsaved") until a write succeeds.
    bool configUnsaved = false;
    std::string writeContent;
    bool writingBackup = false;
    bool changedAgain = false;
    bool scheduled = false;
    bool shuttingDown = false;
    bool readingConfig = false;
    // The file whose items are being read, for what a refused one says.
    const char* readingFile = nullptr;
    // A file that is there and could not be read is never written over: it
    // may be a person's hand-written settings, which a rewrite would lose.
    // While "config.json" is held, the settings are kept in "config_.json"
    // alone; while both are held, nothing is written.
    bool configHeld = false;
    bool backupHeld = false;
    // "config.json" is held although it was read: a setting in it is of the
    // wrong kind, which a rewrite would drop. Its other settings are the
    // ones the program runs with.
    bool configMistyped = false;
    // A setting of the wrong kind was met while reading "config.json".
    bool mistypedInFile = false;
    std::map<std::string, std::string> mistypedKeys;
    // While "config.json" is held: the settings as read at the start, and
    // the settings and localStorage keys that earlier runs changed in the
    // copy. The copy carries the names of what changed since, so that the
    // start that finds "config.json" mended takes them over the file.
    std::map<std::string, std::string> heldBaseline;
    std::set<std::string> changedWhileHeld;
    // What was said of PBX origins the app proxy could not reach.
    std::set<std::string> unreachableSaid;
    uint64 commandLineFlags = 0;
};

// Index of the user-interface language (6 until a language is set).
extern int client_language_index;
