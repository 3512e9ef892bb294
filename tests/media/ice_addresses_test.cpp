// ICE on hosts with several addresses: our session makes one channel per
// local address, each with an agent of its own, while the peer sees one
// media stream. aiortc (python3-aiortc, its ICE from python3-aioice) as the
// controlling offerer puts USE-CANDIDATE in every check; one of our
// channels must end up with the selected pair and the one DTLS
// association, whatever the count of addresses on either side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "media_session_support.h"
#include "netns.h"

using mediatest::PartyOptions;
using mediatest::Report;

namespace {

const char* const PYTHON = "/usr/bin/python3";

std::string Script()
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/aiortc_peer.py";
}

bool HaveAiortc()
{
    return system((std::string(PYTHON) + " -c 'import aiortc' >/dev/null 2>&1").c_str()) == 0;
}

// aiortc in the peer host's namespace, its stdin and stdout on a socket
// pair that carries the descriptions and the notes.
struct Peer {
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
            std::vector<std::string> all = {"nsenter", "--net=" + host.net(), PYTHON, Script()};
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

std::string Field(const std::string& json, const std::string& key)
{
    size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    size_t end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

// Our side in the test's namespace, the peer in a host of its own behind a
// veth pair; each end carries the addresses it is given.
struct Net {
    netns::Host b;
    std::string Setup(const std::vector<const char*>& ours, const std::vector<const char*>& theirs)
    {
        if (!b.start()) return "SKIP: cannot make a nested network namespace";
        std::string cmd = "ip link add va type veth peer name eth0 netns " + std::to_string(b.pid);
        for (const char* a : ours) cmd += std::string(" && ip addr add ") + a + "/24 dev va";
        cmd += " && ip link set va up";
        if (system(cmd.c_str()) != 0) return "SKIP: cannot make a veth pair in the namespace";
        std::string peer = "ip link set lo up";
        for (const char* a : theirs) peer += std::string(" && ip addr add ") + a + "/24 dev eth0";
        if (!b.run(peer + " && ip link set eth0 up")) return "cannot set the peer's host up";
        return "";
    }
};

}

// aiortc offers and controls with aggressive nomination; we answer as the
// controlled side. Every check it sends on every pair nominates, so each of
// our per-address agents sees a nomination. Only one of them may take it:
// one channel starts DTLS, audio and the data channel carry both ways.
TEST(IceAddresses, AggressiveNominationGivesOneSelectedPairAndOneDtlsAssociation)
{
    if (!HaveAiortc()) GTEST_SKIP() << "python3-aiortc is not installed";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    struct Case {
        const char* name;
        std::vector<const char*> ours, theirs;
        bool data;
        // aiortc on our own host: every pair of our addresses (loopback
        // too) with its own works, so every one of our channels can take a
        // nomination.
        bool sameHost;
        // We connect this long after the descriptions were traded, so that
        // aiortc's first checks (each one nominating) come early.
        unsigned connectDelayMs;
    } cases[] = {
        {"audio, we have two addresses", {"10.77.0.1", "10.77.0.3"}, {"10.77.0.2"}, false, false, 0},
        {"data, we have two addresses", {"10.77.0.1", "10.77.0.3"}, {"10.77.0.2"}, true, false, 0},
        {"audio, both have two addresses", {"10.77.0.1", "10.77.0.3"}, {"10.77.0.2", "10.77.0.4"}, false, false, 0},
        {"data, both have two addresses", {"10.77.0.1", "10.77.0.3"}, {"10.77.0.2", "10.77.0.4"}, true, false, 0},
        {"audio, only the peer has two", {"10.77.0.1"}, {"10.77.0.2", "10.77.0.4"}, false, false, 0},
        {"audio, one host with two addresses", {"10.77.0.1", "10.77.0.3"}, {}, false, true, 0},
        {"data, one host with two addresses", {"10.77.0.1", "10.77.0.3"}, {}, true, true, 0},
        {"data, one host with one address and loopback", {"10.77.0.1"}, {}, true, true, 0},
        {"audio, two addresses, checks before our candidates", {"10.77.0.1", "10.77.0.3"}, {"10.77.0.2"}, false,
         false, 600},
        {"data, two addresses, checks before our candidates", {"10.77.0.1", "10.77.0.3"}, {"10.77.0.2"}, true,
         false, 600},
        {"data, one host, checks before our candidates", {"10.77.0.1"}, {}, true, true, 600},
    };
    std::string failures;
    for (const Case& c : cases) {
        std::string result = netns::run("true", [&c] {
            std::string dir = stun_test::tempdir();
            Net net;
            std::string setup = net.Setup(c.ours, c.theirs);
            if (!setup.empty()) return setup;
            netns::Host here;
            if (c.sameHost && !here.start(false)) return std::string("cannot hold our own namespace");
            PartyOptions o;
            o.offerer = false;
            o.iceRole = 1;
            o.rtcpMux = true;
            o.runMs = 40000;
            o.connectDelayMs = c.connectDelayMs;
            std::vector<std::string> args;
            if (c.data) {
                o.type = MEDIA_TYPE_APPSHARING;
                o.answerRole = "passive";
                o.echo = true;
                o.untilMessages = 2;
                args = {"offer", "data", "40"};
            }
            else {
                // We are the DTLS client: the role whose second client broke
                // the call.
                o.answerRole = "active";
                o.coders = {CODER_G711U};
                o.untilReceived = 250;
                args = {"offer", "audio", "40", "PCMU"};
            }
            Peer peer;
            if (!peer.Start(c.sameHost ? here : net.b, args, dir + "/aiortc.log")) return std::string("aiortc did not start");
            Report r = mediatest::RunParty(
                o,
                [&](const std::string& mine) {
                    std::string theirs;
                    if (!mediatest::ReadMessage(peer.fd, &theirs)) return std::string();
                    mediatest::WriteMessage(peer.fd, mine);
                    return theirs;
                },
                peer.fd);
            std::string theirs = peer.Finish();
            if (theirs.empty()) theirs = "(nothing) " + stun_test::run("tail -20 " + dir + "/aiortc.log");
            std::string f;
            if (r.Get("connect") != "ok") f += "not connected; ";
            if (r.Get("dtlsChannels") != "1") f += "DTLS started on " + r.Get("dtlsChannels") + " channels; ";
            // One candidate per address of ours, for every kind alike: none
            // on the loopback address.
            if (r.Get("localCandidates") != std::to_string(c.ours.size()))
                f += r.Get("localCandidates") + " candidates offered; ";
            if (c.data) {
                std::string ours = r.Get("messages");
                if (ours.find("hello from aiortc;") == std::string::npos) f += "aiortc's message did not arrive; ";
                if (ours.find("echo:hello from ordalis;") == std::string::npos) f += "our message was not echoed; ";
                if (theirs.find("\"echo:hello from aiortc\"") == std::string::npos ||
                    theirs.find("\"hello from ordalis\"") == std::string::npos)
                    f += "aiortc did not get our messages; ";
            }
            else {
                if (r.Num("received") < 200) f += "few packets from aiortc; ";
                if (atoi(Field(theirs, "packetsReceived").c_str()) < 200) f += "aiortc got few packets; ";
            }
            stun_test::removedir(dir);
            return f.empty() ? f : f + "\n" + r.Text() + "aiortc: " + theirs;
        });
        if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
        if (!result.empty()) failures += std::string(c.name) + ": " + result + "\n";
    }
    EXPECT_EQ(failures, "");
}

