// The contract shared by every kind of device I/O (audio, ringer, video,
// application sharing) and by the channels they attach to media connections.
// Each kind implements the operations that concern it and keeps the empty
// defaults for the rest. Everything here runs on the loop thread.
#pragma once

#include "runtime/int_types.h"
#include "runtime/istd_list.h"

class IDeviceIo;
class UDeviceIo;
class UAppSharingIo;
class URingtone;

// The request record a web-app session passes as the opaque context of its
// requests. Device I/O reads only the application name, to find that
// application's persisted choice; a null context is a report to every user.
struct SessionRequestContext {
    void* session;
    const char* src;
    const char* app;
};

// The application named by a request context, or null.
inline const char* ContextApp(void* context)
{
    return context ? static_cast<SessionRequestContext*>(context)->app : nullptr;
}

class IDeviceIo {
public:
    virtual void QueryDevices(void* context) = 0;
    virtual void CleanRemoteDevices(int) {}
    // Returns the kind's copy of the started device id, null when nothing ran.
    virtual const char* StartDevice(int, int, const char* deviceId, int mode) = 0;
    virtual void StopDevice(void* context, const char* deviceId) = 0;
    virtual void SelectDevice(const char* app, const char* deviceId) = 0;
    virtual void ChangeDevice(const char* /*app*/, const char* /*deviceId*/) {}
    virtual const char* GetDeviceIo(const char* app) = 0;
    virtual int GetDeviceIoType(const char* /*deviceId*/) { return 0; }
    virtual const char* GetDeviceNameByIndex(unsigned /*position*/) { return nullptr; }
    virtual const char* GetDeviceNameById(int /*type*/) { return nullptr; }
    virtual void SelectRingtone(const char* /*app*/, const char* /*ident*/) {}
    virtual const char* GetRingtone(const char* /*app*/) { return nullptr; }
    virtual void SubscribeApplications(int) {}
    virtual void UnsubscribeApplications(int) {}
    virtual void ShareApplication(void* /*context*/, int /*appId*/) {}
    virtual void UnshareApplication(void* /*context*/, int /*appId*/) {}
    virtual void SetSharingFlag(int, bool /*flag*/) {}
    virtual void IncrementUsage() {}
    virtual void DecrementUsage() {}
    virtual void RemoteVideoPriority(void* /*context*/, const char* /*channel*/, bool /*on*/) {}
    virtual void UnshareAllApplications(int) {}
    virtual void RemoteMediaIoDeviceAdded(const char* /*deviceId*/, int /*type*/, unsigned /*capabilities*/,
                                          const char* /*displayName*/) {}
    virtual void RemoteMediaIoDeviceRemoved(const char* /*deviceId*/) {}
    virtual void RemoteMediaIoDeviceFailed(const char* /*deviceId*/) {}
    virtual void ReportDeviceList(int) {}
    virtual void AddDeviceIoUser(UDeviceIo* /*user*/) {}
    virtual void RemoveDeviceIoUser(UDeviceIo* /*user*/) {}
    virtual void AddAppSharingIoUser(UAppSharingIo* /*user*/) {}
    virtual void RemoveAppSharingIoUser(UAppSharingIo* /*user*/) {}
    virtual void RemoteAddAppSharingApplication(int /*appId*/, const char* /*name*/, const char* /*description*/,
                                                const char* /*a*/, const char* /*b*/, bool /*desktop*/) {}
    virtual void RemoteRemoveAppSharingApplication(int /*appId*/) {}
    virtual ~IDeviceIo() {}
};

// Device lists and device start and stop, towards the client's media and
// ringer services.
class UDeviceIo {
public:
    virtual void MediaIoDeviceAdded(IDeviceIo* reporter, void* context, const char* deviceId, int type,
                                    unsigned capabilities, const char* displayName, bool selected) = 0;
    virtual void MediaIoDeviceRemoved(IDeviceIo* reporter, void* context, const char* deviceId) = 0;
    virtual void MediaIoDeviceFailed(IDeviceIo* reporter, void* context, const char* deviceId) = 0;
    virtual void MediaIoQueryDevicesResult(IDeviceIo* reporter, void* context) = 0;
    virtual void MediaIoDeviceStarted(IDeviceIo* reporter, const char* deviceId) = 0;
    virtual void MediaIoDeviceStopped(IDeviceIo* reporter, const char* deviceId) = 0;

protected:
    ~UDeviceIo() {}
};

// Device and ringtone choices and list changes, towards PBX signaling, which
// keeps its own per-registration choices from them.
class USelectDeviceIo {
public:
    virtual void SelectVideoDevice(const char* app, const char* deviceId) = 0;
    virtual void SelectAudioDevice(IDeviceIo* reporter, const char* app, const char* deviceId, int type) = 0;
    virtual void SelectRingerDevice(IDeviceIo* reporter, const char* app, const char* deviceId) = 0;
    virtual void SelectRingtone(IDeviceIo* reporter, const char* app, const char* ident) = 0;
    virtual void AudioDeviceList() = 0;
    virtual void VideoDeviceList() = 0;
    virtual void RingerDeviceList() = 0;
    virtual void RingtoneList() = 0;
    virtual void ChangeVideoDevice(const char* app, const char* deviceId) = 0;
    virtual void ChangeAudioDevice(IDeviceIo* reporter, const char* app, const char* deviceId, int type) = 0;
    // A hook device to start before use: (device id, code, call id, number, name).
    virtual void StartHookDevice(const char* deviceId, int code, unsigned callId, const char* number,
                                 const char* name) = 0;
    virtual void AudioDeviceRemoved(const char* deviceId) = 0;
    virtual void VideoDeviceRemoved(const char* deviceId) = 0;
    virtual void RingerDeviceRemoved(const char* deviceId) = 0;
    virtual void AudioRouteChanged(const char* deviceId) = 0;

protected:
    ~USelectDeviceIo() {}
};

// One device channel attached to one media connection. The per-kind
// Initialize follows Close and EventRecv in each derived interface.
class IMediaIoChannel {
public:
    virtual ~IMediaIoChannel() {}
    virtual void Open() = 0;
    virtual void RtpRecv(const uint8* payload, unsigned length, uint32 timestamp, int sequenceDiff,
                         bool marker) = 0;
    virtual void Reserved4(int) {}
    virtual void SctpRecv(const uint8* buffer, unsigned length) = 0;
    virtual void SctpRecvAck(uint32 /*tag*/) {}
    virtual void Reserved7(int) {}
    virtual void Close() = 0;
    virtual void EventRecv(int event, void* context) = 0;
};

// What a channel calls on the media connection that owns it.
class UMediaIoChannel {
public:
    virtual void MediaIoRtpSend(const uint8* payload, unsigned length, uint32 timestamp, int a, int b) = 0;
    virtual void MediaIoRtpForward(const uint8* /*payload*/, unsigned /*length*/, uint32 /*oldTimestamp*/, int /*a*/, int /*b*/) {}
    virtual void MediaIoRtcpSend(const uint8* /*data*/, int /*a*/) {}
    virtual void MediaIoSctpSend(const uint8* /*message*/, unsigned /*length*/, uint32 /*tag*/) {}
    // The storage of the message the channel is being given, for the
    // channel to keep (new[]), or null: it is copied if kept.
    virtual uint8* MediaIoSctpTake(const uint8* /*message*/) { return nullptr; }
    virtual void MediaIoCloseComplete(IMediaIoChannel* /*channel*/) {}
    virtual void MediaIoSendFIR() {}

protected:
    ~UMediaIoChannel() {}
};

// Additional users of a device I/O object, one pointer per list element.
struct UDeviceIoHelper : istd::listElement<UDeviceIoHelper> {
    explicit UDeviceIoHelper(UDeviceIo* user) : user(user) {}
    UDeviceIo* user;
};

struct URingtoneHelper : istd::listElement<URingtoneHelper> {
    explicit URingtoneHelper(URingtone* user) : user(user) {}
    URingtone* user;
};

struct UAppSharingIoHelper : istd::listElement<UAppSharingIoHelper> {
    explicit UAppSharingIoHelper(UAppSharingIo* user) : user(user) {}
    UAppSharingIo* user;
};

// A list of additional users holds each user once.
template <class Helper, class User>
void user_list_add(istd::list<Helper>* list, User* user)
{
    for (Helper* h = list->front(); h; h = h->goNext())
        if (h->user == user) return;
    list->push_back(new Helper(user));
}

template <class Helper, class User>
void user_list_remove(istd::list<Helper>* list, User* user)
{
    for (Helper* h = list->front(); h; h = h->goNext())
        if (h->user == user) {
            delete h;
            return;
        }
}
