// The plain functions through which the platform reaches the client logic.
// Each logs one line and hands its arguments to every launcher API of the
// client state object, or to a configuration item. Loop thread only.
#pragma once

#include <string>

#include "runtime/int_types.h"

class Browser;

// The client state object the entry points reach (set by the composition
// root while it runs; tests set their own).
void phone_set_browser(Browser* browser);

// The number without what people write around the digits: bytes of 0x80 and
// above, line breaks, blanks and ( ) - . / : ; are dropped; at most 1023
// bytes are kept.
std::string phone_clean_number(const char* number);

void phone_dial_number(const char* number, const char* name, int video);
void phone_dial_sip(const char* sip, const char* name, int video);
// Why the last of the two above was not made: "" when it was (or waits for
// the registration, or went to the launchers).
const char* phone_dial_refusal();
void phone_chat(const char* sip);
void phone_external_call_idle(const char* number);
void phone_external_call_ringing(const char* number);
void phone_external_call_offhook(const char* number);
void phone_set_push_token(const char* token);
void phone_push_notification();
void phone_set_expect_touches(bool present, bool touches);
void phone_set_shown_locked(bool present, bool locked);
void phone_set_proximity(bool present, bool nearby);
void phone_set_active_after_close(bool on);
void phone_set_active_after_close_asked(bool on);
void phone_set_address_book_inaccessible_warned(bool on);
void phone_local_notification_clicked(const char* ref);
void phone_local_notification_accept(const char* ref);
void phone_local_notification_reject(const char* ref);
void phone_local_notification_reply(const char* ref, const char* text);
void phone_wake_phone();
void phone_open_permalink(const char* link);
void phone_set_offline(bool on);
void phone_hotkey(int kind, const char* text);
// The native call screen's actions, for the signaling app.
void phone_cx_supported(bool supported);
void phone_cx_start_call_action(const char* uuid, const char* number, const char* name, bool video);
void phone_cx_answer_call_action(const char* uuid);
void phone_cx_end_call_action(const char* uuid, int value);
void phone_cx_set_held_call_action(const char* uuid, bool held);
void phone_cx_set_muted_call_action(const char* uuid, bool muted);
void phone_cx_set_group_call_action(const char* uuid, const char* other);
void phone_cx_play_dtmf_call_action(const char* uuid, const char* digits);
void phone_cx_call_error(const char* uuid, int error);
void phone_cx_show_incoming_call_ui(const char* uuid);
void phone_cx_audio_route_changed(const char* uuid, const char* route);
void phone_cx_check_incoming_call(const char* uuid);
bool phone_get_mac_address(uint8* out);
