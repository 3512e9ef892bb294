// Helpers of the STUN and TURN message tests: hex, files, commands and a
// pcap writer for tshark.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/encoders.h"
#include "runtime/int_types.h"

namespace stun_test {

typedef std::vector<uint8> Bytes;

// Takes two digits at a time, so "4a5" gives the single byte 0x4a and the odd last digit is
// dropped. A pair that does not start with a number makes std::stoi throw.
inline Bytes hex(const std::string& s)
{
    Bytes v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(uint8(std::stoi(s.substr(i, 2), nullptr, 16)));
    return v;
}

inline std::string tohex(const Bytes& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8 x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

// The value of one attribute of a STUN message, walked without our codec;
// null when absent.
inline const uint8* attribute(const Bytes& m, uint16 type, unsigned* length = nullptr)
{
    // Starts behind the 20-byte STUN header and goes on only while a whole 4-byte attribute header
    // is left.
    for (size_t p = 20; p + 4 <= m.size();) {
        unsigned t = unsigned(m[p] << 8 | m[p + 1]), n = unsigned(m[p + 2] << 8 | m[p + 3]);
        // A declared length that runs past the end of the message ends the walk, so a value is
        // returned only when all its n bytes are there.
        if (p + 4 + n > m.size()) break;
        if (t == type) {
            if (length) *length = n;
            // The pointer leads into m itself and is valid only as long as m lives unchanged.
            return &m[p + 4];
        }
        // The length field leaves out the padding to 4 bytes: n = 5 moves on by 4 + 8 = 12.
        p += 4 + ((n + 3) & ~3u);
    }
    return nullptr;
}

inline uint32 crc(const uint8* data, unsigned length)
{
    return crc32_update(0, data, int(length));
}

inline std::string tempdir()
{
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/ordalis-stun-XXXXXX";
    return mkdtemp(path) ? path : "/tmp";
}

// Goes one level deep. The files are unlinked first because rmdir takes only an empty directory;
// names with a leading dot, among them "." and "..", are passed over.
inline void removedir(const std::string& dir)
{
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

inline void writefile(const std::string& path, const std::string& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// Output (stdout) of a shell command.
inline std::string run(const std::string& command)
{
    std::string out;
    // The command goes through the shell. Its exit status is dropped, and a command that cannot be
    // started gives the same empty string as one that prints nothing.
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The messages as UDP datagrams between 192.0.2.1 and 192.0.2.2 (raw IPv4
// link type), alternating direction, the given port on the second address.
inline void writePcap(const std::string& path, const std::vector<Bytes>& msgs, uint16 port)
{
    std::string out;
    // Both writers append in host byte order, which pcap allows: a reader learns the order from
    // the magic number written first. The packet headers below are in network order and are
    // therefore built byte by byte.
    auto u16 = [&](uint16 v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    auto u32 = [&](uint32 v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    u32(0xa1b2c3d4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(101);   // raw IP
    unsigned i = 0;
    for (const Bytes& m : msgs) {
        // 28 is the 20-byte IPv4 header plus the 8-byte UDP header.
        unsigned total = unsigned(28 + m.size());
        u32(1700000000 + i);
        u32(0);
        u32(total);
        u32(total);
        bool out_ = i % 2 == 0;
        uint8 ip[28] = {0x45, 0, uint8(total >> 8), uint8(total), 0, uint8(i), 0, 0, 64, 17, 0, 0,
                        192, 0, 2, uint8(out_ ? 1 : 2), 192, 0, 2, uint8(out_ ? 2 : 1)};
        // IPv4 header checksum: the ten 16-bit words are added while bytes 10 and 11 are still
        // zero, the carries are folded back in, and the complement is stored.
        unsigned sum = 0;
        for (int k = 0; k < 20; k += 2) sum += (ip[k] << 8) | ip[k + 1];
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        ip[10] = uint8(~sum >> 8);
        ip[11] = uint8(~sum);
        uint16 sport = out_ ? 50000 : port, dport = out_ ? port : 50000;
        unsigned ulen = unsigned(8 + m.size());
        uint8* u = ip + 20;
        u[0] = uint8(sport >> 8), u[1] = uint8(sport), u[2] = uint8(dport >> 8), u[3] = uint8(dport);
        // The UDP length counts its own 8 header bytes. A UDP checksum of zero means "not
        // computed" over IPv4.
        u[4] = uint8(ulen >> 8), u[5] = uint8(ulen), u[6] = 0, u[7] = 0;
        out.append(reinterpret_cast<const char*>(ip), 28);
        out.append(reinterpret_cast<const char*>(m.data()), m.size());
        i++;
    }
    writefile(path, out);
}

}
