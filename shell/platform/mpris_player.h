// The headset button on Linux: while remote-control events are wanted, the
// shell is a media player on the session bus (org.mpris.MediaPlayer2.ordalis)
// and the desktop's media keys and headset buttons reach it as the player's
// methods. Each method becomes a remote-control event of type 2 with the
// platform's subtype (play 100, pause 101, stop 102, toggle play/pause 103,
// next 104, previous 105).
#pragma once

#include <functional>

#include "shell/platform/dbus_bus.h"

class MprisPlayer {
public:
    enum : int {
        EVENT_REMOTE_CONTROL = 2,
        SUBTYPE_PLAY = 100,
        SUBTYPE_PAUSE = 101,
        SUBTYPE_STOP = 102,
        SUBTYPE_TOGGLE_PLAY_PAUSE = 103,
        SUBTYPE_NEXT = 104,
        SUBTYPE_PREVIOUS = 105,
    };
    // bus: the session bus (not owned; null: the player never appears).
    explicit MprisPlayer(DBusBus* bus);
    ~MprisPlayer();
    MprisPlayer(const MprisPlayer&) = delete;
    MprisPlayer& operator=(const MprisPlayer&) = delete;

    // Appears on the bus / goes away. Main thread.
    void Register();
    void Unregister();
    bool Registered() const { return rootSlot != nullptr; }

    // Called on the main loop with (type, subtype).
    std::function<void(int, int)> onEvent;

    int Event(int subtype);

private:
    DBusBus* bus;
    sd_bus_slot* rootSlot = nullptr;
    sd_bus_slot* playerSlot = nullptr;
    sd_bus_slot* nameSlot = nullptr;
};
