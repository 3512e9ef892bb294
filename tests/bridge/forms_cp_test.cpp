// The car-display model: the calls each object and each navigation posts,
// ids that come back only after the shell has dropped the twin, and the
// shell's events reaching only live objects of the expected kind.
#include "bridge_fixture.h"

namespace {

using namespace cp;

// Drives the car-display objects from both ends: the tests build templates, items and buttons and
// compare the calls the shell records, then feed shell events back in and watch who is called.
// Event queues one event and dispatches it at once, so its handler has run by the time it returns.
// The fixture is itself the delegate and handler for lists, buttons and alerts, and writes what it
// hears into one shared list, which keeps the order across kinds. Take hands over the calls since
// the previous Take, so it has to be emptied before a step that is compared alone.
class CarDisplay : public BridgeFixture,
                   public CPListTemplateDelegate,
                   public CPGridButtonHandler,
                   public CPAlertActionHandler {
protected:
    void ListItemSelected(CPListTemplate*, CPListItem* item, CPCompletion* completion) override
    {
        events.push_back(std::string("selected ") + item->text);
        completion->Complete();
    }
    void GridButtonPressed(CPGridButton*) override { events.push_back("pressed"); }
    void AlertActionPressed(CPAlertAction* a) override { events.push_back(std::string("action ") + a->title); }
    void Event(unsigned index, std::initializer_list<IosEventArg> args)
    {
        shell->writer.enqueue(index, args);
        Dispatch();
    }
    std::vector<std::string> events;
};

// Ids 0 and 1 belong to the forms object and the bridge, so the objects made here count from 2 in
// order of construction, up to 9 for the grid. Deleting an object posts the destroy call; its id
// can be given out again after the shell's answer.
TEST_F(CarDisplay, ObjectsPostTheirTwinsAndIdsComeBackAfterTheShell)
{
    // The start-up calls were the forms object's and the bridge's.
    EXPECT_EQ("forms_cp_create 0 1", shell->calls.back());
    uint8_t png[4] = {1, 2, 3, 4};
    auto* image = new CPImageSet(png, 4, nullptr, 0);
    // The second buffer decides the call: without it the bridge posts ui_image_create with one
    // size, with it image_set_create with both.
    auto* pair = new CPImageSet(png, 4, png, 2);
    auto* a = new CPListItem("a", nullptr, nullptr);
    auto* b = new CPListItem(nullptr, "d", image);
    CPListItem* items[] = {a, b};
    auto* section = new CPListSection(items, 2, "h", nullptr);
    auto* list = new CPListTemplate("t", &section, 1);
    const char* titles[] = {"one", "two"};
    auto* button = new CPGridButton(titles, 2, image, this);
    auto* grid = new CPGridTemplate(nullptr, &button, 1);
    // Children travel ahead of their parent: the item adds come before the section's create, the
    // title variants before the button's. Null texts arrive as empty strings.
    EXPECT_EQ((std::vector<std::string>{
                  "forms_cp_ui_image_create 1 2 [4]",
                  "forms_cp_image_set_create 1 3 [4] [2]",
                  "forms_cp_list_item_create 1 4 \"a\" \"\"",
                  "forms_cp_list_item_with_image_create 1 5 \"\" \"d\" 2",
                  "forms_cp_list_item_add 1 4",
                  "forms_cp_list_item_add 1 5",
                  "forms_cp_list_section_create 1 6 \"h\" \"\"",
                  "forms_cp_list_section_add 1 6",
                  "forms_cp_list_template_create 1 7 \"t\"",
                  "forms_cp_title_variant_add 1 \"one\"",
                  "forms_cp_title_variant_add 1 \"two\"",
                  "forms_cp_grid_button_create 1 8 2",
                  "forms_cp_grid_button_add 1 8",
                  "forms_cp_grid_template_create 1 9 \"\"",
              }),
              Take());
    delete a;
    EXPECT_EQ(std::vector<std::string>{"forms_destroy_object 4"}, Take());
    // Until the shell answers, id 4 stays taken, and events for it reach nobody.
    auto* c = new CPListItem("c", nullptr, nullptr);
    EXPECT_EQ(std::vector<std::string>{"forms_cp_list_item_create 1 10 \"c\" \"\""}, Take());
    Event(IOS_EVENT_CP_OBJECT_DESTROYED, {7});  // a live object: ignored
    Event(IOS_EVENT_CP_OBJECT_DESTROYED, {0});
    Event(IOS_EVENT_CP_OBJECT_DESTROYED, {1});
    Event(IOS_EVENT_CP_OBJECT_DESTROYED, {100});  // a free slot
    Event(IOS_EVENT_CP_OBJECT_DESTROYED, {4});
    auto* d = new CPListItem("d", nullptr, nullptr);
    EXPECT_EQ(std::vector<std::string>{"forms_cp_list_item_create 1 4 \"d\" \"\""}, Take());
    auto* again = new CPListItem("e", nullptr, nullptr);
    // Id 4 is taken again and c holds 10, so 11 is next. Had the answer for the live 7 been
    // believed, 7 would be up for reuse.
    EXPECT_EQ(std::vector<std::string>{"forms_cp_list_item_create 1 11 \"e\" \"\""}, Take());
    delete grid;
    delete list;
    delete button;
    delete section;
    delete b;
    delete c;
    delete d;
    delete again;
    delete image;
    delete pair;
}

TEST_F(CarDisplay, NavigationKeepsTheStackInStep)
{
    Event(IOS_EVENT_CP_DID_CONNECT, {-1});
    // ios_main shows its grid on connect; take the controller from there.
    CPInterfaceController* c = top->carController;
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1u, c->templateCount);
    Take();
    std::vector<CPTemplate*> ts;
    for (int i = 0; i < 17; i++) ts.push_back(new CPGridTemplate("x", nullptr, 0));
    Take();
    for (auto* t : ts) c->PushTemplate(t, true);
    EXPECT_EQ(18u, c->templateCount);
    EXPECT_EQ(ts.back(), c->topTemplate);
    EXPECT_EQ(ts[0], c->templates[1]);
    // ts[3] sits at index 4, above the root and ts[0] to ts[2], so popping to it leaves five
    // entries.
    c->PopToTemplate(ts[3], false);
    EXPECT_EQ(5u, c->templateCount);
    auto* stray = new CPGridTemplate("y", nullptr, 0);
    c->PopToTemplate(stray, false);
    EXPECT_EQ(5u, c->templateCount);
    c->PopToRootTemplate(false);
    EXPECT_EQ(1u, c->templateCount);
    // The root cannot be popped, so the count stays 1, yet the call is still posted, as the check
    // on the second to last call shows.
    c->PopTemplate(false);
    EXPECT_EQ(1u, c->templateCount);
    c->SetRootTemplate(stray, false);
    EXPECT_EQ(stray, c->rootTemplate);
    EXPECT_NE(stray, c->templates[0]);
    auto calls = Take();
    // The 17 pushes, the creation of stray, the pops to ts[3] and to the root, the plain pop and
    // the new root make 22.
    ASSERT_GE(calls.size(), 22u);
    EXPECT_EQ("forms_cp_interface_controller_push_template -1 " + std::to_string(top->formsCp->IdOf(ts[0])) + " 1",
              calls[0]);
    EXPECT_EQ("forms_cp_interface_controller_pop_template -1 0", calls[calls.size() - 2]);
    // The grid button goes to ios_main, which pushes its list; selecting an
    // item presents the alert and completes; only "OK" dials.
    for (auto* t : ts) delete t;
    delete stray;
    // Puts the count back by hand, so that the next push fills index 1 and the check for 2 shows
    // that ios_main pushed its list.
    c->templateCount = 1;
    int gridButton = -1;
    // The test has no pointer to ios_main's button, so it tries the ids in turn, past 0 and 1.
    // Object gives null for a slot of another kind.
    for (int i = 2; i < 200 && gridButton < 0; i++)
        if (top->formsCp->Object(i, Kind::GridButton)) gridButton = i;
    ASSERT_GT(gridButton, 0);
    Event(IOS_EVENT_CP_GRID_BUTTON_PRESSED, {gridButton});
    ASSERT_EQ(2u, c->templateCount);
    auto* list = static_cast<CPListTemplate*>(c->topTemplate);
    int listId = top->formsCp->IdOf(static_cast<CPTemplate*>(list));
    int itemId = top->formsCp->IdOf(list->sections[0]->items[1]);
    Take();
    Event(IOS_EVENT_CP_LIST_ITEM_SELECTED, {listId, itemId, -7});
    calls = Take();
    // The completion's two calls come last, and the size must be known before 2 is subtracted from
    // an unsigned number.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ("forms_cp_completion_complete -7", calls[calls.size() - 2]);
    EXPECT_EQ("forms_delete_object -7", calls.back());
    ASSERT_NE(nullptr, c->presentedTemplate);
    auto* alert = static_cast<CPAlertTemplate*>(c->presentedTemplate);
    int cancel = top->formsCp->IdOf(alert->actions[1]);
    int ok = top->formsCp->IdOf(alert->actions[2]);
    Event(IOS_EVENT_CP_ALERT_ACTION_PRESSED, {cancel});
    EXPECT_EQ(0u, test_core::count("phone_dial_number \"647\" nil 0"));
    EXPECT_EQ(nullptr, c->presentedTemplate);
    Event(IOS_EVENT_CP_ALERT_ACTION_PRESSED, {ok});  // gone with its alert: nothing
    EXPECT_EQ(0u, test_core::count("phone_dial_number \"647\" nil 0"));
    // The first alert is gone, so another selection with a fresh completion id brings a new one,
    // whose action ids must be looked up again.
    Event(IOS_EVENT_CP_LIST_ITEM_SELECTED, {listId, itemId, -8});
    alert = static_cast<CPAlertTemplate*>(c->presentedTemplate);
    Event(IOS_EVENT_CP_ALERT_ACTION_PRESSED, {top->formsCp->IdOf(alert->actions[2])});
    EXPECT_EQ(1u, test_core::count("phone_dial_number \"647\" nil 0"));
    Take();
    Event(IOS_EVENT_CP_DID_DISCONNECT, {-1});
    EXPECT_EQ(nullptr, top->carController);
    EXPECT_EQ(nullptr, top->forms->Completion(-1));
    EXPECT_EQ("forms_delete_object -1", Take().back());
}

// An event names its target by number, so both the id and the kind must match before anything is
// called. The three entries compared near the end are the proof: the events with a wrong kind, a
// foreign id or a deleted target leave no trace there.
TEST_F(CarDisplay, EventsReachOnlyLiveObjectsOfTheirKind)
{
    uint8_t png[1] = {0};
    auto* image = new CPImageSet(png, 1, nullptr, 0);
    const char* title = "b";
    auto* button = new CPGridButton(&title, 1, image, this);
    auto* action = new CPAlertAction("go", CPAlertAction::DEFAULT, this);
    auto* item = new CPListItem("i", nullptr, nullptr);
    auto* section = new CPListSection(&item, 1, nullptr, nullptr);
    auto* list = new CPListTemplate("l", &section, 1);
    int b = top->formsCp->IdOf(button), a = top->formsCp->IdOf(action), i = top->formsCp->IdOf(item);
    int l = top->formsCp->IdOf(static_cast<CPTemplate*>(list));
    Event(IOS_EVENT_CP_GRID_BUTTON_PRESSED, {b});
    Event(IOS_EVENT_CP_GRID_BUTTON_PRESSED, {a});  // wrong kind
    Event(IOS_EVENT_CP_GRID_BUTTON_PRESSED, {0});
    Event(IOS_EVENT_CP_ALERT_ACTION_PRESSED, {a});
    Event(IOS_EVENT_CP_ALERT_ACTION_PRESSED, {b});
    Event(IOS_EVENT_CP_TEMPLATE_DID_APPEAR, {-3, l, true});  // no controller
    // Ids the shell's table cannot hold are refused, not made room for.
    Event(IOS_EVENT_CP_DID_CONNECT, {-2000000000});
    Event(IOS_EVENT_CP_LIST_ITEM_SELECTED, {l, i, -2000000000});
    // The table keeps its 128 slots; holding id -2000000000 would have taken a slot at index
    // 1999999999.
    EXPECT_EQ(128u, top->forms->CompletionCapacity());
    Take();
    // A list without delegate: the selection is completed at once.
    Event(IOS_EVENT_CP_LIST_ITEM_SELECTED, {l, i, -2});
    EXPECT_EQ((std::vector<std::string>{"forms_cp_completion_complete -2", "forms_delete_object -2"}), Take());
    list->delegate = this;
    Event(IOS_EVENT_CP_LIST_ITEM_SELECTED, {l, i, -2});
    delete button;
    Event(IOS_EVENT_CP_GRID_BUTTON_PRESSED, {b});  // unregistered, id not yet free
    EXPECT_EQ((std::vector<std::string>{"pressed", "action go", "selected i"}), events);
    delete list;
    delete section;
    delete item;
    delete action;
    delete image;
}

}  // namespace
