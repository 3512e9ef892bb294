// The forms calls both ways: every platform operation of the client core as
// the shell receives it, every core handler as the client core's entry
// points receive it, named events, frames, localized texts and ids.
#include <string.h>

#include <functional>

#include "bridge_fixture.h"
#include "bridge/async_forms.h"
#include "bridge/ios_data.h"

namespace {

using Forms = BridgeFixture;

// Checks the traffic between the client core and the shell in both directions. A call on platform
// becomes a line of text at the shell, which Take returns and clears; an event queued in
// shell->writer reaches the core at Dispatch and shows up in test_core::entries. The broad tests
// are tables whose rows pair an action with the exact result, and the log is emptied between rows
// so that one cannot answer for another. The remaining tests cover what a single row cannot show:
// growing id tables, reference counts of frames, and calls that depend on earlier ones.
struct PosterCase {
    std::function<void(UAppClientMain*)> call;
    const char* expected;
};

// The first number in each expected line is 0, the id of the forms object. Operations without a
// shell call of their own travel as forms_set_forms_property with a name and a text value, so a
// flag becomes "1" or "0" and an action without a value becomes "1" or an empty string. How a null
// argument arrives depends on the operation: SetFocus passes it on as nil, while SetBadgeCount
// sends an empty text.
TEST_F(Forms, EveryPlatformOperationReachesTheShell)
{
    // Five bytes, matching the length handed to VideoTranscode; the shell's log shows such a
    // buffer by its size, as [5], and a null one as [nil].
    const uint8_t frame[5] = {1, 2, 3, 4, 5};
    // One row needs arithmetic: StatusBarAppearance(true, true, 5) packs both flags above the
    // number, 3 * 16777216 + 5 = 50331653, so they sit in bits 24 and 25, and with both flags
    // false the plain 5 goes out. In ShowIfLocked the flag is not sent as a value at all but picks
    // the property's name. WebserverStarted is given three texts and posts four, the second being
    // added on the way.
    const PosterCase cases[] = {
        {[](UAppClientMain* p) { p->SetCertificate("CERT"); }, "forms_set_forms_property 0 \"FORMS/CERTIFICATE\" \"CERT\""},
        {[](UAppClientMain* p) { p->WebserverStarted("s", "w", "c"); },
         "forms_webserver_started 0 \"s\" \"Ordalis/1611009 (iOS)\" \"w\" \"c\""},
        {[](UAppClientMain* p) { p->RasRegistrationCheckConfirm(); },
         "forms_set_forms_property 0 \"PHONE/RAS-REGISTRATION-CHECK-CONFIRM\" \"\""},
        {[](UAppClientMain* p) { p->DisablePowerSaving(true); }, "forms_set_forms_property 0 \"FORMS/DISABLE-POWER-SAVING\" \"1\""},
        {[](UAppClientMain* p) { p->SetFocus("a", nullptr); }, "forms_set_focus 0 \"a\" nil"},
        {[](UAppClientMain* p) { p->AppWindowOpened("a", "t"); }, "forms_app_window_opened 0 \"a\" \"t\""},
        {[](UAppClientMain* p) { p->SetResize("a", 3, 4); }, "forms_set_resize 0 \"a\" 3 4"},
        {[](UAppClientMain* p) { p->SetOffline(2); }, "forms_set_offline 0 2"},
        {[](UAppClientMain* p) { p->SetAutostart(true); }, "forms_set_autostart 0 1"},
        {[](UAppClientMain* p) { p->SetDesktopNotifications(false); }, "forms_set_desktop_notifications 0 0"},
        {[](UAppClientMain* p) { p->SetHotkey(3, "F1"); }, "forms_set_hotkey 0 3 \"F1\""},
        {[](UAppClientMain* p) { p->StartExternalApp("/p", "x"); }, "forms_start_external_app 0 \"/p\" \"x\""},
        {[](UAppClientMain* p) { p->SetDocking(7); }, "forms_set_docking 0 7"},
        {[](UAppClientMain* p) { p->ActiveUserRegState(false); }, "forms_set_forms_property 0 \"PHONE/ACTIVE-USER-REGSTATE\" \"0\""},
        {[](UAppClientMain* p) { p->DialDirectGsm("123"); }, "forms_set_forms_property 0 \"FORMS/DIAL-DIRECT-GSM\" \"123\""},
        {[](UAppClientMain* p) { p->ShowIfLocked("v", true); }, "forms_set_forms_property 0 \"FORMS/SHOW-IF-LOCKED\" \"v\""},
        {[](UAppClientMain* p) { p->ShowIfLocked("v", false); }, "forms_set_forms_property 0 \"FORMS/HIDE-IF-LOCKED\" \"v\""},
        {[](UAppClientMain* p) { p->ShowUnlock(); }, "forms_set_forms_property 0 \"FORMS/SHOW-UNLOCK\" \"1\""},
        {[](UAppClientMain* p) { p->AddLocalNotification(nullptr, 1, nullptr, "t", 0, 0, 0, 0, 0, 0, "l"); },
         "forms_add_local_notification 0 nil 1 \"\" \"t\" \"\" \"\" \"\" \"\" \"\" \"\" \"l\""},
        {[](UAppClientMain* p) { p->RemoveLocalNotification("r"); }, "forms_remove_local_notification 0 \"r\""},
        {[](UAppClientMain* p) { p->SoftwareUpdate(); }, "forms_set_forms_property 0 \"FORMS/SOFTWARE-UPDATE\" \"\""},
        {[](UAppClientMain* p) { p->SetBadgeCount("r", 5, nullptr); }, "forms_set_badge_count 0 \"r\" 5 \"\""},
        {[](UAppClientMain* p) { p->SetPushPassword("pw"); }, "forms_set_forms_property 0 \"FORMS/PUSH-PASSWORD\" \"pw\""},
        {[](UAppClientMain* p) { p->DetectWebcams((void*)"ctx"); }, "forms_detect_webcams 0 \"ctx\""},
        {[](UAppClientMain* p) { p->StartWebcam("cam", (void*)"ctx", 640, 480, true); },
         "forms_start_webcam 0 \"cam\" \"ctx\" 640 480 1"},
        {[](UAppClientMain* p) { p->StopWebcam("cam"); }, "forms_stop_webcam 0 \"cam\""},
        {[](UAppClientMain* p) { p->WebcamFullIntraRequest("cam"); }, "forms_webcam_full_intra_request 0 \"cam\""},
        {[&](UAppClientMain* p) { p->VideoTranscode((void*)1, 2, 3, -4, frame, 5, 6, 7, 8, 9, 10, 11); },
         "forms_video_transcode 0 1 2 3 -4 [5] 6 7 8 9 10 11"},
        {[](UAppClientMain* p) { p->VideoTranscode((void*)1, 0, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0); },
         "forms_video_transcode 0 1 0 0 0 [nil] 0 0 0 0 0 0"},
        {[](UAppClientMain* p) { p->KeyboardEvent(65, true); }, "forms_keyboard_event 0 65 1"},
        {[](UAppClientMain* p) { p->MouseEvent(1, 2, false, true); }, "forms_mouse_event 0 1 2 0 1"},
        {[](UAppClientMain* p) { p->MouseWheelEvent(true); }, "forms_mouse_wheel_event 0 1"},
        {[](UAppClientMain* p) { p->ContactsSearch("r", "pat"); }, "forms_contacts_search 0 \"r\" \"pat\""},
        {[](UAppClientMain* p) { p->ContactsLookup("r", "n", "00", "0", "s", "a", "c"); },
         "forms_contacts_lookup 0 \"r\" \"n\" \"00\" \"0\" \"s\" \"a\" \"c\""},
        {[](UAppClientMain* p) { p->WebserverGet("k", "res"); }, "forms_webserver_get 0 \"k\" \"res\""},
        {[](UAppClientMain* p) { p->WebserverGetSent("k"); }, "forms_webserver_get_sent 0 \"k\""},
        {[](UAppClientMain* p) { p->Shutdown(); }, "forms_set_forms_property 0 \"CPU/SHUTDOWN\" \"1\""},
        {[](UAppClientMain* p) { p->EmailLogs(); }, "forms_set_forms_property 0 \"CPU/EMAIL-LOGS\" \"1\""},
        {[](UAppClientMain* p) { p->ClearLogs(); }, "forms_set_forms_property 0 \"CPU/CLEAR-LOGS\" \"1\""},
        {[](UAppClientMain* p) { p->OrientationAdaptationOff(true); },
         "forms_set_forms_property 0 \"FORMS/ORIENTATION-ADAPTATION-OFF\" \"1\""},
        {[](UAppClientMain* p) { p->DisplayOnIfCharging(3); }, "forms_set_forms_property 0 \"FORMS/DISPLAY-ON-IF-CHARGING\" \"3\""},
        {[](UAppClientMain* p) { p->StatusBarAppearance(true, true, 5); },
         "forms_set_forms_property 0 \"FORMS/STATUS-BAR-APPEARANCE\" \"50331653\""},
        {[](UAppClientMain* p) { p->StatusBarAppearance(false, false, 5); },
         "forms_set_forms_property 0 \"FORMS/STATUS-BAR-APPEARANCE\" \"5\""},
        {[](UAppClientMain* p) { p->RingInHeadset(true); }, "forms_set_forms_property 0 \"FORMS/RING-IN-HEADSET\" \"1\""},
        {[](UAppClientMain* p) { p->HideFromNativeCallList(false); },
         "forms_set_forms_property 0 \"FORMS/HIDE-FROM-NATIVE-CALL-LIST\" \"0\""},
        {[](UAppClientMain* p) { p->ActiveAfterClose(true); }, "forms_set_forms_property 0 \"FORMS/ACTIVE-AFTER-CLOSE\" \"1\""},
        {[](UAppClientMain* p) { p->ActiveAfterCloseAsked(true); },
         "forms_set_forms_property 0 \"FORMS/ACTIVE-AFTER-CLOSE-ASKED\" \"1\""},
        {[](UAppClientMain* p) { p->CxUse(true, "ring", false, 2, 3); }, "forms_cx_use 0 1 \"ring\" 0 2 3"},
        {[](UAppClientMain* p) { p->CxReportNewIncomingCall("u", "n", nullptr, "t", "c", 21); },
         "forms_cx_report_new_incoming_call 0 \"u\" \"n\" nil \"t\" \"c\" 21"},
        {[](UAppClientMain* p) { p->CxReportOutgoingCallConnecting("u"); }, "forms_cx_report_outgoing_call_connecting 0 \"u\""},
        {[](UAppClientMain* p) { p->CxReportOutgoingCallConnected("u"); }, "forms_cx_report_outgoing_call_connected 0 \"u\""},
        {[](UAppClientMain* p) { p->CxReportCallUpdated("u", "n", "m", "t", "c", 6); },
         "forms_cx_report_call_updated 0 \"u\" \"n\" \"m\" \"t\" \"c\" 6"},
        {[](UAppClientMain* p) { p->CxReportCallEnded("u", 2); }, "forms_cx_report_call_ended 0 \"u\" 2"},
        {[](UAppClientMain* p) { p->CxRequestStartCall("u", "n", "m", true); }, "forms_cx_request_start_call 0 \"u\" \"n\" \"m\" 1"},
        {[](UAppClientMain* p) { p->CxRequestEndCall("u"); }, "forms_cx_request_end_call 0 \"u\""},
        {[](UAppClientMain* p) { p->CxRequestSetHeldCall("u", true); }, "forms_cx_request_set_held_call 0 \"u\" 1"},
        {[](UAppClientMain* p) { p->CxRequestSetMutedCall("u", false); }, "forms_cx_request_set_muted_call 0 \"u\" 0"},
        {[](UAppClientMain* p) { p->CxRequestSetGroupCall("u", "o"); }, "forms_cx_request_set_group_call 0 \"u\" \"o\""},
        {[](UAppClientMain* p) { p->CxRequestPlayDtmf("u", "12#"); }, "forms_cx_request_play_dtmf 0 \"u\" \"12#\""},
        {[](UAppClientMain* p) { p->RccAppConnected(true); }, "forms_set_forms_property 0 \"PHONE/RCC-APP-CONNECTED\" \"1\""},
        {[](UAppClientMain* p) { p->SetConnInfo(true, false, "c", "p", nullptr, "m"); },
         "forms_set_conn_info 0 1 0 \"c\" \"p\" nil \"m\""},
    };
    for (const auto& c : cases) {
        c.call(platform);
        // Comparing with a list of one entry also catches an operation that posts twice or posts
        // something extra.
        EXPECT_EQ(std::vector<std::string>{c.expected}, Take());
    }
    // Operations without meaning here post nothing.
    platform->PushNotificationsState(1);
    platform->Reserved43();
    platform->AvoidNativeCallScreen(true);
    platform->StartAutostartSettingsApp("x");
    // One look at the end covers the four calls above, since the loop's last Take left nothing
    // behind.
    EXPECT_TRUE(Take().empty());
}

// The flags share one integer, and both call reports must carry it unchanged. Counting from 0 to
// 31 covers each combination of the five lowest bits; 21, for example, is 16 + 4 + 1 and has to
// arrive as 21 in both lines.
TEST_F(Forms, CallFlagsTravelAsOneWord)
{
    for (int flags = 0; flags < 32; flags++) {
        platform->CxReportNewIncomingCall("u", "n", "m", "t", "c", flags);
        platform->CxReportCallUpdated("u", "n", "m", "t", "c", flags);
        std::string f = std::to_string(flags);
        EXPECT_EQ((std::vector<std::string>{"forms_cx_report_new_incoming_call 0 \"u\" \"n\" \"m\" \"t\" \"c\" " + f,
                                            "forms_cx_report_call_updated 0 \"u\" \"n\" \"m\" \"t\" \"c\" " + f}),
                  Take());
    }
}

// The argument of SetLanguage is a column of the text table, and a change sends three texts in a
// fixed order. Column 11 holds German, and one of its texts has an umlaut, so the UTF-8 bytes are
// compared as well.
TEST_F(Forms, LanguageChangesSendThreeTexts)
{
    platform->SetLanguage(11);
    EXPECT_EQ((std::vector<std::string>{
                  "forms_change_localized_text 0 \"Phone Account nicht aktiv ! Klicke hier zum reparieren !\"",
                  "forms_change_localized_text 0 \"Smartphone Restart notwendig wenn Rufe nicht klingeln !\"",
                  "forms_change_localized_text 0 \"Overlaying Berechtigung nötig ! Klicke hier zum Erteilen !\""}),
              Take());
    // Keys without a translation repeat the English text.
    EXPECT_STREQ("Speaker", forms_localized(29, 11));
    // Outside the table: English, never a read past it.
    for (int column : {-1, 28, 1000}) {
        platform->SetLanguage(column);
        auto calls = Take();
        // An assertion that ends the test, since calls[0] below must not be read from an empty
        // list.
        ASSERT_EQ(3u, calls.size());
        EXPECT_EQ("forms_change_localized_text 0 \"Phone account not enabled ! Click here to repair !\"", calls[0]);
    }
}

// Each start is passed on to the shell, but the core side keeps a single receiver: the second
// start finds the first one's receiver in place. The create and delete counts must both be 1,
// otherwise a receiver would be left over after the stop or deleted twice.
TEST_F(Forms, StartScreenCaptureTwiceMakesOneReceiver)
{
    platform->StartScreenCapture();
    platform->StartScreenCapture();
    platform->StopScreenCapture();
    EXPECT_EQ((std::vector<std::string>{"forms_start_screen_capture 0", "forms_start_screen_capture 0",
                                        "forms_stop_screen_capture 0"}),
              Take());
    EXPECT_EQ(1u, test_core::count("screen_capture_receiver_create"));
    EXPECT_EQ(1u, test_core::count("screen_capture_receiver_delete"));
    // The shell's capture state goes through top rather than platform, and comes out as a
    // property.
    top->ScreenCaptureRunning(true);
    EXPECT_EQ(std::vector<std::string>{"forms_set_forms_property 0 \"FORMS/SCREEN-CAPTURE-RUNNING\" \"1\""}, Take());
}

// Objects and completions live in two tables with separate capacities. Object ids count upwards
// from 0, while completion ids come from the shell as negative numbers and are turned into an
// index by complement, so -1 is index 0 and -200 is index 199.
TEST_F(Forms, IdsGrowWhenFullAndCompletionsByComplement)
{
    async_forms* f = top->forms;
    EXPECT_EQ(0, f->id);
    EXPECT_EQ(1, top->formsCp->id);
    int x;
    // Ids 0 and 1 are taken, so 126 allocations fill the first 128 slots without growth. The same
    // pointer may stand behind many ids.
    for (int i = 2; i < 128; i++) EXPECT_EQ(i, f->AllocateId(IosIdKind::RECORD, &x));
    EXPECT_EQ(128u, f->Capacity());
    // With the table full, the next request doubles it from 128 to 256 and gets the first new
    // slot, 128.
    EXPECT_EQ(128, f->AllocateId(IosIdKind::RECORD, &x));
    EXPECT_EQ(256u, f->Capacity());
    f->FreeId(5);
    // A freed slot below is preferred to a new one at the end: 5 comes back although 129 and up
    // are free.
    EXPECT_EQ(5, f->AllocateId(IosIdKind::RECORD, &x));
    // Index 199 does not fit 128 slots, so the completion table grows to 256, on demand of the id
    // and not because it was full. The slots passed over stay empty, which the null for -1 shows.
    f->SetCompletion(-200, &x);
    EXPECT_EQ(256u, f->CompletionCapacity());
    EXPECT_EQ(&x, f->Completion(-200));
    EXPECT_EQ(nullptr, f->Completion(-1));
    // Gives back what the test allocated, the reused 5 included, so that ids 0 and 1 remain as at
    // the start.
    for (int i = 2; i <= 128; i++) f->FreeId(i);
}

// The index serves the failure message; the event itself is queued by post, which repeats the
// number. An empty expected list means that the event must leave the core's entry points
// untouched.
struct HandlerCase {
    unsigned index;
    std::function<void(IosEventWriter&)> post;
    std::vector<std::string> expected;
};

// Each row queues one event by number and names the core entry point it must end in, with its
// arguments. A number given for a flag is reduced to 0 or 1, so the 7 of event 17 arrives as 1,
// while the -3 of event 20 is a real value and keeps its sign. Events 28 to 32 and 39 are
// dispatched too but call none of the recorded entry points here.
TEST_F(Forms, EveryHandlerReachesTheCore)
{
    // Eight bytes with the payload in the middle, to test ranges. Offset 2 and length 4 give abcd;
    // offset 6 would end at 10 and offset 5 at 9, both past the end, so those rows expect the
    // event to be dropped.
    IosData* chunk = IosData::Copy("..abcd..", 8);
    const HandlerCase cases[] = {
        {2, [](IosEventWriter& w) { w.enqueue(2, {u"ref"}); }, {"phone_local_notification_clicked \"ref\""}},
        {3, [](IosEventWriter& w) { w.enqueue(3, {u"ref"}); }, {"phone_local_notification_accept \"ref\""}},
        {4, [](IosEventWriter& w) { w.enqueue(4, {nullptr}); }, {"phone_local_notification_reject nil"}},
        {5, [](IosEventWriter& w) { w.enqueue(5, {u"ref", u"txt"}); }, {"phone_local_notification_reply \"ref\" \"txt\""}},
        {13, [](IosEventWriter& w) { w.enqueue(13, {u"r", u"res"}); }, {"phone_contacts_search_result \"r\" \"res\""}},
        {15, [](IosEventWriter& w) { w.enqueue(15, {u"r", u"res"}); }, {"phone_contacts_lookup_result \"r\" \"res\""}},
        {16, [&](IosEventWriter& w) { w.enqueue(16, {u"k", true, 2, 4, chunk}); },
         {"phone_webserver_get_result \"k\" 1 abcd"}},
        {16, [&](IosEventWriter& w) { w.enqueue(16, {u"k", true, 6, 4, chunk}); }, {}},
        {17, [](IosEventWriter& w) { w.enqueue(17, {7}); }, {"phone_cx_supported 1"}},
        {18, [](IosEventWriter& w) { w.enqueue(18, {u"u", u"n", nullptr, true}); },
         {"phone_cx_start_call_action \"u\" \"n\" nil 1"}},
        {19, [](IosEventWriter& w) { w.enqueue(19, {u"u"}); }, {"phone_cx_answer_call_action \"u\""}},
        {20, [](IosEventWriter& w) { w.enqueue(20, {u"u", -3}); }, {"phone_cx_end_call_action \"u\" -3"}},
        {21, [](IosEventWriter& w) { w.enqueue(21, {u"u", true}); }, {"phone_cx_set_held_call_action \"u\" 1"}},
        {22, [](IosEventWriter& w) { w.enqueue(22, {u"u", false}); }, {"phone_cx_set_muted_call_action \"u\" 0"}},
        {23, [](IosEventWriter& w) { w.enqueue(23, {u"u", u"o"}); }, {"phone_cx_set_group_call_action \"u\" \"o\""}},
        {24, [](IosEventWriter& w) { w.enqueue(24, {u"u", u"5"}); }, {"phone_cx_play_dtmf_call_action \"u\" \"5\""}},
        {25, [](IosEventWriter& w) { w.enqueue(25, {u"u", 9}); }, {"phone_cx_call_error \"u\" 9"}},
        {26, [](IosEventWriter& w) { w.enqueue(26, {u"u"}); }, {"phone_cx_show_incoming_call_ui \"u\""}},
        {27, [](IosEventWriter& w) { w.enqueue(27, {}); }, {"phone_wake_phone"}},
        {28, [](IosEventWriter& w) { w.enqueue(28, {1, 2, 3, u"a", 4, u"b", true}); }, {}},
        {29, [](IosEventWriter& w) { w.enqueue(29, {1, 2}); }, {}},
        {30, [](IosEventWriter& w) { w.enqueue(30, {1}); }, {}},
        {31, [](IosEventWriter& w) { w.enqueue(31, {1, 2, 3, u"a"}); }, {}},
        {32, [](IosEventWriter& w) { w.enqueue(32, {1}); }, {}},
        {33, [](IosEventWriter& w) { w.enqueue(33, {true}); }, {"phone_set_offline 1"}},
        {34, [](IosEventWriter& w) { w.enqueue(34, {4, u"t"}); }, {"phone_hotkey 4 \"t\""}},
        {35, [&](IosEventWriter& w) { w.enqueue(35, {90, 2, 4, chunk, 2, 1, 8, 875}); },
         {"phone_screen_capture_frame 90 abcd 2 1 8 875"}},
        {35, [&](IosEventWriter& w) { w.enqueue(35, {90, 5, 4, chunk, 2, 1, 8, 875}); }, {}},
        {36, [](IosEventWriter& w) { w.enqueue(36, {u"u", u"Speaker"}); }, {"phone_cx_audio_route_changed \"u\" \"Speaker\""}},
        {37, [](IosEventWriter& w) { w.enqueue(37, {u"u"}); }, {"phone_cx_check_incoming_call \"u\""}},
        {38, [](IosEventWriter& w) { w.enqueue(38, {u"l"}); }, {"phone_open_permalink \"l\""}},
        {39, [](IosEventWriter& w) { w.enqueue(39, {5}); }, {}},
        {39, [](IosEventWriter& w) { w.enqueue(39, {0}); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // Clears what the previous row or the start-up left, because the whole list of entries is
        // compared below.
        test_core::reset();
        c.post(shell->writer);
        Dispatch();
        EXPECT_EQ(c.expected, test_core::entries);
    }
    // The ring took and released its own references; ours is the last.
    chunk->Release();
}

// A frame carries its own release function, which must run once per frame whether the core uses
// the pixels or rejects the range. The loop queues a screen frame and a webcam sample for four
// offsets, so eight releases are due: fewer would be a leak, more a double release.
TEST_F(Forms, FramesAreReleasedOnceWhetherUsedOrDropped)
{
    // Static, because the release callback captures nothing and can reach the counter only that
    // way. The separate assignment sets it back to zero when the test is repeated in the same
    // process.
    static int released;
    released = 0;
    static uint8_t pixels[16];
    auto frame = [] { return IosData::Wrap(pixels, sizeof(pixels), [](void*, void*) { released++; }, nullptr); };
    // Each range is 8 bytes long in a buffer of 16. Offset 0 ends at 8 and offset 8 exactly at 16,
    // so both fit; offset 12 would end at 20, and -1 starts before the buffer.
    for (int offset : {0, 8, 12, -1}) {
        IosData* d = frame();
        shell->writer.enqueue(IOS_EVENT_SCREEN_CAPTURE_FRAME, {1, offset, 8, d, 1, 1, 4, 0});
        // The test lets go before Dispatch, so from here on the queued event's own reference has
        // to keep the frame alive.
        d->Release();
        IosData* cam = frame();
        shell->writer.enqueue(IOS_EVENT_WEBCAM_SAMPLE, {u"cam", 1, offset, 8, cam, 1, 1, 4, 0});
        cam->Release();
        Dispatch();
    }
    EXPECT_EQ(8, released);
    // The two ranges that fit. The log holds the pixel bytes themselves, so the eight zeros need a
    // string built with a length; a literal would end at the first one.
    EXPECT_EQ(2u, test_core::count("phone_screen_capture_frame 1 " + std::string(8, '\0') + " 1 1 4 0"));
}

// Names and values arrive in UTF-16, while the core's entries are compared as narrow text.
struct NamedEventCase {
    const char16_t* name;
    const char16_t* value;
    std::vector<std::string> expected;
};

// Dial values are fields separated by line feeds: number, name, then a digit. "100\nBob\n1" gives
// "100", "Bob" and 1; a missing or empty name becomes nil and a missing digit 0. For flags the
// rows show that "1" and "yes" count as set, while an empty text, "0" and "0x" do not. Rows with
// an empty list are names that must pass without reaching a recorded entry point.
TEST_F(Forms, NamedEvents)
{
    const NamedEventCase cases[] = {
        {u"PHONE/DIAL-NUMBER", u"100\n\n0", {"phone_dial_number \"100\" nil 0"}},
        {u"PHONE/DIAL-NUMBER", u"100\nBob\n1", {"phone_dial_number \"100\" \"Bob\" 1"}},
        {u"PHONE/DIAL-NUMBER", u"100", {"phone_dial_number \"100\" nil 0"}},
        {u"PHONE/DIAL-NUMBER", u"100\nBob", {"phone_dial_number \"100\" \"Bob\" 0"}},
        {u"PHONE/DIAL-SIP", u"sip:a@b\nAl\n2", {"phone_dial_sip \"sip:a@b\" \"Al\" 2"}},
        {u"PHONE/START-CHAT", u"sip:x", {"phone_chat \"sip:x\""}},
        {u"PHONE/EXTERNAL-CALL-IDLE", u"1234567", {"phone_external_call_idle \"1234567\""}},
        {u"PHONE/EXTERNAL-CALL-RINGING", u"12", {"phone_external_call_ringing \"12\""}},
        {u"PHONE/EXTERNAL-CALL-OFFHOOK", u"", {"phone_external_call_offhook \"\""}},
        {u"PHONE/AUDIO-FOCUS-LOSS", u"1", {}},
        {u"DSP/EARPIECE-PROXIMITY", u"1", {"phone_set_proximity 1 1"}},
        {u"DSP/EARPIECE-PROXIMITY", u"0x", {"phone_set_proximity 1 0"}},
        {u"DSP/EARPIECE-PROXIMITY", u"", {"phone_set_proximity 1 0"}},
        {u"PHONE/TRANSFER-TO-NUMBER", u"5", {}},
        {u"PHONE/RAS-REGISTRATION-CHECK", u"", {"phone_ras_registration_check"}},
        {u"PHONE/PAUSE-SUBSCRIPTIONS", u"1", {}},
        {u"PHONE/PUSH-TOKEN", u"tok", {"phone_set_push_token \"tok\""}},
        {u"PHONE/PUSH-NOTIFICATION", u"", {"phone_push_notification"}},
        {u"PHONE/EXPECT-TOUCHES", u"yes", {"phone_set_expect_touches 1 1"}},
        {u"PHONE/SHOWN-LOCKED", u"0", {"phone_set_shown_locked 1 0"}},
        {u"PHONE/SCREEN-CAPTURE-STOPPED", u"", {"phone_screen_capture_stopped"}},
        {u"PHONE/STOP_FEED_CONTAINERS", u"1", {}},
        {u"PHONE/ACTIVE-AFTER-CLOSE", u"1", {"phone_set_active_after_close 1"}},
        {u"PHONE/ACTIVE-AFTER-CLOSE-ASKED", u"0", {"phone_set_active_after_close_asked 0"}},
        {u"PHONE/ADDRESS-BOOK-INACCESSIBLE-WARNED", u"1", {"phone_set_address_book_inaccessible_warned 1"}},
        {u"PHONE/PBX-VELMORA-DATA-MOBILITY", u"x", {}},
        {u"DSP/HEADSET-PLUGGED", u"1", {}},
        {u"DSP/HEADSET-HOOK", u"", {}},
        {u"DSP/AUDIO-DEVICES-UPDATED", u"", {}},
    };
    for (const auto& c : cases) {
        // Many rows share a name, so the failure message shows the value as well.
        SCOPED_TRACE(ios_utf8(c.name) + " " + ios_utf8(c.value));
        test_core::reset();
        shell->writer.enqueue(IOS_EVENT_PROPERTY, {c.name, c.value});
        Dispatch();
        EXPECT_EQ(c.expected, test_core::entries);
    }
    // A nil name is ignored; contacts-search-more goes back to the shell.
    shell->writer.enqueue(IOS_EVENT_PROPERTY, {nullptr, u"x"});
    shell->writer.enqueue(IOS_EVENT_CONTACTS_SEARCH_MORE, {});
    Dispatch();
    EXPECT_EQ(std::vector<std::string>{"forms_contacts_search_more 0"}, Take());
}

TEST_F(Forms, LogFlags)
{
    DebugLogFlags registry;
    // The one bit set lies above the lower 32, so the flags must stay 64 bits wide on the way, and
    // a plain int 1 could not be shifted that far. Both properties are sent, the 0 as well as the
    // 1.
    top->LogFlagsChanged(&registry, nullptr, nullptr, 1ULL << 34, false, nullptr);
    EXPECT_EQ((std::vector<std::string>{"forms_set_forms_property 0 \"CPU/LOG-BROWSER\" \"1\"",
                                        "forms_set_forms_property 0 \"CPU/SAVE-LOG\" \"0\""}),
              Take());
}

}  // namespace
