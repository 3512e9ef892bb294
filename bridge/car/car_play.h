// The car display as this platform layer offers it: templates, list items,
// grid buttons, alert actions, images and the interface controller of one
// connected car screen, which keeps the template stack and the presented
// template and tells its delegate when templates appear and disappear.
// CarScreen is a scripted car screen: tests connect it, select list items,
// press buttons and actions, and disconnect it.
//
// Main thread only; nothing here is animated (the flag is passed on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace carplay {

// A decoded picture; only its size is kept.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
};

// PNG bytes to a picture; null when the bytes do not decode.
std::shared_ptr<Image> decode_image(const uint8_t* bytes, size_t length);

// A light and a dark variant.
struct ImageSet {
    std::shared_ptr<Image> light;
    std::shared_ptr<Image> dark;
};

// Whether update operations that only newer systems have
// (setText, setDetailText, updateTitle, updateGridButtons) are answered.
extern bool updatesAnswered;

struct ListItem {
    ListItem(std::u16string text, std::u16string detailText, std::shared_ptr<Image> image)
        : text(std::move(text)), detailText(std::move(detailText)), image(std::move(image))
    {
    }
    static bool respondsToSetText() { return updatesAnswered; }
    void setText(const std::u16string& t) { text = t; }
    void setDetailText(const std::u16string& t) { detailText = t; }
    std::u16string text;
    std::u16string detailText;
    std::shared_ptr<Image> image;
};

struct ListSection {
    std::vector<std::shared_ptr<ListItem>> items;
    std::u16string header;
    std::u16string sectionIndexTitle;
};

class Template {
public:
    virtual ~Template() {}
    // What the template's owner hangs on it (never owned by the template).
    std::weak_ptr<void> userInfo;
};

class ListTemplate;

class ListTemplateDelegate {
public:
    virtual void didSelectListItem(ListTemplate* t, ListItem* item, std::function<void()> completionHandler) = 0;

protected:
    ~ListTemplateDelegate() {}
};

class ListTemplate : public Template {
public:
    ListTemplate(std::u16string title, std::vector<std::shared_ptr<ListSection>> sections)
        : title(std::move(title)), sections(std::move(sections))
    {
    }
    void updateSections(std::vector<std::shared_ptr<ListSection>> s) { sections = std::move(s); }
    std::u16string title;
    std::vector<std::shared_ptr<ListSection>> sections;
    std::weak_ptr<ListTemplateDelegate> delegate;
};

struct GridButton {
    std::vector<std::u16string> titleVariants;
    std::shared_ptr<Image> image;
    bool enabled = true;
    std::function<void(GridButton*)> handler;
    void setEnabled(bool e) { enabled = e; }
};

class GridTemplate : public Template {
public:
    GridTemplate(std::u16string title, std::vector<std::shared_ptr<GridButton>> buttons)
        : title(std::move(title)), gridButtons(std::move(buttons))
    {
    }
    static bool respondsToUpdates() { return updatesAnswered; }
    void updateTitle(const std::u16string& t) { title = t; }
    void updateGridButtons(std::vector<std::shared_ptr<GridButton>> b) { gridButtons = std::move(b); }
    std::u16string title;
    std::vector<std::shared_ptr<GridButton>> gridButtons;
};

enum class AlertActionStyle { Default, Cancel, Destructive };

struct AlertAction {
    std::u16string title;
    AlertActionStyle style = AlertActionStyle::Default;
    std::function<void(AlertAction*)> handler;
};

class AlertTemplate : public Template {
public:
    AlertTemplate(std::vector<std::u16string> titles, std::vector<std::shared_ptr<AlertAction>> actions)
        : titleVariants(std::move(titles)), actions(std::move(actions))
    {
    }
    std::vector<std::u16string> titleVariants;
    std::vector<std::shared_ptr<AlertAction>> actions;
};

class InterfaceControllerDelegate {
public:
    virtual void templateWillAppear(Template* t, bool animated) = 0;
    virtual void templateDidAppear(Template* t, bool animated) = 0;
    virtual void templateWillDisappear(Template* t, bool animated) = 0;
    virtual void templateDidDisappear(Template* t, bool animated) = 0;

protected:
    ~InterfaceControllerDelegate() {}
};

// The templates of one car screen: a navigation stack and at most one
// presented template over it.
class InterfaceController {
public:
    void setRootTemplate(std::shared_ptr<Template> t, bool animated);
    void pushTemplate(std::shared_ptr<Template> t, bool animated);
    void popTemplateAnimated(bool animated);
    void popToRootTemplateAnimated(bool animated);
    void popToTemplate(const std::shared_ptr<Template>& t, bool animated);
    void presentTemplate(std::shared_ptr<Template> t, bool animated);
    void dismissTemplateAnimated(bool animated);

    // What the screen shows on top: the presented template, else the top of the stack.
    Template* visibleTemplate() const;

    std::vector<std::shared_ptr<Template>> templates;
    std::shared_ptr<Template> presentedTemplate;
    std::weak_ptr<InterfaceControllerDelegate> delegate;

private:
    // From one visible template to another, with the four notifications.
    void Switch(Template* from, Template* to, bool animated, const std::function<void()>& change);
};

struct Window {};

// Who hears of car screens coming and going (the car-display scene delegate).
class SceneDelegate {
public:
    virtual void didConnectCarInterfaceController(const std::shared_ptr<InterfaceController>& controller,
                                                  Window* window) = 0;
    virtual void didDisconnectCarInterfaceController(const std::shared_ptr<InterfaceController>& controller,
                                                     Window* window) = 0;

protected:
    ~SceneDelegate() {}
};

// A scripted car screen.
class CarScreen {
public:
    explicit CarScreen(SceneDelegate* scene) : scene(scene) {}
    void connect();
    void disconnect();
    bool connected() const { return controller != nullptr; }
    // Selects an item of the visible list template; false when there is none
    // at that place. Each called completion counts in completions.
    bool select(size_t section, size_t item);
    // Presses a button of the visible grid template or an action of the
    // visible alert template; false when there is none or it is disabled.
    bool press(size_t index);

    std::shared_ptr<InterfaceController> controller;
    Window window;
    std::shared_ptr<int> completions = std::make_shared<int>(0);

private:
    SceneDelegate* scene;
};

}  // namespace carplay
