// The platform application on Linux: the main thread as an IoMux loop, the
// application state (launch inactive, then active), background tasks,
// permission requests that are answered later on the loop, the one window
// with its root controller, the user defaults file, the bundle's resources,
// the locale's country, URL opening and the signals that stand for the
// user's stop.
//
// Main thread only, except IosApplication::post, which any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/iomux.h"

class IosApplication;

// UIKit's numbering.
enum class IosApplicationState { Active = 0, Inactive = 1, Background = 2 };

// What the platform asks the user for.
enum class IosPermission { Microphone, Contacts, Camera };

// The camera's authorisation status.
enum class IosAuthorization { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

// The application delegate as the platform calls it.
class UIosApplication {
public:
    virtual bool willFinishLaunchingWithOptions(IosApplication* application) = 0;
    virtual bool didFinishLaunchingWithOptions(IosApplication* application) = 0;
    virtual void applicationWillResignActive(IosApplication* application) = 0;
    virtual void applicationDidEnterBackground(IosApplication* application) = 0;
    virtual void applicationWillEnterForeground(IosApplication* application) = 0;
    virtual void applicationDidBecomeActive(IosApplication* application) = 0;
    virtual void applicationWillTerminate(IosApplication* application) = 0;
    // SIGINT or SIGTERM: the user asks the application to stop.
    virtual void applicationUserStop(IosApplication* application) = 0;

protected:
    ~UIosApplication() {}
};

// The notification settings of platforms without the user-notification
// centre: categories of actions per context, and the types asked for.
struct IosLegacyNotificationAction {
    std::string identifier, title;
    bool destructive = false;
    bool authenticationRequired = false;
    // Runs in the background rather than bringing the application up.
    bool activationBackground = true;
};

struct IosLegacyNotificationCategory {
    std::string identifier;
    // The actions of the default and of the minimal context.
    std::vector<IosLegacyNotificationAction> defaultActions, minimalActions;
};

// The notification types (badge 1, sound 2, alert 4).
constexpr unsigned IOS_NOTIFICATION_TYPES_ALL = 7;

struct IosLegacyNotificationSettings {
    unsigned types = 0;
    std::vector<IosLegacyNotificationCategory> categories;
};

// The window: the root controller is whatever the delegate hands it.
struct IosWindow {
    std::shared_ptr<void> rootViewController;
    bool keyAndVisible = false;
    bool onScene = false;
};

class IosApplication : public ISignalHandler, public IShutdownHandler {
public:
    // documents: the documents directory; bundle: the folder of the
    // resources (Ringtones/, NotificationTones/, CallKitIconTemplate.png).
    IosApplication(IIoMux* iomux, std::string documents, std::string bundle);
    virtual ~IosApplication();

    IIoMux* iomux() const { return loop; }

    // Runs the launch (will, did finish launching with the state
    // inactive), then becomes active, then the loop until it ends. Returns
    // the loop's end status (0).
    int run(UIosApplication* delegate);
    // The delegate the state changes call, without running (tests).
    void attach(UIosApplication* user) { delegate = user; }
    // Ends the loop (tests; the program ends by exit()).
    void stop();

    // ---- the main queue ----
    // Any thread: runs work on the loop.
    void post(std::function<void()> work);
    // Loop thread: runs work after ms; a later call with the same name
    // replaces a pending one.
    void after(const std::string& name, unsigned ms, std::function<void()> work);
    void cancel(const std::string& name);
    bool pending(const std::string& name) const;

    // ---- state ----
    IosApplicationState applicationState = IosApplicationState::Inactive;
    // Moves the application and calls the delegate the way the platform
    // does (sleep: resign active, background, tasks expire; wake:
    // foreground, active).
    void becomeActive();
    void resignActive();
    void enterBackground();
    void enterForeground();

    // ---- background tasks ----
    static constexpr uint64_t INVALID_TASK = 0;
    uint64_t beginBackgroundTask(const std::string& name, std::function<void()> expiration);
    void endBackgroundTask(uint64_t id);
    // The platform ends the granted time: every running task's expiration
    // handler runs.
    void expireBackgroundTasks();
    std::vector<std::string> runningTasks() const;

    // ---- permissions ----
    // Asks; the answer comes later on the loop. By default the program's
    // policy answers (microphone and camera granted, contacts granted when
    // the contacts folder is readable); tests replace answerer.
    void requestPermission(IosPermission permission, std::function<void(bool granted)> answer);
    std::function<void(IosPermission, std::function<void(bool)>)> answerer;
    IosAuthorization cameraStatus = IosAuthorization::NotDetermined;
    // Every request, in order ("microphone", "contacts", "camera").
    std::vector<std::string> requests;

    // ---- legacy notification settings ----
    // Whether the platform offers them; nothing shows them here, so the
    // registered settings are kept for the shell and for tests.
    bool offersLegacyNotificationSettings = true;
    void registerUserNotificationSettings(const IosLegacyNotificationSettings& settings)
    {
        notificationSettings = settings;
    }
    std::optional<IosLegacyNotificationSettings> notificationSettings;

    // ---- window ----
    std::unique_ptr<IosWindow> window;
    // Windows made so far.
    int windowsMade = 0;
    IosWindow* makeWindow(bool onScene);

    // ---- user defaults: <documents>/defaults.json, 0600 ----
    void setDefault(const std::string& key, const std::string& value);
    std::string getDefault(const std::string& key) const;
    bool synchronize();

    // ---- bundle ----
    // The files of a bundle folder, sorted by name, as full paths.
    std::vector<std::string> resourcePaths(const std::string& directory) const;
    // The path of name.type in the bundle, or an empty text.
    std::string pathForResource(const std::string& name, const std::string& type) const;
    const std::string& bundlePath() const { return bundle; }
    const std::string& documentsPath() const { return documents; }

    // The territory of LC_ALL, LC_MESSAGES or LANG ("de_DE.UTF-8" gives "DE").
    static std::string localeCountry();

    // ---- URLs ----
    // True when the address was handed on. The restart address makes the
    // process exec itself at exit; other addresses go to the opener (by
    // default xdg-open with the address as its one argument).
    bool openURL(const std::string& url);
    bool canOpenURL(const std::string& url) const;
    std::function<bool(const std::string&)> opener;
    std::function<bool(const std::string&)> canOpen;
    bool restartRequested = false;

    // ---- process end ----
    // exit() by default (after exec'ing a fresh process when a restart was
    // asked for); tests record.
    std::function<void(int status)> exitProcess;
    // A thread that did not stop still runs: static destructors are not
    // to run under it.
    bool hardExit = false;
    // The program's command line for a restart.
    std::vector<std::string> argv;
    // The program's own process end: exec itself when asked to restart,
    // else _exit-free exit(status).
    void terminate(int status);

    void OnSignal(int signal) override;
    // SIGINT, SIGTERM: the delegate's user stop (the loop goes on).
    void Shutdown() override;
    void ShutdownTimeout() override {}

private:
    class Post;
    class Delayed;

    IIoMux* loop;
    std::string documents;
    std::string bundle;
    UIosApplication* delegate = nullptr;
    mutable std::map<std::string, std::string> defaults;
    mutable bool defaultsLoaded = false;
    // defaults.json is there and cannot be read: it is never written over.
    mutable bool defaultsHeld = false;
    // Reads path into defaults; why it cannot be read, or empty (also when
    // it is missing). Each member that is no text, and each key given twice,
    // is said in mistyped.
    std::string readDefaults(const std::string& path, std::vector<std::string>* mistyped) const;
    std::map<uint64_t, std::pair<std::string, std::function<void()>>> tasks;
    uint64_t nextTask = 1;
    std::map<std::string, std::unique_ptr<Delayed>> delayed;
    std::unique_ptr<Post> posts;

    void loadDefaults() const;
};

// The restart address of the application.
extern const char* const IOS_RESTART_URL;
