// The audio unit over ALSA: the default PCM for "Handset", "Handsfree" and
// "Default" (on desktops it reaches the sound server), a card's own PCM for
// an input-port route. A thread of ours reads a capture slice, runs the
// input and render callbacks and writes the played slice; xruns are
// recovered and logged.
#include <alsa/asoundlib.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "deviceio/platform/audio_unit.h"
#include "deviceio/platform/linux_audio.h"
#include "runtime/debug.h"

bool linux_audio_muted();

namespace {

constexpr unsigned PERIODS = 4;

// The person hears once that the call's sound device cannot be opened, not
// at every try of the set-up (one each half second while a call lasts);
// again once a device opened in between.
std::atomic<bool> noDeviceSaid{false};

void alsa_error_to_trace(const char* file, int line, const char* function, int err, const char* fmt, ...)
{
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    debug->printf("alsa: %s:%d:(%s) %s%s%s", file ? file : "", line, function ? function : "", text,
                  err ? ": " : "", err ? snd_strerror(err) : "");
}

std::string pcm_name(const std::string& route, bool capture)
{
    if (route.empty() || route == "Handset" || route == "Handsfree" || route == "Default") return "default";
    // An input-port route is a card ("hw:N"): it captures; playback stays on
    // the default PCM, as a headset's output follows the system.
    if (!strncmp(route.c_str(), "hw:", 3)) return capture ? "plug" + route : std::string("default");
    return "default";
}

int open_pcm(snd_pcm_t** pcm, const std::string& name, snd_pcm_stream_t stream, unsigned rate, unsigned frames)
{
    linux_alsa_errors_to_trace();
    int err = snd_pcm_open(pcm, name.c_str(), stream, 0);
    if (err < 0) return err;
    err = snd_pcm_set_params(*pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, rate, 1,
                             unsigned(1000000ull * frames * PERIODS / rate));
    if (err < 0) {
        snd_pcm_close(*pcm);
        *pcm = nullptr;
    }
    return err;
}

class AlsaAudioUnit : public AudioUnitSetup {
public:
    AlsaAudioUnit() : AudioUnitSetup(320) {}
    ~AlsaAudioUnit() override { Uninitialize(); }
    int Initialize() override
    {
        if (capture) return 0;
        std::string route = linux_audio_selected_device();
        int err = open_pcm(&capture, pcm_name(route, true), SND_PCM_STREAM_CAPTURE, captureRate, maxFrames);
        if (err < 0) {
            debug->printf("alsa: cannot open capture %s: %s", pcm_name(route, true).c_str(), snd_strerror(err));
            SayNoDevice("capture", pcm_name(route, true), err);
            return err;
        }
        err = open_pcm(&playback, pcm_name(route, false), SND_PCM_STREAM_PLAYBACK, playbackRate,
                       maxFrames * playbackRate / (captureRate ? captureRate : 16000));
        if (err < 0) {
            debug->printf("alsa: cannot open playback: %s", snd_strerror(err));
            SayNoDevice("playback", pcm_name(route, false), err);
            snd_pcm_close(capture);
            capture = nullptr;
            return err;
        }
        noDeviceSaid.store(false);
        return 0;
    }
    int Start() override
    {
        if (!capture || !playback) return -EBADFD;
        if (running.exchange(true)) return 0;
        thread = std::thread([this] { Run(); });
        return 0;
    }
    int Stop() override
    {
        if (!running.exchange(false)) return 0;
        thread.join();
        return 0;
    }
    int Uninitialize() override
    {
        Stop();
        if (capture) snd_pcm_close(capture);
        if (playback) snd_pcm_close(playback);
        capture = playback = nullptr;
        return 0;
    }
    int RenderInput(int32* samples, unsigned n) override
    {
        const bool mute = linux_audio_muted();
        for (unsigned i = 0; i < n; i++) {
            int16 s = readPos < captured.size() ? captured[readPos] : 0;
            readPos++;
            samples[i] = mute ? 0 : int32(s) * 512;
        }
        return 0;
    }

private:
    // Said whatever the log flags: without it a call connects and stays
    // silent, and only the trace knows why.
    static void SayNoDevice(const char* direction, const std::string& pcm, int err)
    {
        if (noDeviceSaid.exchange(true)) return;
        debug->printf("ordalis: the call has no sound: the ALSA %s device \"%s\" cannot be opened (%s); connect a "
                      "sound device (or make one ALSA's default, in ~/.asoundrc), or start ordalis with "
                      "ORDALIS_AUDIO_FILES=IN.wav:OUT.wav to use WAV files instead",
                      direction, pcm.c_str(), snd_strerror(err));
    }
    static long long now_ns()
    {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
    }
    void Run()
    {
        pthread_setname_np(pthread_self(), "audio callback");
        struct sched_param p = {};
        p.sched_priority = sched_get_priority_max(SCHED_FIFO);
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0)
            setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), -20);
        const unsigned inFrames = maxFrames ? maxFrames : captureRate / 50;
        const unsigned outFrames = inFrames * playbackRate / (captureRate ? captureRate : 16000);
        captured.assign(inFrames, 0);
        std::vector<int32> rendered(outFrames);
        std::vector<int16> played(outFrames);
        // A capture PCM that never blocks (alsa-lib's "null") would have this
        // thread spin at its real-time priority and run the callbacks far
        // faster than real time, the render side racing through the played
        // ring. Such slices are paced by the clock. A read that waited for
        // the device shows the device keeps the pace: the clock then only
        // follows it, so a device whose clock runs a little fast is never
        // held back into an overrun.
        const unsigned rate = captureRate ? captureRate : 16000;
        const long long period = (long long)inFrames * 1000000000LL / rate;
        long long due = 0;
        snd_pcm_start(capture);
        while (running.load(std::memory_order_acquire)) {
            const long long asked = now_ns();
            snd_pcm_sframes_t got = snd_pcm_readi(capture, captured.data(), inFrames);
            if (got < 0) {
                debug->printf("alsa: capture xrun: %s", snd_strerror(int(got)));
                if (snd_pcm_recover(capture, int(got), 1) < 0) break;
                snd_pcm_start(capture);
                due = 0;
                continue;
            }
            const long long read = now_ns();
            if (read - asked >= period / 4 || read >= due) {
                due = read;
            }
            else {
                struct timespec until = {time_t(due / 1000000000LL), long(due % 1000000000LL)};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
                }
            }
            due += (long long)got * 1000000000LL / rate;
            readPos = 0;
            if (input) input(inputRef, unsigned(got));
            if (!render) continue;
            render(renderRef, rendered.data(), outFrames);
            for (unsigned i = 0; i < outFrames; i++) {
                int32 v = rendered[i];
                played[i] = v < -0x1000000 ? -32768 : v > 0xFFFFFF ? 32767 : int16(v >> 9);
            }
            snd_pcm_sframes_t put = snd_pcm_writei(playback, played.data(), outFrames);
            if (put < 0) {
                debug->printf("alsa: playback xrun: %s", snd_strerror(int(put)));
                if (snd_pcm_recover(playback, int(put), 1) < 0) break;
            }
        }
        snd_pcm_drop(capture);
        snd_pcm_drop(playback);
    }

    snd_pcm_t* capture = nullptr;
    snd_pcm_t* playback = nullptr;
    std::vector<int16> captured;
    size_t readPos = 0;
    std::atomic<bool> running{false};
    std::thread thread;
};

}  // namespace

void linux_alsa_errors_to_trace()
{
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(alsa_error_to_trace); });
}

IAudioUnit* alsa_unit_new()
{
    return new AlsaAudioUnit();
}
