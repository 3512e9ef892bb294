// Ringtones and notification tones on Linux: the file is read by libsndfile
// and played on a second ALSA stream of the default PCM, looped for a
// ringtone until it is stopped. A name is a title of the lists (looked up in
// Ringtones/ and NotificationTones/ of the documents directory) or a
// "file://" path the ringer already checked.
#include <alsa/asoundlib.h>
#include <dirent.h>
#include <sndfile.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "deviceio/platform/linux_audio.h"
#include "runtime/debug.h"

namespace {

// Loop thread only: started and stopped by the ringer.
std::thread player;
std::atomic<bool> playing{false};

std::string find_file(const std::string& dir, const std::string& title)
{
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            size_t dot = n.rfind('.');
            if ((dot != std::string::npos && dot > 0 ? n.substr(0, dot) : n) == title) {
                found = dir + "/" + n;
                break;
            }
        }
        closedir(d);
    }
    return found;
}

void play(std::string path, bool loop)
{
    SF_INFO info = {};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        debug->printf("ios: cannot read ringtone %s: %s", path.c_str(), sf_strerror(nullptr));
        return;
    }
    snd_pcm_t* pcm = nullptr;
    linux_alsa_errors_to_trace();
    int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
    if (err >= 0)
        err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, unsigned(info.channels),
                                 unsigned(info.samplerate), 1, 200000);
    if (err < 0) {
        debug->printf("ios: cannot play ringtone: %s", snd_strerror(err));
        if (pcm) snd_pcm_close(pcm);
        sf_close(f);
        return;
    }
    const unsigned frames = 1024;
    std::vector<short> buf(frames * unsigned(info.channels));
    while (playing.load(std::memory_order_acquire)) {
        sf_count_t got = sf_readf_short(f, buf.data(), frames);
        if (got <= 0) {
            if (!loop || sf_seek(f, 0, SEEK_SET) < 0) break;
            continue;
        }
        snd_pcm_sframes_t put = snd_pcm_writei(pcm, buf.data(), snd_pcm_uframes_t(got));
        if (put < 0 && snd_pcm_recover(pcm, int(put), 1) < 0) break;
    }
    if (playing.load()) snd_pcm_drain(pcm);
    snd_pcm_close(pcm);
    sf_close(f);
}

}  // namespace

void linux_audio_play_file(const char* device, const char* name, bool loop, const char* documents)
{
    (void)device;
    linux_audio_stop_file();
    if (!name) return;     // the shell's choice for an unknown tone: none
    std::string path;
    if (!strncmp(name, "file://", 7)) {
        path = name + 7;
    }
    else {
        std::string docs = documents ? documents : "";
        path = find_file(docs + (loop ? "/Ringtones" : "/NotificationTones"), name);
        if (path.empty()) {
            debug->printf("ios: ringtone %s not found", name);
            return;
        }
    }
    playing = true;
    player = std::thread(play, path, loop);
}

void linux_audio_stop_file()
{
    playing = false;
    if (player.joinable()) player.join();
}
