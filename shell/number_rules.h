// How a number that the user picks outside the web user interface is called:
// through the PBX, as a transfer, or on the cellular network through the
// phone's own dialer, with the PBX's call-through and callback variants; the
// normalisation of numbers with the dial location the core provides; the
// tell-tale of internal numbers; and the URLs other applications open with
// the application.
//
// Texts are UTF-8 of any length and content; no fixed buffer anywhere, and
// integers read from texts saturate. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/iomux.h"

// The dial location "PHONE/DIAL-LOCATION" carries (pairs of words: cc, ac,
// ntp, itp, pbx, len). Before one arrives the prefixes are absent.
struct DialLocation {
    std::string raw;
    std::string countryCode;                        // "cc", e.g. 49
    std::string areaCode;                           // "ac"
    std::optional<std::string> nationalPrefix;      // "ntp", e.g. 0
    std::optional<std::string> internationalPrefix; // "itp", e.g. 00
    std::string subscriberNumbers;                  // "pbx": ranges separated by backslash-comma
    int internalLength = 0;                         // "len": at least 3 once a location arrived

    // Replaces everything with what value says.
    void Parse(const std::string& value);
};

// A forms property read as an integer: the leading decimal integer (a sign
// allowed), saturated to the int range; 0 for none.
int forms_int(const std::string& value);
// A forms property read as a flag: non-empty and not exactly "0".
bool forms_bool(const std::string& value);

// Keeps 0-9, "#", "*", "+" and ",", in order.
std::string strip_separators(const std::string& number);
// 112, 911 or 999, after the separators are stripped.
bool is_emergency_number(const std::string& number);
// The number as an international "+" number where the dial location allows.
std::string contact_number(const DialLocation& location, const std::string& number);
// Whether a normalised or stripped number lies in the PBX's own ranges.
bool call_is_internal(const DialLocation& location, const std::string& number);
// A name rather than a number: some character other than a digit and
// "+-*/()#  ,"; false for an empty text.
bool number_is_h323(const std::string& text);
// The text of a URL's part with its percent escapes decoded; nothing when an
// escape is broken or the bytes are no UTF-8.
std::optional<std::string> percent_decode(const std::string& text);

// What the dialing rules ask of the shell around them.
class UDialing {
public:
    // Named events towards the core.
    virtual void DialingDialNumber(const std::string& number) = 0;    // "PHONE/DIAL-NUMBER", no name, audio
    virtual void DialingTransferToNumber(const std::string& number) = 0;  // "PHONE/TRANSFER-TO-NUMBER"
    virtual void DialingDialSip(const std::string& address) = 0;      // "PHONE/DIAL-SIP", no name, audio
    virtual void DialingStartChat(const std::string& address) = 0;    // "PHONE/START-CHAT"
    virtual void DialingMobility(const std::string& xml) = 0;         // "PHONE/PBX-VELMORA-DATA-MOBILITY"
    // ios_dial_number: the number comes back as Dialing::DialNumber on the
    // main loop.
    virtual void DialingDialNumberLater(const std::string& number) = 0;
    // Opens a permalink in the core (shell-to-core call 38); false when the
    // core does not run, and the commands stay stored.
    virtual bool DialingOpenPermalink(const std::string& commands) = 0;
    // The system's URL opener.
    virtual bool DialingCanOpenUrl(const std::string& url) = 0;
    virtual void DialingOpenUrl(const std::string& url) = 0;
    virtual void DialingShowToast(const std::string& text) = 0;
    // The reachability status: 0 none, 1 Wi-Fi (local network), 2 WWAN.
    virtual int DialingReachabilityStatus() = 0;

protected:
    ~UDialing() {}
};

class Dialing final : public UTimer {
public:
    // ownBundle: this application's identifier (URLs it opened itself are
    // refused); configHost: the host name of the maker's configuration
    // service whose links are taken, empty for none.
    Dialing(IIoMux* iomux, UDialing* user, std::string ownBundle, std::string configHost);
    ~Dialing();

    // The forms properties of dialing ("PHONE/DIAL-LOCATION",
    // "ANDROID/GSM-USE", "FORMS/GSM-CALL-METHOD", "FORMS/MOBILITY-DEVICE-ID",
    // "FORMS/MOBILITY-PHONE-NUMBER", "PHONE/DIAL-GSM",
    // "PHONE/DIAL-DIRECT-GSM"); false for any other name.
    bool SetFormsProperty(const std::string& name, const std::string& value);

    void RegistrationState(int value);
    bool NoMediaCallMode();
    void UpdateNoMediaCall();
    // Hands the number to the cellular dialer; false when neither dialer
    // address could be opened.
    bool DialDirectGsm(const std::string& number);
    void DialGsm(const std::string& number, const std::string& numberPbx);
    void DialContact(const std::string& number);
    void TransferToContact(const std::string& number);
    void DialNumber(const std::string& number);

    // Whether the application takes the URL (nothing: no URL); source: the
    // opening application's identifier.
    // why: when refused, the reason as a person reads it.
    bool ShouldOpenUrl(const std::optional<std::string>& url, const std::string& source, std::string* why = nullptr);
    // Takes and acts on the URL; the answer as ShouldOpenUrl gives it. A
    // URL not taken leaves in why (when given) what a person is told of
    // it, empty when the kind of URL says enough.
    bool OpenUrl(const std::optional<std::string>& url, const std::string& source, std::string* why = nullptr);
    // Stored permalink commands, handed over by the start-up (and cleared).
    std::optional<std::string> TakeCommands();

    void TimerOnTimeout(ITimer* timer) override;

    DialLocation location;
    int gsmUse = 0;          // 0 never, 1 unregistered, 2 external, 3 always, 4 off Wi-Fi
    int gsmCallMethod = 0;   // 0 direct, 1 call-through, 2 callback
    std::string mobilityDeviceId;
    std::string mobilityPhoneNumber;
    bool registrationStateUp = false;
    int registrationStateValue = 0;
    bool dialingGsm = false;
    bool transferToNormalizedNumber = false;
    std::optional<std::string> commands;

private:
    enum class UrlAction { None, Commands, Tel, Sip, Chat };
    // The answer for url and what taking it means (with its argument).
    bool Judge(const std::string& url, const std::string& source, UrlAction* action, std::string* argument,
               std::string* why = nullptr);
    void SetCommands(const std::optional<std::string>& text);

    UDialing* user;
    std::string ownBundle;
    std::string configHost;
    ITimer gsmTimer;
};
