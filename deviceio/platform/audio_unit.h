// The voice-processing audio unit as the audio unit engine uses it: a
// 32-bit 8.24 mono stream each way, an input callback that renders the
// captured slice on demand, a render callback that fills the played slice.
// Both callbacks run on the unit's own real-time thread.
#pragma once

#include "runtime/int_types.h"

typedef int (*audio_unit_input_callback)(void* ref, unsigned frames);
typedef int (*audio_unit_render_callback)(void* ref, int32* samples, unsigned frames);

class IAudioUnit {
public:
    virtual ~IAudioUnit() {}
    // Each returns 0 or an error status.
    virtual int EnableIo() = 0;
    virtual int SetCaptureFormat(unsigned rate) = 0;
    virtual int SetPlaybackFormat(unsigned rate) = 0;
    virtual int SetMaximumFramesPerSlice(unsigned frames) = 0;
    virtual int GetMaximumFramesPerSlice(unsigned* frames) = 0;
    virtual int SetInputCallback(audio_unit_input_callback callback, void* ref) = 0;
    virtual int SetRenderCallback(audio_unit_render_callback callback, void* ref) = 0;
    virtual int Initialize() = 0;
    virtual int Start() = 0;
    virtual int Stop() = 0;
    virtual int Uninitialize() = 0;
    // Only inside the input callback: the captured samples of the slice, f
    // frames at a time, in order.
    virtual int RenderInput(int32* samples, unsigned frames) = 0;
};
