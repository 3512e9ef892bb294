// The core's handlers of the shell's calls 0-39 and the dispatcher of named
// events. Each reads its arguments in signature order and hands them on.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bridge/async_forms.h"
#include "bridge/ios_core.h"
#include "bridge/ios_main.h"
#include "bridge/ios_tables.h"
#include "bridge/ios_dsp_glue.h"
#include "deviceio/video/video_platform.h"
#include "runtime/debug.h"

namespace {

const IosClientCore* core()
{
    return ios_core();
}

// Named-event flags: false for an empty value or one that begins with '0'.
bool flag(const char* value)
{
    // Looks at the first character only: "no" counts as set, "01" as not set.
    return value && value[0] && value[0] != '0';
}

// Gives the log the tail of a number: "5551234" yields "234", while "112" comes back whole and
// null becomes an empty string. The result points into value, so it lives no longer than value
// does.
const char* last_three(const char* value)
{
    size_t n = value ? strlen(value) : 0;
    return n >= 4 ? value + n - 3 : (value ? value : "");
}

// Number (or address), name and video mode, separated by line feeds; fields
// that are missing read as no name and video mode 0. A fourth field is the
// ticket under which the shell waits for the dial's judgement.
void dial(const char* value, void (*entry)(const char*, const char*, int))
{
    std::string v = value ? value : "";
    size_t first = v.find('\n');
    // With / standing for the line feed, "100/Ann/1/7" has its separators at 3, 7 and 9 and gives
    // number 100, name Ann, video 1 and ticket 7. Without any separator, first is npos and the
    // whole value is the number.
    std::string number = v.substr(0, first);
    std::string name;
    int video = 0;
    std::string ticket;
    if (first != std::string::npos) {
        size_t second = v.find('\n', first + 1);
        name = v.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        if (second != std::string::npos) {
            // atoi stops at the next line feed, so a ticket behind the mode does not disturb the
            // number.
            video = atoi(v.c_str() + second + 1);
            size_t third = v.find('\n', second + 1);
            if (third != std::string::npos) ticket = v.substr(third + 1);
        }
    }
    // The strings are locals of this function, so the entry may use the pointers only during the
    // call. An empty name field arrives as null.
    if (entry) entry(number.c_str(), name.empty() ? nullptr : name.c_str(), video);
    // A dial of a URL handed over: the shell answers the program that handed
    // it over with what became of it.
    if (ticket.empty()) return;
    // Asked after the entry has run, so that the answer can cover this very dial. A missing
    // function or a null reason both reach the shell as an empty verdict.
    const char* why = core()->phone_dial_refusal ? core()->phone_dial_refusal() : nullptr;
    if (ios_main* m = ios_main::Instance()) m->DialVerdict(ticket, why ? why : "");
}

// Frames come with an offset and a length into the data; both must lie inside.
bool frame_inside(int offset, int length, int size, const char* what)
{
    // The sum is formed in 64 bits: two values near 2147483647 would overflow an int and could
    // pass as small. With a size of 150, 100+50 is inside and 101+50 is not.
    if (offset >= 0 && length >= 0 && int64_t(offset) + length <= size) return true;
    debug->printf("%s: frame %i+%i outside %i bytes, dropped", what, offset, length, size);
    return false;
}

}  // namespace

void ios_event_trc(ios_event* event)
{
    const char* text = event->get_string();
    // The text goes through "%s", so a percent sign in it is printed and not read as a format.
    debug->printf("%s", text ? text : "");
}

void ios_event_property(ios_event* event)
{
    const char* name = event->get_string();
    const char* value = event->get_string();
    if (!name) return;
    // From here on value is not null, so the entries below that take it get a string, and flag
    // reads a missing value as false.
    if (!value) value = "";
    const IosClientCore* c = core();
    // Names are compared exactly, case included, and the chain ends at the first match. A name
    // that matches nothing is dropped without a log line.
    if (!strcmp(name, "CPU/SHUTDOWN")) {
        // Without an ios_main instance the request has no effect.
        if (ios_main* m = ios_main::Instance()) m->RequestShutdown();
    }
    else if (!strcmp(name, "PHONE/DIAL-NUMBER")) {
        // Both dial events share the field format and differ only in the core entry that receives
        // the number or address.
        dial(value, c->phone_dial_number);
    }
    else if (!strcmp(name, "PHONE/DIAL-SIP")) {
        dial(value, c->phone_dial_sip);
    }
    else if (!strcmp(name, "PHONE/START-CHAT")) {
        if (c->phone_chat) c->phone_chat(value);
    }
    else if (!strcmp(name, "PHONE/EXTERNAL-CALL-IDLE")) {
        // The log gets the last three characters; the core entry gets the whole value.
        debug->printf("External call idle %s", last_three(value));
        if (c->phone_external_call_idle) c->phone_external_call_idle(value);
    }
    else if (!strcmp(name, "PHONE/EXTERNAL-CALL-RINGING")) {
        debug->printf("External call ringing %s", last_three(value));
        if (c->phone_external_call_ringing) c->phone_external_call_ringing(value);
    }
    else if (!strcmp(name, "PHONE/EXTERNAL-CALL-OFFHOOK")) {
        debug->printf("External call offhook %s", last_three(value));
        if (c->phone_external_call_offhook) c->phone_external_call_offhook(value);
    }
    else if (!strcmp(name, "PHONE/AUDIO-FOCUS-LOSS")) {
        // Only logged; no state changes here.
        debug->printf("Audio focus loss %i", flag(value) ? 1 : 0);
    }
    else if (!strcmp(name, "DSP/HEADSET-PLUGGED")) {
        ios_bridge_headset_plugged(flag(value));
    }
    else if (!strcmp(name, "DSP/HEADSET-HOOK")) {
        // The name alone is the message; the value is ignored.
        ios_bridge_headset_hook();
    }
    else if (!strcmp(name, "DSP/AUDIO-DEVICES-UPDATED")) {
        ios_bridge_audio_devices_updated();
    }
    else if (!strcmp(name, "DSP/EARPIECE-PROXIMITY")) {
        // Two receivers need this state: the audio driver and the core's own proximity entry.
        ios_bridge_earpiece_proximity(flag(value));
        if (c->phone_set_proximity) c->phone_set_proximity(1, flag(value));
    }
    else if (!strcmp(name, "PHONE/TRANSFER-TO-NUMBER")) {
    }
    else if (!strcmp(name, "PHONE/RAS-REGISTRATION-CHECK")) {
        if (c->phone_ras_registration_check) c->phone_ras_registration_check();
    }
    else if (!strcmp(name, "PHONE/PAUSE-SUBSCRIPTIONS")) {
    }
    else if (!strcmp(name, "PHONE/PUSH-TOKEN")) {
        // The text is passed on as push_token_text in bridge/ios_forms.cpp built it: prefix and
        // hex digits, with a space between two tokens.
        if (c->phone_set_push_token) c->phone_set_push_token(value);
    }
    else if (!strcmp(name, "PHONE/PUSH-NOTIFICATION")) {
        if (c->phone_push_notification) c->phone_push_notification();
    }
    else if (!strcmp(name, "PHONE/EXPECT-TOUCHES")) {
        if (c->phone_set_expect_touches) c->phone_set_expect_touches(1, flag(value));
    }
    else if (!strcmp(name, "PHONE/SHOWN-LOCKED")) {
        if (c->phone_set_shown_locked) c->phone_set_shown_locked(1, flag(value));
    }
    else if (!strcmp(name, "PHONE/SCREEN-CAPTURE-STOPPED")) {
        if (c->phone_screen_capture_stopped) c->phone_screen_capture_stopped();
    }
    else if (!strcmp(name, "PHONE/STOP_FEED_CONTAINERS")) {
        debug->printf("phone_stop_feed_video_containers %u", flag(value) ? 1u : 0u);
    }
    else if (!strcmp(name, "PHONE/ACTIVE-AFTER-CLOSE")) {
        if (c->phone_set_active_after_close) c->phone_set_active_after_close(flag(value));
    }
    else if (!strcmp(name, "PHONE/ACTIVE-AFTER-CLOSE-ASKED")) {
        if (c->phone_set_active_after_close_asked) c->phone_set_active_after_close_asked(flag(value));
    }
    else if (!strcmp(name, "PHONE/ADDRESS-BOOK-INACCESSIBLE-WARNED")) {
        if (c->phone_set_address_book_inaccessible_warned) c->phone_set_address_book_inaccessible_warned(flag(value));
    }
}

// Defines a handler that passes one string on. entry is the name of a member of the core's
// function table, looked up anew at each call; while that member is null the call is dropped.
// Unlike in ios_event_property, a null string is passed on as null, so the entry has to cope with
// it.
#define STRING_HANDLER(handler, entry)                  \
    void handler(ios_event* event)                      \
    {                                                   \
        const char* a = event->get_string();            \
        if (auto f = core()->entry) f(a);               \
    }

// The two reads are separate statements because C++ does not fix the order in which function
// arguments are evaluated; f(event->get_string(), event->get_string()) could swap the strings.
#define STRING2_HANDLER(handler, entry)                 \
    void handler(ios_event* event)                      \
    {                                                   \
        const char* a = event->get_string();            \
        const char* b = event->get_string();            \
        if (auto f = core()->entry) f(a, b);            \
    }

// Each line defines one whole function: ios_event_open_permalink, for example, reads one string
// and calls phone_open_permalink with it.
STRING_HANDLER(ios_event_local_notification_clicked, phone_local_notification_clicked)
STRING_HANDLER(ios_event_local_notification_accept, phone_local_notification_accept)
STRING_HANDLER(ios_event_local_notification_reject, phone_local_notification_reject)
STRING2_HANDLER(ios_event_local_notification_reply, phone_local_notification_reply)
STRING2_HANDLER(ios_event_contacts_search_result, phone_contacts_search_result)
STRING2_HANDLER(ios_event_contacts_lookup_result, phone_contacts_lookup_result)
STRING_HANDLER(ios_event_cx_answer_call_action, phone_cx_answer_call_action)
STRING2_HANDLER(ios_event_cx_set_group_call_action, phone_cx_set_group_call_action)
STRING2_HANDLER(ios_event_cx_play_dtmf_call_action, phone_cx_play_dtmf_call_action)
STRING_HANDLER(ios_event_cx_show_incoming_call_ui, phone_cx_show_incoming_call_ui)
STRING2_HANDLER(ios_event_cx_audio_route_changed, phone_cx_audio_route_changed)
STRING_HANDLER(ios_event_cx_check_incoming_call, phone_cx_check_incoming_call)
STRING_HANDLER(ios_event_open_permalink, phone_open_permalink)

void ios_event_webcam_added(ios_event* event)
{
    // A string takes two slots, a bool or an int one. Reading these five in another order would
    // take a pointer for a number, or the reverse.
    const char* id = event->get_string();
    bool front = event->get_bool();
    int orientation = event->get_int();
    const char* context = event->get_string();
    const char* description = event->get_string();
    webcam_added(id, front, orientation, context, description);
}

void ios_event_webcam_removed(ios_event* event)
{
    webcam_removed(event->get_string());
}

void ios_event_webcam_query_result(ios_event* event)
{
    webcam_query_result(event->get_string());
}

void ios_event_webcam_failed(ios_event* event)
{
    const char* id = event->get_string();
    const char* context = event->get_string();
    webcam_failed(id, context);
}

void ios_event_webcam_sample_copy(ios_event* event)
{
    // Reads the arguments and forwards none of them; get_bytes accepts a null length pointer for a
    // caller that does not want the size.
    event->get_string();
    event->get_int();
    event->get_int();
    event->get_int();
    event->get_bytes(nullptr);
    event->get_int();
    event->get_int();
    event->get_bytes(nullptr);
}

void ios_event_webcam_sample(ios_event* event)
{
    const char* id = event->get_string();
    // Timestamps travel in an int slot and are turned back to unsigned here: -1 becomes
    // 4294967295.
    uint32_t timestamp = uint32_t(event->get_int());
    int offset = event->get_int();
    int length = event->get_int();
    int size = 0;
    // size is that of the whole data object, while offset and length pick the frame out of it;
    // frame_inside compares the two before the pointer is moved.
    const uint8_t* data = event->get_bytes(&size);
    int width = event->get_int();
    int height = event->get_int();
    int stride = event->get_int();
    int format = event->get_int();
    // The frame's data object is released by the dispatcher right after this.
    if (data && frame_inside(offset, length, size, "ios_event_webcam_sample"))
        webcam_sample(id, timestamp, length, data + offset, width, height, stride, format);
}

void ios_event_video_transcode_result(ios_event* event)
{
    int id = event->get_int();
    uint32_t timestamp = uint32_t(event->get_int());
    int duration = event->get_int();
    // Keeps the low 16 bits as a signed difference, so 65535 is read as -1.
    int16_t sequenceDiff = int16_t(event->get_int());
    int offset = event->get_int();
    int length = event->get_int();
    int size = 0;
    const uint8_t* data = event->get_bytes(&size);
    int width = event->get_int();
    int height = event->get_int();
    int stride = event->get_int();
    int flags = event->get_int();
    // Bounds matter only when there are bytes. With data the offset goes into the pointer and is
    // passed as 0; without data the call still goes on, with the offset as received, length 0 and
    // a null pointer.
    if (data && !frame_inside(offset, length, size, "ios_event_video_transcode_result")) return;
    // Without data: the close confirmation of the transcoder.
    video_transcode_result(id, timestamp, duration, sequenceDiff, data ? 0 : offset, data ? length : 0,
                           data ? data + offset : nullptr, width, height, stride, flags);
}

void ios_event_contacts_search_more(ios_event*)
{
    // The request goes to the queue of the async_forms instance and is dropped while there is
    // none.
    if (async_forms* f = async_forms::Instance()) forms_contacts_search_more(f->queue);
}

void ios_event_webserver_get_result(ios_event* event)
{
    const char* key = event->get_string();
    bool last = event->get_bool();
    int offset = event->get_int();
    int length = event->get_int();
    int size = 0;
    const uint8_t* data = event->get_bytes(&size);
    // A result without data is no error: it goes on with length 0 and a null pointer, so the key
    // and the last flag still reach the core.
    if (data && !frame_inside(offset, length, size, "ios_event_webserver_get_result")) return;
    if (auto f = core()->phone_webserver_get_result) f(key, last, data ? length : 0, data ? data + offset : nullptr);
}

void ios_event_cx_supported(ios_event* event)
{
    bool on = event->get_bool();
    if (auto f = core()->phone_cx_supported) f(on);
}

void ios_event_cx_start_call_action(ios_event* event)
{
    // Any of the three strings can be null here and is handed on that way.
    const char* uuid = event->get_string();
    const char* number = event->get_string();
    const char* name = event->get_string();
    bool video = event->get_bool();
    if (auto f = core()->phone_cx_start_call_action) f(uuid, number, name, video);
}

void ios_event_cx_end_call_action(ios_event* event)
{
    const char* uuid = event->get_string();
    // Passed through as received; its meaning is left to the core entry.
    int value = event->get_int();
    if (auto f = core()->phone_cx_end_call_action) f(uuid, value);
}

void ios_event_cx_set_held_call_action(ios_event* event)
{
    const char* uuid = event->get_string();
    bool held = event->get_bool();
    if (auto f = core()->phone_cx_set_held_call_action) f(uuid, held);
}

void ios_event_cx_set_muted_call_action(ios_event* event)
{
    const char* uuid = event->get_string();
    bool muted = event->get_bool();
    if (auto f = core()->phone_cx_set_muted_call_action) f(uuid, muted);
}

void ios_event_cx_call_error(ios_event* event)
{
    const char* uuid = event->get_string();
    int error = event->get_int();
    if (auto f = core()->phone_cx_call_error) f(uuid, error);
}

void ios_event_wake_phone(ios_event*)
{
    if (auto f = core()->phone_wake_phone) f();
}

void ios_event_phonelist_export(ios_event* event)
{
    // The phone list calls read their arguments and do nothing with them. A function is needed all
    // the same, because dispatch calls the table's handler without testing it for null.
    event->get_int();
    event->get_int();
    event->get_int();
    event->get_string();
    event->get_int();
    event->get_string();
    event->get_bool();
}

void ios_event_phonelist_import(ios_event* event)
{
    // Takes the two ints that event_phonelist_import_ in bridge/ios_forms.cpp posts as its answer.
    event->get_int();
    event->get_int();
}

void ios_event_phonelist_loop(ios_event* event)
{
    event->get_int();
}

void ios_event_phonelist_delete(ios_event* event)
{
    event->get_int();
    event->get_int();
    event->get_int();
    event->get_string();
}

void ios_event_phonelist_delete_list(ios_event* event)
{
    event->get_int();
}

void ios_event_offline(ios_event* event)
{
    bool offline = event->get_bool();
    if (auto f = core()->phone_set_offline) f(offline);
}

void ios_event_hotkey(ios_event* event)
{
    // Neither value is checked: the kind goes on as received, and the text may be null.
    int kind = event->get_int();
    const char* text = event->get_string();
    if (auto f = core()->phone_hotkey) f(kind, text);
}

void ios_event_screen_capture_frame(ios_event* event)
{
    uint32_t timestamp = uint32_t(event->get_int());
    int offset = event->get_int();
    int length = event->get_int();
    int size = 0;
    const uint8_t* data = event->get_bytes(&size);
    int width = event->get_int();
    int height = event->get_int();
    int stride = event->get_int();
    int format = event->get_int();
    // Unlike a transcode result, a capture frame without data carries no message of its own, so it
    // ends here. The entry gets a pointer into the data object and must copy what it wants to keep
    // beyond the call.
    if (!data || !frame_inside(offset, length, size, "ios_event_screen_capture_frame")) return;
    if (auto f = core()->phone_screen_capture_frame) f(timestamp, length, data + offset, width, height, stride, format);
}

void ios_event_free_object(ios_event* event)
{
    // Nothing in the shell posts this call; a slot's content is not the
    // shell's to free (a free slot links the free list).
    event->get_int();
}
