/*
 * Mirrors the core's car-display objects to the shell and brings the shell's events back to them.
 * Constructors register an object under an id and post a create message, destructors post its
 * destruction, and controller operations are posted by id. The ios_event_cp functions go the other
 * way: they turn ids into objects and call a delegate or handler. Core objects use ids from the
 * forms table, while controllers and completions live under negative ids chosen by the shell. The
 * bridge must exist before a CP object is constructed and until it is destroyed, since both steps
 * use it unchecked.
 */
#include "bridge/car/forms_cp.h"

#include <stdlib.h>
#include <string.h>

#include "bridge/async_forms.h"
#include "bridge/ios_async.h"
#include "bridge/ios_event.h"
#include "bridge/ios_tables.h"
#include "runtime/debug.h"

using namespace cp;

namespace {

// The current bridge, reached by the objects and event functions here; the async_forms_cp
// constructor sets it, and the destructor clears it only if it still points to that instance.
async_forms_cp* bridge = nullptr;

// Keeps null apart from an empty text; the copy belongs to the caller and is released with free.
char* copy_text(const char* s)
{
    return s ? strdup(s) : nullptr;
}

const char* or_empty(const char* s)
{
    return s ? s : "";
}

// Copies the pointers only, so the objects they point to stay owned by whoever made them. Room for
// at least one entry is taken, so a count of 0 does not depend on what malloc(0) returns.
template <class T>
T** copy_array(T* const* items, unsigned count)
{
    T** out = static_cast<T**>(malloc(sizeof(T*) * (count ? count : 1)));
    for (unsigned i = 0; i < count; i++) out[i] = items[i];
    return out;
}

char** copy_texts(const char* const* texts, unsigned count)
{
    char** out = static_cast<char**>(malloc(sizeof(char*) * (count ? count : 1)));
    for (unsigned i = 0; i < count; i++) out[i] = copy_text(texts[i]);
    return out;
}

void free_texts(char** texts, unsigned count)
{
    for (unsigned i = 0; i < count; i++) free(texts[i]);
    free(texts);
}

// Gives -1 for null, for an object that is not registered and when there is no bridge, so a
// message can carry an absent object.
int id_of(const void* object)
{
    return bridge ? bridge->IdOf(object) : -1;
}


}  // namespace

// Orders records by object address. The addresses are compared as integers because C++ does not
// specify an ordering of unrelated pointers with the built-in operators.
int forms_cp_object::compare(const void* key)
{
    uintptr_t k = uintptr_t(key), o = uintptr_t(object);
    return k < o ? -1 : k > o ? 1 : 0;
}

int forms_cp_object::compare(btree* node)
{
    return compare(static_cast<forms_cp_object*>(node)->object);
}

// ---- the bridge ----

async_forms_cp::async_forms_cp(async_forms* forms)
    : forms_cp_object(nullptr, -1, Kind::Bridge), forms(forms), queue(forms->queue)
{
    // The base starts with id -1 because the slot needs the address of this object. The FORMS kind
    // keeps the bridge out of RECORD lookups, and so out of the destructor's sweep and the
    // handling of call 40.
    id = forms->AllocateId(IosIdKind::FORMS, this);
    bridge = this;
}

async_forms_cp::~async_forms_cp()
{
    // Records of objects the shell has not confirmed dropping yet go with the bridge.
    while (objects) {
        // This pass only unlinks. The records are deleted by the sweep over the id table below,
        // which also reaches those already out of the tree and still waiting for call 40.
        forms_cp_object* r = static_cast<forms_cp_object*>(objects);
        objects = btree_get(objects, r);
    }
    for (unsigned i = 0; i < forms->Capacity(); i++) {
        if (forms->Kind(int(i)) == IosIdKind::RECORD) {
            delete static_cast<forms_cp_object*>(forms->Lookup(int(i), IosIdKind::RECORD));
            forms->FreeId(int(i));
        }
    }
    if (bridge == this) bridge = nullptr;
}

async_forms_cp* async_forms_cp::Instance()
{
    return bridge;
}

void async_forms_cp::Create(CPApplicationDelegate* delegate)
{
    appDelegate = delegate;
    queue->post(IOS_FORMS_CP_CREATE, forms->id, id);
}

// The address given here is the tree key, so Unregister and IdOf must be given the very same
// pointer value. For a class with several bases that means the same base pointer each time.
int async_forms_cp::Register(void* object, Kind kind)
{
    forms_cp_object* r = new forms_cp_object(object, -1, kind);
    r->id = forms->AllocateId(IosIdKind::RECORD, r);
    objects = btree_put(objects, r);
    return r->id;
}

void async_forms_cp::Unregister(void* object)
{
    forms_cp_object* r = static_cast<forms_cp_object*>(btree_find(objects, object));
    if (!r) return;
    queue->post(IOS_FORMS_DESTROY_OBJECT, r->id);
    // Unlink before clearing the object pointer: the tree orders its nodes by that pointer, so a
    // cleared record would no longer compare at its own place.
    objects = btree_get(objects, r);
    // The id stays taken until the shell confirms with call 40: events for
    // it may still be on their way.
    r->object = nullptr;
}

int async_forms_cp::IdOf(const void* object)
{
    forms_cp_object* r = object ? static_cast<forms_cp_object*>(btree_find(objects, object)) : nullptr;
    return r ? r->id : -1;
}

// Returns null for a wrong kind and for a record whose object is already destroyed. Callers cast
// the result without a further check, so the kind they pass must match the type they cast to.
void* async_forms_cp::Object(int i, Kind kind)
{
    forms_cp_object* r = static_cast<forms_cp_object*>(forms->Lookup(i, IosIdKind::RECORD));
    return r && r->kind == kind ? r->object : nullptr;
}

// Returns the record and not its object member, because the completion table holds forms_cp_object
// pointers.
forms_cp_object* async_forms_cp::Peer(int i, Kind kind)
{
    forms_cp_object* r = static_cast<forms_cp_object*>(forms->Completion(i));
    return r && r->kind == kind ? r : nullptr;
}

// ---- objects ----

CPImageSet::CPImageSet(const uint8_t* light, uint64_t lightLength, const uint8_t* dark, uint64_t darkLength)
    : lightImage(light), lightImageLength(lightLength), darkImage(dark), darkImageLength(darkLength)
{
    int own = bridge->Register(this, Kind::ImageSet);
    // A set without a dark variant goes out as a plain image under a message of its own. The
    // lengths travel as int, so they must fit one.
    if (!dark)
        bridge->queue->post(IOS_FORMS_CP_UI_IMAGE_CREATE, bridge->id, own, light, int(lightLength));
    else
        bridge->queue->post(IOS_FORMS_CP_IMAGE_SET_CREATE, bridge->id, own, light, int(lightLength), dark,
                            int(darkLength));
}

CPImageSet::~CPImageSet()
{
    bridge->Unregister(this);
}

CPTemplate::~CPTemplate()
{
    // Runs after the derived destructor, so one Unregister serves all template kinds. It finds the
    // record because the derived constructors register the CPTemplate pointer, the same value as
    // this.
    bridge->Unregister(this);
}

CPListItem::CPListItem(const char* text, const char* detailText, CPImageSet* image)
    : text(copy_text(text)), detailText(copy_text(detailText)), image(image)
{
    int own = bridge->Register(this, Kind::ListItem);
    // The image must already be registered, since the message names it by id. Null texts are sent
    // as empty ones, while the members keep the null.
    if (!image)
        bridge->queue->post(IOS_FORMS_CP_LIST_ITEM_CREATE, bridge->id, own, or_empty(text), or_empty(detailText));
    else
        bridge->queue->post(IOS_FORMS_CP_LIST_ITEM_WITH_IMAGE_CREATE, bridge->id, own, or_empty(text),
                            or_empty(detailText), id_of(image));
}

CPListItem::~CPListItem()
{
    free(text);
    free(detailText);
    bridge->Unregister(this);
}

CPListSection::CPListSection(CPListItem* const* items, unsigned count, const char* header,
                             const char* sectionIndexTitle)
    : items(copy_array(items, count)), itemCount(count), header(copy_text(header)),
      sectionIndexTitle(copy_text(sectionIndexTitle))
{
    // The add messages name the item but not the section, so only their order ties them together.
    // Three items give three adds and then one create; a second section's messages must not come
    // between them.
    for (unsigned i = 0; i < count; i++) bridge->queue->post(IOS_FORMS_CP_LIST_ITEM_ADD, bridge->id, id_of(items[i]));
    int own = bridge->Register(this, Kind::ListSection);
    bridge->queue->post(IOS_FORMS_CP_LIST_SECTION_CREATE, bridge->id, own, or_empty(header),
                        or_empty(sectionIndexTitle));
}

CPListSection::~CPListSection()
{
    // Frees the array only; the list items belong to their creator and may be used by it
    // afterwards.
    free(items);
    free(header);
    free(sectionIndexTitle);
    bridge->Unregister(this);
}

CPListTemplate::CPListTemplate(const char* title, CPListSection* const* sections, unsigned count)
    : sections(copy_array(sections, count)), sectionCount(count), title(copy_text(title))
{
    // Same pattern as for list items: the sections go first, and the create message that follows
    // carries only the title.
    for (unsigned i = 0; i < count; i++)
        bridge->queue->post(IOS_FORMS_CP_LIST_SECTION_ADD, bridge->id, id_of(sections[i]));
    // The cast matters because the pointer is stored as void*: template_of and the CPTemplate
    // destructor both work with the CPTemplate address, which need not equal that of the derived
    // object.
    int own = bridge->Register(static_cast<CPTemplate*>(this), Kind::ListTemplate);
    bridge->queue->post(IOS_FORMS_CP_LIST_TEMPLATE_CREATE, bridge->id, own, or_empty(title));
}

CPListTemplate::~CPListTemplate()
{
    free(sections);
    free(title);
}

CPGridButton::CPGridButton(const char* const* titleVariants, unsigned count, CPImageSet* image,
                           CPGridButtonHandler* handler)
    : handler(handler), titleVariants(copy_texts(titleVariants, count)), titleVariantCount(count), image(image)
{
    // Title variants use the same message for grid buttons and alert templates, so they must be
    // followed directly by the create message of their owner.
    for (unsigned i = 0; i < count; i++)
        bridge->queue->post(IOS_FORMS_CP_TITLE_VARIANT_ADD, bridge->id, or_empty(titleVariants[i]));
    int own = bridge->Register(this, Kind::GridButton);
    // A button without an image sends -1 as the image id.
    bridge->queue->post(IOS_FORMS_CP_GRID_BUTTON_CREATE, bridge->id, own, id_of(image));
}

CPGridButton::~CPGridButton()
{
    free_texts(titleVariants, titleVariantCount);
    bridge->Unregister(this);
}

CPGridTemplate::CPGridTemplate(const char* title, CPGridButton* const* buttons, unsigned count)
    : gridButtons(copy_array(buttons, count)), gridButtonCount(count), title(copy_text(title))
{
    // The buttons must have been constructed before the grid, or their ids would go out as -1.
    for (unsigned i = 0; i < count; i++) bridge->queue->post(IOS_FORMS_CP_GRID_BUTTON_ADD, bridge->id, id_of(buttons[i]));
    int own = bridge->Register(static_cast<CPTemplate*>(this), Kind::GridTemplate);
    bridge->queue->post(IOS_FORMS_CP_GRID_TEMPLATE_CREATE, bridge->id, own, or_empty(title));
}

CPGridTemplate::~CPGridTemplate()
{
    free(gridButtons);
    free(title);
}

CPAlertAction::CPAlertAction(const char* title, int style, CPAlertActionHandler* handler)
    : handler(handler), title(copy_text(title)), style(style)
{
    int own = bridge->Register(this, Kind::AlertAction);
    bridge->queue->post(IOS_FORMS_CP_ALERT_ACTION_CREATE, bridge->id, own, or_empty(title), style);
}

CPAlertAction::~CPAlertAction()
{
    free(title);
    bridge->Unregister(this);
}

CPAlertTemplate::CPAlertTemplate(const char* const* titleVariants, unsigned titleCount, CPAlertAction* const* actions,
                                 unsigned actionCount)
    : titleVariants(copy_texts(titleVariants, titleCount)), titleVariantCount(titleCount),
      actions(copy_array(actions, actionCount)), actionCount(actionCount)
{
    // Titles and actions are both sent ahead of the create message, which holds nothing but ids.
    // Two titles and one action make four messages in all.
    for (unsigned i = 0; i < titleCount; i++)
        bridge->queue->post(IOS_FORMS_CP_TITLE_VARIANT_ADD, bridge->id, or_empty(titleVariants[i]));
    for (unsigned i = 0; i < actionCount; i++)
        bridge->queue->post(IOS_FORMS_CP_ALERT_ACTION_ADD, bridge->id, id_of(actions[i]));
    int own = bridge->Register(static_cast<CPTemplate*>(this), Kind::AlertTemplate);
    bridge->queue->post(IOS_FORMS_CP_ALERT_TEMPLATE_CREATE, bridge->id, own);
}

CPAlertTemplate::~CPAlertTemplate()
{
    free_texts(titleVariants, titleVariantCount);
    free(actions);
}

// ---- shell-created peers ----

FormsCPCompletion::FormsCPCompletion(int id) : forms_cp_object(nullptr, id, Kind::Completion)
{
    // The object member holds the CPCompletion pointer, but the table gets the forms_cp_object
    // pointer, since Peer casts back to that type.
    object = static_cast<CPCompletion*>(this);
    bridge->forms->SetCompletion(id, static_cast<forms_cp_object*>(this));
}

FormsCPCompletion::~FormsCPCompletion()
{
    // A completion can outlive the bridge; then there is no queue to post to and no table entry to
    // clear.
    if (!bridge) return;
    bridge->queue->post(IOS_FORMS_DELETE_OBJECT, id);
    bridge->forms->SetCompletion(id, nullptr);
}

void FormsCPCompletion::Complete()
{
    // Has to be posted before the delete, because the destructor tells the shell to drop the same
    // id. A completion is therefore good for one call, and the pointer is invalid afterwards.
    bridge->queue->post(IOS_FORMS_CP_COMPLETION_COMPLETE, id);
    delete this;
}

FormsCPInterfaceController::FormsCPInterfaceController(int id) : forms_cp_object(nullptr, id, Kind::Controller)
{
    object = static_cast<CPInterfaceController*>(this);
    // The starting capacity must be at least 1: SetRootTemplate writes the first entry without a
    // check, and PushTemplate grows the array by doubling.
    templates = static_cast<CPTemplate**>(malloc(sizeof(CPTemplate*) * capacity));
    bridge->forms->SetCompletion(id, static_cast<forms_cp_object*>(this));
}

FormsCPInterfaceController::~FormsCPInterfaceController()
{
    free(templates);
    if (!bridge) return;
    bridge->queue->post(IOS_FORMS_DELETE_OBJECT, id);
    bridge->forms->SetCompletion(id, nullptr);
}

void FormsCPInterfaceController::SetRootTemplate(CPTemplate* t, bool animated)
{
    rootTemplate = t;
    if (templateCount == 0) {
        topTemplate = t;
        templates[0] = t;
        templateCount = 1;
    }
    bridge->queue->post(IOS_FORMS_CP_INTERFACE_CONTROLLER_SET_ROOT_TEMPLATE, id, id_of(t), animated);
}

void FormsCPInterfaceController::PushTemplate(CPTemplate* t, bool animated)
{
    topTemplate = t;
    // Grows only when full: with a capacity of 4, the fifth push makes room for 8.
    if (templateCount == capacity) {
        capacity *= 2;
        templates = static_cast<CPTemplate**>(realloc(templates, sizeof(CPTemplate*) * capacity));
    }
    templates[templateCount++] = t;
    bridge->queue->post(IOS_FORMS_CP_INTERFACE_CONTROLLER_PUSH_TEMPLATE, id, id_of(t), animated);
}

void FormsCPInterfaceController::PopTemplate(bool animated)
{
    // The root is never taken off the local stack. With A, B, C the count falls from 3 to 2 and
    // entry 1, B, becomes the top; with one template left only the message goes out.
    if (templateCount >= 2) {
        templateCount--;
        topTemplate = templates[templateCount - 1];
    }
    bridge->queue->post(IOS_FORMS_CP_INTERFACE_CONTROLLER_POP_TEMPLATE, id, animated);
}

void FormsCPInterfaceController::PopToRootTemplate(bool animated)
{
    topTemplate = rootTemplate;
    templateCount = 1;
    bridge->queue->post(IOS_FORMS_CP_INTERFACE_CONTROLLER_POP_TO_ROOT_TEMPLATE, id, animated);
}

void FormsCPInterfaceController::PopToTemplate(CPTemplate* t, bool animated)
{
    // Going back to B in A, B, C, D matches at index 1 and leaves a count of 2. If the template is
    // not found, the local stack stays unchanged and the message is still posted.
    for (uint32_t i = 0; i < templateCount; i++) {
        if (templates[i] == t) {
            templateCount = i + 1;
            topTemplate = t;
            break;
        }
    }
    bridge->queue->post(IOS_FORMS_CP_INTERFACE_CONTROLLER_POP_TO_TEMPLATE, id, id_of(t), animated);
}

void FormsCPInterfaceController::PresentTemplate(CPTemplate* t, bool animated)
{
    // Kept apart from the stack: presenting changes neither topTemplate nor templateCount, so
    // dismissing has nothing to restore.
    presentedTemplate = t;
    bridge->queue->post(IOS_FORMS_CP_INTERFACE_CONTROLLER_PRESENT_TEMPLATE, id, id_of(t), animated);
}

void FormsCPInterfaceController::DismissTemplate(bool animated)
{
    presentedTemplate = nullptr;
    bridge->queue->post(IOS_FORMS_CP_INTERFACE_CONTROLLER_DISMISS_TEMPLATE, id, animated);
}

// ---- shell-to-core calls 40-49 ----

namespace {

// Template events carry an id without its kind, so each template kind is tried in turn. Other
// kinds of object, such as a list item, give null.
CPTemplate* template_of(int i)
{
    for (Kind k : {Kind::ListTemplate, Kind::GridTemplate, Kind::AlertTemplate})
        if (void* o = bridge->Object(i, k)) return static_cast<CPTemplate*>(o);
    return nullptr;
}

FormsCPInterfaceController* controller_of(int i)
{
    // The downcast is valid because Peer has checked the kind, and only this class registers as
    // Controller.
    return static_cast<FormsCPInterfaceController*>(bridge->Peer(i, Kind::Controller));
}

void template_event(ios_event* event, int which)
{
    // All three values are read in message order before any check, so an ignored event has still
    // been read whole.
    int controllerId = event->get_int();
    int templateId = event->get_int();
    bool animated = event->get_bool();
    if (!bridge) return;
    FormsCPInterfaceController* c = controller_of(controllerId);
    CPTemplate* t = template_of(templateId);
    // Templates the shell shows without a twin here (id 0) reach nobody.
    if (!c || !c->delegate || !t) return;
    switch (which) {
    case 0: c->delegate->TemplateWillAppear(t, animated); break;
    case 1: c->delegate->TemplateDidAppear(t, animated); break;
    case 2: c->delegate->TemplateWillDisappear(t, animated); break;
    case 3: c->delegate->TemplateDidDisappear(t, animated); break;
    }
}

}  // namespace

void ios_event_cp_object_destroyed(ios_event* event)
{
    int i = event->get_int();
    if (!bridge) return;
    // Only a record whose object is gone is freed: a live object, the two
    // bridge objects and free slots stay as they are.
    forms_cp_object* r = static_cast<forms_cp_object*>(bridge->forms->Lookup(i, IosIdKind::RECORD));
    // Completes what Unregister began. Until this confirmation the slot stays taken, so a late
    // event cannot reach a newer object that was given the same id.
    if (!r || r->object) return;
    delete r;
    bridge->forms->FreeId(i);
}

void ios_event_cp_did_connect(ios_event* event)
{
    int i = event->get_int();
    // Accepts only a negative id in range that is not in use: -1 is index 0, -65536 is index 65535
    // and the last one allowed, -65537 is refused.
    if (!bridge || !async_forms::CompletionIdValid(i) || bridge->forms->Completion(i)) {
        debug->printf("async_forms_cp did_connect: id %i ignored", i);
        return;
    }
    // The constructor enters the controller in the table itself, which is how later events find
    // it. It stays there until the disconnect event, with or without a delegate.
    FormsCPInterfaceController* c = new FormsCPInterfaceController(i);
    if (bridge->appDelegate) bridge->appDelegate->CarPlayDidConnect(c);
}

void ios_event_cp_did_disconnect(ios_event* event)
{
    int i = event->get_int();
    if (!bridge) return;
    FormsCPInterfaceController* c = controller_of(i);
    if (!c) return;
    // The delegate is told while the controller is still valid and must not use the pointer after
    // returning. The delete then posts the release and clears the table entry.
    if (bridge->appDelegate) bridge->appDelegate->CarPlayDidDisconnect(c);
    delete c;
}

void ios_event_cp_template_will_appear(ios_event* event)
{
    template_event(event, 0);
}

void ios_event_cp_template_did_appear(ios_event* event)
{
    template_event(event, 1);
}

void ios_event_cp_template_will_disappear(ios_event* event)
{
    template_event(event, 2);
}

void ios_event_cp_template_did_disappear(ios_event* event)
{
    template_event(event, 3);
}

void ios_event_cp_list_item_selected(ios_event* event)
{
    int templateId = event->get_int();
    int itemId = event->get_int();
    int completionId = event->get_int();
    if (!bridge || !async_forms::CompletionIdValid(completionId) || bridge->forms->Completion(completionId)) {
        debug->printf("async_forms_cp list_item_selected: completion id %i ignored", completionId);
        return;
    }
    // Created before the lookups, so that a selection of an unknown item can be completed too. On
    // the normal path it passes to the delegate, which has to call Complete to answer the shell
    // and free it.
    FormsCPCompletion* completion = new FormsCPCompletion(completionId);
    // Goes back through CPTemplate because that is the pointer type the constructor registered; a
    // direct cast from void* could give a wrong address.
    CPListTemplate* t = static_cast<CPListTemplate*>(
        static_cast<CPTemplate*>(bridge->Object(templateId, Kind::ListTemplate)));
    CPListItem* item = static_cast<CPListItem*>(bridge->Object(itemId, Kind::ListItem));
    if (t && item && t->delegate) {
        t->delegate->ListItemSelected(t, item, completion);
    }
    else {
        // Nobody to take the selection: the car screen must not wait for it.
        completion->Complete();
    }
}

void ios_event_cp_grid_button_pressed(ios_event* event)
{
    int i = event->get_int();
    if (!bridge) return;
    // A press that arrives after the button was destroyed finds a record with a cleared object,
    // gets null and is dropped.
    CPGridButton* b = static_cast<CPGridButton*>(bridge->Object(i, Kind::GridButton));
    if (b && b->handler) b->handler->GridButtonPressed(b);
}

void ios_event_cp_alert_action_pressed(ios_event* event)
{
    int i = event->get_int();
    if (!bridge) return;
    // The kind check also turns away the id of a live object of another sort, such as a grid
    // button, before the cast.
    CPAlertAction* a = static_cast<CPAlertAction*>(bridge->Object(i, Kind::AlertAction));
    if (a && a->handler) a->handler->AlertActionPressed(a);
}
