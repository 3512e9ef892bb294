/*
 * Resolves host names and raw record queries without blocking the loop thread. A request goes from
 * GetHostByName or Query into the worker's pending list, and after the system call into its done
 * list; a byte in a pipe wakes the loop, which merges addresses into the shared cache and posts
 * the request to Report, where the user is called. Address literals given to GetHostByName skip
 * the worker. The worker's mutex guards both lists and its flags, while the cache is used without
 * a lock on the loop thread. Timeouts and pool shutdown report a copy when the original is still
 * inside its system call.
 */
#include "network/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <netdb.h>
#include <pthread.h>
#include <resolv.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "network/dns_cache.h"
#include "network/local_storage.h"
#include "runtime/address_text.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"
#include "runtime/time_helpers.h"

// Lifetimes of what the resolver stores in the cache, in seconds.
static constexpr int DNS_ADDRESS_LIFETIME = DNS_LIFETIME_MAX;
// Kept short, so that a name which starts to exist is found again after a minute.
static constexpr int DNS_NEGATIVE_LIFETIME = 60;
// Room of the ASCII form of a host name beyond the name's own length.
static constexpr size_t DNS_IDNA_ROOM = 1024;
static constexpr int DNS_ANSWER_SIZE = 4096;
// Longest address list kept under one local-storage key.
static constexpr size_t DNS_LOCAL_STORAGE_MAX = 16384;

// Ignores case and one trailing dot. For "db.localhost." n drops from 13 to 12, the byte at index
// 2 is the dot, and the 9 bytes from index 3 match. With n at 0 no byte is read and the result is
// false.
bool DnsBelowLocalhost(const char* name, size_t n)
{
    static const char LOCALHOST[] = "localhost";
    const size_t length = sizeof(LOCALHOST) - 1;
    if (n && name[n - 1] == '.') n--;
    if (n == length) return !strncasecmp(name, LOCALHOST, length);
    // A label of its own before ".localhost": ".localhost" alone is none.
    return n > length + 1 && name[n - length - 1] == '.' && !strncasecmp(name + n - length, LOCALHOST, length);
}

namespace {

class Dns;

// One result of a request: an address, or the answer of a query.
struct DnsLookupResult {
    // 46 bytes hold the longest IPv6 text and its terminating zero. An entry left empty makes
    // Report treat the whole request as failed.
    char address[46] = "";
    bool isIPv6 = false;
};

// One request, owned by its resolver until it is reported.
class DnsLookup {
public:
    DnsLookup(UDns* user, IInstanceLog* log, const char* hostName, unsigned port, const char* service,
              unsigned flags, int64_t deadline, int queryType)
        : user(user), log(log), given(hostName), port(static_cast<uint16_t>(port)), hasService(service != nullptr),
          service(service ? service : ""), addresses(nullptr), lookupError(0), error4(0), error6(0),
          status(DNS_STATUS_UNKNOWN), flags(flags), deadline(deadline), queryType(queryType), literal(false),
          answerLength(-1)
    {
        // The ASCII form can be longer than the name, hence the extra room. It serves the system
        // calls, the cache and the storage keys, while a literal is reported from the text as
        // given.
        std::vector<char> ascii(strlen(hostName) + DNS_IDNA_ROOM);
        idna_to_ascii(hostName, ascii.data(), static_cast<int>(ascii.size()));
        host = ascii.data();
        if (service) {
            std::vector<char> s(strlen(service) + DNS_IDNA_ROOM);
            idna_to_ascii(service, s.data(), static_cast<int>(s.size()));
            this->service = s.data();
        }
        // Only a text that is an address as a whole is one: "1.2.3.4.example"
        // is a name to look up.
        const char* end = nullptr;
        IPaddr a = ip_address_from_text(hostName, &end);
        (void)a;
        literal = end && end != hostName && *end == 0;
    }

    // A request with the same parameters and no outcome yet.
    DnsLookup* Clone() const
    {
        // The default copy shares the addrinfo pointer, so it is cleared at once; otherwise two
        // destructors would free the same list. Callers hold the thread's mutex, which keeps the
        // worker from storing its outcome during the copy.
        DnsLookup* c = new DnsLookup(*this);
        c->addresses = nullptr;
        c->answer.clear();
        c->answerLength = -1;
        return c;
    }

    ~DnsLookup()
    {
        if (addresses) freeaddrinfo(addresses);
    }

    const char* ServiceText() const { return hasService ? service.c_str() : "(null)"; }

    UDns* user;
    IInstanceLog* log;
    std::string given;       // the host name as the user gave it
    std::string host;        // its ASCII form
    uint16_t port;
    bool hasService;
    std::string service;
    struct addrinfo* addresses;
    int lookupError;         // getaddrinfo's result
    int error4;              // system errors of the two families
    int error6;
    uint16_t status;
    unsigned flags;
    int64_t deadline;        // time_ms_now() milliseconds
    int queryType;           // 0 for an address lookup
    bool literal;
    std::vector<uint8_t> answer;
    // Negative until a query has succeeded; Report turns a negative value into a null answer of
    // length 0.
    int answerLength;

private:
    DnsLookup(const DnsLookup&) = default;
};

// A worker thread; one per live resolver, idle ones kept for the next.
class DnsThread final : public istd::listElement<DnsThread> {
public:
    DnsThread();
    ~DnsThread();

    static void* Main(void* arg);
    void Run();
    void Lookup(DnsLookup* r);

    pthread_t thread;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    // Guarded by the mutex:
    std::list<DnsLookup*> pending;  // the head is in the system call
    std::list<DnsLookup*> done;
    bool running;
    bool abandonedHead;  // the head was reported already; delete it when its call returns
    // True from taking the head until its call has returned. StopThread uses it to choose between
    // joining and detaching the thread.
    bool inCall;
    bool detached;       // the thread frees itself when its call returns
    Dns* owner;
    int ownerPipe;
};

class DnsExpiryTimer : public ITimer {
public:
    using ITimer::ITimer;
};

class Dns final : public IDns, public UIoExec, public UIoContext, public UTimerSubclass<DnsExpiryTimer> {
public:
    explicit Dns(IIoMux* iomux);
    ~Dns() override;

    void GetHostByName(const char* hostName, UDns* user, IInstanceLog* log, int timeoutMs, unsigned flags,
                       unsigned port, const char* service) override;
    void UnsuitableAddress(const char* hostName, IInstanceLog* log, const char* address, unsigned port,
                           const char* service) override;
    void Query(const char* hostName, UDns* user, IInstanceLog* log, int queryType) override;

    void IoExec(void* execContext) override;
    void IoContextNotify(bool readable, bool writable) override;
    void TimerOnTimeout(DnsExpiryTimer*, ITimer* timer) override;

    // Loop thread, thread mutex held.
    void ComputeTimeout();
    void Enqueue(DnsLookup* r);
    void Merge(DnsLookup* r);
    void Report(DnsLookup* r);

    IIoMux* iomux;
    // Requests accepted but not yet reported; it must be back at 0 before the resolver is deleted.
    int responseCounter;
    DnsThread* thread;
    // Milliseconds to the next deadline. It is computed with the mutex held, because that reads
    // the lists, but may be read after unlocking since only the loop thread uses it.
    int timeout;
    DnsExpiryTimer expiryTimer;
    int pipeWrite;
    bool hasPipe;
};

// Owns the cache and the worker threads of all resolvers. The first resolver creates it, and it
// deletes itself in Shutdown.
class DnsThreadPool final : public IShutdownHandler {
public:
    explicit DnsThreadPool(IIoMux* iomux);
    void Shutdown() override;
    void ShutdownTimeout() override;
    void StopThread(DnsThread* t);

    IIoMux* iomux;
    istd::list<DnsThread> idle;
    istd::list<DnsThread> active;
    DnsDB* cache;
};

DnsThreadPool* pool = nullptr;

// Keeps the low 32 bits of a pointer to fit the %08x in the log lines: 0x7f12a0b4c8d0 is logged as
// a0b4c8d0.
unsigned LogId(const void* p)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// ---------------------------------------------------------------------------
// Worker thread

DnsThread::DnsThread()
    : running(true), abandonedHead(false), inCall(false), detached(false), owner(nullptr), ownerPipe(-1)
{
    int e = pthread_mutex_init(&mutex, nullptr);
    if (e) {
        debug->printf("Dns::Dns(): Initialization of mutex failed (%u : %s)", static_cast<unsigned>(e), strerror(e));
        ASSERT(false, "Dns::Dns(): Initialization of mutex failed");
    }
    e = pthread_cond_init(&cond, nullptr);
    if (e) {
        debug->printf("Dns::Dns(): Initialization of cond failed (%u : %s)", static_cast<unsigned>(e), strerror(e));
        ASSERT(false, "Dns::Dns(): Initialization of cond failed");
    }
    // Started last, because the new thread locks the mutex and waits on the condition straight
    // away.
    e = pthread_create(&thread, nullptr, Main, this);
    if (e) {
        debug->printf("Dns::Dns(): Initialization of DNS thread failed (%u : %s)", static_cast<unsigned>(e),
                      strerror(e));
        ASSERT(false, "Dns::Dns(): Initialization of DNS thread failed");
    }
}

// Runs when nobody else can use the mutex any more: on the detached thread itself after its last
// unlock, or in StopThread after the join. A head whose call outlived the pool is freed here.
DnsThread::~DnsThread()
{
    for (DnsLookup* r : pending) delete r;
    for (DnsLookup* r : done) delete r;
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
}

void* DnsThread::Main(void* arg)
{
    static_cast<DnsThread*>(arg)->Run();
    return nullptr;
}

// Entered without the mutex and left with it held, so that storing the outcome, clearing inCall
// and moving the request between the lists form one critical section in Run.
void DnsThread::Lookup(DnsLookup* r)
{
    // The call's outcome is kept in locals and handed over under the mutex,
    // so that the loop never reads a request the call is still writing.
    struct addrinfo* list = nullptr;
    int error = 0;
    int sysError = 0;
    std::vector<uint8_t> answer;
    int answerLength = -1;
    if (r->queryType) {
        answer.resize(DNS_ANSWER_SIZE);
        answerLength = res_query(r->host.c_str(), ns_c_in, r->queryType, answer.data(), DNS_ANSWER_SIZE);
        // res_query returns the full size of an answer even when the buffer was too small. A
        // return of 5000 becomes 4096, so Report never hands out a length beyond the data.
        if (answerLength > DNS_ANSWER_SIZE) answerLength = DNS_ANSWER_SIZE;
    }
    else {
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_UNSPEC;
        // Naming one socket type keeps getaddrinfo from listing each address once per type.
        hints.ai_socktype = SOCK_STREAM;
        // A name such as "db.localhost" is looked up as plain "localhost", while its result is
        // still cached under the name the request carries.
        error = getaddrinfo(DnsBelowLocalhost(r->host.data(), r->host.size()) ? "localhost" : r->host.c_str(), nullptr,
                            &hints, &list);
        // errno is meaningful only for EAI_SYSTEM and is saved before another call can overwrite
        // it. One call covers both families, so the error is later stored for both.
        if (error == EAI_SYSTEM) sysError = errno;
    }

    pthread_mutex_lock(&mutex);
    r->addresses = error ? nullptr : list;
    if (error && list) freeaddrinfo(list);
    r->lookupError = error;
    if (sysError) r->error4 = r->error6 = sysError;
    r->answer.swap(answer);
    r->answerLength = answerLength;
    // The caller locks again.
}

void DnsThread::Run()
{
    // The mutex is released only while waiting and during the system call. The head stays in
    // pending during its call, so that the timer and StopThread can still find it.
    pthread_mutex_lock(&mutex);
    while (running) {
        while (running && pending.empty()) pthread_cond_wait(&cond, &mutex);
        if (!running) break;
        DnsLookup* r = pending.front();
        inCall = true;
        pthread_mutex_unlock(&mutex);
        Lookup(r);  // returns with the mutex held
        inCall = false;
        // Leaves before the pop: StopThread has kept the head as the only pending entry, and the
        // destructor deletes it from there.
        if (!running) break;
        pending.pop_front();
        // The user already got a copy of this request, so the late outcome is dropped. This also
        // keeps it from a resolver that has taken over the thread in the meantime.
        if (abandonedHead) {
            abandonedHead = false;
            delete r;
            continue;
        }
        done.push_back(r);
        // Written under the mutex: the owner closes the pipe only after it
        // has let go of this thread under the same mutex.
        if (ownerPipe >= 0) {
            // The byte only wakes the loop; the result itself is in done. A full pipe gives
            // EAGAIN, which loses nothing because the unread bytes already make the pipe readable.
            char b = 0;
            if (write(ownerPipe, &b, 1) < 0 && errno != EAGAIN)
                debug->printf("DnsThread(%p)::Run(): write() failed (%u : %s)", static_cast<void*>(this),
                              static_cast<unsigned>(errno), strerror(errno));
        }
    }
    bool self = detached;
    pthread_mutex_unlock(&mutex);
    // A thread that the pool let go while it was in a call frees itself;
    // everything still queued was handed back already.
    if (self) delete this;
}

// ---------------------------------------------------------------------------
// Pool

DnsThreadPool::DnsThreadPool(IIoMux* iomux) : iomux(iomux), cache(new DnsDB())
{
    iomux->RegisterShutdownHandler(this);
}

// Takes a thread out of service. Requests without a report go back to the owner as posted work, or
// are deleted if there is no owner. A worker outside a call is joined and deleted here, one inside
// a call is detached and deletes itself.
void DnsThreadPool::StopThread(DnsThread* t)
{
    t->remove();
    pthread_mutex_lock(&t->mutex);
    t->running = false;
    Dns* owner = t->owner;
    bool busy = t->inCall;
    std::list<DnsLookup*> handBack;
    handBack.swap(t->done);
    if (!t->pending.empty()) {
        DnsLookup* head = t->pending.front();
        if (busy) {
            // The head stays with the call; its user gets a copy.
            t->pending.pop_front();
            // A head the timer has abandoned was reported already and gets no second copy. With A
            // in its call and B and C waiting, handBack receives a copy of A, then B and C, while
            // pending keeps A alone.
            if (!t->abandonedHead) {
                DnsLookup* copy = head->Clone();
                copy->error4 = copy->error6 = ECANCELED;
                handBack.push_front(copy);
            }
            t->abandonedHead = true;
            for (DnsLookup* r : t->pending) handBack.push_back(r);
            t->pending.clear();
            t->pending.push_back(head);
        }
        else {
            // The timer can abandon a head before the worker has woken up to take it. No call will
            // return to delete it then, so it is deleted here and not handed back.
            if (t->abandonedHead) {
                delete head;
                t->pending.pop_front();
            }
            for (DnsLookup* r : t->pending) handBack.push_back(r);
            t->pending.clear();
        }
    }
    // Settles who frees the thread; Run reads it under the same mutex on its way out.
    t->detached = busy;
    // Once unlocked, a detached thread may free itself at any moment.
    pthread_t tid = t->thread;
    t->owner = nullptr;
    t->ownerPipe = -1;
    pthread_cond_signal(&t->cond);
    pthread_mutex_unlock(&t->mutex);

    if (owner) {
        for (DnsLookup* r : handBack) iomux->SetExec(owner, r);
        // From here on the owner posts new requests directly instead of queueing them, and its
        // timer has no lists left to watch.
        owner->thread = nullptr;
        owner->expiryTimer.Cancel();
    }
    else {
        for (DnsLookup* r : handBack) delete r;
    }

    if (busy) {
        // A system call can block for a long time (an unreachable name
        // server); shutdown does not wait for it.
        pthread_detach(tid);
    }
    else {
        pthread_join(tid, nullptr);
        delete t;
    }
}

// Both loops end because StopThread unlinks the thread it is given. Resolvers may outlive the
// pool: the requests handed back run later, find no cache while pool is null, and are reported as
// failed unless they are literals. A resolver created afterwards builds a new pool.
void DnsThreadPool::Shutdown()
{
    while (DnsThread* t = active.front()) StopThread(t);
    while (DnsThread* t = idle.front()) StopThread(t);
    iomux->UnregisterShutdownHandler(this);
    delete cache;
    pool = nullptr;
    delete this;
}

void DnsThreadPool::ShutdownTimeout()
{
    debug->printf("DnsThreadPool::ShutdownTimeout");
}

// ---------------------------------------------------------------------------
// Resolver

Dns::Dns(IIoMux* iomux)
    : iomux(iomux), responseCounter(0), thread(nullptr), timeout(DNS_TIMEOUT_MAX),
      expiryTimer(iomux, static_cast<UTimerSubclass<DnsExpiryTimer>*>(this)), pipeWrite(-1), hasPipe(false)
{
    if (!pool) pool = new DnsThreadPool(iomux);
    // A reused thread may still be inside an abandoned call of its former owner; new requests then
    // wait behind it until that call returns.
    thread = pool->idle.front();
    if (!thread) thread = new DnsThread();
    pool->active.push_back(thread);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        debug->printf("Dns(%p)::Dns(): cannot create pipe", static_cast<void*>(this));
    }
    else {
        // Neither end may block: the loop reads until the pipe is empty, and the worker writes
        // while holding the mutex that the loop needs.
        for (int end : fds) {
            int fl = fcntl(end, F_GETFL);
            if (fl < 0) debug->printf("Dns(%p)::Dns(): cannot fcntl(F_GETFL)", static_cast<void*>(this));
            else if (fcntl(end, F_SETFL, fl | O_NONBLOCK) < 0)
                debug->printf("Dns(%p)::Dns(): cannot fcntl(F_SETFL)", static_cast<void*>(this));
        }
        pipeWrite = fds[1];
        hasPipe = true;
        iomux->FDAdd(fds[0], this, false);
    }

    // The worker is told of the pipe only once it is set up. Without a pipe the value stays -1 and
    // Run writes nothing.
    pthread_mutex_lock(&thread->mutex);
    thread->owner = this;
    thread->ownerPipe = pipeWrite;
    pthread_mutex_unlock(&thread->mutex);
}

Dns::~Dns()
{
    ASSERT(responseCounter == 0, "Dns::~Dns responseCounter not 0, wait for DnsGetHostByNameResult missing?");
    // The worker is cut off under the mutex before the pipe is closed, since a later write could
    // reach an unrelated descriptor with the same number. After a pool shutdown thread is already
    // null and this step falls away.
    if (thread) {
        pthread_mutex_lock(&thread->mutex);
        thread->owner = nullptr;
        thread->ownerPipe = -1;
        pthread_mutex_unlock(&thread->mutex);
        if (pool) pool->idle.push_back(thread);
        thread = nullptr;
    }
    if (hasPipe) {
        iomux->FDClose(this);
        close(pipeWrite);
    }
}

// Finds the earliest deadline of both lists, leaving out an abandoned head because its user has
// been answered. A deadline 300 ms ahead gives 300, one that passed 20 ms ago gives 1, and empty
// lists give DNS_TIMEOUT_MAX.
void Dns::ComputeTimeout()
{
    int64_t now = time_ms_now();
    int64_t next = now + DNS_TIMEOUT_MAX;
    for (DnsLookup* r : thread->done) {
        if (r->deadline < next) next = r->deadline;
    }
    bool first = true;
    for (DnsLookup* r : thread->pending) {
        bool skip = first && thread->abandonedHead;
        first = false;
        if (!skip && r->deadline < next) next = r->deadline;
    }
    int64_t t = next - now;
    timeout = static_cast<int>(t < 1 ? 1 : t);
}

void Dns::Enqueue(DnsLookup* r)
{
    if (thread) {
        pthread_mutex_lock(&thread->mutex);
        thread->pending.push_back(r);
        ComputeTimeout();
        pthread_cond_signal(&thread->cond);
        pthread_mutex_unlock(&thread->mutex);
        // Restarted for each request, because the new deadline may be earlier than the one the
        // timer was set for.
        expiryTimer.Start(static_cast<unsigned>(timeout));
    }
    else {
        iomux->SetExec(this, r);
    }
}

void Dns::GetHostByName(const char* hostName, UDns* user, IInstanceLog* log, int timeoutMs, unsigned flags,
                        unsigned port, const char* service)
{
    ASSERT(hostName && *hostName, "Dns::GetHostByName() called without an given hostName");
    ASSERT(user, "Dns::GetHostByName() called with user == NULL");
    if (log)
        log->Log(LOG_DNS, "Dns(%08x)::GetHostByName hostName: %s timeout %d flags %x service:%u,%s", LogId(this),
                 hostName, timeoutMs, flags, port, service ? service : "(null)");
    // Zero, negative and oversized values all become the maximum. This comes before the next test,
    // so a timeout of 0 is judged as the maximum and not as a short one.
    if (timeoutMs < 1 || timeoutMs > DNS_TIMEOUT_MAX) timeoutMs = DNS_TIMEOUT_MAX;
    if (timeoutMs <= DNS_LOCAL_STORAGE_TIMEOUT) flags |= DNS_USE_LOCAL_STORAGE;
    DnsLookup* r = new DnsLookup(user, log, hostName, port, service, flags, time_ms_now() + timeoutMs, 0);
    responseCounter++;
    // Even an answer known at once is posted, so the user is not called back from inside this
    // method.
    if (!r->literal && pool && thread) Enqueue(r);
    else iomux->SetExec(this, r);
}

void Dns::Query(const char* hostName, UDns* user, IInstanceLog* log, int queryType)
{
    ASSERT(hostName && *hostName, "Dns::Query() called without an given hostName");
    ASSERT(user, "Dns::Query() called with user == NULL");
    ASSERT(queryType > 0, "Dns::Query() called without a record type");
    if (log) log->Log(LOG_DNS, "Dns(%08x)::Query hostName: %s queryType %u", LogId(this), hostName, queryType);
    // A query takes no timeout from its caller and gets the maximum. Its answer goes to the user
    // without passing through the cache.
    DnsLookup* r = new DnsLookup(user, log, hostName, 0, nullptr, DNS_REPORT_UNUSABLE, time_ms_now() + DNS_TIMEOUT_MAX,
                                 queryType);
    responseCounter++;
    Enqueue(r);
}

void Dns::UnsuitableAddress(const char* hostName, IInstanceLog*, const char* address, unsigned port,
                            const char* service)
{
    ASSERT(hostName && *hostName, "Dns::UnsuitableAddress() called without an given hostName");
    debug->printf("Dns::UnsuitableAddress hostName:%s addr:%s service:%u,%s", hostName, address ? address : "(null)",
                  port, service ? service : "(null)");
    IDnsCache* cache = Cache();
    if (!cache || !address) return;
    // A temporary request gives the same ASCII name and literal test as a lookup, so the mark
    // lands on the name that Merge stored. A literal has no cached name to mark.
    DnsLookup name(nullptr, nullptr, hostName, port, service, 0, 0, 0);
    if (name.literal) return;
    cache->MarkUnsuitable(name.host.c_str(), ip_address_from_text(address), port);
}

void Dns::IoContextNotify(bool, bool)
{
    char buf[64];
    // Emptied before done is examined: a result added afterwards writes a fresh byte and wakes the
    // loop again. In the other order that byte could be swallowed and its result left waiting.
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
    if (!thread) return;
    for (;;) {
        pthread_mutex_lock(&thread->mutex);
        if (thread->done.empty()) {
            pthread_mutex_unlock(&thread->mutex);
            break;
        }
        // The request stays in done while Merge reads it without the mutex. The worker only
        // appends to this list, and the timer and StopThread run on this same thread, so nobody
        // removes it meanwhile.
        DnsLookup* r = thread->done.front();
        pthread_mutex_unlock(&thread->mutex);

        if (!r->queryType) Merge(r);

        pthread_mutex_lock(&thread->mutex);
        thread->done.remove(r);
        ComputeTimeout();
        pthread_mutex_unlock(&thread->mutex);
        iomux->SetExec(this, r);
        expiryTimer.Start(static_cast<unsigned>(timeout));
    }
}

static bool IsV4(const struct sockaddr* sa)
{
    return sa && sa->sa_family == AF_INET;
}

void Dns::Merge(DnsLookup* r)
{
    IDnsCache* cache = Cache();
    if (!cache) return;
    const char* name = r->host.c_str();

    DnsCacheResult* cached = nullptr;
    DnsCacheResult** tail = &cached;
    // Both calls extend one list through tail, so the loops below see the IPv4 and IPv6 records
    // together.
    cache->GetARecords(name, r->port, &tail);
    cache->GetAAAARecords(name, r->port, &tail);
    if (cached) {
        bool usable = false;
        for (DnsCacheResult* c = cached; c; c = c->next) {
            bool v4 = c->address.IsV4Mapped();
            if ((r->flags & DNS_IPV4_ONLY) && !v4) continue;
            if ((r->flags & DNS_IPV6_ONLY) && v4) continue;
            if (!(c->flags & DNS_RESULT_UNSUITABLE)) usable = true;
        }
        bool changed = false;
        // Only an address missing from the cache counts as a change. With .1 and .2 cached, an
        // answer of .1 alone changes nothing, while .1 and .3 does.
        for (struct addrinfo* ai = r->addresses; ai && !changed; ai = ai->ai_next) {
            IPaddr a;
            if (!IPaddr::FromSockaddr(ai->ai_addr, ai->ai_addrlen, &a)) continue;
            bool known = false;
            for (DnsCacheResult* c = cached; c && !known; c = c->next) known = c->address == a;
            if (!known) changed = true;
        }
        // If every record the request may use is marked unsuitable, the marks are lifted so that
        // the addresses can be tried again. A change drops the name's old records before the new
        // ones are added below.
        if (!usable) cache->ClearUnsuitable(name, r->port);
        if (changed) cache->RemoveName(name);
    }

    // Only a definite "no such name" is remembered, for both families. Other failures, such as an
    // unreachable server, add nothing, so the next lookup is not answered from them.
    if (r->lookupError == EAI_NONAME) {
        cache->AddARecord(name, DNS_NEGATIVE_LIFETIME, 0, DNS_STATUS_NO_SUCH_NAME, IPaddr::Zero());
        cache->AddAAAARecord(name, DNS_NEGATIVE_LIFETIME, 0, DNS_STATUS_NO_SUCH_NAME, IPaddr::Zero());
    }
    for (struct addrinfo* ai = r->addresses; ai; ai = ai->ai_next) {
        IPaddr a;
        if (!IPaddr::FromSockaddr(ai->ai_addr, ai->ai_addrlen, &a)) continue;
        if (IsV4(ai->ai_addr)) cache->AddARecord(name, DNS_ADDRESS_LIFETIME, 0, DNS_STATUS_FOUND, a);
        else cache->AddAAAARecord(name, DNS_ADDRESS_LIFETIME, 0, DNS_STATUS_FOUND, a);
    }
}

// Keeps the addresses of a lookup under the local-storage keys, or puts the
// kept ones into the cache when the lookup brought none.
static void UseLocalStorage(IDnsCache* cache, DnsLookup* r)
{
    std::string keyA = "DNS_A_" + r->host;
    std::string keyAAAA = "DNS_AAAA_" + r->host;
    if (r->addresses) {
        std::string v4, v6;
        for (struct addrinfo* ai = r->addresses; ai; ai = ai->ai_next) {
            char text[INET6_ADDRSTRLEN];
            bool isV4 = IsV4(ai->ai_addr);
            const void* src = isV4 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                   : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
            if (!inet_ntop(isV4 ? AF_INET : AF_INET6, src, text, sizeof(text))) continue;
            std::string& list = isV4 ? v4 : v6;
            size_t add = strlen(text) + (list.empty() ? 0 : 1);
            if (list.size() + add > DNS_LOCAL_STORAGE_MAX) continue;
            if (!list.empty()) list += ',';
            list += text;
        }
        // A family without addresses leaves its earlier stored list untouched.
        if (!v4.empty()) local_storage_set(keyA.c_str(), v4.c_str());
        if (!v6.empty()) local_storage_set(keyAAAA.c_str(), v6.c_str());
        return;
    }
    // A name known not to exist must not be revived from storage. A timed-out copy has lookupError
    // 0 and so goes on to use the kept addresses.
    if (r->lookupError == EAI_NONAME) return;
    for (int family = 0; family < 2; family++) {
        char* stored = local_storage_get(family == 0 ? keyA.c_str() : keyAAAA.c_str());
        if (!stored) continue;
        const char* p = stored;
        while (*p) {
            const char* end = nullptr;
            IPaddr a = ip_address_from_text(p, &end);
            if (!end || end == p) break;
            // A stored list is our own text, but a damaged one must not put
            // an address into the wrong family.
            if (family == 0 && a.IsV4Mapped()) cache->AddARecord(r->host.c_str(), DNS_ADDRESS_LIFETIME, 0, 0, a);
            if (family == 1 && !a.IsV4Mapped()) cache->AddAAAARecord(r->host.c_str(), DNS_ADDRESS_LIFETIME, 0, 0, a);
            p = end;
            if (!*p) break;
            p++;
        }
        free(stored);
    }
}

void Dns::Report(DnsLookup* r)
{
    // Lowered before any callback, because the destructor asserts 0 and the user may delete the
    // resolver there. The values needed for later log lines are copied to locals for the same
    // reason.
    responseCounter--;
    UDns* user = r->user;
    IInstanceLog* log = r->log;
    unsigned id = LogId(this);

    if (r->queryType) {
        bool ok = r->answerLength >= 0;
        if (log)
            log->Log(LOG_DNS, "Dns(%08x)::QueryResult answer:%08x length:%i", id,
                     ok ? LogId(r->answer.data()) : 0, ok ? r->answerLength : 0);
        // Nothing of this object is touched after the user's call: the user
        // may delete the resolver there.
        user->DnsQueryResult(ok ? r->answer.data() : nullptr, ok ? r->answerLength : 0);
        delete r;
        return;
    }

    std::vector<DnsLookupResult> results;
    if (r->literal) {
        DnsLookupResult one;
        snprintf(one.address, sizeof(one.address), "%s", r->given.c_str());
        one.isIPv6 = !ip_address_from_text(r->given.c_str()).IsV4Mapped();
        results.push_back(one);
        r->status = DNS_STATUS_FOUND;
    }
    else if (IDnsCache* cache = Cache()) {
        // Runs before Resolve, so that addresses taken from storage are already in the cache when
        // it is asked.
        if (r->flags & DNS_USE_LOCAL_STORAGE) UseLocalStorage(cache, r);
        unsigned cacheFlags = ((r->flags & DNS_ALL_ADDRESSES) ? DNS_CACHE_ALL : 0) |
                              ((r->flags & DNS_IPV4_ONLY) ? DNS_CACHE_NO_AAAA : 0) |
                              ((r->flags & DNS_REPORT_UNUSABLE) ? DNS_CACHE_REPORT_UNUSABLE : 0) |
                              ((r->flags & DNS_IPV6_ONLY) ? DNS_CACHE_NO_A : 0);
        DnsCacheResult* list = nullptr;
        r->status = static_cast<uint16_t>(cache->Resolve(r->host.c_str(), cacheFlags, r->port,
                                                         r->hasService ? r->service.c_str() : nullptr, &list));
        if (r->status == DNS_STATUS_FOUND) {
            // The cache has the last word: a request that timed out with ETIMEDOUT in both
            // families still succeeds if an address is found here, so its errors are cleared
            // before the failure test.
            r->lookupError = r->error4 = r->error6 = 0;
            for (DnsCacheResult* c = list; c; c = c->next) {
                DnsLookupResult one;
                if (c->rrType == DNS_RR_AAAA) {
                    inet_ntop(AF_INET6, c->address.b, one.address, sizeof(one.address));
                    one.isIPv6 = true;
                }
                else {
                    inet_ntop(AF_INET, c->address.V4(), one.address, sizeof(one.address));
                }
                results.push_back(one);
                if (!(r->flags & DNS_ALL_ADDRESSES)) break;
            }
        }
        if (log && (log->logFlags & LOG_DNS)) {
            debug->printf("DNS result %s %u %s %u", r->host.c_str(), r->status,
                          results.empty() ? "" : results[0].address, results.empty() ? 0u : results[0].isIPv6);
            DnsCacheResult* all = nullptr;
            cache->GetAllRecords(&all);
            for (DnsCacheResult* c = all; c; c = c->next) {
                char line[512];
                c->RecordLine(line, sizeof(line));
                debug->printf("dnsCache: %s", line);
            }
        }
    }

    // A request that found no cache keeps its initial status and fails here. System errors count
    // only when both families have one.
    bool failed = !r->literal && (r->status != DNS_STATUS_FOUND || (r->error4 && r->error6));
    for (const DnsLookupResult& one : results) {
        if (!one.address[0]) failed = true;
    }
    if (failed || results.empty()) {
        debug->printf("Dns(%08x)::IoExec DNS request %u for %s flags %x service:%u,%s failed %u IPv4(%i : %s) IPv6(%i : "
                      "%s)",
                      LogId(user), 0u, r->host.c_str(), r->flags, static_cast<unsigned>(r->port), r->ServiceText(),
                      static_cast<unsigned>(r->status), r->error4 ? r->error4 : r->lookupError,
                      r->error4 ? strerror(r->error4) : gai_strerror(r->lookupError),
                      r->error6 ? r->error6 : r->lookupError,
                      r->error6 ? strerror(r->error6) : gai_strerror(r->lookupError));
        if (log) log->Log(LOG_DNS, "Dns(%08x)::GetHostByNameResult addr:%s isIPv6:%i", id, "(null)", 0);
        delete r;
        user->DnsGetHostByNameResult(nullptr, false);
        return;
    }
    // The results hold their own text, so the request can go before the callbacks, and the loop
    // uses locals only.
    delete r;
    for (const DnsLookupResult& one : results) {
        if (log) log->Log(LOG_DNS, "Dns(%08x)::GetHostByNameResult addr:%s isIPv6:%i", id, one.address, one.isIPv6);
        user->DnsGetHostByNameResult(one.address, one.isIPv6);
    }
}

void Dns::IoExec(void* execContext)
{
    Report(static_cast<DnsLookup*>(execContext));
}

void Dns::TimerOnTimeout(DnsExpiryTimer*, ITimer*)
{
    if (!thread) return;
    int64_t now = time_ms_now();
    std::vector<DnsLookup*> due;
    pthread_mutex_lock(&thread->mutex);
    // Each pass removes or marks one expired request and starts over, as erasing invalidates the
    // iterator. A deadline equal to now is due.
    for (;;) {
        auto d = thread->done.begin();
        while (d != thread->done.end() && (*d)->deadline > now) ++d;
        if (d != thread->done.end()) {
            // Done but not yet merged: reported as it is.
            due.push_back(*d);
            thread->done.erase(d);
            continue;
        }
        if (!thread->pending.empty() && !thread->abandonedHead && thread->pending.front()->deadline <= now) {
            // The call is in progress: the worker deletes the request when it
            // returns, the user gets a copy now.
            thread->abandonedHead = true;
            DnsLookup* copy = thread->pending.front()->Clone();
            copy->error4 = copy->error6 = ETIMEDOUT;
            due.push_back(copy);
            continue;
        }
        auto p = thread->pending.begin();
        // The head is skipped because it belongs to the worker, whether already expired or not.
        // Those behind it have not been started and can be taken out without a copy.
        if (p != thread->pending.end()) ++p;
        while (p != thread->pending.end() && (*p)->deadline > now) ++p;
        if (p != thread->pending.end()) {
            (*p)->error4 = (*p)->error6 = ETIMEDOUT;
            due.push_back(*p);
            thread->pending.erase(p);
            continue;
        }
        break;
    }
    ComputeTimeout();
    pthread_mutex_unlock(&thread->mutex);
    // Reported as posted work like every answer, so that a user deleting
    // the resolver in its callback never pulls it from under this loop.
    for (DnsLookup* r : due) iomux->SetExec(this, r);
    // Armed again even if nothing was due, for the deadlines that remain.
    expiryTimer.Start(static_cast<unsigned>(timeout));
}

}

IDns* IDns::Create(IIoMux* iomux)
{
    return new Dns(iomux);
}

IDnsCache* IDns::Cache()
{
    // Null before the first resolver exists and after the pool has shut down, so callers test the
    // result.
    return pool ? pool->cache : nullptr;
}
