// The platform services around the web view that the controller uses
// besides the engine: the main queue's clock, the URL opener, alerts, the
// file preview, the open-in menu and URL loading. Each is an interface with a
// recorded stand-in that tests drive; the main queue and URL loading also
// have working forms (event loop, HTTP client).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <strings.h>

#include "client/ios/platform/web_view.h"

class IIoMux;
class ISocketProvider;

namespace webview {

// ---- main queue ----

class MainQueue {
public:
    virtual ~MainQueue() {}
    // After the current callback returns.
    virtual void async(std::function<void()> work) = 0;
    virtual void after(double seconds, std::function<void()> work) = 0;
};

// A main queue whose clock the test moves.
class ManualMainQueue : public MainQueue {
public:
    void async(std::function<void()> work) override { after(0, std::move(work)); }
    void after(double seconds, std::function<void()> work) override;
    // Runs everything due up to now + seconds, in time order (work queued by
    // work runs too when it falls due).
    void advance(double seconds);
    void runPending() { advance(0); }
    size_t pending() const { return items.size(); }
    double now = 0;

private:
    struct Item {
        double due;
        uint64_t seq;
        std::function<void()> work;
    };
    std::vector<Item> items;
    uint64_t seq = 0;
};

// A main queue on an event loop: timers for every item.
class LoopMainQueue : public MainQueue {
public:
    explicit LoopMainQueue(IIoMux* iomux);
    ~LoopMainQueue() override;
    void async(std::function<void()> work) override { after(0, std::move(work)); }
    void after(double seconds, std::function<void()> work) override;

private:
    class Entry;
    IIoMux* iomux;
    std::vector<std::unique_ptr<Entry>> entries;
    friend class Entry;
    void done(Entry* entry);
};

// ---- URL opener (other applications) ----

class UrlOpener {
public:
    virtual ~UrlOpener() {}
    virtual void openURL(const std::string& url) = 0;
};

class RecordingUrlOpener : public UrlOpener {
public:
    void openURL(const std::string& url) override { opened.push_back(url); }
    std::vector<std::string> opened;
};

// ---- alerts ----

enum class AlertActionStyle { Default, Cancel, Destructive };

struct AlertTextField {
    std::string placeholder;
    bool secure = false;
    std::string text;          // what the user typed
};

struct AlertAction {
    std::string title;
    AlertActionStyle style = AlertActionStyle::Default;
    std::function<void()> handler;
};

struct Alert {
    std::string title;
    std::string message;
    std::vector<AlertTextField> textFields;
    std::vector<AlertAction> actions;
    bool animated = true;
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() {}
    virtual void present(std::shared_ptr<Alert> alert) = 0;
};

// Keeps the alerts shown; a test types into the fields and taps an action.
class RecordingAlertPresenter : public AlertPresenter {
public:
    void present(std::shared_ptr<Alert> alert) override { shown.push_back(alert); }
    // Taps the action titled so on the alert (the latest when none given);
    // false when there is no such action.
    bool tap(const std::string& title, std::shared_ptr<Alert> alert = nullptr);
    std::vector<std::shared_ptr<Alert>> shown;
};

// ---- file preview and open-in menu ----

class PreviewPresenter {
public:
    virtual ~PreviewPresenter() {}
    // The preview can show the item (a file path or an address).
    virtual bool canPreviewItem(const std::string& item) = 0;
    virtual void present(const std::string& item) = 0;
};

// Previews what its extension list names (by default the kinds the
// platform's preview shows: documents, images, text).
class RecordingPreviewPresenter : public PreviewPresenter {
public:
    RecordingPreviewPresenter();
    bool canPreviewItem(const std::string& item) override;
    void present(const std::string& item) override { presented.push_back(item); }
    std::vector<std::string> extensions;
    std::vector<std::string> asked;
    std::vector<std::string> presented;
};

class DocumentInteraction {
public:
    virtual ~DocumentInteraction() {}
    // The open-in menu for a saved file.
    virtual void presentOpenInMenu(const std::string& path, bool animated) = 0;
};

class RecordingDocumentInteraction : public DocumentInteraction {
public:
    void presentOpenInMenu(const std::string& path, bool /*animated*/) override { menus.push_back(path); }
    std::vector<std::string> menus;
};

// ---- URL loading ----

struct UrlLoadResult {
    std::optional<Response> response;
    std::string data;
    std::optional<Error> error;
    // The server presented the stored certificate (and was trusted for it).
    bool matchedStoredCertificate = false;
};

struct UrlLoadOptions {
    // DER of a certificate to accept as the server's leaf, besides the
    // default verification (system anchors and host name).
    std::string storedCertificate;
    // Completes as soon as the response head is in (no body).
    bool headOnly = false;
};

class UrlLoader {
public:
    virtual ~UrlLoader() {}
    // Completes once, on the main queue, unless cancelled first.
    virtual uint64_t load(const Request& request, const UrlLoadOptions& options,
                          std::function<void(const UrlLoadResult&)> completion) = 0;
    virtual void cancel(uint64_t id) = 0;
    // The cookies of a response's header fields (Set-Cookie) join the
    // store that loads send from.
    virtual void storeCookies(const std::string& url, const HeaderList& headers) = 0;
};

// Loads that the test completes by hand.
class RecordingUrlLoader : public UrlLoader {
public:
    struct Load {
        uint64_t id;
        Request request;
        UrlLoadOptions options;
        std::function<void(const UrlLoadResult&)> completion;
        bool cancelled = false;
        bool done = false;
    };
    uint64_t load(const Request& request, const UrlLoadOptions& options,
                  std::function<void(const UrlLoadResult&)> completion) override;
    void cancel(uint64_t id) override;
    void storeCookies(const std::string& url, const HeaderList& headers) override
    {
        for (auto& h : headers)
            if (strcasecmp(h.first.c_str(), "Set-Cookie") == 0) cookies.push_back(url + " " + h.second);
    }
    // Completes the load (the latest when id is 0).
    void complete(const UrlLoadResult& result, uint64_t id = 0);
    std::vector<Load> loads;
    std::vector<std::string> cookies;
};

}  // namespace webview
