// The file device as the sound card it stands in for: its callback thread
// may be held up (a loaded machine, a thread without real-time priority),
// and a card then keeps only what its buffer holds. The reader that comes
// back late gets at most that buffer's slices at once, the capture it missed
// is gone, the playback it missed was silence, and the two directions keep
// one clock. A device that replayed all the missed slices back to back
// handed the driver bursts of up to half a second, more than its capture
// ring holds, and the loop then fell behind the far side's stream.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "deviceio/platform/audio_unit.h"
#include "deviceio/platform/linux_audio.h"
#include "tests/deviceio/wav_files.h"

namespace {

const unsigned RATE = 16000;
const unsigned SLICE = 320;           // one 20 ms slice at 16 kHz
const unsigned SLICE_MS = 20;
const unsigned CARD_SLICES = 6;       // what the card holds for a late reader
// A late reader is let off this many slices more before a burst counts as
// too long: on a loaded machine the thread may lose the processor between
// looking at the clock and calling back.
const unsigned SLACK_SLICES = 5;
const unsigned AFTER_SLICES = 15;     // callbacks after the stall
const int16 PLAYED = 1000;            // what the reader plays in every slice

long long now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The driver's side of the unit: it records where each captured slice came
// from in the input (whose sample i holds i / 2) and when, plays PLAYED,
// and sleeps once in the render callback of slice stallAt.
struct LateReader {
    IAudioUnit* unit = nullptr;
    unsigned stallAt = 0, stallMs = 0, slices = 0;
    struct Seen {
        long long at;
        long position;
    };
    std::vector<Seen> seen;
    unsigned renders = 0;
    std::atomic<bool> done{false};

    static int Input(void* ref, unsigned frames)
    {
        LateReader* self = static_cast<LateReader*>(ref);
        std::vector<int32> samples(frames);
        self->unit->RenderInput(samples.data(), frames);
        if (self->seen.size() < self->slices) self->seen.push_back({now_ns(), long(samples[0] >> 9) * 2});
        return 0;
    }
    static int Render(void* ref, int32* samples, unsigned frames)
    {
        LateReader* self = static_cast<LateReader*>(ref);
        for (unsigned i = 0; i < frames; i++) samples[i] = int32(PLAYED) << 9;
        if (++self->renders == self->stallAt) std::this_thread::sleep_for(std::chrono::milliseconds(self->stallMs));
        if (self->seen.size() >= self->slices) self->done.store(true, std::memory_order_release);
        return 0;
    }
};

TEST(FileDevice, LateReaderFindsWhatACardHolds)
{
    struct Row {
        const char* name;
        unsigned stallMs;
        unsigned atSlice;
    };
    const Row rows[] = {
        {"late by less than the card holds, at the start", 50, 3},
        {"late by less than the card holds, running", 50, 25},
        {"late by the card's buffer, running", CARD_SLICES * SLICE_MS, 25},
        {"stalled 250 ms at the start", 250, 3},
        {"stalled 250 ms, running", 250, 25},
        {"stalled 400 ms, running", 400, 25},
        {"stalled 900 ms at the start", 900, 3},
        {"stalled 900 ms, running", 900, 25},
    };
    std::vector<int16> ramp(RATE * 4);
    for (size_t i = 0; i < ramp.size(); i++) ramp[i] = int16(i / 2);
    const std::string in = wavfile::temp_path("file-device-in"), out = wavfile::temp_path("file-device-out");
    wavfile::write_wav(in, ramp);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FileDeviceConfig c;
        c.input = in;
        c.output = out;
        file_device_configure(c);
        LateReader reader;
        reader.stallAt = row.atSlice;
        reader.stallMs = row.stallMs;
        reader.slices = row.atSlice + AFTER_SLICES;
        IAudioUnit* unit = linux_audio_unit_new();
        reader.unit = unit;
        unit->SetCaptureFormat(RATE);
        unit->SetPlaybackFormat(RATE);
        unit->SetInputCallback(LateReader::Input, &reader);
        unit->SetRenderCallback(LateReader::Render, &reader);
        ASSERT_EQ(unit->Initialize(), 0);
        ASSERT_EQ(unit->Start(), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!reader.done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        unit->Stop();
        unit->Uninitialize();
        delete unit;
        ASSERT_TRUE(reader.done.load()) << "the device stopped calling back";
        const std::vector<LateReader::Seen>& seen = reader.seen;
        const std::vector<int16> played = wavfile::read_wav(out);

        // The capture a late reader missed is gone, all but the card's slices.
        long skipped = 0;
        for (size_t k = 1; k < seen.size(); k++) {
            ASSERT_GE(seen[k].position, seen[k - 1].position + long(SLICE)) << "slice " << k;
            skipped += seen[k].position - seen[k - 1].position - long(SLICE);
        }
        const long mustSkip = (long(row.stallMs / SLICE_MS) - long(CARD_SLICES)) * long(SLICE);
        EXPECT_GE(skipped, mustSkip);
        // No slice comes later than the card's buffer (and the slack) after
        // its time: no burst longer than that follows a stall.
        long long latest = 0;
        size_t latestSlice = 0;
        for (size_t k = 0; k < seen.size(); k++) {
            const long long due = seen[0].at + (seen[k].position - seen[0].position) * 1000000000LL / RATE;
            if (seen[k].at - due > latest) latest = seen[k].at - due, latestSlice = k;
        }
        EXPECT_LE(latest / 1000000, (long long)(CARD_SLICES + SLACK_SLICES) * SLICE_MS)
            << "ms after its time, slice " << latestSlice << " of " << seen.size();
        // Playback and capture keep one clock: each slice is played where
        // its capture came from, and what the capture skipped was played as
        // silence.
        const size_t end = size_t(seen.back().position) + SLICE;
        ASSERT_GE(played.size(), end);
        std::vector<int16> expected(end, 0);
        for (const LateReader::Seen& s : seen)
            std::fill(expected.begin() + s.position, expected.begin() + s.position + SLICE, PLAYED);
        const std::vector<int16> heard(played.begin(), played.begin() + long(end));
        EXPECT_TRUE(heard == expected) << "the played file does not follow the captured one";
        EXPECT_EQ(long(std::count(heard.begin(), heard.end(), int16(0))), skipped);
    }
    file_device_configure(FileDeviceConfig());
    unlink(in.c_str());
    unlink(out.c_str());
}

}  // namespace
