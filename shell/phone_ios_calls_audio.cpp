// The audio driver's call-screen entry points, apart from the bridge's
// headers (the driver and the bridge each name an event word of their own).
#include "deviceio/ios_dsp.h"

// The audio unit waits for the call screen to activate the session.
void phone_ios_cx_configure_audio_session()
{
    ios_dsp::dsp_configure_audio_session();
}

void phone_ios_cx_audio_session_activated(int active)
{
    ios_dsp::dsp_audio_session_activated(active);
}
