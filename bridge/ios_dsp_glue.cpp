/*
 * Looks up ios_dsp::Instance() afresh in each call and keeps no pointer of its own; a call that
 * finds no instance is lost, since nothing is queued here for a driver that is created later.
 */
#include "bridge/ios_dsp_glue.h"

#include "deviceio/ios_dsp.h"

void ios_bridge_audio_unit(bool running)
{
    if (ios_dsp* dsp = ios_dsp::Instance()) {
        if (running) dsp->restart_audio_unit();
        else dsp->pause_audio_unit();
    }
}

void ios_bridge_update_dsp_forced()
{
    if (ios_dsp* dsp = ios_dsp::Instance()) dsp->update_dsp_forced();
}

void ios_bridge_headset_plugged(bool plugged)
{
    if (ios_dsp* dsp = ios_dsp::Instance()) dsp->dsp_headset_plugged(plugged);
}

void ios_bridge_headset_hook()
{
    if (ios_dsp* dsp = ios_dsp::Instance()) dsp->dsp_headset_hook();
}

void ios_bridge_audio_devices_updated()
{
    if (ios_dsp* dsp = ios_dsp::Instance()) dsp->dsp_audio_devices_updated();
}

void ios_bridge_earpiece_proximity(bool covered)
{
    if (ios_dsp* dsp = ios_dsp::Instance()) dsp->dsp_earpiece_proximity(covered);
}
