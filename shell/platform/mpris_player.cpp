/*
 * Puts a media player object on the session bus and turns its method calls into remote-control
 * events. Register exports the root and player interfaces on one path and then asks for the
 * well-known name. From then on sd-bus calls the handlers below with the MprisPlayer as userdata,
 * and a player method goes through method() and Event() to onEvent. The properties are constants,
 * since no playback state is tracked here. Unregister takes everything back and also serves a
 * half-finished Register and the destructor.
 */
#include "shell/platform/mpris_player.h"

#include <string.h>

#include "runtime/debug.h"

namespace {

constexpr const char* NAME = "org.mpris.MediaPlayer2.ordalis";
constexpr const char* PATH = "/org/mpris/MediaPlayer2";

// The reply goes out after Event, so a caller that has its reply knows that onEvent has returned.
int method(sd_bus_message* m, void* userdata, int subtype)
{
    static_cast<MprisPlayer*>(userdata)->Event(subtype);
    return sd_bus_reply_method_return(m, "");
}
int play_pause(sd_bus_message* m, void* u, sd_bus_error*)
{
    return method(m, u, MprisPlayer::SUBTYPE_TOGGLE_PLAY_PAUSE);
}
int play(sd_bus_message* m, void* u, sd_bus_error*)
{
    return method(m, u, MprisPlayer::SUBTYPE_PLAY);
}
int pause(sd_bus_message* m, void* u, sd_bus_error*)
{
    return method(m, u, MprisPlayer::SUBTYPE_PAUSE);
}
int stop(sd_bus_message* m, void* u, sd_bus_error*)
{
    return method(m, u, MprisPlayer::SUBTYPE_STOP);
}
int next(sd_bus_message* m, void* u, sd_bus_error*)
{
    return method(m, u, MprisPlayer::SUBTYPE_NEXT);
}
int previous(sd_bus_message* m, void* u, sd_bus_error*)
{
    return method(m, u, MprisPlayer::SUBTYPE_PREVIOUS);
}
// Serves Raise and Quit: the root interface has to offer both, and with CanRaise and CanQuit false
// an empty reply is enough.
int nothing(sd_bus_message* m, void*, sd_bus_error*)
{
    return sd_bus_reply_method_return(m, "");
}

int prop_true(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
{
    return sd_bus_message_append(reply, "b", 1);
}
int prop_false(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
{
    return sd_bus_message_append(reply, "b", 0);
}
int prop_identity(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
{
    return sd_bus_message_append(reply, "s", "Ordalis");
}
int prop_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
{
    return sd_bus_message_append(reply, "s", "Stopped");
}
int prop_empty_list(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
{
    // For an array sd-bus expects the element count first; with 0 no strings follow.
    return sd_bus_message_append(reply, "as", 0);
}

// sd-bus goes on using the table while its slot lives, so it must have static lifetime. The
// unprivileged flag admits callers without special rights, and the const flag promises a value
// that does not change while the object is exported.
const sd_bus_vtable ROOT[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Raise", "", "", nothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Quit", "", "", nothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("CanQuit", "b", prop_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanRaise", "b", prop_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("HasTrackList", "b", prop_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Identity", "s", prop_identity, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("SupportedUriSchemes", "as", prop_empty_list, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("SupportedMimeTypes", "as", prop_empty_list, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable PLAYER[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("PlayPause", "", "", play_pause, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Play", "", "", play, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Pause", "", "", pause, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Stop", "", "", stop, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Next", "", "", next, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Previous", "", "", previous, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("PlaybackStatus", "s", prop_status, 0, 0),
    SD_BUS_PROPERTY("CanControl", "b", prop_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanPlay", "b", prop_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanPause", "b", prop_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanGoNext", "b", prop_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanGoPrevious", "b", prop_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanSeek", "b", prop_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// The handler has to exist even though it only logs: without one, sd-bus closes the whole
// connection when the name cannot be acquired.
int on_name(sd_bus_message* m, void*, sd_bus_error*)
{
    if (sd_bus_message_is_method_error(m, nullptr))
        debug->printf("mpris: cannot own %s: %s", NAME, sd_bus_message_get_error(m)->message);
    return 0;
}

}  // namespace

MprisPlayer::MprisPlayer(DBusBus* bus) : bus(bus)
{
}

MprisPlayer::~MprisPlayer()
{
    Unregister();
}

int MprisPlayer::Event(int subtype)
{
    if (onEvent) onEvent(EVENT_REMOTE_CONTROL, subtype);
    return 0;
}

void MprisPlayer::Register()
{
    // rootSlot doubles as the mark of being registered, so a second call does nothing.
    if (!bus || rootSlot) return;
    int r = sd_bus_add_object_vtable(bus->bus(), &rootSlot, PATH, "org.mpris.MediaPlayer2", ROOT, this);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus->bus(), &playerSlot, PATH, "org.mpris.MediaPlayer2.Player", PLAYER, this);
    // The name comes last, so that a desktop that sees it appear finds both interfaces in place.
    if (r >= 0) r = sd_bus_request_name_async(bus->bus(), &nameSlot, NAME, 0, on_name, this);
    if (r < 0) {
        debug->printf("mpris: cannot register the player: %s", strerror(-r));
        // Any of the three steps may have failed; this drops the slots already made, and
        // Registered() is false again.
        Unregister();
        return;
    }
    bus->Schedule();
}

void MprisPlayer::Unregister()
{
    // Also covers a null bus, with which no slot is ever made.
    if (!rootSlot && !playerSlot && !nameSlot) return;
    nameSlot = sd_bus_slot_unref(nameSlot);
    playerSlot = sd_bus_slot_unref(playerSlot);
    rootSlot = sd_bus_slot_unref(rootSlot);
    // Dropping nameSlot gives up only the reply handler; the name itself has to be released
    // separately.
    sd_bus_release_name_async(bus->bus(), nullptr, NAME, nullptr, nullptr);
    bus->Schedule();
}
