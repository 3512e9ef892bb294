// What the user of an application-sharing media session (no audio, no
// video, no recording) leaves alone: nothing to do there, and the one coder
// of a sharing session. Its users take messages, acknowledgements, the
// connection and the close.
#pragma once

#include "media/media.h"
#include "media/sctp/sctp_association.h"

class SharingMediaUser : public UMedia {
public:
    void MediaRtpSendResult(IMedia*) override {}
    void MediaSctpSendResult(IMedia*) override {}
    void MediaRtpRecvResult(IMedia*, const uint8*, unsigned, uint32, unsigned, bool) override {}
    void MediaEventReceived(IMedia*, uint32 type, void* data) override
    {
        if (type == CHANNEL_MEDIA_ERROR || type == CHANNEL_MEDIA_WARNING) delete static_cast<ChannelMediaError*>(data);
        else if (type == CHANNEL_MEDIA_STATISTICS) delete static_cast<ChannelMediaStatistics*>(data);
    }
    void MediaRtpRecv(IMedia*, const char*, uint16, uint32, uint8) override {}
    void MediaRtpDtmfNearStart(char) override {}
    void MediaRtpDtmfNear(char) override {}
    uint32 AvailableAudioCoder(uint32) override { return 0; }
    uint32 AvailableVideoCoder(uint32) override { return 0; }
    uint32 AvailableAppSharingCoder(uint32 index) override { return index == 0 ? uint32(CODER_JRFB) : 0u; }
    uint32 NumAudioCoders() override { return 0; }
    uint32 NumVideoCoders() override { return 0; }
    uint32 NumAppSharingCoders() override { return 1; }
    void RecordingStopped(const char*) override {}
    void RecordingStarted() override {}

protected:
    ~SharingMediaUser() {}
};

// A session's own description as its peer receives it (taken from local):
// the data channel's SCTP port in the codec, the DTLS role offered.
inline MediaConfig* sharing_handed_description(MediaConfig*& local, uint32 setupRole)
{
    MediaConfig* c = local;
    local = nullptr;
    for (Codec* k = c->codecs.front(); k; k = k->goNext()) k->pt = SctpRtc::SCTP_PORT;
    if (c->ice) c->ice->setupRole = setupRole;
    return c;
}

// Once both of a pair have their own description, each connects to the
// other's as signaling hands them across: the offerer "actpass", the
// answerer taking the active DTLS role and the controlled ICE role.
inline void sharing_connect_pair(IMedia* offer, MediaConfig*& offerLocal, IMedia* answer, MediaConfig*& answerLocal)
{
    if (!offerLocal || !answerLocal) return;
    MediaConfig* toAnswerer = sharing_handed_description(offerLocal, SETUP_ROLE_ACTPASS);
    MediaConfig* toOfferer = sharing_handed_description(answerLocal, SETUP_ROLE_ACTIVE);
    answer->Connect(toAnswerer, 1, SETUP_ROLE_PASSIVE);
    offer->Connect(toOfferer, 2, SETUP_ROLE_ACTIVE);
}
