// The media configuration fields that device I/O reads and writes. The client
// core owns the configuration and fills these from its options.
#pragma once

#include <string>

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

    // The client core's other start-up options and run-time settings.
    bool turnOnly = false;                      // "--turn-only"
    bool iceNoHost = false;                     // "--ice-no-host"
    int appSharingNumUpdates = 32;              // "--appsharing-num-updates="
    int appSharingJpegQuality = 65;             // "--appsharing-jpeg-quality="
    int appSharingUpdateSum = 5000;             // "--appsharing-update-sum="
    int mediaDropPacketsTx = 0;                 // "--media-drop-packets-tx=" (a test switch)
    int mediaDropPacketsRx = 0;                 // "--media-drop-packets-rx="
    bool recordRtpStream = false;               // "--record-rtp-stream"
    bool noVpnAddresses = false;                // configuration item "noVpnAddresses"
    // PEM text for DTLS (the local certificate); empty: the media side makes its own.
    std::string certificate;
    std::string ownSip;                         // configuration item "currentUserSip"
    std::string recordingUrl;                   // configuration item "recordingUrl"
    std::string extraText;
    int limits[4] = { 700, 700, 700, 700 };
    bool argFlag1 = false;
    int argValue = 0;
    bool argFlag2 = false;

    // A forced address replaces the one set; otherwise it is taken only
    // while none is set.
    void SetRecordingUrl(const char* url, bool forced)
    {
        if (forced || recordingUrl.empty()) recordingUrl = url ? url : "";
    }
};
