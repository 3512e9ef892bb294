// Running a python3-aiortc script as the far end of a test: the script in
// another host's network namespace with its stdin and stdout on one end of
// a socket pair, and that host behind a veth pair from the test's own.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "media_session_support.h"
#include "netns.h"
#include "tests/test_paths.h"

namespace aiortctest {

const char* const PYTHON = "/usr/bin/python3";

inline bool HaveAiortc()
{
    return system((std::string(PYTHON) + " -c 'import aiortc' >/dev/null 2>&1").c_str()) == 0;
}

// A script beside the tests of this folder.
inline std::string Script(const char* name)
{
    return std::string(testpaths::Source("/tests/media/")) + name;
}

// The script in the host's namespace; descriptions and notes go both ways
// on fd, its stderr is appended to the log. Most tests drive the media peer
// script; a test of another script names it before Start.
struct Peer {
    std::string script = Script("aiortc_peer.py");
    pid_t pid = -1;
    int fd = -1;
    bool Start(const netns::Host& host, const std::vector<std::string>& args, const std::string& log)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(sv[1], 0);
            dup2(sv[1], 1);
            int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err >= 0) dup2(err, 2);
            close(sv[0]);
            close(sv[1]);
            std::vector<std::string> all = {"nsenter", "--net=" + host.net(), PYTHON, script};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(sv[1]);
        fd = sv[0];
        return pid > 0;
    }
    // Its result; a note of its that our side did not wait for comes first.
    std::string Finish()
    {
        std::string result;
        bool got = mediatest::ReadMessage(fd, &result);
        while (got && result == mediatest::RECEIVED_NOTE) got = mediatest::ReadMessage(fd, &result);
        if (!got) result.clear();
        close(fd);
        int status;
        waitpid(pid, &status, 0);
        return result;
    }
};

// A JSON number or text by key, "" when absent.
inline std::string Field(const std::string& json, const std::string& key)
{
    size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    size_t end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

// Our side in the test's namespace (va), the peer in host b of its own
// (eth0) behind a veth pair; each end carries the addresses it is given.
struct Net {
    netns::Host b;
    std::string Setup(const std::vector<const char*>& ours = {"10.77.0.1"},
                      const std::vector<const char*>& theirs = {"10.77.0.2"})
    {
        if (!b.start()) return "SKIP: cannot make a nested network namespace";
        std::string cmd = "ip link add va type veth peer name eth0 netns " + std::to_string(b.pid);
        for (const char* a : ours) cmd += std::string(" && ip addr add ") + a + "/24 dev va";
        cmd += " && ip link set va up";
        if (system(cmd.c_str()) != 0) return "SKIP: cannot make a veth pair in the namespace";
        std::string peer = "ip link set lo up";
        for (const char* a : theirs) peer += std::string(" && ip addr add ") + a + "/24 dev eth0";
        if (!b.run(peer + " && ip link set eth0 up")) return "cannot set side B up";
        return "";
    }
};

}
