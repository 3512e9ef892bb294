// Helpers shared by the hash and cipher tests: hex text, random data, and
// running the openssl command line on files in a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "runtime/crypto_cpu.h"
#include "runtime/int_types.h"

namespace crypto_test {

using Bytes = std::vector<uint8>;

inline std::string hex(const uint8* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

inline Bytes unhex(const std::string& s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes random_bytes_of(size_t n, std::mt19937& rng)
{
    Bytes b(n);
    for (auto& x : b) x = uint8(rng());
    return b;
}

inline bool have_openssl() { return system("openssl version >/dev/null 2>&1") == 0; }

// Runs a shell command and returns what it printed on standard output; the
// test fails when the command does.
inline std::string run(const std::string& command)
{
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) {
        ADD_FAILURE() << "cannot run: " << command;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    int status = pclose(f);
    EXPECT_EQ(status, 0) << command;
    return out;
}

// A scratch directory for the files handed to the openssl command line,
// removed with everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir()
    {
        char pattern[] = "/tmp/ordalis-crypto-XXXXXX";
        const char* d = mkdtemp(pattern);
        if (d) path = d;
    }
    ~ScratchDir()
    {
        if (!path.empty()) (void)!system(("rm -rf '" + path + "'").c_str());
    }
    std::string Write(const std::string& name, const Bytes& data) const
    {
        std::string p = path + "/" + name;
        FILE* f = fopen(p.c_str(), "wb");
        if (!f) {
            ADD_FAILURE() << "cannot write " << p;
            return p;
        }
        if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
        fclose(f);
        return p;
    }
    Bytes Read(const std::string& name) const
    {
        Bytes b;
        FILE* f = fopen((path + "/" + name).c_str(), "rb");
        if (!f) return b;
        int c;
        while ((c = fgetc(f)) != EOF) b.push_back(uint8(c));
        fclose(f);
        return b;
    }
    std::string path;
};

// Runs a test once on the processor's SHA/AES instructions (where it has
// them) and once on the portable code.
class BothPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { crypto_cpu_force_portable(GetParam()); }
    void TearDown() override { crypto_cpu_force_portable(false); }
};

inline std::string path_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Portable" : "Native"; }

}  // namespace crypto_test

#define SKIP_WITHOUT_OPENSSL()                                                    \
    do {                                                                          \
        if (!crypto_test::have_openssl()) GTEST_SKIP() << "openssl command line not installed"; \
    } while (0)
