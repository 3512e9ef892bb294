/*
 * Carries out the core's calls on the car display's platform objects and posts the platform's
 * events back to the core. A call runs through the method table that its target, a twin or the
 * bridge FormsCP, returns from ios_async_methods; the handler reads the arguments, traces the call
 * and acts. Composite objects are built in stages: add calls collect children or titles, and the
 * next create or update call that uses them takes and empties the collection, so the order of
 * calls matters. Twins with core ids go when the core destroys them; controllers and completions,
 * numbered by the shell, stay until the core gives the id back.
 */
#include "bridge/car/shell_cp.h"

#include <algorithm>
#include <functional>
#include <string>

#include "bridge/ios_tables.h"
#include "deviceio/platform/ios_shell.h"

namespace shell_cp {

namespace {

// One trace line: the call's name, an id in parentheses, the arguments.
class Line {
public:
    // Builds the text piece by piece, so a call with id 5 traced through n(1) and t(u"Home")
    // reads: name(5) 1 "Home".
    Line(const char* name, int id)
    {
        Ascii(name);
        text += u'(';
        Ascii(std::to_string(id));
        text += u')';
    }
    // For calls that carry no id of their own, such as the adding of a title variant; the
    // parentheses stay empty.
    explicit Line(const char* name)
    {
        Ascii(name);
        text += u"()";
    }
    Line& n(long v)
    {
        text += u' ';
        Ascii(std::to_string(v));
        return *this;
    }
    // The string goes in as it is, with no escaping, so quotes inside it show up unchanged in the
    // trace.
    Line& t(const std::u16string& v)
    {
        text += u" \"";
        text += v;
        text += u'"';
        return *this;
    }
    std::u16string text;

private:
    // Widens char by char without decoding, so it suits only ASCII input such as call names and
    // decimal numbers.
    void Ascii(const std::string& s) { text.append(s.begin(), s.end()); }
};

// Reads the next string argument and turns a null string into an empty one, so handlers need not
// tell the two apart.
std::u16string text(IosAsyncReader* r)
{
    IosString s = r->get_string();
    return s ? *s : std::u16string();
}

// The call must be a valid index of ios_async_table; the handlers pass the reader's last_handler,
// so one function body can serve several calls and still trace the right name.
const char* name(unsigned call)
{
    return ios_async_table[call].name;
}

// Undoes the type erasure of the method tables. The pointer must have been made from an
// IOSFormsObject*, hence the two steps: a direct cast from void* to T would skip any base class
// offset. Nothing is checked at run time, so a handler may only sit in the table of a class that
// matches its T.
template <class T>
T* as(void* o)
{
    return static_cast<T*>(static_cast<IOSFormsObject*>(o));
}

// A new twin under a core id. Ids are the core's (zero and above); an id
// whose entry holds one of the bridge objects is refused, and a twin the
// core never dropped at that id is let go.
template <class T>
std::shared_ptr<T> create(FormsCP* cp, int id)
{
    IOSForms* f = cp->forms();
    if (id < 0) {
        ios_log("FormsCP create with id %d refused", id);
        return nullptr;
    }
    if (size_t(id) < f->id_obj_table.size()) {
        if (IOSFormsObject* old = f->id_obj_table[size_t(id)]) {
            // The cast tells twins from bridge objects. FormsCP itself sits at id 1 and is no
            // FormsCPObject, so a create with id 1 gets null here and is refused while that entry
            // stands.
            auto* twin = dynamic_cast<FormsCPObject*>(old);
            if (!twin) {
                ios_log("FormsCP create with id %d of a bridge object refused", id);
                return nullptr;
            }
            cp->drop(twin);
        }
    }
    return cp->keep(std::make_shared<T>(id, cp));
}

// The image list items and grid buttons show; negative ids name none.
std::shared_ptr<carplay::Image> shown_image(FormsCP* cp, int imageId)
{
    if (imageId < 0) return nullptr;
    auto image = cp->find<FormsCPImageSet>(imageId);
    return image ? image->shown() : nullptr;
}

// Maps a platform template back to its twin's id for events. The result is 0 when there is no
// template or when its twin is already gone, since userInfo holds the twin only weakly.
int twin_id(carplay::Template* t)
{
    if (!t) return 0;
    std::shared_ptr<void> twin = t->userInfo.lock();
    return twin ? static_cast<FormsCPTemplate*>(twin.get())->obj_id() : 0;
}

// Links twin and platform template both ways. The parameter is the base type FormsCPTemplate on
// purpose: the void pointer stored in userInfo then has exactly the address that twin_id casts
// back from. The twin owns the template and the template refers to it weakly, so the two don't
// keep each other alive.
void attach(const std::shared_ptr<FormsCPTemplate>& twin, std::shared_ptr<carplay::Template> templ)
{
    twin->templ = std::move(templ);
    twin->templ->userInfo = std::static_pointer_cast<void>(twin);
}

// One table per kind of target, indexed by call number. Entries start out null and stay so for
// calls that the kind doesn't take.
struct Methods {
    IosAsyncMethod object[IOS_ASYNC_CALLS] = {};
    IosAsyncMethod shellOwned[IOS_ASYNC_CALLS] = {};
    IosAsyncMethod completion[IOS_ASYNC_CALLS] = {};
    IosAsyncMethod listItem[IOS_ASYNC_CALLS] = {};
    IosAsyncMethod listTemplate[IOS_ASYNC_CALLS] = {};
    IosAsyncMethod gridButton[IOS_ASYNC_CALLS] = {};
    IosAsyncMethod gridTemplate[IOS_ASYNC_CALLS] = {};
    IosAsyncMethod controller[IOS_ASYNC_CALLS] = {};
    IosAsyncMethod bridge[IOS_ASYNC_CALLS] = {};
    Methods();
};

// Gives a table the entries of a more general one. It overwrites the whole target, so it has to
// run before the kind's own entries are set.
void copy(IosAsyncMethod* to, const IosAsyncMethod* from)
{
    for (unsigned i = 0; i < IOS_ASYNC_CALLS; i++) to[i] = from[i];
}

// Navigation calls of a controller twin: with a template or without.
template <void (carplay::InterfaceController::*op)(std::shared_ptr<carplay::Template>, bool)>
void with_template(void* o, IosAsyncReader* r)
{
    auto* c = as<FormsCPInterfaceController>(o);
    int templateId = r->get_int();
    bool animated = r->get_bool();
    c->cp->trc(Line(name(r->last_handler), c->obj_id()).n(templateId).n(animated).text);
    // An unknown template id leaves the display as it is; the arguments have been read and traced
    // by then. The operation is a template parameter, so each instance is a plain function that
    // fits the tables without captured state.
    if (auto t = c->cp->find<FormsCPTemplate>(templateId)) ((*c->interfaceController).*op)(t->templ, animated);
}

template <void (carplay::InterfaceController::*op)(bool)>
void without_template(void* o, IosAsyncReader* r)
{
    auto* c = as<FormsCPInterfaceController>(o);
    bool animated = r->get_bool();
    c->cp->trc(Line(name(r->last_handler), c->obj_id()).n(animated).text);
    ((*c->interfaceController).*op)(animated);
}

void pop_to(carplay::InterfaceController* c, std::shared_ptr<carplay::Template> t, bool animated)
{
    c->popToTemplate(t, animated);
}

// Sets the entry in whichever table m points to at that moment. The macro names the parameters o
// and r that the bodies use, and the lambdas capture nothing, so all they work on comes from those
// two.
#define CALL(index) m[index] = [](void* o, IosAsyncReader* r)

// The order of the blocks matters because tables are copied from one another: object must be
// filled before shellOwned copies it, and shellOwned before completion and controller do. An entry
// added to object after those copies would be absent from them.
Methods::Methods()
{
    IosAsyncMethod* m = object;
    CALL(IOS_FORMS_DESTROY_OBJECT) { as<FormsCPObject>(o)->forms_destroy_object(r); };
    CALL(IOS_FORMS_DELETE_OBJECT) { as<IOSFormsObject>(o)->forms_delete_object(r); };

    // Twins of the shell's own ids go when the core gives the id back.
    m = shellOwned;
    copy(m, object);
    CALL(IOS_FORMS_DELETE_OBJECT)
    {
        auto* twin = as<FormsCPObject>(o);
        // The base class handling comes first because the drop may free the twin, after which
        // neither it nor its cp may be touched.
        twin->forms_delete_object(r);
        twin->cp->drop(twin);  // last use of twin
    };

    m = completion;
    copy(m, shellOwned);
    CALL(IOS_FORMS_CP_COMPLETION_COMPLETE)
    {
        auto* c = as<FormsCPCompletion>(o);
        c->cp->trc(Line(name(r->last_handler), c->obj_id()).text);
        // Once: the platform's block must not run twice.
        std::function<void()> handler = std::move(c->completionHandler);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly. This
        // happens before the handler runs, so a repeated complete call, even one made from inside
        // the handler, finds nothing to run.
        c->completionHandler = nullptr;
        if (handler) handler();
    };

    m = listItem;
    copy(m, object);
    CALL(IOS_FORMS_CP_LIST_ITEM_SET_TEXT)
    {
        auto* i = as<FormsCPListItem>(o);
        std::u16string t = text(r);
        i->cp->trc(Line(name(r->last_handler), i->obj_id()).t(t).text);
        // The platform may lack the setters. The string is then still read and traced, but the
        // item keeps the text it was created with.
        if (carplay::ListItem::respondsToSetText()) i->item->setText(t);
    };
    CALL(IOS_FORMS_CP_LIST_ITEM_SET_DETAIL_TEXT)
    {
        auto* i = as<FormsCPListItem>(o);
        std::u16string t = text(r);
        i->cp->trc(Line(name(r->last_handler), i->obj_id()).t(t).text);
        if (carplay::ListItem::respondsToSetText()) i->item->setDetailText(t);
    };

    m = listTemplate;
    copy(m, object);
    // The same call exists in the bridge's table: addressed to a list template it collects
    // sections for an update, addressed to the bridge it collects them for a template still to be
    // created. The traced id is the section's, not the template's.
    CALL(IOS_FORMS_CP_LIST_SECTION_ADD)
    {
        auto* l = as<FormsCPListTemplate>(o);
        int sectionId = r->get_int();
        l->cp->trc(Line(name(r->last_handler), sectionId).text);
        if (auto s = l->cp->find<FormsCPListSection>(sectionId)) l->addedSections.push_back(s);
    };
    // Replaces the whole set of sections by those added since the last update; sections not added
    // again disappear. With no adds before it, the list becomes empty.
    CALL(IOS_FORMS_CP_LIST_TEMPLATE_UPDATE_SECTIONS)
    {
        auto* l = as<FormsCPListTemplate>(o);
        l->cp->trc(Line(name(r->last_handler), l->obj_id()).n(long(l->addedSections.size())).text);
        // The section twins are kept, not just their platform objects, because didSelectListItem
        // searches them to find the id of a selected item.
        l->sections = std::move(l->addedSections);
        l->addedSections = {};
        std::vector<std::shared_ptr<carplay::ListSection>> platform;
        for (auto& s : l->sections) platform.push_back(s->section);
        static_cast<carplay::ListTemplate*>(l->templ.get())->updateSections(std::move(platform));
    };

    m = gridButton;
    copy(m, object);
    CALL(IOS_FORMS_CP_GRID_BUTTON_SET_ENABLED)
    {
        auto* b = as<FormsCPGridButton>(o);
        bool enabled = r->get_bool();
        b->cp->trc(Line(name(r->last_handler), b->obj_id()).n(enabled).text);
        b->gridButton->setEnabled(enabled);
    };

    m = gridTemplate;
    copy(m, object);
    // Collects on the template itself, apart from the bridge's own collection, so an update can't
    // mix with the buttons of a grid template being created.
    CALL(IOS_FORMS_CP_GRID_BUTTON_ADD)
    {
        auto* g = as<FormsCPGridTemplate>(o);
        int buttonId = r->get_int();
        g->cp->trc(Line(name(r->last_handler), buttonId).text);
        if (auto b = g->cp->find<FormsCPGridButton>(buttonId)) g->addedGridButtons.push_back(b);
    };
    CALL(IOS_FORMS_CP_GRID_TEMPLATE_UPDATE_TITLE)
    {
        auto* g = as<FormsCPGridTemplate>(o);
        std::u16string t = text(r);
        g->cp->trc(Line(name(r->last_handler), g->obj_id()).t(t).text);
        if (carplay::GridTemplate::respondsToUpdates()) static_cast<carplay::GridTemplate*>(g->templ.get())->updateTitle(t);
    };
    CALL(IOS_FORMS_CP_GRID_TEMPLATE_UPDATE_GRID_BUTTONS)
    {
        auto* g = as<FormsCPGridTemplate>(o);
        (void)r;
        g->cp->trc(Line(name(r->last_handler), g->obj_id()).n(long(g->addedGridButtons.size())).text);
        std::vector<std::shared_ptr<carplay::GridButton>> platform;
        for (auto& b : g->addedGridButtons) platform.push_back(b->gridButton);
        // Emptied even when the platform can't update its buttons; otherwise the leftovers would
        // join those of the next update.
        g->addedGridButtons = {};
        if (carplay::GridTemplate::respondsToUpdates())
            static_cast<carplay::GridTemplate*>(g->templ.get())->updateGridButtons(std::move(platform));
    };

    m = controller;
    copy(m, shellOwned);
    using IC = carplay::InterfaceController;
    m[IOS_FORMS_CP_INTERFACE_CONTROLLER_SET_ROOT_TEMPLATE] = with_template<&IC::setRootTemplate>;
    m[IOS_FORMS_CP_INTERFACE_CONTROLLER_PUSH_TEMPLATE] = with_template<&IC::pushTemplate>;
    m[IOS_FORMS_CP_INTERFACE_CONTROLLER_POP_TEMPLATE] = without_template<&IC::popTemplateAnimated>;
    m[IOS_FORMS_CP_INTERFACE_CONTROLLER_POP_TO_ROOT_TEMPLATE] = without_template<&IC::popToRootTemplateAnimated>;
    CALL(IOS_FORMS_CP_INTERFACE_CONTROLLER_POP_TO_TEMPLATE)
    {
        auto* c = as<FormsCPInterfaceController>(o);
        int templateId = r->get_int();
        bool animated = r->get_bool();
        c->cp->trc(Line(name(r->last_handler), c->obj_id()).n(templateId).n(animated).text);
        // An id that names no template twin leaves the stack as it is, as with the other
        // navigation calls that take a template.
        if (auto t = c->cp->find<FormsCPTemplate>(templateId)) pop_to(c->interfaceController.get(), t->templ, animated);
    };
    m[IOS_FORMS_CP_INTERFACE_CONTROLLER_PRESENT_TEMPLATE] = with_template<&IC::presentTemplate>;
    m[IOS_FORMS_CP_INTERFACE_CONTROLLER_DISMISS_TEMPLATE] = without_template<&IC::dismissTemplateAnimated>;

    // The creating calls, addressed to the bridge.
    m = bridge;
    // Only the delete entry is shared. The destroy entry casts its target to FormsCPObject, which
    // the bridge is not, so copying the whole object table here would be wrong.
    m[IOS_FORMS_DELETE_OBJECT] = object[IOS_FORMS_DELETE_OBJECT];
    CALL(IOS_FORMS_CP_UI_IMAGE_CREATE)
    {
        FormsCP* cp = as<FormsCP>(o);
        // Arguments must be read in the order the core wrote them. Separate declarators are
        // evaluated from left to right; the same reads placed as arguments of one function call
        // would have no fixed order.
        int id = r->get_int(), length = 0;
        const uint8_t* bytes = r->get_byte_array(&length, false);
        cp->trc(Line(name(r->last_handler), id).n(length).text);
        // The same twin class serves single images and light and dark pairs: this call fills
        // image, the image set call fills imageSet, and shown_image asks the twin which to show.
        if (auto twin = create<FormsCPImageSet>(cp, id)) twin->image = carplay::decode_image(bytes, size_t(length));
    };
    CALL(IOS_FORMS_CP_IMAGE_SET_CREATE)
    {
        FormsCP* cp = as<FormsCP>(o);
        int id = r->get_int(), lightLength = 0, darkLength = 0;
        const uint8_t* light = r->get_byte_array(&lightLength, false);
        const uint8_t* dark = r->get_byte_array(&darkLength, false);
        cp->trc(Line(name(r->last_handler), id).n(lightLength).n(darkLength).text);
        if (auto twin = create<FormsCPImageSet>(cp, id)) {
            twin->imageSet = std::make_shared<carplay::ImageSet>();
            twin->imageSet->light = carplay::decode_image(light, size_t(lightLength));
            twin->imageSet->dark = carplay::decode_image(dark, size_t(darkLength));
        }
    };
    CALL(IOS_FORMS_CP_LIST_ITEM_CREATE)
    {
        FormsCP* cp = as<FormsCP>(o);
        int id = r->get_int();
        std::u16string t = text(r), detail = text(r);
        cp->trc(Line(name(r->last_handler), id).t(t).t(detail).text);
        if (auto twin = create<FormsCPListItem>(cp, id)) twin->item = std::make_shared<carplay::ListItem>(t, detail, nullptr);
    };
    CALL(IOS_FORMS_CP_LIST_ITEM_WITH_IMAGE_CREATE)
    {
        FormsCP* cp = as<FormsCP>(o);
        int id = r->get_int();
        std::u16string t = text(r), detail = text(r);
        int imageId = r->get_int();
        cp->trc(Line(name(r->last_handler), id).t(t).t(detail).n(imageId).text);
        if (auto twin = create<FormsCPListItem>(cp, id))
            twin->item = std::make_shared<carplay::ListItem>(t, detail, shown_image(cp, imageId));
    };
    CALL(IOS_FORMS_CP_LIST_ITEM_ADD)
    {
        FormsCP* cp = as<FormsCP>(o);
        int itemId = r->get_int();
        cp->trc(Line(name(r->last_handler), itemId).text);
        // Items show up in the order they were added. An unknown id is skipped, so three adds with
        // one bad id give a section of two items, and an id added twice is listed twice.
        if (auto item = cp->find<FormsCPListItem>(itemId)) cp->addedListItems.push_back(item);
    };
    CALL(IOS_FORMS_CP_LIST_SECTION_CREATE)
    {
        FormsCP* cp = as<FormsCP>(o);
        int id = r->get_int();
        std::u16string header = text(r), index = text(r);
        // Traced before the move below, since the count would be lost afterwards.
        cp->trc(Line(name(r->last_handler), id).n(long(cp->addedListItems.size())).t(header).t(index).text);
        std::vector<std::shared_ptr<FormsCPListItem>> items = std::move(cp->addedListItems);
        // The collection is emptied before the create is tried, so a refused id can't leave its
        // items behind for the next section.
        cp->addedListItems = {};
        if (auto twin = create<FormsCPListSection>(cp, id)) {
            // The section holds its item twins, so a selection can still be matched to an item's
            // id for as long as the section is in use.
            twin->items = std::move(items);
            twin->section = std::make_shared<carplay::ListSection>();
            for (auto& i : twin->items) twin->section->items.push_back(i->item);
            twin->section->header = header;
            twin->section->sectionIndexTitle = index;
        }
    };
    CALL(IOS_FORMS_CP_LIST_SECTION_ADD)
    {
        FormsCP* cp = as<FormsCP>(o);
        int sectionId = r->get_int();
        cp->trc(Line(name(r->last_handler), sectionId).text);
        if (auto s = cp->find<FormsCPListSection>(sectionId)) cp->addedListSections.push_back(s);
    };
    CALL(IOS_FORMS_CP_LIST_TEMPLATE_CREATE)
    {
        FormsCP* cp = as<FormsCP>(o);
        int id = r->get_int();
        std::u16string title = text(r);
        cp->trc(Line(name(r->last_handler), id).t(title).n(long(cp->addedListSections.size())).text);
        // Taken and emptied before the create for the same reason as the items of a section: a
        // refused template must not pass its sections on to the next one.
        std::vector<std::shared_ptr<FormsCPListSection>> sections = std::move(cp->addedListSections);
        cp->addedListSections = {};
        if (auto twin = create<FormsCPListTemplate>(cp, id)) {
            twin->sections = std::move(sections);
            std::vector<std::shared_ptr<carplay::ListSection>> platform;
            for (auto& s : twin->sections) platform.push_back(s->section);
            auto templ = std::make_shared<carplay::ListTemplate>(title, std::move(platform));
            // Makes the platform report selections to the twin, which answers them in
            // didSelectListItem.
            templ->delegate = twin;
            attach(twin, templ);
        }
    };
    CALL(IOS_FORMS_CP_TITLE_VARIANT_ADD)
    {
        FormsCP* cp = as<FormsCP>(o);
        std::u16string title = text(r);
        cp->trc(Line(name(r->last_handler)).t(title).text);
        // One collection serves both grid buttons and alert templates. Whichever of the two is
        // created next takes all the titles, so the titles of one object must not be interleaved
        // with the creation of another.
        cp->addedTitleVariants.push_back(title);
    };
    CALL(IOS_FORMS_CP_GRID_BUTTON_CREATE)
    {
        FormsCP* cp = as<FormsCP>(o);
        int id = r->get_int(), imageId = r->get_int();
        cp->trc(Line(name(r->last_handler), id).n(long(cp->addedTitleVariants.size())).text);
        std::vector<std::u16string> titles = std::move(cp->addedTitleVariants);
        cp->addedTitleVariants = {};
        if (auto twin = create<FormsCPGridButton>(cp, id)) {
            twin->gridButton = std::make_shared<carplay::GridButton>();
            twin->gridButton->titleVariants = std::move(titles);
            twin->gridButton->image = shown_image(cp, imageId);
            // The twin owns the button and the button owns the handler, so a strong reference here
            // would form a cycle that never frees. With the weak one, a press after the twin is
            // gone posts nothing.
            std::weak_ptr<FormsCPGridButton> weak = twin;
            twin->gridButton->handler = [weak](carplay::GridButton*) {
                if (auto b = weak.lock()) b->cp->post(IOS_EVENT_CP_GRID_BUTTON_PRESSED, {b->obj_id()});
            };
        }
    };
    CALL(IOS_FORMS_CP_GRID_BUTTON_ADD)
    {
        FormsCP* cp = as<FormsCP>(o);
        int buttonId = r->get_int();
        cp->trc(Line(name(r->last_handler), buttonId).text);
        if (auto b = cp->find<FormsCPGridButton>(buttonId)) cp->addedGridButtons.push_back(b);
    };
    CALL(IOS_FORMS_CP_GRID_TEMPLATE_CREATE)
    {
        FormsCP* cp = as<FormsCP>(o);
        int id = r->get_int();
        std::u16string title = text(r);
        cp->trc(Line(name(r->last_handler), id).t(title).n(long(cp->addedGridButtons.size())).text);
        // Only the platform buttons go into the template; the button twins aren't kept by it.
        // Presses are therefore reported only while the core hasn't destroyed the button.
        std::vector<std::shared_ptr<carplay::GridButton>> platform;
        for (auto& b : cp->addedGridButtons) platform.push_back(b->gridButton);
        cp->addedGridButtons = {};
        if (auto twin = create<FormsCPGridTemplate>(cp, id))
            attach(twin, std::make_shared<carplay::GridTemplate>(title, std::move(platform)));
    };
    CALL(IOS_FORMS_CP_ALERT_ACTION_CREATE)
    {
        FormsCP* cp = as<FormsCP>(o);
        int id = r->get_int();
        std::u16string title = text(r);
        int style = r->get_int();
        cp->trc(Line(name(r->last_handler), id).t(title).n(style).text);
        if (auto twin = create<FormsCPAlertAction>(cp, id)) {
            twin->action = std::make_shared<carplay::AlertAction>();
            twin->action->title = title;
            // Follows the core's CPAlertAction::Style: 1 is cancel, 2 is destructive, and 0 or any
            // other number falls back to the default style.
            twin->action->style = style == 1   ? carplay::AlertActionStyle::Cancel
                                  : style == 2 ? carplay::AlertActionStyle::Destructive
                                               : carplay::AlertActionStyle::Default;
            // Weak for the same reason as in the grid button: the twin owns the action that owns
            // this handler.
            std::weak_ptr<FormsCPAlertAction> weak = twin;
            twin->action->handler = [weak](carplay::AlertAction*) {
                if (auto a = weak.lock()) a->cp->post(IOS_EVENT_CP_ALERT_ACTION_PRESSED, {a->obj_id()});
            };
        }
    };
    CALL(IOS_FORMS_CP_ALERT_ACTION_ADD)
    {
        FormsCP* cp = as<FormsCP>(o);
        int actionId = r->get_int();
        cp->trc(Line(name(r->last_handler), actionId).text);
        if (auto a = cp->find<FormsCPAlertAction>(actionId)) cp->addedAlertActions.push_back(a);
    };
    CALL(IOS_FORMS_CP_ALERT_TEMPLATE_CREATE)
    {
        FormsCP* cp = as<FormsCP>(o);
        int id = r->get_int();
        cp->trc(Line(name(r->last_handler), id)
                    .n(long(cp->addedTitleVariants.size()))
                    .n(long(cp->addedAlertActions.size()))
                    .text);
        // An alert uses up two collections, titles and actions. Both are emptied before the create
        // is tried, so nothing is carried over when the id is refused.
        std::vector<std::u16string> titles = std::move(cp->addedTitleVariants);
        std::vector<std::shared_ptr<carplay::AlertAction>> actions;
        for (auto& a : cp->addedAlertActions) actions.push_back(a->action);
        cp->addedTitleVariants = {};
        cp->addedAlertActions = {};
        if (auto twin = create<FormsCPAlertTemplate>(cp, id))
            attach(twin, std::make_shared<carplay::AlertTemplate>(std::move(titles), std::move(actions)));
    };
}

#undef CALL

// The tables are built on first use and shared by all twins. As a function-local static they are
// initialised once, even with several threads, and the pointers handed out by ios_async_methods
// stay valid while the program runs.
const Methods& methods()
{
    static const Methods m;
    return m;
}

}  // namespace

// ---- twins ----

FormsCPObject::FormsCPObject(int id, FormsCP* cp) : IOSFormsObject(id, cp->forms()), cp(cp) {}

// For twins the shell makes on its own, the completions and controllers: the base class picks the
// id instead of the core.
FormsCPObject::FormsCPObject(FormsCP* cp) : IOSFormsObject(cp->forms()), cp(cp) {}

// The basic table, destroy and delete only, for twins that take no further calls.
const IosAsyncMethod* FormsCPObject::ios_async_methods() const
{
    return methods().object;
}

// Unlinks the twin, tells the core, then lets the twin go. The id and the bridge are copied to
// locals first, so the last steps don't read members of an object on its way out. The table entry
// is cleared only if it still names this twin, so a successor at the same id is left alone. For a
// shell twin, say id -3, just the event is posted and the twin stays.
void FormsCPObject::forms_destroy_object(IosAsyncReader*)
{
    int id = objId;
    FormsCP* bridge = cp;
    if (id >= 0 && size_t(id) < formsObject->id_obj_table.size() && formsObject->id_obj_table[size_t(id)] == this)
        formsObject->set_id_obj(id, nullptr);
    bridge->post(IOS_EVENT_CP_OBJECT_DESTROYED, {id});
    // Twins of shell ids go with call 51 instead.
    if (id >= 0) bridge->drop(this);  // last use of this
}

FormsCPCompletion::FormsCPCompletion(FormsCP* cp, std::function<void()> handler)
    : FormsCPObject(cp), completionHandler(std::move(handler))
{
}

const IosAsyncMethod* FormsCPCompletion::ios_async_methods() const
{
    return methods().completion;
}

const IosAsyncMethod* FormsCPListItem::ios_async_methods() const
{
    return methods().listItem;
}

const IosAsyncMethod* FormsCPListTemplate::ios_async_methods() const
{
    return methods().listTemplate;
}

// Finds the twin of the selected platform item by comparing addresses through the current
// sections. On a match the platform's handler moves into a new completion twin, and the core gets
// the ids of template, item and completion; it later finishes the selection by calling the
// completion under that id.
void FormsCPListTemplate::didSelectListItem(carplay::ListTemplate* t, carplay::ListItem* item,
                                            std::function<void()> completionHandler)
{
    for (auto& s : sections) {
        for (auto& i : s->items) {
            if (i->item.get() != item) continue;
            // The handler is moved at most once, because the function returns right after posting.
            // Only when no item matched does it still hold its value for the direct call at the
            // end.
            auto completion = cp->keep(std::make_shared<FormsCPCompletion>(cp, std::move(completionHandler)));
            cp->post(IOS_EVENT_CP_LIST_ITEM_SELECTED, {twin_id(t), i->obj_id(), completion->obj_id()});
            return;
        }
    }
    // The car screen must not wait for an answer that will not come.
    std::string line = "forms_cp_list_template_did_select_list_item(" + std::to_string(obj_id()) + ") not found";
    cp->trc(std::u16string(line.begin(), line.end()));
    if (completionHandler) completionHandler();
}

const IosAsyncMethod* FormsCPGridButton::ios_async_methods() const
{
    return methods().gridButton;
}

const IosAsyncMethod* FormsCPGridTemplate::ios_async_methods() const
{
    return methods().gridTemplate;
}

// Holds the platform controller for as long as the twin exists, so navigation calls still have a
// target after the screen has disconnected.
FormsCPInterfaceController::FormsCPInterfaceController(FormsCP* cp,
                                                       std::shared_ptr<carplay::InterfaceController> controller)
    : FormsCPObject(cp), interfaceController(std::move(controller))
{
}

const IosAsyncMethod* FormsCPInterfaceController::ios_async_methods() const
{
    return methods().controller;
}

// The four appearance events share this layout: controller id, template id, animated flag. The
// template id is 0 when the platform names none or its twin is gone.
void FormsCPInterfaceController::Appearance(unsigned call, carplay::Template* t, bool animated)
{
    cp->post(call, {objId, twin_id(t), animated});
}

void FormsCPInterfaceController::templateWillAppear(carplay::Template* t, bool animated)
{
    Appearance(IOS_EVENT_CP_TEMPLATE_WILL_APPEAR, t, animated);
}

void FormsCPInterfaceController::templateDidAppear(carplay::Template* t, bool animated)
{
    Appearance(IOS_EVENT_CP_TEMPLATE_DID_APPEAR, t, animated);
}

void FormsCPInterfaceController::templateWillDisappear(carplay::Template* t, bool animated)
{
    Appearance(IOS_EVENT_CP_TEMPLATE_WILL_DISAPPEAR, t, animated);
}

void FormsCPInterfaceController::templateDidDisappear(carplay::Template* t, bool animated)
{
    Appearance(IOS_EVENT_CP_TEMPLATE_DID_DISAPPEAR, t, animated);
}

// ---- the bridge ----

FormsCP::FormsCP(IOSForms* forms) : IOSFormsObject(1, forms) {}

FormsCP::~FormsCP()
{
    // The forms object outlives this one: none of its entries may name a
    // twin that goes now.
    IOSForms* f = forms();
    // Twins may be referenced from elsewhere and outlive this loop, so their ids are given up
    // here: core ids by clearing the entry, if it still names the twin, and negative ids by
    // returning them to the forms object.
    for (auto& [twin, ref] : held) {
        int id = twin->obj_id();
        if (id >= 0) {
            if (size_t(id) < f->id_obj_table.size() && f->id_obj_table[size_t(id)] == twin) f->set_id_obj(id, nullptr);
        }
        else {
            f->free_id(id);
        }
    }
    // The bridge's own entry at id 1 goes the same way; the size check covers a table that never
    // grew that far.
    if (f->id_obj_table.size() > 1 && f->id_obj_table[1] == this) f->set_id_obj(1, nullptr);
}

const IosAsyncMethod* FormsCP::ios_async_methods() const
{
    return methods().bridge;
}

// Screens can connect before the core asks for them. Those are only recorded until this call,
// which reports them; from then on connects and disconnects are posted as they happen. For one
// screen connected earlier, exactly one connect event goes out here.
void FormsCP::formsCPCreate()
{
    // Announced once: a second create finds every screen reported.
    if (created) return;
    created = true;
    for (auto& c : connectedInterfaceControllers)
        if (c) post(IOS_EVENT_CP_DID_CONNECT, {c->obj_id()});
}

// Creates the controller twin, makes it the platform controller's delegate and records it. The
// event is held back until formsCPCreate has run, which then reports the recorded twin.
void FormsCP::didConnectCarInterfaceController(const std::shared_ptr<carplay::InterfaceController>& controller,
                                               carplay::Window*)
{
    auto twin = keep(std::make_shared<FormsCPInterfaceController>(this, controller));
    controller->delegate = twin;
    // Slots freed by a disconnect are null and get reused, so repeated connecting and
    // disconnecting of one screen doesn't make the list grow.
    auto empty = std::find(connectedInterfaceControllers.begin(), connectedInterfaceControllers.end(), nullptr);
    if (empty != connectedInterfaceControllers.end()) *empty = twin;
    else connectedInterfaceControllers.push_back(twin);
    if (created) post(IOS_EVENT_CP_DID_CONNECT, {twin->obj_id()});
}

// Looks up the twin by its platform controller; an unknown controller is ignored. A screen that
// leaves before formsCPCreate has run is never reported to the core at all, neither as connected
// nor as disconnected.
void FormsCP::didDisconnectCarInterfaceController(const std::shared_ptr<carplay::InterfaceController>& controller,
                                                  carplay::Window*)
{
    for (auto& c : connectedInterfaceControllers) {
        if (!c || c->interfaceController != controller) continue;
        if (created) post(IOS_EVENT_CP_DID_DISCONNECT, {c->obj_id()});
        // Held on until the core gives the id back (call 51).
        c = nullptr;
        return;
    }
}

// Queues the event for the core and doesn't wait for it to be handled, so twins may be dropped
// right after posting; what is passed along is ids and flags, not pointers to twins.
void FormsCP::post(unsigned index, std::initializer_list<IosEventArg> args)
{
    forms()->ios_event->enqueue(index, args);
}

void FormsCP::trc(const std::u16string& line)
{
    forms()->trc_(line);
}

void FormsCP::Missing(int id) const
{
    ios_log("FormsCP: no twin of that kind at id %d", id);
}

}  // namespace shell_cp
