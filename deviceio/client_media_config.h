// The media configuration fields that device I/O reads and writes. The client
// core owns the configuration and fills these from its options.
#pragma once

#include "runtime/int_types.h"

struct ClientMediaConfig {
    // No platform audio driver, ringer or webcam provider: device I/O answers
    // queries from remote devices only.
    bool noLocalDevices = false;
    // "--exec-interval=": the device period in 8 kHz samples.
    unsigned execInterval = 160;
    bool hdVideo = false;                       // "--hd-video"
    unsigned appSharingCaptureTimer = 100;      // ms, "--appsharing-capture-timer="
    unsigned appSharingBitrate = 500;           // kbit/s, "--appsharing-bitrate="
    unsigned appSharingCurrentBitrate = 500;
    unsigned appSharingAckWait = 200;           // ms, "--appsharing-wait-milliseconds-ack="
    bool phoneLoad = false;                     // "--phoneload"
    bool remoteSession = false;
    bool applicationsSubscribed = false;
    uint8 imageSourceOwner = 0;
    unsigned languageIndex = 6;
};
