// WAV files of the file device for the audio tests, and what spandsp's DTMF
// receiver hears in one.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

// spandsp marks the integer type names this code base also uses as deprecated
// (for every file that includes it).
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <spandsp.h>

#include "runtime/int_types.h"

namespace wavfile {

inline std::string temp_path(const char* stem)
{
    std::string t = std::string("/tmp/ordalis-") + stem + "-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    close(mkstemp(buf.data()));
    return buf.data();
}

// 16-bit mono PCM at rate.
inline void write_wav(const std::string& path, const std::vector<int16>& samples, uint32 rate = 16000)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    auto u32 = [&](uint32 v) { fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16 v) { fwrite(&v, 2, 1, f); };
    fwrite("RIFF", 1, 4, f);
    u32(36 + uint32(samples.size()) * 2);
    fwrite("WAVEfmt ", 1, 8, f);
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    fwrite("data", 1, 4, f);
    u32(uint32(samples.size()) * 2);
    fwrite(samples.data(), 2, samples.size(), f);
    fclose(f);
}

// The samples of a WAV the file device wrote (a 44-byte header).
inline std::vector<int16> read_wav(const std::string& path)
{
    std::vector<int16> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    if (size > 44) {
        out.resize(size_t(size - 44) / 2);
        fseek(f, 44, SEEK_SET);
        out.resize(fread(out.data(), 2, out.size(), f));
    }
    fclose(f);
    return out;
}

// The keys spandsp's receiver finds in 16 kHz samples, in order. The device
// thread runs in real time: on a loaded machine the loop can miss a slice,
// and the gap it leaves splits one tone into two detections; with keys that
// never repeat, a doubled key is that and nothing else, and counts once.
// reverseTwist: how much weaker (dB) the high tone may be than the low one
// (spandsp's default, 4 dB, when negative); a speech coder's response can
// tilt a key further than a line would.
inline std::string dtmf_keys(const std::vector<int16>& wide, int reverseTwist = -1)
{
    std::vector<int16> narrow(wide.size() / 2);
    for (size_t i = 0; i < narrow.size(); i++) narrow[i] = int16((int(wide[2 * i]) + wide[2 * i + 1]) / 2);
    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
    if (reverseTwist >= 0) dtmf_rx_parms(rx, -1, -1, reverseTwist, -99);
    for (size_t i = 0; i < narrow.size(); i += 160)
        dtmf_rx(rx, narrow.data() + i, int(std::min<size_t>(160, narrow.size() - i)));
    char digits[128] = {};
    dtmf_rx_get(rx, digits, sizeof(digits) - 1);
    dtmf_rx_free(rx);
    std::string heard;
    for (const char* d = digits; *d; d++)
        if (heard.empty() || heard.back() != *d) heard += *d;
    return heard;
}

}  // namespace wavfile
