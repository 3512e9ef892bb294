// The control socket "<documents>/p": what a phone learns from its system and
// a desktop has no source of (lifecycle changes, URLs handed over by another
// start of the program, pushes, intents, the user's actions at the call
// screen, sensors and cellular calls) reaches the running program here.
//
// A Unix stream socket, owner-only: the file is 0600 before anyone can
// connect, a folder that another user owns or may write to is refused, and a
// peer that does not run as this user is closed at once. Several
// connections may be open; each carries one JSON object per line ("\n"),
// read on the main loop:
//
//   {"type":"lifecycle","event":"resign"|"background"|"foreground"|"active"}
//   {"type":"url","url":TEXT}
//   {"type":"push","kind":"voip"|"alert","payload":OBJECT[,"completion":BOOL]}
//        payload: the push's user info (its dictionary as the push
//        service delivers it); completion false: the system's older entry
//        points, which hand over no completion (default true)
//   {"type":"intent","handle":TEXT[,"name":TEXT][,"video":BOOL]}
//   {"type":"call-action","action":ACTION,"uuid":TEXT[,"on":BOOL]
//        [,"digits":TEXT][,"group":TEXT][,"handle":TEXT][,"video":BOOL]}
//        ACTION: "start" (handle, video), "answer", "end", "hold" (on),
//        "mute" (on), "dtmf" (digits), "group" (group: the other call's
//        uuid, empty or absent to ungroup)
//   {"type":"proximity","near":BOOL}
//   {"type":"orientation","orientation":0..6}
//        unknown, portrait, portrait upside down, landscape left,
//        landscape right, face up, face down
//   {"type":"cellular","call":TEXT,"state":"dialing"|"incoming"|"connected"|"disconnected"}
//
// Members not named are ignored. Every line handled gets one answer line,
// in the order of the lines:
// {"type":"url","result":"taken"|"refused"[,"reason":TEXT]} for a URL (the
// reason, when the program knows one, for the person who handed it over),
// else {"type":TYPE,"result":"done"}. A URL whose fate is decided elsewhere
// (a call the core still has to judge) is answered once it is known, and
// as taken after CONTROL_URL_ANSWER_MS at the latest. A line longer than CONTROL_MAX_LINE, one
// that is not a JSON object, of an unknown type or with a missing or
// mistyped member is logged and dropped without an answer; the connection
// stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/iomux.h"

constexpr size_t CONTROL_MAX_LINE = 64 * 1024;
// How long a URL's answer waits for the judgement it was put off for; well
// within the time the program that handed it over waits.
constexpr unsigned CONTROL_URL_ANSWER_MS = 2500;

enum class ControlType { Lifecycle, Url, Push, Intent, CallAction, Proximity, Orientation, Cellular };
enum class ControlLifecycle { Resign, Background, Foreground, Active };
enum class ControlPushKind { VoIP, Alert };
enum class ControlCallActionKind { Start, Answer, End, Hold, Mute, Dtmf, Group };
enum class ControlCellularState { Dialing, Incoming, Connected, Disconnected };

// One line, parsed. Only the members of its type are set.
struct ControlMessage {
    ControlType type = ControlType::Lifecycle;
    ControlLifecycle lifecycle = ControlLifecycle::Active;
    // url; the intent's or a started call's handle.
    std::string url, handle, name;
    ControlPushKind pushKind = ControlPushKind::VoIP;
    // The user info as JSON text (an object).
    std::string payload;
    bool completion = true;
    ControlCallActionKind action = ControlCallActionKind::Answer;
    std::string uuid, digits, group;
    bool on = false, video = false, near = false;
    int orientation = 0;
    std::string call;
    ControlCellularState cellular = ControlCellularState::Dialing;
};

enum class ControlParse { Ok, TooLong, NotJson, Unknown, Invalid };

// Parses one line (without its "\n"; a trailing "\r" is allowed). On an
// error, reason tells what was wrong (for the log).
ControlParse ParseControlLine(const char* data, size_t length, ControlMessage* out, std::string* reason = nullptr);

// The type's name on the wire ("call-action", ...).
const char* ControlTypeName(ControlType type);

// What the program does with the lines: each goes to the delegate method
// that a phone's system would call.
class UControlSocket {
public:
    virtual void ControlLifecycleEvent(ControlLifecycle event) = 0;
    // True when the URL is taken (opened or handled), false when refused;
    // then *why may say why, in words for the person who handed it over.
    // A URL taken whose fate is only known later may have its answer put
    // off (ControlSocket::UrlTicket, AnswerUrlLater, AnswerUrl).
    virtual bool ControlOpenUrl(const std::string& url, std::string* why) = 0;
    // completion false: the push comes without a completion.
    virtual void ControlPush(ControlPushKind kind, const std::string& payload, bool completion) = 0;
    virtual void ControlIntent(const std::string& handle, const std::string& name, bool video) = 0;
    virtual void ControlCallAction(const ControlMessage& action) = 0;
    virtual void ControlProximity(bool near) = 0;
    virtual void ControlOrientation(int orientation) = 0;
    virtual void ControlCellularCall(const std::string& call, ControlCellularState state) = 0;

protected:
    ~UControlSocket() {}
};

class ControlSocket final : public UTimer {
public:
    // Listens on documents + "/p" (a socket left by an earlier run is
    // replaced, any other file kept); Listening() tells whether it does.
    ControlSocket(IIoMux* iomux, UControlSocket* user, const std::string& documents);
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    bool Listening() const;
    const std::string& Path() const { return path; }

    // One line as read from a connection: parsed, handed to the user;
    // returns the answer line ("" when dropped). With later given, a URL's
    // answer may be put off: then "" is returned and *later is its ticket.
    // Public for tests.
    std::string HandleLine(const char* data, size_t length, int* later = nullptr);

    // Within ControlOpenUrl: the ticket the URL's answer gets if it is put
    // off (0 when it cannot be: the answer is given now).
    int UrlTicket() const { return deferrable; }
    // Within ControlOpenUrl, which then returns true: the answer waits for
    // AnswerUrl with UrlTicket(), or CONTROL_URL_ANSWER_MS, then "taken".
    void AnswerUrlLater() { deferred = deferrable != 0; }
    // The answer put off under ticket; nothing when its connection is gone
    // or it was answered already.
    void AnswerUrl(int ticket, bool taken, const std::string& why);

    class Listener;
    class Connection;

private:
    friend class Listener;
    friend class Connection;
    void Accept();
    void Drop(Connection* connection);
    void TimerOnTimeout(ITimer* timer) override;
    // Starts the timer for the oldest answer put off, if any.
    void TimeAnswers();

    IIoMux* iomux;
    UControlSocket* user;
    std::string path;
    std::unique_ptr<Listener> listener;
    std::vector<std::unique_ptr<Connection>> connections;
    // The URL answers put off: ticket and when they are due (loop time).
    struct Late {
        int ticket;
        uint64_t due;
    };
    std::vector<Late> late;
    ITimer lateTimer;
    int deferrable = 0, lastTicket = 0;
    bool deferred = false;
};

// The second start of the program: hands the URL to the running one.
enum class ControlSendResult { Taken, Refused, NoServer };
// Connects to documents + "/p" (a server of another user counts as none),
// sends the URL and waits up to timeoutMs for the answer; a refusal's reason,
// when the answer gives one, goes to *reason.
ControlSendResult ControlSendUrl(const std::string& documents, const std::string& url, int timeoutMs = 5000,
                                 std::string* reason = nullptr);
// What such a start exits with: 0 taken, 1 refused or no answer.
int ControlUrlExitCode(ControlSendResult result);
