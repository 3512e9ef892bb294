// The client core as the bridge reaches it: its entry points (phone_run and
// the phone_* functions the shell's calls and named events lead to). The
// platform interface the core asks for services is the client core's own
// UAppClientMain, which ios_main implements. The shell installs the table
// with ios_core_install before the core thread starts (ios_client_core() is
// the client core's); entries left null are skipped, so the bridge runs (and
// is tested) with a core of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "appsharing/platform/ios_screen_capture_receiver.h"
#include "client/app_client_platform.h"

class IIoMux;

struct IosClientCore {
    // Runs the client on the loop; returns when the loop has ended (0 after
    // a clean end).
    int (*phone_run)(IIoMux* iomux, UAppClientMain* platform, int argc, char** argv);
    void (*phone_unbind_sockets)();
    void (*phone_rebind_sockets)();
    void (*phone_close_tcp_sockets)();

    void (*phone_dial_number)(const char* number, const char* name, int video);
    void (*phone_dial_sip)(const char* sip, const char* name, int video);
    // Why the last of the two above was not made ("" when it was, or went
    // elsewhere).
    const char* (*phone_dial_refusal)();
    void (*phone_chat)(const char* sip);
    void (*phone_external_call_idle)(const char* number);
    void (*phone_external_call_ringing)(const char* number);
    void (*phone_external_call_offhook)(const char* number);
    void (*phone_set_proximity)(int present, int flag);
    void (*phone_ras_registration_check)();
    void (*phone_set_push_token)(const char* token);
    void (*phone_push_notification)();
    void (*phone_set_expect_touches)(int present, int flag);
    void (*phone_set_shown_locked)(int present, int flag);
    void (*phone_set_active_after_close)(int flag);
    void (*phone_set_active_after_close_asked)(int flag);
    void (*phone_set_address_book_inaccessible_warned)(int flag);

    void (*phone_local_notification_clicked)(const char* reference);
    void (*phone_local_notification_accept)(const char* reference);
    void (*phone_local_notification_reject)(const char* reference);
    void (*phone_local_notification_reply)(const char* reference, const char* text);
    void (*phone_contacts_search_result)(const char* reference, const char* result);
    void (*phone_contacts_lookup_result)(const char* reference, const char* result);
    void (*phone_webserver_get_result)(const char* key, int last, int length, const unsigned char* data);
    void (*phone_cx_supported)(int supported);
    void (*phone_cx_start_call_action)(const char* uuid, const char* number, const char* name, int video);
    void (*phone_cx_answer_call_action)(const char* uuid);
    void (*phone_cx_end_call_action)(const char* uuid, int value);
    void (*phone_cx_set_held_call_action)(const char* uuid, int held);
    void (*phone_cx_set_muted_call_action)(const char* uuid, int muted);
    void (*phone_cx_set_group_call_action)(const char* uuid, const char* other);
    void (*phone_cx_play_dtmf_call_action)(const char* uuid, const char* digits);
    void (*phone_cx_call_error)(const char* uuid, int error);
    void (*phone_cx_show_incoming_call_ui)(const char* uuid);
    void (*phone_cx_audio_route_changed)(const char* uuid, const char* device);
    void (*phone_cx_check_incoming_call)(const char* uuid);
    void (*phone_wake_phone)();
    void (*phone_set_offline)(int offline);
    void (*phone_hotkey)(int kind, const char* text);
    void (*phone_open_permalink)(const char* link);

    // Application sharing: the broadcast frames and the receiver of the
    // screen-broadcast extension (created on StartScreenCapture).
    void (*phone_screen_capture_frame)(unsigned timestamp, int length, const unsigned char* pixels, int width,
                                       int height, int stride, int format);
    void (*phone_screen_capture_stopped)();
    void* (*screen_capture_receiver_create)(IIoMux* iomux, UIosScreenCaptureReceiver* user);
    void (*screen_capture_receiver_delete)(void* receiver);
};

// Installs the table (null: none). Before the core thread starts.
void ios_core_install(const IosClientCore* core);
// The table in force; never null (all entries null when none is installed).
const IosClientCore* ios_core();

// The client core's own table: its composition root (run with the data
// directory of ios_main_data_path) and entry points.
const IosClientCore* ios_client_core();
