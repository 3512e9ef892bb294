// Shared by the container tests: frames made by ffmpeg (H.264 as Annex-B
// access units, VP8 and VP9 from IVF files), a sink that joins the pieces,
// and walkers of MP4 boxes and EBML elements.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "media/record/media_container.h"
#include "tests/network/socket_test_helpers.h"
#include "tests/network/tls_test_support.h"

namespace containertest {

using Bytes = std::vector<uint8_t>;

struct Frame {
    Bytes data;
    uint32_t timestamp = 0;
};

struct Sink : UMediaContainer {
    std::vector<Bytes> pieces;
    void ContainerSample(const uint8* data, unsigned length) override { pieces.emplace_back(data, data + length); }
    std::string Joined() const
    {
        std::string out;
        for (const Bytes& p : pieces) out.append(reinterpret_cast<const char*>(p.data()), p.size());
        return out;
    }
};

inline uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// i frames at 30 per second in units of 1/100000 s.
inline uint32_t FrameTime(unsigned i) { return uint32_t(uint64_t(i) * CONTAINER_TIMESCALE / 30); }

// Runs ffmpeg; false (with the output in why) when it fails.
inline bool Ffmpeg(const std::string& args, std::string* why)
{
    std::string out;
    int rc = tlstest::RunCommand("ffmpeg -hide_banner -nostdin -loglevel error -y " + args, &out);
    if (rc != 0) *why = "ffmpeg " + args + ": " + out;
    return rc == 0;
}

// Access units of an Annex-B stream made with access unit delimiters: each
// starts at a delimiter's start code.
inline std::vector<Bytes> SplitAccessUnits(const std::string& stream)
{
    std::vector<size_t> starts;
    const uint8_t* s = reinterpret_cast<const uint8_t*>(stream.data());
    for (size_t i = 0; i + 3 < stream.size(); i++) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1f) == 9)
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
    }
    std::vector<Bytes> units;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
        units.emplace_back(s + starts[k], s + end);
    }
    return units;
}

// The first NAL unit of a type in an Annex-B access unit (header byte on).
inline Bytes FindUnit(const Bytes& au, int type)
{
    for (size_t i = 0; i + 3 < au.size(); i++) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == type) {
            size_t end = i + 3;
            while (end + 2 < au.size() && !(au[end] == 0 && au[end + 1] == 0 && (au[end + 2] == 1 || au[end + 2] == 0)))
                end++;
            if (end + 2 >= au.size()) end = au.size();
            return Bytes(au.begin() + long(i + 3), au.begin() + long(end));
        }
    }
    return Bytes();
}

// The frames of an IVF file.
inline std::vector<Bytes> ReadIvf(const std::string& file)
{
    std::vector<Bytes> frames;
    const uint8_t* s = reinterpret_cast<const uint8_t*>(file.data());
    if (file.size() < 32 || file.compare(0, 4, "DKIF") != 0) return frames;
    size_t pos = s[6] | s[7] << 8;
    while (pos + 12 <= file.size()) {
        size_t n = s[pos] | s[pos + 1] << 8 | s[pos + 2] << 16 | size_t(s[pos + 3]) << 24;
        pos += 12;
        if (pos + n > file.size()) break;
        frames.emplace_back(s + pos, s + pos + n);
        pos += n;
    }
    return frames;
}

// What a decoder made of a file: its raw pictures (planar 4:2:0, one after
// another, each at its own size) counted in bytes and hashed.
struct Decoded {
    std::string why;    // empty when the decoder ran
    std::string log;    // what it printed
    uint64_t bytes = 0;
    std::string md5;
};

inline Decoded DecodeToRaw(const std::string& command, const std::string& raw)
{
    Decoded d;
    unlink(raw.c_str());
    if (tlstest::RunCommand(command, &d.log) != 0) d.why = command + ": " + d.log;
    struct stat st;
    if (stat(raw.c_str(), &st) == 0) d.bytes = uint64_t(st.st_size);
    std::string out;
    if (d.bytes && tlstest::RunCommand("md5sum " + raw, &out) == 0) d.md5 = out.substr(0, 32);
    unlink(raw.c_str());
    return d;
}

// ffmpeg's decode of any file it reads (an MP4, an H.264 elementary stream).
inline Decoded FfmpegDecode(const std::string& file, const std::string& raw)
{
    return DecodeToRaw("ffmpeg -hide_banner -nostdin -v error -y -i " + file +
                           " -autoscale 0 -f rawvideo -pix_fmt yuv420p " + raw,
                       raw);
}

// GStreamer's decode of an MP4 file, as its players plug it; without the
// parser as the plainest pipeline does, which takes the decoder
// configuration from the sample description alone.
inline Decoded GstDecodeMp4(const std::string& file, const std::string& raw, bool parser = true)
{
    return DecodeToRaw("gst-launch-1.0 -q filesrc location=" + file + " ! qtdemux ! " +
                           (parser ? "h264parse ! " : "") +
                           "avdec_h264 ! videoconvert ! video/x-raw,format=I420 ! filesink location=" + raw,
                       raw);
}

inline bool HaveGstElements(std::initializer_list<const char*> elements)
{
    if (!HaveProgram("gst-launch-1.0") || !HaveProgram("gst-inspect-1.0")) return false;
    for (const char* e : elements)
        if (tlstest::RunCommand(std::string("gst-inspect-1.0 ") + e) != 0) return false;
    return true;
}

// Lines of a command's output.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

struct Box {
    std::string type;
    size_t offset;  // of the header
    size_t size;
};

// The boxes directly inside [begin, end); false when a size runs out of it.
inline bool WalkBoxes(const uint8_t* data, size_t begin, size_t end, std::vector<Box>* out)
{
    size_t pos = begin;
    while (pos < end) {
        if (end - pos < 8) return false;
        size_t size = Be32(data + pos);
        if (size < 8 || size > end - pos) return false;
        out->push_back({ std::string(reinterpret_cast<const char*>(data + pos + 4), 4), pos, size });
        pos += size;
    }
    return true;
}

// The box at a path such as "moov/trak/tkhd" (first of each name); offset 0
// and size 0 when absent. Sample entries are entered past their fixed part.
inline Box FindBox(const uint8_t* data, size_t length, const std::string& path)
{
    size_t begin = 0, end = length;
    Box found{ "", 0, 0 };
    size_t p = 0;
    while (p < path.size()) {
        size_t slash = path.find('/', p);
        std::string name = path.substr(p, slash == std::string::npos ? std::string::npos : slash - p);
        std::vector<Box> boxes;
        WalkBoxes(data, begin, end, &boxes);
        found = { "", 0, 0 };
        for (const Box& b : boxes)
            if (b.type == name) {
                found = b;
                break;
            }
        if (!found.size) return found;
        size_t skip = 8;
        if (name == "stsd" || name == "dref") skip = 16;
        if (name == "avc1" || name == "avc3") skip = 86;
        begin = found.offset + skip;
        end = found.offset + found.size;
        if (slash == std::string::npos) break;
        p = slash + 1;
    }
    return found;
}

}

namespace containertest {

struct Element {
    uint32_t id = 0;
    size_t offset = 0;   // of the ID
    size_t dataOffset = 0;
    uint64_t size = 0;   // of the data; ~0 for unknown
};

constexpr uint64_t UNKNOWN_SIZE = ~0ULL;

// One element header at pos; false when it runs out of [pos, end).
inline bool ReadElement(const uint8_t* d, size_t pos, size_t end, Element* e)
{
    if (pos >= end) return false;
    unsigned idLength = d[pos] & 0x80 ? 1 : d[pos] & 0x40 ? 2 : d[pos] & 0x20 ? 3 : d[pos] & 0x10 ? 4 : 0;
    if (!idLength || end - pos < idLength + 1) return false;
    e->offset = pos;
    e->id = 0;
    for (unsigned i = 0; i < idLength; i++) e->id = e->id << 8 | d[pos + i];
    pos += idLength;
    unsigned sizeLength = 1;
    while (sizeLength <= 8 && !(d[pos] & (0x100 >> sizeLength))) sizeLength++;
    if (sizeLength > 8 || end - pos < sizeLength) return false;
    uint64_t size = d[pos] & (0xff >> sizeLength);
    bool allOnes = size == (0xffu >> sizeLength);
    for (unsigned i = 1; i < sizeLength; i++) {
        size = size << 8 | d[pos + i];
        allOnes = allOnes && d[pos + i] == 0xff;
    }
    e->dataOffset = pos + sizeLength;
    e->size = allOnes ? UNKNOWN_SIZE : size;
    return e->size == UNKNOWN_SIZE || e->size <= end - e->dataOffset;
}

// The elements directly inside [begin, end); an element of unknown size
// runs to the end.
inline bool WalkElements(const uint8_t* d, size_t begin, size_t end, std::vector<Element>* out)
{
    size_t pos = begin;
    while (pos < end) {
        Element e;
        if (!ReadElement(d, pos, end, &e)) return false;
        out->push_back(e);
        if (e.size == UNKNOWN_SIZE) return true;
        pos = e.dataOffset + size_t(e.size);
    }
    return true;
}

// The first child with an ID; null when absent.
inline const Element* Child(const std::vector<Element>& list, uint32_t id)
{
    for (const Element& e : list)
        if (e.id == id) return &e;
    return nullptr;
}

inline uint64_t UnsignedValue(const uint8_t* d, const Element& e)
{
    uint64_t v = 0;
    for (uint64_t i = 0; i < e.size; i++) v = v << 8 | d[e.dataOffset + i];
    return v;
}

inline int64_t SignedValue(const uint8_t* d, const Element& e)
{
    uint64_t v = UnsignedValue(d, e);
    unsigned bits = unsigned(e.size * 8);
    if (bits && bits < 64 && (v >> (bits - 1))) v |= ~0ULL << bits;
    return int64_t(v);
}

}
