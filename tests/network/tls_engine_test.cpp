// The TLS provider's contexts and connection engines, wired back to back in
// memory and against openssl over UDP (DTLS-SRTP).
#include <openssl/ssl.h>

#include <cstring>

#include "network/tls/ssl.h"
#include "network/tls/ssl_socket_context.h"
#include "runtime/debug.h"
#include "tls_test_support.h"

using namespace tlstest;

namespace {

// Engines exchange encoded bytes through buffers or a socket that the tests control, so a test
// decides when each side sees the other's output. TlsEngineTest supplies a server and a client
// context; Transfer and HandshakeBackToBack carry bytes between two engines in memory, while
// DriveHandshake does the same between one engine and a socket to an openssl process. SrtpUser
// records the keys an engine exports, to be compared with the other end's. Contexts get their
// certificates, anchors and pins before the engines that need them are created, and the engines
// are deleted before their contexts.
class TestLog : public IInstanceLog {
public:
    // Logging is on for TLS by default here; DtlsPeerPinPerConnection sets the flags to 0 because
    // its failing handshakes are expected.
    TestLog() { logFlags = LOG_TLS; }
    const char* GetLogName() override { return "test"; }
    const char* GetLogDomain() override { return "tls"; }
};

// Moves every encoded byte of one engine into the other.
bool Transfer(ISSLInstance* from, ISSLInstance* to)
{
    bool moved = false;
    char buf[16384];
    // One read takes at most 16384 bytes, so pending output is asked for again on each pass: the
    // 70000-byte payload of BackToBackHandshakeAndData needs at least five.
    while (from->EncodedPending() > 0) {
        int n = from->ReadEncoded(buf, sizeof buf);
        // Ends the loop even if bytes are still reported as pending, so a failing read cannot make
        // it spin.
        if (n <= 0) break;
        // The receiving engine has to take the whole chunk at once; nothing here keeps a remainder
        // to offer again.
        EXPECT_EQ(to->WriteEncoded(buf, n), n);
        moved = true;
    }
    return moved;
}

// Runs both handshakes to their end; returns client and server results.
std::pair<int, int> HandshakeBackToBack(ISSLInstance* client, ISSLInstance* server)
{
    // Both start as "wants input" although neither has run, so that both pass the retry test in
    // the first round.
    int c = OP_SSL_NEED_READ, s = OP_SSL_NEED_READ;
    // Twenty rounds bound a handshake that makes no progress: the caller then gets the last retry
    // codes back and its expectations fail, instead of the test hanging.
    for (int round = 0; round < 20; round++) {
        // Only codes from OP_SSL_NEED_WRITE up to -1 mean "call again". A side that finished or
        // failed is left alone, so a final 0 is not overwritten by the 1 that a further call would
        // return.
        if (c < 0 && c >= OP_SSL_NEED_WRITE) c = client->Handshake();
        // Bytes move even when their sender has ended, since its last flight or its alert is what
        // lets the other side end too.
        Transfer(client, server);
        if (s < 0 && s >= OP_SSL_NEED_WRITE) s = server->Handshake();
        Transfer(server, client);
        // Leaves once both sides have ended, and only after both transfers, so whatever the server
        // queued at its end, such as session tickets, already sits in the client.
        if ((c >= 0 || c < OP_SSL_NEED_WRITE) && (s >= 0 || s < OP_SSL_NEED_WRITE)) break;
    }
    return {c, s};
}

// Each test gets its own pair of contexts: a server with the leaf, its chain and key, and a client
// that trusts the test root and nothing else added here.
class TlsEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, but TearDown still runs, with both
        // contexts null.
        if (!HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
        ASSERT_TRUE(Pki().ok);
        server = provider->CreateSSLSocketContext(&log);
        client = provider->CreateSSLSocketContext(&log);
        std::string serverPem = Pki().LeafWithChainAndKey();
        server->SetServerCertificate(serverPem.data(), serverPem.size(), "localhost");
        // Only the root is added, so a handshake succeeds only if the server sends the
        // intermediate. ServerSendsTheChainFoundInItsData depends on this.
        client->AddTrustAnchor(Pki().rootCert.data(), Pki().rootCert.size());
    }
    void TearDown() override
    {
        delete client;
        delete server;
    }

    // The fixture does not delete the provider, so a test that changes a setting on it, such as
    // the fallback certificate file, has to set it back.
    ISSLProvider* provider = GetSSLProvider();
    // The contexts and engines get this log by address; TearDown deletes the contexts while it
    // still exists.
    TestLog log;
    // Null until SetUp has got past its checks, which makes the deletes in TearDown harmless after
    // a skip.
    ISSLSocketContext* server = nullptr;
    ISSLSocketContext* client = nullptr;
};

// Follows one connection from the first handshake byte to the close-notify, checking the return
// code at each stage, since callers steer by these codes.
TEST_F(TlsEngineTest, BackToBackHandshakeAndData)
{
    ISSLInstance* c = provider->CreateSSLInstance(&log, false, "peer", client, "localhost");
    ISSLInstance* s = provider->CreateSSLInstance(&log, true, "", server, nullptr);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(s, nullptr);

    // Junk values go in first, so that the null and 0 expected below must have been written by the
    // call and are not just left over.
    const uint8_t* alpn = reinterpret_cast<const uint8_t*>("x");
    unsigned alpnLength = 7;
    c->GetAlpnSelected(&alpn, &alpnLength);
    EXPECT_EQ(alpn, nullptr);
    EXPECT_EQ(alpnLength, 0u);

    // The client speaks first: it wants input, yet its ClientHello is already waiting as encoded
    // bytes. HandshakeBackToBack carries on from this state.
    EXPECT_EQ(c->Handshake(), OP_SSL_NEED_READ);
    EXPECT_GT(c->EncodedPending(), 0);
    auto r = HandshakeBackToBack(c, s);
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.second, 0);
    // The call that completes the handshake returns 0; calls after that return 1. DriveHandshake
    // has to treat both as success for this reason.
    EXPECT_EQ(c->Handshake(), 1);
    EXPECT_EQ(s->Handshake(), 1);

    char buf[100000];
    // With no data sent, an open connection answers "need read", which must stay distinct from the
    // close code checked at the end.
    EXPECT_EQ(c->ReadDecoded(buf, sizeof buf), OP_SSL_NEED_READ);
    EXPECT_FALSE(c->DecodedPending());

    // A TLS record holds at most 16384 bytes of plaintext, so 70000 bytes take at least five
    // records, yet one WriteDecoded call must accept them all.
    std::string big = Payload(70000, 7);
    ASSERT_EQ(c->WriteDecoded(big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
    Transfer(c, s);
    EXPECT_TRUE(s->DecodedPending());
    std::string got;
    int n;
    while ((n = s->ReadDecoded(buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    // The loop has to stop because the data ran out, not because of an error or a close.
    EXPECT_EQ(n, OP_SSL_NEED_READ);
    EXPECT_EQ(got, big);

    // A close-notify shows as "closed" on the other side.
    EXPECT_EQ(s->Shutdown(), 0);
    // Shutdown only queues the close-notify in the engine; the client learns of it once the bytes
    // are moved.
    Transfer(s, c);
    EXPECT_EQ(c->ReadDecoded(buf, sizeof buf), OP_SSL_CLOSE);
    delete c;
    delete s;
}

// Runs one full handshake per row, pairing client contexts that differ in what they trust with a
// server context and an expected name.
TEST_F(TlsEngineTest, PeerVerification)
{
    std::string selfPem = Pki().selfCert + Pki().selfKey;
    ISSLSocketContext* selfServer = provider->CreateSSLSocketContext(&log);
    selfServer->SetServerCertificate(selfPem.data(), selfPem.size(), nullptr);
    size_t fpLength = 0;
    // This pointer is not freed here, unlike the buffer from the provider's
    // CertificateFingerprint, and selfServer stays alive while it is used.
    const uint8_t* selfFingerprint = selfServer->GetCertificateFingerprint(&fpLength);
    ASSERT_EQ(fpLength, 32u);

    ISSLSocketContext* pinned = provider->CreateSSLSocketContext(&log);
    // A context pin must have the full 32 bytes; 20 are refused. The pin of a single connection
    // differs: DtlsPeerPinPerConnection gives it a 20-byte SHA-1 digest and it is taken.
    EXPECT_FALSE(pinned->PinPeerCertificate(selfFingerprint, 20));
    EXPECT_TRUE(pinned->PinPeerCertificate(selfFingerprint, fpLength));
    ISSLSocketContext* unverified = provider->CreateSSLSocketContext(&log);
    unverified->SetPeerVerification(false);
    // Has neither anchor nor pin, with verification left at its default, so even the proper chain
    // must be refused.
    ISSLSocketContext* plain = provider->CreateSSLSocketContext(&log);

    // The rows fix how the checks combine: a trusted chain also needs a matching name or address,
    // and no name at all means refusal. A matching pin is enough alone, whatever the name, and a
    // pin that does not match refuses.
    struct Case {
        const char* name;
        ISSLSocketContext* clientContext;
        ISSLSocketContext* serverContext;
        const char* serverName;
        bool accepted;
    } cases[] = {
        {"chain to an added anchor", client, server, "localhost", true},
        {"address in the certificate", client, server, "127.0.0.1", true},
        {"wrong host name", client, server, "other.example", false},
        {"address not in the certificate", client, server, "10.9.9.9", false},
        {"no name to check", client, server, nullptr, false},
        {"anchor not added", plain, server, "localhost", false},
        {"untrusted self-signed", client, selfServer, "localhost", false},
        {"self-signed pinned", pinned, selfServer, "anything", true},
        {"pin does not match", pinned, server, "localhost", false},
        {"verification turned off", unverified, selfServer, "localhost", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ISSLInstance* c = provider->CreateSSLInstance(&log, false, k.name, k.clientContext, k.serverName);
        ISSLInstance* s = provider->CreateSSLInstance(&log, true, "", k.serverContext, nullptr);
        ASSERT_NE(c, nullptr);
        ASSERT_NE(s, nullptr);
        auto r = HandshakeBackToBack(c, s);
        if (k.accepted) {
            EXPECT_EQ(r.first, 0);
        }
        else {
            // The client is the side that checks, so its code is exact. For the server it matters
            // only that it did not finish; how it notices is left open.
            EXPECT_EQ(r.first, OP_SSL_ERROR);
            EXPECT_NE(r.second, 0);
        }
        delete c;
        delete s;
    }
    delete plain;
    delete unverified;
    delete pinned;
    delete selfServer;
}

// A session enters the client context's cache when its engine is deleted, not when the ticket
// arrives, and leaves it when a new engine for the same peer key is created.
TEST_F(TlsEngineTest, SessionIsCachedWhenTheConnectionEnds)
{
    // The cache functions are called through the concrete class, so this cast relies on the
    // provider creating that type.
    SSLSocketContext* cache = static_cast<SSLSocketContext*>(client);
    // Returns both engines alive, because their deletion is the event under test; the caller
    // deletes them.
    auto connect = [&](const char* key) {
        ISSLInstance* c = provider->CreateSSLInstance(&log, false, key, client, "localhost");
        ISSLInstance* s = provider->CreateSSLInstance(&log, true, "", server, nullptr);
        auto r = HandshakeBackToBack(c, s);
        EXPECT_EQ(r.first, 0);
        // TLS 1.3 hands out its tickets after the handshake.
        char buf[64];
        // The result is ignored as no data was sent. The read makes the engine process the tickets
        // that the last transfer in HandshakeBackToBack brought.
        c->ReadDecoded(buf, sizeof buf);
        return std::make_pair(c, s);
    };
    auto first = connect("pbx:443");
    // While the first connection lives nothing is cached.
    EXPECT_EQ(cache->CachedSessionCount(), 0);
    // Opened while the first connection still lives, so it finds nothing to take and makes a
    // session of its own. Opened later, it would take the first one's and the counts below would
    // differ.
    auto second = connect("pbx:443");
    delete first.first;
    delete first.second;
    EXPECT_EQ(cache->CachedSessionCount(), 1);
    delete second.first;
    delete second.second;
    // Two sessions under one key are kept side by side; the second does not replace the first.
    EXPECT_EQ(cache->CachedSessionCount(), 2);

    // A new connection to the same peer takes one of them.
    ISSLInstance* c = provider->CreateSSLInstance(&log, false, "pbx:443", client, "localhost");
    // The count falls from 2 to 1 on creation, before any handshake step.
    EXPECT_EQ(cache->CachedSessionCount(), 1);
    ISSLInstance* s = provider->CreateSSLInstance(&log, true, "", server, nullptr);
    auto r = HandshakeBackToBack(c, s);
    EXPECT_EQ(r.first, 0);
    delete c;
    delete s;

    // A client that never finished has nothing worth keeping.
    int before = cache->CachedSessionCount();
    // The key is a new one, so creating this engine takes nothing from the cache and the count can
    // change only through its deletion.
    ISSLInstance* unfinished = provider->CreateSSLInstance(&log, false, "other", client, "localhost");
    EXPECT_EQ(unfinished->Handshake(), OP_SSL_NEED_READ);
    delete unfinished;
    EXPECT_EQ(cache->CachedSessionCount(), before);
}

// Stores 102 sessions, k0 to k99 and then "same" twice, so exactly one, the oldest, has to go.
TEST_F(TlsEngineTest, SessionCacheKeepsTheNewest101)
{
    SSLSocketContext* cache = static_cast<SSLSocketContext*>(client);
    std::vector<SSL_SESSION*> sessions;
    for (int i = 0; i < 102; i++) {
        // Blank sessions are enough, since the cache is checked by pointer and no handshake uses
        // them.
        SSL_SESSION* s = SSL_SESSION_new();
        sessions.push_back(s);
        SSL_SESSION_up_ref(s);   // keep one to compare with
        // StoreSession takes over one reference, which is why a second was added just before.
        // Numbers 100 and 101 share a key to show the order within it.
        cache->StoreSession(i < 100 ? ("k" + std::to_string(i)).c_str() : "same", s);
    }
    EXPECT_EQ(cache->CachedSessionCount(), 101);
    EXPECT_EQ(cache->TakeSession("k0"), nullptr);    // the oldest was evicted
    // TakeSession passes its reference to the caller, who has to free it.
    SSL_SESSION* k1 = cache->TakeSession("k1");
    EXPECT_EQ(k1, sessions[1]);
    SSL_SESSION_free(k1);
    EXPECT_EQ(cache->TakeSession("k1"), nullptr);    // offered once
    // Under one key the latest session comes out first: 101, then 100, then nothing.
    SSL_SESSION* newest = cache->TakeSession("same");
    SSL_SESSION* older = cache->TakeSession("same");
    EXPECT_EQ(newest, sessions[101]);
    EXPECT_EQ(older, sessions[100]);
    EXPECT_EQ(cache->TakeSession("same"), nullptr);
    SSL_SESSION_free(newest);
    SSL_SESSION_free(older);
    // 101 were kept; k1 and the two under "same" were taken, leaving 98. The lookups that found
    // nothing changed no count.
    EXPECT_EQ(cache->CachedSessionCount(), 98);
    // The test's own references go last, so the pointers compared above could not be reused for
    // another session meanwhile.
    for (SSL_SESSION* s : sessions) SSL_SESSION_free(s);
}

TEST_F(TlsEngineTest, AlpnWireListAndCertificateSetters)
{
    SSLSocketContext* c = static_cast<SSLSocketContext*>(client);
    // An ALPN name has a single length byte, so 255 is the longest possible and 300 cannot be
    // encoded.
    std::string longItem(300, 'a');
    const char* protocols[] = {"", "h2", longItem.c_str(), "http/1.1", nullptr};
    // The empty and the overlong name are left out without spoiling the rest: "h2" becomes 2,h,2
    // and "http/1.1" becomes 8 followed by its eight characters.
    c->SetALPNProcotols(protocols);
    std::vector<uint8_t> expected = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    EXPECT_EQ(c->alpn, expected);

    ISSLSocketContext* empty = provider->CreateSSLSocketContext(&log);
    // Null data leaves the context with neither a fingerprint nor an OpenSSL server context.
    empty->SetServerCertificate(nullptr, 0, nullptr);
    size_t n = 5;
    EXPECT_EQ(empty->GetCertificateFingerprint(&n), nullptr);
    EXPECT_EQ(static_cast<SSLSocketContext*>(empty)->serverContext, nullptr);

    // A server context without a certificate reads the fallback file.
    TempDir tmp;
    provider->SetFallbackCertificateFile(tmp.File("absent.pem").c_str());
    // Without a certificate of its own and without a readable fallback file, no server engine is
    // made at all.
    EXPECT_EQ(provider->CreateSSLInstance(&log, true, "", empty, nullptr), nullptr);
    WriteFile(tmp.File("server.pem"), Pki().selfCert + Pki().selfKey);
    provider->SetFallbackCertificateFile(tmp.File("server.pem").c_str());
    // The same context failed a moment ago, so the fallback is looked up when an engine is created
    // and the earlier failure does not stick.
    ISSLInstance* s = provider->CreateSSLInstance(&log, true, "", empty, nullptr);
    EXPECT_NE(s, nullptr);
    delete s;
    provider->SetFallbackCertificateFile(nullptr);

    // The certificate setters keep the data even when its key is missing.
    std::string noKey = Pki().leafCert;
    empty->SetServerCertificate(noKey.data(), noKey.size(), nullptr);
    EXPECT_NE(empty->GetCertificateFingerprint(&n), nullptr);
    EXPECT_EQ(n, 32u);
    // The fingerprint needs the certificate alone, but a usable server context needs the key as
    // well.
    EXPECT_EQ(static_cast<SSLSocketContext*>(empty)->serverContext, nullptr);
    delete empty;

    c->AddEntry("ab", 2);
    c->AddEntry("cd", 2);
    c->AddEntry("ab", 2);
    // Removes just the first match: ab, cd, ab becomes cd, ab.
    c->RemoveEntry("ab", 2);
    ASSERT_EQ(c->entries.size(), 2u);
    EXPECT_EQ(c->entries[0], (std::vector<uint8_t>{'c', 'd'}));
    c->ClearEntries();
    EXPECT_TRUE(c->entries.empty());
}

TEST_F(TlsEngineTest, ServerSendsTheChainFoundInItsData)
{
    // Without the intermediate the client (trusting only the root) cannot
    // build the chain: proof that the intermediate travels with the leaf.
    ISSLSocketContext* leafOnly = provider->CreateSSLSocketContext(&log);
    // The same leaf and key as the fixture's server, minus the intermediate, so the chain is the
    // one difference between the two handshakes.
    std::string pem = Pki().leafCert + Pki().leafKey;
    leafOnly->SetServerCertificate(pem.data(), pem.size(), nullptr);
    for (ISSLSocketContext* sc : {server, leafOnly}) {
        ISSLInstance* c = provider->CreateSSLInstance(&log, false, "k", client, "localhost");
        ISSLInstance* s = provider->CreateSSLInstance(&log, true, "", sc, nullptr);
        auto r = HandshakeBackToBack(c, s);
        EXPECT_EQ(r.first, sc == server ? 0 : OP_SSL_ERROR);
        delete c;
        delete s;
    }
    delete leafOnly;
}

// ---- DTLS-SRTP against openssl over UDP ----

class SrtpUser : public USSLSocketContext {
public:
    // Copies 60 bytes, the amount openssl is told to export in the tests below. For AES-128 SRTP
    // that is a 16-byte key and a 14-byte salt for each direction: 2 * (16 + 14) = 60.
    void ExtractSrtpKeys(const uint8_t* keyingMaterial, const char* srtpProfileName) override
    {
        calls++;
        material.assign(keyingMaterial, keyingMaterial + 60);
        // A null name means that no SRTP profile was negotiated; the text makes that case
        // comparable in a test.
        profile = srtpProfileName ? srtpProfileName : "(none)";
    }
    // Writes upper-case digits, as openssl prints its keying material, so the strings compare
    // directly: byte 0xAF gives d[10] and d[15], "AF".
    std::string Hex() const
    {
        static const char d[] = "0123456789ABCDEF";
        std::string s;
        for (uint8_t b : material) {
            s += d[b >> 4];
            s += d[b & 15];
        }
        return s;
    }
    // Lets a test tell keys delivered once from keys never delivered or delivered again.
    int calls = 0;
    std::vector<uint8_t> material;
    std::string profile;
};

// Drives an engine over a connected socket (UDP or TCP) until its handshake ends.
int DriveHandshake(ISSLInstance* e, int fd, int timeoutMs)
{
    char buf[65536];
    // The limit counts silent polls of 100 ms, not clock time: with 10000 it takes a hundred of
    // them, and time spent receiving is not added.
    for (int waited = 0; waited < timeoutMs;) {
        int r = e->Handshake();
        // Output is sent before the result is looked at, so the final flight or an alert still
        // leaves when this call ended the handshake.
        while (e->EncodedPending() > 0) {
            int n = e->ReadEncoded(buf, sizeof buf);
            if (n <= 0) break;
            send(fd, buf, static_cast<size_t>(n), 0);
        }
        // A finished engine answers 1, so calling this again later just sends what WriteDecoded
        // has queued and returns 0. ClientCertificateFollowsTheNamedAuthorities uses it that way.
        if (r == 0 || r == 1) return 0;
        // Anything but the two retry codes is final and goes to the caller unchanged.
        if (r != OP_SSL_NEED_READ && r != OP_SSL_NEED_WRITE) return r;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) e->WriteEncoded(buf, static_cast<int>(n));
        }
        else {
            waited += 100;
        }
    }
    return -99;
}

// The caller owns the returned descriptor; on failure the socket is closed here and -1 comes back.
int ConnectTcp(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A server that asks for a client certificate and names the test root gets
// the one the root issued; a certificate from elsewhere is not offered.
TEST_F(TlsEngineTest, ClientCertificateFollowsTheNamedAuthorities)
{
    int port = FreePort();
    // With -verify the server asks for a client certificate but does not insist, so the second
    // connection can complete without one. The names it sends come from -CAfile.
    auto peer = StartServer(port, Pki().Path("leaf.pem"), Pki().Path("leaf.key"),
                            {"-cert_chain", Pki().Path("int.pem"), "-verify", "1", "-CAfile", Pki().Path("root.pem"),
                             "-tls1_2"});
    struct Case {
        std::string pem;
        bool offered;
    } cases[] = {
        {Pki().clientCert + Pki().clientKey, true},
        {Pki().selfCert + Pki().selfKey, false},
    };
    // The order of the rows matters: the checks after the loop split the server's output at the
    // first connection's marker.
    for (const Case& k : cases) {
        ISSLSocketContext* withCert = provider->CreateSSLSocketContext(&log);
        withCert->SetClientCertificate(k.pem.data(), k.pem.size(), nullptr);
        withCert->AddTrustAnchor(Pki().rootCert.data(), Pki().rootCert.size());
        int fd = ConnectTcp(port);
        ASSERT_GE(fd, 0);
        ISSLInstance* e = provider->CreateSSLInstance(&log, false, "cc", withCert, "localhost");
        EXPECT_EQ(DriveHandshake(e, fd, 10000), 0) << peer->Output();
        // The flag prints as 1 or 0, giving "marker-1" and then "marker-0".
        std::string marker = "marker-" + std::to_string(k.offered);
        e->WriteDecoded(marker.data(), static_cast<int>(marker.size()));
        // The handshake is already over; this call sends the encoded marker.
        DriveHandshake(e, fd, 100);
        EXPECT_TRUE(peer->WaitFor(marker)) << peer->Output();
        delete e;
        close(fd);
        delete withCert;
    }
    // Only the first connection presented a certificate.
    std::string out = peer->Output();
    size_t first = out.find("subject=CN = Ordalis Client");
    EXPECT_NE(first, std::string::npos) << out;
    // Searches from "marker-1" onwards, where output about the second connection must appear, so
    // the first one's certificate is not counted.
    EXPECT_EQ(out.find("Client certificate", out.find("marker-1")), std::string::npos) << out;
}

// Returns the rest of the line after the label, or an empty string when the label is absent.
std::string KeyingMaterialOf(const std::string& output)
{
    size_t at = output.find("Keying material: ");
    if (at == std::string::npos) return std::string();
    at += std::strlen("Keying material: ");
    size_t end = output.find_first_of("\r\n", at);
    return output.substr(at, end - at);
}

TEST_F(TlsEngineTest, DtlsSrtpClientAgainstOpensslServer)
{
    int port = FreePort(true);
    // The export label and length make openssl print the same 60 bytes that the engine passes to
    // SrtpUser.
    auto peer = StartServer(port, Pki().Path("self.pem"), Pki().Path("self.key"),
                            {"-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-keymatexport",
                             "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"});
    ISSLSocketContext* dtls = provider->CreateSSLSocketContext(&log);
    // True also offers SRTP profiles; with false, DtlsCookieBindsThePeer sees no profile name.
    dtls->EnableDtls(true);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting the UDP socket fixes the peer, so that DriveHandshake can use send and recv
    // without an address.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    SrtpUser user;
    ISSLInstance* e = provider->CreateSSLInstance(&log, false, "127.0.0.1", dtls, nullptr);
    ASSERT_NE(e, nullptr);
    e->SetMtu(1200);
    // Must be set before the handshake, which is when the keys are handed over; user has to
    // outlive the engine.
    e->SetAppData(&user);
    ASSERT_EQ(DriveHandshake(e, fd, 10000), 0) << peer->Output();
    ASSERT_TRUE(peer->WaitFor("Keying material: ")) << peer->Output();
    EXPECT_EQ(user.calls, 1);
    EXPECT_EQ(user.profile, "SRTP_AES128_CM_SHA1_80");
    // Equal strings show that both ends derived the same secret, not merely that both finished.
    EXPECT_EQ(user.Hex(), KeyingMaterialOf(peer->Output()));

    // Data after the handshake reaches the server.
    std::string hello = "datagram payload";
    ASSERT_GT(e->WriteDecoded(hello.data(), static_cast<int>(hello.size())), 0);
    char buf[4096];
    int n = e->ReadEncoded(buf, sizeof buf);
    ASSERT_GT(n, 0);
    send(fd, buf, static_cast<size_t>(n), 0);
    EXPECT_TRUE(peer->WaitFor(hello)) << peer->Output();
    delete e;
    // A DTLS session is never offered again (each call pins a fresh
    // certificate), so its end leaves nothing behind: a program that makes
    // calls for weeks would otherwise hold a session and its peer's
    // certificate for every call.
    EXPECT_EQ(static_cast<SSLSocketContext*>(dtls)->CachedSessionCount(), 0);
    close(fd);
    delete dtls;
}

TEST_F(TlsEngineTest, DtlsSrtpServerAgainstOpensslClient)
{
    int port = FreePort(true);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound before s_client starts, so its first datagram finds a socket waiting.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);

    ISSLSocketContext* dtls = provider->CreateSSLSocketContext(&log);
    dtls->EnableDtls(true);
    std::string pem = Pki().selfCert + Pki().selfKey;
    dtls->SetServerCertificate(pem.data(), pem.size(), nullptr);

    OpensslPeer peer({"s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(port), "-use_srtp",
                      "SRTP_AES128_CM_SHA1_80", "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"});

    // The first ClientHello tells whom to talk to.
    char buf[65536];
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << peer.Output();
    sockaddr_in from = {};
    socklen_t fromLength = sizeof from;
    // MSG_PEEK leaves the ClientHello in the queue: only the sender's address is taken here, and
    // DriveHandshake receives the datagram itself afterwards.
    ssize_t first = recvfrom(fd, buf, sizeof buf, MSG_PEEK, reinterpret_cast<sockaddr*>(&from), &fromLength);
    ASSERT_GT(first, 0);
    // From here on the socket talks to this one client, as DriveHandshake's send and recv require.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&from), fromLength), 0);
    std::string key = "127.0.0.1:" + std::to_string(ntohs(from.sin_port));

    SrtpUser user;
    ISSLInstance* e = provider->CreateSSLInstance(&log, true, key.c_str(), dtls, nullptr);
    ASSERT_NE(e, nullptr);
    e->SetMtu(1200);
    e->SetAppData(&user);
    ASSERT_EQ(DriveHandshake(e, fd, 10000), 0) << peer.Output();
    ASSERT_TRUE(peer.WaitFor("Keying material: ")) << peer.Output();
    EXPECT_EQ(user.profile, "SRTP_AES128_CM_SHA1_80");
    EXPECT_EQ(user.Hex(), KeyingMaterialOf(peer.Output()));
    delete e;
    peer.Stop();
    close(fd);
    delete dtls;
}

// Looks at the raw bytes of the server's first answer, since the cookie exchange cannot be seen in
// the handshake's result.
TEST_F(TlsEngineTest, DtlsCookieBindsThePeer)
{
    ISSLSocketContext* dtlsServer = provider->CreateSSLSocketContext(&log);
    dtlsServer->EnableDtls(false);
    std::string pem = Pki().selfCert + Pki().selfKey;
    dtlsServer->SetServerCertificate(pem.data(), pem.size(), nullptr);
    ISSLSocketContext* dtlsClient = provider->CreateSSLSocketContext(&log);
    dtlsClient->EnableDtls(false);

    // A HelloVerifyRequest (handshake type 3) carries the cookie: the same
    // for the same peer, another for another peer.
    auto cookieFor = [&](const char* peerKey) {
        ISSLInstance* c = provider->CreateSSLInstance(&log, false, "", dtlsClient, nullptr);
        ISSLInstance* s = provider->CreateSSLInstance(&log, true, peerKey, dtlsServer, nullptr);
        c->SetMtu(1200);
        s->SetMtu(1200);
        c->Handshake();
        Transfer(c, s);
        // The server has answered with its cookie request and now waits for a second ClientHello
        // that repeats it.
        EXPECT_EQ(s->Handshake(), OP_SSL_NEED_READ);
        uint8_t buf[2048];
        int n = s->ReadEncoded(buf, sizeof buf);
        // Stays empty if the answer is not such a request. Otherwise the offsets add up as 13 + 12
        // + 2 + 1 = 28, with the cookie's length in byte 27.
        std::string cookie;
        // record header 13, handshake header 12, version 2, cookie length 1
        if (n > 28 && buf[13] == 3) cookie.assign(reinterpret_cast<char*>(buf) + 28, buf[27]);
        delete c;
        delete s;
        return cookie;
    };
    std::string a1 = cookieFor("10.0.0.1:5000");
    std::string a2 = cookieFor("10.0.0.1:5000");
    std::string b = cookieFor("10.0.0.2:5000");
    // The size check also ensures that the equality below does not hold merely because both
    // cookies are empty.
    EXPECT_EQ(a1.size(), 20u);
    // Each call made new engines, so the cookie depends on the server context and the peer key,
    // not on the engine.
    EXPECT_EQ(a1, a2);
    EXPECT_NE(a1, b);

    // Without SRTP the keys are still handed on, with no profile name.
    SrtpUser user;
    ISSLInstance* c = provider->CreateSSLInstance(&log, false, "", dtlsClient, nullptr);
    ISSLInstance* s = provider->CreateSSLInstance(&log, true, "10.0.0.3:1", dtlsServer, nullptr);
    c->SetMtu(1200);
    s->SetMtu(1200);
    // Only the client gets a receiver for the keys; the server has to finish without one.
    c->SetAppData(&user);
    auto r = HandshakeBackToBack(c, s);
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.second, 0);
    EXPECT_EQ(user.calls, 1);
    EXPECT_EQ(user.profile, "(none)");
    delete c;
    delete s;
    delete dtlsClient;
    delete dtlsServer;
}

} // namespace

namespace {

// The per-connection pin of DTLS-SRTP: one context for every call, each
// connection accepting only the certificate its signalling announced.
TEST_F(TlsEngineTest, DtlsPeerPinPerConnection)
{
    // Failing handshakes log through the context and the instances: quiet.
    TestLog quiet;
    quiet.logFlags = 0;
    ISSLSocketContext* dtls = provider->CreateSSLSocketContext(&quiet);
    dtls->EnableDtls(true);
    std::string pem = Pki().selfCert + Pki().selfKey;
    // One context plays both roles, so it needs the certificate as server and as client; each side
    // then has something for the other's pin to match.
    dtls->SetServerCertificate(pem.data(), pem.size(), nullptr);
    dtls->SetClientCertificate(pem.data(), pem.size(), nullptr);
    // The provider's buffer is released with free, so the digest is copied into a vector first.
    auto digest = [&](int method) {
        size_t n = 0;
        uint8_t* d = provider->CertificateFingerprint(&quiet, pem.data(), pem.size(), &n, method);
        std::vector<uint8_t> v(d, d + n);
        free(d);
        return v;
    };
    std::vector<uint8_t> sha256 = digest(CERT_FINGERPRINT_SHA256), sha1 = digest(CERT_FINGERPRINT_SHA1);
    std::vector<uint8_t> wrong = sha256;
    // Flips one bit in the last of the 32 bytes: the length is still accepted, so a refusal can
    // come only from comparing the content.
    wrong[31] ^= 1;
    struct Case {
        const char* name;
        std::vector<uint8_t> clientPin, serverPin;
        bool done;
    } cases[] = {
        {"both match", sha256, sha1, true},
        {"server certificate not the pinned one", wrong, sha1, false},
        {"client certificate not the pinned one", sha256, wrong, false},
    };
    for (const Case& k : cases) {
        ISSLInstance* c = provider->CreateSSLInstance(&quiet, false, "peer", dtls, nullptr);
        ISSLInstance* s = provider->CreateSSLInstance(&quiet, true, "peer", dtls, nullptr);
        // Pins are set on the engine before its handshake starts. The good row uses SHA-256 on one
        // side and SHA-1 on the other, so both sizes are exercised.
        ASSERT_TRUE(c->PinPeerFingerprint(k.clientPin.data(), k.clientPin.size()));
        ASSERT_TRUE(s->PinPeerFingerprint(k.serverPin.data(), k.serverPin.size()));
        SrtpUser cu, su;
        c->SetAppData(&cu);
        s->SetAppData(&su);
        std::pair<int, int> r = HandshakeBackToBack(c, s);
        bool done = (r.first == 0 || r.first == 1) && (r.second == 0 || r.second == 1);
        EXPECT_EQ(done, k.done) << k.name;
        // Keys only for a matching peer.
        if (!k.done) EXPECT_EQ(cu.calls + su.calls, 0) << k.name;
        else EXPECT_EQ(cu.Hex(), su.Hex());
        delete c;
        delete s;
    }
    // Only digests of SHA-1, -256, -384 or -512 size pin anything.
    ISSLInstance* c = provider->CreateSSLInstance(&quiet, false, "peer", dtls, nullptr);
    // The bytes are right but one is missing: a shortened digest is refused, not compared as a
    // prefix.
    EXPECT_FALSE(c->PinPeerFingerprint(sha256.data(), 31));
    EXPECT_FALSE(c->PinPeerFingerprint(nullptr, 32));
    delete c;
    delete dtls;
}

} // namespace
