// The application delegate's services around the web view and the user:
// toasts, mailing the logs (the desktop's mail program through xdg-email),
// the add-contact sheet, loading the start page once both the web server and
// the user interface are up, the start of a certificate repair, keeping the
// page's script engine awake while an unclaimed call rings in the
// background, and screen sharing by snapshots of the web view (a desktop has
// no broadcast picker: a loop posts a frame ten times a second while the
// core captures).
//
// Main loop only. The delegate owns one and forwards its methods here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/iomux.h"

struct PhoneIosState;

namespace webview {
class WebView;
}

// A snapshot of the web view: 32-bit pixels, rows of bytesPerRow bytes.
struct WebViewSnapshot {
    int width = 0, height = 0, bytesPerRow = 0;
    std::vector<uint8_t> pixels;
};

// The person the add-contact sheet shows (not yet in the address book).
struct UnknownPerson {
    std::string firstName, lastName;
    // The only phone number, labelled work; empty for none.
    std::string workPhone;
};

// Shell-to-core call 35, the screen capture frame.
struct ScreenCaptureFrame {
    uint32_t timestamp = 0;  // 90 kHz units from the time of day
    int offset = 0;
    int length = 0;          // height * bytesPerRow
    const uint8_t* pixels = nullptr;
    int width = 0, height = 0, bytesPerRow = 0;
    int format = 2;
};

// What the services need of the delegate and the platform.
class UDelegateWebServices {
public:
    // The root controller's web view; null before the window exists.
    virtual webview::WebView* WebServicesRootWebView() = 0;
    // The application's state is active.
    virtual bool WebServicesApplicationActive() = 0;
    // A toast view over the root view (font of text category 3).
    virtual void WebServicesShowToastView(const std::string& text, double duration) = 0;
    // The delegate's updateProximitySensor block.
    virtual void WebServicesUpdateProximitySensor() = 0;
    // Asks the root web view for a snapshot; done runs later on the main
    // loop, with null when none could be taken. False when the web view
    // takes no snapshots.
    virtual bool WebServicesTakeSnapshot(std::function<void(const WebViewSnapshot*)> done) = 0;
    // The platform's sheet for a person not yet in the address book, with
    // adding allowed.
    virtual void WebServicesPresentUnknownPerson(const UnknownPerson& person) = 0;
    // A named event to the core.
    virtual void WebServicesPostEvent(const std::string& name, const std::string& value) = 0;

protected:
    ~UDelegateWebServices() {}
};

class DelegateWebServices final : public IChildHandler {
public:
    // documents: the folder of config.json, trace* and crash*.
    DelegateWebServices(PhoneIosState& state, UDelegateWebServices* user, std::string documents);
    ~DelegateWebServices();
    DelegateWebServices(const DelegateWebServices&) = delete;
    DelegateWebServices& operator=(const DelegateWebServices&) = delete;

    // Toasts.
    void formsShowToast(const std::string& text);
    void showToast_(const std::string& text) { formsShowToast(text); }
    void formsToastGone();

    // Mails the logs; the result comes as a toast when the mail program ends.
    void email_logs();
    enum class MailResult { Cancelled, Saved, Sent, Failed };
    void mailComposeControllerDidFinish(MailResult result, const std::string& error);

    // The add-contact sheet; the name wins over the H.323 name.
    void add_contact(const std::string* name, const std::string* h323, const std::string* e164);

    void on_webserver_started();
    void startFixCert_();

    // Keeps the script engine awake while an unclaimed call rings with the
    // application not active.
    void keepWkWebViewActive();

    void formsStartScreenCapture();
    void formsStopScreenCapture();
    void screen_capture_runnable();
    void onScreenCapture(const WebViewSnapshot& image);
    // "FORMS/SCREEN-CAPTURE-RUNNING" from the core.
    void screenCaptureRunningChanged(bool running);

    // Posts call 35; by default through the state's event writer.
    std::function<void(const ScreenCaptureFrame&)> postFrame;
    // The mail program (found on PATH).
    std::string mailProgram = "xdg-email";
    // The subject and build identifier of the mailed logs.
    static constexpr const char* kBuild = "1611009";

    void OnChildExit(int pid, int termSignal, int exitCode, bool crashed) override;

    // The config.json text with both secrets ("pushPassword" and the
    // stored "SignalingServicePwd") shown as "***"; false when the text is
    // no JSON object (the secrets could not be told apart).
    static bool MaskConfig(const std::string& text, std::string* out);

private:
    struct Callback final : UTimer {
        std::function<void()> fn;
        void TimerOnTimeout(ITimer*) override { fn(); }
    };
    void log(const char* fmt, ...);

    PhoneIosState& state;
    UDelegateWebServices* user;
    std::string documents;
    IIoMux* iomux;
    pid_t mailPid = -1;
    bool childHandler = false;
    // One timer per pending toast clear: earlier clears are not cancelled.
    std::vector<std::unique_ptr<Callback>> toastUsers;
    std::vector<std::unique_ptr<ITimer>> toastTimers;
    Callback keepAliveUser, captureUser;
    ITimer keepAliveTimer, captureTimer;
};
