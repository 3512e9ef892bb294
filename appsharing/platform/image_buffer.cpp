/*
 * Presents the phone's screen as a single image source and passes captured frames to its user.
 * Sources enter a shared list when constructed, and the newest one still registered is current:
 * the screen capture receiver is given its user, and the free functions at the end route frames
 * and the stop notice to it. Each change to the list publishes the current user again, so the
 * receiver does not keep the user of a source that has gone.
 */
#include "appsharing/platform/image_buffer.h"

#include <algorithm>
#include <vector>

#include "appsharing/platform/ios_screen_capture_receiver.h"
#include "appsharing/platform/screen_capture_hook.h"
#include "deviceio/client_media_config.h"
#include "runtime/debug.h"

// Needs something named log in scope; when it is null the arguments are not evaluated.
#define IB_LOG(...)                                      \
    do {                                                 \
        if (log) log->Log(LOG_APP_SHARING, __VA_ARGS__); \
    } while (0)

namespace {
// Live sources in the order they were made; the last is the current one.
std::vector<ImageBuffer*>& live()
{
    static std::vector<ImageBuffer*> sources;
    return sources;
}

// With A and then B made, B's user is published; once B unregisters it is A's again, and after the
// last one null.
void publish_current()
{
    ImageBuffer* c = ImageBuffer::Current();
    IosScreenCaptureReceiver::SetImageSourceUser(c ? c->User() : nullptr);
}

// A 32 x 32 RGBA picture of a screen.
const char SCREEN_ICON[] =
    "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAARklEQVR42mOwcYv6P5CYYdA4IGrBM7riUQeMOmDUAaMOGHXAqANGHTDqgFEHjD"
    "pg1AGDzwEjt2dEKqC6gZRaSHMHDXsHAAAlDJFwGEQLTAAAAABJRU5ErkJggg==";

IImageBuffer* make_image_buffer(IIoMux* iomux, UImageBuffer* user, UClipboardRdr*, IInstanceLog* log,
                                ClientMediaConfig* config)
{
    return new ImageBuffer(iomux, user, log, config);
}
}  // namespace

void image_buffer_install()
{
    // A factory that is already installed stays, so a repeated call changes nothing.
    if (!image_buffer_factory()) image_buffer_factory_install(make_image_buffer);
}

ImageBuffer* ImageBuffer::Current() { return live().empty() ? nullptr : live().back(); }

const char* ImageBuffer::ScreenName(unsigned index)
{
    // By the shell's language order.
    switch (index) {
    case 3: return "Primární desktop/plocha";
    case 5: return "Primair beeldscherm";
    case 10: return "Premier bureau";
    case 11: return "Primärer Desktop";
    case 13: return "Schermo primario";
    case 17: return "Ekran główny";
    case 18: return "Tela primária";
    case 24: return "Pantalla primaria";
    case 27: return "Ana masaüstü";
    default: return "Primary desktop";
    }
}

ImageBuffer::ImageBuffer(IIoMux* iomux, UImageBuffer* user, IInstanceLog* log, ClientMediaConfig* config)
    : iomux(iomux), user(user), log(log), config(config)
{
    live().push_back(this);
    registered = true;
    publish_current();
}

ImageBuffer::~ImageBuffer() { Unregister(); }

void ImageBuffer::Unregister()
{
    // CloseImageBuffer and the destructor both come here; the flag makes the second call do
    // nothing.
    if (!registered) return;
    registered = false;
    live().erase(std::remove(live().begin(), live().end(), this), live().end());
    publish_current();
}

void ImageBuffer::StartCapture(int, IScreenBuffer*, int)
{
    // One broadcast captures the whole screen for every application.
    if (capturing) return;
    capturing = true;
    screen_capture_platform()->StartScreenCapture(iomux, log);
}

void ImageBuffer::StopCapture(int)
{
    if (!capturing) return;
    capturing = false;
    screen_capture_platform()->StopScreenCapture();
}

void ImageBuffer::Subscribe()
{
    // Index 6 has no case in ScreenName, so a null config gives the English name.
    const char* name = ScreenName(config ? config->languageIndex : 6);
    user->Add(0, name, name, nullptr, SCREEN_ICON, nullptr, nullptr, false);
}

void ImageBuffer::Unsubscribe() { user->Remove(0); }

void ImageBuffer::CloseImageBuffer()
{
    // Leaves the list first, so that no frame is routed to this source while its user closes and
    // deletes it.
    Unregister();
    // The user deletes this source from here: nothing may follow.
    user->CloseComplete();
}

bool ImageBuffer::Frame(uint32 timestamp, unsigned length, const uint8* pixels, int width, int height,
                        int bytesPerRow, int pixelFormat)
{
    return frames.Frame(user, timestamp, length, pixels, width, height, bytesPerRow, pixelFormat);
}

void ImageBuffer::CaptureStopped()
{
    IB_LOG("phone_screen_capture_stopped");
    // The user sees entry 0 go and come back as a new one.
    Unsubscribe();
    Subscribe();
}

void phone_screen_capture_frame(uint32 timestamp, unsigned length, const uint8* pixels, int width, int height,
                                int bytesPerRow, int pixelFormat)
{
    // Without a live source the frame is dropped.
    if (ImageBuffer* b = ImageBuffer::Current())
        b->Frame(timestamp, length, pixels, width, height, bytesPerRow, pixelFormat);
}

void phone_screen_capture_stopped()
{
    if (ImageBuffer* b = ImageBuffer::Current()) b->CaptureStopped();
}
