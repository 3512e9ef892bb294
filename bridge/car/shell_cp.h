// The shell's side of the car display: one twin for every car-display object
// of the core, built as the core's calls 50-82 arrive, the platform objects
// each twin builds, and the car screens' callbacks turned into calls 40-49
// towards the core. FormsCP is the bridge object (id 1) that the core's
// creating calls are addressed to; it is also the car-display scene
// delegate.
//
// Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/ios_forms.h"
#include "bridge/car/car_play.h"

namespace shell_cp {

class FormsCP;

class FormsCPObject : public IOSFormsObject, public std::enable_shared_from_this<FormsCPObject> {
public:
    // Registered under the core's id.
    FormsCPObject(int id, FormsCP* cp);
    // A new negative id of the shell's own.
    explicit FormsCPObject(FormsCP* cp);

    const IosAsyncMethod* ios_async_methods() const override;
    // Call 50.
    void forms_destroy_object(IosAsyncReader* r);

    FormsCP* cp;  // not owned: outlives its twins
};

class FormsCPImageSet : public FormsCPObject {
public:
    using FormsCPObject::FormsCPObject;
    // What list items and grid buttons show: the plain image, or the light
    // image of a set.
    std::shared_ptr<carplay::Image> shown() const { return imageSet ? imageSet->light : image; }

    std::shared_ptr<carplay::Image> image;       // without dark bytes
    std::shared_ptr<carplay::ImageSet> imageSet;  // with dark bytes
};

class FormsCPCompletion : public FormsCPObject {
public:
    FormsCPCompletion(FormsCP* cp, std::function<void()> handler);
    const IosAsyncMethod* ios_async_methods() const override;
    std::function<void()> completionHandler;
};

class FormsCPTemplate : public FormsCPObject {
public:
    using FormsCPObject::FormsCPObject;
    std::shared_ptr<carplay::Template> templ;
};

class FormsCPListItem : public FormsCPObject {
public:
    using FormsCPObject::FormsCPObject;
    const IosAsyncMethod* ios_async_methods() const override;
    std::shared_ptr<carplay::ListItem> item;
};

class FormsCPListSection : public FormsCPObject {
public:
    using FormsCPObject::FormsCPObject;
    std::vector<std::shared_ptr<FormsCPListItem>> items;
    std::shared_ptr<carplay::ListSection> section;
};

class FormsCPListTemplate : public FormsCPTemplate, public carplay::ListTemplateDelegate {
public:
    using FormsCPTemplate::FormsCPTemplate;
    const IosAsyncMethod* ios_async_methods() const override;
    void didSelectListItem(carplay::ListTemplate* t, carplay::ListItem* item,
                           std::function<void()> completionHandler) override;

    std::vector<std::shared_ptr<FormsCPListSection>> sections;
    std::vector<std::shared_ptr<FormsCPListSection>> addedSections;
};

class FormsCPGridButton : public FormsCPObject {
public:
    using FormsCPObject::FormsCPObject;
    const IosAsyncMethod* ios_async_methods() const override;
    std::shared_ptr<carplay::GridButton> gridButton;
};

class FormsCPGridTemplate : public FormsCPTemplate {
public:
    using FormsCPTemplate::FormsCPTemplate;
    const IosAsyncMethod* ios_async_methods() const override;
    std::vector<std::shared_ptr<FormsCPGridButton>> addedGridButtons;
};

class FormsCPAlertAction : public FormsCPObject {
public:
    using FormsCPObject::FormsCPObject;
    std::shared_ptr<carplay::AlertAction> action;
};

class FormsCPAlertTemplate : public FormsCPTemplate {
public:
    using FormsCPTemplate::FormsCPTemplate;
};

class FormsCPInterfaceController : public FormsCPObject, public carplay::InterfaceControllerDelegate {
public:
    FormsCPInterfaceController(FormsCP* cp, std::shared_ptr<carplay::InterfaceController> controller);
    const IosAsyncMethod* ios_async_methods() const override;
    void templateWillAppear(carplay::Template* t, bool animated) override;
    void templateDidAppear(carplay::Template* t, bool animated) override;
    void templateWillDisappear(carplay::Template* t, bool animated) override;
    void templateDidDisappear(carplay::Template* t, bool animated) override;

    std::shared_ptr<carplay::InterfaceController> interfaceController;

private:
    void Appearance(unsigned call, carplay::Template* t, bool animated);
};

class FormsCP : public IOSFormsObject, public carplay::SceneDelegate {
public:
    // Registered under the fixed id 1, the id of the core's bridge object.
    explicit FormsCP(IOSForms* forms);
    ~FormsCP() override;

    const IosAsyncMethod* ios_async_methods() const override;

    // The core created its bridge (call 52).
    void formsCPCreate();
    void didConnectCarInterfaceController(const std::shared_ptr<carplay::InterfaceController>& controller,
                                          carplay::Window* window) override;
    void didDisconnectCarInterfaceController(const std::shared_ptr<carplay::InterfaceController>& controller,
                                             carplay::Window* window) override;

    bool created = false;
    // Stable positions; a disconnected screen leaves an empty entry.
    std::vector<std::shared_ptr<FormsCPInterfaceController>> connectedInterfaceControllers;
    std::vector<std::shared_ptr<FormsCPListItem>> addedListItems;
    std::vector<std::shared_ptr<FormsCPListSection>> addedListSections;
    std::vector<std::u16string> addedTitleVariants;
    std::vector<std::shared_ptr<FormsCPGridButton>> addedGridButtons;
    std::vector<std::shared_ptr<FormsCPAlertAction>> addedAlertActions;

    // ---- for the twins ----
    // The twin of an id of that class; null (logged) when there is none.
    template <class T>
    std::shared_ptr<T> find(int id) const
    {
        auto* o = dynamic_cast<FormsCPObject*>(id < 0 ? forms()->id_obj(id) : forms()->get_id_obj(id));
        auto* t = dynamic_cast<T*>(o);
        if (!t) {
            Missing(id);
            return nullptr;
        }
        return std::static_pointer_cast<T>(o->shared_from_this());
    }
    // The twins the bridge names are held here until the core drops them.
    template <class T>
    std::shared_ptr<T> keep(std::shared_ptr<T> twin)
    {
        held[twin.get()] = twin;
        return twin;
    }
    void drop(const FormsCPObject* twin) { held.erase(twin); }
    void post(unsigned index, std::initializer_list<IosEventArg> args);
    void trc(const std::u16string& line);
    size_t heldCount() const { return held.size(); }

private:
    void Missing(int id) const;
    std::map<const FormsCPObject*, std::shared_ptr<FormsCPObject>> held;
};

}  // namespace shell_cp
