// The ringer device I/O: ringer devices (the platform ringer's and remote
// ones), ringtones and notification tones, and each application's persisted
// choice of ringer device and ringtone. Playing goes straight to the platform
// ringer. One instance, on the loop thread.
#pragma once

#include "deviceio/client_media_config.h"
#include "deviceio/device_io.h"
#include "deviceio/device_list.h"
#include "deviceio/ringer.h"
#include "deviceio/selected_devices.h"
#include "runtime/iomux.h"

class IRingerIo;

// Receives ringtone and tone reports. context is the one given to the query, or null for an
// unsolicited report. The texts belong to the reporter's items, and a removed callback comes just
// before the item is deleted, so a user that needs them longer has to copy them.
class URingtone {
public:
    virtual void RingerIoRingtoneAdded(IRingerIo* reporter, void* context, const char* ident, const char* title,
                                       bool selected) = 0;
    virtual void RingerIoRingtoneRemoved(IRingerIo* reporter, void* context, const char* ident,
                                         const char* title) = 0;
    virtual void RingerIoQueryRingtonesResult(IRingerIo* reporter, void* context) = 0;
    virtual void RingerIoToneAdded(IRingerIo* reporter, void* context, const char* ident, const char* title,
                                   bool selected) = 0;
    virtual void RingerIoToneRemoved(IRingerIo* reporter, void* context, const char* ident, const char* title) = 0;
    virtual void RingerIoQueryTonesResult(IRingerIo* reporter, void* context) = 0;

protected:
    // Protected and not virtual, so a user cannot be deleted through this interface; the reporter
    // does not own its users.
    ~URingtone() {}
};

class URingerIo {
public:
    // Called from posted loop work, not from inside Close, once no additional user is registered
    // any more.
    virtual void CloseRingerIoComplete() = 0;

protected:
    ~URingerIo() {}
};

class IRingerIo : public IDeviceIo {
public:
    static IRingerIo* Create(IIoMux* iomux, IRinger* ringer, IInstanceLog* log, ClientMediaConfig* config);

    virtual void SetUsers(URingerIo* closeUser, UDeviceIo* deviceUser, URingtone* ringtoneUser) = 0;
    virtual void QueryRingtones(void* context) = 0;
    virtual void PlayRingtone(const char* device, int mode, const char* ident) = 0;
    virtual void StopRingtone(const char* device) = 0;
    virtual void QueryTones(void* context) = 0;
    virtual void PlayTone(const char* device, int mode, const char* ident) = 0;
    virtual void SetSelectDeviceUser(USelectDeviceIo* user) = 0;
    virtual void Close(URingerIo* user) = 0;
    // The functions with empty bodies are optional for an implementation; RingerIo overrides this
    // one.
    virtual void RemoteRingerIoRingtoneAdded(const char* /*ident*/, const char* /*title*/, bool /*selected*/) {}
    virtual void RemoteRingerIoRingtoneRemoved(const char* /*ident*/) {}
    virtual void ReportRingtoneList() {}
    virtual void Reserved44() {}
    virtual void Reserved45() {}
    virtual void Reserved46() {}
    virtual void AddRingtoneUser(URingtone* /*user*/) {}
    virtual void RemoveRingtoneUser(URingtone* /*user*/) {}
};

// One ringtone or tone, linked into a list and owning copies of its two texts. Copying is disabled
// because the destructor frees both, and two copies would free them twice.
struct RingtoneItem : istd::listElement<RingtoneItem> {
    RingtoneItem(const char* ident, const char* title, bool remote);
    ~RingtoneItem() override;
    RingtoneItem(const RingtoneItem&) = delete;
    RingtoneItem& operator=(const RingtoneItem&) = delete;
    char* title;
    char* ident;
    // Set at the start of a report and cleared when the platform lists the item again; what is
    // still stale at the end is deleted.
    bool stale;
    bool selected;
    // Remote ringtones are not marked stale, so a platform list that lacks them does not remove
    // them.
    bool remote;
};

// A tag without a definition, used only as a template argument to tell this class's posted work
// apart by type.
struct RingerIoClose;

class RingerIo : public IRingerIo, public URinger, public UIoExecSubclass<RingerIoClose>, public DeviceListIo {
public:
    RingerIo(IIoMux* iomux, IRinger* ringer, IInstanceLog* log, ClientMediaConfig* config);
    ~RingerIo() override;

    // IDeviceIo
    void QueryDevices(void* context) override;
    void CleanRemoteDevices(int) override;
    // A ringer has no separate start step here, as PlayRingtone and PlayTone name the device
    // themselves.
    const char* StartDevice(int, int, const char*, int) override { return nullptr; }
    void StopDevice(void*, const char*) override {}
    void SelectDevice(const char* app, const char* deviceId) override;
    const char* GetDeviceIo(const char* app) override;
    void SelectRingtone(const char* app, const char* ident) override;
    const char* GetRingtone(const char* app) override;
    void RemoteMediaIoDeviceAdded(const char* deviceId, int type, unsigned capabilities,
                                  const char* displayName) override;
    void RemoteMediaIoDeviceRemoved(const char* deviceId) override;
    void ReportDeviceList(int) override;
    void AddDeviceIoUser(UDeviceIo* user) override;
    void RemoveDeviceIoUser(UDeviceIo* user) override;

    // IRingerIo
    void SetUsers(URingerIo* closeUser, UDeviceIo* deviceUser, URingtone* ringtoneUser) override;
    void QueryRingtones(void* context) override;
    void PlayRingtone(const char* device, int mode, const char* ident) override;
    void StopRingtone(const char* device) override;
    void QueryTones(void* context) override;
    void PlayTone(const char* device, int mode, const char* ident) override;
    void SetSelectDeviceUser(USelectDeviceIo* user) override;
    void Close(URingerIo* user) override;
    void RemoteRingerIoRingtoneAdded(const char* ident, const char* title, bool selected) override;
    void RemoteRingerIoRingtoneRemoved(const char* ident) override;
    void ReportRingtoneList() override;
    void AddRingtoneUser(URingtone* user) override;
    void RemoveRingtoneUser(URingtone* user) override;

    // URinger
    void RingerDeviceList(void* context) override;
    void RingtoneList(void* context) override;
    void ToneList(void* context) override;
    void CloseRingerComplete() override;

    void IoExec(RingerIoClose*, void* context) override;

    // Stored in a choice in place of a ringtone identifier. Since choices are persisted, a changed
    // text would no longer match those already written.
    static constexpr const char* NO_RINGTONE = "No Ringtone";
    // Bounds how far remote additions can grow the list; local ringtones are not counted.
    static constexpr unsigned MAX_REMOTE_RINGTONES = 256;

    const SelectedDeviceList& DeviceChoices() const { return selectedDevices; }
    const SelectedDeviceList& RingtoneChoices() const { return selectedRingtones; }

private:
    bool AppMatches(const SelectedDeviceIo* e, void* context) const;
    RingtoneItem* FindRingtone(const char* ident);
    void PostClose();

    IIoMux* iomux;
    // Not deleted by this class. May be null from the start, and becomes null once the ringer has
    // closed, so each use checks it.
    IRinger* ringer;
    URingerIo* closeUser;
    URingtone* ringtoneUser;
    USelectDeviceIo* selectUser;
    ClientMediaConfig* config;
    // Close items posted but not yet run; completion is considered only when it is back at 0.
    int pending;
    // Set by the first Close and not reset, which keeps the closing steps from running twice.
    bool shutDown;
    bool closeWaiting;      // for the last additional user to go
    // Local and remote ringtones share this list and are told apart by the remote flag, while
    // tones come from the platform alone.
    istd::list<RingtoneItem> ringtones;
    istd::list<RingtoneItem> tones;
    SelectedDeviceList selectedRingtones;
    // Carries the loss of a marked ringtone over to the next RingtoneList, which clears it whether
    // or not a replacement is found.
    bool ringtoneRemoved;
    istd::list<URingtoneHelper> ringtoneUsers;
};
