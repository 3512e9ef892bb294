// A UDtls user for the DTLS tests: records what the engine reports, runs its
// timer on the loop (or leaves it to the test) and hands sent datagrams to a
// callback.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/dtls/dtls.h"
#include "runtime/iomux.h"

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
    std::vector<uint8> keys;
    std::string profile;
    std::function<void(const uint8*, unsigned)> send;
    std::function<void()> onConnected;
    std::function<void(unsigned)> onClosed;
};

} // namespace dtlstest
