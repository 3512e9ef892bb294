// This platform's image source: the screen itself is the one application
// (id 0), captured by the screen-broadcast extension that the shell starts.
// Captured pixel frames arrive through phone_screen_capture_frame, encoded
// frames through the broadcast receiver. The newest live source is the
// current one; the shell's entry points and the receiver serve it.
#pragma once

#include "appsharing/platform/screen_capture_frames.h"
#include "deviceio/video/image_source.h"

class ImageBuffer : public IImageBuffer {
public:
    ImageBuffer(IIoMux* iomux, UImageBuffer* user, IInstanceLog* log, ClientMediaConfig* config);
    ~ImageBuffer() override;
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;

    void StartCapture(int appId, IScreenBuffer* screen, int coder) override;
    void StopCapture(int appId) override;
    void Subscribe() override;
    void Unsubscribe() override;
    void CloseImageBuffer() override;

    // The shell's entry points, for the current source.
    bool Frame(uint32 timestamp, unsigned length, const uint8* pixels, int width, int height, int bytesPerRow,
               int pixelFormat);
    void CaptureStopped();

    bool Capturing() const { return capturing; }
    UImageBuffer* User() const { return user; }
    const ScreenCaptureFrames& Frames() const { return frames; }
    // The newest live source, null when there is none.
    static ImageBuffer* Current();
    // The screen application's name in a language of the shell's table.
    static const char* ScreenName(unsigned languageIndex);

private:
    void Unregister();

    IIoMux* iomux;
    UImageBuffer* user;
    IInstanceLog* log;
    ClientMediaConfig* config;
    bool capturing = false;
    bool registered = false;
    ScreenCaptureFrames frames;
};

// Makes IImageBuffer::Create produce this platform's source unless another
// creator is installed already.
void image_buffer_install();

// Shell entry points (loop thread). length: bytes at pixels; pixel format 0
// is R, G, B, X.
void phone_screen_capture_frame(uint32 timestamp, unsigned length, const uint8* pixels, int width, int height,
                                int bytesPerRow, int pixelFormat);
void phone_screen_capture_stopped();
