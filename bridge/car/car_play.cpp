/*
 * Models a car display in memory: pictures are checked by decoding them, templates move on and off
 * a navigation stack, and a delegate hears when the visible template changes. Each stack operation
 * first works out which template will be visible afterwards, then hands the change itself to
 * Switch as a lambda, so the order of notifications is kept in one place. A presented template
 * covers the stack, so changes beneath it are silent. CarScreen plays the user: connecting creates
 * the controller, and selecting or pressing acts on whatever template that controller reports as
 * visible.
 */
#include "bridge/car/car_play.h"

#include <png.h>

#include <algorithm>
#include <cstring>

namespace carplay {

// Clearing this turns off both respondsTo answers together; the update methods themselves do not
// check it.
bool updatesAnswered = true;

namespace {

// Larger pictures are refused before any memory is taken for them.
constexpr uint32_t MAX_SIDE = 4096;

}  // namespace

std::shared_ptr<Image> decode_image(const uint8_t* bytes, size_t length)
{
    if (!bytes || length == 0) return nullptr;
    png_image image;
    // libpng's simplified reader needs the struct zeroed and its version set before the first
    // call.
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes, length)) return nullptr;
    // The header alone gives the size, so this bounds the buffer below: 4096 x 4096 RGBA pixels
    // take 67,108,864 bytes, while a side of 4097 is refused.
    if (image.width == 0 || image.height == 0 || image.width > MAX_SIDE || image.height > MAX_SIDE) {
        png_image_free(&image);
        return nullptr;
    }
    // Decoded whole, so that a damaged body is refused too.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return nullptr;
    }
    auto out = std::make_shared<Image>();
    out->width = image.width;
    out->height = image.height;
    return out;
}

// ---- InterfaceController ----

Template* InterfaceController::visibleTemplate() const
{
    if (presentedTemplate) return presentedTemplate.get();
    return templates.empty() ? nullptr : templates.back().get();
}

void InterfaceController::Switch(Template* from, Template* to, bool animated, const std::function<void()>& change)
{
    auto d = delegate.lock();
    // Happens when the stack changes under a presented template: what the screen shows stays the
    // same, so the change runs without notifications.
    if (from == to) {
        change();
        return;
    }
    if (d && from) d->templateWillDisappear(from, animated);
    if (d && to) d->templateWillAppear(to, animated);
    // Kept alive across the change: the stack may hold the last reference.
    std::vector<std::shared_ptr<Template>> keep = templates;
    std::shared_ptr<Template> keepPresented = presentedTemplate;
    change();
    if (d && from) d->templateDidDisappear(from, animated);
    if (d && to) d->templateDidAppear(to, animated);
}

void InterfaceController::setRootTemplate(std::shared_ptr<Template> t, bool animated)
{
    if (!t) return;
    Template* to = presentedTemplate ? presentedTemplate.get() : t.get();
    Switch(visibleTemplate(), to, animated, [&] { templates.assign(1, t); });
}

void InterfaceController::pushTemplate(std::shared_ptr<Template> t, bool animated)
{
    // A template is on the stack at most once, so popToTemplate can find it by its first match.
    if (!t || std::find(templates.begin(), templates.end(), t) != templates.end()) return;
    Template* to = presentedTemplate ? presentedTemplate.get() : t.get();
    Switch(visibleTemplate(), to, animated, [&] { templates.push_back(t); });
}

void InterfaceController::popTemplateAnimated(bool animated)
{
    if (templates.size() < 2) return;
    // With A, B, C on the stack and nothing presented, index 3 - 2 = 1 makes B the next visible
    // template.
    Template* to = presentedTemplate ? presentedTemplate.get() : templates[templates.size() - 2].get();
    Switch(visibleTemplate(), to, animated, [&] { templates.pop_back(); });
}

void InterfaceController::popToRootTemplateAnimated(bool animated)
{
    if (templates.size() < 2) return;
    Template* to = presentedTemplate ? presentedTemplate.get() : templates.front().get();
    Switch(visibleTemplate(), to, animated, [&] { templates.resize(1); });
}

void InterfaceController::popToTemplate(const std::shared_ptr<Template>& t, bool animated)
{
    auto at = std::find(templates.begin(), templates.end(), t);
    // Null, a template not on the stack and the one already on top all leave everything as it is.
    if (!t || at == templates.end() || at + 1 == templates.end()) return;
    // Counts the target itself: going back to A in A, B, C gives 0 + 1 = 1 template kept.
    size_t keep = size_t(at - templates.begin()) + 1;
    Template* to = presentedTemplate ? presentedTemplate.get() : t.get();
    Switch(visibleTemplate(), to, animated, [&] { templates.resize(keep); });
}

void InterfaceController::presentTemplate(std::shared_ptr<Template> t, bool animated)
{
    // One presented template at a time.
    if (!t || presentedTemplate) return;
    Switch(visibleTemplate(), t.get(), animated, [&] { presentedTemplate = t; });
}

void InterfaceController::dismissTemplateAnimated(bool animated)
{
    if (!presentedTemplate) return;
    // Presenting does not require a root, so the stack can be empty here; then only the
    // disappearing pair is sent.
    Template* to = templates.empty() ? nullptr : templates.back().get();
    Switch(presentedTemplate.get(), to, animated, [&] { presentedTemplate.reset(); });
}

// ---- CarScreen ----

void CarScreen::connect()
{
    if (controller) return;
    // Set before the delegate is called, so connected() is already true inside the callback.
    controller = std::make_shared<InterfaceController>();
    scene->didConnectCarInterfaceController(controller, &window);
}

void CarScreen::disconnect()
{
    if (!controller) return;
    // Moving the pointer out makes connected() false during the callback, while the local
    // reference keeps the controller alive until it returns.
    std::shared_ptr<InterfaceController> c = std::move(controller);
    scene->didDisconnectCarInterfaceController(c, &window);
}

bool CarScreen::select(size_t section, size_t item)
{
    if (!controller) return false;
    auto* list = dynamic_cast<ListTemplate*>(controller->visibleTemplate());
    if (!list || section >= list->sections.size() || item >= list->sections[section]->items.size()) return false;
    auto d = list->delegate.lock();
    if (!d) return false;
    std::shared_ptr<ListItem> selected = list->sections[section]->items[item];
    // The completion may run late, so it shares the counter and does not refer to this CarScreen.
    std::shared_ptr<int> count = completions;
    d->didSelectListItem(list, selected.get(), [count] { ++*count; });
    return true;
}

bool CarScreen::press(size_t index)
{
    if (!controller) return false;
    Template* visible = controller->visibleTemplate();
    if (auto* grid = dynamic_cast<GridTemplate*>(visible)) {
        if (index >= grid->gridButtons.size()) return false;
        // The extra reference keeps the button and its running handler alive if that handler
        // replaces the grid's buttons.
        std::shared_ptr<GridButton> b = grid->gridButtons[index];
        if (!b->enabled || !b->handler) return false;
        b->handler(b.get());
        return true;
    }
    if (auto* alert = dynamic_cast<AlertTemplate*>(visible)) {
        if (index >= alert->actions.size()) return false;
        std::shared_ptr<AlertAction> a = alert->actions[index];
        if (!a->handler) return false;
        a->handler(a.get());
        return true;
    }
    return false;
}

}  // namespace carplay
