// Shared pieces of the video tests: a loop driven by a list of steps, the
// Linux video platform with logs silenced, peer programs and RTP files.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deviceio/video/platform/linux_video_platform.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

inline bool HaveProgram(const char* name)
{
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

inline bool HaveGstElements(const std::vector<std::string>& elements)
{
    if (!HaveProgram("gst-launch-1.0") || !HaveProgram("gst-inspect-1.0")) return false;
    for (const std::string& e : elements) {
        std::string cmd = "gst-inspect-1.0 " + e + " >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) return false;
    }
    return true;
}

inline std::string RunCommand(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

inline std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const void* data, size_t length)
{
    std::ofstream f(path, std::ios::binary);
    f.write((const char*)data, (std::streamsize)length);
}

// A scratch directory removed with the object.
struct TempDir {
    std::string path;
    TempDir()
    {
        char t[] = "/tmp/ordalis-video-XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { RunCommand("rm -rf '" + path + "'"); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// One RTP packet of a file written by rtpstreampay (2-byte length framing).
struct RtpPacket {
    uint16_t seq;
    uint32_t timestamp;
    bool marker;
    std::vector<uint8_t> payload;
};

inline std::vector<RtpPacket> ReadRtpStream(const std::vector<uint8_t>& data)
{
    std::vector<RtpPacket> out;
    size_t off = 0;
    while (off + 2 <= data.size()) {
        size_t len = (size_t)data[off] << 8 | data[off + 1];
        off += 2;
        if (len > data.size() - off || len < 12) break;
        const uint8_t* p = data.data() + off;
        size_t header = 12 + 4 * (size_t)(p[0] & 0x0F);
        if (p[0] & 0x10) header += 4 + 4 * (size_t)(p[header + 2] << 8 | p[header + 3]);
        size_t end = len;
        if (p[0] & 0x20) end -= p[len - 1];
        RtpPacket r;
        r.marker = (p[1] & 0x80) != 0;
        r.seq = (uint16_t)(p[2] << 8 | p[3]);
        r.timestamp = (uint32_t)p[4] << 24 | (uint32_t)p[5] << 16 | (uint32_t)p[6] << 8 | p[7];
        r.payload.assign(p + header, p + end);
        out.push_back(std::move(r));
        off += len;
    }
    return out;
}

// Planar 4:2:0 with stride packed to width (chroma width / 2).
inline std::vector<uint8_t> PackI420(const uint8_t* data, int w, int h, int stride)
{
    std::vector<uint8_t> out;
    out.reserve((size_t)w * h * 3 / 2);
    for (int y = 0; y < h; y++) out.insert(out.end(), data + (size_t)y * stride, data + (size_t)y * stride + w);
    const uint8_t* u = data + (size_t)stride * h;
    const uint8_t* v = u + (size_t)(stride / 2) * (h / 2);
    for (const uint8_t* plane : {u, v})
        for (int y = 0; y < h / 2; y++)
            out.insert(out.end(), plane + (size_t)y * (stride / 2), plane + (size_t)y * (stride / 2) + w / 2);
    return out;
}

// Each test runs one loop with the Linux platform installed; the steps run
// in order, each polled every millisecond until it returns true.
class VideoLoopTest : public ::testing::Test {
protected:
    IIoMux* iomux = nullptr;
    std::unique_ptr<LinuxVideoPlatform> platform;

    void SetUp() override
    {
        // ORDALIS_TEST_LOG=1 shows the library's log lines while debugging.
        Debug::Instance()->SetLogging(getenv("ORDALIS_TEST_LOG") != nullptr);
        iomux = IIoMux::Create(true, 0);
        platform.reset(new LinuxVideoPlatform(iomux));
    }
    // A loop runs once: a test that needs several runs takes a fresh loop
    // (and platform) before creating the objects of the next one.
    void FreshLoop()
    {
        platform.reset();
        delete iomux;
        iomux = IIoMux::Create(true, 0);
        platform.reset(new LinuxVideoPlatform(iomux));
    }
    void TearDown() override
    {
        platform.reset();
        delete iomux;
        Debug::Instance()->SetLogging(true);
    }

    struct StepTimer : UTimer {
        std::function<void(ITimer*)> fn;
        void TimerOnTimeout(ITimer* t) override { fn(t); }
    };

    // Returns false when the guard ran out.
    bool RunSteps(std::vector<std::function<bool()>> steps, unsigned guardMs = 120000)
    {
        size_t next = 0;
        bool timedOut = false;
        StepTimer guardUser, stepUser;
        ITimer guard(iomux, &guardUser), poll(iomux, &stepUser);
        guardUser.fn = [&](ITimer*) {
            timedOut = true;
            poll.Cancel();
            iomux->OnShutdown();
        };
        stepUser.fn = [&](ITimer* t) {
            while (next < steps.size() && steps[next]()) next++;
            if (next == steps.size()) {
                guard.Cancel();
                iomux->OnShutdown();
                return;
            }
            t->Start(1);
        };
        guard.Start(guardMs);
        poll.Start(0);
        iomux->Run();
        EXPECT_FALSE(timedOut) << "steps did not finish: stuck at step " << next;
        return !timedOut;
    }
};
