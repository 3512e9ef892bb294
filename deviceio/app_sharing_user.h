// The user of a device I/O object's shareable applications: the client's
// media bridge, and application sharing's additional users. The video
// device I/O and the application-sharing device I/O both report to it.
#pragma once

class UAppSharingIo {
public:
    virtual void AddAppSharingApplication(int appId, const char* name, const char* description, const char* hwId,
                                          const char* icon, const char* thumbnail, bool desktop) = 0;
    virtual void RemoveAppSharingApplication(int appId) = 0;
    virtual void UpdateAppSharingApplication(int appId, const char* name, const char* description,
                                             const char* hwId, const char* icon, const char* thumbnail) = 0;
    virtual void CloseAppSharingIoComplete() {}

protected:
    ~UAppSharingIo() {}
};
