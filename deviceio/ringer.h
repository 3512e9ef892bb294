// The platform ringer as the ringer device I/O sees it (IRinger), and what
// it calls back (URinger). Answers to queries arrive as posted work, never
// from inside the query call.
#pragma once

class IIoMux;
class IInstanceLog;

class URinger {
public:
    virtual void RingerDeviceList(void* context) = 0;
    virtual void RingtoneList(void* context) = 0;
    virtual void ToneList(void* context) = 0;
    virtual void CloseRingerComplete() = 0;

protected:
    ~URinger() {}
};

class IRinger {
public:
    static IRinger* Create(IIoMux* iomux, IInstanceLog* log);

    virtual ~IRinger() {}
    virtual void Initialize(URinger* user) = 0;
    virtual void QueryDevices(void* context) = 0;
    virtual unsigned GetDeviceCount() = 0;
    virtual const char* GetDeviceName(unsigned index) = 0;
    virtual int GetDeviceType(unsigned index) = 0;
    virtual unsigned GetDeviceCapabilities(unsigned index) = 0;
    virtual const char* GetDeviceDisplayName(unsigned index) = 0;
    virtual void QueryRingtones(void* context) = 0;
    virtual unsigned GetRingtoneCount() = 0;
    virtual const char* GetRingtoneTitle(unsigned index) = 0;
    virtual const char* GetRingtoneIdent(unsigned index) = 0;
    virtual void PlayRingtone(const char* device, int mode, const char* ident) = 0;
    virtual void StopRingtone(const char* device) = 0;
    virtual void QueryTones(void* context) = 0;
    virtual unsigned GetToneCount() = 0;
    virtual const char* GetToneTitle(unsigned index) = 0;
    virtual const char* GetToneIdent(unsigned index) = 0;
    virtual void PlayTone(const char* device, int mode, const char* ident) = 0;
    virtual void Close() = 0;
};
