// The user of a device I/O object's shareable applications: the client's
// media bridge, and application sharing's additional users. The video
// device I/O and the application-sharing device I/O both report to it.
#pragma once

#include <cstdint>

class UAppSharingIo {
public:
    virtual void AddAppSharingApplication(int appId, const char* name, const char* description, const char* hwId,
                                          const char* icon, const char* thumbnail, bool desktop) = 0;
    virtual void RemoveAppSharingApplication(int appId) = 0;
    virtual void UpdateAppSharingApplication(int appId, const char* name, const char* description,
                                             const char* hwId, const char* icon, const char* thumbnail) = 0;
    virtual void CloseAppSharingIoComplete() {}
    // One sharing message for a container of the local user interface
    // (container: the user interface's own identifier of its session).
    virtual void MediaIoAppSharingContainerSend(const uint8_t* /*message*/, unsigned /*length*/, int /*reserved*/,
                                                void* /*container*/, int /*reserved2*/, int /*mediaType*/) {}
    // Asks the user interface to request control for a participant.
    virtual void RequestAppSharingControl(const char* /*userId*/) {}

protected:
    ~UAppSharingIo() {}
};
