// The platform ringer: one local ringer device, the shell's ringtone and
// notification-tone lists (parsed in place, never copied), and playing and
// stopping a tone through the shell. Loop thread only; query answers are
// posted work.
#pragma once

#include "deviceio/ringer.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

struct ios_ringer_query_devices;
struct ios_ringer_query_ringtones;
struct ios_ringer_query_tones;
struct ios_ringer_close;

// XML entity decoding in place or into another buffer (the output never runs
// ahead of the input); returns the length written, a zero byte follows.
unsigned ringer_xml_decode(char* destination, const char* source, unsigned maximum);

// A cursor over one list text ("<tunes>..." or "<tones>...").
struct RingerList {
    static constexpr unsigned TITLE_SIZE = 256;
    static constexpr unsigned IDENT_SIZE = 1024;
    const char* text;
    const char* marker;         // "<tune tag='" or "<tone tag='"
    unsigned count;
    unsigned index;
    const char* position;       // just after the element's marker, or null
    char title[TITLE_SIZE];
    char ident[IDENT_SIZE];

    void Init(const char* text, const char* marker);
    bool Seek(unsigned i);
    const char* Title(unsigned i);
    const char* Ident(unsigned i);
};

class ios_ringer : public UIoContext,
                   public IRinger,
                   public UIoExecSubclass<ios_ringer_query_devices>,
                   public UIoExecSubclass<ios_ringer_query_ringtones>,
                   public UIoExecSubclass<ios_ringer_query_tones>,
                   public UIoExecSubclass<ios_ringer_close> {
public:
    ios_ringer(IIoMux* iomux, IInstanceLog* log);

    void Initialize(URinger* user) override { this->user = user; }
    void QueryDevices(void* context) override;
    unsigned GetDeviceCount() override { return 1; }
    const char* GetDeviceName(unsigned) override { return DEVICE_ID; }
    int GetDeviceType(unsigned) override { return DEVICE_TYPE; }
    unsigned GetDeviceCapabilities(unsigned) override { return 0; }
    const char* GetDeviceDisplayName(unsigned index) override;
    void QueryRingtones(void* context) override;
    unsigned GetRingtoneCount() override { return ringtones.count; }
    const char* GetRingtoneTitle(unsigned index) override { return ringtones.Title(index); }
    const char* GetRingtoneIdent(unsigned index) override { return ringtones.Ident(index); }
    void PlayRingtone(const char* device, int mode, const char* ident) override;
    void StopRingtone(const char* device) override;
    void QueryTones(void* context) override;
    unsigned GetToneCount() override { return tones.count; }
    const char* GetToneTitle(unsigned index) override { return tones.Title(index); }
    const char* GetToneIdent(unsigned index) override { return tones.Ident(index); }
    void PlayTone(const char* device, int mode, const char* ident) override;
    void Close() override;

    static constexpr const char* DEVICE_ID = "Ringer";
    static constexpr int DEVICE_TYPE = 64;
    static constexpr unsigned NAME_SIZE = 4096;

    // The name to play for a ringtone identifier, null when there is none
    // (or it does not fit, or a file lies outside the documents).
    const char* ResolveRingtone(const char* ident) { return Resolve(ringtones, ident); }

private:
    const char* Resolve(RingerList& list, const char* ident);
    using UIoExecSubclass<ios_ringer_query_devices>::IoExec;
    using UIoExecSubclass<ios_ringer_query_ringtones>::IoExec;
    using UIoExecSubclass<ios_ringer_query_tones>::IoExec;
    using UIoExecSubclass<ios_ringer_close>::IoExec;
    void IoExec(ios_ringer_query_devices*, void* context) override;
    void IoExec(ios_ringer_query_ringtones*, void* context) override;
    void IoExec(ios_ringer_query_tones*, void* context) override;
    void IoExec(ios_ringer_close*, void* context) override;
    void IoContextNotify(bool, bool) override {}
    void Done();
    const char* Device(const char* device);

    IIoMux* iomux;
    URinger* user = nullptr;
    IInstanceLog* log;
    bool playing = false;
    RingerList ringtones;
    RingerList tones;
    int pending = 0;
    bool closing = false;
    bool ringing = false;
    char name[NAME_SIZE];
};
