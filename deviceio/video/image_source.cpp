/*
 * Create hands its arguments unchanged to a single file-wide factory pointer, which starts out
 * null; installing another factory replaces the earlier one for later calls.
 */
#include "deviceio/video/image_source.h"

static ImageBufferFactory installedFactory;

void image_buffer_factory_install(ImageBufferFactory factory) { installedFactory = factory; }
ImageBufferFactory image_buffer_factory() { return installedFactory; }

IImageBuffer* IImageBuffer::Create(IIoMux* iomux, UImageBuffer* user, UClipboardRdr* clipboard, IInstanceLog* log,
                                   ClientMediaConfig* config)
{
    return installedFactory ? installedFactory(iomux, user, clipboard, log, config) : nullptr;
}
