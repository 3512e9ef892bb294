// Sound cards coming and going. The sound folder ("/dev/snd") is watched with
// inotify on the loop; what counts is the set of cards that can capture, as
// those are the input-port routes. A change of that set is a change of the
// routes, told through the driver's device-change handler, and while at least
// one such card exists a headset counts as plugged, which is what makes those
// routes visible.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "deviceio/ios_dsp.h"
#include "deviceio/platform/linux_audio.h"
#include "runtime/debug.h"

namespace {

constexpr const char* SOUND_FOLDER = "/dev/snd";
constexpr uint32_t WATCHED = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Loop thread: set before the driver comes, read by its device queries.
std::string soundFolder = SOUND_FOLDER;
IIoMux* loop = nullptr;

class DeviceWatch : public UIoContext, public UIoExec {
public:
    DeviceWatch(IIoMux* iomux, ios_devices_changed_callback callback, void* context)
        : iomux(iomux), callback(callback), context(context)
    {
    }
    ~DeviceWatch() override
    {
        if (fd >= 0) iomux->FDClose(this);
    }

    bool Start()
    {
        int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (in < 0) {
            debug->printf("audio: cannot watch sound cards: %s", strerror(errno));
            return false;
        }
        if (inotify_add_watch(in, soundFolder.c_str(), WATCHED) < 0) {
            debug->printf("audio: cannot watch %s: %s", soundFolder.c_str(), strerror(errno));
            close(in);
            return false;
        }
        if (!iomux->CanAcceptFD()) {
            close(in);
            return false;
        }
        iomux->FDAdd(in, this, false);
        cards = linux_audio_capture_cards();
        // The driver is still being made: the cards present at the start are
        // told on the next pass.
        iomux->SetExec(this, nullptr);
        return true;
    }

    void IoContextNotify(bool, bool) override
    {
        // A card brings several nodes at once; one look at the folder after
        // draining the events covers them all.
        alignas(struct inotify_event) char buf[4096];
        bool any = false;
        while (read(fd, buf, sizeof(buf)) > 0) any = true;
        if (!any) return;
        std::vector<int> now = linux_audio_capture_cards();
        if (now == cards) return;
        cards = now;
        Report();
    }

    void IoExec(void*) override
    {
        if (!cards.empty()) Report();
    }

private:
    void Report()
    {
        bool present = !cards.empty();
        ios_dsp* dsp = ios_dsp::Instance();
        if (dsp && present != plugged) {
            // The driver's own query after a plug change reports the list.
            plugged = present;
            dsp->dsp_headset_plugged(present);
            return;
        }
        callback(context);
    }

    IIoMux* iomux;
    ios_devices_changed_callback callback;
    void* context;
    std::vector<int> cards;
    bool plugged = false;
};

DeviceWatch* watch = nullptr;

}  // namespace

void linux_audio_set_sound_folder(const char* dir)
{
    soundFolder = dir ? dir : SOUND_FOLDER;
}

void linux_audio_set_loop(IIoMux* iomux)
{
    loop = iomux;
}

std::vector<int> linux_audio_capture_cards()
{
    std::vector<int> cards;
    DIR* dir = opendir(soundFolder.c_str());
    if (!dir) return cards;
    while (struct dirent* e = readdir(dir)) {
        int card, device;
        char direction;
        if (sscanf(e->d_name, "pcmC%dD%d%c", &card, &device, &direction) == 3 && direction == 'c' && card >= 0 &&
            std::find(cards.begin(), cards.end(), card) == cards.end())
            cards.push_back(card);
    }
    closedir(dir);
    std::sort(cards.begin(), cards.end());
    return cards;
}

void linux_audio_watch_devices(ios_devices_changed_callback callback, void* context)
{
    delete watch;
    watch = nullptr;
    if (!callback || !loop) return;
    watch = new DeviceWatch(loop, callback, context);
    if (!watch->Start()) {
        delete watch;
        watch = nullptr;
    }
}
