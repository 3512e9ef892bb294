// A small app service for the tests and the benchmark: one instance whose
// plugin listens for websockets at its path and runs an AppWebsocket
// session with the instance's password on each. Besides the protocol's own
// messages the session answers "Encrypt", "Decrypt" and "Hash" with its
// session key, and "Echo" with "EchoResult".
#pragma once

#include <set>
#include <string>

#include "appservice/appservice.h"
#include "appservice/appwebsocket.h"
#include "runtime/json_io.h"
#include "webserver/plugin/webserver_plugin.h"

namespace apptest {

// Connects the app framework to the web server plugin: the service creates an instance when asked,
// the instance listens at its path, and a websocket that arrives there becomes a session. Sessions
// go back to their instance for the password and to report their end. Stopping is asynchronous:
// Stop asks the sessions and the plugin to close, and the instance reports itself stopped when the
// last of them has gone. There are no locks, so the objects rely on being used from one loop
// thread.
class DemoInstance;

class DemoSession : public AppWebsocket {
public:
    DemoSession(DemoInstance* instance, IWebserverPlugin* plugin, IInstanceLog* log)
        : AppWebsocket(plugin, log), instance(instance)
    {
    }
    const char* AppWebsocketPassword() override;
    void AppWebsocketMessage(json_io* msg, uint16 base, const char* mt, const char* src) override
    {
        char out[4096];
        char result[1024];
        json_io answer(out);
        uint16 a = answer.add_object(JSON_ID_NONE, nullptr);
        std::string type = std::string(mt) + "Result";
        answer.add_string(a, "mt", type.c_str());
        answer.add_string(a, "src", src);
        const char* seed = msg->get_string(base, "seed");
        const char* text = msg->get_string(base, "text");
        bool ok = true;
        if (!strcmp(mt, "Encrypt")) ok = AppWebsocketEncrypt(seed, text, result, sizeof(result));
        else if (!strcmp(mt, "Decrypt")) ok = AppWebsocketDecrypt(seed, text, result, sizeof(result));
        else if (!strcmp(mt, "Hash")) ok = AppWebsocketHash(seed, text, result, sizeof(result));
        else result[0] = 0;
        // A failed crypto call still gets an answer, only without a result member. ok is tested
        // first because result may be unwritten after a failure.
        if (ok && result[0]) answer.add_string(a, "result", result);
        AppWebsocketMessageSend(&answer, out);
        AppWebsocketMessageComplete();
    }
    void AppWebsocketClosed() override;
    void AppWebsocketSendResult() override {}

    DemoInstance* instance;
};

class DemoInstance : public AppInstance, public UWebserverPlugin {
public:
    DemoInstance(AppService* service, const AppInstanceParams* params, IWebserverPluginProvider* provider,
                 IIoMux* iomux, ISocketProvider* local)
        : AppInstance(service, params)
    {
        plugin = provider->CreateWebserverPlugin(iomux, local, this, params->webserver, params->webserverPath, this);
        plugin->WebsocketListen(nullptr);
    }
    ~DemoInstance() override {}

    void Stop() override
    {
        // Set before the closes so that a websocket arriving meanwhile is cancelled. The loop
        // walks the set itself, so a session must end later and not inside AppWebsocketClose,
        // where SessionClosed would erase the element in use.
        stopping = true;
        for (DemoSession* s : sessions) s->AppWebsocketClose();
        if (plugin && !pluginClosing) {
            pluginClosing = true;
            plugin->Close();
        }
        MaybeStopped();
    }
    void MaybeStopped()
    {
        // Stop, SessionClosed and the plugin's close each come here. With one session and the
        // plugin open, the first two calls still find something left and the third reports.
        // reported is set before the call, so the stop is reported once.
        if (stopping && !plugin && sessions.empty() && !reported) {
            reported = true;
            service->AppStopped(this);
        }
    }
    void SessionClosed(DemoSession* s)
    {
        sessions.erase(s);
        // This runs inside the session's own callback, so the session must not touch itself after
        // the call returns.
        delete s;
        MaybeStopped();
    }

    void WebserverPluginWebRootSet(IWebserverPlugin*) override { rootSet = true; }
    void WebserverPluginPathRegistered(IWebserverPlugin*, const char*, wsp_path_type_t) override { registered = true; }
    void WebserverPluginWebsocketListenResult(IWebserverPlugin* p, const char*, const char*, const char*) override
    {
        if (stopping) {
            p->Cancel(WSP_CANCEL_UNAVAILABLE);
            return;
        }
        sessions.insert(new DemoSession(this, p, this));
    }
    void WebserverPluginClose(IWebserverPlugin* p, wsp_close_reason_t, bool lastUser) override
    {
        if (!lastUser) return;
        delete p;
        // Null from here on, which is what MaybeStopped waits for besides the sessions.
        plugin = nullptr;
        MaybeStopped();
    }

    bool Ready() const { return rootSet && registered; }

    IWebserverPlugin* plugin = nullptr;
    std::set<DemoSession*> sessions;
    bool stopping = false;
    bool pluginClosing = false;
    bool reported = false;
    bool rootSet = false;
    bool registered = false;
};

// Defined down here because DemoInstance has to be complete, and inline because several sources
// may include the header.
inline const char* DemoSession::AppWebsocketPassword()
{
    return instance->GetAppPassword();
}

inline void DemoSession::AppWebsocketClosed()
{
    instance->SessionClosed(this);
}

class DemoService : public AppService {
public:
    DemoService(IIoMux* iomux, ISocketProvider* tcp, const AppServiceParams* params,
                IWebserverPluginProvider* provider, ISocketProvider* local)
        : AppService(iomux, tcp, params), provider(provider), local(local)
    {
    }
    void AppServiceApps(istd::list<AppServiceApp>*) override {}
    AppInstance* CreateInstance(const AppInstanceParams* params) override
    {
        // last is borrowed by the tests: a new instance overwrites it, and it is not cleared when
        // an instance ends.
        last = new DemoInstance(this, params, provider, iomux, local);
        return last;
    }
    DemoInstance* last = nullptr;
    IWebserverPluginProvider* provider;
    ISocketProvider* local;
};

}  // namespace apptest
