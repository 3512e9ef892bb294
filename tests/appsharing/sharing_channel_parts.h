// The pieces around a sharing channel in tests: the device I/O side with a
// scripted viewer as user interface (and, on a relaying end, the relay), the
// media connection over one of our SCTP associations, a recorder of the
// remote control, and writers of viewer input.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "appsharing/app_sharing_io_channel.h"
#include "appsharing/sharing_relay.h"
#include "sctp_pair.h"
#include "sharing_viewer.h"

// The device I/O side of one channel: the user interface is a scripted
// viewer (or a plain list of what it got), the window sits at 10, 20 at 100%.
struct Host : UAppSharingIoChannelHost, URemoteControlSource {
    SharingSessionNumbers numbers;
    SharingViewer viewer;
    std::vector<std::vector<uint8>> ui;
    bool useViewer = true;
    SharingRelay* relay = nullptr;
    SharingSessionNumbers& SessionNumbers() override { return numbers; }
    void Conference(AppSharingIoChannel* c, const uint8* m, unsigned n) override
    {
        if (relay) relay->Conference(c, m, n);
    }
    void RouteSctpRecvAck(AppSharingIoChannel* c, uint32 tag) override
    {
        if (relay) relay->RouteSctpRecvAck(c, tag);
    }
    void ChannelRemoved(AppSharingIoChannel* c) override
    {
        if (relay) relay->RemoveChannel(c);
    }
    // A user interface that only answers, on the channel it heard from.
    bool answerOnChannel = false;
    void RecvUi(AppSharingIoChannel* c, const uint8* m, unsigned n) override
    {
        ui.emplace_back(m, m + n);
        if (useViewer) viewer.Recv(m, n);
        if (answerOnChannel && sharing_message_check(m, n) &&
            (m[0] == SHARING_CREATE_SESSION || m[0] == SHARING_UPDATE_SESSION || m[0] == SHARING_INFO_MESSAGE ||
             m[0] == SHARING_LOW_QUALITY_IMAGE_ANNOUNCE)) {
            uint8 out[8];
            const unsigned len = sharing_write_answer(out, m, n);
            if (len) c->SignalingMessage(out, len);
        }
    }
    bool GetWindowPosition(uint8, int* x0, int* y0, int* scale) override
    {
        *x0 = 10;
        *y0 = 20;
        *scale = 100;
        return true;
    }
    URemoteControlSource* ImageSource() override { return this; }
    unsigned TakeImageBlock(uint8) override { return 0; }
    void SendImageBlocks(uint8) override {}
    void ResendPicture(uint8) override { pictures++; }
    unsigned pictures = 0;
    unsigned Count(uint8 type) const
    {
        unsigned c = 0;
        for (auto& m : ui) c += m[0] == type;
        return c;
    }
};

// The media connection: messages go into the association, what arrives and
// what is acknowledged comes back to the channel.
struct Connection : UMediaIoChannel {
    SctpEnd* end = nullptr;
    std::vector<std::vector<uint8>> sent;
    // Where each sent message lay when it was handed over.
    std::vector<const uint8*> sentFrom;
    bool closed = false;
    void MediaIoRtpSend(const uint8*, unsigned, uint32, int, int) override {}
    void MediaIoSctpSend(const uint8* m, unsigned n, uint32 tag) override
    {
        sent.emplace_back(m, m + n);
        sentFrom.push_back(m);
        if (end) end->SendMessage(m, n, tag);
    }
    void MediaIoCloseComplete(IMediaIoChannel*) override { closed = true; }
    // As the media connection does: the association hands over a message
    // it joined.
    uint8* MediaIoSctpTake(const uint8* m) override { return end ? end->TakeMessage(m) : nullptr; }
};

// Everything the remote control is asked to do on the sharer.
struct Recorder : IRemoteControl {
    std::vector<std::string> events;
    void InputEvent(int x0, int y0, int, const char* text, unsigned n) override
    {
        events.push_back("in " + std::to_string(x0) + "," + std::to_string(y0) + " " + std::string(text, n));
    }
    void PointerEvent(int, int, int x, int y, int, int, int) override
    {
        events.push_back("ptr " + std::to_string(x) + "," + std::to_string(y));
    }
    void Close() override {}
    void ResolutionChanged(int) override {}
    void AdminShareStarted() override {}
};

inline std::vector<uint8> info(uint8 session, uint8 seq, uint8 subtype, const std::vector<uint8>& payload)
{
    std::vector<uint8> m(5 + payload.size() + 4);
    m.resize(sharing_write_info(m.data(), session, seq, subtype, payload.data(), unsigned(payload.size())));
    return m;
}
inline std::vector<uint8> token_payload(uint32 token, const std::string& text)
{
    std::vector<uint8> p(4);
    sharing_put32(p.data(), token);
    p.insert(p.end(), text.begin(), text.end());
    return p;
}
inline std::vector<uint8> keyboard(uint8 session, uint16 seq, uint32 token, const std::string& text)
{
    std::vector<uint8> m(9 + text.size());
    m[0] = SHARING_INFO_KEYBOARD_MESSAGE;
    m[1] = session;
    sharing_put16(&m[2], seq);
    sharing_put32(&m[5], token);
    std::copy(text.begin(), text.end(), m.begin() + 9);
    return m;
}
inline std::vector<uint8> mouse_move(uint8 session, uint32 token, uint16 x, uint16 y)
{
    std::vector<uint8> m(10);
    m[0] = SHARING_MOUSE_MOVE;
    m[1] = session;
    sharing_put32(&m[2], token);
    sharing_put16(&m[6], x);
    sharing_put16(&m[8], y);
    return m;
}

