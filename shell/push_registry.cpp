/*
 * Keeps one device token per push channel and turns a push's JSON text into an incoming call, a
 * local notification or a badge change. With autostart on, the entry points go through Receive and
 * onMessageReceived to Dispatch, which decrypts the payload and ends in CallReport for calls. A
 * push that may be a call but cannot be read is still reported, without details. Tokens, the call
 * list and the interface flags live in the shared PhoneIosState, and the rest of the shell is
 * reached through UPushRegistry. The completion given to onMessageReceived travels down this path
 * and runs where the handling ends.
 */
#include "shell/push_registry.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "bridge/ios_data.h"
#include "shell/local_notifications.h"
#include "shell/push_payload.h"
#include "bridge/shell_json.h"
#include "runtime/debug.h"
#include "runtime/identifiers.h"

const char PushRegistry::TOKEN_FILE[] = "push_token";
const char PushRegistry::TOKEN_FILE_VOIP[] = "push_token_voip";
const char PushRegistry::VOIP_TYPE[] = "voip";

namespace {

// Lower-case hex for the log, two digits a byte: 0xAF gives "af". The loop variable is unsigned,
// since a negative char would index before the table.
std::string Hex(const std::string& bytes)
{
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
    return out;
}

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, on which push_conf_id
// refuses the whole text.
int HexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// An empty prefix matches any text, so Dispatch tests for that first. A text shorter than the
// prefix compares unequal.
bool Begins(const std::u16string& s, const std::u16string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Decides two things: didUpdatePushCredentials drops the VoIP token for these codes, and
// CallReport shows no call. The comparison is exact, so lower-case codes do not count.
bool ChinaLocale(const std::string& country)
{
    return country == "CN" || country == "CHN";
}

// An integer as the platform reads a number or a text: leading blanks, a
// sign and digits; anything else 0.
int64_t IntegerValue(const std::u16string& text)
{
    // The word "true" counts as 1. In other text strtoll stops at the first character that is no
    // digit, so "12x" gives 12, and a number beyond 64 bits ends at the nearest limit.
    if (text == u"true") return 1;
    std::string s = ios_utf8(text);
    return strtoll(s.c_str(), nullptr, 10);
}

// True only when the end of the file was reached: a read error leaves n negative, and a file of
// more than 1024 bytes stops the loop with n still positive. Token then makes a new token.
bool ReadFile(const std::string& path, std::string* out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[64];
    ssize_t n;
    out->clear();
    while ((n = read(fd, buf, sizeof(buf))) > 0 && out->size() < 1024) out->append(buf, size_t(n));
    close(fd);
    return n == 0;
}

std::string AutostartFlag(bool autostart)
{
    return autostart ? "1" : "0";
}

}  // namespace

// Dashes are skipped wherever they stand, and the digits fill the bytes from the left, high half
// first: "a5" sets 0xa0, then adds 5 to make 0xa5. A 33rd digit is refused before it could write
// past the 16 bytes.
std::optional<IosUuid> push_conf_id(const std::u16string& text)
{
    IosUuid id{};
    size_t digits = 0;
    for (char16_t c : text) {
        if (c == u'-') continue;
        int d = HexDigit(c);
        if (d < 0 || digits >= 32) return std::nullopt;
        id[digits / 2] = uint8_t(id[digits / 2] | (digits % 2 ? d : d << 4));
        digits++;
    }
    if (digits != 32) return std::nullopt;
    return id;
}

std::string push_uuid_text(const IosUuid& uuid)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < 16; i++) {
        // Dashes go before bytes 4, 6, 8 and 10, and each byte gives two digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += HEX[uuid[i] >> 4];
        out += HEX[uuid[i] & 15];
    }
    return out;
}

PushRegistry::PushRegistry(PhoneIosState& state, UPushRegistry* user, std::string documents,
                           LocalNotifications* notifications)
    : state(state), user(user), documents(std::move(documents)), notifications(notifications)
{
}

void PushRegistry::Log(const std::string& line)
{
    if (log) log(line);
    else debug->printf("%s", line.c_str());
}

// Returns the stored token if the file holds exactly TOKEN_BYTES bytes; a missing, unreadable or
// wrongly sized file is replaced by a new random token. Nothing is returned when the new one
// cannot be stored, since a token that is not kept would differ the next time.
std::optional<std::string> PushRegistry::Token(const char* file)
{
    std::string path = documents + "/" + file;
    std::string token;
    if (ReadFile(path, &token) && token.size() == TOKEN_BYTES) return token;
    token.resize(TOKEN_BYTES);
    random_bytes(&token[0], uint32(TOKEN_BYTES));
    // Written beside and renamed: a token is whole or not there. Readable by
    // the user only (mkstemp's mode).
    std::string tmp = path + ".XXXXXX";
    // mkstemp writes the real name over the X's in tmp, and the rename and unlink below depend on
    // that.
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) return std::nullopt;
    // A short write counts as failure, and fsync puts the bytes on disk before the rename gives
    // them their final name.
    bool ok = write(fd, token.data(), token.size()) == ssize_t(token.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return std::nullopt;
    }
    return token;
}

void PushRegistry::registerForRemoteNotification()
{
    // Badge, sound and alert, no categories; the desktop grants what it was
    // asked for.
    didRegisterUserNotificationSettings(7);
}

void PushRegistry::didRegisterUserNotificationSettings(unsigned long types)
{
    // The text takes 36 characters and a 64-bit mask at most 16 hex digits, so 53 bytes with the
    // end mark fit.
    char line[64];
    snprintf(line, sizeof(line), "didRegisterUserNotificationSettings %lx", types);
    Log(line);
    // With nothing granted, no token is read or made. Otherwise each channel is handled on its
    // own, so a failure of the alert token does not hold back the VoIP token.
    if (!types) return;
    std::optional<std::string> token = Token(TOKEN_FILE);
    if (token) didRegisterForRemoteNotificationsWithDeviceToken(*token);
    else didFailToRegisterForRemoteNotificationsWithError(std::string("token file: ") + strerror(errno));
    std::optional<std::string> voip = Token(TOKEN_FILE_VOIP);
    if (voip) didUpdatePushCredentials(VOIP_TYPE, *voip);
}

void PushRegistry::didFailToRegisterForRemoteNotificationsWithError(const std::string& error)
{
    Log("didFailToRegisterForRemoteNotificationsWithError: " + error);
}

void PushRegistry::didRegisterForRemoteNotificationsWithDeviceToken(const std::string& token)
{
    state.apnToken = token;
    Log("didRegisterForRemoteNotificationsWithDeviceToken: " + Hex(token) + " Badge Sound Alert");
    // Until the web server runs, the token is only kept in state. Both tokens are passed,
    // whichever of them changed.
    if (state.webserver_started) user->PushTokens(state.apnToken, state.apnTokenVoIP);
}

void PushRegistry::didUpdatePushCredentials(const std::string& type, const std::string& token)
{
    std::string country = user->PushCountryCode();
    Log("didUpdatePushCredentials: " + type + " " + country + " " + Hex(token));
    if (type != VOIP_TYPE) return;
    // The reset also removes a token that was stored under an earlier country.
    if (ChinaLocale(country)) state.apnTokenVoIP.reset();
    else state.apnTokenVoIP = token;
    if (state.webserver_started) user->PushTokens(state.apnToken, state.apnTokenVoIP);
}

void PushRegistry::didInvalidatePushTokenForType(const std::string& type)
{
    Log("didInvalidatePushTokenForType: " + type);
}

void PushRegistry::Receive(bool autostart, const std::string& payload, std::function<void()> completion)
{
    if (!autostart) {
        // The completion has to run first, as PushExit ends the process.
        if (completion) completion();
        user->PushExit();
        return;
    }
    // True asks for a network check. An empty completion may be passed on, since onMessageReceived
    // tests it before the call.
    if (onMessageReceived(ios_utf16(payload.c_str()), std::move(completion))) user->PushCheckNetwork();
}

void PushRegistry::didReceiveRemoteNotification(const std::string& userInfo)
{
    bool autostart = user->PushAutostart();
    Log("didReceiveRemoteNotification " + AutostartFlag(autostart) + " " + userInfo);
    Receive(autostart, userInfo, nullptr);
}

// The completion is answered before the push is handled, so its result does not depend on the
// outcome. Receive then gets none, which keeps it from running twice.
void PushRegistry::didReceiveRemoteNotification(const std::string& userInfo, std::function<void(int)> completion)
{
    bool autostart = user->PushAutostart();
    Log("didReceiveRemoteNotification fetch " + AutostartFlag(autostart) + " " + userInfo);
    // New data.
    if (completion) completion(0);
    Receive(autostart, userInfo, nullptr);
}

void PushRegistry::didReceiveIncomingPushWithPayload(const std::string& payload, const std::string& type)
{
    bool autostart = user->PushAutostart();
    Log("didReceiveIncomingPushWithPayload " + AutostartFlag(autostart) + " " + type + " " + payload);
    Receive(autostart, payload, nullptr);
}

void PushRegistry::didReceiveIncomingPush(const std::string& payload, std::function<void()> completion)
{
    bool autostart = user->PushAutostart();
    Log("didReceiveIncomingPushWithPayload withCompletionHandler " + AutostartFlag(autostart) + " " + VOIP_TYPE +
        " " + payload);
    Receive(autostart, payload, std::move(completion));
}

bool PushRegistry::onMessageReceived(const std::u16string& dictionary, std::function<void()> completion)
{
    // Exactly once, whichever path ends the handling.
    auto once = std::make_shared<std::function<void()>>(std::move(completion));
    return Dispatch(dictionary, [once]() {
        // Taken out and cleared before it runs, so a call made from within the completion finds
        // nothing left. The explicit null is needed because a moved-from std::function has no
        // specified content.
        std::function<void()> done = std::move(*once);
        *once = nullptr;
        if (done) done();
    });
}

// Sorts a push by type. A missing type counts as a call, and a call that fails before its
// conference ID is found goes to CallReport with an empty Caller. Other types that fail just run
// the completion and return true.
bool PushRegistry::Dispatch(const std::u16string& dictionary, std::function<void()> completion)
{
    static const char PREFIX[] = "onMessageReceived";
    PushRegistry* self = this;
    PushLog plog = [self](const std::string& line) { self->Log(line); };
    JsonIo info;
    uint16_t top = JsonIo::NONE;
    if (info.decode(dictionary)) top = info.get_first(JsonIo::OBJECT, JsonIo::NONE);
    PushOuterPayload outer;
    if (push_payload_read(info, top, PREFIX, plog, &outer) != PushRead::OK) return CallReport(Caller(), completion);

    bool call = !outer.type || *outer.type == u"call";
    // A badge push may do without salt and data, as its number stands in the outer payload. Past
    // this block outer.type is set, which the dereference further down relies on.
    if (!outer.type || (*outer.type != u"badge" && !(outer.salt && outer.data))) {
        Log("onMessageReceived no type salt data");
        if (call) return CallReport(Caller(), completion);
        completion();
        return true;
    }
    std::optional<std::u16string> password = user->PushPassword();
    JsonIo inner;
    uint16_t o = JsonIo::NONE;
    // A badge push that does carry salt and data is decrypted too, and if that fails it returns
    // before the badge is set. Without them inner stays empty and o is NONE.
    if (outer.salt && outer.data) {
        if (push_payload_decrypt(*outer.salt, password, *outer.data, PREFIX, plog, &inner) != PushDecrypt::OK) {
            if (call) return CallReport(Caller(), completion);
            completion();
            return true;
        }
        o = inner.get_first(JsonIo::OBJECT, JsonIo::NONE);
    }
    // Applies to any type that carries a badge, calls included.
    if (outer.badge && notifications) notifications->setBadgeNumber(IntegerValue(*outer.badge));

    const std::u16string& type = *outer.type;
    if (type == u"notification" || type == u"obsolete" || type == u"badge") {
        if (notifications && type == u"notification") notifications->pushNotification(inner, o, password);
        if (notifications && type == u"obsolete") notifications->pushObsolete(inner, o, password);
        completion();
        return false;
    }
    if (!call) {
        Log("onMessageReceived unknown type");
        completion();
        return true;
    }

    // A missing field reads as empty, so one test covers both cases below.
    auto get = [&](const char16_t* name) {
        return inner.get_string(o, std::u16string_view(name)).value_or(std::u16string());
    };
    std::optional<std::u16string> confId = inner.get_string(o, std::u16string_view(u"confID"));
    if (!confId) {
        Log("onMessageReceived no conference ID");
        return CallReport(Caller(), completion);
    }
    Caller caller;
    // A confID that is present but malformed leaves callId empty, while the number and names below
    // are still used.
    caller.callId = push_conf_id(*confId);
    caller.h323 = get(u"h323");
    std::u16string number = get(u"e164"), subs = get(u"prefixSubs"), ntl = get(u"prefixNtl"),
                   intl = get(u"prefixIntl");
    // Cuts prefixSubs off if at least 7 characters remain, or if the number also begins with
    // prefixNtl or prefixIntl. With prefixSubs "49711", "497111234567" has 12 characters, 5 + 7,
    // and becomes "1234567"; "4971120" stays whole unless one of the other prefixes matches.
    if (!subs.empty() && Begins(number, subs) &&
        (number.size() >= subs.size() + 7 || (!ntl.empty() && Begins(number, ntl)) ||
         (!intl.empty() && Begins(number, intl))))
        number = number.substr(subs.size());
    caller.number = number;
    // The order of the names is the order of preference: the first non-empty field wins.
    auto first = [&](std::initializer_list<const char16_t*> names) {
        for (const char16_t* n : names) {
            std::u16string v = get(n);
            if (!v.empty()) return v;
        }
        return std::u16string();
    };
    // The further parties are appended in a fixed order: dn "Ann" with transCN "Bob" and
    // calledE164 "20" gives "Ann by Bob for 20". The number, its prefix already cut, stands in
    // only when dn, cn and h323 are all empty.
    std::u16string name = first({u"dn", u"cn", u"h323"});
    if (name.empty()) name = number;
    std::u16string party = first({u"transDN", u"transCN", u"transH323", u"transE164"});
    if (!party.empty()) name += u" by " + party;
    party = first({u"divDN", u"divCN", u"divH323", u"divE164"});
    if (!party.empty()) name += u" via " + party;
    party = first({u"calledDN", u"calledCN", u"calledH323", u"calledE164"});
    if (!party.empty()) name += u" for " + party;
    caller.name = name;
    return CallReport(caller, completion);
}

bool PushRegistry::CallReport(const Caller& caller, std::function<void()> completion)
{
    // Without a call screen (a "CN" locale, or a program that has none) the
    // push ends here.
    if (ChinaLocale(user->PushCountryCode()) || !user->PushCallProvider()) {
        Log("onMessageReceived no CallKit");
        completion();
        return true;
    }
    PushCallUpdate update;
    // A number wins over h323. Without one, an h323 holding an @ goes out as an e-mail address and
    // any other, even an empty one, as generic.
    if (!caller.number.empty()) {
        update.handleType = PushCallUpdate::Handle::PHONE_NUMBER;
        update.handle = caller.number;
    }
    else {
        update.handleType = caller.h323.find(u'@') != std::u16string::npos ? PushCallUpdate::Handle::EMAIL_ADDRESS
                                                                            : PushCallUpdate::Handle::GENERIC;
        update.handle = caller.h323;
    }
    update.localizedCallerName = caller.name;
    user->PushObsoleteCxCalls();

    std::vector<CxCall>& calls = state.cxCalls;
    IosDate now = state.now ? state.now() : 0;
    // All zeros marks a call that has no conference ID yet.
    const IosUuid none{};
    size_t at = calls.size();
    if (caller.callId) {
        const IosUuid& u = *caller.callId;
        for (size_t i = 0; i < calls.size(); i++) {
            const CxCall& c = calls[i];
            if (c.released && !(c.incoming && !c.pushed) && c.conf_id == u) {
                calls.erase(calls.begin() + long(i));
                break;
            }
        }
        for (size_t i = 0; i < calls.size() && at == calls.size(); i++)
            if (calls[i].conf_id == u) at = i;
        if (at == calls.size()) {
            for (size_t i = 0; i < calls.size(); i++) {
                CxCall& c = calls[i];
                // An unreleased call still without a conference ID takes over this push's ID,
                // number and name. It keeps its own uuid, so the call screen is updated under that
                // and not under the conference ID.
                if (c.released || c.conf_id != none) continue;
                at = i;
                c.conf_id = u;
                c.number = caller.number;
                c.name = caller.name;
                c.video = false;
                if (!c.claimed && !c.released) {
                    Log("onMessageReceived cxReportCallUpdated " + push_uuid_text(u));
                    user->PushReportCallUpdated(c.uuid, update);
                }
                break;
            }
        }
        if (at == calls.size()) calls.push_back(CxCall::cxCallWithUUID(u, u, caller.number, false, true, caller.name,
                                                                       false, now));
    }
    else {
        // A push without an ID is tied to the first unreleased incoming call in the list; an entry
        // with a fresh uuid is added only when there is none.
        for (size_t i = 0; i < calls.size() && at == calls.size(); i++)
            if (!calls[i].released && calls[i].incoming) at = i;
        if (at == calls.size()) {
            IosUuid uuid;
            uuid_create(uuid.data());
            calls.push_back(CxCall::cxCallWithUUID(uuid, none, caller.number, false, true, caller.name, false, now));
        }
    }
    calls[at].pushed = true;
    IosUuid uuid = calls[at].uuid;
    Log("onMessageReceived cxReportNewIncomingCall " + (caller.callId ? push_uuid_text(*caller.callId) : "null") +
        " " + push_uuid_text(uuid));
    // The callback holds a plain pointer, so the registry must outlive a pending report. The uuid
    // and the update are captured as copies, independent of later changes to cxCalls.
    PushRegistry* self = this;
    user->PushReportNewIncomingCall(uuid, update, [self, uuid, update, completion](
                                                      const std::optional<std::string>& error) {
        if (error) {
            self->Log("onMessageReceived cxReportNewIncomingCall failed " + *error);
            // A failed report falls back to updating the same uuid, but only if there is a handle
            // to show.
            if (!update.handle.empty()) self->user->PushReportCallUpdated(uuid, update);
        }
        else {
            // With the phone off hook or a call already presented, unclaimed calls are cleared
            // after 2 seconds, otherwise after 10.
            bool busy = self->state.hookstateOffhook || self->state.callPresentation;
            self->user->PushScheduleClearUnclaimedCalls(busy ? 2 : 10);
            self->user->PushScheduleExtendRinging(uuid, 50);
            if (self->state.uiStarted && !self->user->PushApplicationActive())
                self->user->PushScheduleKeepWebViewActive(0.01);
        }
        // Runs on success and failure alike, so the push ends only once the call screen has
        // answered.
        completion();
    });
    return true;
}
