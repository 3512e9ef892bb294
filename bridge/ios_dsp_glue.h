// The audio driver's entry points as the bridge calls them (core thread);
// each does nothing while no driver exists.
#pragma once

void ios_bridge_audio_unit(bool running);
void ios_bridge_update_dsp_forced();
void ios_bridge_headset_plugged(bool plugged);
void ios_bridge_headset_hook();
void ios_bridge_audio_devices_updated();
void ios_bridge_earpiece_proximity(bool covered);
