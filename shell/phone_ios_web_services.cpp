// The delegate's web view services: toasts over the window's view, the
// start of a certificate repair in the window's web view, the call errors
// the call screen reports, and screen sharing by snapshots of the web view.
// The services themselves are DelegateWebServices; this file gives them the
// delegate's window, application state and bridge.
#include "shell/phone_ios_delegate.h"

#include "bridge/ios_data.h"
#include "bridge/ios_tables.h"
#include "bridge/webview/web_view_navigation.h"

namespace {

class WebServicesPlatform final : public UDelegateWebServices {
public:
    WebServicesPlatform(PhoneIosDelegate& delegate, IosApplication* app) : delegate(delegate), app(app) { }

    webview::WebView* WebServicesRootWebView() override
    {
        return delegate.rootController ? delegate.rootController->webView.get() : nullptr;
    }
    bool WebServicesApplicationActive() override { return app->applicationState == IosApplicationState::Active; }
    void WebServicesShowToastView(const std::string& text, double duration) override
    {
        if (!delegate.rootController) return;
        std::shared_ptr<webview::ToastView> toast = webview::ToastView::showToastInParentView(
            delegate.rootController->view, ios_utf16(text.c_str()), duration, std::string());
        // The view holds the toast until it hides itself.
        std::weak_ptr<webview::ToastView> shown = toast;
        app->after("toast " + std::to_string(++toasts), unsigned(duration * 1000), [shown] {
            if (std::shared_ptr<webview::ToastView> t = shown.lock()) t->hideSelf();
        });
    }
    void WebServicesUpdateProximitySensor() override
    {
        if (delegate.blocks.updateProximitySensor) delegate.blocks.updateProximitySensor();
    }
    bool WebServicesTakeSnapshot(std::function<void(const WebViewSnapshot*)> done) override
    {
        return delegate.takeSnapshot && delegate.takeSnapshot(std::move(done));
    }
    void WebServicesPresentUnknownPerson(const UnknownPerson& person) override
    {
        delegate.unknownPersonSheets.push_back(person);
    }
    void WebServicesPostEvent(const std::string& name, const std::string& value) override
    {
        delegate.postNamedEvent(ios_utf16(name.c_str()).c_str(), ios_utf16(value.c_str()));
    }

private:
    PhoneIosDelegate& delegate;
    IosApplication* app;
    uint64_t toasts = 0;
};

}  // namespace

void PhoneIosDelegate::wireWebServices()
{
    webServicesPlatform = std::make_shared<WebServicesPlatform>(*this, app);
    webServicesModule.reset(new DelegateWebServices(state, webServicesPlatform.get(), app->documentsPath()));
}

void PhoneIosDelegate::showToast_(const std::string& text)
{
    if (webServicesModule) webServicesModule->showToast_(text);
}

void PhoneIosDelegate::startFixCert_()
{
    if (webServicesModule) webServicesModule->startFixCert_();
}

void PhoneIosDelegate::forms_event_call_error_(const std::string& callId, int error)
{
    if (writer) writer->enqueue(IOS_EVENT_CX_CALL_ERROR, { ios_utf16(callId.c_str()), error });
}

void PhoneIosDelegate::formsStartScreenCapture()
{
    // No broadcast picker on this platform: sharing needs a web view that
    // takes snapshots, else nothing starts.
    if (!webServicesModule || !takeSnapshot || !webServicesPlatform->WebServicesRootWebView()) return;
    webServicesModule->formsStartScreenCapture();
}

void PhoneIosDelegate::formsStopScreenCapture()
{
    if (webServicesModule) webServicesModule->formsStopScreenCapture();
}
