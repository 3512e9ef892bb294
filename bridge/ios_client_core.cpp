// The client core as the bridge runs it: its composition root and the entry
// points the shell's calls and named events lead to.
#include <string>
#include <vector>

#include "appsharing/platform/image_buffer.h"
#include "appsharing/platform/ios_screen_capture_receiver.h"
#include "client/app_client_main.h"
#include "client/contacts.h"
#include "bridge/ios_core.h"
#include "bridge/ios_main.h"
#include "client/phone_entry_points.h"

namespace {

// The core's command line names no data directory: on this platform it is
// the one the shell stored at launch.
int run(IIoMux* iomux, UAppClientMain* platform, int argc, char** argv)
{
    // Owned, writable copies, so an argument can be added without touching the caller's argv.
    std::vector<std::string> args(argv, argv + argc);
    // Read when the core starts running, so the shell must have stored the path by then. It has to
    // be appended before the pointers below are taken, as growing the vector afterwards could
    // leave them dangling.
    args.push_back(std::string("--documents=") + ios_main_data_path());
    std::vector<char*> v;
    for (std::string& a : args) v.push_back(&a[0]);
    // Ends the array as argv conventionally ends, but is not counted: one incoming argument gives
    // a count of 2 and three pointers.
    v.push_back(nullptr);
    // The strings live in this frame, so the pointers stay valid until the client's loop has
    // ended.
    return phone_run(iomux, platform, int(args.size()), v.data());
}

IosClientCore make()
{
    // Starts with every entry null, so an entry added to the struct but not assigned below is
    // skipped by the bridge rather than called through garbage.
    IosClientCore c = {};
    c.phone_run = run;
    c.phone_unbind_sockets = phone_unbind_sockets;
    c.phone_rebind_sockets = phone_rebind_sockets;
    c.phone_close_tcp_sockets = phone_close_tcp_sockets;
    c.phone_dial_number = phone_dial_number;
    c.phone_dial_sip = phone_dial_sip;
    c.phone_dial_refusal = phone_dial_refusal;
    c.phone_chat = phone_chat;
    c.phone_external_call_idle = phone_external_call_idle;
    c.phone_external_call_ringing = phone_external_call_ringing;
    c.phone_external_call_offhook = phone_external_call_offhook;
    // Entries whose types differ from the core's function go through a lambda without captures,
    // which converts to a plain function pointer. Here any nonzero int counts as true, so (2, 0)
    // arrives as (true, false).
    c.phone_set_proximity = [](int present, int nearby) { phone_set_proximity(present != 0, nearby != 0); };
    c.phone_ras_registration_check = phone_ras_registration_check;
    c.phone_set_push_token = phone_set_push_token;
    c.phone_push_notification = phone_push_notification;
    c.phone_set_expect_touches = [](int present, int touches) { phone_set_expect_touches(present != 0, touches != 0); };
    c.phone_set_shown_locked = [](int present, int locked) { phone_set_shown_locked(present != 0, locked != 0); };
    c.phone_set_active_after_close = [](int on) { phone_set_active_after_close(on != 0); };
    c.phone_set_active_after_close_asked = [](int on) { phone_set_active_after_close_asked(on != 0); };
    c.phone_set_address_book_inaccessible_warned = [](int on) { phone_set_address_book_inaccessible_warned(on != 0); };
    c.phone_local_notification_clicked = phone_local_notification_clicked;
    c.phone_local_notification_accept = phone_local_notification_accept;
    c.phone_local_notification_reject = phone_local_notification_reject;
    c.phone_local_notification_reply = phone_local_notification_reply;
    c.phone_wake_phone = phone_wake_phone;
    c.phone_set_offline = [](int on) { phone_set_offline(on != 0); };
    c.phone_hotkey = phone_hotkey;
    c.phone_open_permalink = phone_open_permalink;
    c.phone_contacts_search_result = phone_contacts_search_result;
    c.phone_contacts_lookup_result = phone_contacts_lookup_result;
    c.phone_webserver_get_result = [](const char* key, int last, int length, const unsigned char* data) {
        // A negative length becomes 0; cast directly, -1 would turn into the largest size_t and
        // claim far more data than exists.
        phone_webserver_get_result(key, last != 0, length > 0 ? size_t(length) : 0, data);
    };
    c.phone_cx_supported = [](int supported) { phone_cx_supported(supported != 0); };
    c.phone_cx_start_call_action = [](const char* uuid, const char* number, const char* name, int video) {
        phone_cx_start_call_action(uuid, number, name, video != 0);
    };
    c.phone_cx_answer_call_action = phone_cx_answer_call_action;
    c.phone_cx_end_call_action = phone_cx_end_call_action;
    c.phone_cx_set_held_call_action = [](const char* uuid, int held) { phone_cx_set_held_call_action(uuid, held != 0); };
    c.phone_cx_set_muted_call_action = [](const char* uuid, int muted) {
        phone_cx_set_muted_call_action(uuid, muted != 0);
    };
    c.phone_cx_set_group_call_action = phone_cx_set_group_call_action;
    c.phone_cx_play_dtmf_call_action = phone_cx_play_dtmf_call_action;
    c.phone_cx_call_error = phone_cx_call_error;
    c.phone_cx_show_incoming_call_ui = phone_cx_show_incoming_call_ui;
    c.phone_cx_audio_route_changed = phone_cx_audio_route_changed;
    c.phone_cx_check_incoming_call = phone_cx_check_incoming_call;
    c.phone_screen_capture_frame = [](unsigned timestamp, int length, const unsigned char* pixels, int width,
                                      int height, int stride, int format) {
        // The length is clamped as above, while width, height, stride and format pass through
        // unchanged.
        phone_screen_capture_frame(timestamp, length > 0 ? unsigned(length) : 0u, pixels, width, height, stride,
                                   format);
    };
    c.phone_screen_capture_stopped = phone_screen_capture_stopped;
    // The caller owns the receiver and sees it only as an untyped pointer; it has to be given back
    // through the delete entry below.
    c.screen_capture_receiver_create = [](IIoMux* iomux, UIosScreenCaptureReceiver* user) -> void* {
        return new IosScreenCaptureReceiver(iomux, user, nullptr);
    };
    c.screen_capture_receiver_delete = [](void* receiver) {
        // The cast restores the exact type that was created, which the destructor needs in order
        // to run. A null receiver is harmless, since deleting null does nothing.
        delete static_cast<IosScreenCaptureReceiver*>(receiver);
    };
    return c;
}

}  // namespace

const IosClientCore* ios_client_core()
{
    // Built on the first call and kept until the program exits. That lifetime matters because
    // ios_core_install stores just the pointer, and later calls return the same address.
    static const IosClientCore core = make();
    return &core;
}
