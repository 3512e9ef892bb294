// The DTLS engine of a media leg: two engines back to back on one loop and
// one socket context (as every call of a client shares it), and single
// engines driven by hand for the datagram rules and the retransmissions.
#include "media/dtls/dtls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <deque>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif
#include <functional>
#include <memory>
#include <set>

#include "dtls_test_support.h"
#include "network/tls/ssl.h"
#include "runtime/debug.h"
#include "tests/network/tls_test_support.h"
#include "tests/runtime/loop_helpers.h"

using dtlstest::Recorder;

namespace {

const bool quiet = (debug->SetLogging(false), true);

class TestLog : public IInstanceLog {
public:
    const char* GetLogName() override { return "test"; }
    const char* GetLogDomain() override { return "dtls"; }
};

// 16-byte source addresses as the channel hands them over.
struct Source {
    uint8 addr[16];
    uint16 port;
};
Source MakeSource(uint8 last, uint16 port)
{
    Source s = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, last}, port};
    return s;
}

class DtlsTest : public LoopTest {
protected:
    void SetUp() override
    {
        LoopTest::SetUp();
        if (!tlstest::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
        ASSERT_TRUE(tlstest::Pki().ok);
        ASSERT_NO_FATAL_FAILURE(dtlstest::SelfSignedContext(&log, true, &context, &pem, &fingerprint));
        Fresh();
    }
    // New engines and users on the same context.
    void Fresh()
    {
        peerCipher.reset();
        peer.reset();
        client.reset();
        server.reset();
        a.reset();
        b.reset();
        toServer.clear();
        toClient.clear();
        // A loop that was stopped does not run again.
        if (started) {
            if (pump.IsQueued()) iomux->CancelSetExec(&pump);
            delete iomux;
            iomux = IIoMux::Create(true, 0);
        }
        started = true;
        a.reset(new Recorder(iomux, true));
        b.reset(new Recorder(iomux, true));
        client.reset(new Dtls(iomux, a.get(), DTLS_CONTEXT_RTP, &log));
        server.reset(new Dtls(iomux, b.get(), DTLS_CONTEXT_RTP, &log));
        a->engine = client.get();
        b->engine = server.get();
        // Each side's datagrams reach the other from the loop, never from
        // inside the sending call.
        a->send = [this](const uint8* d, unsigned n) { Post(toServer, d, n); };
        b->send = [this](const uint8* d, unsigned n) { Post(toClient, d, n); };
    }
    // Both engines start at once on the media options, the server as
    // server, each expecting the other's certificate.
    void ConnectBoth()
    {
        server->dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4000", context, fingerprint.data(),
                            unsigned(fingerprint.size()), false);
        client->dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, fingerprint.data(),
                            unsigned(fingerprint.size()), false);
    }
    void TearDown() override
    {
        peerCipher.reset();
        peer.reset();
        client.reset();
        server.reset();
        delete context;
        LoopTest::TearDown();
    }

    void Post(std::deque<std::vector<uint8>>& q, const uint8* d, unsigned n)
    {
        if (dropAll) return;
        q.emplace_back(d, d + n);
        if (!pump.IsQueued()) iomux->SetExec(&pump, nullptr);
    }
    // Every datagram is taken by a side still open. The retransmission timer
    // runs on this loop's real clock: when the loop is slow, a side resends
    // its flight before the answer reached it, and the copy may arrive after
    // the other side closed, which takes nothing more.
    void Deliver()
    {
        while (!toServer.empty() || !toClient.empty()) {
            if (!toServer.empty()) {
                std::vector<uint8> d = std::move(toServer.front());
                toServer.pop_front();
                lastToServer = d;
                b->insideCall = true;
                const bool open = b->closes.empty();
                const bool taken = server->dtlsRecv(d.data(), unsigned(d.size()), clientSource.addr, clientSource.port);
                if (open) {
                    EXPECT_TRUE(taken);
                }
                b->insideCall = false;
            }
            if (!toClient.empty()) {
                std::vector<uint8> d = std::move(toClient.front());
                toClient.pop_front();
                a->insideCall = true;
                const bool open = a->closes.empty();
                const bool taken = client->dtlsRecv(d.data(), unsigned(d.size()), serverSource.addr, serverSource.port);
                if (open) {
                    EXPECT_TRUE(taken);
                }
                a->insideCall = false;
            }
        }
    }
    // Runs until both sides are connected or one has closed.
    void Handshake(const std::vector<uint8>& clientPin, const std::vector<uint8>& serverPin)
    {
        dtlstest::StartHandshake(a.get(), client.get(), b.get(), server.get(), context, clientPin, serverPin,
                                 [this] { Stop(); });
        RunLoop();
    }

    // Our engine in one role against the library's own connection in the
    // other, pumped by hand. Once both are through, peerCipher seals records
    // as the peer does (with its write key), of any type, version, length or
    // sequence number; the peer itself reads what our engine sends.
    void MakeLibraryPeer(bool engineServer)
    {
        Fresh();
        ours = engineServer ? server.get() : client.get();
        ourUser = engineServer ? b.get() : a.get();
        peerSource = engineServer ? clientSource : serverSource;
        peer.reset(provider->CreateSSLInstance(&log, !engineServer, "peer", context, nullptr));
        ASSERT_NE(peer, nullptr);
        ASSERT_TRUE(peer->PinPeerFingerprint(fingerprint.data(), fingerprint.size()));
        peer->SetMtu(1180);
        peer->SetAppData(&peerKeys);
        ourUser->send = [this](const uint8* d, unsigned n) { peer->WriteEncoded(d, int(n)); };
        ours->dtlsConnect(engineServer, DTLS_OPTIONS_MEDIA, engineServer ? "10.0.0.1:4000" : "10.0.0.2:5000", context,
                          fingerprint.data(), unsigned(fingerprint.size()), false);
    }
    // The peer's handshake until it is through; with `hold`, what it then
    // has to send is left in it.
    void PeerHandshake(bool hold)
    {
        int r = OP_SSL_NEED_READ;
        for (int round = 0; round < 20; round++) {
            r = peer->Handshake();
            if ((r == 0 || r == 1) && hold) break;
            PumpPeer();
            if ((r == 0 || r == 1) && ours->State() == DTLS_STATE_CONNECTED) break;
        }
        ASSERT_TRUE(r == 0 || r == 1);
    }
    void ConnectToLibraryPeer(bool engineServer)
    {
        ASSERT_NO_FATAL_FAILURE(MakeLibraryPeer(engineServer));
        ASSERT_NO_FATAL_FAILURE(PeerHandshake(false));
        ASSERT_EQ(ours->State(), unsigned(DTLS_STATE_CONNECTED));
        ASSERT_NO_FATAL_FAILURE(ReportConnected());
        peerCipher.reset(peer->CreateRecordCipher());
        ASSERT_NE(peerCipher, nullptr);
    }
    // dtlsConnected comes from the loop.
    void ReportConnected()
    {
        ourUser->onConnected = [this]() { Stop(); };
        if (!ourUser->connected) RunLoop(5000);
        ASSERT_EQ(ourUser->connected, 1);
    }
    std::vector<uint8> PeerOutput()
    {
        std::vector<uint8> out;
        uint8 buf[4096];
        while (peer->EncodedPending() > 0) {
            int n = peer->ReadEncoded(buf, sizeof buf);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    void PumpPeer()
    {
        for (std::vector<uint8> d = PeerOutput(); !d.empty(); d = PeerOutput()) ToOurs(d);
    }
    bool ToOurs(const std::vector<uint8>& d)
    {
        return ours->dtlsRecv(d.data(), unsigned(d.size()), peerSource.addr, peerSource.port);
    }
    std::vector<uint8> SealAsPeer(uint8 type, const std::vector<uint8>& plain, uint64 sequence,
                                  uint16 version = 0xfefd)
    {
        std::vector<uint8> record(13 + plain.size() + DTLS_AEAD_RECORD_OVERHEAD);
        record[0] = type;
        record[1] = uint8(version >> 8);
        record[2] = uint8(version);
        record[4] = 1;
        for (unsigned i = 10; i >= 5; i--, sequence >>= 8) record[i] = uint8(sequence);
        EXPECT_TRUE(peerCipher->Seal(record.data(), plain.data(), unsigned(plain.size())));
        return record;
    }
    // A record sealed as the peer's reaches our user, and ours the peer.
    void ExpectDataBothWays(uint64 sequence, const std::string& what)
    {
        const std::string text = "from the peer, " + what;
        const size_t before = ourUser->received.size();
        ToOurs(SealAsPeer(23, std::vector<uint8>(text.begin(), text.end()), sequence));
        ASSERT_EQ(ourUser->received.size(), before + 1) << what;
        EXPECT_EQ(ourUser->received.back(), text);
        const std::string back = "from us, " + what;
        ours->sendApplicationData(reinterpret_cast<const uint8*>(back.data()), unsigned(back.size()));
        char buf[256];
        int n = peer->ReadDecoded(buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), back) << what;
    }

    ISSLProvider* provider = GetSSLProvider();
    std::unique_ptr<ISSLInstance> peer;
    std::unique_ptr<IDtlsRecordCipher> peerCipher;
    struct : USSLSocketContext {
        void ExtractSrtpKeys(const uint8_t*, const char*) override {}
    } peerKeys;
    Dtls* ours = nullptr;
    Recorder* ourUser = nullptr;
    Source peerSource;
    TestLog log;
    ISSLSocketContext* context = nullptr;
    std::string pem;
    std::vector<uint8> fingerprint;
    std::unique_ptr<Recorder> a, b;
    std::unique_ptr<Dtls> client, server;
    std::deque<std::vector<uint8>> toServer, toClient;
    std::vector<uint8> lastToServer;
    bool dropAll = false;
    bool started = false;
    Source clientSource = MakeSource(1, 4000);
    Source serverSource = MakeSource(2, 5000);
    ExecFn pump{[this](void*) { Deliver(); }};
};

TEST_F(DtlsTest, HandshakeExportsTheSameKeysAndCarriesData)
{
    Handshake(fingerprint, fingerprint);
    ASSERT_EQ(a->connected, 1);
    ASSERT_EQ(b->connected, 1);
    EXPECT_EQ(client->State(), unsigned(DTLS_STATE_CONNECTED));
    EXPECT_EQ(a->profile, "SRTP_AES128_CM_SHA1_80");
    ASSERT_EQ(a->keys.size(), 60u);
    EXPECT_EQ(a->keys, b->keys);
    for (const auto& d : a->sent) EXPECT_LE(d.size(), 1180u);
    for (const auto& d : b->sent) EXPECT_LE(d.size(), 1180u);

    // Each side sends with its own role's key and receives with the other's.
    DtlsSrtpKeys ck, sk;
    dtls_srtp_split_keys(a->keys.data(), false, &ck);
    dtls_srtp_split_keys(b->keys.data(), true, &sk);
    EXPECT_EQ(0, memcmp(ck.sendKey, sk.recvKey, 16));
    EXPECT_EQ(0, memcmp(ck.sendSalt, sk.recvSalt, 14));
    EXPECT_EQ(0, memcmp(sk.sendKey, ck.recvKey, 16));
    EXPECT_EQ(0, memcmp(sk.sendSalt, ck.recvSalt, 14));
    EXPECT_NE(0, memcmp(ck.sendKey, ck.recvKey, 16));

    // Application data (the SCTP of sharing) both ways.
    std::string hello = "hello from the client", back = "and back";
    client->sendApplicationData(reinterpret_cast<const uint8*>(hello.data()), unsigned(hello.size()));
    server->sendApplicationData(reinterpret_cast<const uint8*>(back.data()), unsigned(back.size()));
    Deliver();
    ASSERT_EQ(b->received.size(), 1u);
    EXPECT_EQ(b->received[0], hello);
    ASSERT_EQ(a->received.size(), 1u);
    EXPECT_EQ(a->received[0], back);
}

// Other code on the loop thread (a certificate parse, a hash) may leave an
// error on the thread's error queue. A record that fails to decrypt must not
// then read as a failure of the connection, nothing of its failure stays on
// the queue (the other code's error may, or may be gone), and the genuine
// record after it, with that error still there, arrives.
TEST_F(DtlsTest, ErrorsLeftOnTheThreadDoNotFailRecords)
{
    Handshake(fingerprint, fingerprint);
    ASSERT_EQ(a->connected, 1);
    ASSERT_EQ(b->connected, 1);
    const std::string hello = "a record after a stale error";
    for (unsigned round = 1; round <= 3; round++) {
        client->sendApplicationData(reinterpret_cast<const uint8*>(hello.data()), unsigned(hello.size()));
        ASSERT_EQ(toServer.size(), 1u);
        std::vector<uint8> genuine = toServer.front();
        toServer.clear();
        std::vector<uint8> forged = genuine;
        forged.back() ^= 0x55;
        ERR_clear_error();
        ERR_raise(round == 2 ? ERR_LIB_X509 : ERR_LIB_SSL,
                  round == 2 ? X509_R_CERT_ALREADY_IN_HASH_TABLE : SSL_R_BAD_LENGTH);
        const unsigned long stale = ERR_peek_last_error();
        server->dtlsRecv(forged.data(), unsigned(forged.size()), clientSource.addr, clientSource.port);
        EXPECT_TRUE(b->closes.empty()) << "round " << round;
        const unsigned long left = ERR_peek_last_error();
        EXPECT_TRUE(left == 0 || (left == stale && ERR_peek_error() == stale))
            << "round " << round << ": " << ERR_error_string(left, nullptr);
        server->dtlsRecv(genuine.data(), unsigned(genuine.size()), clientSource.addr, clientSource.port);
        ASSERT_EQ(b->received.size(), round);
        EXPECT_EQ(b->received.back(), hello);
    }
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    server->sendApplicationData(reinterpret_cast<const uint8*>(hello.data()), unsigned(hello.size()));
    Deliver();
    ASSERT_EQ(a->received.size(), 1u);
    EXPECT_TRUE(a->closes.empty());
    ERR_clear_error();
}

// Application data that is not both fresh and genuine is dropped without a
// word, as DTLS does, and the connection goes on: each altered copy of a
// record is refused, then the record itself arrives once; a replay of it,
// or of any record, is refused.
TEST_F(DtlsTest, RecordsNotFreshAndGenuineAreDropped)
{
    Handshake(fingerprint, fingerprint);
    ASSERT_EQ(b->connected, 1);
    unsigned count = 0;
    auto take = [&]() {
        std::string text = "record " + std::to_string(count++);
        client->sendApplicationData(reinterpret_cast<const uint8*>(text.data()), unsigned(text.size()));
        EXPECT_EQ(toServer.size(), 1u);
        std::vector<uint8> d = toServer.empty() ? std::vector<uint8>() : toServer.front();
        toServer.clear();
        return d;
    };
    auto deliver = [&](const std::vector<uint8>& d) {
        size_t before = b->received.size();
        EXPECT_TRUE(server->dtlsRecv(d.data(), unsigned(d.size()), clientSource.addr, clientSource.port));
        EXPECT_TRUE(b->closes.empty());
        return b->received.size() > before;
    };
    struct Alteration {
        const char* what;
        std::function<void(std::vector<uint8>&)> change;
    };
    const Alteration alterations[] = {
        {"a ciphertext byte", [](std::vector<uint8>& d) { d[13 + 8] ^= 0x01; }},
        {"the tag", [](std::vector<uint8>& d) { d.back() ^= 0x80; }},
        {"the explicit nonce", [](std::vector<uint8>& d) { d[13] ^= 0x01; }},
        {"the sequence number", [](std::vector<uint8>& d) { d[10] ^= 0x01; }},
        {"the version", [](std::vector<uint8>& d) { d[2] = 0xff; }},
        {"the type (to handshake)", [](std::vector<uint8>& d) { d[0] = 22; }},
        {"the epoch (to 0)", [](std::vector<uint8>& d) { d[4] = 0; }},
        {"the epoch (to 2)", [](std::vector<uint8>& d) { d[4] = 2; }},
        {"the body (shorter than nonce and tag)",
         [](std::vector<uint8>& d) {
             d.resize(13 + 20);
             d[11] = 0;
             d[12] = 20;
         }},
    };
    for (const Alteration& a : alterations) {
        SCOPED_TRACE(a.what);
        std::vector<uint8> genuine = take();
        std::vector<uint8> altered = genuine;
        a.change(altered);
        EXPECT_FALSE(deliver(altered));
        EXPECT_TRUE(deliver(genuine));
        EXPECT_EQ(b->received.back(), "record " + std::to_string(count - 1));
        EXPECT_FALSE(deliver(genuine)) << "a replay";
    }

    // The window: the newest record and the 63 before it.
    std::vector<std::vector<uint8>> late;
    for (int i = 0; i < 70; i++) late.push_back(take());
    EXPECT_TRUE(deliver(late[69]));
    EXPECT_TRUE(deliver(late[6])) << "63 older than the newest";
    EXPECT_FALSE(deliver(late[5])) << "64 older than the newest";
    EXPECT_TRUE(deliver(late[40]));
    EXPECT_FALSE(deliver(late[40]));
    EXPECT_FALSE(deliver(late[6]));
    EXPECT_TRUE(deliver(late[68]));

    // And the other way: the server's records still reach the client.
    std::string back = "still connected";
    server->sendApplicationData(reinterpret_cast<const uint8*>(back.data()), unsigned(back.size()));
    Deliver();
    ASSERT_FALSE(a->received.empty());
    EXPECT_EQ(a->received.back(), back);
    EXPECT_TRUE(a->closes.empty());
}

// Anyone on the path could otherwise take the keys: a certificate other than
// the announced one fails the handshake in either role before any export.
TEST_F(DtlsTest, WrongFingerprintFailsBeforeKeys)
{
    std::vector<uint8> wrong = fingerprint;
    wrong[5] ^= 1;
    struct Case {
        bool clientWrong;
    } cases[] = {{true}, {false}};
    for (const Case& k : cases) {
        Fresh();
        Handshake(k.clientWrong ? wrong : fingerprint, k.clientWrong ? fingerprint : wrong);
        Recorder* failing = k.clientWrong ? a.get() : b.get();
        ASSERT_EQ(failing->closes.size(), 1u) << "client wrong " << k.clientWrong;
        EXPECT_EQ(failing->closes[0], unsigned(DTLS_CLOSE_HANDSHAKE_FAILED));
        EXPECT_TRUE(a->keys.empty());
        EXPECT_TRUE(b->keys.empty());
        EXPECT_EQ(a->connected + b->connected, 0);
    }
}

// Pins of every digest size are accepted and checked.
TEST_F(DtlsTest, PinOfEachDigestLength)
{
    const int methods[] = {CERT_FINGERPRINT_SHA1, CERT_FINGERPRINT_SHA384, CERT_FINGERPRINT_SHA512};
    for (int m : methods) {
        size_t n = 0;
        uint8_t* fp = provider->CertificateFingerprint(&log, pem.data(), pem.size(), &n, m);
        ASSERT_NE(fp, nullptr);
        std::vector<uint8> pin(fp, fp + n);
        free(fp);
        Fresh();
        Handshake(pin, pin);
        EXPECT_EQ(a->connected + b->connected, 2) << "digest of " << n << " bytes";
    }
}

TEST_F(DtlsTest, ConnectWithoutFingerprintReportsFailureFromTheLoop)
{
    client->dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, nullptr, 0, false);
    EXPECT_TRUE(a->closes.empty());
    EXPECT_TRUE(a->sent.empty());
    a->onClosed = [this](unsigned) { Stop(); };
    RunLoop();
    ASSERT_EQ(a->closes.size(), 1u);
    EXPECT_EQ(a->closes[0], unsigned(DTLS_CLOSE_NO_INSTANCE));
}

// A plaintext alert is what anyone can forge; after the handshake only the
// library's verdict on an authenticated alert may end the media.
TEST_F(DtlsTest, ForgedPlaintextAlertIsIgnored)
{
    Handshake(fingerprint, fingerprint);
    ASSERT_EQ(a->connected + b->connected, 2);
    for (uint8 description : {uint8(0), uint8(40)}) {
        const uint8 alert[] = {21, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 9, 0, 2, 2, description};
        EXPECT_TRUE(client->dtlsRecv(alert, sizeof alert, serverSource.addr, serverSource.port));
    }
    EXPECT_TRUE(a->closes.empty());
    EXPECT_EQ(client->State(), unsigned(DTLS_STATE_CONNECTED));
    std::string text = "still there";
    server->sendApplicationData(reinterpret_cast<const uint8*>(text.data()), unsigned(text.size()));
    Deliver();
    ASSERT_EQ(a->received.size(), 1u);
    EXPECT_EQ(a->received[0], text);
}

// What is not DTLS, or not from the bound peer, goes back to the caller.
TEST_F(DtlsTest, ForeignDatagramsAreReturned)
{
    Handshake(fingerprint, fingerprint);
    ASSERT_EQ(a->connected + b->connected, 2);
    std::vector<uint8> rtp = {0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4};
    std::vector<uint8> stun = {0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<uint8> shortRecord = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0};
    std::vector<uint8> truncated = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 1, 0, 40, 1, 2};
    for (const auto& d : {rtp, stun, shortRecord, truncated}) {
        EXPECT_FALSE(client->dtlsRecv(d.data(), unsigned(d.size()), serverSource.addr, serverSource.port));
    }
    // A valid record from another address or port after association.
    ASSERT_FALSE(a->sent.empty());
    std::string text = "x";
    server->sendApplicationData(reinterpret_cast<const uint8*>(text.data()), 1);
    ASSERT_EQ(toClient.size(), 1u);
    std::vector<uint8> record = toClient.front();
    toClient.clear();
    Source other = MakeSource(3, serverSource.port);
    EXPECT_FALSE(client->dtlsRecv(record.data(), unsigned(record.size()), other.addr, other.port));
    EXPECT_FALSE(client->dtlsRecv(record.data(), unsigned(record.size()), serverSource.addr, 5001));
    EXPECT_TRUE(a->received.empty());
    EXPECT_TRUE(client->dtlsRecv(record.data(), unsigned(record.size()), serverSource.addr, serverSource.port));
    EXPECT_EQ(a->received.size(), 1u);
    EXPECT_EQ(client->State(), unsigned(DTLS_STATE_CONNECTED));
}

TEST_F(DtlsTest, PausedLegWaitsForUnpause)
{
    // The RTCP leg of a channel without rtcp-mux is connected paused.
    server->dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4001", context, fingerprint.data(),
                        unsigned(fingerprint.size()), true);
    client->dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5001", context, fingerprint.data(),
                        unsigned(fingerprint.size()), true);
    EXPECT_TRUE(a->sent.empty());
    EXPECT_TRUE(a->timerStarts.empty());
    EXPECT_TRUE(b->timerStarts.empty());
    std::string text = "early";
    client->sendApplicationData(reinterpret_cast<const uint8*>(text.data()), unsigned(text.size()));
    EXPECT_TRUE(a->sent.empty());
    a->onConnected = b->onConnected = [this]() {
        if (a->connected && b->connected) Stop();
    };
    server->dtlsUnpause();
    client->dtlsUnpause();
    RunLoop();
    EXPECT_EQ(a->connected + b->connected, 2);
    EXPECT_EQ(a->keys, b->keys);
}

// A paused client has sent nothing, so nothing that comes meanwhile is its
// peer's answer: a plaintext fatal alert (anyone could send one from the
// peer's address) is not left for the handshake to read at unpause, which
// then completes.
TEST_F(DtlsTest, PausedClientKeepsNothingForItsHandshake)
{
    server->dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4001", context, fingerprint.data(),
                        unsigned(fingerprint.size()), false);
    client->dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5001", context, fingerprint.data(),
                        unsigned(fingerprint.size()), true);
    const std::vector<uint8> alert = {21, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 40};
    client->dtlsRecv(alert.data(), unsigned(alert.size()), serverSource.addr, serverSource.port);
    a->onConnected = b->onConnected = [this]() {
        if (a->connected && b->connected) Stop();
    };
    a->onClosed = [this](unsigned) { Stop(); };
    client->dtlsUnpause();
    RunLoop(10000);
    EXPECT_TRUE(a->closes.empty()) << "closed with reason " << a->closes.at(0);
    EXPECT_EQ(a->connected + b->connected, 2);
}

// A paused server takes the ClientHello and may be through before it is
// let go: letting it go then leaves it connected, carrying data both ways.
TEST_F(DtlsTest, ServerThroughWhilePausedStaysConnected)
{
    server->dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4000", context, fingerprint.data(),
                        unsigned(fingerprint.size()), true);
    a->onConnected = b->onConnected = [this]() {
        if (a->connected && b->connected) Stop();
    };
    client->dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, fingerprint.data(),
                        unsigned(fingerprint.size()), false);
    RunLoop();
    ASSERT_EQ(a->connected + b->connected, 2);
    server->dtlsUnpause();
    EXPECT_EQ(server->State(), unsigned(DTLS_STATE_CONNECTED));
    const std::string there = "to the server", back = "from the server";
    client->sendApplicationData(reinterpret_cast<const uint8*>(there.data()), unsigned(there.size()));
    server->sendApplicationData(reinterpret_cast<const uint8*>(back.data()), unsigned(back.size()));
    Deliver();
    EXPECT_EQ(b->received, std::vector<std::string>{there});
    EXPECT_EQ(a->received, std::vector<std::string>{back});
    EXPECT_TRUE(a->closes.empty() && b->closes.empty());
}

// A client toward a silent peer: its flight again after 20, 60, 140 ... ms,
// then it gives up with reason 1. The timer is the test's: no timing here.
TEST_F(DtlsTest, RetransmissionScheduleTowardsASilentPeer)
{
    Recorder user(iomux, false);
    Dtls engine(iomux, &user, DTLS_CONTEXT_RTCP, &log);
    engine.dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, fingerprint.data(),
                       unsigned(fingerprint.size()), false);
    ASSERT_EQ(user.sent.size(), 1u);
    std::vector<unsigned> sendTimes = {0};
    unsigned now = 0;
    while (user.closes.empty() && sendTimes.size() < 20) {
        now += user.timerStarts.back();
        size_t before = user.sent.size();
        engine.dtlsTimeout();
        if (user.sent.size() > before) sendTimes.push_back(now);
    }
    std::vector<unsigned> expected = {0, 20, 60, 140, 300, 620, 1260, 2540, 5100, 10220};
    EXPECT_EQ(sendTimes, expected);
    ASSERT_EQ(user.closes.size(), 1u);
    EXPECT_EQ(user.closes[0], unsigned(DTLS_CLOSE_RETRANSMIT_LIMIT));
    EXPECT_EQ(now, 20460u);
    // The same ClientHello each time, in a new record.
    for (size_t i = 1; i < user.sent.size(); i++) {
        EXPECT_EQ(dtlstest::WithoutSequenceNumbers(user.sent[i]), dtlstest::WithoutSequenceNumbers(user.sent[0]));
        EXPECT_TRUE(dtlstest::InNewRecords(user.sent[i - 1], user.sent[i])) << "datagram " << i;
    }
}

// A peer that repeats its flight lost ours: ours goes again at once, in new
// records; also when the peer's repeat comes in new records.
TEST_F(DtlsTest, RepeatedPeerFlightResendsOursAtOnce)
{
    dropAll = true;
    ConnectBoth();
    // ClientHello -> HelloVerifyRequest -> ClientHello with cookie -> server flight.
    std::vector<uint8> hello = a->sent.at(0);
    ASSERT_TRUE(server->dtlsRecv(hello.data(), unsigned(hello.size()), clientSource.addr, clientSource.port));
    std::vector<uint8> verify = b->sent.at(0);
    ASSERT_TRUE(client->dtlsRecv(verify.data(), unsigned(verify.size()), serverSource.addr, serverSource.port));
    std::vector<uint8> helloWithCookie = a->sent.back();
    size_t before = b->sent.size();
    ASSERT_TRUE(server->dtlsRecv(helloWithCookie.data(), unsigned(helloWithCookie.size()), clientSource.addr,
                                 clientSource.port));
    std::vector<std::vector<uint8>> flight(b->sent.begin() + long(before), b->sent.end());
    ASSERT_FALSE(flight.empty());
    before = b->sent.size();
    ASSERT_TRUE(server->dtlsRecv(helloWithCookie.data(), unsigned(helloWithCookie.size()), clientSource.addr,
                                 clientSource.port));
    std::vector<std::vector<uint8>> again(b->sent.begin() + long(before), b->sent.end());
    ASSERT_EQ(again.size(), flight.size());
    for (size_t i = 0; i < flight.size(); i++) {
        EXPECT_EQ(dtlstest::WithoutSequenceNumbers(again[i]), dtlstest::WithoutSequenceNumbers(flight[i]));
        EXPECT_TRUE(dtlstest::InNewRecords(flight.back(), again[i])) << "datagram " << i;
    }
    // The peer's own repeat in a later period of our timer is answered too.
    server->dtlsTimeout();
    std::vector<uint8> renumbered = helloWithCookie;
    renumbered[10] += 5;
    before = b->sent.size();
    ASSERT_TRUE(
        server->dtlsRecv(renumbered.data(), unsigned(renumbered.size()), clientSource.addr, clientSource.port));
    std::vector<std::vector<uint8>> third(b->sent.begin() + long(before), b->sent.end());
    ASSERT_EQ(third.size(), flight.size());
    EXPECT_TRUE(dtlstest::InNewRecords(b->sent.at(before - 1), third.front()));
    // The cookie bound the server to the client's address.
    Source other = MakeSource(9, 4000);
    EXPECT_FALSE(server->dtlsRecv(helloWithCookie.data(), unsigned(helloWithCookie.size()), other.addr, other.port));
}

// Our server answers a first ClientHello with a HelloVerifyRequest in the
// ClientHello's record number (the client's copies of its hello before it
// take the numbers below), and its later plaintext records go on above that
// number, so that the client's replay window drops none of them. A hello
// numbered far up (anyone can send one) moves our numbers nowhere.
TEST_F(DtlsTest, HelloVerifyRequestTakesTheClientHellosRecordNumber)
{
    const struct {
        const char* name;
        uint64 helloNumber;
        uint64 verifyNumber;
    } cases[] = {
        {"the client's first hello", 0, 0},
        {"the client's fourth copy of its hello", 3, 3},
        {"a hello numbered far up", uint64(1) << 40, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Fresh();
        dropAll = true;
        ConnectBoth();
        const std::vector<uint8> hello = dtlstest::Renumbered(a->sent.at(0), k.helloNumber);
        ASSERT_TRUE(server->dtlsRecv(hello.data(), unsigned(hello.size()), clientSource.addr, clientSource.port));
        ASSERT_EQ(b->sent.size(), 1u);
        const std::vector<uint8> verify = b->sent.at(0);
        ASSERT_EQ(dtlstest::HelloType(verify.data(), unsigned(verify.size())), 3);
        EXPECT_EQ(dtlstest::RecordNumbers(verify), std::vector<uint64>{k.verifyNumber});
        // The handshake goes on from the request.
        dropAll = false;
        int connected = 0;
        a->onConnected = b->onConnected = [&]() {
            if (++connected == 2) Stop();
        };
        a->onClosed = b->onClosed = [&](unsigned) { Stop(); };
        ASSERT_TRUE(client->dtlsRecv(verify.data(), unsigned(verify.size()), serverSource.addr, serverSource.port));
        RunLoop(10000);
        EXPECT_EQ(connected, 2);
        for (size_t i = 1; i < b->sent.size(); i++) {
            for (uint64 number : dtlstest::RecordNumbers(b->sent[i])) {
                if (number >> 48 == 0) {
                    EXPECT_GT(number, k.verifyNumber) << "datagram " << i;
                    EXPECT_LT(number, k.verifyNumber + 64) << "datagram " << i;
                }
            }
        }
    }
}

// An engine on the test's simulated clock.
class ClockedDtls : public Dtls {
public:
    ClockedDtls(IIoMux* iomux, Recorder* user, const uint64* clock, IInstanceLog* log)
        : Dtls(iomux, user, DTLS_CONTEXT_RTP, log), clock(clock)
    {
        user->clock = clock;
    }

protected:
    uint64 NowMs() override { return *clock; }

private:
    const uint64* clock;
};

// The HelloVerifyRequest comes late (a round trip over a second, or a lost
// datagram): by then the library's own timer has run out, and what it makes
// of the request starts with its copy of our first ClientHello. Our client
// answers with the ClientHello that carries the cookie alone, in records
// numbered above the ones before, and the handshake goes on from it.
TEST_F(DtlsTest, LateHelloVerifyRequestAnsweredWithTheCookiesHelloAlone)
{
    for (unsigned lateMs : {0u, 1200u, 2500u}) {
        SCOPED_TRACE("the HelloVerifyRequest " + std::to_string(lateMs) + " ms late");
        dropAll = false;
        Fresh();
        dropAll = true;
        ConnectBoth();
        const std::vector<uint8> hello = a->sent.at(0);
        ASSERT_TRUE(server->dtlsRecv(hello.data(), unsigned(hello.size()), clientSource.addr, clientSource.port));
        const std::vector<uint8> verify = b->sent.at(0);
        ASSERT_EQ(dtlstest::HelloType(verify.data(), unsigned(verify.size())), 3);
        // Meanwhile our client resends its ClientHello on its own timer.
        if (lateMs) {
            TimerFn wake([this](ITimer*) { Stop(); });
            ITimer late(iomux, &wake);
            late.Start(lateMs);
            RunLoop(lateMs + 10000);
        }
        const size_t before = a->sent.size();
        ASSERT_TRUE(client->dtlsRecv(verify.data(), unsigned(verify.size()), serverSource.addr, serverSource.port));
        ASSERT_GT(a->sent.size(), before);
        const std::vector<uint8> next = a->sent[before];
        EXPECT_EQ(dtlstest::Messages(next), (std::vector<std::pair<int, unsigned>>{{1, 1}}))
            << next.size() << " bytes";
        EXPECT_GT(dtlstest::ClientHelloCookieLength(next), 0u);
        EXPECT_TRUE(dtlstest::InNewRecords(a->sent[before - 1], next));
        // The server takes it, and the handshake completes from there (the
        // loop that waited does not run again: by hand).
        size_t fromClient = before, fromServer = 1;
        for (int round = 0; round < 10 && client->State() != DTLS_STATE_CONNECTED; round++) {
            for (; fromClient < a->sent.size(); fromClient++) {
                server->dtlsRecv(a->sent[fromClient].data(), unsigned(a->sent[fromClient].size()), clientSource.addr,
                                 clientSource.port);
            }
            for (; fromServer < b->sent.size(); fromServer++) {
                client->dtlsRecv(b->sent[fromServer].data(), unsigned(b->sent[fromServer].size()),
                                 serverSource.addr, serverSource.port);
            }
        }
        EXPECT_TRUE(a->closes.empty() && b->closes.empty());
        EXPECT_EQ(client->State(), unsigned(DTLS_STATE_CONNECTED));
        EXPECT_EQ(server->State(), unsigned(DTLS_STATE_CONNECTED));
        EXPECT_EQ(a->keys, b->keys);
    }
}

// Anyone on the path can send the peer's last datagram again, as often as
// they like: our flight answers it once in each period of our timer, and
// the copies neither restart the timer nor extend the handshake, which
// still gives up after the flight's limit of retransmissions (20.46 s).
TEST_F(DtlsTest, ReplayedPeerDatagramAnsweredOncePerPeriod)
{
    Recorder user(iomux, false);
    // The copies of a period come at one moment, however slow the machine.
    uint64 now = 0;
    ClockedDtls engine(iomux, &user, &now, &log);
    dropAll = true;
    engine.dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4000", context, fingerprint.data(),
                       unsigned(fingerprint.size()), false);
    client->dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, fingerprint.data(),
                        unsigned(fingerprint.size()), false);
    auto toEngine = [&](const std::vector<uint8>& d) {
        return engine.dtlsRecv(d.data(), unsigned(d.size()), clientSource.addr, clientSource.port);
    };
    ASSERT_TRUE(toEngine(a->sent.at(0)));
    const std::vector<uint8> verify = user.sent.at(0);
    ASSERT_TRUE(client->dtlsRecv(verify.data(), unsigned(verify.size()), serverSource.addr, serverSource.port));
    const std::vector<uint8> helloWithCookie = a->sent.back();
    ASSERT_TRUE(toEngine(helloWithCookie));
    const size_t flight = user.sent.size() - 1;
    ASSERT_GE(flight, 1u);
    const size_t timersAtFlight = user.timerStarts.size();
    // Per period: the sends of our flight, and whether the timer was started
    // by anything but its own expiry.
    std::vector<size_t> sendsPerPeriod;
    unsigned elapsed = 0;
    while (user.closes.empty() && sendsPerPeriod.size() < 30) {
        const size_t sent = user.sent.size(), timers = user.timerStarts.size();
        for (int i = 0; i < 50; i++) ASSERT_TRUE(toEngine(helloWithCookie));
        sendsPerPeriod.push_back(user.sent.size() - sent);
        ASSERT_EQ(user.timerStarts.size(), timers) << "a replay restarted the timer in period "
                                                    << sendsPerPeriod.size();
        elapsed += user.timerStarts.back();
        now = elapsed;
        engine.dtlsTimeout();
    }
    ASSERT_EQ(user.closes, std::vector<unsigned>{DTLS_CLOSE_RETRANSMIT_LIMIT});
    EXPECT_EQ(elapsed, 20460u);
    EXPECT_EQ(user.timerStarts.size() - timersAtFlight, 9u);
    EXPECT_EQ(sendsPerPeriod, std::vector<size_t>(10, flight));
}

const char* RoleName(bool engineServer)
{
    return engineServer ? "our server" : "our client";
}

// A stalled handshake (the peer is silent after its first hello) gets the
// peer's hello again every 10 s as the peer's next message, forged: as
// client a HelloVerifyRequest with a new cookie, as server a first
// ClientHello. Each is answered with a new hello of ours, a new flight that
// starts its retransmission count anew; the handshake still ends 30 s after
// its first flight, on the dot. Without a forgery it ends at the limit of
// our answer to the peer's hello, as before.
TEST_F(DtlsTest, StalledHandshakeEndsAtItsBoundWhateverHellosArrive)
{
    const struct {
        bool engineServer;
        bool forged;
    } cases[] = {{false, true}, {true, true}, {false, false}, {true, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(RoleName(k.engineServer)) + (k.forged ? ", forged hellos" : ", nothing more"));
        dropAll = false;
        Fresh();
        dropAll = true;
        uint64 now = 0;
        Recorder user(iomux, false);
        ClockedDtls engine(iomux, &user, &now, &log);
        Dtls* other = k.engineServer ? client.get() : server.get();
        const Source& from = k.engineServer ? clientSource : serverSource;
        auto toEngine = [&](const std::vector<uint8>& d) {
            return engine.dtlsRecv(d.data(), unsigned(d.size()), from.addr, from.port);
        };
        // The peer's first hello, which our engine answers (the client its
        // HelloVerifyRequest with its second ClientHello) before it stalls.
        std::vector<uint8> peerHello;
        if (k.engineServer) {
            engine.dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4000", context, fingerprint.data(),
                               unsigned(fingerprint.size()), false);
            other->dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, fingerprint.data(),
                               unsigned(fingerprint.size()), false);
            now = 1000;
            peerHello = a->sent.at(0);
            ASSERT_TRUE(toEngine(peerHello));
        }
        else {
            other->dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4000", context, fingerprint.data(),
                               unsigned(fingerprint.size()), false);
            engine.dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, fingerprint.data(),
                               unsigned(fingerprint.size()), false);
            ASSERT_TRUE(other->dtlsRecv(user.sent.at(0).data(), unsigned(user.sent.at(0).size()), clientSource.addr,
                                        clientSource.port));
            now = 10;
            peerHello = b->sent.at(0);
            ASSERT_TRUE(toEngine(peerHello));
        }
        const uint64 firstFlight = k.engineServer ? now : 0;
        const uint64 endsAt = k.forged ? firstFlight + 30000 : now + 20460;
        const uint8 oursType = k.engineServer ? 3 : 1;
        ASSERT_EQ(dtlstest::HelloType(peerHello.data(), unsigned(peerHello.size())), k.engineServer ? 1 : 3);
        unsigned forgeries = 0, newHellos = 0, highestSeq = 0;
        uint64 nextForgery = now + 10000;
        while (user.closes.empty() && now < 120000) {
            const bool timerFirst = user.timerAt >= 0 && (!k.forged || uint64(user.timerAt) <= nextForgery);
            const size_t before = user.sent.size();
            if (timerFirst) {
                now = uint64(user.timerAt);
                user.timerAt = -1;
                engine.dtlsTimeout();
            }
            else {
                ASSERT_TRUE(k.forged) << "no timer running at " << now << " ms";
                now = nextForgery;
                nextForgery += 10000;
                ASSERT_TRUE(toEngine(dtlstest::ForgedHello(peerHello, ++forgeries)));
            }
            for (size_t i = before; i < user.sent.size(); i++) {
                const std::vector<uint8>& d = user.sent[i];
                if (dtlstest::HelloType(d.data(), unsigned(d.size())) != oursType) continue;
                const unsigned seq = dtlstest::MessageSeq(d.data());
                if (seq > highestSeq) {
                    highestSeq = seq;
                    newHellos++;
                }
            }
        }
        EXPECT_EQ(user.closes, std::vector<unsigned>{DTLS_CLOSE_RETRANSMIT_LIMIT});
        EXPECT_EQ(now, endsAt) << forgeries << " forged hellos, " << newHellos << " new hellos of ours";
        if (k.forged) {
            EXPECT_GE(newHellos, 2u) << "the forged hellos were not taken as new";
        }
        EXPECT_EQ(engine.State(), unsigned(DTLS_STATE_IDLE));
    }
}

// After the genuine HelloVerifyRequest the server falls silent, and a forger
// sends our client a HelloVerifyRequest with a new cookie at 1 or 3 a second
// for 20 s. Each makes the library produce a new ClientHello; what they draw
// stays within what our one ClientHello flight costs on its own schedule
// (twice that at most: one further hello in a period of our timer beside
// the retransmission), however fast they come, and also when each request
// comes again right behind itself (the copy takes no held hello out early).
TEST_F(DtlsTest, ForgedHelloVerifyRequestsDrawNoMoreThanOurFlight)
{
    const uint64 runMs = 20000;
    struct Outcome {
        uint64 bytesOut = 0, bytesIn = 0;
        unsigned forged = 0, hellos = 0;
    };
    // copies: each request comes that many times more behind itself (as it
    // was, or in new records), as a path or its forger repeats it.
    auto run = [&](unsigned perSecond, unsigned copies, bool renumbered, Outcome* o) {
        dropAll = false;
        Fresh();
        dropAll = true;
        uint64 now = 0;
        Recorder user(iomux, false);
        ClockedDtls engine(iomux, &user, &now, &log);
        server->dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4000", context, fingerprint.data(),
                            unsigned(fingerprint.size()), false);
        engine.dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, fingerprint.data(),
                           unsigned(fingerprint.size()), false);
        ASSERT_TRUE(server->dtlsRecv(user.sent.at(0).data(), unsigned(user.sent.at(0).size()), clientSource.addr,
                                     clientSource.port));
        const std::vector<uint8> verify = b->sent.at(0);
        const size_t from = user.sent.size();
        ASSERT_TRUE(engine.dtlsRecv(verify.data(), unsigned(verify.size()), serverSource.addr, serverSource.port));
        ASSERT_GT(user.sent.size(), from);
        uint64 nextForgery = perSecond ? 1000 / perSecond : UINT64_MAX;
        while (user.closes.empty()) {
            const uint64 timer = user.timerAt >= 0 ? uint64(user.timerAt) : UINT64_MAX;
            const uint64 next = std::min(timer, nextForgery);
            if (next > runMs) break;
            now = next;
            if (timer == next) {
                user.timerAt = -1;
                engine.dtlsTimeout();
            }
            else {
                const std::vector<uint8> d = dtlstest::ForgedHello(verify, ++o->forged);
                o->bytesIn += d.size();
                ASSERT_TRUE(engine.dtlsRecv(d.data(), unsigned(d.size()), serverSource.addr, serverSource.port));
                for (unsigned c = 1; c <= copies; c++) {
                    const std::vector<uint8> again =
                        renumbered ? dtlstest::Renumbered(d, dtlstest::NextRecordNumber(d) + c - 1) : d;
                    o->bytesIn += again.size();
                    ASSERT_TRUE(engine.dtlsRecv(again.data(), unsigned(again.size()), serverSource.addr,
                                                serverSource.port));
                }
                nextForgery += 1000 / perSecond;
            }
        }
        unsigned highest = 0;
        for (size_t i = from; i < user.sent.size(); i++) {
            o->bytesOut += user.sent[i].size();
            const std::vector<uint8>& d = user.sent[i];
            if (dtlstest::HelloType(d.data(), unsigned(d.size())) == 1 && dtlstest::MessageSeq(d.data()) > highest) {
                highest = dtlstest::MessageSeq(d.data());
                o->hellos++;
            }
        }
        engine.Abort();
    };
    Outcome alone;
    ASSERT_NO_FATAL_FAILURE(run(0, 0, false, &alone));
    const struct {
        unsigned perSecond, copies;
        bool renumbered;
    } rows[] = {{1, 0, false}, {3, 0, false}, {1, 1, false}, {3, 1, false}, {3, 3, true}};
    for (const auto& row : rows) {
        const unsigned perSecond = row.perSecond;
        SCOPED_TRACE(std::to_string(perSecond) + " forged a second, each " + std::to_string(row.copies) +
                     " times more" + (row.renumbered ? " in new records" : ""));
        Outcome forged;
        ASSERT_NO_FATAL_FAILURE(run(perSecond, row.copies, row.renumbered, &forged));
        printf("%u forged HelloVerifyRequests a second (and %u copies of each) for %llu s: %llu bytes in, %llu bytes "
               "out (%.1f out per byte in, %u new hellos); %llu bytes out without them\n",
               perSecond, row.copies, static_cast<unsigned long long>(runMs / 1000),
               static_cast<unsigned long long>(forged.bytesIn), static_cast<unsigned long long>(forged.bytesOut),
               double(forged.bytesOut) / double(forged.bytesIn), forged.hellos,
               static_cast<unsigned long long>(alone.bytesOut));
        EXPECT_GE(forged.hellos, 3u) << "the forged requests were not answered with new hellos";
        EXPECT_LE(forged.bytesOut, 2 * alone.bytesOut);
    }
}

// Our server waits for its first ClientHello; anyone may send one, and it is
// answered with a HelloVerifyRequest, our first flight. The genuine client
// comes later, passes the cookie check, and its handshake is slow (our
// ServerHello flight, then its own last flight, lost for seconds): it still
// has the whole bound from the cookie check on, whatever hellos came before.
TEST_F(DtlsTest, ServerGivesTheGenuineClientTheWholeBoundAfterForgedHellos)
{
    const struct {
        const char* name;
        std::vector<uint64> forgedAt;   // forged first ClientHellos, ms
    } cases[] = {
        {"no forged hello", {}},
        {"one forged hello first", {1000}},
        {"forged hellos every 10 s", {1000, 11000, 21000, 31000}},
    };
    const uint64 genuineAt = 20000;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        uint64 now = 0;
        Recorder su(iomux, false), cu(iomux, false);
        ClockedDtls srv(iomux, &su, &now, &log), cli(iomux, &cu, &now, &log);
        std::deque<std::vector<uint8>> toSrv, toCli;
        // Our ServerHello flight is lost until 30 s, the client's last
        // flight until 31.5 s; the hellos pass.
        su.send = [&](const uint8* d, unsigned n) {
            if (dtlstest::HelloType(d, n) == 3 || now >= 30000) toCli.emplace_back(d, d + n);
        };
        cu.send = [&](const uint8* d, unsigned n) {
            if (dtlstest::HelloType(d, n) == 1 || now >= 31500) toSrv.emplace_back(d, d + n);
        };
        // A ClientHello as a forger sends it, from its own address.
        std::vector<uint8> hello;
        {
            Recorder fu(iomux, false);
            Dtls forger(iomux, &fu, DTLS_CONTEXT_RTP, &log);
            forger.dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, fingerprint.data(),
                               unsigned(fingerprint.size()), false);
            ASSERT_FALSE(fu.sent.empty());
            hello = fu.sent[0];
            forger.Abort();
        }
        const Source forgerSource = MakeSource(9, 666);
        srv.dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4000", context, fingerprint.data(),
                        unsigned(fingerprint.size()), false);
        size_t forged = 0;
        bool started = false;
        while (su.closes.empty() && cu.closes.empty() && now < 60000 &&
               !(srv.State() == DTLS_STATE_CONNECTED && cli.State() == DTLS_STATE_CONNECTED)) {
            while (!toSrv.empty() || !toCli.empty()) {
                if (!toSrv.empty()) {
                    const std::vector<uint8> d = std::move(toSrv.front());
                    toSrv.pop_front();
                    srv.dtlsRecv(d.data(), unsigned(d.size()), clientSource.addr, clientSource.port);
                }
                if (!toCli.empty()) {
                    const std::vector<uint8> d = std::move(toCli.front());
                    toCli.pop_front();
                    if (started) cli.dtlsRecv(d.data(), unsigned(d.size()), serverSource.addr, serverSource.port);
                }
            }
            uint64 next = UINT64_MAX;
            if (su.timerAt >= 0) next = std::min(next, uint64(su.timerAt));
            if (cu.timerAt >= 0) next = std::min(next, uint64(cu.timerAt));
            if (forged < k.forgedAt.size()) next = std::min(next, k.forgedAt[forged]);
            if (!started) next = std::min(next, genuineAt);
            ASSERT_NE(next, UINT64_MAX) << "nothing more to happen at " << now << " ms";
            now = next;
            if (forged < k.forgedAt.size() && k.forgedAt[forged] == now) {
                forged++;
                srv.dtlsRecv(hello.data(), unsigned(hello.size()), forgerSource.addr, forgerSource.port);
            }
            else if (!started && now == genuineAt) {
                started = true;
                cli.dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, fingerprint.data(),
                                unsigned(fingerprint.size()), false);
            }
            else if (su.timerAt >= 0 && uint64(su.timerAt) == now) {
                su.timerAt = -1;
                srv.dtlsTimeout();
            }
            else {
                cu.timerAt = -1;
                cli.dtlsTimeout();
            }
        }
        EXPECT_EQ(srv.State(), unsigned(DTLS_STATE_CONNECTED)) << "at " << now << " ms";
        EXPECT_EQ(cli.State(), unsigned(DTLS_STATE_CONNECTED)) << "at " << now << " ms";
        EXPECT_TRUE(su.closes.empty()) << "closed at " << now << " ms";
        EXPECT_GT(now, 31500u) << "the loss did not slow the handshake";
        srv.Abort();
        cli.Abort();
    }
}


// The peer's own close_notify (sealed by its library) ends our leg once, and
// our user learns that the peer closed it.
TEST_F(DtlsTest, PeerCloseNotifyReportsThePeersClose)
{
    for (bool engineServer : {true, false}) {
        SCOPED_TRACE(RoleName(engineServer));
        ASSERT_NO_FATAL_FAILURE(ConnectToLibraryPeer(engineServer));
        EXPECT_FALSE(ourUser->keys.empty());
        peer->Shutdown();
        std::vector<uint8> closeNotify = PeerOutput();
        ASSERT_FALSE(closeNotify.empty());
        ToOurs(closeNotify);
        ToOurs(closeNotify);
        EXPECT_EQ(ourUser->closes, std::vector<unsigned>{DTLS_CLOSE_PEER_CLOSED});
        EXPECT_EQ(ours->State(), unsigned(DTLS_STATE_IDLE));
    }
}

// No record that fails to authenticate ends or changes a connected leg, in
// either role, whatever its type, epoch or length (RFC 6347 4.1.2.7: invalid
// records are discarded). Each body would end the leg if it were read as
// plaintext: a fatal alert, a HelloRequest, a ChangeCipherSpec.
TEST_F(DtlsTest, ForgedRecordsLeaveAConnectedLegUp)
{
    std::vector<unsigned> lengths;
    for (unsigned n = 0; n <= 24; n++) lengths.push_back(n);
    lengths.insert(lengths.end(), {25, 40, 300});
    for (bool engineServer : {true, false}) {
        SCOPED_TRACE(RoleName(engineServer));
        ASSERT_NO_FATAL_FAILURE(ConnectToLibraryPeer(engineServer));
        uint64 sequence = 100;
        std::vector<std::string> ended;
        for (uint8 type : {uint8(21), uint8(22), uint8(20), uint8(23)}) {
            for (uint8 epoch : {uint8(0), uint8(1), uint8(2)}) {
                for (unsigned length : lengths) {
                    std::vector<uint8> record = {type, 0xfe, 0xfd, 0, epoch, 0, 0, 0, 0, uint8(sequence >> 8),
                                                 uint8(sequence), uint8(length >> 8), uint8(length)};
                    sequence++;
                    for (unsigned i = 0; i < length; i++) {
                        record.push_back(i == 0 ? (type == 20 ? 1 : type == 22 ? 0 : 2) : i == 1 ? 40 : uint8(i * 7));
                    }
                    ToOurs(record);
                    if (ourUser->closes.empty() && ours->State() == DTLS_STATE_CONNECTED) continue;
                    ended.push_back("type " + std::to_string(type) + " epoch " + std::to_string(epoch) + " body " +
                                    std::to_string(length) + ": reason " +
                                    (ourUser->closes.empty() ? "none" : std::to_string(ourUser->closes[0])));
                    // A new leg for the rows after it.
                    ASSERT_NO_FATAL_FAILURE(ConnectToLibraryPeer(engineServer));
                }
            }
        }
        EXPECT_EQ(ended, std::vector<std::string>{});
        ExpectDataBothWays(sequence, "after the forged records");
        EXPECT_TRUE(ourUser->closes.empty());
    }
}

// Alerts the peer really sent: a close_notify or a fatal alert ends the leg
// once with its cause; a warning lets it go on (RFC 5246 7.2), as does an
// alert too short to read. A replay of the alert reports nothing more.
TEST_F(DtlsTest, PeerAlertsEndTheLegOnlyWhenTheyAreMeantTo)
{
    struct Case {
        const char* what;
        std::vector<uint8> body;
        std::vector<unsigned> closes;
    } cases[] = {
        {"close_notify", {1, 0}, {DTLS_CLOSE_PEER_CLOSED}},
        {"close_notify at the fatal level", {2, 0}, {DTLS_CLOSE_PEER_CLOSED}},
        {"fatal handshake_failure", {2, 40}, {DTLS_CLOSE_FATAL_ALERT}},
        {"fatal bad_record_mac", {2, 20}, {DTLS_CLOSE_FATAL_ALERT}},
        {"warning user_canceled", {1, 90}, {}},
        {"warning no_renegotiation", {1, 100}, {}},
        {"warning bad_certificate", {1, 42}, {}},
        {"one byte", {2}, {}},
        {"empty", {}, {}},
    };
    for (bool engineServer : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(RoleName(engineServer)) + ", " + c.what);
            ASSERT_NO_FATAL_FAILURE(ConnectToLibraryPeer(engineServer));
            const std::vector<uint8> alert = SealAsPeer(21, c.body, 100);
            ToOurs(alert);
            ToOurs(alert);
            EXPECT_EQ(ourUser->closes, c.closes);
            if (c.closes.empty()) ExpectDataBothWays(101, c.what);
            else EXPECT_EQ(ours->State(), unsigned(DTLS_STATE_IDLE));
        }
    }
}

// Genuine records beyond the record layer's limits (RFC 5246 6.2: at most
// 2^14 bytes of plaintext, 2^14 + 2048 of body) or of another version are
// dropped and the leg goes on; an alert among them ends nothing.
TEST_F(DtlsTest, RecordsBeyondTheLimitsAreDropped)
{
    struct Case {
        const char* what;
        uint8 type;
        unsigned length;
        uint16 version;
        bool delivered;
    } cases[] = {
        {"2^14 bytes", 23, 16384, 0xfefd, true},
        {"2^14 + 1 bytes", 23, 16385, 0xfefd, false},
        {"a body above 2^14 + 2048", 23, 18409, 0xfefd, false},
        {"DTLS 1.0", 23, 10, 0xfeff, false},
        {"TLS 1.2", 23, 10, 0x0303, false},
        {"a fatal alert of DTLS 1.0", 21, 2, 0xfeff, false},
        {"a fatal alert of 2^14 + 1 bytes", 21, 16385, 0xfefd, false},
    };
    for (bool engineServer : {true, false}) {
        SCOPED_TRACE(RoleName(engineServer));
        ASSERT_NO_FATAL_FAILURE(ConnectToLibraryPeer(engineServer));
        uint64 sequence = 100;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<uint8> plain(c.length, uint8('a'));
            if (c.type == 21) {
                plain[0] = 2;
                plain[1] = 40;
            }
            const size_t before = ourUser->received.size();
            ToOurs(SealAsPeer(c.type, plain, sequence++, c.version));
            EXPECT_EQ(ourUser->received.size(), before + (c.delivered ? 1 : 0));
            EXPECT_TRUE(ourUser->closes.empty());
        }
        ExpectDataBothWays(sequence, "after the records beyond the limits");
    }
}

// Application data the peer sent right after its Finished may come before
// it (the peer's final flight reordered, or repeated after a loss): it is
// delivered once, when the leg is connected, and a replay of it is dropped.
// Only a client can see this: a server's peer sends data only after the
// server's own Finished, which follows the peer's.
TEST_F(DtlsTest, DataBeforeThePeersFinishedDeliveredOnceAtConnect)
{
    for (bool dataFirst : {true, false}) {
        SCOPED_TRACE(dataFirst ? "data before the Finished" : "data after the Finished");
        ASSERT_NO_FATAL_FAILURE(MakeLibraryPeer(false));
        ASSERT_NO_FATAL_FAILURE(PeerHandshake(true));
        std::vector<uint8> flight = PeerOutput();
        const std::string text = "right after the Finished";
        ASSERT_GT(peer->WriteDecoded(text.data(), int(text.size())), 0);
        const std::vector<uint8> data = PeerOutput();
        ASSERT_FALSE(data.empty());
        // The flight's epoch-1 record is its Finished, the last one.
        size_t at = 0, finished = flight.size();
        while (at + 13 <= flight.size()) {
            if (flight[at + 4] == 1) finished = at;
            at += 13 + (size_t(flight[at + 11]) << 8 | flight[at + 12]);
        }
        ASSERT_LT(finished, flight.size());
        std::vector<uint8> datagram(flight.begin(), flight.begin() + long(finished));
        if (dataFirst) datagram.insert(datagram.end(), data.begin(), data.end());
        datagram.insert(datagram.end(), flight.begin() + long(finished), flight.end());
        if (!dataFirst) datagram.insert(datagram.end(), data.begin(), data.end());
        ToOurs(datagram);
        if (dataFirst) {
            // Held until the connect; an engine that goes before it takes
            // what it held along.
            Recorder other(iomux, false);
            Dtls gone(iomux, &other, DTLS_CONTEXT_RTP, &log);
            gone.dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, fingerprint.data(),
                             unsigned(fingerprint.size()), false);
            EXPECT_TRUE(gone.dtlsRecv(data.data(), unsigned(data.size()), peerSource.addr, peerSource.port));
            EXPECT_TRUE(other.received.empty());
        }
        ASSERT_EQ(ours->State(), unsigned(DTLS_STATE_CONNECTED));
        ASSERT_NO_FATAL_FAILURE(ReportConnected());
        EXPECT_EQ(ourUser->received, std::vector<std::string>{text});
        ToOurs(data);
        EXPECT_EQ(ourUser->received, std::vector<std::string>{text}) << "the replay was taken";
        peerCipher.reset(peer->CreateRecordCipher());
        ASSERT_NE(peerCipher, nullptr);
        ExpectDataBothWays(100, "after the early record");
        EXPECT_TRUE(ourUser->closes.empty());
    }
}

// A record anyone could send while the handshake runs, claiming to come
// from the peer under the new keys: of one type, with a body that would end
// the handshake if the library read it as plaintext (a fatal alert, a
// message header, a ChangeCipherSpec).
std::vector<uint8> ForgedEpochOne(uint8 type, unsigned length, uint64 sequence)
{
    std::vector<uint8> record = {type, 0xfe, 0xfd, 0, 1, 0, 0, uint8(sequence >> 24), uint8(sequence >> 16),
                                 uint8(sequence >> 8), uint8(sequence), uint8(length >> 8), uint8(length)};
    for (unsigned i = 0; i < length; i++) {
        record.push_back(i == 0 ? (type == 20 ? 1 : type == 22 ? 20 : 2) : i == 1 ? 40 : uint8(i * 7));
    }
    return record;
}

// No forged epoch-1 record changes or ends the handshake, in either role,
// whatever its type and length, wherever it comes: before the first of the
// peer's records and before each one after it, each of them alone in its
// datagram, so that forgeries come between the peer's key exchange and its
// Finished too (a server knows the keys from the one on, a client from its
// own Finished). Invalid records are discarded (RFC 6347 4.1.2.7). Data
// then passes both ways.
TEST_F(DtlsTest, ForgedEpochOneRecordsLeaveTheHandshakeAlone)
{
    std::vector<unsigned> lengths;
    for (unsigned n = 1; n <= 24; n++) lengths.push_back(n);
    lengths.insert(lengths.end(), {40, 80});
    std::vector<std::string> ended;
    for (bool engineServer : {true, false}) {
        for (uint8 type : {uint8(21), uint8(22), uint8(20), uint8(23)}) {
            for (unsigned length : lengths) {
                const std::string row = std::string(RoleName(engineServer)) + ", type " + std::to_string(type) +
                                        ", body " + std::to_string(length);
                SCOPED_TRACE(row);
                ASSERT_NO_FATAL_FAILURE(MakeLibraryPeer(engineServer));
                uint64 sequence = 0;
                auto forge = [&] { ToOurs(ForgedEpochOne(type, length, sequence++)); };
                forge();
                bool through = false;
                for (int round = 0; round < 20 && ourUser->closes.empty() && !through; round++) {
                    int r = peer->Handshake();
                    for (std::vector<uint8> d = PeerOutput(); !d.empty(); d = PeerOutput()) {
                        for (size_t at = 0; at + 13 <= d.size();) {
                            size_t end = std::min(d.size(), at + 13 + (size_t(d[at + 11]) << 8 | d[at + 12]));
                            forge();
                            ToOurs(std::vector<uint8>(d.begin() + long(at), d.begin() + long(end)));
                            at = end;
                        }
                    }
                    forge();
                    through = (r == 0 || r == 1) && ours->State() == DTLS_STATE_CONNECTED;
                }
                if (!through || !ourUser->closes.empty()) {
                    ended.push_back(row + ": " + (ourUser->closes.empty() ? std::string("not through")
                                                                          : "reason " + std::to_string(ourUser->closes[0])));
                    continue;
                }
                ASSERT_NO_FATAL_FAILURE(ReportConnected());
                peerCipher.reset(peer->CreateRecordCipher());
                ASSERT_NE(peerCipher, nullptr);
                ExpectDataBothWays(1000, "after the forged records");
                EXPECT_TRUE(ourUser->closes.empty());
            }
        }
    }
    EXPECT_EQ(ended, std::vector<std::string>{});
}

// The peer's application data that comes before its Finished is held for
// the connect, a bounded few (32), and forgeries do not take its place:
// once our client holds the keys (its Finished has gone) only what the peer
// sealed is held, and what was held before that gives way to it. Nor do
// copies of one of the peer's records (anyone on the path can send them
// again, and a network may duplicate them): one copy is held.
TEST_F(DtlsTest, EarlyRecordsHeldAreThePeersAndBounded)
{
    struct Case {
        const char* what;
        unsigned forgedBeforeKeys;
        unsigned forgedAfterKeys;
        unsigned genuine;
        unsigned delivered;
        unsigned firstRepeated = 1;   // copies of the peer's first record
    } cases[] = {
        {"40 of the peer's", 0, 0, 40, 32},
        {"32 forged, then 5 of the peer's", 0, 32, 5, 5},
        {"32 forged before our keys, then 5 of the peer's", 32, 0, 5, 5},
        {"40 forged before our keys and 40 after, then 40 of the peer's", 40, 40, 40, 32},
        {"the peer's first record 40 times, then 5 more of the peer's", 0, 0, 6, 6, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(MakeLibraryPeer(false));
        uint64 sequence = 5000;
        auto forge = [&](unsigned n) {
            for (unsigned i = 0; i < n; i++) ToOurs(ForgedEpochOne(23, 40, sequence++));
        };
        forge(c.forgedBeforeKeys);
        ASSERT_NO_FATAL_FAILURE(PeerHandshake(true));
        const std::vector<uint8> flight = PeerOutput();
        forge(c.forgedAfterKeys);
        std::vector<std::string> sent;
        for (unsigned i = 0; i < c.genuine; i++) {
            sent.push_back("early record " + std::to_string(i));
            ASSERT_GT(peer->WriteDecoded(sent.back().data(), int(sent.back().size())), 0);
            const std::vector<uint8> record = PeerOutput();
            for (unsigned copy = 0; copy < (i == 0 ? c.firstRepeated : 1); copy++) ToOurs(record);
        }
        EXPECT_TRUE(ourUser->received.empty());
        ToOurs(flight);
        ASSERT_EQ(ours->State(), unsigned(DTLS_STATE_CONNECTED));
        ASSERT_NO_FATAL_FAILURE(ReportConnected());
        EXPECT_EQ(ourUser->received, std::vector<std::string>(sent.begin(), sent.begin() + c.delivered));
        EXPECT_TRUE(ourUser->closes.empty());
    }
}

// The bytes the program holds on the heap now.
size_t HeapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Large forged epoch-1 application data while our server handshakes: before
// the client's key exchange a few records are kept for the connect at most,
// and from it on (the key exchange gives our server the keys, though the
// library settles the suite only at the client's ChangeCipherSpec) only
// what the client sealed. The handshake goes on through them.
TEST_F(DtlsTest, ForgedEarlyRecordsInTheServersHandshakeAreNotHeld)
{
    enum Where { BEFORE_KEY_EXCHANGE, BEFORE_CHANGE_CIPHER_SPEC, BEFORE_FINISHED };
    for (Where where : {BEFORE_KEY_EXCHANGE, BEFORE_CHANGE_CIPHER_SPEC, BEFORE_FINISHED}) {
        SCOPED_TRACE(where == BEFORE_KEY_EXCHANGE         ? "before the client's last flight"
                     : where == BEFORE_CHANGE_CIPHER_SPEC ? "after the client's key exchange, before its ChangeCipherSpec"
                                                          : "between its ChangeCipherSpec and its Finished");
        ASSERT_NO_FATAL_FAILURE(MakeLibraryPeer(true));
        std::vector<uint8> flight;
        for (int round = 0; round < 20 && flight.empty(); round++) {
            peer->Handshake();
            std::vector<uint8> out = PeerOutput();
            bool change = false;
            for (size_t at = 0; at + 13 <= out.size(); at += 13 + (size_t(out[at + 11]) << 8 | out[at + 12])) {
                change = change || out[at] == 20;
            }
            if (change) flight = out;
            else ToOurs(out);
        }
        ASSERT_FALSE(flight.empty()) << "the client's last flight never came";
        size_t change = 0;
        while (change + 13 <= flight.size() && flight[change] != 20) {
            change += 13 + (size_t(flight[change + 11]) << 8 | flight[change + 12]);
        }
        const size_t split = where == BEFORE_KEY_EXCHANGE ? 0 : where == BEFORE_CHANGE_CIPHER_SPEC ? change : change + 14;
        ToOurs(std::vector<uint8>(flight.begin(), flight.begin() + long(split)));
        const size_t before = HeapInUse();
        for (uint64 sequence = 0; sequence < 40; sequence++) ToOurs(ForgedEpochOne(23, 16000, sequence));
        const size_t held = HeapInUse() - std::min(before, HeapInUse());
        EXPECT_LT(held, (where == BEFORE_KEY_EXCHANGE ? 8 : 2) * 16000u)
            << "bytes held after 40 forged records of 16000 bytes";
        ToOurs(std::vector<uint8>(flight.begin() + long(split), flight.end()));
        ASSERT_EQ(ours->State(), unsigned(DTLS_STATE_CONNECTED));
        ASSERT_NO_FATAL_FAILURE(ReportConnected());
        EXPECT_TRUE(ourUser->received.empty());
        peerCipher.reset(peer->CreateRecordCipher());
        ASSERT_NE(peerCipher, nullptr);
        ExpectDataBothWays(100, "after the forged records");
        EXPECT_TRUE(ourUser->closes.empty());
    }
}

// The peer's plaintext does not stay in our receive buffer once the leg has
// ended, however it ends; a user that ends the leg from inside its data
// callback still reads the whole record there.
TEST_F(DtlsTest, ReceivedPlaintextWipedWhenTheLegEnds)
{
    const std::string secret = "a secret the peer sent";
    struct Case {
        const char* what;
        std::function<void()> end;
    } cases[] = {
        {"Abort", [this] { ours->Abort(); }},
        {"Close", [this] { ours->Close(); }},
        {"the peer's close_notify", [this] { ToOurs(SealAsPeer(21, {1, 0}, 200)); }},
        {"a new connect", [this] {
             ours->dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4000", context, fingerprint.data(),
                               unsigned(fingerprint.size()), false);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(ConnectToLibraryPeer(true));
        ToOurs(SealAsPeer(23, std::vector<uint8>(secret.begin(), secret.end()), 100));
        ASSERT_EQ(ourUser->received.size(), 1u);
        const uint8* buffer = ourUser->lastData;
        ASSERT_EQ(0, memcmp(buffer, secret.data(), secret.size()));
        c.end();
        EXPECT_EQ(std::vector<uint8>(buffer, buffer + secret.size()), std::vector<uint8>(secret.size(), 0));
    }
    ASSERT_NO_FATAL_FAILURE(ConnectToLibraryPeer(true));
    std::string seenAfterAbort;
    ourUser->onReceived = [&](const uint8* data, unsigned length) {
        ours->Abort();
        seenAfterAbort.assign(reinterpret_cast<const char*>(data), length);
    };
    ToOurs(SealAsPeer(23, std::vector<uint8>(secret.begin(), secret.end()), 100));
    EXPECT_EQ(seenAfterAbort, secret);
    EXPECT_EQ(std::vector<uint8>(ourUser->lastData, ourUser->lastData + secret.size()),
              std::vector<uint8>(secret.size(), 0));
}

// The flight a datagram belongs to, from its first record: 1 ClientHello,
// 2 HelloVerifyRequest, 3 ClientHello with the cookie, 4 ServerHello to
// ServerHelloDone, 5 the client's certificate to its Finished, 6 the server's
// ticket, ChangeCipherSpec and Finished.
int FlightOf(bool fromServer, const std::vector<uint8>& d, const std::vector<uint8>& firstHello)
{
    if (d.size() < 14) return 0;
    const uint8 type = d[0], message = d[13];
    if (fromServer) {
        if (type == 20 || (type == 22 && message == 4)) return 6;
        if (type == 22) return message == 3 ? 2 : 4;
        return 0;
    }
    if (type == 22 && message == 1) return firstHello.empty() || d == firstHello ? 1 : 3;
    return type == 20 || type == 22 ? 5 : 0;
}

// Two engines on a simulated clock; every datagram of one flight sent within
// 100 ms of its first is lost (the server's final flight thus all three
// times it goes out by itself). The handshake still completes within a
// second of the drops ending, whichever flight it was: a lost final flight is
// sent again when the client repeats its own.
TEST_F(DtlsTest, HandshakeSurvivesTheLossOfAnyOneFlight)
{
    for (int dropped = 1; dropped <= 6; dropped++) {
        SCOPED_TRACE("flight " + std::to_string(dropped) + " lost");
        uint64 now = 0;
        Recorder c(iomux, false), s(iomux, false);
        c.clock = s.clock = &now;
        Dtls clientEngine(iomux, &c, DTLS_CONTEXT_RTP, &log);
        Dtls serverEngine(iomux, &s, DTLS_CONTEXT_RTP, &log);
        std::deque<std::pair<bool, std::vector<uint8>>> wire;   // (to the server, datagram)
        std::vector<uint8> firstHello;
        int64 dropFrom = -1;
        unsigned lost = 0;
        std::vector<int> seen;
        auto sender = [&](bool fromServer) {
            return [&, fromServer](const uint8* d, unsigned n) {
                std::vector<uint8> datagram(d, d + n);
                int flight = FlightOf(fromServer, datagram, firstHello);
                if (!fromServer && flight == 1 && firstHello.empty()) firstHello = datagram;
                seen.push_back(flight);
                if (flight == dropped) {
                    if (dropFrom < 0) dropFrom = int64(now);
                    if (int64(now) < dropFrom + 100) {
                        lost++;
                        return;
                    }
                }
                wire.emplace_back(!fromServer, std::move(datagram));
            };
        };
        c.send = sender(false);
        s.send = sender(true);
        auto deliver = [&]() {
            while (!wire.empty()) {
                auto [toServer, d] = std::move(wire.front());
                wire.pop_front();
                if (toServer) serverEngine.dtlsRecv(d.data(), unsigned(d.size()), clientSource.addr, clientSource.port);
                else clientEngine.dtlsRecv(d.data(), unsigned(d.size()), serverSource.addr, serverSource.port);
            }
        };
        serverEngine.dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4000", context, fingerprint.data(),
                                 unsigned(fingerprint.size()), false);
        clientEngine.dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, fingerprint.data(),
                                 unsigned(fingerprint.size()), false);
        deliver();
        while (now < 30000 && c.closes.empty() && s.closes.empty() &&
               !(clientEngine.State() == DTLS_STATE_CONNECTED && serverEngine.State() == DTLS_STATE_CONNECTED)) {
            now += 10;
            for (auto [user, engine] : {std::make_pair(&c, &clientEngine), std::make_pair(&s, &serverEngine)}) {
                if (user->timerAt >= 0 && int64(now) >= user->timerAt) {
                    user->timerAt = -1;
                    engine->dtlsTimeout();
                }
            }
            deliver();
        }
        EXPECT_GT(lost, 0u) << "the flight was never sent";
        EXPECT_TRUE(c.closes.empty()) << "the client gave up with reason " << c.closes.at(0) << " at " << now << " ms";
        ASSERT_EQ(clientEngine.State(), unsigned(DTLS_STATE_CONNECTED));
        ASSERT_EQ(serverEngine.State(), unsigned(DTLS_STATE_CONNECTED));
        EXPECT_LE(int64(now), dropFrom + 100 + 1000) << "connected " << now - uint64(dropFrom) << " ms after the loss";
        EXPECT_EQ(c.keys, s.keys);
        if (dropped == 6) {
            // The server still holds its final flight, and answers a later
            // repeat too (in the next period of its timer); application
            // data from the client releases it.
            ASSERT_FALSE(c.sent.empty());
            std::vector<uint8> last = c.sent.back();
            serverEngine.dtlsTimeout();
            deliver();
            const size_t before = s.sent.size();
            serverEngine.dtlsRecv(last.data(), unsigned(last.size()), clientSource.addr, clientSource.port);
            EXPECT_GT(s.sent.size(), before);
            deliver();
            const uint8 hello[] = "hello";
            clientEngine.sendApplicationData(hello, 5);
            deliver();
            ASSERT_EQ(s.received.size(), 1u);
            const size_t after = s.sent.size();
            serverEngine.dtlsRecv(last.data(), unsigned(last.size()), clientSource.addr, clientSource.port);
            EXPECT_EQ(s.sent.size(), after);
        }
    }
}

// Without application data the final flight is given up after its hold
// time: the timer neither runs on nor resends for ever.
TEST_F(DtlsTest, FinalFlightHeldForABoundedTime)
{
    dropAll = true;
    ConnectBoth();
    // Hand each side's newest datagrams to the other until the server is
    // connected.
    size_t fromClient = 0, fromServer = 0;
    for (int round = 0; round < 10 && server->State() != DTLS_STATE_CONNECTED; round++) {
        for (; fromClient < a->sent.size(); fromClient++)
            server->dtlsRecv(a->sent[fromClient].data(), unsigned(a->sent[fromClient].size()), clientSource.addr,
                             clientSource.port);
        for (; fromServer < b->sent.size(); fromServer++)
            client->dtlsRecv(b->sent[fromServer].data(), unsigned(b->sent[fromServer].size()), serverSource.addr,
                             serverSource.port);
    }
    ASSERT_EQ(server->State(), unsigned(DTLS_STATE_CONNECTED));
    const std::vector<uint8> clientLast = a->sent.back();
    unsigned elapsed = 0;
    const size_t sentAtConnect = b->sent.size();
    for (int i = 0; i < 10; i++) {
        const size_t starts = b->timerStarts.size();
        server->dtlsTimeout();
        if (b->timerStarts.size() == starts) break;   // not restarted: done
        elapsed += b->timerStarts.back();
    }
    EXPECT_EQ(b->sent.size() - sentAtConnect, 2u) << "the final flight goes out three times in all";
    EXPECT_GE(elapsed, 60000u);
    const size_t before = b->sent.size();
    server->dtlsRecv(clientLast.data(), unsigned(clientLast.size()), clientSource.addr, clientSource.port);
    EXPECT_EQ(b->sent.size(), before) << "answered after the hold time";
}

// A record of epoch 0 as a forger sends it from the client's address.
std::vector<uint8> PlainRecord(uint8 type, const std::vector<uint8>& body)
{
    std::vector<uint8> d = {type, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0x01, 0x00};
    d.push_back(uint8(body.size() >> 8));
    d.push_back(uint8(body.size()));
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// Engines handshaking by hand up to the server's connect; its final flight
// never reaches the client. The count of datagrams of that flight in
// *finalFlight, of the client's datagrams in *fromClient.
void HoldFinalFlight(Dtls* client, Recorder* a, Dtls* server, Recorder* b, ISSLSocketContext* context,
                     const std::vector<uint8>& fingerprint, const Source& clientSource, const Source& serverSource,
                     size_t* fromClient, size_t* finalFlight)
{
    server->dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4000", context, fingerprint.data(),
                        unsigned(fingerprint.size()), false);
    client->dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, fingerprint.data(),
                        unsigned(fingerprint.size()), false);
    size_t fromServer = 0;
    *fromClient = *finalFlight = 0;
    for (int round = 0; round < 10 && server->State() != DTLS_STATE_CONNECTED; round++) {
        for (; *fromClient < a->sent.size(); ++*fromClient) {
            const size_t before = b->sent.size();
            server->dtlsRecv(a->sent[*fromClient].data(), unsigned(a->sent[*fromClient].size()), clientSource.addr,
                             clientSource.port);
            *finalFlight = b->sent.size() - before;
        }
        if (server->State() == DTLS_STATE_CONNECTED) break;
        for (; fromServer < b->sent.size(); fromServer++) {
            client->dtlsRecv(b->sent[fromServer].data(), unsigned(b->sent[fromServer].size()), serverSource.addr,
                             serverSource.port);
        }
    }
    ASSERT_EQ(server->State(), unsigned(DTLS_STATE_CONNECTED));
    ASSERT_EQ(client->State(), unsigned(DTLS_STATE_HANDSHAKE));
    ASSERT_GT(*finalFlight, 0u);
}

// A connected server holds its final flight for a client that never got it.
// Nothing of epoch 0 is authenticated and anyone can send it from the
// client's address: no such datagram, however often it comes, releases the
// flight or has it sent. Only a repeat of the client's last flight gets the
// flight, and the client then completes.
TEST_F(DtlsTest, HeldFinalFlightAnswersOnlyTheClientsRepeat)
{
    const std::vector<uint8> noise = {0x5a, 0xa5, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                      0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
    // A handshake message header of a message_seq the client never used.
    std::vector<uint8> strayMessage = {20, 0, 0, 12, 0x77, 0x77, 0, 0, 0, 0, 0, 12};
    strayMessage.insert(strayMessage.end(), noise.begin(), noise.begin() + 12);
    const struct {
        const char* what;
        std::vector<uint8> datagram;   // empty: the client's first ClientHello again
    } forgeries[] = {
        {"application data", PlainRecord(23, noise)},
        {"a change-cipher-spec", PlainRecord(20, {1})},
        {"a handshake message of no flight of the client", PlainRecord(22, strayMessage)},
        {"a handshake record too short for its header", PlainRecord(22, {11, 0, 0})},
        {"a fatal alert", PlainRecord(21, {2, 40})},
        {"a warning alert", PlainRecord(21, {1, 0})},
        {"the client's first ClientHello", {}},
    };
    const int forged = 50;
    for (const auto& f : forgeries) {
        SCOPED_TRACE(f.what);
        dropAll = false;
        Fresh();
        dropAll = true;
        size_t fromClient = 0, finalFlight = 0;
        ASSERT_NO_FATAL_FAILURE(HoldFinalFlight(client.get(), a.get(), server.get(), b.get(), context, fingerprint,
                                                clientSource, serverSource, &fromClient, &finalFlight));
        const std::vector<uint8> datagram = f.datagram.empty() ? a->sent.at(0) : f.datagram;
        size_t before = b->sent.size();
        for (int i = 0; i < forged; i++) {
            server->dtlsRecv(datagram.data(), unsigned(datagram.size()), clientSource.addr, clientSource.port);
        }
        EXPECT_EQ(b->sent.size() - before, 0u) << "datagrams out for " << forged << " forged";
        EXPECT_TRUE(b->closes.empty());
        EXPECT_EQ(server->State(), unsigned(DTLS_STATE_CONNECTED));

        // The client's timer: its final flight again, in new records.
        client->dtlsTimeout();
        before = b->sent.size();
        for (size_t i = fromClient; i < a->sent.size(); i++) {
            server->dtlsRecv(a->sent[i].data(), unsigned(a->sent[i].size()), clientSource.addr, clientSource.port);
        }
        EXPECT_GT(b->sent.size(), before) << "the client's repeat was not answered: the final flight is gone";
        for (size_t i = before; i < b->sent.size(); i++) {
            client->dtlsRecv(b->sent[i].data(), unsigned(b->sent[i].size()), serverSource.addr, serverSource.port);
        }
        EXPECT_EQ(client->State(), unsigned(DTLS_STATE_CONNECTED));
        EXPECT_EQ(a->keys, b->keys);
    }
}

// The client's repeat, however often it comes, gets the final flight once
// per period of the server's timer; the next period answers it again.
TEST_F(DtlsTest, HeldFinalFlightAnswersOncePerPeriod)
{
    dropAll = true;
    size_t fromClient = 0, finalFlight = 0;
    ASSERT_NO_FATAL_FAILURE(HoldFinalFlight(client.get(), a.get(), server.get(), b.get(), context, fingerprint,
                                            clientSource, serverSource, &fromClient, &finalFlight));
    client->dtlsTimeout();
    const std::vector<std::vector<uint8>> repeat(a->sent.begin() + long(fromClient), a->sent.end());
    ASSERT_FALSE(repeat.empty());
    const int repeats = 50;
    for (int period = 0; period < 4; period++) {
        SCOPED_TRACE("period " + std::to_string(period));
        const size_t before = b->sent.size();
        for (int i = 0; i < repeats; i++) {
            for (const auto& d : repeat) {
                server->dtlsRecv(d.data(), unsigned(d.size()), clientSource.addr, clientSource.port);
            }
        }
        EXPECT_GT(b->sent.size(), before) << "not answered";
        EXPECT_LE(b->sent.size() - before, finalFlight) << "datagrams out for " << repeats << " repeats";
        // Its own repeats, if any, go out before the next period starts.
        server->dtlsTimeout();
    }
    EXPECT_TRUE(b->closes.empty());
}

// A client that never got the server's final flight repeats its own on its
// timer and answers each late copy of the server's hello flight with it as
// well: on a loaded machine that is more than a dozen of its Finished, each
// in new records, within seconds. The connected server answers them and
// stays up, and the client completes with the answer that gets through.
TEST_F(DtlsTest, ConnectedServerOutlastsTheClientsRepeatedFinished)
{
    dropAll = true;
    size_t fromClient = 0, finalFlight = 0;
    ASSERT_NO_FATAL_FAILURE(HoldFinalFlight(client.get(), a.get(), server.get(), b.get(), context, fingerprint,
                                            clientSource, serverSource, &fromClient, &finalFlight));
    const std::vector<uint8> lateHello = b->sent.at(0);
    size_t answers = b->sent.size();
    // Within the client's retransmission limit (it gives up on the next).
    for (int period = 0; period < 9; period++) {
        SCOPED_TRACE("period " + std::to_string(period));
        answers = b->sent.size();
        const size_t from = a->sent.size();
        client->dtlsTimeout();
        client->dtlsRecv(lateHello.data(), unsigned(lateHello.size()), serverSource.addr, serverSource.port);
        ASSERT_GT(a->sent.size(), from);
        for (size_t i = from; i < a->sent.size(); i++) {
            server->dtlsRecv(a->sent[i].data(), unsigned(a->sent[i].size()), clientSource.addr, clientSource.port);
        }
        ASSERT_EQ(b->closes, std::vector<unsigned>{});
        ASSERT_EQ(server->State(), unsigned(DTLS_STATE_CONNECTED));
        EXPECT_GT(b->sent.size(), answers) << "the client's repeat was not answered";
        server->dtlsTimeout();
    }
    // The client's Finished in new records (epoch 1 in the top bits).
    std::set<uint64> finished;
    for (size_t i = fromClient; i < a->sent.size(); i++) {
        for (uint64 number : dtlstest::RecordNumbers(a->sent[i])) {
            if (number >> 48 == 1) finished.insert(number);
        }
    }
    EXPECT_GT(finished.size(), 12u) << "fewer repeats of the client's Finished than meant";
    for (size_t i = answers; i < b->sent.size(); i++) {
        client->dtlsRecv(b->sent[i].data(), unsigned(b->sent[i].size()), serverSource.addr, serverSource.port);
    }
    EXPECT_EQ(client->State(), unsigned(DTLS_STATE_CONNECTED));
    EXPECT_EQ(a->closes, std::vector<unsigned>{});
    EXPECT_EQ(a->keys, b->keys);
}

// The peer's Finished again and again once we are through, each time sealed
// under a new record number, in either role: the leg stays up and carries
// data.
TEST_F(DtlsTest, PeersFinishedRepeatedLeavesAConnectedLegUp)
{
    for (bool engineServer : {true, false}) {
        SCOPED_TRACE(RoleName(engineServer));
        ASSERT_NO_FATAL_FAILURE(ConnectToLibraryPeer(engineServer));
        // A Finished header (type 20, message_seq 5 and 12 bytes of
        // verify_data in one fragment) and its body.
        std::vector<uint8> finished = {20, 0, 0, 12, 0, 5, 0, 0, 0, 0, 0, 12};
        for (uint8 i = 0; i < 12; i++) finished.push_back(uint8(0x30 + i));
        uint64 sequence = 100;
        for (int i = 0; i < 30; i++) {
            ToOurs(SealAsPeer(22, finished, sequence++));
            ASSERT_EQ(ourUser->closes, std::vector<unsigned>{}) << "after the peer's Finished " << i + 1 << " times";
        }
        EXPECT_EQ(ours->State(), unsigned(DTLS_STATE_CONNECTED));
        ExpectDataBothWays(sequence, "after the repeated Finished");
    }
}

bool HasEpochOne(const std::vector<uint8>& d)
{
    for (uint64 number : dtlstest::RecordNumbers(d)) {
        if (number >> 48 == 1) return true;
    }
    return false;
}

std::vector<uint8> Joined(const std::vector<std::vector<uint8>>& datagrams, size_t from, size_t to)
{
    std::vector<uint8> out;
    for (size_t i = from; i < to; i++) out.insert(out.end(), datagrams[i].begin(), datagrams[i].end());
    return out;
}

// A datagram's records, each on its own.
std::vector<std::vector<uint8>> RecordsOf(const std::vector<uint8>& d)
{
    std::vector<std::vector<uint8>> records;
    for (size_t at = 0; at + 13 <= d.size();) {
        const size_t end = std::min(d.size(), at + 13 + (size_t(d[at + 11]) << 8 | d[at + 12]));
        records.emplace_back(d.begin() + long(at), d.begin() + long(end));
        at = end;
    }
    return records;
}

// What a record is, for picking the piece of a flight that comes late.
enum class Piece { CHANGE_CIPHER_SPEC, FINISHED, SERVER_HELLO_DONE };
bool IsPiece(const std::vector<uint8>& record, Piece piece)
{
    switch (piece) {
    case Piece::CHANGE_CIPHER_SPEC: return record[0] == 20;
    case Piece::FINISHED: return record[0] == 22 && record[4] == 1;
    case Piece::SERVER_HELLO_DONE: return record[0] == 22 && record[4] == 0 && record.size() > 13 && record[13] == 14;
    }
    return false;
}

// The flight split around one piece: the piece alone, and the rest in
// their order as one datagram.
void SplitOff(const std::vector<uint8>& flight, Piece piece, std::vector<uint8>* rest, std::vector<uint8>* late)
{
    rest->clear();
    late->clear();
    for (const std::vector<uint8>& r : RecordsOf(flight)) {
        std::vector<uint8>* to = late->empty() && IsPiece(r, piece) ? late : rest;
        to->insert(to->end(), r.begin(), r.end());
    }
}

// One piece of the peer's last flight comes more than a second after the
// rest (a path that loses, delays or splits it; openssl's client resends a
// flight one record per datagram): by then the library's own timer has run
// out, and what it makes of the late piece starts with its copy of our
// flight before. As server our ChangeCipherSpec and Finished must still
// leave behind it (only then are we connected), and the client completes;
// the late piece is the client's Finished, or its ChangeCipherSpec with the
// Finished come first. As client the late piece is the server's
// ServerHelloDone (our last flight, not the ClientHello before it, goes
// out), its Finished or its ChangeCipherSpec. The peer is the library's own
// connection, or for our server our own client engine.
TEST_F(DtlsTest, PeersLastFlightSplitAcrossTheLibrarysTimerCompletes)
{
    const struct {
        bool engineServer;
        bool enginePeer;
        Piece late;
        const char* what;
    } rows[] = {
        {true, false, Piece::FINISHED, "our server, the library's client: its Finished late"},
        {true, false, Piece::CHANGE_CIPHER_SPEC, "our server, the library's client: its Finished first, then late its ChangeCipherSpec"},
        {true, true, Piece::FINISHED, "our server, our client: its Finished late"},
        {true, true, Piece::CHANGE_CIPHER_SPEC, "our server, our client: its Finished first, then late its ChangeCipherSpec"},
        {false, false, Piece::SERVER_HELLO_DONE, "our client, the library's server: its ServerHelloDone late"},
        {false, false, Piece::FINISHED, "our client, the library's server: its Finished late"},
        {false, false, Piece::CHANGE_CIPHER_SPEC, "our client, the library's server: its Finished first, then late its ChangeCipherSpec"},
    };
    // The library's timer runs on the real clock (a second at first) and
    // tells nothing when it runs out: the test waits past it, and goes on
    // from there on the loop, which does not run again once stopped.
    auto pastTheLibrarysTimer = [this](std::function<void()> then) {
        TimerFn wake([&then](ITimer*) { then(); });
        ITimer late(iomux, &wake);
        late.Start(1200);
        RunLoop(11200);
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Piece target = row.late == Piece::SERVER_HELLO_DONE ? Piece::SERVER_HELLO_DONE
                                                                     : Piece::CHANGE_CIPHER_SPEC;
        std::vector<uint8> rest, late;
        if (row.enginePeer) {
            dropAll = false;
            Fresh();
            dropAll = true;
            ConnectBoth();
            ours = server.get();
            ourUser = b.get();
            peerSource = clientSource;
            // By hand until the client's last flight, which stays with the test.
            std::vector<uint8> flight;
            size_t fromClient = 0, fromServer = 0;
            for (int round = 0; round < 10 && flight.empty(); round++) {
                for (; fromClient < a->sent.size(); fromClient++) {
                    server->dtlsRecv(a->sent[fromClient].data(), unsigned(a->sent[fromClient].size()),
                                     clientSource.addr, clientSource.port);
                }
                for (; fromServer < b->sent.size() && flight.empty(); fromServer++) {
                    const size_t before = a->sent.size();
                    client->dtlsRecv(b->sent[fromServer].data(), unsigned(b->sent[fromServer].size()),
                                     serverSource.addr, serverSource.port);
                    const std::vector<uint8> out = Joined(a->sent, before, a->sent.size());
                    for (const std::vector<uint8>& r : RecordsOf(out)) {
                        if (IsPiece(r, Piece::CHANGE_CIPHER_SPEC)) flight = out;
                    }
                }
            }
            ASSERT_FALSE(flight.empty()) << "the client's last flight never came";
            SplitOff(flight, row.late, &rest, &late);
            ASSERT_FALSE(late.empty());
            ToOurs(rest);
            pastTheLibrarysTimer([&]() {
                const size_t before = b->sent.size();
                ToOurs(late);
                const std::vector<uint8> answer = Joined(b->sent, before, b->sent.size());
                EXPECT_TRUE(HasEpochOne(answer)) << "our Finished did not leave";
                client->dtlsRecv(answer.data(), unsigned(answer.size()), serverSource.addr, serverSource.port);
                Stop();
            });
            EXPECT_EQ(client->State(), unsigned(DTLS_STATE_CONNECTED));
            EXPECT_EQ(server->State(), unsigned(DTLS_STATE_CONNECTED));
            EXPECT_TRUE(a->closes.empty() && b->closes.empty());
            EXPECT_EQ(a->keys, b->keys);
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(MakeLibraryPeer(row.engineServer));
        std::vector<uint8> flight;
        for (int round = 0; round < 20 && flight.empty(); round++) {
            peer->Handshake();
            const std::vector<uint8> out = PeerOutput();
            for (const std::vector<uint8>& r : RecordsOf(out)) {
                if (IsPiece(r, target)) flight = out;
            }
            if (flight.empty()) ToOurs(out);
        }
        ASSERT_FALSE(flight.empty()) << "the peer's flight never came";
        SplitOff(flight, row.late, &rest, &late);
        ASSERT_FALSE(late.empty());
        ToOurs(rest);
        bool peerThrough = false;
        pastTheLibrarysTimer([&]() {
            const size_t before = ourUser->sent.size();
            ToOurs(late);
            const std::vector<uint8> answer = Joined(ourUser->sent, before, ourUser->sent.size());
            if (row.engineServer) {
                EXPECT_TRUE(HasEpochOne(answer)) << "our Finished did not leave";
            }
            else if (row.late == Piece::SERVER_HELLO_DONE && !answer.empty()) {
                EXPECT_EQ(dtlstest::Messages(ourUser->sent[before]).at(0).first, 11) << "not our certificate first";
                EXPECT_TRUE(HasEpochOne(answer)) << "our Finished did not leave";
            }
            // The peer reads what we sent (and, on its timer, sends its
            // flight again: ours then answers that).
            int r = OP_SSL_NEED_READ;
            for (int round = 0; round < 20 && !(r == 0 || r == 1); round++) {
                r = peer->Handshake();
                PumpPeer();
            }
            peerThrough = r == 0 || r == 1;
            ourUser->onConnected = [this]() { Stop(); };
            if (!peerThrough || ours->State() != DTLS_STATE_CONNECTED || ourUser->connected) Stop();
        });
        EXPECT_TRUE(peerThrough) << "the peer never completed";
        EXPECT_EQ(ours->State(), unsigned(DTLS_STATE_CONNECTED));
        EXPECT_EQ(ourUser->connected, 1);
        if (!peerThrough || ourUser->connected != 1) continue;
        peerCipher.reset(peer->CreateRecordCipher());
        ASSERT_NE(peerCipher, nullptr);
        ExpectDataBothWays(100, "after the late piece");
        EXPECT_TRUE(ourUser->closes.empty());
    }
}

// The peer's Finished again at each moment of the leg: in the very datagram
// that completes our handshake (the peer's flight and its retransmission
// together), right after or right before the peer's first data, and minutes
// after the server let its final flight go. The client's repeats are the
// dozen and more of a client that never got the server's final flight. Both
// legs stay up with the same keys and carry data; the server answers a
// repeat while it holds its final flight, and sends nothing once the
// client's data showed it is through.
TEST_F(DtlsTest, PeersRepeatedFinishedAtAnyMomentLeavesBothLegsUp)
{
    enum Moment { SERVER_AT_CONNECT, CLIENT_AT_CONNECT, AFTER_DATA, BEFORE_DATA, MINUTES_AFTER };
    const struct {
        const char* what;
        Moment moment;
    } cases[] = {
        { "server: the client's flight and its repeat in one datagram", SERVER_AT_CONNECT },
        { "client: the server's final flight and its repeat in one datagram", CLIENT_AT_CONNECT },
        { "server: the client's repeats right after its first data", AFTER_DATA },
        { "server: the client's repeats right before its first data", BEFORE_DATA },
        { "server: the client's repeats five minutes on, the final flight let go", MINUTES_AFTER },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint64 now = 0;
        Recorder ua(iomux, false), ub(iomux, false);
        ClockedDtls cl(iomux, &ua, &now, &log), sv(iomux, &ub, &now, &log);
        auto toServer = [&](const std::vector<uint8>& d) {
            sv.dtlsRecv(d.data(), unsigned(d.size()), clientSource.addr, clientSource.port);
        };
        auto toClient = [&](const std::vector<uint8>& d) {
            cl.dtlsRecv(d.data(), unsigned(d.size()), serverSource.addr, serverSource.port);
        };
        if (c.moment == SERVER_AT_CONNECT) {
            sv.dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4000", context, fingerprint.data(),
                           unsigned(fingerprint.size()), false);
            cl.dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, fingerprint.data(),
                           unsigned(fingerprint.size()), false);
            size_t fromClient = 0, fromServer = 0;
            bool held = false;
            for (int round = 0; round < 10 && !held; round++) {
                for (; fromClient < ua.sent.size() && !(held = HasEpochOne(ua.sent[fromClient])); fromClient++) {
                    toServer(ua.sent[fromClient]);
                }
                for (; fromServer < ub.sent.size(); fromServer++) toClient(ub.sent[fromServer]);
            }
            ASSERT_TRUE(held);
            now += 100;
            cl.dtlsTimeout();
            ASSERT_GT(ua.sent.size(), fromClient + 1);
            ASSERT_EQ(sv.State(), unsigned(DTLS_STATE_HANDSHAKE));
            const size_t before = ub.sent.size();
            toServer(Joined(ua.sent, fromClient, ua.sent.size()));
            ASSERT_EQ(sv.State(), unsigned(DTLS_STATE_CONNECTED));
            ASSERT_GT(ub.sent.size(), before);
            for (size_t i = before; i < ub.sent.size(); i++) toClient(ub.sent[i]);
        }
        else {
            size_t fromClient = 0, finalFlight = 0;
            ASSERT_NO_FATAL_FAILURE(HoldFinalFlight(&cl, &ua, &sv, &ub, context, fingerprint, clientSource,
                                                    serverSource, &fromClient, &finalFlight));
            const size_t heldFrom = ub.sent.size() - finalFlight, heldTo = ub.sent.size();
            if (c.moment == CLIENT_AT_CONNECT) {
                now += 1000;
                sv.dtlsTimeout();
                ASSERT_GT(ub.sent.size(), heldTo) << "the final flight was not sent again";
                toClient(Joined(ub.sent, heldFrom, ub.sent.size()));
            }
            else {
                // The client's repeats on its timer and for late copies of
                // the server's hello flight, none of which get through.
                const std::vector<uint8> lateHello = ub.sent.at(0);
                const size_t repeatsFrom = ua.sent.size();
                for (int period = 0; period < 8; period++) {
                    now += ua.timerStarts.back();
                    cl.dtlsTimeout();
                    toClient(lateHello);
                }
                const size_t repeatsTo = ua.sent.size();
                ASSERT_EQ(cl.State(), unsigned(DTLS_STATE_HANDSHAKE));
                std::set<uint64> finished;
                for (size_t i = repeatsFrom; i < repeatsTo; i++) {
                    for (uint64 number : dtlstest::RecordNumbers(ua.sent[i])) {
                        if (number >> 48 == 1) finished.insert(number);
                    }
                }
                ASSERT_GT(finished.size(), 12u) << "fewer repeats of the client's Finished than meant";
                for (size_t i = heldFrom; i < heldTo; i++) toClient(ub.sent[i]);
                ASSERT_EQ(cl.State(), unsigned(DTLS_STATE_CONNECTED));
                const std::string first = "first from the client";
                cl.sendApplicationData(reinterpret_cast<const uint8*>(first.data()), unsigned(first.size()));
                const std::vector<uint8> data = ua.sent.back();
                if (c.moment == MINUTES_AFTER) {
                    for (int i = 0; i < 20 && ub.timerAt >= 0; i++) {
                        now = uint64(ub.timerAt);
                        sv.dtlsTimeout();
                    }
                    now += 5 * 60 * 1000;
                }
                const size_t before = ub.sent.size();
                if (c.moment == AFTER_DATA) toServer(data);
                for (size_t i = repeatsFrom; i < repeatsTo; i++) {
                    toServer(ua.sent[i]);
                    ASSERT_EQ(ub.closes, std::vector<unsigned>{}) << "after the client's datagram " << i;
                }
                if (c.moment != AFTER_DATA) toServer(data);
                ASSERT_FALSE(ub.received.empty());
                EXPECT_EQ(ub.received.back(), first);
                if (c.moment == BEFORE_DATA) {
                    EXPECT_GT(ub.sent.size(), before) << "the client's repeat was not answered";
                    EXPECT_LE(ub.sent.size() - before, finalFlight);
                }
                else {
                    EXPECT_EQ(ub.sent.size(), before) << "answered though the client is through";
                }
            }
        }
        EXPECT_EQ(ua.closes, std::vector<unsigned>{});
        EXPECT_EQ(ub.closes, std::vector<unsigned>{});
        ASSERT_EQ(cl.State(), unsigned(DTLS_STATE_CONNECTED));
        ASSERT_EQ(sv.State(), unsigned(DTLS_STATE_CONNECTED));
        EXPECT_EQ(ua.keys, ub.keys);
        const std::string up = "from the client", down = "from the server";
        cl.sendApplicationData(reinterpret_cast<const uint8*>(up.data()), unsigned(up.size()));
        toServer(ua.sent.back());
        sv.sendApplicationData(reinterpret_cast<const uint8*>(down.data()), unsigned(down.size()));
        toClient(ub.sent.back());
        ASSERT_FALSE(ub.received.empty());
        ASSERT_FALSE(ua.received.empty());
        EXPECT_EQ(ub.received.back(), up);
        EXPECT_EQ(ua.received.back(), down);
        cl.Abort();
        sv.Abort();
    }
}

// A handshake message as the peer sends it: its header (type, length,
// message_seq, fragment offset and length) and the fragment's bytes.
std::vector<uint8> HandshakeFragment(uint8 type, unsigned messageSeq, const std::vector<uint8>& body, unsigned offset,
                                     unsigned fragmentLength)
{
    const unsigned total = unsigned(body.size());
    std::vector<uint8> m = { type,
                             uint8(total >> 16),
                             uint8(total >> 8),
                             uint8(total),
                             uint8(messageSeq >> 8),
                             uint8(messageSeq),
                             uint8(offset >> 16),
                             uint8(offset >> 8),
                             uint8(offset),
                             uint8(fragmentLength >> 16),
                             uint8(fragmentLength >> 8),
                             uint8(fragmentLength) };
    m.insert(m.end(), body.begin() + long(offset), body.begin() + long(offset + fragmentLength));
    return m;
}

std::vector<uint8> Concat(std::vector<std::vector<uint8>> parts)
{
    std::vector<uint8> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Handshake records the peer sealed, after both are through, thirty times
// over, each time in new records: its Finished again in any form (in
// fragments, each starting with the message's header; with its
// change-cipher-spec in one datagram; with a message after it in the
// record), a renegotiation it asks for, records too short for a message.
// Each of them would have the library count one of its own timeouts, and
// a dozen end the leg. The leg stays up and carries data both ways; a
// server refuses a renegotiating ClientHello, which the peer here takes as
// the end of its side, so only the peer's data is checked after that.
TEST_F(DtlsTest, PeersHandshakeRecordsAfterTheConnectLeaveTheLegUp)
{
    std::vector<uint8> verify;
    for (uint8 i = 0; i < 12; i++) verify.push_back(uint8(0x30 + i));
    const std::vector<uint8> finished = HandshakeFragment(20, 5, verify, 0, 12);
    const std::vector<uint8> helloRequest = HandshakeFragment(0, 6, {}, 0, 0);
    const std::vector<uint8> ccs = {};  // a plaintext change-cipher-spec stands for it
    const struct {
        const char* what;
        std::vector<std::vector<uint8>> records;  // epoch-1 handshake plaintexts
        bool perDatagram;                         // each record in a datagram of its own
        bool clientToo;                           // a client is sent it too
        bool peerReadsAfter;
    } cases[] = {
        { "Finished in two fragments, one datagram",
          { HandshakeFragment(20, 5, verify, 0, 5), HandshakeFragment(20, 5, verify, 5, 7) },
          false,
          true,
          true },
        { "Finished in two fragments, a datagram each",
          { HandshakeFragment(20, 5, verify, 0, 5), HandshakeFragment(20, 5, verify, 5, 7) },
          true,
          true,
          true },
        { "Finished's first and last byte, one fragment each",
          { HandshakeFragment(20, 5, verify, 0, 1), HandshakeFragment(20, 5, verify, 11, 1) },
          false,
          true,
          true },
        { "change-cipher-spec and Finished, one datagram", { ccs, finished }, false, true, true },
        { "Finished then a HelloRequest in one record", { Concat({ finished, helloRequest }) }, false, true, true },
        { "a HelloRequest", { helloRequest }, false, true, true },
        { "a HelloRequest then a Finished in one record", { Concat({ helloRequest, finished }) }, false, true, true },
        { "a ServerHelloDone", { HandshakeFragment(14, 6, {}, 0, 0) }, false, true, true },
        { "a Finished header without its body",
          { std::vector<uint8>(finished.begin(), finished.begin() + 12) },
          false,
          true,
          true },
        { "a handshake record shorter than a header", { { 20, 0, 0, 12 } }, false, true, true },
        { "a ClientHello", { HandshakeFragment(1, 0, std::vector<uint8>(60, 0), 0, 60) }, false, false, false },
    };
    for (const auto& c : cases) {
        for (bool engineServer : { true, false }) {
            if (!engineServer && !c.clientToo) continue;
            SCOPED_TRACE(std::string(c.what) + ", " + RoleName(engineServer));
            ASSERT_NO_FATAL_FAILURE(ConnectToLibraryPeer(engineServer));
            uint64 sequence = 100;
            for (int i = 0; i < 30 && ourUser->closes.empty(); i++) {
                std::vector<uint8> datagram;
                for (const auto& r : c.records) {
                    std::vector<uint8> record = r.empty() ? PlainRecord(20, { 1 }) : SealAsPeer(22, r, sequence++);
                    if (c.perDatagram)
                        ToOurs(record);
                    else
                        datagram.insert(datagram.end(), record.begin(), record.end());
                }
                if (!datagram.empty()) ToOurs(datagram);
                EXPECT_EQ(ourUser->closes, std::vector<unsigned>{}) << "after " << i + 1 << " times";
            }
            if (!ourUser->closes.empty()) continue;
            EXPECT_EQ(ours->State(), unsigned(DTLS_STATE_CONNECTED));
            if (c.peerReadsAfter) {
                ExpectDataBothWays(sequence, "after the records");
            }
            else {
                const std::string text = "from the peer after the records";
                ToOurs(SealAsPeer(23, std::vector<uint8>(text.begin(), text.end()), sequence));
                ASSERT_FALSE(ourUser->received.empty());
                EXPECT_EQ(ourUser->received.back(), text);
            }
            EXPECT_EQ(ourUser->closes, std::vector<unsigned>{});
        }
    }
}

// Both engines over a link that loses, duplicates, delays and reorders
// datagrams on a seeded schedule, on a simulated clock: every handshake
// completes with the same keys, and neither side closes, during it nor in
// the seconds after, while late copies still come in. A loss of most of the
// server's datagrams has the client repeat its flight often, and late copies
// of the server's hello flight draw more of it.
struct LossyLink {
    const char* what;
    unsigned dropToServer, dropToClient;   // percent of datagrams lost
    unsigned copies;                       // percent sent up to three more times
    unsigned delayMs;                      // each copy delayed by up to this
    int firstSeed, seeds;
};

TEST_F(DtlsTest, HandshakeOverALossyLinkCompletesAndStaysUp)
{
    const LossyLink links[] = {
        {"most of the server's datagrams lost", 10, 70, 60, 2000, 0, 100},
        {"many of the server's lost, many copies", 0, 60, 90, 3000, 100, 100},
        {"lossy both ways", 30, 30, 50, 3000, 0, 100},
        {"copies, little delay", 5, 5, 80, 200, 0, 100},
    };
    struct Datagram {
        uint64 at;
        bool toServer;
        std::vector<uint8> d;
    };
    for (const LossyLink& l : links) {
        std::vector<std::string> failed;
        for (int seed = l.firstSeed; seed < l.firstSeed + l.seeds; seed++) {
            uint64 now = 0;
            uint64 state = uint64(seed) * 6364136223846793005ULL + 1442695040888963407ULL;
            auto random = [&state](unsigned n) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                return unsigned((state >> 33) % n);
            };
            Recorder ua(iomux, false), ub(iomux, false);
            ClockedDtls c(iomux, &ua, &now, &log), s(iomux, &ub, &now, &log);
            std::vector<Datagram> link;
            auto post = [&](bool toServer, const uint8* d, unsigned n) {
                const unsigned count = 1 + (random(100) < l.copies ? 1 + random(3) : 0);
                for (unsigned k = 0; k < count; k++) {
                    if (random(100) < (toServer ? l.dropToServer : l.dropToClient)) continue;
                    link.push_back({now + random(l.delayMs), toServer, std::vector<uint8>(d, d + n)});
                }
            };
            ua.send = [&](const uint8* d, unsigned n) { post(true, d, n); };
            ub.send = [&](const uint8* d, unsigned n) { post(false, d, n); };
            s.dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4000", context, fingerprint.data(),
                          unsigned(fingerprint.size()), false);
            c.dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, fingerprint.data(),
                          unsigned(fingerprint.size()), false);
            uint64 connectedAt = 0;
            while (now < 60000 && ua.closes.empty() && ub.closes.empty()) {
                // The next event: a datagram's arrival or either timer.
                uint64 next = UINT64_MAX;
                size_t arriving = SIZE_MAX;
                for (size_t i = 0; i < link.size(); i++) {
                    if (link[i].at < next) {
                        next = link[i].at;
                        arriving = i;
                    }
                }
                Recorder* timed = nullptr;
                for (Recorder* u : {&ua, &ub}) {
                    if (u->timerAt >= 0 && uint64(u->timerAt) < next) {
                        next = uint64(u->timerAt);
                        timed = u;
                    }
                }
                if (next == UINT64_MAX) break;
                if (next > now) now = next;
                if (timed) {
                    timed->timerAt = -1;
                    (timed == &ua ? static_cast<Dtls&>(c) : s).dtlsTimeout();
                }
                else {
                    Datagram g = std::move(link[arriving]);
                    link.erase(link.begin() + long(arriving));
                    if (g.toServer) s.dtlsRecv(g.d.data(), unsigned(g.d.size()), clientSource.addr, clientSource.port);
                    else c.dtlsRecv(g.d.data(), unsigned(g.d.size()), serverSource.addr, serverSource.port);
                }
                if (!connectedAt && c.State() == DTLS_STATE_CONNECTED && s.State() == DTLS_STATE_CONNECTED) {
                    connectedAt = now;
                }
                if (connectedAt && now > connectedAt + 10000) break;
            }
            std::string outcome;
            if (!ua.closes.empty() || !ub.closes.empty()) {
                outcome = "client closed " + (ua.closes.empty() ? std::string("-") : std::to_string(ua.closes[0])) +
                          ", server closed " + (ub.closes.empty() ? std::string("-") : std::to_string(ub.closes[0]));
            }
            else if (!connectedAt) {
                outcome = "not through";
            }
            else if (ua.keys != ub.keys) {
                outcome = "different keys";
            }
            if (!outcome.empty()) {
                failed.push_back("seed " + std::to_string(seed) + " at " + std::to_string(now) + " ms: " + outcome);
            }
            c.Abort();
            s.Abort();
        }
        EXPECT_EQ(failed, std::vector<std::string>{}) << l.what;
    }
}

// Copies of the peer's last datagram take the one answer of a period. The
// peer's own retransmission (its timer's, in new records) is answered at
// once all the same, whether we are handshaking or a connected server
// holding its final flight; copies of that retransmission then get nothing
// more in the period, nor does it when it comes once more.
TEST_F(DtlsTest, PeersRetransmissionAnsweredBesideCopies)
{
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "final flight held" : "handshaking");
        dropAll = false;
        Fresh();
        dropAll = true;
        size_t fromClient = 0, flight = 0;
        if (connected) {
            ASSERT_NO_FATAL_FAILURE(HoldFinalFlight(client.get(), a.get(), server.get(), b.get(), context,
                                                    fingerprint, clientSource, serverSource, &fromClient, &flight));
            server->dtlsTimeout();   // into a period of its hold
            fromClient--;            // the client's last datagram
        }
        else {
            ConnectBoth();
            ASSERT_TRUE(server->dtlsRecv(a->sent.at(0).data(), unsigned(a->sent.at(0).size()), clientSource.addr,
                                         clientSource.port));
            ASSERT_TRUE(client->dtlsRecv(b->sent.at(0).data(), unsigned(b->sent.at(0).size()), serverSource.addr,
                                         serverSource.port));
            fromClient = a->sent.size() - 1;
            const size_t before = b->sent.size();
            ASSERT_TRUE(server->dtlsRecv(a->sent.back().data(), unsigned(a->sent.back().size()), clientSource.addr,
                                         clientSource.port));
            flight = b->sent.size() - before;
        }
        ASSERT_GT(flight, 0u);
        auto toServer = [&](const std::vector<uint8>& d, int times) {
            const size_t before = b->sent.size();
            for (int i = 0; i < times; i++) {
                server->dtlsRecv(d.data(), unsigned(d.size()), clientSource.addr, clientSource.port);
            }
            return b->sent.size() - before;
        };
        const std::vector<uint8> copy = a->sent.at(fromClient);
        EXPECT_EQ(toServer(copy, 50), flight) << "copies: the period's one answer";
        // The client's timer: its last flight again, in new records.
        const size_t sentBefore = a->sent.size();
        client->dtlsTimeout();
        ASSERT_GT(a->sent.size(), sentBefore);
        size_t answered = 0;
        for (size_t i = sentBefore; i < a->sent.size(); i++) answered += toServer(a->sent[i], 1);
        EXPECT_EQ(answered, flight) << "the peer's retransmission";
        EXPECT_EQ(toServer(a->sent[sentBefore], 50), 0u) << "copies of the retransmission";
        EXPECT_EQ(toServer(copy, 50), 0u) << "copies of the first datagram";
        EXPECT_TRUE(b->closes.empty());
    }
}

// Our flight with a certificate (the server's ServerHello flight, the
// client's last) is lost from its start until 3.6 s; then the peer's own
// retransmission comes, and everything passes. Meanwhile a forger sends us
// the peer's last datagram again in new records, numbered as the peer's
// retransmission numbers its own: the first such copy is the very datagram
// the peer sends later. However the copies come, the peer's retransmission
// is answered at once, or a stream of copies is answered often enough that
// the peer has our flight within a second of the loss's end, not when our
// timer next resends (5.1 s); the copies draw no flight each; and the
// handshake completes (the copies' numbers, run far ahead of the peer's,
// cost none of the peer's records).
TEST_F(DtlsTest, PeersRetransmissionAnsweredBesideRenumberedCopies)
{
    const uint64 lossEnds = 3600;
    std::vector<std::pair<uint64, unsigned>> stream;   // (at, numbered from the peer's next + n)
    for (unsigned k = 0; k < 140; k++) stream.push_back({2650 + 10 * k, k});
    const struct {
        const char* what;
        std::vector<std::pair<uint64, unsigned>> copies;
        std::vector<bool> answered;   // which copies get our flight (empty: not checked)
        bool genuineAnsweredAtOnce;
    } rows[] = {
        {"one renumbered copy before the genuine retransmission", {{2560, 0}}, {true}, true},
        {"a second repeat in new record numbers within one period", {{2560, 0}, {2570, 1}}, {true, false}, true},
        {"a stream of renumbered copies, each one higher", stream, {}, false},
    };
    for (bool engineServer : {true, false}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(RoleName(engineServer)) + ": " + row.what);
            uint64 now = 0;
            Recorder ou(iomux, false), pu(iomux, false);
            ClockedDtls ours(iomux, &ou, &now, &log);
            Dtls peerEngine(iomux, &pu, DTLS_CONTEXT_RTP, &log);
            const Source& ourSource = engineServer ? serverSource : clientSource;
            const Source& theirSource = engineServer ? clientSource : serverSource;
            std::deque<std::vector<uint8>> toPeer, toOurs;
            bool losing = false;
            std::vector<uint8> peerLast;
            ou.send = [&](const uint8* d, unsigned n) {
                const bool certificateFlight =
                    n > 25 && d[0] == 22 && d[3] == 0 && d[4] == 0 && (d[13] == 2 || d[13] == 11);
                if (certificateFlight && now < lossEnds) losing = true;
                if (losing && now < lossEnds) return;
                toPeer.emplace_back(d, d + n);
            };
            pu.send = [&](const uint8* d, unsigned n) {
                toOurs.emplace_back(d, d + n);
                if (!losing) peerLast.assign(d, d + n);
            };
            auto deliver = [&]() {
                while (!toPeer.empty() || !toOurs.empty()) {
                    if (!toPeer.empty()) {
                        const std::vector<uint8> d = std::move(toPeer.front());
                        toPeer.pop_front();
                        peerEngine.dtlsRecv(d.data(), unsigned(d.size()), ourSource.addr, ourSource.port);
                    }
                    if (!toOurs.empty()) {
                        const std::vector<uint8> d = std::move(toOurs.front());
                        toOurs.pop_front();
                        ours.dtlsRecv(d.data(), unsigned(d.size()), theirSource.addr, theirSource.port);
                    }
                }
            };
            if (engineServer) {
                ours.dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4000", context, fingerprint.data(),
                                 unsigned(fingerprint.size()), false);
                peerEngine.dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, fingerprint.data(),
                                       unsigned(fingerprint.size()), false);
            }
            else {
                peerEngine.dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4000", context, fingerprint.data(),
                                       unsigned(fingerprint.size()), false);
                ours.dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, fingerprint.data(),
                                 unsigned(fingerprint.size()), false);
            }
            deliver();
            ASSERT_TRUE(losing) << "our flight with a certificate was never sent";
            ASSERT_FALSE(peerLast.empty());
            const uint64 peerNext = dtlstest::NextRecordNumber(peerLast);
            std::vector<bool> answered;
            std::vector<uint8> firstCopy;
            size_t copy = 0, answeredCopies = 0;
            int64 connectedAt = -1, genuineAnswered = -1;
            while (now < lossEnds + 2000 && connectedAt < 0 && ou.closes.empty() && pu.closes.empty()) {
                now += 10;
                if (ou.timerAt >= 0 && int64(now) >= ou.timerAt) {
                    ou.timerAt = -1;
                    ours.dtlsTimeout();
                }
                for (; copy < row.copies.size() && row.copies[copy].first <= now; copy++) {
                    const std::vector<uint8> d = dtlstest::Renumbered(peerLast, peerNext + row.copies[copy].second);
                    if (copy == 0) firstCopy = d;
                    const size_t before = ou.sent.size();
                    ASSERT_TRUE(ours.dtlsRecv(d.data(), unsigned(d.size()), theirSource.addr, theirSource.port));
                    answered.push_back(ou.sent.size() > before);
                    answeredCopies += ou.sent.size() > before;
                }
                if (now == lossEnds) {
                    // The peer's own retransmission, on its timer.
                    const size_t from = pu.sent.size(), before = ou.sent.size();
                    peerEngine.dtlsTimeout();
                    ASSERT_GT(pu.sent.size(), from);
                    if (row.genuineAnsweredAtOnce) {
                        EXPECT_EQ(pu.sent.back(), firstCopy) << "the copy is not the peer's retransmission";
                    }
                    toOurs.clear();
                    for (size_t i = from; i < pu.sent.size(); i++) {
                        ours.dtlsRecv(pu.sent[i].data(), unsigned(pu.sent[i].size()), theirSource.addr,
                                      theirSource.port);
                    }
                    if (ou.sent.size() > before) genuineAnswered = int64(now);
                }
                deliver();
                if (ours.State() == DTLS_STATE_CONNECTED && peerEngine.State() == DTLS_STATE_CONNECTED) {
                    connectedAt = int64(now);
                }
            }
            EXPECT_TRUE(ou.closes.empty() && pu.closes.empty());
            ASSERT_GE(connectedAt, 0) << "not connected " << now << " ms after the start";
            EXPECT_LE(connectedAt - int64(lossEnds), 1000) << "connected " << connectedAt - int64(lossEnds)
                                                            << " ms after the loss";
            if (row.genuineAnsweredAtOnce) {
                EXPECT_EQ(genuineAnswered, int64(lossEnds)) << "the peer's retransmission was not answered";
            }
            if (!row.answered.empty()) {
                EXPECT_EQ(answered, row.answered);
            }
            EXPECT_LE(answeredCopies * 10, std::max<size_t>(copy, 10)) << answeredCopies << " of " << copy
                                                                       << " copies answered";
            EXPECT_EQ(ou.keys, pu.keys);
        }
    }
}

// Engines by hand up to our flight with a certificate (as server the
// ServerHello flight, as client our last), which is lost, and the peer falls
// silent: what the peer sent last, and our flight's datagrams.
struct StalledAtOurFlight {
    StalledAtOurFlight(IIoMux* iomux, uint64* now, IInstanceLog* log, bool engineServer, ISSLSocketContext* context,
                       const std::vector<uint8>& fingerprint, Source ourSource, Source theirSource)
        : ou(iomux, false), pu(iomux, false), ours(iomux, &ou, now, log), peer(iomux, &pu, DTLS_CONTEXT_RTP, log)
    {
        std::deque<std::vector<uint8>> toPeer, toOurs;
        ou.send = [&](const uint8* d, unsigned n) {
            if (n > 25 && d[0] == 22 && d[3] == 0 && d[4] == 0 && (d[13] == 2 || d[13] == 11)) stalled = true;
            if (stalled) ourFlight.emplace_back(d, d + n);
            else toPeer.emplace_back(d, d + n);
        };
        pu.send = [&](const uint8* d, unsigned n) {
            toOurs.emplace_back(d, d + n);
            peerFlight.emplace_back(d, d + n);
        };
        if (engineServer) {
            ours.dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4000", context, fingerprint.data(),
                             unsigned(fingerprint.size()), false);
            peer.dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, fingerprint.data(),
                             unsigned(fingerprint.size()), false);
        }
        else {
            peer.dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4000", context, fingerprint.data(),
                             unsigned(fingerprint.size()), false);
            ours.dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, fingerprint.data(),
                             unsigned(fingerprint.size()), false);
        }
        while (!stalled && (!toPeer.empty() || !toOurs.empty())) {
            if (!toPeer.empty()) {
                const std::vector<uint8> d = std::move(toPeer.front());
                toPeer.pop_front();
                // The peer's flight is what it sends from here on.
                peerFlight.clear();
                peer.dtlsRecv(d.data(), unsigned(d.size()), ourSource.addr, ourSource.port);
            }
            while (!stalled && !toOurs.empty()) {
                const std::vector<uint8> d = std::move(toOurs.front());
                toOurs.pop_front();
                ours.dtlsRecv(d.data(), unsigned(d.size()), theirSource.addr, theirSource.port);
            }
        }
        ou.send = nullptr;
        pu.send = nullptr;
    }
    Recorder ou, pu;
    ClockedDtls ours;
    Dtls peer;
    bool stalled = false;
    std::vector<std::vector<uint8>> peerFlight, ourFlight;
};

// Our flight is lost and the peer sends its own again on its timer, in new
// records and in other datagrams than before: one record a datagram, as
// openssl resends a flight. Its first datagram is none we had; its
// handshake messages show it is the peer's last flight again, and our flight
// answers it at once, not when our own timer next resends.
TEST_F(DtlsTest, PeersRetransmissionInOtherDatagramsAnsweredAtOnce)
{
    for (bool engineServer : {true, false}) {
        SCOPED_TRACE(RoleName(engineServer));
        uint64 now = 0;
        StalledAtOurFlight leg(iomux, &now, &log, engineServer, context, fingerprint,
                               engineServer ? serverSource : clientSource, engineServer ? clientSource : serverSource);
        ASSERT_TRUE(leg.stalled) << "our flight with a certificate was never sent";
        ASSERT_FALSE(leg.peerFlight.empty());
        const Source& theirSource = engineServer ? clientSource : serverSource;
        uint64 next = 0;
        for (const std::vector<uint8>& d : leg.peerFlight) next = std::max(next, dtlstest::NextRecordNumber(d));
        const std::vector<std::vector<uint8>> records =
            RecordsOf(Joined(leg.peerFlight, 0, leg.peerFlight.size()));
        ASSERT_FALSE(records.empty());
        now = 1000;
        const size_t before = leg.ou.sent.size();
        const std::vector<uint8> first = dtlstest::Renumbered(records[0], next);
        ASSERT_TRUE(leg.ours.dtlsRecv(first.data(), unsigned(first.size()), theirSource.addr, theirSource.port));
        ASSERT_GT(leg.ou.sent.size(), before) << "the first datagram of the peer's retransmission ("
                                              << records.size() << " records) was not answered";
        EXPECT_EQ(dtlstest::Messages(leg.ou.sent[before]), dtlstest::Messages(leg.ourFlight.at(0)))
            << "not our flight";
        EXPECT_TRUE(leg.ou.closes.empty());
    }
}

// Copies of the peer's last datagram while our flight is lost and the peer
// is silent: renumbered as the peer's retransmission would be (each one
// higher), or as they were, at one a second, one in two seconds, or every
// 10 ms, for 20 s. Nothing tells the peer's own retransmission from such a
// copy, so copies draw our flight as the peer's retransmissions would: a
// peer on its timer (a second, then doubling: RFC 6347 4.2.4.1) sends its
// flight five times in 20 s (at 0, 1, 3, 7 and 15 s), each drawing ours; the
// copies draw no more than that, one more (a copy in new records after one
// as it was), and beyond those no more bytes than they bring. Our own
// timer's retransmissions are not counted as drawn.
TEST_F(DtlsTest, CopiesOfThePeersFlightDrawNoMoreThanThePeersOwnRetransmissions)
{
    const struct {
        unsigned everyMs;
        bool renumbered;
    } rates[] = {{1000, true}, {2000, true}, {10, true}, {1000, false}, {10, false}};
    for (bool engineServer : {true, false}) {
        for (const auto& rate : rates) {
            SCOPED_TRACE(std::string(RoleName(engineServer)) + ", a copy " +
                         (rate.renumbered ? "in new records" : "as it was") + " every " +
                         std::to_string(rate.everyMs) + " ms");
            uint64 now = 0;
            StalledAtOurFlight leg(iomux, &now, &log, engineServer, context, fingerprint,
                                   engineServer ? serverSource : clientSource,
                                   engineServer ? clientSource : serverSource);
            ASSERT_TRUE(leg.stalled) << "our flight with a certificate was never sent";
            ASSERT_FALSE(leg.peerFlight.empty());
            const Source& theirSource = engineServer ? clientSource : serverSource;
            const std::vector<uint8> last = leg.peerFlight.back();
            const uint64 next = dtlstest::NextRecordNumber(last);
            uint64 bytesIn = 0, bytesOut = 0;
            unsigned copies = 0, answers = 0;
            for (uint64 t = 0; t <= 20000 && leg.ou.closes.empty(); t += 10) {
                now = t;
                if (leg.ou.timerAt >= 0 && int64(now) >= leg.ou.timerAt) {
                    leg.ou.timerAt = -1;
                    leg.ours.dtlsTimeout();
                }
                if (t % rate.everyMs != 0) continue;
                const std::vector<uint8> d =
                    rate.renumbered ? dtlstest::Renumbered(last, next + copies * RecordsOf(last).size()) : last;
                const size_t before = leg.ou.sent.size();
                leg.ours.dtlsRecv(d.data(), unsigned(d.size()), theirSource.addr, theirSource.port);
                copies++;
                bytesIn += d.size();
                answers += leg.ou.sent.size() > before;
                for (size_t i = before; i < leg.ou.sent.size(); i++) bytesOut += leg.ou.sent[i].size();
            }
            printf("%s, a copy %s every %u ms: %u copies, %u answered, %.2f bytes out per byte in\n",
                   RoleName(engineServer), rate.renumbered ? "in new records" : "as it was", rate.everyMs, copies,
                   answers, double(bytesOut) / double(bytesIn ? bytesIn : 1));
            uint64 flightBytes = 0;
            for (const std::vector<uint8>& d : leg.ourFlight) flightBytes += d.size();
            EXPECT_GE(answers, 1u) << "no copy answered";
            EXPECT_LE(bytesOut, bytesIn + 6 * flightBytes)
                << answers << " answers of " << flightBytes << " bytes to " << copies << " copies";
        }
    }
}

TEST_F(DtlsTest, InitializeReportsTheFingerprint)
{
    std::vector<uint8> fp64(64, 0xab);
    client->dtlsInitialize(fp64.data(), 64);
    EXPECT_EQ(a->initialized, 1);
    EXPECT_EQ(a->initContext, DTLS_CONTEXT_RTP);
    EXPECT_EQ(a->initFingerprint.size(), 32u);
    EXPECT_FALSE(a->dtlsDisabled);
    client->dtlsInitialize(nullptr, 0);
    EXPECT_EQ(a->initialized, 2);
    EXPECT_TRUE(a->initNull);
    EXPECT_TRUE(a->initFingerprint.empty());
    EXPECT_TRUE(a->dtlsDisabled);
    // Close and Abort of an idle engine report nothing.
    client->Close();
    client->Abort();
    EXPECT_TRUE(a->closes.empty());
}

} // namespace

