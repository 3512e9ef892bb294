// Stand-ins for the device I/O tests: a local storage that keeps every key
// in a file (for jq), a scripted platform audio driver and ringer, and
// recorders of what device I/O reports to its users.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "deviceio/audio_io.h"
#include "deviceio/ringer_io.h"
#include "network/local_storage.h"
#include "runtime/debug.h"
#include "tests/runtime/loop_helpers.h"

// Each key is a file in a scratch directory; a key without a file has no value.
class FileStorage : public ILocalStorage {
public:
    FileStorage()
    {
        char tmpl[] = "/tmp/ordalis-storage-XXXXXX";
        dir = mkdtemp(tmpl);
        local_storage_install(this);
    }
    ~FileStorage()
    {
        local_storage_install(nullptr);
        std::system(("rm -rf " + dir).c_str());
    }
    void Set(const char* key, const char* value) override
    {
        std::string path = Path(key);
        if (!value) {
            unlink(path.c_str());
            return;
        }
        std::ofstream(path, std::ios::binary) << value;
    }
    char* Get(const char* key) override
    {
        std::ifstream in(Path(key), std::ios::binary);
        if (!in) return nullptr;
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return strdup(s.c_str());
    }
    std::string Path(const std::string& key) const { return dir + "/" + key; }
    void Put(const std::string& key, const std::string& value) { Set(key.c_str(), value.c_str()); }
    std::string Text(const std::string& key)
    {
        char* v = Get(key.c_str());
        std::string s = v ? v : "";
        free(v);
        return s;
    }
    // jq's raw output for a filter over the stored document.
    std::string Jq(const std::string& key, const std::string& filter)
    {
        std::string cmd = "jq -j '" + filter + "' " + Path(key) + " 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    }
    std::string dir;
};

inline bool have_jq()
{
    return std::system("jq --version >/dev/null 2>&1") == 0;
}

struct TestLog : IInstanceLog {
    const char* GetLogName() override { return "test"; }
    const char* GetLogDomain() override { return "deviceio"; }
};

// One platform device.
struct PhoneDevice {
    std::string id;
    int type;
    unsigned capabilities;
    std::string name;
};

// The platform audio driver, scripted: a device list, jitter delay 960,
// starts and stops recorded; device queries and close answer as posted work.
class ScriptedAudioPhone : public IAudioPhone, public UIoExec {
public:
    explicit ScriptedAudioPhone(IIoMux* iomux) : iomux(iomux) {}
    unsigned GetJitterDelay() override { return 960; }
    void Initialize(UAudioPhone* u) override { user = u; }
    void QueryDevices(void* context) override
    {
        queries.push_back(context);
        iomux->SetExec(this, context);
    }
    void IoExec(void* context) override
    {
        if (context == &closeMark) {
            user->CloseAudioPhoneComplete();
            return;
        }
        user->AudioDeviceList(context == &changeMark ? nullptr : context);
    }
    // The platform reports a change of its devices by itself.
    void Changed() { iomux->SetExec(this, &changeMark); }
    unsigned GetDeviceCount() override { return unsigned(devices.size()); }
    const char* GetDeviceName(unsigned i) override { return i < devices.size() ? devices[i].id.c_str() : nullptr; }
    int GetDeviceType(unsigned i) override { return i < devices.size() ? devices[i].type : 0; }
    unsigned GetDeviceCapabilities(unsigned i) override { return i < devices.size() ? devices[i].capabilities : 0; }
    const char* GetDeviceDisplayName(unsigned i) override
    {
        return i < devices.size() ? devices[i].name.c_str() : nullptr;
    }
    void StartDevice(const char* id, int mode, unsigned captureRate, unsigned playbackRate) override
    {
        starts.push_back(std::string(id) + " " + std::to_string(mode) + " " + std::to_string(captureRate) + "/" +
                         std::to_string(playbackRate));
    }
    void StopDevice(const char* id) override { stops.push_back(id); }
    unsigned GetBufferDelay() override { return 960; }
    int16* GetRecordBuffer() override { return record; }
    int16* GetPlayBuffer() override { return play; }
    void StartHookDevice(const char* id) override { hookStarts.push_back(id); }
    void StopHookDevice(const char* id) override { hookStops.push_back(id); }
    void SetMicrophoneMute(bool m) override { muted = m; }
    void Close() override { iomux->SetExec(this, &closeMark); }

    IIoMux* iomux;
    UAudioPhone* user = nullptr;
    std::vector<PhoneDevice> devices;
    std::vector<void*> queries;
    std::vector<std::string> starts, stops, hookStarts, hookStops;
    bool muted = false;
    int16 record[320] = {};
    int16 play[320] = {};
    int closeMark = 0;
    int changeMark = 0;
};

// What device I/O reports to its UDeviceIo user, one line per call.
struct DeviceUser : UDeviceIo {
    void MediaIoDeviceAdded(IDeviceIo*, void* context, const char* id, int type, unsigned, const char*,
                            bool selected) override
    {
        lines.push_back(std::string("added ") + id + " " + std::to_string(type) + (selected ? " selected" : "") +
                        (context ? "" : " (all)"));
    }
    void MediaIoDeviceRemoved(IDeviceIo*, void*, const char* id) override { lines.push_back(std::string("removed ") + id); }
    void MediaIoDeviceFailed(IDeviceIo*, void*, const char* id) override { lines.push_back(std::string("failed ") + id); }
    void MediaIoQueryDevicesResult(IDeviceIo*, void*) override { lines.push_back("result"); }
    void MediaIoDeviceStarted(IDeviceIo*, const char* id) override { lines.push_back(std::string("started ") + (id ? id : "")); }
    void MediaIoDeviceStopped(IDeviceIo*, const char* id) override { lines.push_back(std::string("stopped ") + (id ? id : "")); }
    std::vector<std::string> lines;
};

// PBX signaling's side, recorded; a hook device it is told about is started
// through the audio device I/O, as signaling does.
struct SelectUser : USelectDeviceIo {
    void SelectVideoDevice(const char*, const char*) override {}
    void SelectAudioDevice(IDeviceIo*, const char* app, const char* id, int type) override
    {
        lines.push_back(std::string("select ") + app + " " + id + " " + std::to_string(type));
    }
    void SelectRingerDevice(IDeviceIo*, const char* app, const char* id) override
    {
        lines.push_back(std::string("ringer ") + app + " " + id);
    }
    void SelectRingtone(IDeviceIo*, const char* app, const char* ident) override
    {
        lines.push_back(std::string("ringtone ") + (app ? app : "") + " " + (ident ? ident : "-"));
    }
    void AudioDeviceList() override { lines.push_back("audio list"); }
    void VideoDeviceList() override {}
    void RingerDeviceList() override { lines.push_back("ringer list"); }
    void RingtoneList() override { lines.push_back("ringtone list"); }
    void ChangeVideoDevice(const char*, const char*) override {}
    void ChangeAudioDevice(IDeviceIo*, const char*, const char* id, int) override
    {
        lines.push_back(std::string("change ") + id);
    }
    void StartHookDevice(const char* id, int code, unsigned callId, const char* number, const char* name) override
    {
        lines.push_back(std::string("hook ") + id + " " + std::to_string(code) + " " + std::to_string(callId) + " " +
                        (number ? number : "0") + " " + (name ? name : "0"));
        if (audio) audio->StartHookDevice(id);
    }
    void AudioDeviceRemoved(const char* id) override { lines.push_back(std::string("audio removed ") + id); }
    void VideoDeviceRemoved(const char*) override {}
    void RingerDeviceRemoved(const char* id) override { lines.push_back(std::string("ringer removed ") + id); }
    void AudioRouteChanged(const char* d) override { lines.push_back(std::string("route ") + (d ? d : "(null)")); }
    IAudioIo* audio = nullptr;
    std::vector<std::string> lines;
};

inline int count_of(const std::vector<std::string>& lines, const std::string& line)
{
    int n = 0;
    for (auto& l : lines) n += l == line;
    return n;
}

// A test as a script on one loop run: each step's action runs on the loop
// thread once the previous step's condition holds. A 5 ms ticker keeps the
// loop turning so conditions are checked; iterations are counted.
struct Step {
    std::function<void()> action;
    std::function<bool()> until;
};

class Script : public IIoMainLoopExtension, public UTimer {
public:
    explicit Script(IIoMux* iomux) : iomux(iomux), ticker(iomux, this) {}
    // Runs the steps; false when they did not all finish in time.
    bool Run(std::vector<Step> list, unsigned timeoutMs = 20000)
    {
        steps = std::move(list);
        LogCapture quiet;   // the loop logs its shutdown
        TimerFn deadline([&](ITimer*) { iomux->OnShutdown(); });
        ITimer timer(iomux, &deadline);
        timer.Start(timeoutMs);
        ticker.Start(5);
        iomux->SetMainLoopExtension(this);
        iomux->Run();
        iomux->SetMainLoopExtension(nullptr);
        timer.Cancel();
        ticker.Cancel();
        return index == steps.size();
    }
    void MainLoopHook(int) override
    {
        iterations++;
        if (finished) return;
        while (index < steps.size()) {
            if (!started) {
                started = true;
                if (steps[index].action) steps[index].action();
            }
            if (steps[index].until && !steps[index].until()) return;
            index++;
            started = false;
        }
        finished = true;
        iomux->OnShutdown();
    }
    void TimerOnTimeout(ITimer*) override { ticker.Start(5); }

    IIoMux* iomux;
    ITimer ticker;
    std::vector<Step> steps;
    size_t index = 0;
    bool started = false;
    bool finished = false;
    unsigned iterations = 0;
};
