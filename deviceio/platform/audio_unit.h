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

// What a unit keeps of its set-up before Initialize: the two formats, the
// slice size and the two callbacks. The Linux units share it.
class AudioUnitSetup : public IAudioUnit {
public:
    explicit AudioUnitSetup(unsigned maxFrames) : maxFrames(maxFrames) {}
    int EnableIo() override { return 0; }
    int SetCaptureFormat(unsigned rate) override
    {
        captureRate = rate;
        return 0;
    }
    int SetPlaybackFormat(unsigned rate) override
    {
        playbackRate = rate;
        return 0;
    }
    int SetMaximumFramesPerSlice(unsigned frames) override
    {
        maxFrames = frames;
        return 0;
    }
    int GetMaximumFramesPerSlice(unsigned* frames) override
    {
        *frames = maxFrames;
        return 0;
    }
    int SetInputCallback(audio_unit_input_callback callback, void* ref) override
    {
        input = callback;
        inputRef = ref;
        return 0;
    }
    int SetRenderCallback(audio_unit_render_callback callback, void* ref) override
    {
        render = callback;
        renderRef = ref;
        return 0;
    }

protected:
    unsigned captureRate = 16000, playbackRate = 16000, maxFrames;
    audio_unit_input_callback input = nullptr;
    audio_unit_render_callback render = nullptr;
    void* inputRef = nullptr;
    void* renderRef = nullptr;
};
