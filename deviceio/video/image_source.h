// The image source: the platform's side of screen and application sharing,
// and its user. The video device I/O uses one to send a shared screen as
// video; application sharing uses its own. Device I/O does not know how a
// source captures: application sharing installs the factory that makes
// sources, and without one a source cannot be created (subscribing to
// applications then fails quietly).
#pragma once

#include <cstdint>

class IIoMux;
class IInstanceLog;
class IImageBuffer;
class IScreenBuffer;
class UClipboardRdr;
struct ClientMediaConfig;

class UImageBuffer {
public:
    // An application can be shared. Texts are UTF-8; hardware id, icon and
    // thumbnail may be null; the handle is the source's own value.
    virtual void Add(int /*appId*/, const char* /*name*/, const char* /*description*/, const char* /*hwId*/,
                     const char* /*icon*/, const char* /*thumbnail*/, void* /*handle*/, bool /*desktop*/) {}
    virtual void Update(int /*appId*/, const char* /*name*/, const char* /*description*/, const char* /*hwId*/,
                        const char* /*icon*/, const char* /*thumbnail*/) {}
    virtual void Remove(int /*appId*/) {}
    virtual void RemoveAllApplications() {}
    virtual void MousePosition(int /*x*/, int /*y*/, int /*shape*/, int /*appId*/) {}
    virtual void UpdateResolution(int /*width*/, int /*height*/, int /*appId*/) {}
    // The answer to CloseImageBuffer; the user deletes the source.
    virtual void CloseComplete() {}
    // One captured picture, planar YUV 4:2:0 (Y, then U, then V), or only its
    // size and time stamp (data null, length 0). Valid during the call only.
    virtual void ImageBufferSample(int /*appId*/, const uint8_t* /*data*/, int /*length*/, int /*width*/,
                                   int /*height*/, uint32_t /*timestamp*/, int /*duration*/) {}
    virtual void Reserved9() {}
    virtual void AppResolutionChanged(int /*value*/) {}
    virtual void ForceSendData(int /*appId*/) {}

protected:
    ~UImageBuffer() {}
};

class IImageBuffer {
public:
    // Null when no factory is installed or it refuses.
    static IImageBuffer* Create(IIoMux* iomux, UImageBuffer* user, UClipboardRdr* clipboard, IInstanceLog* log,
                                ClientMediaConfig* config);
    virtual ~IImageBuffer() {}
    // Called again at every capture-timer expiry of a shared application.
    virtual void StartCapture(int appId, IScreenBuffer* screen, int coder) = 0;
    virtual void* GetImageBlock(int /*appId*/) { return nullptr; }
    virtual int Reserved3() { return 1; }
    virtual void StopCapture(int appId) = 0;
    virtual bool GetWindowPosition(int /*appId*/, int* /*x*/, int* /*y*/, int* /*scale*/) { return true; }
    virtual void RefreshApplication(int /*appId*/) {}
    virtual void Subscribe() = 0;
    virtual void Unsubscribe() = 0;
    // Answered by the user's CloseComplete.
    virtual void CloseImageBuffer() = 0;
    virtual void ResetCapture(int /*appId*/) {}
    virtual void RemoteClipboardUpdate(const uint8_t* /*bytes*/, int /*length*/, int /*flag*/) {}
    virtual void InitializeClipboard() {}
    virtual void RemoteClipboardFileFormats(const uint8_t* /*bytes*/, int /*length*/) {}
    virtual void RemoteClipboardFileRequest(const uint8_t* /*bytes*/, int /*length*/) {}
    virtual void RemoteClipboardFiles(const uint8_t* /*bytes*/, int /*length*/) {}
    virtual void RemoteClipboardFileDataRequest(const char* /*json*/, int /*length*/) {}
    virtual void RemoteClipboardFileData(const uint8_t* /*bytes*/, int /*length*/) {}
    virtual void Reserved19() {}
    virtual void MouseWheel(int /*delta*/) {}
    virtual void MouseButtonDown(int /*key*/) {}
    virtual void MouseButtonUp(int /*key*/) {}
};

typedef IImageBuffer* (*ImageBufferFactory)(IIoMux* iomux, UImageBuffer* user, UClipboardRdr* clipboard,
                                            IInstanceLog* log, ClientMediaConfig* config);

// Installs (or with null removes) the factory behind IImageBuffer::Create.
void image_buffer_factory_install(ImageBufferFactory factory);
ImageBufferFactory image_buffer_factory();
