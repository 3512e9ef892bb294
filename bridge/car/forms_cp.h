// The core's model of the car display's templates. Every object here has a
// twin in the shell: constructing one posts the calls that build the twin,
// destroying it posts the call that drops it, and the interface controller's
// operations post the navigation calls. The shell's car-display events come
// back as calls 40-49 towards the core and reach the user interfaces below.
// Core thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/btree.h"

class async_forms;
class ios_async;

namespace cp {

class CPTemplate;
class CPListTemplate;
class CPListItem;
class CPGridButton;
class CPAlertAction;
class CPInterfaceController;
class CPCompletion;

class CPApplicationDelegate {
public:
    virtual void CarPlayDidConnect(CPInterfaceController* controller) = 0;
    virtual void CarPlayDidDisconnect(CPInterfaceController* controller) = 0;

protected:
    ~CPApplicationDelegate() {}
};

class CPInterfaceControllerDelegate {
public:
    virtual void TemplateWillAppear(CPTemplate* t, bool animated) = 0;
    virtual void TemplateDidAppear(CPTemplate* t, bool animated) = 0;
    virtual void TemplateWillDisappear(CPTemplate* t, bool animated) = 0;
    virtual void TemplateDidDisappear(CPTemplate* t, bool animated) = 0;

protected:
    ~CPInterfaceControllerDelegate() {}
};

class CPListTemplateDelegate {
public:
    virtual void ListItemSelected(CPListTemplate* t, CPListItem* item, CPCompletion* completion) = 0;

protected:
    ~CPListTemplateDelegate() {}
};

class CPGridButtonHandler {
public:
    virtual void GridButtonPressed(CPGridButton* button) = 0;

protected:
    ~CPGridButtonHandler() {}
};

class CPAlertActionHandler {
public:
    virtual void AlertActionPressed(CPAlertAction* action) = 0;

protected:
    ~CPAlertActionHandler() {}
};

// What a registration record stands for; events reach only the expected kind.
enum class Kind : uint8_t {
    Bridge,
    ImageSet,
    ListItem,
    ListSection,
    ListTemplate,
    GridButton,
    GridTemplate,
    AlertAction,
    AlertTemplate,
    Completion,
    Controller,
};

// The registration of one core-side object, keyed by its address.
class forms_cp_object : public btree {
public:
    forms_cp_object(void* object, int id, Kind kind) : object(object), id(id), kind(kind) {}
    ~forms_cp_object() override {}
    int compare(const void* key) override;
    int compare(btree* node) override;

    void* object;  // null once unregistered
    int id;
    Kind kind;
};

class CPImageSet {
public:
    CPImageSet(const uint8_t* light, uint64_t lightLength, const uint8_t* dark, uint64_t darkLength);
    virtual ~CPImageSet();
    const uint8_t* lightImage;
    uint64_t lightImageLength;
    const uint8_t* darkImage;
    uint64_t darkImageLength;
};

class CPTemplate {
public:
    virtual ~CPTemplate();
    void* userInfo = nullptr;

protected:
    CPTemplate() {}
};

class CPListItem {
public:
    CPListItem(const char* text, const char* detailText, CPImageSet* image);
    virtual ~CPListItem();
    void* user = nullptr;
    char* text;
    char* detailText;
    CPImageSet* image;
};

class CPListSection {
public:
    CPListSection(CPListItem* const* items, unsigned count, const char* header, const char* sectionIndexTitle);
    virtual ~CPListSection();
    CPListItem** items;
    uint32_t itemCount;
    char* header;
    char* sectionIndexTitle;
};

class CPListTemplate : public CPTemplate {
public:
    CPListTemplate(const char* title, CPListSection* const* sections, unsigned count);
    ~CPListTemplate() override;
    CPListTemplateDelegate* delegate = nullptr;
    CPListSection** sections;
    uint32_t sectionCount;
    char* title;
};

class CPGridButton {
public:
    CPGridButton(const char* const* titleVariants, unsigned count, CPImageSet* image, CPGridButtonHandler* handler);
    virtual ~CPGridButton();
    bool enabled = true;
    CPGridButtonHandler* handler;
    char** titleVariants;
    uint32_t titleVariantCount;
    CPImageSet* image;
};

class CPGridTemplate : public CPTemplate {
public:
    CPGridTemplate(const char* title, CPGridButton* const* buttons, unsigned count);
    ~CPGridTemplate() override;
    CPGridButton** gridButtons;
    uint32_t gridButtonCount;
    char* title;
};

class CPAlertAction {
public:
    enum Style { DEFAULT = 0, CANCEL = 1, DESTRUCTIVE = 2 };
    CPAlertAction(const char* title, int style, CPAlertActionHandler* handler);
    virtual ~CPAlertAction();
    CPAlertActionHandler* handler;
    char* title;
    int style;
};

class CPAlertTemplate : public CPTemplate {
public:
    CPAlertTemplate(const char* const* titleVariants, unsigned titleCount, CPAlertAction* const* actions,
                    unsigned actionCount);
    ~CPAlertTemplate() override;
    char** titleVariants;
    uint32_t titleVariantCount;
    CPAlertAction** actions;
    uint32_t actionCount;
};

class CPCompletion {
public:
    virtual ~CPCompletion() {}
    // Tells the shell the selection is handled, then deletes the completion.
    virtual void Complete() = 0;
};

class CPInterfaceController {
public:
    virtual ~CPInterfaceController() {}
    virtual void SetRootTemplate(CPTemplate* t, bool animated) = 0;
    virtual void PushTemplate(CPTemplate* t, bool animated) = 0;
    virtual void PopTemplate(bool animated) = 0;
    virtual void PopToRootTemplate(bool animated) = 0;
    virtual void PopToTemplate(CPTemplate* t, bool animated) = 0;
    virtual void PresentTemplate(CPTemplate* t, bool animated) = 0;
    virtual void DismissTemplate(bool animated) = 0;

    CPInterfaceControllerDelegate* delegate = nullptr;
    CPTemplate* presentedTemplate = nullptr;
    CPTemplate* rootTemplate = nullptr;
    CPTemplate* topTemplate = nullptr;
    CPTemplate** templates = nullptr;
    uint32_t templateCount = 0;
};

class FormsCPCompletion : public forms_cp_object, public CPCompletion {
public:
    explicit FormsCPCompletion(int id);
    ~FormsCPCompletion() override;
    void Complete() override;
};

class FormsCPInterfaceController : public forms_cp_object, public CPInterfaceController {
public:
    explicit FormsCPInterfaceController(int id);
    ~FormsCPInterfaceController() override;
    void SetRootTemplate(CPTemplate* t, bool animated) override;
    void PushTemplate(CPTemplate* t, bool animated) override;
    void PopTemplate(bool animated) override;
    void PopToRootTemplate(bool animated) override;
    void PopToTemplate(CPTemplate* t, bool animated) override;
    void PresentTemplate(CPTemplate* t, bool animated) override;
    void DismissTemplate(bool animated) override;
    uint32_t capacity = 16;
};

}  // namespace cp

// The core's car-display bridge (one instance, id 1 at start-up).
class async_forms_cp : public cp::forms_cp_object {
public:
    explicit async_forms_cp(async_forms* forms);
    ~async_forms_cp() override;
    static async_forms_cp* Instance();

    // Posts forms_cp_create; the shell reports car screens from then on.
    void Create(cp::CPApplicationDelegate* delegate);
    int Register(void* object, cp::Kind kind);
    void Unregister(void* object);
    // The id of a registered, live object (-1 when none).
    int IdOf(const void* object);
    // The live object under a non-negative id when it is of the kind.
    void* Object(int id, cp::Kind kind);
    // A shell-created peer under a negative id when it is of the kind.
    cp::forms_cp_object* Peer(int id, cp::Kind kind);

    async_forms* forms;
    ios_async* queue;
    cp::CPApplicationDelegate* appDelegate = nullptr;
    btree* objects = nullptr;
};
