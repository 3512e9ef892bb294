// SRTP protect and unprotect of 160-byte RTP payloads (20 ms of G.711 or
// G.722), ours next to libsrtp2 in the same run, for both profiles. After the
// usual table it prints our packets per second divided by libsrtp2's.
//
// libsrtp2 is loaded at run time (libsrtp2.so.1), so this program builds and
// runs our half without it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_times.h"
#include "media/srtp_session.h"

#if __has_include(<srtp2/srtp.h>)
#include <dlfcn.h>
#include <srtp2/srtp.h>
#define HAVE_LIBSRTP2_HEADERS 1
#endif

namespace {

constexpr unsigned PAYLOAD = 160;
constexpr unsigned HEADER = 12;
constexpr unsigned RING = 4096;     // distinct packets before the receiver must start over

const uint8 masterKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8 masterSalt[14] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};

struct Profile {
    const char* label;
    const char* name;
    int lib;    // srtp_profile_t
};
const Profile PROFILES[] = {{"80", "SRTP_AES128_CM_SHA1_80", 1}, {"32", "SRTP_AES128_CM_SHA1_32", 2}};

void header(uint8* h, uint16 seq)
{
    const uint8 fixed[HEADER] = {0x80, 0x08, 0, 0, 0x00, 0x01, 0x02, 0x03, 0xde, 0xad, 0xbe, 0xef};
    memcpy(h, fixed, HEADER);
    h[2] = uint8(seq >> 8);
    h[3] = uint8(seq);
    h[4] = uint8(seq >> 8);     // timestamp moves with the sequence
}

std::vector<uint8> payload()
{
    std::vector<uint8> p(PAYLOAD);
    for (unsigned i = 0; i < PAYLOAD; i++) p[i] = uint8(i * 37 + 1);
    return p;
}

std::unique_ptr<ISrtpSession> ours(const Profile& p)
{
    return std::unique_ptr<ISrtpSession>(ISrtpSession::Create(masterKey, masterSalt, p.name));
}

void ours_protect(benchmark::State& state, const Profile* p)
{
    auto s = ours(*p);
    auto body = payload();
    uint8 h[HEADER];
    uint16 seq = 0;
    for (auto _ : state) {
        header(h, seq++);
        unsigned length;
        uint8* out = s->ProtectRtp(h, HEADER, body.data(), PAYLOAD, &length);
        benchmark::DoNotOptimize(out);
        delete[] out;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void ours_unprotect(benchmark::State& state, const Profile* p)
{
    auto tx = ours(*p);
    auto body = payload();
    std::vector<std::vector<uint8>> ring;
    for (unsigned i = 0; i < RING; i++) {
        uint8 h[HEADER];
        header(h, uint16(i));
        unsigned length;
        uint8* out = tx->ProtectRtp(h, HEADER, body.data(), PAYLOAD, &length);
        ring.emplace_back(out, out + length);
        delete[] out;
    }
    auto rx = ours(*p);
    std::vector<uint8> scratch(ring[0].size());
    unsigned i = 0;
    for (auto _ : state) {
        if (i == RING) {
            state.PauseTiming();
            rx = ours(*p);  // the replay window would refuse a second pass
            i = 0;
            state.ResumeTiming();
        }
        memcpy(scratch.data(), ring[i].data(), scratch.size());
        unsigned n = rx->UnprotectRtp(scratch.data(), unsigned(scratch.size()));
        if (n != HEADER + PAYLOAD) {
            state.SkipWithError("unprotect refused a packet");
            break;
        }
        i++;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

#ifdef HAVE_LIBSRTP2_HEADERS
// The few entry points of libsrtp2 the comparison needs.
struct LibSrtp {
    decltype(&srtp_init) init = nullptr;
    decltype(&srtp_create) create = nullptr;
    decltype(&srtp_dealloc) dealloc = nullptr;
    decltype(&srtp_protect) protect = nullptr;
    decltype(&srtp_unprotect) unprotect = nullptr;
    decltype(&srtp_crypto_policy_set_from_profile_for_rtp) policyRtp = nullptr;
    decltype(&srtp_crypto_policy_set_from_profile_for_rtcp) policyRtcp = nullptr;

    bool Load()
    {
        void* h = dlopen("libsrtp2.so.1", RTLD_NOW);
        if (!h) return false;
        init = reinterpret_cast<decltype(init)>(dlsym(h, "srtp_init"));
        create = reinterpret_cast<decltype(create)>(dlsym(h, "srtp_create"));
        dealloc = reinterpret_cast<decltype(dealloc)>(dlsym(h, "srtp_dealloc"));
        protect = reinterpret_cast<decltype(protect)>(dlsym(h, "srtp_protect"));
        unprotect = reinterpret_cast<decltype(unprotect)>(dlsym(h, "srtp_unprotect"));
        policyRtp = reinterpret_cast<decltype(policyRtp)>(dlsym(h, "srtp_crypto_policy_set_from_profile_for_rtp"));
        policyRtcp = reinterpret_cast<decltype(policyRtcp)>(dlsym(h, "srtp_crypto_policy_set_from_profile_for_rtcp"));
        return init && create && dealloc && protect && unprotect && policyRtp && policyRtcp &&
               init() == srtp_err_status_ok;
    }

    srtp_t Session(const Profile& p, bool inbound)
    {
        static uint8 material[30];
        memcpy(material, masterKey, 16);
        memcpy(material + 16, masterSalt, 14);
        srtp_policy_t policy;
        memset(&policy, 0, sizeof policy);
        policyRtp(&policy.rtp, srtp_profile_t(p.lib));
        policyRtcp(&policy.rtcp, srtp_profile_t(p.lib));
        policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
        policy.key = material;
        policy.window_size = 128;
        srtp_t s = nullptr;
        if (create(&s, &policy) != srtp_err_status_ok) return nullptr;
        return s;
    }
};

LibSrtp lib;

void lib_protect(benchmark::State& state, const Profile* p)
{
    srtp_t s = lib.Session(*p, false);
    auto body = payload();
    std::vector<uint8> buffer(HEADER + PAYLOAD + SRTP_MAX_TRAILER_LEN);
    uint16 seq = 0;
    for (auto _ : state) {
        // The same work as ours: header and payload into a packet buffer.
        header(buffer.data(), seq++);
        memcpy(buffer.data() + HEADER, body.data(), PAYLOAD);
        int length = HEADER + PAYLOAD;
        if (lib.protect(s, buffer.data(), &length) != srtp_err_status_ok) {
            state.SkipWithError("srtp_protect failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    lib.dealloc(s);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void lib_unprotect(benchmark::State& state, const Profile* p)
{
    srtp_t tx = lib.Session(*p, false);
    auto body = payload();
    std::vector<std::vector<uint8>> ring;
    for (unsigned i = 0; i < RING; i++) {
        std::vector<uint8> b(HEADER + PAYLOAD + SRTP_MAX_TRAILER_LEN);
        header(b.data(), uint16(i));
        memcpy(b.data() + HEADER, body.data(), PAYLOAD);
        int length = HEADER + PAYLOAD;
        lib.protect(tx, b.data(), &length);
        b.resize(size_t(length));
        ring.push_back(b);
    }
    lib.dealloc(tx);
    srtp_t rx = lib.Session(*p, true);
    std::vector<uint8> scratch(ring[0].size());
    unsigned i = 0;
    for (auto _ : state) {
        if (i == RING) {
            state.PauseTiming();
            lib.dealloc(rx);
            rx = lib.Session(*p, true);
            i = 0;
            state.ResumeTiming();
        }
        memcpy(scratch.data(), ring[i].data(), scratch.size());
        int length = int(scratch.size());
        if (lib.unprotect(rx, scratch.data(), &length) != srtp_err_status_ok) {
            state.SkipWithError("srtp_unprotect refused a packet");
            break;
        }
        i++;
    }
    lib.dealloc(rx);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
#endif

bool haveLib = false;

void register_all()
{
#ifdef HAVE_LIBSRTP2_HEADERS
    haveLib = lib.Load();
#endif
    for (const Profile& p : PROFILES) {
        const std::string base = std::string("/") + p.label + "/";
        benchmark::RegisterBenchmark(("protect" + base + "ours").c_str(), ours_protect, &p);
#ifdef HAVE_LIBSRTP2_HEADERS
        if (haveLib) benchmark::RegisterBenchmark(("protect" + base + "libsrtp2").c_str(), lib_protect, &p);
#endif
        benchmark::RegisterBenchmark(("unprotect" + base + "ours").c_str(), ours_unprotect, &p);
#ifdef HAVE_LIBSRTP2_HEADERS
        if (haveLib) benchmark::RegisterBenchmark(("unprotect" + base + "libsrtp2").c_str(), lib_unprotect, &p);
#endif
    }
}

// Passes everything to the console and keeps the time per packet of each
// benchmark for the ratio table.
class RatioReporter : public TimesReporter {
public:
    void PrintRatios() const
    {
        if (!haveLib) {
            std::printf("\nlibsrtp2 (libsrtp2.so.1) is not available: no comparison\n");
            return;
        }
        std::printf("\n%-10s %-8s %18s %8s\n", "operation", "profile", "ours/libsrtp2 pps", "target");
        for (const char* op : {"protect", "unprotect"}) {
            for (const Profile& p : PROFILES) {
                const std::string base = std::string(op) + "/" + p.label + "/";
                const double o = TimeOf(base + "ours"), l = TimeOf(base + "libsrtp2");
                if (o <= 0 || l <= 0) continue;
                const double ratio = l / o;     // packets per second: the inverse of time per packet
                std::printf("%-10s %-8s %17.2fx %8s\n", op, p.label, ratio, ratio >= 1.0 ? ">=1.0 ok" : ">=1.0 MISS");
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_all();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
