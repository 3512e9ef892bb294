// The car display's demonstration end to end: the core's top object builds
// its screens through the car-display model, the calls cross the ring to
// the shell's twins, which build the car-display stand-in's templates, and a
// scripted car screen connects, presses, selects and disconnects. What the
// car screen shows is read on the stand-in: titles, texts, image sizes,
// enabled flags and styles.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/ios_forms.h"
#include "bridge/ios_main.h"
#include "bridge/ios_tables.h"
#include "bridge/car/shell_cp.h"
#include "test_core.h"

namespace {

using U16s = std::vector<std::u16string>;

// Compared with the calls the test core recorded, so quotes and trailing arguments have to match
// exactly.
const char DIAL[] = "phone_dial_number \"647\" nil 0";

// The application delegate's part in the car display: it hands the core's
// bridge creation (call 52) to the shell's bridge; the rest is not looked at.
class CarDelegate : public IOSFormsDelegate {
public:
    // Takes the address of the fixture's pointer rather than the bridge itself, because the
    // delegate is constructed with the fixture, before SetUp has made a bridge.
    explicit CarDelegate(shell_cp::FormsCP** cp) : cp(cp) { }
    void formsCPCreate(int) override
    {
        // The pointer is read at call time. It is null before SetUp sets it and again once
        // TearDown clears it, and a creation call is then dropped.
        if (*cp) (*cp)->formsCPCreate();
    }
    void formsSetLanguage() override { }
    void formsSetFormsProperty(const IosString&, const IosString&) override { }
    void formsWebserverStarted(const IosString&, const IosString&, const IosString&, const IosString&) override { }
    void formsAddLocalNotification(const IosString&, int, const IosString&, const IosString&, const IosString&,
                                   const IosString&, const IosString&, const IosString&, const IosString&,
                                   const IosString&, const IosString&) override
    {
    }
    void formsRemoveLocalNotification(const IosString&) override { }
    void formsSetBadgeCount(const IosString&, int, const IosString&) override { }
    void formsDetectWebcams(const IosString&) override { }
    void formsStartWebcam(const IosString&, const IosString&, int, int, bool) override { }
    void formsStopWebcam(const IosString&) override { }
    void formsWebcamFullIntraRequest(const IosString&) override { }
    void formsVideoTranscode(int, int, int, int16_t, uint8_t*, int, int, int, int, int, int, int) override { }
    void formsContactsSearch(const IosString&, const IosString&) override { }
    void formsContactsSearchMore() override { }
    void formsContactsLookup(const IosString&, const IosString&, const IosString&, const IosString&, const IosString&,
                             const IosString&, const IosString&) override
    {
    }
    void formsWebserverGet(const IosString&, const IosString&) override { }
    void formsWebserverGetSent(const IosString&) override { }
    void formsCxUse(bool, const IosString&, bool, int, int) override { }
    void formsCxReportNewIncomingCall(const IosString&, const IosString&, const IosString&, const IosString&,
                                      const IosString&, int) override
    {
    }
    void formsCxReportOutgoingCallConnecting(const IosString&) override { }
    void formsCxReportOutgoingCallConnected(const IosString&) override { }
    void formsCxReportCallUpdated(const IosString&, const IosString&, const IosString&, const IosString&,
                                  const IosString&, int) override
    {
    }
    void formsCxReportCallEnded(const IosString&, int) override { }
    void formsCxRequestStartCall(const IosString&, const IosString&, const IosString&, bool) override { }
    void formsCxRequestEndCall(const IosString&) override { }
    void formsCxRequestSetHeldCall(const IosString&, bool) override { }
    void formsCxRequestSetMutedCall(const IosString&, bool) override { }
    void formsCxRequestSetGroupCall(const IosString&, const IosString&) override { }
    void formsCxRequestPlayDTMF(const IosString&, const IosString&) override { }
    void formsSetFocus(const IosString&, const IosString&) override { }
    void formsSetAutostart(bool) override { }
    void formsSetOffline(int) override { }
    void formsSetHotkey(int, const IosString&) override { }
    void formsSetDesktopNotifications(bool) override { }
    void formsStartExternalApp(const IosString&, const IosString&) override { }
    void formsSetDocking(int) override { }
    void formsAppWindowOpened(const IosString&, const IosString&) override { }
    void formsSetResize(const IosString&, int, int) override { }
    void formsKeyboardEvent(int, bool) override { }
    void formsMouseEvent(int, int, bool, bool) override { }
    void formsMouseWheelEvent(bool) override { }
    void formsStartScreenCapture() override { }
    void formsStopScreenCapture() override { }
    void formsSetConnInfo(bool, bool, const IosString&, const IosString&, const IosString&, const IosString&) override
    {
    }

private:
    shell_cp::FormsCP** cp;
};

// Core and shell share the test's thread, joined by two rings in the fixture's own memory. The
// queue writes calls that the reader performs on the shell's objects; the writer posts events that
// run on the core. Neither side sees the other's work until Step() is called, which lets a test
// check the state before and after a crossing.
class CarDemo : public ::testing::Test, public IosAsyncSignal {
protected:
    void SetUp() override
    {
        // This flag lives outside the fixture, so it is set again for each test rather than left
        // as an earlier one had it.
        carplay::updatesAnswered = true;
        test_core::reset();
        core = test_core::table();
        ios_core_install(&core);
        // Both ends of a ring are built from the same slots and counters, so these descriptions
        // must be filled in before any of the four ends is made.
        toShell = { shellSlots.get(), &shellWrite, &shellRead };
        toCore = { coreSlots.get(), &coreWord, &coreAck };
        iomux = IIoMux::Create(true, 0);
        // The core's ends of both rings.
        queue.reset(new ios_async(toShell));
        ASSERT_EQ(1, queue->init(ios_async_table, IOS_ASYNC_CALLS));
        events.reset(new ios_event(toCore));
        ASSERT_EQ(1, events->init(ios_event_table, IOS_EVENT_CALLS));
        // The shell's ends, its forms object and its car-display bridge.
        writer.reset(new IosEventWriter(ios_event_table, IOS_EVENT_CALLS, toCore));
        reader.reset(new IosAsyncReader(ios_async_table, IOS_ASYNC_CALLS, this, toShell));
        forms.reset(new IOSForms(0, writer.get()));
        cp.reset(new shell_cp::FormsCP(forms.get()));
        // Set before the core's top object exists, so that the creation call finds a bridge when
        // the first Step() delivers it.
        bridge = cp.get();
        forms->formsDelegate = &delegate;
        top = new ios_main(iomux, queue.get(), events.get(), -1);
        // Delivers what the core posted while it was constructed. The test's check of cp->created
        // depends on this.
        Step();
    }
    void TearDown() override
    {
        // The core's object goes first, and the Step() after it performs its last calls while the
        // shell's objects still exist. Only then are the bridge, the forms and the ring ends taken
        // down, users before what they use.
        delete top;
        Step();
        bridge = nullptr;
        cp.reset();
        forms.reset();
        reader.reset();
        writer.reset();
        events.reset();
        queue.reset();
        delete iomux;
        ios_core_install(nullptr);
    }

    // The reader asks here which shell object a call is meant for; the forms object resolves the
    // id.
    Target ios_async_get_id_obj(int id) override { return forms->target(id); }
    void ios_async_signal_handler(IosAsyncReader* r) override
    {
        while (r->dequeue()) { }
    }

    // Both sides perform what the other posted until neither has anything left.
    void Step()
    {
        for (;;) {
            bool any = false;
            while (reader->dequeue()) any = true;
            // Performing calls may have made the shell post events, so they are flushed before the
            // core's queue is tested.
            writer->flush();
            while (!events->empty()) {
                events->run_one();
                any = true;
            }
            // Only a round in which neither side did anything ends the loop. If an event makes the
            // core post calls, the next round performs them, and a further quiet round is needed
            // to return.
            if (!any) return;
        }
    }

    IosClientCore core;
    // The trailing parentheses zero the slots, so both rings start from cleared memory.
    std::unique_ptr<uint64_t[]> shellSlots{ new uint64_t[IOS_RING_SLOTS]() };
    std::unique_ptr<uint64_t[]> coreSlots{ new uint64_t[IOS_RING_SLOTS]() };
    std::atomic<uint32_t> shellWrite{ 0 }, shellRead{ 0 }, coreWord{ 0 }, coreAck{ 0 };
    IosRingMemory toShell, toCore;
    IIoMux* iomux = nullptr;
    std::unique_ptr<ios_async> queue;
    std::unique_ptr<ios_event> events;
    std::unique_ptr<IosEventWriter> writer;
    std::unique_ptr<IosAsyncReader> reader;
    std::unique_ptr<IOSForms> forms;
    std::unique_ptr<shell_cp::FormsCP> cp;
    // Does not own the bridge; cp does. It is a separate plain pointer so that the delegate can
    // hold its address.
    shell_cp::FormsCP* bridge = nullptr;
    CarDelegate delegate{ &bridge };
    ios_main* top = nullptr;
};

TEST_F(CarDemo, TheDemoScreensReachTheCarScreenAndOnlyOKDials)
{
    ASSERT_TRUE(cp->created) << "the core did not create its car-display bridge";
    // Taken before the car connects, as the baseline that the count must return to after the
    // disconnect.
    size_t heldBefore = cp->heldCount();
    carplay::CarScreen screen(cp.get());
    screen.connect();
    Step();
    ASSERT_NE(nullptr, top->carController) << "the connect did not reach the core";
    carplay::InterfaceController& c = *screen.controller;

    // The root grid: one enabled button with two title variants and the 1x1 picture.
    ASSERT_EQ(1u, c.templates.size());
    // The cast gives null for any other template type, and the assertion after it stops the test
    // before the pointer is used.
    auto* grid = dynamic_cast<carplay::GridTemplate*>(c.templates[0].get());
    ASSERT_NE(nullptr, grid);
    EXPECT_EQ(grid, c.visibleTemplate());
    EXPECT_EQ(u"title0", grid->title);
    ASSERT_EQ(1u, grid->gridButtons.size());
    const carplay::GridButton& button = *grid->gridButtons[0];
    EXPECT_EQ((U16s{ u"gridButtonTitle00", u"title00" }), button.titleVariants);
    ASSERT_NE(nullptr, button.image) << "the button's picture did not decode";
    EXPECT_EQ(1u, button.image->width);
    EXPECT_EQ(1u, button.image->height);
    EXPECT_TRUE(button.enabled);

    // The button pushes the list: one section of three items without pictures.
    ASSERT_TRUE(screen.press(0));
    Step();
    ASSERT_EQ(2u, c.templates.size());
    // The list is pushed on top: the same grid object must still lie beneath it, not a rebuilt
    // one.
    EXPECT_EQ(grid, c.templates[0].get());
    auto* list = dynamic_cast<carplay::ListTemplate*>(c.templates[1].get());
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(list, c.visibleTemplate());
    EXPECT_EQ(u"title0", list->title);
    ASSERT_EQ(1u, list->sections.size());
    EXPECT_EQ(u"header0", list->sections[0]->header);
    EXPECT_EQ(u"sectionIndexTitle0", list->sections[0]->sectionIndexTitle);
    ASSERT_EQ(3u, list->sections[0]->items.size());
    for (size_t i = 0; i < 3; i++) {
        const carplay::ListItem& item = *list->sections[0]->items[i];
        // Builds the one-digit suffix: i = 2 gives "2", hence "text2" and "detailText2".
        std::u16string n(1, char16_t(u'0' + i));
        EXPECT_EQ(u"text" + n, item.text);
        EXPECT_EQ(u"detailText" + n, item.detailText);
        EXPECT_EQ(nullptr, item.image);
    }

    // A selection waits for the core's completion, which comes with the alert.
    ASSERT_TRUE(screen.select(0, 1));
    // Nothing crosses the rings before Step(), so a count of 1 here would mean the shell had
    // completed the selection without the core.
    EXPECT_EQ(0, *screen.completions);
    Step();
    EXPECT_EQ(1, *screen.completions);
    auto* alert = dynamic_cast<carplay::AlertTemplate*>(c.presentedTemplate.get());
    ASSERT_NE(nullptr, alert);
    EXPECT_EQ(alert, c.visibleTemplate());
    EXPECT_EQ((U16s{ u"AlertTitle", u"Alert" }), alert->titleVariants);
    ASSERT_EQ(3u, alert->actions.size());
    const struct {
        const char16_t* title;
        carplay::AlertActionStyle style;
    } actions[] = {
        { u"Dismiss", carplay::AlertActionStyle::Destructive },
        { u"Cancel", carplay::AlertActionStyle::Cancel },
        { u"OK", carplay::AlertActionStyle::Default },
    };
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(actions[i].title, alert->actions[i]->title) << i;
        EXPECT_EQ(actions[i].style, alert->actions[i]->style) << i;
    }

    // "Dismiss" and "Cancel" close the alert without a call; "OK" dials.
    for (size_t press : { 0u, 1u, 2u }) {
        if (!c.presentedTemplate) {
            ASSERT_TRUE(screen.select(0, press));
            Step();
        }
        ASSERT_NE(nullptr, dynamic_cast<carplay::AlertTemplate*>(c.presentedTemplate.get()));
        ASSERT_TRUE(screen.press(press));
        Step();
        EXPECT_EQ(nullptr, c.presentedTemplate) << press;
        EXPECT_EQ(list, c.visibleTemplate()) << press;
        // The count runs over the whole test, so it stays 0 through "Dismiss" and "Cancel" and
        // becomes 1 with "OK".
        EXPECT_EQ(press == 2 ? 1u : 0u, test_core::count(DIAL)) << press;
    }
    // One completion for each selection: the first one above and those of rounds 1 and 2.
    EXPECT_EQ(3, *screen.completions);

    // Disconnecting drops every twin the demo made.
    screen.disconnect();
    // The disconnect has to reach the core, and the core's releases have to come back, before the
    // twins can be counted.
    Step();
    EXPECT_EQ(nullptr, top->carController);
    EXPECT_EQ(heldBefore, cp->heldCount());
    // Still one dial: the disconnect must not cause another.
    EXPECT_EQ(1u, test_core::count(DIAL));
}

}  // namespace
