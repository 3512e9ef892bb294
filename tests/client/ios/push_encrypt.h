// Pushes as the PBX sends them, for tests that hand them to the delegate or
// the program: inner payloads encrypted by python3-pycryptodome's ARC4 under
// salt ":" password, wrapped in the push dictionary.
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

// The hexadecimal ciphertexts of the plaintexts (empty on failure).
inline std::vector<std::string> Encrypt(const std::string& salt, const std::string& password,
                                        const std::vector<std::string>& plains)
{
    char dir[] = "/tmp/ordalis-push-XXXXXX";
    if (!mkdtemp(dir)) return {};
    std::string script = std::string(dir) + "/encrypt.py", input = std::string(dir) + "/in.txt";
    std::ofstream(script) << "import json, sys\n"
                             "from Cryptodome.Cipher import ARC4\n"
                             "salt, password = sys.argv[1], sys.argv[2]\n"
                             "key = salt.encode('latin-1') + b':' + bytes.fromhex(password)\n"
                             "for line in sys.stdin:\n"
                             "    print(ARC4.new(key).encrypt(json.loads(line).encode('utf-8')).hex())\n";
    {
        std::ofstream in(input);
        for (const std::string& p : plains) in << JsonQuote(p) << '\n';
    }
    std::string cmd = "/usr/bin/python3 " + script + " '" + salt + "' " + password + " < " + input;
    std::vector<std::string> out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char line[65536];
        while (fgets(line, sizeof(line), f)) {
            std::string s(line);
            while (!s.empty() && s.back() == '\n') s.pop_back();
            out.push_back(s);
        }
        pclose(f);
    }
    system((std::string("rm -rf ") + dir).c_str());
    if (out.size() != plains.size()) out.clear();
    return out;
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
