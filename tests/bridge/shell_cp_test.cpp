// The shell's car-display twins over private rings: the core's calls build
// the platform objects of the car-display stand-in, a scripted car screen
// connects, selects, presses and disconnects, and what the shell tells the
// core (calls 40-49 and the trace lines) is read back.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/ios_forms.h"
#include "bridge/ios_tables.h"
#include "bridge/car/shell_cp.h"

using namespace shell_cp;

namespace {

// A 3x2 and a 1x1 picture.
const uint8_t png3x2[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0x12, 0x16, 0xf1, 0x4d, 0x00, 0x00, 0x00,
    0x0f, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x68, 0xf8, 0x0f, 0x45, 0x70, 0x16, 0x00, 0x53, 0xde,
    0x08, 0xfb, 0x71, 0xd2, 0x2b, 0xb7, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
// At 69 bytes and one pixel wide it can be told from the 72 byte, 3 wide picture, both by the
// lengths in trace lines and by the width of a decoded image.
const uint8_t png1x1[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
    0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x68, 0xf8, 0x0f, 0x00, 0x02, 0x03, 0x01, 0x80, 0x24,
    0x61, 0xf5, 0x97, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Filled by record_core while the core's reader runs and emptied by ShellCP::Core. It is global
// because the handler is a plain function, so SetUp clears what an earlier test may have left.
std::vector<std::string> coreCalls;

// Calls towards the core as "index args"; trace lines as "trc text".
void record_core(ios_event* e)
{
    // The call's number is left out for a trace line, so the tests can separate traces from other
    // calls by the four characters "trc ".
    if (e->last_handler == IOS_EVENT_TRC) {
        const char* s = e->get_string();
        coreCalls.push_back(std::string("trc ") + (s ? s : "nil"));
        return;
    }
    std::string line = std::to_string(e->last_handler);
    // The signature letters drive the reading, because the arguments come out of the event one
    // after another. A call with three numbers becomes a line like "43 -2 10 1" if the
    // controller's id is -2.
    for (const char* l = ios_event_table[e->last_handler].letters; *l; l++) {
        if (*l == 'I' || *l == 'Z') line += " " + std::to_string(e->get_int());
        else if (*l == 'A') {
            const char* s = e->get_string();
            line += s ? " \"" + std::string(s) + "\"" : " nil";
        }
        else {
            // The bytes are taken but not written to the line. Without the read, a letter after
            // this one would get the wrong argument.
            int n = 0;
            e->get_bytes(&n);
        }
    }
    coreCalls.push_back(line);
}

// Converts to UTF-8 so that platform texts can be compared with plain string literals.
std::string U(const std::u16string& s)
{
    return ios_utf8(s);
}

using Lines = std::vector<std::string>;

// Plays both sides on one thread. Post puts a core call into queue; Run lets reader perform it on
// the twins, whose answers go through writer into the second ring; Core then runs those events
// into record_core and hands back the lines. The fixture is also the reader's signal object, so it
// resolves the target ids. Nothing posted has an effect that a test may check before Run or Calls.
class ShellCP : public ::testing::Test, public IosAsyncSignal {
protected:
    void SetUp() override
    {
        carplay::updatesAnswered = true;
        // Both ring descriptions must be filled in before the four writers and readers below are
        // built from them.
        toShell = {shellSlots.get(), &shellWrite, &shellRead};
        toCore = {coreSlots.get(), &coreWord, &coreAck};
        queue.reset(new ios_async(toShell));
        ASSERT_EQ(1, queue->init(ios_async_table, IOS_ASYNC_CALLS));
        writer.reset(new IosEventWriter(ios_event_table, IOS_EVENT_CALLS, toCore));
        // Takes the letters of the real table but sends every call to record_core, so arguments
        // are decoded by the real signatures and end up as text.
        for (unsigned i = 0; i < IOS_EVENT_CALLS; i++) recording[i] = {record_core, ios_event_table[i].letters};
        core.reset(new ios_event(toCore));
        ASSERT_EQ(1, core->init(recording, IOS_EVENT_CALLS));
        reader.reset(new IosAsyncReader(ios_async_table, IOS_ASYNC_CALLS, this, toShell));
        // The bridge objects are built on the writer, and cp on forms, as raw pointers. The
        // fixture keeps ownership, so this order matters here, and the reverse order when they go.
        forms.reset(new IOSForms(0, writer.get()));
        cp.reset(new FormsCP(forms.get()));
        coreCalls.clear();
    }
    void TearDown() override
    {
        carplay::updatesAnswered = true;
        // cp goes first, while forms and the writer it was built on still exist. The screens,
        // which hold a pointer to cp, are locals of the test bodies and are gone by now.
        cp.reset();
    }
    // Id 1 leads to cp, which takes the creating calls; other ids lead to the twin registered
    // under them.
    Target ios_async_get_id_obj(int id) override { return forms->target(id); }
    void ios_async_signal_handler(IosAsyncReader* r) override
    {
        while (r->dequeue()) {
        }
    }
    // Performs what the core posted; returns what reached the core since.
    Lines Run()
    {
        // The shell's part has to come first: the lines that Core collects are produced while the
        // posted calls are performed.
        ios_async_signal_handler(reader.get());
        return Core();
    }
    Lines Core()
    {
        while (!core->empty()) core->run_one();
        // Swapping leaves coreCalls empty, so a line is returned once and the next call reports
        // just what came after it.
        Lines out;
        out.swap(coreCalls);
        return out;
    }
    // What reached the core apart from trace lines.
    Lines Calls()
    {
        // Trace lines are dropped for good here, since Run has already emptied the log. A test
        // that checks traces has to call Run itself.
        Lines out;
        for (auto& l : Run())
            if (l.compare(0, 4, "trc ") != 0) out.push_back(l);
        return out;
    }
    template <class... A>
    void Post(unsigned call, A... args)
    {
        // The poster is variadic, so nothing converts an argument to what the signature expects.
        // Sizes are therefore cast to int by the callers, as in int(sizeof png1x1), and strings
        // are passed as char pointers.
        queue->post(call, args...);
    }
    template <class T>
    std::shared_ptr<T> Twin(int id)
    {
        // Several tests dereference the result at once, which relies on the creating call having
        // been performed by Run before.
        return cp->find<T>(id);
    }
    // A list template 10 of sections 20 (items 30, 31) and 21 (item 32).
    void BuildList()
    {
        Post(IOS_FORMS_CP_LIST_ITEM_CREATE, 1, 30, "a", "A");
        Post(IOS_FORMS_CP_LIST_ITEM_CREATE, 1, 31, "b", "B");
        Post(IOS_FORMS_CP_LIST_ITEM_CREATE, 1, 32, "c", "C");
        // Adding stages an item on cp, and the next section created takes all that is staged.
        // Items 30 and 31 must be added before section 20 is created and 32 after it, or 32 would
        // land in section 20 too.
        Post(IOS_FORMS_CP_LIST_ITEM_ADD, 1, 30);
        Post(IOS_FORMS_CP_LIST_ITEM_ADD, 1, 31);
        Post(IOS_FORMS_CP_LIST_SECTION_CREATE, 1, 20, "h0", "i0");
        Post(IOS_FORMS_CP_LIST_ITEM_ADD, 1, 32);
        Post(IOS_FORMS_CP_LIST_SECTION_CREATE, 1, 21, "h1", "i1");
        // Sections are staged in the same way, and the template created below takes both, in the
        // order they were added.
        Post(IOS_FORMS_CP_LIST_SECTION_ADD, 1, 20);
        Post(IOS_FORMS_CP_LIST_SECTION_ADD, 1, 21);
        Post(IOS_FORMS_CP_LIST_TEMPLATE_CREATE, 1, 10, "List");
    }

    // The ring memory is declared before the objects that use it. Members are destroyed in reverse
    // order, so those objects go before the slots and position words they point to.
    std::unique_ptr<uint64_t[]> shellSlots{new uint64_t[IOS_RING_SLOTS]()};
    std::unique_ptr<uint64_t[]> coreSlots{new uint64_t[IOS_RING_SLOTS]()};
    std::atomic<uint32_t> shellWrite{0}, shellRead{0}, coreWord{0}, coreAck{0};
    IosRingMemory toShell, toCore;
    std::unique_ptr<ios_async> queue;
    std::unique_ptr<IosEventWriter> writer;
    // SetUp fills one entry per call; the extra one at the end stays zeroed.
    tag_ios_event_handler recording[IOS_EVENT_CALLS + 1] = {};
    std::unique_ptr<ios_event> core;
    std::unique_ptr<IosAsyncReader> reader;
    std::unique_ptr<IOSForms> forms;
    std::unique_ptr<FormsCP> cp;
};

TEST_F(ShellCP, AScreenConnectedBeforeTheCoreIsAnnouncedOnce)
{
    carplay::CarScreen early(cp.get()), gone(cp.get());
    early.connect();
    gone.connect();
    gone.disconnect();  // while the core is not up: recorded only
    EXPECT_TRUE(Core().empty());
    ASSERT_EQ(2u, cp->connectedInterfaceControllers.size());
    // The slot of the screen that left stays as a null entry, so the list keeps its size and code
    // that walks it must expect nulls.
    EXPECT_EQ(nullptr, cp->connectedInterfaceControllers[1]);
    int id = cp->connectedInterfaceControllers[0]->obj_id();
    // Objects made by the shell get negative ids, which keeps them apart from the positive ids
    // that the core chooses in these tests.
    EXPECT_LT(id, 0);

    cp->formsCPCreate();
    EXPECT_EQ(Lines{"41 " + std::to_string(id)}, Core());
    // Creating again must not announce a screen the core already knows.
    cp->formsCPCreate();
    EXPECT_TRUE(Core().empty());
}

TEST_F(ShellCP, ADisconnectedScreenLeavesItsSlotToTheNext)
{
    cp->formsCPCreate();
    carplay::CarScreen first(cp.get()), second(cp.get()), third(cp.get());
    first.connect();
    second.connect();
    int id1 = cp->connectedInterfaceControllers[0]->obj_id();
    int id2 = cp->connectedInterfaceControllers[1]->obj_id();
    EXPECT_EQ((Lines{"41 " + std::to_string(id1), "41 " + std::to_string(id2)}), Core());

    first.disconnect();
    EXPECT_EQ(Lines{"42 " + std::to_string(id1)}, Core());
    third.connect();
    // The size is still 2: the third screen took the first one's empty slot instead of adding a
    // new one.
    ASSERT_EQ(2u, cp->connectedInterfaceControllers.size());
    EXPECT_EQ(third.controller, cp->connectedInterfaceControllers[0]->interfaceController);
    int id3 = cp->connectedInterfaceControllers[0]->obj_id();
    EXPECT_EQ(Lines{"41 " + std::to_string(id3)}, Core());
    second.disconnect();
    EXPECT_EQ(Lines{"42 " + std::to_string(id2)}, Core());

    // The core gives the first one's id back: the id is free, a new screen takes it.
    Post(IOS_FORMS_DELETE_OBJECT, id1);
    // Disconnecting emptied the slot but left the id registered. It becomes free once the delete
    // call is performed, so this has to run before the id is looked up and taken again.
    Run();
    EXPECT_EQ(nullptr, forms->id_obj(id1));
    first.connect();
    EXPECT_EQ(Lines{"41 " + std::to_string(id1)}, Core());
}

TEST_F(ShellCP, CreatingCallsConsumeWhatWasStagedSinceThePreviousOne)
{
    BuildList();
    Post(IOS_FORMS_CP_LIST_SECTION_CREATE, 1, 22, "empty", "");  // nothing staged since
    Run();
    auto list = Twin<FormsCPListTemplate>(10);
    ASSERT_TRUE(list);
    auto* templ = static_cast<carplay::ListTemplate*>(list->templ.get());
    EXPECT_EQ("List", U(templ->title));
    ASSERT_EQ(2u, templ->sections.size());
    ASSERT_EQ(2u, templ->sections[0]->items.size());
    EXPECT_EQ("a", U(templ->sections[0]->items[0]->text));
    EXPECT_EQ("B", U(templ->sections[0]->items[1]->detailText));
    EXPECT_EQ("h1", U(templ->sections[1]->header));
    EXPECT_EQ("i1", U(templ->sections[1]->sectionIndexTitle));
    EXPECT_EQ("c", U(templ->sections[1]->items[0]->text));
    EXPECT_TRUE(Twin<FormsCPListSection>(22)->items.empty());
    // The staging lists must be empty after use, or the next section or template would receive
    // these entries a second time.
    EXPECT_TRUE(cp->addedListItems.empty());
    EXPECT_TRUE(cp->addedListSections.empty());

    // Title variants are shared by grid buttons and alert templates.
    Post(IOS_FORMS_CP_TITLE_VARIANT_ADD, 1, "Call");
    Post(IOS_FORMS_CP_TITLE_VARIANT_ADD, 1, "C");
    Post(IOS_FORMS_CP_GRID_BUTTON_CREATE, 1, 40, -1);
    // Button 40 has taken both staged variants, so 41 is created with none. The image id -1 stands
    // for no image.
    Post(IOS_FORMS_CP_GRID_BUTTON_CREATE, 1, 41, -1);
    Post(IOS_FORMS_CP_GRID_BUTTON_ADD, 1, 40);
    Post(IOS_FORMS_CP_GRID_BUTTON_ADD, 1, 41);
    Post(IOS_FORMS_CP_GRID_TEMPLATE_CREATE, 1, 11, "Grid");
    // This title stays staged while the actions are created and added, and is taken by the alert
    // template at the end.
    Post(IOS_FORMS_CP_TITLE_VARIANT_ADD, 1, "Sure?");
    // Styles 1 and 2 become Cancel and Destructive, while 5, which matches no style, falls back to
    // Default. The actions 55, 51 and 52 are staged in that order, and the alert keeps it.
    for (int style : {5, 1, 2}) Post(IOS_FORMS_CP_ALERT_ACTION_CREATE, 1, 50 + style, "x", style);
    for (int style : {5, 1, 2}) Post(IOS_FORMS_CP_ALERT_ACTION_ADD, 1, 50 + style);
    Post(IOS_FORMS_CP_ALERT_TEMPLATE_CREATE, 1, 12);
    Run();
    auto* grid = static_cast<carplay::GridTemplate*>(Twin<FormsCPGridTemplate>(11)->templ.get());
    ASSERT_EQ(2u, grid->gridButtons.size());
    EXPECT_EQ(2u, grid->gridButtons[0]->titleVariants.size());
    EXPECT_TRUE(grid->gridButtons[1]->titleVariants.empty());
    EXPECT_FALSE(grid->gridButtons[0]->image);
    auto* alert = static_cast<carplay::AlertTemplate*>(Twin<FormsCPAlertTemplate>(12)->templ.get());
    ASSERT_EQ(1u, alert->titleVariants.size());
    EXPECT_EQ("Sure?", U(alert->titleVariants[0]));
    ASSERT_EQ(3u, alert->actions.size());
    EXPECT_EQ(carplay::AlertActionStyle::Default, alert->actions[0]->style);
    EXPECT_EQ(carplay::AlertActionStyle::Cancel, alert->actions[1]->style);
    EXPECT_EQ(carplay::AlertActionStyle::Destructive, alert->actions[2]->style);
    EXPECT_TRUE(cp->addedTitleVariants.empty());
    EXPECT_TRUE(cp->addedAlertActions.empty());
}

TEST_F(ShellCP, EveryCallWritesItsTraceLineFirst)
{
    // Its 13 characters, without the closing zero, are passed as the dark picture of a set. The
    // trace shows the length received, although the bytes do not decode.
    const char* bad = "not a picture";
    struct Case {
        std::function<void()> post;
        const char* line;
    } cases[] = {
        {[&] { Post(IOS_FORMS_CP_UI_IMAGE_CREATE, 1, 3, png1x1, int(sizeof png1x1)); },
         "forms_cp_ui_image_create(3) 69"},
        {[&] { Post(IOS_FORMS_CP_IMAGE_SET_CREATE, 1, 4, png3x2, int(sizeof png3x2), bad, 13); },
         "forms_cp_image_set_create(4) 72 13"},
        {[&] { Post(IOS_FORMS_CP_LIST_ITEM_CREATE, 1, 5, "t", "d"); }, "forms_cp_list_item_create(5) \"t\" \"d\""},
        {[&] { Post(IOS_FORMS_CP_LIST_ITEM_WITH_IMAGE_CREATE, 1, 6, "t", "", 3); },
         "forms_cp_list_item_with_image_create(6) \"t\" \"\" 3"},
        {[&] { Post(IOS_FORMS_CP_LIST_ITEM_SET_TEXT, 5, "n\xc3\xa9"); }, "forms_cp_list_item_set_text(5) \"n\xc3\xa9\""},
        {[&] { Post(IOS_FORMS_CP_LIST_ITEM_SET_DETAIL_TEXT, 5, "dd"); },
         "forms_cp_list_item_set_detail_text(5) \"dd\""},
        {[&] { Post(IOS_FORMS_CP_LIST_ITEM_ADD, 1, 5); }, "forms_cp_list_item_add(5)"},
        {[&] { Post(IOS_FORMS_CP_LIST_SECTION_CREATE, 1, 7, "h", "i"); },
         "forms_cp_list_section_create(7) 1 \"h\" \"i\""},
        {[&] { Post(IOS_FORMS_CP_LIST_SECTION_ADD, 1, 7); }, "forms_cp_list_section_add(7)"},
        {[&] { Post(IOS_FORMS_CP_LIST_TEMPLATE_CREATE, 1, 8, "L"); }, "forms_cp_list_template_create(8) \"L\" 1"},
        {[&] { Post(IOS_FORMS_CP_LIST_SECTION_ADD, 8, 7); }, "forms_cp_list_section_add(7)"},
        {[&] { Post(IOS_FORMS_CP_LIST_TEMPLATE_UPDATE_SECTIONS, 8); }, "forms_cp_list_template_update_sections(8) 1"},
        {[&] { Post(IOS_FORMS_CP_TITLE_VARIANT_ADD, 1, "T"); }, "forms_cp_title_variant_add() \"T\""},
        {[&] { Post(IOS_FORMS_CP_GRID_BUTTON_CREATE, 1, 9, 4); }, "forms_cp_grid_button_create(9) 1"},
        {[&] { Post(IOS_FORMS_CP_GRID_BUTTON_SET_ENABLED, 9, 0); }, "forms_cp_grid_button_set_enabled(9) 0"},
        {[&] { Post(IOS_FORMS_CP_GRID_BUTTON_ADD, 1, 9); }, "forms_cp_grid_button_add(9)"},
        {[&] { Post(IOS_FORMS_CP_GRID_TEMPLATE_CREATE, 1, 10, "G"); }, "forms_cp_grid_template_create(10) \"G\" 1"},
        {[&] { Post(IOS_FORMS_CP_GRID_TEMPLATE_UPDATE_TITLE, 10, "G2"); },
         "forms_cp_grid_template_update_title(10) \"G2\""},
        {[&] { Post(IOS_FORMS_CP_GRID_BUTTON_ADD, 10, 9); }, "forms_cp_grid_button_add(9)"},
        {[&] { Post(IOS_FORMS_CP_GRID_TEMPLATE_UPDATE_GRID_BUTTONS, 10); },
         "forms_cp_grid_template_update_grid_buttons(10) 1"},
        {[&] { Post(IOS_FORMS_CP_ALERT_ACTION_CREATE, 1, 11, "OK", 1); }, "forms_cp_alert_action_create(11) \"OK\" 1"},
        {[&] { Post(IOS_FORMS_CP_ALERT_ACTION_ADD, 1, 11); }, "forms_cp_alert_action_add(11)"},
        {[&] { Post(IOS_FORMS_CP_ALERT_TEMPLATE_CREATE, 1, 12); }, "forms_cp_alert_template_create(12) 0 1"},
    };
    // The cases depend on their order, as later ones use ids and staged entries of earlier ones.
    // Button 9 traces a count of 1 for the staged title "T" and consumes it, so alert 12 traces 0
    // titles and 1 action. Adding to id 1 stages for the next creation; adding to template 8 or 10
    // stages for that template's own update.
    for (const Case& c : cases) {
        c.post();
        // Comparing the whole list also proves that these calls send the core nothing besides the
        // trace.
        EXPECT_EQ(Lines{std::string("trc ") + c.line}, Run()) << c.line;
    }
    // The texts and flags must have reached the platform objects too, not just the trace.
    EXPECT_EQ("n\xc3\xa9", U(Twin<FormsCPListItem>(5)->item->text));
    EXPECT_FALSE(Twin<FormsCPGridButton>(9)->gridButton->enabled);
    EXPECT_EQ("G2", U(static_cast<carplay::GridTemplate*>(Twin<FormsCPGridTemplate>(10)->templ.get())->title));

    // The controller's calls, on a connected screen.
    cp->formsCPCreate();
    carplay::CarScreen screen(cp.get());
    screen.connect();
    // Discards the announcement of the screen, so that the lines gathered below come from the
    // posted calls.
    Core();
    int c = cp->connectedInterfaceControllers[0]->obj_id();
    std::string cs = std::to_string(c);
    Post(IOS_FORMS_CP_INTERFACE_CONTROLLER_SET_ROOT_TEMPLATE, c, 8, 1);
    // Each of the three pops needs a template above the root, so 10 is pushed again before every
    // one of them.
    Post(IOS_FORMS_CP_INTERFACE_CONTROLLER_PUSH_TEMPLATE, c, 10, 0);
    Post(IOS_FORMS_CP_INTERFACE_CONTROLLER_POP_TEMPLATE, c, 1);
    Post(IOS_FORMS_CP_INTERFACE_CONTROLLER_PUSH_TEMPLATE, c, 10, 0);
    Post(IOS_FORMS_CP_INTERFACE_CONTROLLER_POP_TO_ROOT_TEMPLATE, c, 0);
    Post(IOS_FORMS_CP_INTERFACE_CONTROLLER_PUSH_TEMPLATE, c, 10, 0);
    Post(IOS_FORMS_CP_INTERFACE_CONTROLLER_POP_TO_TEMPLATE, c, 8, 1);
    Post(IOS_FORMS_CP_INTERFACE_CONTROLLER_PRESENT_TEMPLATE, c, 12, 1);
    Post(IOS_FORMS_CP_INTERFACE_CONTROLLER_DISMISS_TEMPLATE, c, 0);
    Lines traces;
    // Appearing and disappearing templates send calls of their own between the traces. These are
    // filtered out and the "trc " prefix is cut off.
    for (auto& l : Run())
        if (l.compare(0, 4, "trc ") == 0) traces.push_back(l.substr(4));
    EXPECT_EQ((Lines{
                  "forms_cp_interface_controller_set_root_template(" + cs + ") 8 1",
                  "forms_cp_interface_controller_push_template(" + cs + ") 10 0",
                  "forms_cp_interface_controller_pop_template(" + cs + ") 1",
                  "forms_cp_interface_controller_push_template(" + cs + ") 10 0",
                  "forms_cp_interface_controller_pop_to_root_template(" + cs + ") 0",
                  "forms_cp_interface_controller_push_template(" + cs + ") 10 0",
                  "forms_cp_interface_controller_pop_to_template(" + cs + ") 8 1",
                  "forms_cp_interface_controller_present_template(" + cs + ") 12 1",
                  "forms_cp_interface_controller_dismiss_template(" + cs + ") 0",
              }),
              traces);
}

TEST_F(ShellCP, UpdatesTheSystemDoesNotAnswerAreSkippedAfterTheTrace)
{
    carplay::updatesAnswered = false;
    Post(IOS_FORMS_CP_LIST_ITEM_CREATE, 1, 5, "t", "d");
    Post(IOS_FORMS_CP_GRID_TEMPLATE_CREATE, 1, 6, "G");
    Post(IOS_FORMS_CP_GRID_BUTTON_CREATE, 1, 7, -1);
    Post(IOS_FORMS_CP_GRID_BUTTON_ADD, 6, 7);
    // Performs the creating calls and throws their traces away, so that the count of 3 below
    // covers the three updates alone.
    Run();
    Post(IOS_FORMS_CP_LIST_ITEM_SET_TEXT, 5, "x");
    Post(IOS_FORMS_CP_GRID_TEMPLATE_UPDATE_TITLE, 6, "y");
    Post(IOS_FORMS_CP_GRID_TEMPLATE_UPDATE_GRID_BUTTONS, 6);
    EXPECT_EQ(3u, Run().size());
    EXPECT_EQ("t", U(Twin<FormsCPListItem>(5)->item->text));
    auto grid = Twin<FormsCPGridTemplate>(6);
    EXPECT_EQ("G", U(static_cast<carplay::GridTemplate*>(grid->templ.get())->title));
    EXPECT_TRUE(static_cast<carplay::GridTemplate*>(grid->templ.get())->gridButtons.empty());
    EXPECT_TRUE(grid->addedGridButtons.empty());  // emptied either way
}

TEST_F(ShellCP, ImagesDecodeOrGiveNoneAndItemsShowTheLightImageOfASet)
{
    // Forty zero bytes, which are no picture at all, as opposed to the one cut short above.
    const uint8_t truncated[40] = {};
    Post(IOS_FORMS_CP_UI_IMAGE_CREATE, 1, 3, png3x2, int(sizeof png3x2));
    Post(IOS_FORMS_CP_UI_IMAGE_CREATE, 1, 4, png3x2, 50);  // cut inside the picture data
    Post(IOS_FORMS_CP_UI_IMAGE_CREATE, 1, 5, truncated, int(sizeof truncated));
    Post(IOS_FORMS_CP_IMAGE_SET_CREATE, 1, 6, png3x2, int(sizeof png3x2), png1x1, int(sizeof png1x1));
    Run();
    // Both image calls make the same kind of twin: a single picture fills image, a pair fills
    // imageSet.
    auto plain = Twin<FormsCPImageSet>(3)->image;
    ASSERT_TRUE(plain);
    EXPECT_EQ(3u, plain->width);
    EXPECT_EQ(2u, plain->height);
    // A picture that fails to decode still gets its twin under the id, with an empty image, so
    // later calls can name the id without harm.
    EXPECT_FALSE(Twin<FormsCPImageSet>(4)->image);
    EXPECT_FALSE(Twin<FormsCPImageSet>(5)->image);
    auto set = Twin<FormsCPImageSet>(6)->imageSet;
    ASSERT_TRUE(set && set->light && set->dark);
    EXPECT_EQ(1u, set->dark->width);

    // In order: a single picture, one that did not decode, a set, no image, and an id that was not
    // created. The set must give width 3, its light picture; width 1 would mean that the dark one
    // was taken.
    struct Case {
        int image;
        bool shown;
        uint32_t width;
    } cases[] = {{3, true, 3}, {4, false, 0}, {6, true, 3}, {-1, false, 0}, {99, false, 0}};
    int id = 20;
    for (const Case& c : cases) {
        Post(IOS_FORMS_CP_LIST_ITEM_WITH_IMAGE_CREATE, 1, id, "t", "d", c.image);
        Post(IOS_FORMS_CP_GRID_BUTTON_CREATE, 1, id + 1, c.image);
        Run();
        auto itemImage = Twin<FormsCPListItem>(id)->item->image;
        auto buttonImage = Twin<FormsCPGridButton>(id + 1)->gridButton->image;
        EXPECT_EQ(c.shown, bool(itemImage)) << c.image;
        EXPECT_EQ(c.shown, bool(buttonImage)) << c.image;
        // A failed EXPECT does not end the test, so the images are checked again before they are
        // dereferenced.
        if (c.shown && itemImage && buttonImage) {
            EXPECT_EQ(c.width, itemImage->width);
            EXPECT_EQ(c.width, buttonImage->width);
        }
        // Each round uses two ids, one for the item and one for the button, starting at 20 to stay
        // clear of the images 3 to 6.
        id += 2;
    }
}

TEST_F(ShellCP, ASelectionWaitsForTheCoresCompletion)
{
    BuildList();
    cp->formsCPCreate();
    carplay::CarScreen screen(cp.get());
    screen.connect();
    int c = cp->connectedInterfaceControllers[0]->obj_id();
    std::string cs = std::to_string(c);
    Post(IOS_FORMS_CP_INTERFACE_CONTROLLER_SET_ROOT_TEMPLATE, c, 10, 1);
    // Calls 43 and 44 carry the controller, the template and the animation flag of the posted
    // call.
    EXPECT_EQ((Lines{"41 " + cs, "43 " + cs + " 10 1", "44 " + cs + " 10 1"}), Calls());

    // Row 1 of section 0 is the second item staged for section 20, hence item 31 in the call
    // below.
    ASSERT_TRUE(screen.select(0, 1));
    Lines selected = Core();
    ASSERT_EQ(1u, selected.size());
    int completion = 0;
    // Call 47 names the template, the item and a completion object that the shell made for the
    // system's block. The core answers with that id, and until then the block has not run.
    ASSERT_EQ(1, sscanf(selected[0].c_str(), "47 10 31 %d", &completion)) << selected[0];
    EXPECT_LT(completion, 0);
    EXPECT_EQ(0, *screen.completions);
    Post(IOS_FORMS_CP_COMPLETION_COMPLETE, completion);
    EXPECT_EQ(Lines{"trc forms_cp_completion_complete(" + std::to_string(completion) + ")"}, Run());
    EXPECT_EQ(1, *screen.completions);
    Post(IOS_FORMS_CP_COMPLETION_COMPLETE, completion);  // the block runs once
    Run();
    EXPECT_EQ(1, *screen.completions);
    // A completion that has run is still held and still owns its id. The core has to delete it,
    // which lowers the count by exactly one.
    size_t held = cp->heldCount();
    Post(IOS_FORMS_DELETE_OBJECT, completion);
    Run();
    EXPECT_EQ(held - 1, cp->heldCount());
    EXPECT_EQ(nullptr, forms->id_obj(completion));

    // An item that no section of the template holds is answered at once.
    carplay::ListItem stranger(u"x", u"y", nullptr);
    int done = 0;
    auto list = Twin<FormsCPListTemplate>(10);
    // The block must run inside this call, since no core is involved: the item has no id to send,
    // so there is no call 47, just the trace.
    list->didSelectListItem(static_cast<carplay::ListTemplate*>(list->templ.get()), &stranger, [&] { done++; });
    EXPECT_EQ(1, done);
    EXPECT_EQ(Lines{"trc forms_cp_list_template_did_select_list_item(10) not found"}, Core());
}

TEST_F(ShellCP, PressesNavigationAndDestruction)
{
    Post(IOS_FORMS_CP_GRID_BUTTON_CREATE, 1, 40, -1);
    Post(IOS_FORMS_CP_GRID_BUTTON_CREATE, 1, 41, -1);
    Post(IOS_FORMS_CP_GRID_BUTTON_ADD, 1, 40);
    Post(IOS_FORMS_CP_GRID_BUTTON_ADD, 1, 41);
    Post(IOS_FORMS_CP_GRID_TEMPLATE_CREATE, 1, 11, "Grid");
    Post(IOS_FORMS_CP_ALERT_ACTION_CREATE, 1, 50, "OK", 0);
    Post(IOS_FORMS_CP_ALERT_ACTION_ADD, 1, 50);
    Post(IOS_FORMS_CP_ALERT_TEMPLATE_CREATE, 1, 12);
    Post(IOS_FORMS_CP_GRID_BUTTON_SET_ENABLED, 41, 0);
    Run();
    cp->formsCPCreate();
    carplay::CarScreen screen(cp.get());
    screen.connect();
    int c = cp->connectedInterfaceControllers[0]->obj_id();
    std::string cs = std::to_string(c);
    Post(IOS_FORMS_CP_INTERFACE_CONTROLLER_SET_ROOT_TEMPLATE, c, 11, 0);
    // Takes the announcement and the root template's calls out of the way of the presses checked
    // next.
    Calls();

    EXPECT_TRUE(screen.press(0));
    EXPECT_FALSE(screen.press(1));  // disabled
    // One line for two presses: the disabled button sent nothing.
    EXPECT_EQ(Lines{"48 40"}, Core());

    Post(IOS_FORMS_CP_INTERFACE_CONTROLLER_PRESENT_TEMPLATE, c, 12, 1);
    // The template being covered sends 45 and later 46, the one being shown 43 and later 44, and
    // the two pairs interleave. The last number repeats the animation flag of the posted call.
    EXPECT_EQ((Lines{"45 " + cs + " 11 1", "43 " + cs + " 12 1", "46 " + cs + " 11 1", "44 " + cs + " 12 1"}),
              Calls());
    // The same index now reaches the alert's action instead of the grid's button, so call 49 comes
    // in place of 48.
    EXPECT_TRUE(screen.press(0));
    EXPECT_EQ(Lines{"49 50"}, Core());
    Post(IOS_FORMS_CP_INTERFACE_CONTROLLER_DISMISS_TEMPLATE, c, 0);
    EXPECT_EQ((Lines{"45 " + cs + " 12 0", "43 " + cs + " 11 0", "46 " + cs + " 12 0", "44 " + cs + " 11 0"}),
              Calls());

    // Dropped by the core: call 40 with the same id, the id unregistered;
    // the screen still shows the template, which no longer names a twin.
    Post(IOS_FORMS_DESTROY_OBJECT, 11);
    EXPECT_EQ(Lines{"40 11"}, Calls());
    EXPECT_EQ(nullptr, forms->get_id_obj(11));
    // Presenting the alert again makes the grid disappear, which shows how a template without a
    // twin is reported: with id 0.
    Post(IOS_FORMS_CP_INTERFACE_CONTROLLER_PRESENT_TEMPLATE, c, 12, 0);
    EXPECT_EQ((Lines{"45 " + cs + " 0 0", "43 " + cs + " 12 0", "46 " + cs + " 0 0", "44 " + cs + " 12 0"}),
              Calls());
    // Its button's handler outlives the button's twin and posts nothing.
    Post(IOS_FORMS_DESTROY_OBJECT, 40);
    EXPECT_EQ(Lines{"40 40"}, Calls());
    // Brings the grid back to the front, so that the press below reaches the button whose twin is
    // gone.
    Post(IOS_FORMS_CP_INTERFACE_CONTROLLER_DISMISS_TEMPLATE, c, 0);
    Calls();
    // The platform's button still accepts the press; it is the handler that finds no twin and
    // sends no call 48.
    EXPECT_TRUE(screen.press(0));
    EXPECT_TRUE(Core().empty());

    // A core id that names the bridge objects is not taken over.
    Post(IOS_FORMS_CP_LIST_ITEM_CREATE, 1, 1, "t", "d");
    Run();
    // Had the item replaced cp under id 1, the creating calls, which are all addressed to that id,
    // would no longer reach it.
    EXPECT_EQ(static_cast<IOSFormsObject*>(cp.get()), forms->get_id_obj(1));
}

}  // namespace
