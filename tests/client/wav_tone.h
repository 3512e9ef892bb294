// Test sound for the WAV file device: 16-bit mono tones and the 44-byte
// header the device reads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A tone of hz at the level (dBFS); silence for a level of -INFINITY.
inline std::vector<int16_t> ToneSamples(unsigned rate, double hz, double dbfs, unsigned seconds)
{
    std::vector<int16_t> s(size_t(rate) * seconds);
    double amplitude = 32767.0 * std::pow(10.0, dbfs / 20.0);
    for (size_t i = 0; i < s.size(); i++) s[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
    return s;
}

inline std::string WavHead(unsigned rate, size_t samples)
{
    std::string h;
    auto add16 = [&](uint16_t v) { h.append(1, char(v)).append(1, char(v >> 8)); };
    auto add32 = [&](uint32_t v) { add16(uint16_t(v)), add16(uint16_t(v >> 16)); };
    h += "RIFF";
    add32(uint32_t(36 + samples * 2));
    h += "WAVEfmt ";
    add32(16);
    add16(1);
    add16(1);
    add32(rate);
    add32(rate * 2);
    add16(2);
    add16(16);
    h += "data";
    add32(uint32_t(samples * 2));
    return h;
}

// The samples behind head (empty for raw PCM); false when the file cannot
// be written.
inline bool WriteSamples(const std::string& path, const std::string& head, const std::vector<int16_t>& samples)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(head.data(), 1, head.size(), f) == head.size() &&
              fwrite(samples.data(), 2, samples.size(), f) == samples.size();
    return fclose(f) == 0 && ok;
}

inline bool WriteWav(const std::string& path, unsigned rate, const std::vector<int16_t>& samples)
{
    return WriteSamples(path, WavHead(rate, samples.size()), samples);
}

// The level (dBFS) of a tone of hz in n samples, by Goertzel; -200 for
// none at all.
inline double BlockLevel(const int16_t* s, size_t n, unsigned rate, double hz)
{
    double coeff = 2 * std::cos(2 * M_PI * hz / rate), s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; i++) {
        double s0 = s[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double amplitude = 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2)) / double(n);
    return amplitude > 0 ? 20 * std::log10(amplitude / 32768) : -200;
}

// The level (dBFS) of a tone in a WAV file: the median of the louder half
// of 100 ms blocks, by Goertzel. The rate comes from the header; the
// samples from byte 44 on (a header written last may still be unset), or
// from the byte offset from on (what was written since).
inline double ToneLevel(const std::string& path, double hz, size_t from = 44)
{
    std::string data;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) data.append(buf, n);
        fclose(f);
    }
    from = std::max<size_t>(44, from & ~size_t(1));
    if (data.size() < from + 3200) return -200;
    unsigned rate = uint8_t(data[24]) | uint8_t(data[25]) << 8 | uint8_t(data[26]) << 16;
    // A device still writing has not set its header yet: the test devices'
    // 16 kHz.
    if (rate == 0) rate = 16000;
    if (rate < 8000 || rate > 48000) return -200;
    const int16_t* s = reinterpret_cast<const int16_t*>(data.data() + from);
    size_t n = (data.size() - from) / 2, block = rate / 10;
    std::vector<double> levels;
    for (size_t at = 0; at + block <= n; at += block) levels.push_back(BlockLevel(s + at, block, rate, hz));
    if (levels.empty()) return -200;
    std::sort(levels.begin(), levels.end());
    std::vector<double> loud(levels.begin() + long(levels.size() / 2), levels.end());
    return loud[loud.size() / 2];
}
