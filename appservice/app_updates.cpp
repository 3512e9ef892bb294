/*
 * Fans updates out to the filters of many sessions without blocking the event loop. AddUpdate puts
 * an update in a list and schedules IoExec, which walks the filter table in small batches and
 * either lets a filter send at once or leaves a queue entry on a session whose last update is
 * still going out. Send results then drain that queue through SendNextUpdate. An update lives
 * while it is in the fan-out list or has queue entries, and whichever ends last deletes it.
 * Filters and sessions may go away during a walk, so their destructors repair the shared cursor
 * and lists.
 */
#include "appservice/app_updates.h"

#include <cstdlib>
#include <cstring>

#include "runtime/time_helpers.h"

// ---------------------------------------------------------------- users

AppUpdatesUser::AppUpdatesUser(AppUpdatesFilters* table, const char* text)
    : name(string_dup(text)), firstFilter(nullptr), table(table), references(0)
{
}

AppUpdatesUser::~AppUpdatesUser()
{
    free(name);
}

int AppUpdatesUser::compare(const void* key)
{
    return strcmp(static_cast<const char*>(key), name);
}

// Must order names as the key overload does, or lookups would miss records that were put in by
// node.
int AppUpdatesUser::compare(btree* node)
{
    return strcmp(static_cast<AppUpdatesUser*>(node)->name, name);
}

// The count holds the users beyond the first, so a new record starts at 0. Three calls for one
// name leave references at 2; two Release calls bring it to 0 and the third deletes the record.
// Each call needs exactly one Release.
AppUpdatesUser* AppUpdatesUser::Take(AppUpdatesFilters* table, const char* name, bool* created)
{
    AppUpdatesUser* u = static_cast<AppUpdatesUser*>(btree_find(table->users, name));
    if (created) *created = !u;
    if (u) {
        u->references++;
        return u;
    }
    u = new AppUpdatesUser(table, name);
    table->users = btree_put(table->users, u);
    return u;
}

void AppUpdatesUser::Release()
{
    if (references > 0) {
        references--;
        return;
    }
    // Out of the tree before the delete, so that no later Take finds a freed record.
    table->users = btree_get(table->users, this);
    delete this;
}

// ---------------------------------------------------------------- updates

AppUpdate::AppUpdate(AppUpdatesFilters* table, const char* userName)
    : queuedReferences(0), user(userName ? AppUpdatesUser::Take(table, userName) : nullptr), table(table)
{
}

AppUpdate::~AppUpdate()
{
    if (user) user->Release();
}

// One entry stands in two lists: the session's queue gives the sending order, the filter's list
// lets a dying filter find and delete its waiting entries.
AppUpdatesQueued::AppUpdatesQueued(AppUpdate* update, AppUpdatesFilterY* filter) : update(update), filter(filter)
{
    update->queuedReferences++;
    filter->session->queue.push_back(this);
    filter->queued.push_back(this);
}

AppUpdatesQueued::~AppUpdatesQueued()
{
    istd::listElement<AppUpdatesQueued, AppUpdatesQueuedSessionTag>::remove();
    istd::listElement<AppUpdatesQueued, AppUpdatesQueuedFilterTag>::remove();
    // While the update is still in the fan-out list, IoExec goes on using it and decides there
    // about deleting it.
    if (--update->queuedReferences == 0 && !update->inList()) delete update;
}

// ---------------------------------------------------------------- filters

AppUpdatesFilterY::AppUpdatesFilterY(AppUpdatesFilters* filterTable, AppUpdatesSession* owner, const char* text,
                                     const char* userName)
    : user(nullptr), src(string_dup(text)), table(filterTable), session(owner)
{
    AppUpdatesFilterKey key = { src, table };
    // The old filter leaves the tree before the new one enters, so a session holds one filter for
    // each src and table.
    if (AppUpdatesFilterY* old = static_cast<AppUpdatesFilterY*>(btree_find(session->filters, &key))) old->Release();
    session->filters = btree_put(session->filters, this);
    if (!userName) {
        // Filters without a user go to the end, so they never split a user's block.
        table->filters.push_back(this);
        return;
    }
    bool created = false;
    user = AppUpdatesUser::Take(table, userName, &created);
    // A user's filters stand together, the newest first.
    table->filters.insert_before(this, user->firstFilter);
    user->firstFilter = this;
}

AppUpdatesFilterY::~AppUpdatesFilterY()
{
    if (table) {
        AppUpdatesFilterKey key = { src, table };
        if (btree_find(session->filters, &key) == this) session->filters = btree_get(session->filters, this);
    }
    // Read before this filter is unlinked below; both the user's block and the fan-out cursor may
    // have to move to it.
    AppUpdatesFilterY* next = goNext();
    if (user && user->firstFilter == this) {
        // Only a filter of the same user may stand for the user's block;
        // anything else would be left pointing at a filter it does not own.
        user->firstFilter = next && next->user == user ? next : nullptr;
    }
    if (user) user->Release();
    while (AppUpdatesQueued* q = queued.front()) delete q;
    AppUpdates* updates = session->updates;
    // The fan-out goes on with the next filter, not from the start again,
    // which would send the update twice to the filters before this one.
    if (updates && updates->currentFilter == this) updates->currentFilter = next;
    istd::listElement<AppUpdatesFilterY>::remove();
    free(src);
}

// Orders by table first, so one session can hold the same src in several tables. A null src sorts
// before any text: a null key against a set src gives 0 - 1 = -1, and two nulls are equal.
int AppUpdatesFilterY::compare(const void* k)
{
    const AppUpdatesFilterKey* key = static_cast<const AppUpdatesFilterKey*>(k);
    if (key->table != table) return key->table < table ? -1 : 1;
    if (!key->src || !src) return (key->src ? 1 : 0) - (src ? 1 : 0);
    return strcmp(key->src, src);
}

int AppUpdatesFilterY::compare(btree* node)
{
    AppUpdatesFilterY* other = static_cast<AppUpdatesFilterY*>(node);
    AppUpdatesFilterKey key = { other->src, other->table };
    return compare(&key);
}

// ---------------------------------------------------------------- sessions

AppUpdatesSession::AppUpdatesSession(AppUpdates* owner, IWebserverPlugin* plugin, IInstanceLog* log,
                                     JsonApiContext* contexts)
    : AppWebsocket(plugin, log, contexts), updateSendPending(false), directSendPending(false), filters(nullptr),
      closed(false), directSends(0), updates(owner), sessionNumber(owner->nextSessionNumber++)
{
    owner->sessions.push_back(this);
}

AppUpdatesSession::~AppUpdatesSession()
{
    while (filters) {
        AppUpdatesFilterY* f = static_cast<AppUpdatesFilterY*>(btree_first(filters));
        filters = btree_get(filters, f);
        // Already taken out of the tree above; the null table tells the filter's destructor to
        // skip its own lookup there.
        f->table = nullptr;
        f->Release();
    }
    while (AppUpdatesQueued* q = queue.front()) queue.remove(q);
    istd::listElement<AppUpdatesSession>::remove();
}

bool AppUpdatesSession::MessageSend(json_io* msg, char* buffer)
{
    if (!AppWebsocketMessageSend(msg, buffer)) return false;
    directSendPending = true;
    directSends++;
    return true;
}

// The flag set on success makes IoExec queue further updates for this session until the send
// result arrives.
bool AppUpdatesSession::UpdateSend(json_io* msg, char* buffer)
{
    if (!AppWebsocketMessageSend(msg, buffer)) return false;
    updateSendPending = true;
    return true;
}

// Results do not say which send they belong to, so direct sends are counted off first. With two
// messages and one update out, the first two results go to MessageSendResult and the third starts
// the next update.
void AppUpdatesSession::AppWebsocketSendResult()
{
    if (directSends > 0) {
        if (--directSends == 0) directSendPending = false;
        MessageSendResult();
        return;
    }
    if (updateSendPending) {
        updateSendPending = false;
        SendNextUpdate();
    }
}

void AppUpdatesSession::SendNextUpdate()
{
    // A filter that sends nothing for an entry must not stall the rest.
    while (!updateSendPending && !closed) {
        AppUpdatesQueued* q = queue.front();
        if (!q) return;
        AppUpdate* u = q->update;
        AppUpdatesFilterY* f = q->filter;
        // The entry goes first: the filter's Send may release the filter,
        // and with it its entries.
        u->queuedReferences++;
        // The extra reference keeps the update alive here: for a last entry the count goes from 1
        // to 2, back to 1 with this delete, and to 0 after Send.
        delete q;
        f->Send(u);
        if (--u->queuedReferences == 0 && !u->inList()) delete u;
    }
}

// Gives every direct send still out its MessageSendResult, so each successful MessageSend is
// answered once. Setting closed first keeps SendNextUpdate from sending more.
void AppUpdatesSession::AppWebsocketClosed()
{
    closed = true;
    for (; directSends > 0; directSends--) MessageSendResult();
    directSendPending = false;
    AppUpdatesSessionClosed();
}

// ---------------------------------------------------------------- fan-out

AppUpdates::AppUpdates(IIoMux* iomux)
    : iomux(iomux), currentFilter(nullptr), inProgress(false), nextSessionNumber(1)
{
}

AppUpdates::~AppUpdates()
{
    iomux->CancelSetExec(this);
    while (AppUpdate* u = updates.front()) updates.remove(u);
    while (AppUpdatesSession* s = sessions.front()) {
        sessions.remove(s);
        // Sessions may outlive the fan-out; their filters' destructors test this pointer before
        // touching the cursor.
        s->updates = nullptr;
    }
}

void AppUpdates::AddUpdate(AppUpdate* update)
{
    // Only the first update schedules the task; with others waiting a run is already due, as
    // IoExec schedules itself again until the list is empty.
    bool wasEmpty = updates.empty();
    updates.push_back(update);
    if (wasEmpty) iomux->SetExec(this, nullptr);
}

void AppUpdates::IoExec(void*)
{
    AppUpdate* u = updates.front();
    if (!u) return;
    // Tells a fan-out not yet begun from one whose cursor became null because the remaining
    // filters were released between runs; the latter must end, not start over.
    if (!inProgress) {
        inProgress = true;
        currentFilter = u->user ? u->user->firstFilter : u->table->filters.front();
    }
    bool finished = false;
    // Filters that Test turns down count too. An update without a user and 25 filters takes three
    // runs of 10, 10 and 5.
    for (unsigned visited = 0; visited < APP_UPDATES_FILTERS_PER_RUN && currentFilter; visited++) {
        AppUpdatesFilterY* f = currentFilter;
        // A user's filters stand together, so the first one of another user ends the walk.
        if (u->user && f->user != u->user) {
            finished = true;
            break;
        }
        // Moved on before the filter runs, so that a filter released on
        // the way moves it further.
        currentFilter = f->goNext();
        if (!f->Test(u)) continue;
        if (f->session->updateSendPending) new AppUpdatesQueued(u, f);
        else f->Send(u);
    }
    if (!currentFilter) finished = true;
    if (finished) {
        inProgress = false;
        currentFilter = nullptr;
        updates.remove(u);
        // With entries still waiting, the last of them deletes the update, which it may do only
        // now that the update has left the list.
        if (u->queuedReferences == 0) delete u;
    }
    if (inProgress || !updates.empty()) iomux->SetExec(this, nullptr);
}
