/*
 * Models a navigation stack and toast messages as plain data: pushes and pops change a vector of
 * controllers, and each one that happens adds a line to transitions. viewDidLoad must run before
 * the two callbacks it sets can be used. The last controller is not popped; a back request there
 * goes to backButtonDelegate instead. Toasts are subviews of their parent and take themselves out
 * again.
 */
#include "client/ios/web_view_navigation.h"

#include <algorithm>

namespace webview {

void View::removeSubview(const View* v)
{
    // Matches by address. Erasing may destroy the view, so v may dangle afterwards.
    subviews.erase(std::remove_if(subviews.begin(), subviews.end(),
                                  [v](const std::shared_ptr<View>& s) { return s.get() == v; }),
                   subviews.end());
}

// ---- WebViewNavigationController ----

void WebViewNavigationController::viewDidLoad()
{
    // The closures are stored in this same object, so a strong capture would keep it alive
    // forever. shared_from_this needs a shared_ptr to own the controller already.
    std::weak_ptr<WebViewNavigationController> weak = shared_from_this();
    doPushViewController = [weak](std::shared_ptr<ViewController> c, bool animated) {
        if (auto self = weak.lock()) self->doPushViewController_(std::move(c), animated);
    };
    doPopViewController = [weak](bool animated) {
        if (auto self = weak.lock()) self->doPopViewController_(animated);
    };
}

void WebViewNavigationController::doPushViewController_(std::shared_ptr<ViewController> controller, bool animated)
{
    if (!controller) return;
    // Must precede the push, which moves the pointer away and leaves controller empty.
    willShowViewController(controller.get());
    viewControllers.push_back(std::move(controller));
    transitions.push_back(std::string("push ") + (animated ? "1" : "0"));
}

void WebViewNavigationController::doPopViewController_(bool animated)
{
    if (viewControllers.size() == 1) {
        if (backButtonDelegate) backButtonDelegate->backButtonClick();
        return;
    }
    if (viewControllers.empty()) return;
    viewControllers.pop_back();
    transitions.push_back(std::string("pop ") + (animated ? "1" : "0"));
}

void WebViewNavigationController::swipeBackHandler(bool recognized, double firstTouchX)
{
    // Only touches starting left of 40 count: 39.5 passes, 40 does not.
    if (!recognized || !(firstTouchX < 40) || viewControllers.empty()) return;
    if (viewControllers.back()->navigationItem.rightBarButtonItem) return;
    cancelClicked();
}

bool WebViewNavigationController::navigationBarShouldPopItem()
{
    // An empty stack also reaches the delegate here, whereas doPopViewController_ ignores it.
    if (viewControllers.size() <= 1) {
        if (backButtonDelegate) backButtonDelegate->backButtonClick();
        return false;
    }
    viewControllers.pop_back();
    transitions.push_back("pop 1");
    return true;
}

void WebViewNavigationController::willShowViewController(ViewController* controller)
{
    // A controller that brings its own left button keeps it, and one pushed again keeps its
    // earlier Done.
    if (controller->navigationItem.leftBarButtonItem) return;
    auto done = std::make_shared<BarButton>();
    done->title = u"Done";
    done->titleColor = statusBarTextColor;
    std::weak_ptr<WebViewNavigationController> weak = shared_from_this();
    done->action = [weak] {
        if (auto self = weak.lock()) self->cancelClicked();
    };
    controller->navigationItem.leftBarButtonItem = done;
}

// ---- ToastView ----

std::shared_ptr<ToastView> ToastView::showToastInParentView(View& parent, const std::u16string& text, double duration,
                                                            const std::string& font)
{
    // Counts toasts still attached. In a parent 800 high the first sits at y 730, the second at
    // 670.
    double n = 0;
    for (auto& v : parent.subviews)
        if (dynamic_cast<ToastView*>(v.get())) n++;
    auto toast = std::make_shared<ToastView>();
    // Every visible toast pushes the next one 60 points higher.
    toast->frame = {parent.frame.x + 20, parent.frame.height - (n * 50 + 70 + n * 10), parent.frame.width - 40, 50};
    toast->textLabel = std::make_shared<View>();
    toast->textLabel->frame = {5, 5, toast->frame.width - 10, toast->frame.height - 10};
    toast->subviews.push_back(toast->textLabel);
    toast->text = text;
    toast->font = font.empty() ? "system 13" : font;
    toast->hideAfter = duration;
    toast->parent = &parent;
    toast->alpha = toast->textLabel->alpha = 0.9;
    parent.subviews.push_back(toast);
    return toast;
}

void ToastView::hideSelf()
{
    alpha = 0;
    if (textLabel) textLabel->alpha = 0;
    // The parent is copied and cleared first because no member may be touched after the removal; a
    // second call then finds null and removes nothing.
    View* p = parent;
    parent = nullptr;
    if (p) p->removeSubview(this);  // may be the last reference
}

}  // namespace webview
