// The shell's forms object over private rings: every shell call 0-49 that
// the core's posters send reaches a recording delegate intact; the id
// tables; the localized texts and the language change; the push token text;
// the events the shell posts towards the core.
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/async_forms.h"
#include "bridge/ios_forms.h"
#include "bridge/ios_tables.h"

namespace {

// Renders a nullable UTF-16 string for the recorded lines. A null gives the bare word nil while an
// empty string gives two quotes, so the expectations can tell an absent argument from an empty
// one.
std::string S(const IosString& s)
{
    return s ? "\"" + ios_utf8(*s) + "\"" : "nil";
}

// Takes a long so that int, int16_t and bool arguments all widen into it. A bool therefore prints
// as 1 or 0, which is what the expected lines spell out for flags.
std::string I(long v)
{
    return std::to_string(v);
}

// Every delegate method as one line: its name and its arguments.
class Recorder : public IOSFormsDelegate {
public:
    // Lines gather here in arrival order until the fixture's Take() swaps them out, so a call left
    // undrained shows up in the next comparison.
    std::vector<std::string> calls;
    void Add(const std::string& line) { calls.push_back(line); }

    void formsSetLanguage() override { Add("formsSetLanguage"); }
    void formsSetFormsProperty(const IosString& n, const IosString& v) override
    {
        Add("formsSetFormsProperty " + S(n) + " " + S(v));
    }
    // The matching case passes null as the third string. The line must then read "s" "ua" nil "f",
    // which shows that a null in the middle does not shift the arguments after it.
    void formsWebserverStarted(const IosString& a, const IosString& b, const IosString& c, const IosString& d) override
    {
        Add("formsWebserverStarted " + S(a) + " " + S(b) + " " + S(c) + " " + S(d));
    }
    // The test posts a different value for each of the eleven arguments, so two that were swapped
    // on the way would change the recorded line.
    void formsAddLocalNotification(const IosString& r, int t, const IosString& a, const IosString& b,
                                   const IosString& c, const IosString& d, const IosString& e, const IosString& f,
                                   const IosString& g, const IosString& h, const IosString& i) override
    {
        Add("formsAddLocalNotification " + S(r) + " " + I(t) + " " + S(a) + " " + S(b) + " " + S(c) + " " + S(d) +
            " " + S(e) + " " + S(f) + " " + S(g) + " " + S(h) + " " + S(i));
    }
    void formsRemoveLocalNotification(const IosString& r) override { Add("formsRemoveLocalNotification " + S(r)); }
    void formsSetBadgeCount(const IosString& r, int c, const IosString& t) override
    {
        Add("formsSetBadgeCount " + S(r) + " " + I(c) + " " + S(t));
    }
    void formsDetectWebcams(const IosString& c) override { Add("formsDetectWebcams " + S(c)); }
    void formsStartWebcam(const IosString& id, const IosString& c, int w, int h, bool hd) override
    {
        Add("formsStartWebcam " + S(id) + " " + S(c) + " " + I(w) + " " + I(h) + " " + I(hd));
    }
    void formsStopWebcam(const IosString& id) override { Add("formsStopWebcam " + S(id)); }
    void formsWebcamFullIntraRequest(const IosString& id) override { Add("formsWebcamFullIntraRequest " + S(id)); }
    // The difference arrives in 16 bits: a posted 70000 is recorded as 70000 - 65536 = 4464, while
    // -4 fits and stays -4. The frame belongs to the delegate once this is called, so an
    // implementation has to release it.
    void formsVideoTranscode(int tr, int ts, int du, int16_t sd, uint8_t* frame, int length, int w, int h, int st,
                             int fl, int from, int to) override
    {
        // The bytes are copied by length, because the frame carries no terminator, and before the
        // buffer is released. A null frame prints [nil] and its length is not looked at. The
        // length has no field of its own in the line; it shows only as the number of bytes between
        // the brackets.
        std::string bytes = frame ? "[" + std::string(reinterpret_cast<char*>(frame), size_t(length)) + "]" : "[nil]";
        free(frame);
        Add("formsVideoTranscode " + I(tr) + " " + I(ts) + " " + I(du) + " " + I(sd) + " " + bytes + " " + I(w) +
            " " + I(h) + " " + I(st) + " " + I(fl) + " " + I(from) + " " + I(to));
    }
    void formsContactsSearch(const IosString& r, const IosString& p) override
    {
        Add("formsContactsSearch " + S(r) + " " + S(p));
    }
    void formsContactsSearchMore() override { Add("formsContactsSearchMore"); }
    void formsContactsLookup(const IosString& a, const IosString& b, const IosString& c, const IosString& d,
                             const IosString& e, const IosString& f, const IosString& g) override
    {
        Add("formsContactsLookup " + S(a) + " " + S(b) + " " + S(c) + " " + S(d) + " " + S(e) + " " + S(f) + " " +
            S(g));
    }
    void formsWebserverGet(const IosString& k, const IosString& r) override
    {
        Add("formsWebserverGet " + S(k) + " " + S(r));
    }
    void formsWebserverGetSent(const IosString& k) override { Add("formsWebserverGetSent " + S(k)); }
    void formsCxUse(bool u, const IosString& r, bool v, int g, int c) override
    {
        Add("formsCxUse " + I(u) + " " + S(r) + " " + I(v) + " " + I(g) + " " + I(c));
    }
    void formsCxReportNewIncomingCall(const IosString& u, const IosString& n, const IosString& m,
                                      const IosString& t, const IosString& c, int f) override
    {
        Add("formsCxReportNewIncomingCall " + S(u) + " " + S(n) + " " + S(m) + " " + S(t) + " " + S(c) + " " + I(f));
    }
    void formsCxReportOutgoingCallConnecting(const IosString& u) override
    {
        Add("formsCxReportOutgoingCallConnecting " + S(u));
    }
    void formsCxReportOutgoingCallConnected(const IosString& u) override
    {
        Add("formsCxReportOutgoingCallConnected " + S(u));
    }
    void formsCxReportCallUpdated(const IosString& u, const IosString& n, const IosString& m, const IosString& t,
                                  const IosString& c, int f) override
    {
        Add("formsCxReportCallUpdated " + S(u) + " " + S(n) + " " + S(m) + " " + S(t) + " " + S(c) + " " + I(f));
    }
    void formsCxReportCallEnded(const IosString& u, int r) override { Add("formsCxReportCallEnded " + S(u) + " " + I(r)); }
    void formsCxRequestStartCall(const IosString& u, const IosString& n, const IosString& m, bool v) override
    {
        Add("formsCxRequestStartCall " + S(u) + " " + S(n) + " " + S(m) + " " + I(v));
    }
    void formsCxRequestEndCall(const IosString& u) override { Add("formsCxRequestEndCall " + S(u)); }
    void formsCxRequestSetHeldCall(const IosString& u, bool h) override
    {
        Add("formsCxRequestSetHeldCall " + S(u) + " " + I(h));
    }
    void formsCxRequestSetMutedCall(const IosString& u, bool m) override
    {
        Add("formsCxRequestSetMutedCall " + S(u) + " " + I(m));
    }
    void formsCxRequestSetGroupCall(const IosString& u, const IosString& w) override
    {
        Add("formsCxRequestSetGroupCall " + S(u) + " " + S(w));
    }
    void formsCxRequestPlayDTMF(const IosString& u, const IosString& d) override
    {
        Add("formsCxRequestPlayDTMF " + S(u) + " " + S(d));
    }
    void formsSetFocus(const IosString& a, const IosString& t) override { Add("formsSetFocus " + S(a) + " " + S(t)); }
    void formsSetAutostart(bool on) override { Add("formsSetAutostart " + I(on)); }
    void formsSetOffline(int v) override { Add("formsSetOffline " + I(v)); }
    void formsSetHotkey(int k, const IosString& h) override { Add("formsSetHotkey " + I(k) + " " + S(h)); }
    void formsSetDesktopNotifications(bool on) override { Add("formsSetDesktopNotifications " + I(on)); }
    void formsStartExternalApp(const IosString& a, const IosString& p) override
    {
        Add("formsStartExternalApp " + S(a) + " " + S(p));
    }
    void formsSetDocking(int v) override { Add("formsSetDocking " + I(v)); }
    void formsAppWindowOpened(const IosString& a, const IosString& t) override
    {
        Add("formsAppWindowOpened " + S(a) + " " + S(t));
    }
    void formsSetResize(const IosString& a, int w, int h) override
    {
        Add("formsSetResize " + S(a) + " " + I(w) + " " + I(h));
    }
    void formsKeyboardEvent(int k, bool d) override { Add("formsKeyboardEvent " + I(k) + " " + I(d)); }
    // The coordinates are signed: the case posts -1 for x and expects -1 back, not a large
    // unsigned number.
    void formsMouseEvent(int x, int y, bool r, bool d) override
    {
        Add("formsMouseEvent " + I(x) + " " + I(y) + " " + I(r) + " " + I(d));
    }
    void formsMouseWheelEvent(bool f) override { Add("formsMouseWheelEvent " + I(f)); }
    void formsStartScreenCapture() override { Add("formsStartScreenCapture"); }
    void formsStopScreenCapture() override { Add("formsStopScreenCapture"); }
    void formsSetConnInfo(bool u, bool s, const IosString& a, const IosString& b, const IosString& c,
                          const IosString& d) override
    {
        Add("formsSetConnInfo " + I(u) + " " + I(s) + " " + S(a) + " " + S(b) + " " + S(c) + " " + S(d));
    }
    void formsCPCreate(int id) override { Add("formsCPCreate " + I(id)); }
};

// What reaches the core: each call as its index and arguments.
std::vector<std::string> coreCalls;

// One handler serves every event index. It finds the signature through last_handler and pulls the
// arguments out in that order, so the line is the index followed by the values:
// event_phonelist_import_(4) becomes "29 0 4".
void record_core(ios_event* e)
{
    std::string line = std::to_string(e->last_handler);
    for (const char* l = ios_event_table[e->last_handler].letters; *l; l++) {
        if (*l == 'I' || *l == 'Z') line += " " + std::to_string(e->get_int());
        else if (*l == 'A') {
            const char* s = e->get_string();
            line += s ? " \"" + std::string(s) + "\"" : " nil";
        }
        else {
            // A byte block is still taken from the event so that its place in the signature is
            // consumed, but its contents and size are not put in the line.
            int n = 0;
            e->get_bytes(&n);
        }
    }
    coreCalls.push_back(line);
}

// The fixture plays both ends on one thread. It is also the signal object handed to the reader, so
// it resolves target ids and drains the shell ring itself. Nothing posted has an effect until
// Take() or TakeCore() runs.
class ShellForms : public ::testing::Test, public IosAsyncSignal {
protected:
    // The order matters: the two ring descriptions come first because the queue, writer, event
    // reader and call reader are all built over them, and the writer must exist before the forms
    // object that sends through it.
    void SetUp() override
    {
        // Both descriptions only point at slots and index words that the fixture owns. toShell
        // carries calls from the core's posters to the forms object, toCore carries the events
        // back.
        toShell = {shellSlots.get(), &shellWrite, &shellRead};
        toCore = {coreSlots.get(), &coreWord, &coreAck};
        queue.reset(new ios_async(toShell));
        // The set-up stops here if the queue does not accept the call table, since each test posts
        // through it.
        ASSERT_EQ(1, queue->init(ios_async_table, IOS_ASYNC_CALLS));
        writer.reset(new IosEventWriter(ios_event_table, IOS_EVENT_CALLS, toCore));
        // Each entry pairs the same recording function with the real table's letters, so events
        // are unpacked by their true signatures. The array has one entry more than there are
        // calls, and that last one stays zeroed.
        for (unsigned i = 0; i < IOS_EVENT_CALLS; i++) recording[i] = {record_core, ios_event_table[i].letters};
        core.reset(new ios_event(toCore));
        ASSERT_EQ(1, core->init(recording, IOS_EVENT_CALLS));
        // The reader gets this fixture as its signal object, which is how a dequeued call finds
        // its way to ios_async_get_id_obj() below.
        reader.reset(new IosAsyncReader(ios_async_table, IOS_ASYNC_CALLS, this, toShell));
        // The forms object takes id 0, the target that the phone list and CPCreate posts name
        // directly; IdTables checks that looking up 0 gives it back.
        forms.reset(new IOSForms(0, writer.get()));
        forms->formsDelegate = &delegate;
        // coreCalls is a global and outlives the fixture, so lines left by an earlier test must be
        // dropped. The delegate needs no such step, being new with each fixture.
        coreCalls.clear();
    }
    // Id lookup is left to the forms object, so the tests run its real id tables and not a
    // stand-alone map.
    Target ios_async_get_id_obj(int id) override { return forms->target(id); }
    void ios_async_signal_handler(IosAsyncReader* r) override
    {
        // The body is empty because dequeue() does the dispatch; the loop ends when it reports
        // nothing more to take.
        while (r->dequeue()) {
        }
    }
    // Drains the shell ring, then hands over the recorded lines and leaves the recorder empty. Two
    // calls in a row without a post between them give an empty second result.
    std::vector<std::string> Take()
    {
        ios_async_signal_handler(reader.get());
        std::vector<std::string> out;
        out.swap(delegate.calls);
        return out;
    }
    // The counterpart for the core ring: runs pending events one by one through record_core until
    // none is left, then empties the global list into the result.
    std::vector<std::string> TakeCore()
    {
        while (!core->empty()) core->run_one();
        std::vector<std::string> out;
        out.swap(coreCalls);
        return out;
    }

    // Members are destroyed in reverse order of declaration, so the slots and index words,
    // declared first, outlive the queue, writer and readers that use them. Keep new ring users
    // below them. The trailing parentheses zero the slots.
    std::unique_ptr<uint64_t[]> shellSlots{new uint64_t[IOS_RING_SLOTS]()};
    std::unique_ptr<uint64_t[]> coreSlots{new uint64_t[IOS_RING_SLOTS]()};
    std::atomic<uint32_t> shellWrite{0}, shellRead{0}, coreWord{0}, coreAck{0};
    IosRingMemory toShell, toCore;
    std::unique_ptr<ios_async> queue;
    std::unique_ptr<IosEventWriter> writer;
    tag_ios_event_handler recording[IOS_EVENT_CALLS + 1] = {};
    std::unique_ptr<ios_event> core;
    std::unique_ptr<IosAsyncReader> reader;
    std::unique_ptr<IOSForms> forms;
    Recorder delegate;
};

// Each case runs twice, first alone and then in one batch. The first pass ties a wrong line to its
// poster, the second checks order and count with many calls in the ring at once.
TEST_F(ShellForms, EveryCallFromThePostersReachesTheDelegate)
{
    ios_async* q = queue.get();
    // Three bytes without a terminator, so the length passed along is the only thing that bounds
    // the copy.
    const uint8_t frame[3] = {'f', 'r', 'm'};
    // The post is kept as a function so that it can be repeated. The lambdas capture the queue
    // pointer and the frame by reference, so both must stay in scope for as long as the cases are
    // used.
    struct Case {
        std::function<void()> post;
        const char* expected;
    } cases[] = {
        {[&] { forms_set_forms_property(q, "CPU/SHUTDOWN", "1"); }, "formsSetFormsProperty \"CPU/SHUTDOWN\" \"1\""},
        {[&] { forms_webserver_started(q, "s", "ua", nullptr, "f"); }, "formsWebserverStarted \"s\" \"ua\" nil \"f\""},
        {[&] { forms_add_local_notification(q, "r", 3, "t", "x", "si", "li", "so", "b", "a", "re", "l"); },
         "formsAddLocalNotification \"r\" 3 \"t\" \"x\" \"si\" \"li\" \"so\" \"b\" \"a\" \"re\" \"l\""},
        {[&] { forms_remove_local_notification(q, "r"); }, "formsRemoveLocalNotification \"r\""},
        {[&] { forms_set_badge_count(q, "r", 9, "t"); }, "formsSetBadgeCount \"r\" 9 \"t\""},
        {[&] { forms_detect_webcams(q, "ctx"); }, "formsDetectWebcams \"ctx\""},
        {[&] { forms_start_webcam(q, "cam", "ctx", 640, 480, 1); }, "formsStartWebcam \"cam\" \"ctx\" 640 480 1"},
        {[&] { forms_stop_webcam(q, "cam"); }, "formsStopWebcam \"cam\""},
        {[&] { forms_webcam_full_intra_request(q, "cam"); }, "formsWebcamFullIntraRequest \"cam\""},
        {[&] { forms_video_transcode(q, 1, 2, 3, 70000, frame, 3, 6, 7, 8, 9, 10, 11); },
         "formsVideoTranscode 1 2 3 4464 [frm] 6 7 8 9 10 11"},   // the difference narrowed to 16 bits
        {[&] { forms_video_transcode(q, 1, 0, 0, -4, nullptr, 0, 0, 0, 0, 0, 0, 0); },
         "formsVideoTranscode 1 0 0 -4 [nil] 0 0 0 0 0 0"},
        {[&] { forms_contacts_search(q, "r", "p"); }, "formsContactsSearch \"r\" \"p\""},
        {[&] { forms_contacts_search_more(q); }, "formsContactsSearchMore"},
        {[&] { forms_contacts_lookup(q, "r", "n", "00", "0", "s", "a", "c"); },
         "formsContactsLookup \"r\" \"n\" \"00\" \"0\" \"s\" \"a\" \"c\""},
        {[&] { forms_webserver_get(q, "k", "res"); }, "formsWebserverGet \"k\" \"res\""},
        {[&] { forms_webserver_get_sent(q, "k"); }, "formsWebserverGetSent \"k\""},
        {[&] { forms_cx_use(q, 1, "ring", 0, 2, 3); }, "formsCxUse 1 \"ring\" 0 2 3"},
        {[&] { forms_cx_report_new_incoming_call(q, "u", "n", nullptr, "t", "c", 31); },
         "formsCxReportNewIncomingCall \"u\" \"n\" nil \"t\" \"c\" 31"},
        {[&] { forms_cx_report_outgoing_call_connecting(q, "u"); }, "formsCxReportOutgoingCallConnecting \"u\""},
        {[&] { forms_cx_report_outgoing_call_connected(q, "u"); }, "formsCxReportOutgoingCallConnected \"u\""},
        {[&] { forms_cx_report_call_updated(q, "u", "n", "m", "t", "c", 6); },
         "formsCxReportCallUpdated \"u\" \"n\" \"m\" \"t\" \"c\" 6"},
        {[&] { forms_cx_report_call_ended(q, "u", 2); }, "formsCxReportCallEnded \"u\" 2"},
        {[&] { forms_cx_request_start_call(q, "u", "n", "m", 1); }, "formsCxRequestStartCall \"u\" \"n\" \"m\" 1"},
        {[&] { forms_cx_request_end_call(q, "u"); }, "formsCxRequestEndCall \"u\""},
        {[&] { forms_cx_request_set_held_call(q, "u", 1); }, "formsCxRequestSetHeldCall \"u\" 1"},
        {[&] { forms_cx_request_set_muted_call(q, "u", 0); }, "formsCxRequestSetMutedCall \"u\" 0"},
        {[&] { forms_cx_request_set_group_call(q, "u", "o"); }, "formsCxRequestSetGroupCall \"u\" \"o\""},
        {[&] { forms_cx_request_play_dtmf(q, "u", "12#"); }, "formsCxRequestPlayDTMF \"u\" \"12#\""},
        {[&] { forms_set_focus(q, "app", "t"); }, "formsSetFocus \"app\" \"t\""},
        {[&] { forms_set_autostart(q, 1); }, "formsSetAutostart 1"},
        {[&] { forms_set_offline(q, 2); }, "formsSetOffline 2"},
        {[&] { forms_set_hotkey(q, 3, "F1"); }, "formsSetHotkey 3 \"F1\""},
        {[&] { forms_set_desktop_notifications(q, 0); }, "formsSetDesktopNotifications 0"},
        {[&] { forms_start_external_app(q, "/p", "x"); }, "formsStartExternalApp \"/p\" \"x\""},
        {[&] { forms_set_docking(q, 7); }, "formsSetDocking 7"},
        {[&] { forms_app_window_opened(q, "a", "t"); }, "formsAppWindowOpened \"a\" \"t\""},
        {[&] { forms_set_resize(q, "a", 3, 4); }, "formsSetResize \"a\" 3 4"},
        {[&] { forms_keyboard_event(q, 65, 1); }, "formsKeyboardEvent 65 1"},
        {[&] { forms_mouse_event(q, -1, 2, 0, 1); }, "formsMouseEvent -1 2 0 1"},
        {[&] { forms_mouse_wheel_event(q, 1); }, "formsMouseWheelEvent 1"},
        {[&] { forms_start_screen_capture(q); }, "formsStartScreenCapture"},
        {[&] { forms_stop_screen_capture(q); }, "formsStopScreenCapture"},
        {[&] { forms_set_conn_info(q, 1, 0, "c", "p", nullptr, "m"); }, "formsSetConnInfo 1 0 \"c\" \"p\" nil \"m\""},
        {[&] { q->post(IOS_FORMS_CP_CREATE, 0, 1); }, "formsCPCreate 1"},
    };
    // Comparing with a one-element list also fails when a post leads to no delegate call or to
    // more than one.
    for (const Case& c : cases) {
        c.post();
        EXPECT_EQ(std::vector<std::string>{c.expected}, Take());
    }
    // All in one go: the order holds.
    for (const Case& c : cases) c.post();
    std::vector<std::string> all = Take();
    // This must be an ASSERT: the loop below indexes cases by the size of the result, so a surplus
    // line would read past the end of the array.
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), all.size());
    for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(cases[i].expected, all[i]);

    // The phone list: an import is answered with nothing, a loop request
    // answered, the rest ignored.
    q->post(IOS_FORMS_PHONELIST_IMPORT, 0, 1);
    q->post(IOS_FORMS_PHONELIST_EXPORT, 0, 1, 2, "a", 3, "b", 1);
    q->post(IOS_FORMS_PHONELIST_LOOP, 0);
    q->post(IOS_FORMS_PHONELIST_DELETE, 0, 1, 2, "a");
    q->post(IOS_FORMS_PHONELIST_DELETE_LIST, 0, 1, 2, "a", 3);
    // The drain has to come before TakeCore(), because the answers are written to the core ring
    // while the shell calls are being handled. It also shows that none of the five calls touches
    // the delegate.
    EXPECT_TRUE(Take().empty());
    // Five posts give two events. The import is answered by event 29 with -1, where
    // event_phonelist_import_(4) in a later test sends 4 in that place; the loop request is
    // answered by event 30.
    EXPECT_EQ((std::vector<std::string>{"29 0 -1", "30 0"}), TakeCore());
}

// Goes from the starting language to another and back, checking that the texts are replaced in
// place and that the delegate hears of each change once.
TEST_F(ShellForms, LocalizedTextsAndOneLanguageChange)
{
    // Building the core's side object posts through the queue. The drain lets the shell handle
    // that and throws away what was recorded, so the next Take() sees the language change alone.
    async_forms coreForms(queue.get());
    Take();
    ASSERT_EQ(3u, forms->localized_texts.size());
    IosString first = forms->localized_texts_get(0);
    // An ASSERT, because the value is dereferenced further down.
    ASSERT_TRUE(first);
    forms_change_language(queue.get(), 11);
    // One notification is expected for the whole change, although the table holds three texts.
    EXPECT_EQ(std::vector<std::string>{"formsSetLanguage"}, Take());
    // Still 3 and not 6: the new texts take the places of the old ones.
    EXPECT_EQ(3u, forms->localized_texts.size());
    EXPECT_NE(*first, *forms->localized_texts_get(0));
    // With three texts the valid indexes are 0 to 2, so 3 is one past the end and -1 lies before
    // the start. Both give null.
    EXPECT_FALSE(forms->localized_texts_get(3));
    EXPECT_FALSE(forms->localized_texts_get(-1));
    forms_change_language(queue.get(), IOS_LANGUAGE_ENGLISH);
    EXPECT_EQ(std::vector<std::string>{"formsSetLanguage"}, Take());
    // Returning to English brings the first text back exactly, so the state before the change was
    // English as well.
    EXPECT_EQ(*first, *forms->localized_texts_get(0));
}

// Two id ranges meet here. Ids the shell hands out are negative, those the core assigns start at
// 0, and each range has its own lookup, id_obj() and get_id_obj().
TEST_F(ShellForms, IdTables)
{
    // Shell ids: complements of positions, reused through the free list.
    IOSFormsObject a(forms.get()), b(forms.get());
    // Position 0 has the complement ~0 = -1 and position 1 has ~1 = -2, so a shell id can't
    // coincide with a core id.
    EXPECT_EQ(-1, a.obj_id());
    EXPECT_EQ(-2, b.obj_id());
    EXPECT_EQ(&b, forms->id_obj(-2));
    // Only the table entry goes; the object a itself is still alive, yet its old id now finds
    // nothing.
    forms->free_id(-1);
    EXPECT_EQ(nullptr, forms->id_obj(-1));
    // A second free, a core id or an id never handed out changes nothing.
    forms->free_id(-1);
    forms->free_id(3);
    // The complement of -50 is position 49, far beyond the two positions in use.
    forms->free_id(-50);
    IOSFormsObject c(forms.get());
    EXPECT_EQ(-1, c.obj_id());
    IOSFormsObject d(forms.get());
    // The object before took the freed -1. This one gets the new position 2, ~2 = -3, which proves
    // that the repeated free did not put position 0 on the free list twice; otherwise two live
    // objects would share -1.
    EXPECT_EQ(-3, d.obj_id());
    EXPECT_EQ(nullptr, forms->id_obj(-4));
    EXPECT_EQ(nullptr, forms->id_obj(5));

    // Core ids: the table grows with null objects.
    EXPECT_EQ(forms.get(), forms->get_id_obj(0));
    // An explicit id of 5 needs positions 0 to 5, hence the size of 6 below. Positions in the gap,
    // such as 3, hold null, and 6 or -1 fall outside the table and give null too.
    IOSFormsObject e(5, forms.get());
    EXPECT_EQ(6u, forms->id_obj_table.size());
    EXPECT_EQ(nullptr, forms->get_id_obj(3));
    EXPECT_EQ(&e, forms->get_id_obj(5));
    EXPECT_EQ(nullptr, forms->get_id_obj(6));
    EXPECT_EQ(nullptr, forms->get_id_obj(-1));

    // Call 51 gives a shell id back; to a core id it is ignored.
    queue->post(IOS_FORMS_DELETE_OBJECT, d.obj_id());
    queue->post(IOS_FORMS_DELETE_OBJECT, 5);
    queue->post(IOS_FORMS_DELETE_OBJECT, 0);
    // The deletions take effect only in this drain, so the checks must follow it.
    Take();
    EXPECT_EQ(nullptr, forms->id_obj(-3));
    EXPECT_EQ(&e, forms->get_id_obj(5));
    EXPECT_EQ(forms.get(), forms->get_id_obj(0));
    IOSFormsObject f(forms.get());
    // The id freed by the posted call is handed out again, just like one freed by calling
    // free_id() directly.
    EXPECT_EQ(-3, f.obj_id());
    // Calls to ids without an object, or without that method, are stepped over.
    queue->post(IOS_FORMS_SET_OFFLINE, 77, 1);
    // This id does have an object, but a plain one without the method, unlike 77, which has none.
    // The valid call after them must still arrive, so a dropped call may not stall the ring or
    // leave its arguments behind.
    queue->post(IOS_FORMS_SET_OFFLINE, f.obj_id(), 1);
    queue->post(IOS_FORMS_SET_OFFLINE, 0, 4);
    EXPECT_EQ(std::vector<std::string>{"formsSetOffline 4"}, Take());
}

// Most of these events share call 1, which carries a name and a text value, so numbers and flags
// are turned into text. The trace goes out as call 0 and the phone list import as call 29.
TEST_F(ShellForms, EventsTowardsTheCore)
{
    forms->event_headset_plugged_(true);
    forms->event_headset_hook_();
    // The dial value is three fields joined by newlines. A missing name leaves an empty field,
    // giving "100", an empty line and "0", so the last field keeps its position.
    forms->event_dial_number_(u"100", std::nullopt, 0);
    // The name is UTF-16 here and must reach the core as UTF-8: U+00E9 becomes the two bytes c3
    // a9.
    forms->event_dial_sip_(u"sip:a@b", std::u16string(u"Al \u00e9"), 1);
    forms->event_start_chat_(u"sip:c");
    forms->event_transfer_to_number_(u"200");
    forms->event_pbx_velmora_data_mobility_(u"m");
    forms->event_pause_subscriptions_(false);
    forms->trc_(u"trace");
    forms->event_phonelist_import_(4);
    EXPECT_EQ((std::vector<std::string>{"1 \"DSP/HEADSET-PLUGGED\" \"1\"", "1 \"DSP/HEADSET-HOOK\" \"\"",
                                        "1 \"PHONE/DIAL-NUMBER\" \"100\n\n0\"",
                                        "1 \"PHONE/DIAL-SIP\" \"sip:a@b\nAl \xc3\xa9\n1\"",
                                        "1 \"PHONE/START-CHAT\" \"sip:c\"", "1 \"PHONE/TRANSFER-TO-NUMBER\" \"200\"",
                                        "1 \"PHONE/PBX-VELMORA-DATA-MOBILITY\" \"m\"",
                                        "1 \"PHONE/PAUSE-SUBSCRIPTIONS\" \"0\"", "0 \"trace\"", "29 0 4"}),
              TakeCore());
}

// The first half checks the text for given tokens and environment, the second where the
// environment comes from and that the event uses it.
TEST_F(ShellForms, PushTokenText)
{
    // The lengths are given explicitly because the second token contains a zero byte, where
    // construction from a plain C string would stop.
    const std::string voip("\x01\xab", 2), remote("\xff\x00\x10", 3);
    // In the text the voip part comes first, although it is the second argument. Each part is a
    // four-digit prefix and the bytes in hex: 01 ab gives 004901ab, or 004a01ab for development.
    // The other token uses 0047 and 0048. A null token leaves out its part and the space, while an
    // empty one still yields its bare prefix.
    struct Case {
        std::optional<std::string> token, voip;
        bool development;
        const char16_t* text;
    } cases[] = {
        {remote, voip, false, u"004901ab 0047ff0010"},
        {remote, voip, true, u"004a01ab 0048ff0010"},
        {remote, std::nullopt, false, u"0047ff0010"},
        {std::nullopt, voip, true, u"004a01ab"},
        {std::nullopt, std::nullopt, false, u""},
        {std::string(), std::nullopt, false, u"0047"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, IOSForms::push_token_text(c.token, c.voip, c.development));

    // The environment comes from the bundle's entitlements: production
    // without them.
    char tmpl[] = "/tmp/ordalis-ios-bundle-XXXXXX";
    // mkdtemp() writes the final name into the array, which is why the template is a writable char
    // array and not a pointer to a literal.
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    ios_bundle_set_path(dir.c_str());
    EXPECT_FALSE(IOSForms::development_environment());
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the next check reads it. The extra key with an array checks that unrelated entries do
    // not disturb the lookup.
    std::ofstream(dir + "/App.entitlements") << "{\"aps-environment\": \"development\", \"other\": [1, 2]}";
    EXPECT_TRUE(IOSForms::development_environment());
    // No environment is passed: the event finds it through the bundle, so the development prefixes
    // 004a and 0048 are expected.
    forms->event_push_token_(remote, voip);
    EXPECT_EQ(std::vector<std::string>{"1 \"PHONE/PUSH-TOKEN\" \"004a01ab 0048ff0010\""}, TakeCore());
    // Opening the stream truncates the file, so the production value replaces the earlier one. The
    // changed answer also shows that the result is not remembered between calls.
    std::ofstream(dir + "/App.entitlements") << "{\"aps-environment\": \"production\"}";
    EXPECT_FALSE(IOSForms::development_environment());
    // The bundle path is process-wide state and would carry over into later tests, so it is reset
    // before the directory is removed.
    ios_bundle_set_path(nullptr);
    EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

}  // namespace
