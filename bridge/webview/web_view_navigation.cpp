/*
 * Models the web view's navigation stack, reads address queries and places toasts. Pushes and pops
 * change viewControllers and append an entry to transitions, while a request to leave the last
 * controller goes to backButtonDelegate instead. Query parsing stands apart from the views: it
 * splits the text first and decodes each part afterwards. A toast is owned by its parent's
 * subviews and leaves by removing itself from them.
 */
#include "bridge/webview/web_view_navigation.h"

#include <algorithm>

namespace webview {

// Matches by address among direct children only. Dropping the entry may destroy the view, so a
// caller must not count on v afterwards.
void View::removeSubview(const View* v)
{
    subviews.erase(std::remove_if(subviews.begin(), subviews.end(),
                                  [v](const std::shared_ptr<View>& s) { return s.get() == v; }),
                   subviews.end());
}

// ---- WebViewNavigationController ----

void WebViewNavigationController::viewDidLoad()
{
    // The closures hold weak references, so keeping one does not keep the controller alive; once
    // it is gone they do nothing. shared_from_this() needs the controller to be owned by a
    // shared_ptr already.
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
    // Must come before the push, which moves the pointer away.
    willShowViewController(controller.get());
    viewControllers.push_back(std::move(controller));
    transitions.push_back(std::string("push ") + (animated ? "1" : "0"));
}

void WebViewNavigationController::doPopViewController_(bool animated)
{
    // The last controller is not popped: the delegate decides what leaving it means.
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
    // Only touches starting left of 40 count; the negated comparison also turns away NaN.
    if (!recognized || !(firstTouchX < 40) || viewControllers.empty()) return;
    // A controller with a right bar button does not react to the swipe.
    if (viewControllers.back()->navigationItem.rightBarButtonItem) return;
    cancelClicked();
}

// False keeps the bar from popping its item. Unlike doPopViewController_, an empty stack also
// reaches the delegate here.
bool WebViewNavigationController::navigationBarShouldPopItem()
{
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
    // A left button set by the controller itself is kept, and showing it again adds no second one.
    if (controller->navigationItem.leftBarButtonItem) return;
    auto done = std::make_shared<BarButton>();
    done->title = u"Done";
    done->titleColor = statusBarTextColor;
    // A strong reference would form a cycle: this object owns the controller, which owns the
    // button and its action.
    std::weak_ptr<WebViewNavigationController> weak = shared_from_this();
    done->action = [weak] {
        if (auto self = weak.lock()) self->cancelClicked();
    };
    controller->navigationItem.leftBarButtonItem = done;
}

// ---- parseUrlQuery ----

namespace {

int hexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Percent-decoding: the escapes give UTF-8 bytes, which must form whole,
// shortest-form characters; other text is taken as it stands.
std::optional<std::u16string> percentDecode(const std::u16string& in)
{
    std::u16string out;
    size_t i = 0;
    while (i < in.size()) {
        if (in[i] != u'%') {
            out += in[i++];
            continue;
        }
        // Collect one UTF-8 sequence of escapes.
        auto byteAt = [&](size_t at) -> int {
            // An escape needs three units, so a cut-off "%4" at the end is refused.
            if (at + 2 >= in.size() || in[at] != u'%') return -1;
            int h = hexValue(in[at + 1]), l = hexValue(in[at + 2]);
            return h < 0 || l < 0 ? -1 : h * 16 + l;
        };
        int b0 = byteAt(i);
        if (b0 < 0) return std::nullopt;
        // The lead byte tells how many bytes follow: 0xE2 means two. A stray continuation byte
        // such as 0x80 is refused.
        int extra = b0 < 0x80 ? 0 : (b0 & 0xe0) == 0xc0 ? 1 : (b0 & 0xf0) == 0xe0 ? 2 : (b0 & 0xf8) == 0xf0 ? 3 : -1;
        if (extra < 0) return std::nullopt;
        // The mask keeps the lead byte's payload. For "%E2%82%AC" it leaves 2, and the two
        // following bytes make that 0x82 and then U+20AC.
        uint32_t cp = extra == 0 ? uint32_t(b0) : uint32_t(b0 & (0x3f >> extra));
        i += 3;
        for (int k = 0; k < extra; k++, i += 3) {
            int b = byteAt(i);
            if (b < 0 || (b & 0xc0) != 0x80) return std::nullopt;
            cp = (cp << 6) | uint32_t(b & 0x3f);
        }
        // Smallest code point allowed per length: "%C0%AF" would give 0x2F in two bytes, below
        // 0x80, and is refused.
        static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
            cp -= 0x10000;
            out += char16_t(0xd800 + (cp >> 10));
            out += char16_t(0xdc00 + (cp & 0x3ff));
        }
        else {
            out += char16_t(cp);
        }
    }
    return out;
}

}  // namespace

// "a=1&b&c=2=3&a=4" gives only a=1: "b" has no "=", "c=2=3" has two, and the second "a" comes too
// late. Splitting precedes decoding, so "%26" and "%3D" can stand inside a value.
std::map<std::u16string, std::u16string> parseUrlQuery(const std::optional<std::u16string>& query)
{
    std::map<std::u16string, std::u16string> out;
    if (!query) return out;
    size_t start = 0;
    while (start <= query->size()) {
        size_t end = query->find(u'&', start);
        if (end == std::u16string::npos) end = query->size();
        std::u16string piece = query->substr(start, end - start);
        start = end + 1;
        size_t eq = piece.find(u'=');
        if (eq == std::u16string::npos || piece.find(u'=', eq + 1) != std::u16string::npos) continue;
        auto key = percentDecode(piece.substr(0, eq));
        auto value = percentDecode(piece.substr(eq + 1));
        // A bad escape costs only its own pair, not the whole query.
        if (!key || !value) continue;
        if (value->size() > 1 && value->front() == u'"' && value->back() == u'"') *value = value->substr(1, value->size() - 2);
        out.emplace(*key, *value);  // the first occurrence wins
    }
    return out;
}

// ---- ToastView ----

std::shared_ptr<ToastView> ToastView::showToastInParentView(View& parent, const std::u16string& text, double duration,
                                                            const std::string& font)
{
    // Counts the toasts already there, before the new one joins. In a parent 800 high the first
    // toast sits at y 730 and the second at 670.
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
    // A plain pointer, as the parent already owns the toast; the parent must still exist when
    // hideSelf() runs.
    toast->parent = &parent;
    toast->alpha = toast->textLabel->alpha = 0.9;
    parent.subviews.push_back(toast);
    return toast;
}

void ToastView::hideSelf()
{
    alpha = 0;
    if (textLabel) textLabel->alpha = 0;
    // The pointer is copied and cleared first, because the removal may destroy this object. A
    // second call finds no parent and removes nothing.
    View* p = parent;
    parent = nullptr;
    if (p) p->removeSubview(this);  // may be the last reference
}

}  // namespace webview
