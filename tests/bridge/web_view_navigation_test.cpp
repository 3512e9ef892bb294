// The pop-up stack of the web view (closing one or two pop-ups, swipes at
// the left edge, the done button) and the toasts' places.
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/webview/web_view_navigation.h"

using namespace webview;

namespace {

// Checks how a stack of pop-up pages closes, through two records: the clicks its delegate counts
// and the transitions the controller notes. The stack tests build a Stack, which wires the
// delegate, loads the controller, pushes the pages and then empties the transitions, so that
// expectations cover only what the test does itself. The toast and query tests need no stack; they
// check frame arithmetic and the parsing of percent-encoded pairs.
class Presenter : public BackButtonDelegate {
public:
    void backButtonClick() override { clicks++; }
    int clicks = 0;
};

struct Stack {
    // Declared before nav, so it is destroyed after nav lets go of the controller that points at
    // it. A copied Stack would share the controller and still report to the first presenter.
    Presenter presenter;
    std::shared_ptr<WebViewNavigationController> nav = std::make_shared<WebViewNavigationController>();
    explicit Stack(int popups)
    {
        nav->backButtonDelegate = &presenter;
        nav->statusBarTextColor = 0x336699;
        nav->viewDidLoad();
        for (int i = 0; i < popups; i++) nav->doPushViewController(std::make_shared<ViewController>(), false);
        nav->transitions.clear();
    }
};

TEST(WebViewNavigation, ClosingTheOnlyPopupDismissesTheStackTwoPopTheTop)
{
    struct Way {
        const char* name;
        std::function<void(WebViewNavigationController&)> close;
    } ways[] = {
        {"done button", [](WebViewNavigationController& n) { n.viewControllers.back()->navigationItem.leftBarButtonItem->action(); }},
        {"swipe", [](WebViewNavigationController& n) { n.swipeBackHandler(true, 10); }},
        {"bar back item", [](WebViewNavigationController& n) { n.navigationBarShouldPopItem(); }},
        {"page closes its window", [](WebViewNavigationController& n) { n.doPopViewController(true); }},
    };
    for (const Way& w : ways) {
        Stack one(1);
        w.close(*one.nav);
        // The last page stays on the stack: the controller only tells its delegate, which is left
        // to take the whole stack away.
        EXPECT_EQ(1, one.presenter.clicks) << w.name;
        EXPECT_EQ(1u, one.nav->viewControllers.size()) << w.name;

        Stack two(2);
        w.close(*two.nav);
        EXPECT_EQ(0, two.presenter.clicks) << w.name;
        EXPECT_EQ(1u, two.nav->viewControllers.size()) << w.name;
        EXPECT_EQ(std::vector<std::string>{"pop 1"}, two.nav->transitions) << w.name;
    }
    // The loop drops the return value, so it is checked here: false when the delegate was told
    // instead, true when a page was popped. The call itself closes, hence a new stack for each
    // check.
    Stack bar(1);
    EXPECT_FALSE(bar.nav->navigationBarShouldPopItem());
    Stack bar2(2);
    EXPECT_TRUE(bar2.nav->navigationBarShouldPopItem());
}

TEST(WebViewNavigation, OnlyARecognisedSwipeFromTheLeftEdgeWithoutARightButtonCloses)
{
    // The edge is 40 wide and excludes its end: 39.9 closes, 40 does not. The last two cases fail
    // one condition each at x = 5, well inside the edge.
    struct Case {
        bool recognized;
        double x;
        bool rightButton;
        int clicks;
    } cases[] = {
        {true, 39, false, 1}, {true, 39.9, false, 1}, {true, 40, false, 0}, {true, 200, false, 0},
        {false, 5, false, 0}, {true, 5, true, 0},
    };
    for (const Case& c : cases) {
        Stack s(1);
        // Added after the push, so the handler has to look at the top page when the swipe comes.
        if (c.rightButton) s.nav->viewControllers.back()->navigationItem.rightBarButtonItem = std::make_shared<BarButton>();
        s.nav->swipeBackHandler(c.recognized, c.x);
        EXPECT_EQ(c.clicks, s.presenter.clicks) << c.x << " " << c.recognized << " " << c.rightButton;
    }
}

TEST(WebViewNavigation, APageWithoutALeftButtonGetsTheDoneButtonInTheTextColour)
{
    Stack s(0);
    auto own = std::make_shared<BarButton>();
    auto withLeft = std::make_shared<ViewController>();
    withLeft->navigationItem.leftBarButtonItem = own;
    s.nav->doPushViewController(withLeft, true);
    s.nav->doPushViewController(std::make_shared<ViewController>(), true);
    EXPECT_EQ(own, withLeft->navigationItem.leftBarButtonItem);
    auto done = s.nav->viewControllers.back()->navigationItem.leftBarButtonItem;
    ASSERT_TRUE(done);
    EXPECT_EQ(0x336699u, done->titleColor);
    EXPECT_EQ((std::vector<std::string>{"push 1", "push 1"}), s.nav->transitions);
}

TEST(WebViewNavigation, ToastsStackSixtyPointsApart)
{
    View parent;
    parent.frame = {0, 0, 320, 500};
    parent.subviews.push_back(std::make_shared<View>());  // not a toast: not counted
    std::vector<std::shared_ptr<ToastView>> toasts;
    // The place follows from the toasts already in the parent: y = 500 - 70 - 60 * count, so the
    // third, with two before it, lands at 310.
    for (const char16_t* t : {u"one", u"two", u"three"}) toasts.push_back(ToastView::showToastInParentView(parent, t, 2, ""));
    const double heights[] = {500 - 70, 500 - 130, 500 - 190};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(heights[i], toasts[i]->frame.y);
        EXPECT_EQ(20, toasts[i]->frame.x);
        EXPECT_EQ(280, toasts[i]->frame.width);
        EXPECT_EQ(50, toasts[i]->frame.height);
    }
    EXPECT_EQ(270, toasts[0]->textLabel->frame.width);
    EXPECT_EQ(40, toasts[0]->textLabel->frame.height);
    EXPECT_EQ("system 13", toasts[0]->font);
    EXPECT_EQ(2, toasts[0]->hideAfter);

    // A hidden toast leaves its parent and its place.
    toasts[2]->hideSelf();
    EXPECT_EQ(0, toasts[2]->alpha);
    // The plain view and two toasts remain, so the next toast again finds two before it and takes
    // y = 310.
    EXPECT_EQ(3u, parent.subviews.size());
    auto again = ToastView::showToastInParentView(parent, u"four", 1, "bold 15");
    EXPECT_EQ(500 - 190, again->frame.y);
    EXPECT_EQ("bold 15", again->font);
}

TEST(WebViewNavigation, ParseUrlQuery)
{
    using Dict = std::map<std::u16string, std::u16string>;
    // Splitting comes before decoding: in c%3D=%3D only the bare "=" divides, giving "c=" and "=".
    // Surrounding quotes go after decoding, while a lone quote character stays. The refused
    // escapes are not hex, cut short, a lone lead byte, an overlong form and a surrogate half.
    struct Case {
        std::optional<std::u16string> query;
        Dict expected;
    } cases[] = {
        {std::nullopt, {}},
        {u"", {}},
        {u"app=users&x=1", {{u"app", u"users"}, {u"x", u"1"}}},
        {u"a=1&a=2", {{u"a", u"1"}}},                                // the first wins
        {u"a&b=1=2&=v&k=", {{u"", u"v"}, {u"k", u""}}},              // exactly two parts only
        {u"n=Jos%C3%A9+M&p=%2B49", {{u"n", u"Jos\u00e9+M"}, {u"p", u"+49"}}},  // "+" stays a plus
        {u"q=%22quoted%22&r=%22&s=\"\"", {{u"q", u"quoted"}, {u"r", u"\""}, {u"s", u""}}},
        {u"e=%F0%9F%98%80", {{u"e", u"\U0001F600"}}},
        // Not valid percent-encoding: skipped, the rest kept.
        {u"bad=%zz&ok=1&cut=%4&lone=%C3&over=%C0%AF&sur=%ED%A0%80&c%3D=%3D", {{u"ok", u"1"}, {u"c=", u"="}}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, parseUrlQuery(c.query)) << (c.query ? std::string(c.query->begin(), c.query->end()) : "nil");
}

}  // namespace
