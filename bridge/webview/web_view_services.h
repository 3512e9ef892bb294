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

#include "bridge/webview/web_view.h"
#include "bridge/webview/web_view_navigation.h"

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
    // The plain form.
    virtual void openURL(const std::string& url) = 0;
    // Whether the platform has the form with options and a completion.
    virtual bool offersOptionsForm() const { return false; }
    virtual void openURL(const std::string& url, const std::map<std::string, std::string>& /*options*/,
                         std::function<void(bool success)> /*completion*/)
    {
        openURL(url);
    }
};

// Records the addresses and the form each came in ("plain", or "options"
// with the options given and whether a completion came along).
class RecordingUrlOpener : public UrlOpener {
public:
    void openURL(const std::string& url) override
    {
        opened.push_back(url);
        forms.push_back("plain");
    }
    bool offersOptionsForm() const override { return optionsForm; }
    void openURL(const std::string& url, const std::map<std::string, std::string>& options,
                 std::function<void(bool)> completion) override
    {
        opened.push_back(url);
        forms.push_back(std::string("options ") + std::to_string(options.size()) + (completion ? " completion" : ""));
        if (completion) completion(true);
    }
    bool optionsForm = true;
    std::vector<std::string> opened;
    std::vector<std::string> forms;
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

enum class PreviewItemEditingMode { Disabled, UpdateContents, CreateCopy };

// What the preview asks of the controller that presents it.
class PreviewDataSource {
public:
    virtual long numberOfPreviewItems() = 0;
    virtual std::string previewItemAtIndex(long index) = 0;
    // Links in the previewed item may be opened.
    virtual bool shouldOpenURL(const std::string& url) = 0;
    virtual PreviewItemEditingMode editingModeForPreviewItem(const std::string& item) = 0;
    // The view the preview zooms out of and back into.
    virtual WebView* transitionViewForPreviewItem(const std::string& item) = 0;

protected:
    ~PreviewDataSource() {}
};

class PreviewPresenter {
public:
    virtual ~PreviewPresenter() {}
    // The preview can show the item (a file path or an address).
    virtual bool canPreviewItem(const std::string& item) = 0;
    // Shows the preview with its data source and delegate (held weakly).
    virtual void present(const std::string& item, PreviewDataSource* source) = 0;
};

// Previews what its extension list names (by default the kinds the
// platform's preview shows: documents, images, text).
class RecordingPreviewPresenter : public PreviewPresenter {
public:
    RecordingPreviewPresenter();
    bool canPreviewItem(const std::string& item) override;
    void present(const std::string& item, PreviewDataSource* source) override
    {
        presented.push_back(item);
        this->source = source;
    }
    std::vector<std::string> extensions;
    std::vector<std::string> asked;
    std::vector<std::string> presented;
    PreviewDataSource* source = nullptr;   // of the latest preview
};

// What the open-in menu asks of the controller that shows it.
class DocumentInteractionDelegate {
public:
    // The controller a preview out of the menu is presented from.
    virtual ViewController* documentInteractionControllerViewControllerForPreview() = 0;

protected:
    ~DocumentInteractionDelegate() {}
};

class DocumentInteraction {
public:
    virtual ~DocumentInteraction() {}
    // The open-in menu for a saved file (delegate held weakly).
    virtual void presentOpenInMenu(const std::string& path, bool animated, DocumentInteractionDelegate* delegate) = 0;
};

class RecordingDocumentInteraction : public DocumentInteraction {
public:
    void presentOpenInMenu(const std::string& path, bool /*animated*/, DocumentInteractionDelegate* d) override
    {
        menus.push_back(path);
        delegate = d;
    }
    std::vector<std::string> menus;
    DocumentInteractionDelegate* delegate = nullptr;   // of the latest menu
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
