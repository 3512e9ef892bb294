// The device list the audio and the ringer device I/O keep alike: the
// platform driver's devices and the remote ones other clients announce,
// reconciled with the applications' persisted choices on every report of the
// driver, and told to the device user and the additional users. Each kind
// adds its own steps through the three hooks. Loop thread only.
#pragma once

#include <vector>

#include "deviceio/device_io.h"
#include "deviceio/selected_devices.h"

class IInstanceLog;

// One device, the driver's or a remote one.
struct DeviceItem : istd::listElement<DeviceItem> {
    DeviceItem(const char* id, const char* displayName, int type, unsigned capabilities, bool remote);
    ~DeviceItem() override;
    DeviceItem(const DeviceItem&) = delete;
    DeviceItem& operator=(const DeviceItem&) = delete;
    char* id;
    char* displayName;
    int type;
    unsigned capabilities;
    bool stale;                 // a driver device the report being reconciled may no longer hold
    bool selected;
    bool startedAsHookDevice;   // audio only
    bool remote;
};

// One device as a platform driver lists it.
struct DriverDevice {
    const char* id;
    const char* displayName;
    int type;
    unsigned capabilities;
};

// The driver's devices by index; the audio driver and the ringer list theirs
// through the same operations.
template <class Driver>
std::vector<DriverDevice> driver_devices(Driver* driver)
{
    std::vector<DriverDevice> list;
    unsigned n = driver ? driver->GetDeviceCount() : 0;
    for (unsigned i = 0; i < n; i++)
        list.push_back({driver->GetDeviceName(i), driver->GetDeviceDisplayName(i), driver->GetDeviceType(i),
                        driver->GetDeviceCapabilities(i)});
    return list;
}

// A kind's log texts (each begins with the object) and its one difference.
struct DeviceListTexts {
    const char* list;               // context, device user, additional users, driver devices
    const char* native;             // position, device, app, primary and fallback index
    const char* remote;             // position, device, app, selected, position, bound
    const char* available;          // device
    const char* removed;            // device
    const char* newAfterRemoval;    // device
    const char* tooManyRemote;      // count, device
    bool refreshDriverDevices;      // a listed driver device takes the type and capabilities reported now
};

class DeviceListIo {
public:
    // Remote devices other clients may announce; more are logged and ignored.
    static constexpr unsigned MAX_REMOTE_DEVICES = 256;

protected:
    // reporter: the device I/O object the users are told about (and logged as).
    DeviceListIo(IDeviceIo* reporter, const DeviceListTexts& texts, IInstanceLog* log);
    virtual ~DeviceListIo();

    // The driver's report: marks, the choice among the driver's devices and
    // then among remote ones, the reports to the users, the choices'
    // availability and the removal of the driver devices that went.
    void ReconcileDevices(void* context, const std::vector<DriverDevice>& local, bool haveDriver);
    // After a selected device went: the first available choice of the last
    // asking application whose device is listed becomes the selection, told
    // to the device user.
    void SelectAfterRemoval();
    DeviceItem* FindDevice(const char* id);
    // Whether one more remote device may be listed (logged when not).
    bool RemoteRoom(const char* id);
    // The device to the device user, and to the additional users when asked.
    void TellAdded(void* context, DeviceItem* d, bool toUsers);

    // A choice matched a device.
    virtual void DeviceChosen(const char* /*id*/) {}
    // A driver device became the selection.
    virtual void DriverDeviceSelected(DeviceItem* /*d*/) {}
    // The selected driver device is no longer offered; d goes right after.
    virtual void SelectedDeviceGone(DeviceItem* /*d*/) {}

    IInstanceLog* log;
    UDeviceIo* deviceUser;
    istd::list<UDeviceIoHelper> deviceUsers;
    istd::list<DeviceItem> devices;
    SelectedDeviceList selectedDevices;
    char* lastApp;              // of the last GetDeviceIo
    bool deviceRemoved;         // the selected device went

private:
    void TellQueryResult(void* context);
    void* Self() const { return static_cast<void*>(reporter); }

    IDeviceIo* reporter;
    const DeviceListTexts& texts;
};
