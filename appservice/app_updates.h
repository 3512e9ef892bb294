// Update fan-out: an app instance that pushes state changes to many
// logged-in sessions queues AppUpdate objects; a task on the event loop
// offers each update to every interested filter (what a session subscribed
// to), at most ten filters a run. A session has at most one update send in
// flight; later updates wait in its queue and leave one per send result.
#pragma once

#include "appservice/appwebsocket.h"
#include "runtime/btree.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"

class AppUpdates;
class AppUpdatesSession;
class AppUpdatesFilterY;
class AppUpdatesUser;

// Filters visited by one run of the fan-out task.
constexpr unsigned APP_UPDATES_FILTERS_PER_RUN = 10;

// The owner's filter table: all filters, those of one user standing
// together, and the users that filters or updates name.
class AppUpdatesFilters {
public:
    istd::list<AppUpdatesFilterY> filters;
    btree* users = nullptr;
};

class AppUpdatesUser : public btree {
public:
    AppUpdatesUser(AppUpdatesFilters* table, const char* name);
    ~AppUpdatesUser() override;
    int compare(const void* key) override;
    int compare(btree* node) override;
    // The record of that name with a reference more, or a new one.
    static AppUpdatesUser* Take(AppUpdatesFilters* table, const char* name, bool* created = nullptr);
    // Drops one reference; the last one deletes the record.
    void Release();

    char* name;
    AppUpdatesFilterY* firstFilter;
    AppUpdatesFilters* table;
    int32 references;
};

class AppUpdate : public istd::listElement<AppUpdate> {
public:
    // With a user name the update concerns only that user's filters.
    AppUpdate(AppUpdatesFilters* table, const char* userName = nullptr);
    ~AppUpdate() override;

    int32 queuedReferences;
    AppUpdatesUser* user;
    AppUpdatesFilters* table;
};

struct AppUpdatesQueuedSessionTag;
struct AppUpdatesQueuedFilterTag;
class AppUpdatesQueued;
typedef istd::list<AppUpdatesQueued, AppUpdatesQueuedSessionTag> AppUpdatesSessionQueue;
typedef istd::list<AppUpdatesQueued, AppUpdatesQueuedFilterTag> AppUpdatesFilterQueue;

// One update waiting for one filter in its session's queue.
class AppUpdatesQueued : public istd::listElement<AppUpdatesQueued, AppUpdatesQueuedSessionTag>,
                         public istd::listElement<AppUpdatesQueued, AppUpdatesQueuedFilterTag> {
public:
    AppUpdatesQueued(AppUpdate* update, AppUpdatesFilterY* filter);
    ~AppUpdatesQueued() override;

    AppUpdate* update;
    AppUpdatesFilterY* filter;
};

struct AppUpdatesFilterKey {
    const char* src;
    AppUpdatesFilters* table;
};

class AppUpdatesFilterY : public istd::listElement<AppUpdatesFilterY>, public btree {
public:
    // Replaces a filter of the session with the same src in the table.
    AppUpdatesFilterY(AppUpdatesFilters* table, AppUpdatesSession* session, const char* src,
                      const char* userName = nullptr);
    ~AppUpdatesFilterY() override;

    int compare(const void* key) override;
    int compare(btree* node) override;

    // Whether the update concerns this filter.
    virtual bool Test(AppUpdate* update) = 0;
    // Composes the update and sends it on the session (UpdateSend).
    virtual void Send(AppUpdate* update) = 0;
    virtual void Release() { delete this; }

    AppUpdatesUser* user;
    AppUpdatesFilterQueue queued;
    char* src;
    AppUpdatesFilters* table;   // none once its session has taken it out
    AppUpdatesSession* session;
};

template <class T>
class AppUpdatesFilter : public AppUpdatesFilterY {
public:
    using AppUpdatesFilterY::AppUpdatesFilterY;
    virtual bool Test(T* update) = 0;
    virtual void Send(T* update) = 0;
    bool Test(AppUpdate* update) override { return Test(static_cast<T*>(update)); }
    void Send(AppUpdate* update) override { Send(static_cast<T*>(update)); }
};

class AppUpdatesSession : public AppWebsocket, public istd::listElement<AppUpdatesSession> {
public:
    AppUpdatesSession(AppUpdates* updates, IWebserverPlugin* plugin, IInstanceLog* log,
                      JsonApiContext* contexts = nullptr);
    ~AppUpdatesSession() override;

    bool AppWebsocketConnectComplete(json_io*, uint16) override { return true; }
    void AppWebsocketClosed() override;
    void AppWebsocketSendResult() override;

    // A direct send has completed.
    virtual void MessageSendResult() = 0;
    virtual void SendNextUpdate();
    virtual void AppUpdatesSessionClosed() {}

    // A message of the session itself (an answer, a notification).
    bool MessageSend(json_io* msg, char* buffer);
    // One update, from a filter's Send.
    bool UpdateSend(json_io* msg, char* buffer);

    uint64 GetSessionNumber() const { return sessionNumber; }
    bool IsClosed() const { return closed; }

    bool updateSendPending;
    bool directSendPending;
    btree* filters;
    AppUpdatesSessionQueue queue;
    bool closed;
    int32 directSends;
    AppUpdates* updates;
    uint64 sessionNumber;
};

class AppUpdates : public UIoExec {
public:
    explicit AppUpdates(IIoMux* iomux);
    ~AppUpdates() override;

    // Queues the update; the fan-out takes it over.
    void AddUpdate(AppUpdate* update);
    // The fan-out task: at most one update and ten filters a run.
    void IoExec(void* context) override;

    IIoMux* iomux;
    istd::list<AppUpdatesSession> sessions;
    istd::list<AppUpdate> updates;
    // Where the fan-out of the first update goes on (none: at the end).
    AppUpdatesFilterY* currentFilter;
    // The first update's fan-out has started.
    bool inProgress;
    uint64 nextSessionNumber;
};
