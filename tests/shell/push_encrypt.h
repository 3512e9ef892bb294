// Pushes as the PBX sends them, for tests that hand them to the delegate or
// the program: inner payloads encrypted under salt ":" password by
// python3-pycryptodome's ARC4 (keys of 5 to 256 bytes) or libcrypto's RC4
// through ctypes (other lengths), wrapped in the push dictionary.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace push_test {

inline bool HavePycryptodome()
{
    return access("/usr/bin/python3", X_OK) == 0 &&
           system("/usr/bin/python3 -c 'import Cryptodome.Cipher.ARC4' 2>/dev/null") == 0;
}

inline std::string JsonQuote(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += char(c);
        else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        }
        else out += char(c);
    }
    return out + "\"";
}

// Reads lines "salt<TAB>password<TAB>plaintext" (JSON-escaped texts) on
// stdin, prints the hexadecimal ciphertext of each.
inline const char ENCRYPT_PY[] = R"PY(
import ctypes, ctypes.util, json, sys
from Cryptodome.Cipher import ARC4
crypto = ctypes.CDLL(ctypes.util.find_library('crypto'))
def libcrypto_rc4(key, data):
    state = ctypes.create_string_buffer(4 * 258 + 64)
    crypto.RC4_set_key(state, len(key), key)
    out = ctypes.create_string_buffer(len(data))
    crypto.RC4(state, ctypes.c_size_t(len(data)), data, out)
    return out.raw
for line in sys.stdin:
    salt, password, plain = (json.loads(x) for x in line.rstrip('\n').split('\t'))
    secret = bytes.fromhex(password[:len(password) // 2 * 2])
    key = bytes(ord(c) & 0xff for c in salt) + b':' + secret
    data = plain.encode('utf-8')
    if 5 <= len(key) <= 256:
        out = ARC4.new(key).encrypt(data)
    else:
        out = libcrypto_rc4(key, data)
    print(out.hex())
)PY";

struct Plain {
    std::string salt, password, text;
};

// The hexadecimal ciphertext of each plaintext under its own salt and
// password, one python run for all (empty on failure).
inline std::vector<std::string> EncryptEach(const std::vector<Plain>& plains)
{
    char dir[] = "/tmp/ordalis-push-XXXXXX";
    if (!mkdtemp(dir)) return {};
    std::string script = std::string(dir) + "/encrypt.py", input = std::string(dir) + "/in.txt";
    std::ofstream(script) << ENCRYPT_PY;
    {
        std::ofstream in(input);
        for (const Plain& p : plains)
            in << JsonQuote(p.salt) << '\t' << JsonQuote(p.password) << '\t' << JsonQuote(p.text) << '\n';
    }
    std::string cmd = "/usr/bin/python3 " + script + " < " + input;
    std::vector<std::string> out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char line[65536];
        while (fgets(line, sizeof(line), f)) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            out.push_back(s);
        }
        pclose(f);
    }
    system((std::string("rm -rf ") + dir).c_str());
    if (out.size() != plains.size()) out.clear();
    return out;
}

// The hexadecimal ciphertexts of the plaintexts under one salt and password
// (empty on failure).
inline std::vector<std::string> Encrypt(const std::string& salt, const std::string& password,
                                        const std::vector<std::string>& plains)
{
    std::vector<Plain> each;
    for (const std::string& p : plains) each.push_back({salt, password, p});
    return EncryptEach(each);
}

// The push dictionary (as JSON) around an outer payload.
// extra: more members of the outer payload (",\"name\":...").
inline std::string Push(const std::string& type, const std::string& salt, const std::string& data,
                        const std::string& extra = "")
{
    std::string payload = "{\"type\":" + JsonQuote(type) + ",\"salt\":" + JsonQuote(salt) +
                          ",\"data\":" + JsonQuote(data) + extra + "}";
    return "{\"aps\":{},\"data\":{\"payloadData\":" + JsonQuote(payload) + "}}";
}

// The control socket's line that hands the push to the program.
// completion false: the push goes to the older entry points, without one.
inline std::string ControlLine(const char* kind, const std::string& push, bool completion = true)
{
    return std::string("{\"type\":\"push\",\"kind\":\"") + kind + "\",\"payload\":" + push +
           (completion ? "" : ",\"completion\":false") + "}\n";
}

}  // namespace push_test
