// The core's end of the screen-broadcast link: the broadcast extension, a
// process of its own, sends every encoded frame over loopback UDP; frames
// are assembled here and handed to the user of the encoder that serves
// screen sharing as if that encoder had made them. A one-byte datagram asks
// the extension for a key frame.
#pragma once

#include "runtime/int_types.h"
#include "runtime/iomux.h"

class IInstanceLog;
class UImageBuffer;

class UIosScreenCaptureReceiver {
public:
    virtual void ScreenCaptureRunning(bool running) = 0;

protected:
    ~UIosScreenCaptureReceiver() {}
};

struct IosScreenCaptureReceiverCounters {
    uint32 foreign = 0;
    uint32 corrupt = 0;
    uint32 overruns = 0;
    uint32 frames = 0;      // passed to the encoder's user
    uint32 requests = 0;    // key-frame requests sent
};

class IosScreenCaptureReceiver : public UIoContext {
public:
    static constexpr unsigned CAPACITY = 131072;
    static constexpr uint16 PORT = 10010;
    static constexpr uint16 EXTENSION_PORT = 10011;
    static constexpr unsigned TRAILER = 16;

    IosScreenCaptureReceiver(IIoMux* iomux, UIosScreenCaptureReceiver* user, IInstanceLog* log);
    virtual ~IosScreenCaptureReceiver();
    IosScreenCaptureReceiver(const IosScreenCaptureReceiver&) = delete;
    IosScreenCaptureReceiver& operator=(const IosScreenCaptureReceiver&) = delete;

    void IoContextNotify(bool readable, bool writable) override;

    // The user of the image source that captures the screen now (null: no
    // capture). Loop thread only.
    static void SetImageSourceUser(UImageBuffer* user);

    // One datagram as it came from the socket (tests and fuzzing feed
    // datagrams here directly); fromExtension tells whether the sender was
    // the extension's address.
    void Datagram(unsigned length, bool fromExtension);
    uint8* FreeSpace() { return buffer + fill; }
    unsigned FreeLength() const { return capacity - fill; }
    bool Running() const { return running; }
    const IosScreenCaptureReceiverCounters& Counters() const { return counters; }

private:
    void OpenSocket();
    void DropFrame();
    void RequestKeyFrameIfWanted();

    IIoMux* iomux;
    UIosScreenCaptureReceiver* user;
    IInstanceLog* log;
    uint8* buffer;
    uint32 capacity = CAPACITY;
    uint32 fill = 0;
    bool running = false;
    bool keyFrameSeen = false;
    uint32 lastRequested = 0;
    IosScreenCaptureReceiverCounters counters;
};
