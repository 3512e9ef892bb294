#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "deviceio/platform/audio_unit.h"
#include "deviceio/platform/linux_audio.h"
#include "runtime/debug.h"

bool linux_audio_muted();

namespace {

// The file device runs on its own callback thread: its settings are set by
// the test thread before a unit exists, so a lock guards them.
std::mutex configLock;
FileDeviceConfig config;
std::atomic<unsigned> created{0}, alive{0};
std::atomic<unsigned> outputFrames{0};
std::atomic<bool> configured{false};

constexpr int ERR_FAILED = -50;
// The slices a sound card holds for a late reader: 120 ms, what the
// driver's capture ring takes in at once. A reader later than that finds
// the capture overrun and the playback underrun: the time it missed is gone.
constexpr unsigned CARD_SLICES = 6;

bool read_u32(FILE* f, uint32* v)
{
    uint8 b[4];
    if (fread(b, 1, 4, f) != 4) return false;
    *v = b[0] | (b[1] << 8) | (b[2] << 16) | (uint32(b[3]) << 24);
    return true;
}

void put_u32(uint8* p, uint32 v)
{
    p[0] = uint8(v);
    p[1] = uint8(v >> 8);
    p[2] = uint8(v >> 16);
    p[3] = uint8(v >> 24);
}

// Opens a WAV to capture from, positioned at its samples: 16-bit mono PCM at
// the rate given, else null with *why set. A file of another rate would be
// read at the device's rate (8 kHz twice as fast, an octave up): refused.
FILE* open_wav(const std::string& path, unsigned rate, std::string* why)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        *why = std::string("not readable (") + strerror(errno) + ")";
        return nullptr;
    }
    // A folder opens like a file and reads as nothing.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        *why = "a folder, not a WAV file";
        fclose(f);
        return nullptr;
    }
    uint8 riff[12];
    bool ok = fread(riff, 1, 12, f) == 12 && !memcmp(riff, "RIFF", 4) && !memcmp(riff + 8, "WAVE", 4);
    bool fmtOk = false;
    const std::string convert = " (convert it, e.g. sox in.wav -r " + std::to_string(rate) + " -c 1 -b 16 out.wav)";
    *why = "not a 16-bit mono PCM WAV" + convert;
    while (ok) {
        char id[4];
        uint32 size;
        if (fread(id, 1, 4, f) != 4 || !read_u32(f, &size)) break;
        if (!memcmp(id, "fmt ", 4)) {
            uint8 fmt[16];
            if (size < 16 || fread(fmt, 1, 16, f) != 16) break;
            unsigned format = fmt[0] | (fmt[1] << 8), channels = fmt[2] | (fmt[3] << 8), bits = fmt[14] | (fmt[15] << 8);
            uint32 fileRate = fmt[4] | (fmt[5] << 8) | (fmt[6] << 16) | (uint32(fmt[7]) << 24);
            fmtOk = format == 1 && channels == 1 && bits == 16;
            if (!fmtOk) break;
            if (fileRate != rate) {
                *why = "a WAV of " + std::to_string(fileRate) + " Hz; the audio device reads " + std::to_string(rate) +
                       " Hz" + convert;
                fmtOk = false;
                break;
            }
            if (fseek(f, long(size - 16 + (size & 1)), SEEK_CUR)) break;
        }
        else if (!memcmp(id, "data", 4)) {
            if (fmtOk) return f;
            break;
        }
        else if (fseek(f, long(size + (size & 1)), SEEK_CUR)) {
            break;
        }
    }
    fclose(f);
    return nullptr;
}

FILE* open_wav(const std::string& path, unsigned rate)
{
    std::string why;
    FILE* f = open_wav(path, rate, &why);
    if (!f) debug->printf("file device: %s: %s, captured as silence", path.c_str(), why.c_str());
    return f;
}

class FileAudioUnit : public AudioUnitSetup {
public:
    FileAudioUnit() : AudioUnitSetup(0)
    {
        std::lock_guard<std::mutex> g(configLock);
        settings = config;
        created++;
        alive++;
    }
    ~FileAudioUnit() override
    {
        Stop();
        CloseFiles();
        alive--;
    }
    int Initialize() override
    {
        if (settings.failSetup) return ERR_FAILED;
        if (!in && !settings.input.empty()) in = open_wav(settings.input, captureRate ? captureRate : 16000);
        if (!out && !settings.output.empty()) {
            out = fopen(settings.output.c_str(), "wb");
            uint8 header[44] = {};
            if (out) fwrite(header, 1, 44, out);
        }
        return 0;
    }
    int Start() override
    {
        if (settings.failSetup) return ERR_FAILED;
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
        CloseFiles();
        return 0;
    }
    int RenderInput(int32* samples, unsigned frames) override
    {
        if (settings.failRender) return ERR_FAILED;
        for (unsigned i = 0; i < frames; i++) {
            int16 s = 0;
            uint8 b[2];
            if (in && fread(b, 1, 2, in) == 2) s = int16(b[0] | (b[1] << 8));
            samples[i] = linux_audio_muted() ? 0 : int32(s) * 512;
        }
        return 0;
    }

private:
    void Run()
    {
        pthread_setname_np(pthread_self(), "audio callback");
        // Like the start thread: the highest FIFO priority, else nice -20
        // (nice is per thread on Linux); without either it runs as it is.
        struct sched_param p = {};
        p.sched_priority = sched_get_priority_max(SCHED_FIFO);
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0)
            setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), -20);
        const unsigned frames = settings.slice ? settings.slice : (captureRate / 8000) * 160;
        const unsigned rate = captureRate ? captureRate : 16000;
        std::vector<int32> buffer(frames);
        const long long period = (long long)frames * 1000000000LL / rate;
        long long next = now_ns();
        while (running.load(std::memory_order_acquire)) {
            next += period;
            struct timespec until = {time_t(next / 1000000000LL), long(next % 1000000000LL)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
            }
            if (settings.stopped) continue;
            // A thread held up (no real-time priority on a loaded machine)
            // finds whole slices due. A card hands over only what its buffer
            // held and has played silence for the rest; catching up on all
            // of them came as a burst of up to a second, far more than the
            // driver's capture ring holds, and kept the device that far
            // behind its clock.
            const long long due = (now_ns() - next) / period;
            if (due >= CARD_SLICES) {
                const unsigned missed = unsigned(due - (CARD_SLICES - 1));
                if (in) fseek(in, long(missed) * frames * 2, SEEK_CUR);
                if (render) Play(std::vector<int32>(size_t(missed) * frames, 0));
                next += missed * period;
            }
            if (input) input(inputRef, frames);
            if (render) {
                render(renderRef, buffer.data(), frames);
                Play(buffer);
            }
        }
    }
    static long long now_ns()
    {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
    }
    // Appends the played samples to the output file.
    void Play(const std::vector<int32>& samples)
    {
        if (!out) return;
        std::vector<uint8> bytes(samples.size() * 2);
        for (size_t i = 0; i < samples.size(); i++) {
            int32 v = samples[i];
            int16 s = v < -0x1000000 ? -32768 : v > 0xFFFFFF ? 32767 : int16(v >> 9);
            bytes[2 * i] = uint8(s);
            bytes[2 * i + 1] = uint8(uint16(s) >> 8);
        }
        fwrite(bytes.data(), 1, bytes.size(), out);
        fflush(out);
        written += unsigned(samples.size());
        outputFrames.store(written, std::memory_order_release);
    }
    void CloseFiles()
    {
        if (in) fclose(in);
        in = nullptr;
        if (!out) return;
        // The header is written last, when the length is known.
        uint8 h[44];
        memcpy(h, "RIFF", 4);
        put_u32(h + 4, 36 + written * 2);
        memcpy(h + 8, "WAVEfmt ", 8);
        put_u32(h + 16, 16);
        h[20] = 1, h[21] = 0, h[22] = 1, h[23] = 0;
        const unsigned rate = playbackRate ? playbackRate : 16000;
        put_u32(h + 24, rate);
        put_u32(h + 28, rate * 2);
        h[32] = 2, h[33] = 0, h[34] = 16, h[35] = 0;
        memcpy(h + 36, "data", 4);
        put_u32(h + 40, written * 2);
        fseek(out, 0, SEEK_SET);
        fwrite(h, 1, 44, out);
        fclose(out);
        out = nullptr;
    }

    FileDeviceConfig settings;
    FILE* in = nullptr;
    FILE* out = nullptr;
    unsigned written = 0;
    std::atomic<bool> running{false};
    std::thread thread;
};

}  // namespace

std::string file_device_check_input(const std::string& path)
{
    std::string why;
    FILE* f = open_wav(path, 16000, &why);
    if (!f) return why;
    fclose(f);
    return "";
}

void file_device_configure(const FileDeviceConfig& c)
{
    std::lock_guard<std::mutex> g(configLock);
    config = c;
    outputFrames = 0;
    configured = true;
}

bool file_device_configured()
{
    return configured.load();
}

unsigned file_device_units_created()
{
    return created.load();
}

unsigned file_device_units_alive()
{
    return alive.load();
}

bool file_device_wait_output(unsigned samples, unsigned ms)
{
    for (unsigned waited = 0; waited < ms; waited += 5) {
        if (outputFrames.load(std::memory_order_acquire) >= samples) return true;
        usleep(5000);
    }
    return outputFrames.load() >= samples;
}

IAudioUnit* file_device_unit_new()
{
    return new FileAudioUnit();
}
