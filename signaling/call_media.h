// The media description inside call messages ("channels_cmd" and
// "channels"): writing a local MediaConfig and reading the peer's, the
// coder preference of calls and the process-wide coder-to-payload-type
// list handed to the media sessions.
#pragma once

#include "media/media.h"
#include "runtime/json_io.h"

class SignalingMessage;

// The row type of the list carries the media interface's name; a row is
// one coder with its payload type.
using CodecAssignment = CodecAssignments;
// The process-wide list, filled on first use and shared by every call.
istd::list<CodecAssignments>* SignalingCodecAssignments();

// Media commands of "channels_cmd".
enum : uint32 {
    MEDIA_CMD_NONE = 0,
    MEDIA_CMD_SELECT = 1,
    MEDIA_CMD_PROPOSAL = 2,
    MEDIA_CMD_REQUEST = 3,
    MEDIA_CMD_CLOSE = 4,
    MEDIA_CMD_INFO = 5,
};
uint32 media_cmd_from_name(const char* text);
// "SELECT" ... "INFO"; "NONE" for 0 and others.
const char* media_cmd_name(uint32 cmd);

// The coder preference of a call by its owner key (0 ordinary, 1 bridge).
constexpr uint32 SIGNALING_NUM_AUDIO_CODERS = 10;
uint32 signaling_audio_coder(uint32 ownerKey, uint32 index);
uint32 signaling_video_coder(uint32 ownerKey, uint32 index);
uint32 signaling_num_video_coders(uint32 ownerKey);
// The payload type of a received codec without one (or with 0).
uint32 signaling_default_pt(uint32 coder);
// A coder name as the peer may write it (letter case aside, "DTMF" exact);
// 0 for names that are skipped.
uint32 signaling_coder_from_name(const char* name);
bool signaling_is_video_coder(uint32 coder);

// Bounds on what a peer's description may hold.
constexpr unsigned SIGNALING_MAX_CANDIDATES = 10;
constexpr unsigned SIGNALING_MAX_FINGERPRINT = 128;
constexpr unsigned SIGNALING_MAX_ADDR = 255;

// What to write of the local descriptions.
struct ChannelsWrite {
    const MediaConfig* audio = nullptr;
    const MediaConfig* video = nullptr;
    // 0: every codec of that kind; otherwise only this coder.
    uint32 audioCoder = 0;
    uint32 videoCoder = 0;
    bool allAudio = true;
    bool allVideo = true;
    // The DTMF payload type written for the local "DTMF" codec.
    uint8 localDtmfPt = 101;
    // Non-zero: the local "DTMF" codec once more after the audio codecs
    // with the peer's payload type (an answer to an offer with DTMF).
    uint8 peerDtmfPt = 0;
    bool audioIce = false;
    bool videoIce = false;
};
// Adds "channels" to sig.
void WriteChannels(SignalingMessage* m, uint16 sig, const ChannelsWrite& w);

// What the peer's "channels" gave apart from the two descriptions.
struct ChannelsRead {
    bool dtmf = false;      // a "DTMF" element was present
    uint8 dtmfPt = 0;       // its payload type
};
// Fills audio (type 0) and video (type 1) from "channels" below sig.
// Elements that break the rules (unknown coder, port outside 1 to 65535,
// texts over their bounds, wrong types) are dropped, never the whole.
// False without a "channels" object.
bool ReadChannels(json_io* msg, uint16 sig, MediaConfig* audio, MediaConfig* video, ChannelsRead* info);

// The first codec of remote (in its order) whose coder local also has;
// every other codec leaves remote. 0 when none (remote unchanged).
uint32 SelectCoder(MediaConfig* remote, const MediaConfig* local);
