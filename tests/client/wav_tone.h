// Test sound for the WAV file device: 16-bit mono tones and the 44-byte
// header the device reads.
#pragma once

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
