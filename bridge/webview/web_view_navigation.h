// Two small view-layer classes of the web view: the navigation stack in
// which a page's pop-up windows are shown and closed, and the toast, the
// short message strip at the bottom of a view. Views are plain records here:
// frames, alpha, subviews and button titles are kept for whoever shows them.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace webview {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

enum class LayoutAttribute { Top, Bottom, Leading, Trailing };

// item.attribute = toItem.toAttribute * multiplier + constant. Items are
// views of this layer or of the platform (a web view), by address.
struct LayoutConstraint {
    const void* item = nullptr;
    LayoutAttribute attribute = LayoutAttribute::Top;
    const void* toItem = nullptr;
    LayoutAttribute toAttribute = LayoutAttribute::Top;
    double multiplier = 1;
    double constant = 0;
    bool active = true;
};

class View {
public:
    virtual ~View() {}
    Rect frame;
    double alpha = 1;
    std::vector<std::shared_ptr<View>> subviews;
    void removeSubview(const View* v);
    // Platform views shown inside this one (web views), by address.
    std::vector<const void*> platformSubviews;
    // Constraints this view holds for its subviews.
    std::vector<LayoutConstraint> constraints;
};

struct BarButton {
    std::u16string title;
    uint32_t titleColor = 0;
    std::function<void()> action;
};

struct NavigationItem {
    std::u16string title;
    std::shared_ptr<BarButton> leftBarButtonItem;
    std::shared_ptr<BarButton> rightBarButtonItem;
};

class ViewController {
public:
    virtual ~ViewController() {}
    NavigationItem navigationItem;
};

class BackButtonDelegate {
public:
    virtual void backButtonClick() = 0;

protected:
    ~BackButtonDelegate() {}
};

// The stack of a page's pop-up windows.
class WebViewNavigationController : public std::enable_shared_from_this<WebViewNavigationController> {
public:
    // Sets the two blocks (holding this controller weakly).
    void viewDidLoad();

    void doPushViewController_(std::shared_ptr<ViewController> controller, bool animated);
    // With one controller left the whole stack goes (backButtonClick);
    // otherwise the top one is popped.
    void doPopViewController_(bool animated);
    void cancelClicked() { doPopViewController_(true); }
    // A right swipe: acts only when recognised, starting less than 40 points
    // from the left edge, on a page without a right button.
    void swipeBackHandler(bool recognized, double firstTouchX);
    // The bar's back item: refused when one controller is left.
    bool navigationBarShouldPopItem();
    // Before a controller is shown: a done button where it has no left button.
    void willShowViewController(ViewController* controller);

    BackButtonDelegate* backButtonDelegate = nullptr;  // weak: the presenting controller
    std::function<void(std::shared_ptr<ViewController>, bool)> doPushViewController;
    std::function<void(bool)> doPopViewController;
    bool statusBarHidden = false;
    int64_t statusBarStyle = 0;
    uint32_t statusBarColor = 0;
    uint32_t statusBarTextColor = 0;

    std::vector<std::shared_ptr<ViewController>> viewControllers;
    // The animation flag of every push and pop, in order ("push 1", "pop 0").
    std::vector<std::string> transitions;
};

// A URL's query as a dictionary: pieces split at "&", each at "=" into
// exactly two parts, both percent-decoded (UTF-8); the first occurrence of a
// key wins; a value of two characters or more in double quotes loses them.
// Pieces that do not decode are skipped.
std::map<std::u16string, std::u16string> parseUrlQuery(const std::optional<std::u16string>& query);

class ToastView : public View {
public:
    // Adds a toast above the toasts already in parent; hideAfter is the
    // duration after which hideSelf is due (the caller's clock runs it).
    static std::shared_ptr<ToastView> showToastInParentView(View& parent, const std::u16string& text,
                                                            double duration, const std::string& font);
    // Fades out and leaves the parent.
    void hideSelf();

    std::u16string text;
    std::shared_ptr<View> textLabel;
    std::string font;
    double hideAfter = 0;
    View* parent = nullptr;
};

}  // namespace webview
