// Application data through two DTLS engines back to back: once the
// connection carries records, taking one in allocates nothing on the
// receiving side, whichever role receives and whatever the record's size
// (a sharing session's SCTP packets arrive as such records, many per frame),
// and no record, sealed or opened, clears the thread's error queue.
#include "media/dtls/dtls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "dtls_test_support.h"
#include "network/tls/ssl.h"
#include "runtime/debug.h"
#include "tests/network/tls_test_support.h"
#include "tests/runtime/loop_helpers.h"

#include "allocation_count.h"

#include <dlfcn.h>
#include <openssl/err.h>
#include <pthread.h>

namespace {

// Calls of the library's error-queue clearing on the test's thread while
// set: clearing walks every slot of the queue, so a connection that clears
// it for each record pays that on every packet of a sharing session.
bool countingClears = false;
unsigned long clears = 0;
const pthread_t clearingThread = pthread_self();

}  // namespace

// The program's own ERR_clear_error stands before the library's: every call
// from our code and the library's is counted, then passed on.
extern "C" void ERR_clear_error(void)
{
    if (countingClears && pthread_equal(pthread_self(), clearingThread)) clears++;
    using Clear = void (*)(void);
    static const Clear library = reinterpret_cast<Clear>(dlsym(RTLD_NEXT, "ERR_clear_error"));
    library();
}

namespace {

const bool quiet = (debug->SetLogging(false), true);

class TestLog : public IInstanceLog {
public:
    const char* GetLogName() override { return "dtls"; }
    const char* GetLogDomain() override { return "test"; }
};

// Keeps only a count of what arrives: the user itself allocates nothing.
struct Receiver : dtlstest::Recorder {
    using Recorder::Recorder;
    void DtlsRecvApplicationData(int, const uint8* data, unsigned length) override
    {
        records++;
        bytes += length;
        last = length ? data[length - 1] : 0;
    }
    unsigned records = 0;
    unsigned long bytes = 0;
    uint8 last = 0;
};

class DtlsAllocations : public LoopTest {
protected:
    void SetUp() override
    {
        LoopTest::SetUp();
        if (!tlstest::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
        ASSERT_TRUE(tlstest::Pki().ok);
        ASSERT_NO_FATAL_FAILURE(dtlstest::SelfSignedContext(&log, false, &context, &pem, &fingerprint));
        a.reset(new Receiver(iomux, true));
        b.reset(new Receiver(iomux, true));
        client.reset(new Dtls(iomux, a.get(), DTLS_CONTEXT_RTP, &log));
        server.reset(new Dtls(iomux, b.get(), DTLS_CONTEXT_RTP, &log));
        a->send = [this](const uint8* d, unsigned n) { Post(toServer, d, n); };
        b->send = [this](const uint8* d, unsigned n) { Post(toClient, d, n); };
    }
    void TearDown() override
    {
        if (pump.IsQueued()) iomux->CancelSetExec(&pump);
        client.reset();
        server.reset();
        delete context;
        LoopTest::TearDown();
    }
    void Post(std::deque<std::vector<uint8>>& q, const uint8* d, unsigned n)
    {
        q.emplace_back(d, d + n);
        if (!pump.IsQueued()) iomux->SetExec(&pump, nullptr);
    }
    void Deliver()
    {
        while (!toServer.empty() || !toClient.empty()) {
            if (!toServer.empty()) {
                std::vector<uint8> d = std::move(toServer.front());
                toServer.pop_front();
                server->dtlsRecv(d.data(), unsigned(d.size()), clientAddr, 4000);
            }
            if (!toClient.empty()) {
                std::vector<uint8> d = std::move(toClient.front());
                toClient.pop_front();
                client->dtlsRecv(d.data(), unsigned(d.size()), serverAddr, 5000);
            }
        }
    }
    void Handshake()
    {
        dtlstest::StartHandshake(a.get(), client.get(), b.get(), server.get(), context, fingerprint, fingerprint,
                                 [this] { Stop(); });
        RunLoop();
    }
    // Records of these sizes from `from`, each datagram then taken in by
    // the other engine while counting; allocations per record taken in.
    double Stream(Dtls* from, std::deque<std::vector<uint8>>& wire, Dtls* to, const uint8* source, uint16 port,
                  Receiver* receiver, const std::vector<unsigned>& sizes)
    {
        std::vector<uint8> payload(2048, 0x33);
        const unsigned before = receiver->records;
        unsigned long allocations = 0;
        for (int round = 0; round < 20; round++) {
            for (unsigned n : sizes) from->sendApplicationData(payload.data(), n);
            std::vector<std::vector<uint8>> datagrams(wire.begin(), wire.end());
            wire.clear();
            counted = 0;
            counting = round >= 4;   // the first rounds warm up
            for (const auto& d : datagrams) to->dtlsRecv(d.data(), unsigned(d.size()), source, port);
            counting = false;
            allocations += counted;
        }
        const unsigned taken = receiver->records - before;
        EXPECT_EQ(taken, 20 * sizes.size());
        return taken ? double(allocations) / double(16 * sizes.size()) : -1;
    }

    TestLog log;
    ISSLSocketContext* context = nullptr;
    std::string pem;
    std::vector<uint8> fingerprint;
    std::unique_ptr<Receiver> a, b;
    std::unique_ptr<Dtls> client, server;
    std::deque<std::vector<uint8>> toServer, toClient;
    uint8 clientAddr[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
    uint8 serverAddr[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2};
    ExecFn pump{[this](void*) { Deliver(); }};
};

TEST_F(DtlsAllocations, RecordsTakenInAllocateNothing)
{
    InstallAllocationCount();
    Handshake();
    ASSERT_EQ(a->connected, 1);
    ASSERT_EQ(b->connected, 1);
    // A SACK's size, a whole DATA packet, one byte, and the largest record
    // the association sends.
    const std::vector<unsigned> sizes = {28, 1104, 1, 1200};
    struct Case {
        const char* receiver;
        bool server;
    } cases[] = {{"the server receives", true}, {"the client receives", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.receiver);
        const double perRecord = c.server ? Stream(client.get(), toServer, server.get(), clientAddr, 4000, b.get(), sizes)
                                          : Stream(server.get(), toClient, client.get(), serverAddr, 5000, a.get(), sizes);
        EXPECT_EQ(perRecord, 0.0);
    }
    EXPECT_EQ(b->last, 0x33);
    EXPECT_EQ(a->last, 0x33);
}

// Neither sealing nor opening a record clears the thread's error queue,
// whichever role seals and whatever the record's size; the handshake may.
TEST_F(DtlsAllocations, RecordsLeaveTheErrorQueueAlone)
{
    Handshake();
    ASSERT_EQ(a->connected, 1);
    ASSERT_EQ(b->connected, 1);
    const std::vector<unsigned> sizes = {28, 1104, 1, 1200};
    std::vector<uint8> payload(2048, 0x5a);
    struct Case {
        const char* sealer;
        Dtls* from;
        std::deque<std::vector<uint8>>* wire;
        Dtls* to;
        const uint8* source;
        uint16 port;
        Receiver* receiver;
    } cases[] = {{"the client seals", client.get(), &toServer, server.get(), clientAddr, 4000, b.get()},
                 {"the server seals", server.get(), &toClient, client.get(), serverAddr, 5000, a.get()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sealer);
        const unsigned before = c.receiver->records;
        unsigned long sealing = 0, opening = 0;
        for (int round = 0; round < 50; round++) {
            clears = 0;
            countingClears = true;
            for (unsigned n : sizes) c.from->sendApplicationData(payload.data(), n);
            countingClears = false;
            sealing += clears;
            std::vector<std::vector<uint8>> datagrams(c.wire->begin(), c.wire->end());
            c.wire->clear();
            clears = 0;
            countingClears = true;
            for (const auto& d : datagrams) c.to->dtlsRecv(d.data(), unsigned(d.size()), c.source, c.port);
            countingClears = false;
            opening += clears;
        }
        EXPECT_EQ(c.receiver->records - before, 50 * sizes.size());
        EXPECT_EQ(c.receiver->last, 0x5a);
        EXPECT_EQ(sealing, 0ul) << "calls of ERR_clear_error while sealing " << 50 * sizes.size() << " records";
        EXPECT_EQ(opening, 0ul) << "calls of ERR_clear_error while opening " << 50 * sizes.size() << " records";
    }
}

}  // namespace
