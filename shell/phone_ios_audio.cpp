// The audio driver's side of the delegate, apart from the bridge's headers
// (the driver and the bridge each name an event word of their own).
#include "deviceio/ios_dsp.h"

void phone_ios_audio_session_will_deactivate()
{
    ios_dsp::dsp_audio_session_will_deactivate();
}
