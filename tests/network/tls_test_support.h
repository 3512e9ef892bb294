// Shared by the TLS and certificate tests: temporary files, a small test PKI
// made with the openssl command, openssl s_server/s_client peers run as
// child processes, and loopback ports.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/network/test_ports.h"

namespace tlstest {

inline int RunCommand(const std::string& cmd, std::string* output = nullptr)
{
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (output) *output = out;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline bool HaveOpenssl()
{
    static int have = RunCommand("openssl version") == 0 ? 1 : 0;
    return have == 1;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream f(path, std::ios::binary);
    f << data;
}

class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/ordalis_tls_XXXXXX";
        path = mkdtemp(name) ? name : "/tmp";
    }
    ~TempDir() { RunCommand("rm -rf '" + path + "'"); }
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// A loopback port for a peer that is told its port up front, reserved for
// this test program (see test_ports.h).
inline int FreePort(bool udp = false)
{
    if (uint16_t reserved = testports::ReservePort()) return reserved;
    int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Root CA -> intermediate -> leaf for "localhost" (also 127.0.0.1 and
// pbx.test), plus an unrelated self-signed server certificate. Made once per
// test program.
struct TestPki {
    std::string dir;
    std::string rootCert, rootKey;
    std::string intermediateCert, intermediateKey;
    std::string leafCert, leafKey;          // issued by the intermediate
    std::string selfCert, selfKey;          // self-signed, CN localhost
    std::string clientCert, clientKey;      // client certificate issued by the root
    bool ok = false;

    std::string Path(const std::string& name) const { return dir + "/" + name; }
    std::string LeafWithChainAndKey() const { return leafCert + intermediateCert + leafKey; }
};

inline const TestPki& Pki()
{
    static TempDir dir;
    static TestPki pki;
    static bool made = false;
    if (made) return pki;
    made = true;
    pki.dir = dir.path;
    std::string d = dir.path;
    std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    WriteFile(d + "/ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    WriteFile(d + "/leaf.ext",
              "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,DNS:pbx.test,IP:127.0.0.1,IP:::1\n"
              "extendedKeyUsage=serverAuth,clientAuth\n");
    WriteFile(d + "/client.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
    std::string cmds[] = {
        "openssl req -x509 " + ec + " -keyout " + d + "/root.key -out " + d +
            "/root.pem -days 30 -subj '/CN=Ordalis Test Root' -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign",
        "openssl req " + ec + " -keyout " + d + "/int.key -out " + d + "/int.csr -subj '/CN=Ordalis Test Intermediate'",
        "openssl x509 -req -in " + d + "/int.csr -CA " + d + "/root.pem -CAkey " + d + "/root.key -set_serial 2 -out " +
            d + "/int.pem -days 30 -extfile " + d + "/ca.ext",
        "openssl req " + ec + " -keyout " + d + "/leaf.key -out " + d + "/leaf.csr -subj '/CN=localhost'",
        "openssl x509 -req -in " + d + "/leaf.csr -CA " + d + "/int.pem -CAkey " + d + "/int.key -set_serial 3 -out " +
            d + "/leaf.pem -days 30 -extfile " + d + "/leaf.ext",
        "openssl req -x509 " + ec + " -keyout " + d + "/self.key -out " + d +
            "/self.pem -days 30 -subj '/CN=localhost' -addext subjectAltName=DNS:localhost,IP:127.0.0.1",
        "openssl req " + ec + " -keyout " + d + "/client.key -out " + d + "/client.csr -subj '/CN=Ordalis Client'",
        "openssl x509 -req -in " + d + "/client.csr -CA " + d + "/root.pem -CAkey " + d +
            "/root.key -set_serial 4 -out " + d + "/client.pem -days 30 -extfile " + d + "/client.ext",
    };
    for (const std::string& c : cmds) {
        std::string out;
        if (RunCommand(c, &out) != 0) {
            ADD_FAILURE() << c << "\n" << out;
            return pki;
        }
    }
    pki.rootCert = ReadFile(d + "/root.pem");
    pki.rootKey = ReadFile(d + "/root.key");
    pki.intermediateCert = ReadFile(d + "/int.pem");
    pki.intermediateKey = ReadFile(d + "/int.key");
    pki.leafCert = ReadFile(d + "/leaf.pem");
    pki.leafKey = ReadFile(d + "/leaf.key");
    pki.selfCert = ReadFile(d + "/self.pem");
    pki.selfKey = ReadFile(d + "/self.key");
    pki.clientCert = ReadFile(d + "/client.pem");
    pki.clientKey = ReadFile(d + "/client.key");
    WriteFile(d + "/chain.pem", pki.leafCert + pki.intermediateCert);
    pki.ok = true;
    return pki;
}

// An openssl s_server or s_client child process. Its standard input is a
// pipe (what it sends to its peer), its output goes to a file.
class OpensslPeer {
public:
    // program: another peer program run the same way (gnutls-serv).
    explicit OpensslPeer(const std::vector<std::string>& args, const std::string& program = "openssl")
    {
        char name[] = "/tmp/ordalis_peer_XXXXXX";
        int out = mkstemp(name);
        outputPath = name;
        int in[2];
        if (pipe(in) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out, 1);
            dup2(out, 2);
            close(in[0]);
            close(in[1]);
            close(out);
            // Line-buffered output, so that what it printed can be waited for.
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>("stdbuf"));
            argv.push_back(const_cast<char*>("-oL"));
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp("stdbuf", argv.data());
            execvp(program.c_str(), argv.data() + 2);
            _exit(127);
        }
        close(in[0]);
        close(out);
        input = in[1];
        signal(SIGPIPE, SIG_IGN);
    }
    ~OpensslPeer()
    {
        Stop();
        unlink(outputPath.c_str());
    }

    void Stop()
    {
        if (input >= 0) close(input);
        input = -1;
        // Not when an event loop collected it already: the number may be
        // another process's by now.
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    // Waits for the child to end on its own (for example after -naccept 1).
    // An event loop that ran meanwhile may have collected it already: its
    // SIGCHLD handling reaps every child, and then ours is no longer there.
    bool WaitExit(int ms)
    {
        for (int waited = 0; pid > 0 && waited < ms; waited += 20) {
            pid_t r = waitpid(pid, nullptr, WNOHANG);
            if (r == pid || (r < 0 && errno == ECHILD)) {
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pid <= 0;
    }
    void Write(const std::string& data)
    {
        size_t off = 0;
        while (input >= 0 && off < data.size()) {
            ssize_t n = write(input, data.data() + off, data.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
    }
    std::string Output() const { return ReadFile(outputPath); }
    bool WaitFor(const std::string& text, int ms = 10000) const
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (Output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    int pid = -1;
    int input = -1;
    std::string outputPath;
};

// An s_server on a free loopback port, ready when it returns.
inline std::unique_ptr<OpensslPeer> StartServer(int port, const std::string& cert, const std::string& key,
                                                std::vector<std::string> extra)
{
    std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert,
                                     "-key", key};
    args.insert(args.end(), extra.begin(), extra.end());
    std::unique_ptr<OpensslPeer> peer(new OpensslPeer(args));
    if (!peer->WaitFor("ACCEPT", 10000)) ADD_FAILURE() << "s_server did not start:\n" << peer->Output();
    return peer;
}

inline std::string Payload(size_t n, unsigned seed)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPRSTUVWXYZ0123456789";
    std::string s(n, 'x');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = alphabet[(seed >> 16) % (sizeof alphabet - 1)];
    }
    return s;
}

} // namespace tlstest
