// A relaying end's user interface when it is a whole device I/O: one
// container views the channels and answers what needs an answer, so the
// relay's tests and benchmarks see the sessions set up as a user's would.
#pragma once

#include "appsharing/app_sharing_io.h"
#include "appsharing/sharing_messages.h"

struct RelayUi : UAppSharingIo {
    IAppSharingIo* io = nullptr;
    void AddAppSharingApplication(int, const char*, const char*, const char*, const char*, const char*, bool) override {}
    void RemoveAppSharingApplication(int) override {}
    void UpdateAppSharingApplication(int, const char*, const char*, const char*, const char*, const char*) override {}
    void MediaIoAppSharingContainerSend(const uint8_t* m, unsigned n, int, void* container, int, int) override
    {
        if (!sharing_message_check(m, n)) return;
        if (m[0] != SHARING_CREATE_SESSION && m[0] != SHARING_UPDATE_SESSION && m[0] != SHARING_INFO_MESSAGE &&
            m[0] != SHARING_LOW_QUALITY_IMAGE_ANNOUNCE)
            return;
        uint8 out[8];
        const unsigned len = sharing_write_answer(out, m, n);
        if (len) io->SignalingMessage(container, out, len);
    }
};
