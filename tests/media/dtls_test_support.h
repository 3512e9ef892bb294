// A UDtls user for the DTLS tests: records what the engine reports, runs its
// timer on the loop (or leaves it to the test) and hands sent datagrams to a
// callback.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/dtls/dtls.h"
#include "network/tls/ssl.h"
#include "runtime/iomux.h"
#include "tests/network/tls_test_support.h"

namespace dtlstest {

struct Recorder : UDtls, UTimer {
    Recorder(IIoMux* iomux, bool loopTimer) : timer(iomux, this), loopTimer(loopTimer) {}

    void dtlsInitialized(int context, const uint8* fp, unsigned length) override
    {
        initialized++;
        initContext = context;
        if (fp) initFingerprint.assign(fp, fp + length);
        else initFingerprint.clear();
        initNull = fp == nullptr;
    }
    void dtlsConnected(int) override
    {
        EXPECT_FALSE(insideCall) << "dtlsConnected from inside an engine call";
        connected++;
        if (onConnected) onConnected();
    }
    void dtlsStartTimer(int, unsigned ms) override
    {
        timerStarts.push_back(ms);
        if (clock) timerAt = int64(*clock + ms);
        flights.push_back(flightDatagrams);
        flightDatagrams = 0;
        if (loopTimer) timer.Start(ms);
    }
    void dtlsStopTimer(int) override
    {
        timerStops++;
        timerAt = -1;
        timer.Cancel();
    }
    void dtlsConnectionClosed(int, unsigned reason) override
    {
        closes.push_back(reason);
        if (onClosed) onClosed(reason);
    }
    void dtlsSend(int, const uint8* data, unsigned length) override
    {
        sent.emplace_back(data, data + length);
        flightDatagrams++;
        if (send) send(data, length);
    }
    void DtlsRecvApplicationData(int, const uint8* data, unsigned length) override
    {
        received.emplace_back(reinterpret_cast<const char*>(data), length);
        lastData = data;
        if (onReceived) onReceived(data, length);
    }
    void ExtractSrtpKeys(int, const uint8* material, const char* profileName) override
    {
        keys.assign(material, material + DTLS_SRTP_MATERIAL_LENGTH);
        profile = profileName ? profileName : "(none)";
    }
    void TimerOnTimeout(ITimer*) override
    {
        if (engine) engine->dtlsTimeout();
    }
    std::string KeysHex() const
    {
        static const char d[] = "0123456789ABCDEF";
        std::string s;
        for (uint8 b : keys) {
            s += d[b >> 4];
            s += d[b & 15];
        }
        return s;
    }

    ITimer timer;
    bool loopTimer;
    IDtls* engine = nullptr;
    bool insideCall = false;
    int initialized = 0;
    int initContext = -1;
    bool initNull = false;
    std::vector<uint8> initFingerprint;
    int connected = 0;
    std::vector<unsigned> timerStarts;
    std::vector<unsigned> flights;   // datagrams sent before each timer start
    unsigned flightDatagrams = 0;
    int timerStops = 0;
    // With a simulated clock: when the engine's timer is due (-1: stopped).
    const uint64* clock = nullptr;
    int64 timerAt = -1;
    std::vector<unsigned> closes;
    std::vector<std::vector<uint8>> sent;
    std::vector<std::string> received;
    const uint8* lastData = nullptr;   // the engine's buffer of the last record
    std::vector<uint8> keys;
    std::string profile;
    std::function<void(const uint8*, unsigned)> send;
    std::function<void()> onConnected;
    std::function<void(unsigned)> onClosed;
    std::function<void(const uint8*, unsigned)> onReceived;
};

// Each record's epoch and sequence number, as one number, in a datagram's
// order.
inline std::vector<uint64> RecordNumbers(const std::vector<uint8>& d)
{
    std::vector<uint64> numbers;
    for (size_t at = 0; at + 13 <= d.size(); at += 13 + (size_t(d[at + 11]) << 8 | d[at + 12])) {
        uint64 number = 0;
        for (size_t i = 3; i < 11; i++) number = number << 8 | d[at + i];
        numbers.push_back(number);
    }
    return numbers;
}

// The datagram with each record's sequence number cleared: a flight sent
// again is the same but for those.
inline std::vector<uint8> WithoutSequenceNumbers(std::vector<uint8> d)
{
    for (size_t at = 0; at + 13 <= d.size(); at += 13 + (size_t(d[at + 11]) << 8 | d[at + 12])) {
        std::fill(d.begin() + long(at + 5), d.begin() + long(at + 11), 0);
    }
    return d;
}

// Whether every record of `later` has a higher number than every one of
// `earlier` in its epoch: sent again in new records.
inline bool InNewRecords(const std::vector<uint8>& earlier, const std::vector<uint8>& later)
{
    for (uint64 a : RecordNumbers(earlier)) {
        for (uint64 b : RecordNumbers(later)) {
            if (a >> 48 == b >> 48 && b <= a) return false;
        }
    }
    return true;
}

// The first handshake message of a datagram (record byte 13) and its
// message_seq, when the datagram starts with an epoch-0 handshake record;
// -1 otherwise.
inline int HelloType(const uint8* d, unsigned n)
{
    return n > 25 && d[0] == 22 && d[3] == 0 && d[4] == 0 ? d[13] : -1;
}
inline unsigned MessageSeq(const uint8* d)
{
    return unsigned(d[17]) << 8 | d[18];
}

// Each record of a datagram as (handshake message type, message_seq) for a
// plaintext handshake record, or (-content type, 0) for any other.
inline std::vector<std::pair<int, unsigned>> Messages(const std::vector<uint8>& d)
{
    std::vector<std::pair<int, unsigned>> out;
    for (size_t at = 0; at + 13 <= d.size(); at += 13 + (size_t(d[at + 11]) << 8 | d[at + 12])) {
        const bool plain = d[at] == 22 && d[at + 3] == 0 && d[at + 4] == 0 && at + 25 <= d.size();
        out.emplace_back(plain ? d[at + 13] : -int(d[at]), plain ? MessageSeq(d.data() + at) : 0u);
    }
    return out;
}

// The cookie's length in a datagram that starts with a ClientHello.
inline unsigned ClientHelloCookieLength(const std::vector<uint8>& d)
{
    if (d.size() < 13 + 47) return 0;
    const size_t at = 13 + 47 + d[13 + 46];
    return at < d.size() ? d[at] : 0;
}

// The peer's datagram as a forger sends it again: its records numbered on
// from `first` (the numbers the peer's own retransmission takes, or any).
inline std::vector<uint8> Renumbered(std::vector<uint8> d, uint64 first)
{
    for (size_t at = 0; at + 13 <= d.size(); at += 13 + (size_t(d[at + 11]) << 8 | d[at + 12])) {
        uint64 n = first++;
        for (size_t i = 10; i >= 5; i--, n >>= 8) d[at + i] = uint8(n);
    }
    return d;
}

// The number after the highest of a datagram's records (their epoch aside).
inline uint64 NextRecordNumber(const std::vector<uint8>& d)
{
    uint64 next = 0;
    for (uint64 n : RecordNumbers(d)) next = std::max(next, (n & ((uint64(1) << 48) - 1)) + 1);
    return next;
}

// The peer's hello as a forger on the path sends it the n-th time: in a new
// record, as the peer's next message; a HelloVerifyRequest with a new cookie,
// a ClientHello with a new random (and no cookie, as a first one has).
inline std::vector<uint8> ForgedHello(std::vector<uint8> d, unsigned n)
{
    if (HelloType(d.data(), unsigned(d.size())) < 0) return d;
    d[9] = uint8(d[9] + n);
    d[17] = uint8(n >> 8);
    d[18] = uint8(n);
    if (d[13] == 3 && d[27] > 0) d[28] ^= uint8(n);
    if (d[13] == 1) d[27] ^= uint8(n);
    return d;
}

// A socket context for DTLS (with SRTP keys or without) carrying the test
// certificate as ours in both roles, so either engine on it can pin the
// other by *fingerprint; the PEM stays in *pem while the context lives.
inline void SelfSignedContext(IInstanceLog* log, bool srtp, ISSLSocketContext** context, std::string* pem,
                              std::vector<uint8>* fingerprint)
{
    ISSLProvider* provider = GetSSLProvider();
    *context = provider->CreateSSLSocketContext(log);
    (*context)->EnableDtls(srtp);
    *pem = tlstest::Pki().selfCert + tlstest::Pki().selfKey;
    (*context)->SetServerCertificate(pem->data(), pem->size(), nullptr);
    (*context)->SetClientCertificate(pem->data(), pem->size(), nullptr);
    size_t n = 0;
    uint8_t* fp = provider->CertificateFingerprint(log, pem->data(), pem->size(), &n, CERT_FINGERPRINT_SHA256);
    ASSERT_NE(fp, nullptr);
    fingerprint->assign(fp, fp + n);
    free(fp);
}

// Starts the handshake of two engines on one context, the server first,
// each pinning the fingerprint it is given; `stop` is called once both are
// connected or either has closed, for the caller to end its loop.
inline void StartHandshake(Recorder* a, Dtls* client, Recorder* b, Dtls* server, ISSLSocketContext* context,
                           const std::vector<uint8>& clientPin, const std::vector<uint8>& serverPin,
                           std::function<void()> stop)
{
    auto check = [a, b, stop]() {
        if ((a->connected && b->connected) || !a->closes.empty() || !b->closes.empty()) stop();
    };
    a->onConnected = b->onConnected = check;
    a->onClosed = b->onClosed = [check](unsigned) { check(); };
    server->dtlsConnect(true, DTLS_OPTIONS_MEDIA, "10.0.0.1:4000", context, serverPin.data(),
                        unsigned(serverPin.size()), false);
    client->dtlsConnect(false, DTLS_OPTIONS_MEDIA, "10.0.0.2:5000", context, clientPin.data(),
                        unsigned(clientPin.size()), false);
}

} // namespace dtlstest
