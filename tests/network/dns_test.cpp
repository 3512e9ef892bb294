#include "network/dns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network/dns_cache.h"
#include "network/local_storage.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace {

struct Answer {
    bool null;
    std::string address;
    bool isIPv6;
};

class Recorder : public UDns {
public:
    void DnsGetHostByNameResult(const char* address, bool isIPv6) override
    {
        answers.push_back({ address == nullptr, address ? address : "", isIPv6 });
        if (onAnswer) onAnswer();
    }
    void DnsQueryResult(const uint8_t* answer, int length) override
    {
        queries.push_back(answer ? std::vector<uint8_t>(answer, answer + length) : std::vector<uint8_t>());
        queryNull.push_back(answer == nullptr);
    }

    std::vector<Answer> answers;
    std::vector<std::vector<uint8_t>> queries;
    std::vector<bool> queryNull;
    std::function<void()> onAnswer;
};

class TestLog : public IInstanceLog {
public:
    TestLog() { logFlags = LOG_DNS; }
    const char* GetLogName() override { return "dns-test"; }
    const char* GetLogDomain() override { return "test"; }
};

// Runs steps on a real event loop: each step starts work, and the next one
// starts once the step's condition holds. After the last step the loop is
// shut down, which also ends the resolvers' worker pool.
class LoopSteps final : public UTimer {
public:
    LoopSteps() : iomux(IIoMux::Create()), timer(iomux, this) {}
    ~LoopSteps() { delete iomux; }

    void Step(std::function<void()> start, std::function<bool()> done)
    {
        steps.push_back({ std::move(start), std::move(done) });
    }

    // Returns false when a step did not finish within the limit.
    bool Run(int limitMs = 60000)
    {
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        timer.Start(0);
        iomux->Run();
        return !timedOut;
    }

    void TimerOnTimeout(ITimer*) override
    {
        while (current < steps.size()) {
            if (!started) {
                started = true;
                steps[current].start();
            }
            if (!steps[current].done()) break;
            current++;
            started = false;
        }
        if (current == steps.size() || std::chrono::steady_clock::now() > deadline) {
            timedOut = current < steps.size();
            if (timedOut) ADD_FAILURE() << "step " << current << " did not finish";
            if (beforeShutdown) beforeShutdown();
            iomux->OnShutdown();
            return;
        }
        timer.Start(5);
    }

    IIoMux* iomux;
    ITimer timer;
    std::function<void()> beforeShutdown;

private:
    struct Entry {
        std::function<void()> start;
        std::function<bool()> done;
    };
    std::vector<Entry> steps;
    size_t current = 0;
    bool started = false;
    bool timedOut = false;
    std::chrono::steady_clock::time_point deadline;
};

std::string Stored(const std::string& key)
{
    char* v = local_storage_get(key.c_str());
    std::string s = v ? v : "(none)";
    free(v);
    return s;
}

std::set<std::string> Split(const std::string& list)
{
    std::set<std::string> out;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) out.insert(item);
    return out;
}

TEST(Dns, LiteralsAreAnsweredAsTheyAre)
{
    struct Case {
        const char* host;
        bool isIPv6;
    };
    const Case cases[] = {
        { "192.0.2.1", false },
        { "::1", true },
        { "2001:db8::17", true },
        { "::ffff:192.0.2.1", false },
        { "[::1]", true },
    };
    LoopSteps loop;
    IDns* dns = IDns::Create(loop.iomux);
    Recorder user;
    loop.Step(
        [&] {
            for (const Case& c : cases) dns->GetHostByName(c.host, &user, nullptr, 1000, 0, 80, nullptr);
            // Never inside the call.
            EXPECT_TRUE(user.answers.empty());
        },
        [&] { return user.answers.size() == sizeof(cases) / sizeof(cases[0]); });
    ASSERT_TRUE(loop.Run());
    for (size_t i = 0; i < user.answers.size(); i++) {
        EXPECT_FALSE(user.answers[i].null) << cases[i].host;
        EXPECT_EQ(user.answers[i].address, cases[i].host);
        EXPECT_EQ(user.answers[i].isIPv6, cases[i].isIPv6) << cases[i].host;
    }
    delete dns;
}

TEST(Dns, HostsFileNameAndLocalStorageThreshold)
{
    // localhost comes from the hosts file: no packet leaves the machine.
    LoopSteps loop;
    IDns* dns = IDns::Create(loop.iomux);
    Recorder user;
    TestLog log;
    local_storage_set("DNS_A_localhost", nullptr);
    for (int timeout : { 0, 3001, -5, 3000 }) {
        loop.Step(
            [&, timeout] {
                user.answers.clear();
                dns->GetHostByName("localhost", &user, &log, timeout, DNS_IPV4_ONLY, 80, "http");
            },
            [&] { return user.answers.size() == 1; });
        loop.Step(
            [&, timeout] {
                EXPECT_FALSE(user.answers[0].null);
                EXPECT_EQ(user.answers[0].address, "127.0.0.1");
                EXPECT_FALSE(user.answers[0].isIPv6);
                // Only timeouts of 3000 ms or less keep the addresses.
                if (timeout == 3000) {
                    EXPECT_TRUE(Split(Stored("DNS_A_localhost")).count("127.0.0.1"));
                }
                else {
                    EXPECT_EQ(Stored("DNS_A_localhost"), "(none)") << timeout;
                }
            },
            [] { return true; });
    }
    ASSERT_TRUE(loop.Run());
    delete dns;
}

// Names below "localhost" are the loopback, as a browser takes them: a
// page's own address below it (a host drawn for one run of the program)
// must reach the program, not a resolver on the network.
TEST(Dns, NamesBelowLocalhostAreTheLoopback)
{
    const char* below[] = { "run0123456789abcdef01234567.localhost", "RUN1.LocalHost", "a.b.localhost.", "localhost." };
    LoopSteps loop;
    IDns* dns = IDns::Create(loop.iomux);
    Recorder user;
    loop.Step([&] { for (const char* h : below) dns->GetHostByName(h, &user, nullptr, 5000, DNS_IPV4_ONLY, 80, "http"); },
              [&] { return user.answers.size() == sizeof(below) / sizeof(below[0]); });
    ASSERT_TRUE(loop.Run());
    for (size_t i = 0; i < user.answers.size(); i++) {
        // In the order the answers came, which need not be the asking order.
        EXPECT_FALSE(user.answers[i].null) << i;
        EXPECT_EQ(user.answers[i].address, "127.0.0.1") << i;
    }
    delete dns;
}

TEST(Dns, ResolverDeletedInsideItsCallback)
{
    LoopSteps loop;
    IDns* dns = IDns::Create(loop.iomux);
    IDns* other = IDns::Create(loop.iomux);
    Recorder user;
    Recorder otherUser;
    user.onAnswer = [&] {
        delete dns;
        dns = nullptr;
    };
    loop.Step(
        [&] {
            dns->GetHostByName("localhost", &user, nullptr, 5000, 0, 0, nullptr);
            other->GetHostByName("192.0.2.7", &otherUser, nullptr, 5000, 0, 0, nullptr);
        },
        [&] { return !dns && otherUser.answers.size() == 1; });
    // A new resolver takes over the idle worker of the deleted one.
    loop.Step(
        [&] {
            dns = IDns::Create(loop.iomux);
            user.onAnswer = nullptr;
            dns->GetHostByName("localhost", &user, nullptr, 5000, 0, 0, nullptr);
        },
        [&] { return user.answers.size() == 2; });
    ASSERT_TRUE(loop.Run());
    EXPECT_EQ(user.answers[1].address, "127.0.0.1");
    delete dns;
    delete other;
}

TEST(Dns, ResolversOutlivingTheLoopAnswerWithFailures)
{
    LoopSteps loop;
    IDns* dns = IDns::Create(loop.iomux);
    Recorder user;
    bool asked = false;
    // Asked while the loop shuts down, after the pool is gone: answered with
    // a failure, literals still as they are.
    struct Late : IShutdownHandler {
        std::function<void()> fn;
        void Shutdown() override { fn(); }
        void ShutdownTimeout() override {}
    } late;
    late.fn = [&] {
        if (asked) return;
        asked = true;
        EXPECT_EQ(IDns::Cache(), nullptr);
        dns->GetHostByName("localhost", &user, nullptr, 5000, 0, 0, nullptr);
        dns->GetHostByName("192.0.2.8", &user, nullptr, 5000, 0, 0, nullptr);
        loop.iomux->UnregisterShutdownHandler(&late);
    };
    loop.Step([&] { loop.iomux->RegisterShutdownHandler(&late); }, [] { return true; });
    ASSERT_TRUE(loop.Run());
    ASSERT_EQ(user.answers.size(), 2u);
    EXPECT_TRUE(user.answers[0].null);
    EXPECT_EQ(user.answers[1].address, "192.0.2.8");
    delete dns;
}

TEST(DnsDeathTest, DeletingWithAnswersOutstanding)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            IIoMux* iomux = IIoMux::Create();
            IDns* dns = IDns::Create(iomux);
            Recorder user;
            dns->GetHostByName("192.0.2.1", &user, nullptr, 1000, 0, 0, nullptr);
            delete dns;
        },
        "responseCounter not 0");
}

// ---------------------------------------------------------------------------
// Against dnsmasq, inside network namespaces made for the test

const char* const NETNS_ENV = "ORDALIS_DNS_NETNS";
const char* const NETNS_READY = "ORDALIS-DNS-NETNS-READY";

bool InNamespace()
{
    return getenv(NETNS_ENV) != nullptr;
}

// Runs the current test again in new user, network and mount namespaces and
// reports its outcome here.
void RunInNamespace()
{
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    char outPath[] = "/tmp/ordalis-dns-netns-XXXXXX";
    int out = mkstemp(outPath);
    ASSERT_GE(out, 0);
    unlink(outPath);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        setenv(NETNS_ENV, "1", 1);
        execlp("unshare", "unshare", "--user", "--map-root-user", "--net", "--mount", "--", self, filter.c_str(),
               static_cast<char*>(nullptr));
        fprintf(stderr, "cannot run unshare: %s\n", strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string text;
    char buf[4096];
    off_t off = 0;
    while ((n = pread(out, buf, sizeof(buf), off)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        off += n;
    }
    close(out);

    if (text.find(NETNS_READY) == std::string::npos) {
        GTEST_SKIP() << "no network namespace for the DNS test on this machine:\n" << text;
    }
    if (text.find("[  SKIPPED ]") != std::string::npos && text.find("[  PASSED  ] 0 tests") != std::string::npos) {
        GTEST_SKIP() << text;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
}

// Inside the namespaces: loopback up, our resolv.conf, and a dnsmasq on
// 127.0.0.1 serving the test names.
class DnsNamespace : public testing::Test {
protected:
    void SetUp() override
    {
        if (!InNamespace()) return;
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(s, 0);
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        strcpy(ifr.ifr_name, "lo");
        ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0) << strerror(errno);
        ifr.ifr_flags |= IFF_UP;
        if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) {
            close(s);
            GTEST_SKIP() << "cannot bring up lo in the namespace: " << strerror(errno);
        }
        close(s);

        char dir[] = "/tmp/ordalis-dns-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        workDir = dir;
        std::string conf = workDir + "/resolv.conf";
        {
            // A stopped name server blocks a lookup for 30 s: longer than any
            // timeout the tests wait for.
            std::ofstream f(conf);
            f << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
            GTEST_SKIP() << "cannot put a resolv.conf in place: " << strerror(errno);
        }
        printf("%s\n", NETNS_READY);
        fflush(stdout);

        if (system("command -v dnsmasq >/dev/null 2>&1 || test -x /usr/sbin/dnsmasq") != 0)
            GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
        StartDnsmasq();
    }

    void TearDown() override
    {
        if (dnsmasq > 0) {
            kill(dnsmasq, SIGCONT);
            kill(dnsmasq, SIGKILL);
            waitpid(dnsmasq, nullptr, 0);
        }
        if (!workDir.empty()) system(("rm -rf " + workDir).c_str());
    }

    void StartDnsmasq()
    {
        const char* exe = access("/usr/sbin/dnsmasq", X_OK) == 0 ? "/usr/sbin/dnsmasq" : "dnsmasq";
        std::string log = "--log-facility=" + workDir + "/dnsmasq.log";
        dnsmasq = fork();
        ASSERT_GE(dnsmasq, 0);
        if (dnsmasq == 0) {
            // --no-daemon: no fork, no pid file and no change of user, which
            // a user namespace would refuse.
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
            execlp(exe, exe, "--no-daemon", "--no-resolv", "--no-hosts",
                   "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--cache-size=0",
                   "--local=/ordalis.test/",
                   "--host-record=multi.ordalis.test,127.0.1.1", "--host-record=multi.ordalis.test,127.0.1.2",
                   "--host-record=multi.ordalis.test,::1", "--host-record=single.ordalis.test,127.0.3.1",
                   log.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once it answers (a loaded machine may take a while).
        for (int i = 0; i < 1200; i++) {
            struct addrinfo* ai = nullptr;
            if (getaddrinfo("multi.ordalis.test", nullptr, nullptr, &ai) == 0) {
                freeaddrinfo(ai);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        FAIL() << "dnsmasq does not answer";
    }

    void StopDnsmasq()
    {
        kill(dnsmasq, SIGTERM);
        waitpid(dnsmasq, nullptr, 0);
        dnsmasq = -1;
    }

    std::string workDir;
    pid_t dnsmasq = -1;
};

TEST_F(DnsNamespace, DnsmasqRotationNegativeEntriesAndCacheAfterStop)
{
    if (!InNamespace()) return RunInNamespace();

    LoopSteps loop;
    IDns* dns = IDns::Create(loop.iomux);
    Recorder user;
    TestLog log;
    const char* name = "multi.ordalis.test";
    auto ask = [&](const char* host, int timeout, unsigned flags, size_t answers) {
        loop.Step([&, host, timeout, flags] { dns->GetHostByName(host, &user, &log, timeout, flags, 443, "https"); },
                  [&, answers] { return user.answers.size() >= answers; });
    };
    auto negative = [](const char* host) {
        int n = 0;
        DnsCacheResult* all = nullptr;
        IDns::Cache()->GetAllRecords(&all);
        for (; all; all = all->next) {
            if (strcmp(all->Name(), host) == 0 && all->status == DNS_STATUS_NO_SUCH_NAME) n++;
        }
        return n;
    };

    // Requests for one port rotate across the two A records.
    ask(name, 10000, 0, 1);
    ask(name, 10000, 0, 2);
    ask(name, 10000, 0, 3);
    ask(name, 10000, 0, 4);
    loop.Step(
        [&] {
            std::vector<std::string> got;
            for (const Answer& a : user.answers) got.push_back(a.address);
            EXPECT_NE(got[0], got[1]);
            EXPECT_EQ(got[0], got[2]);
            EXPECT_EQ(got[1], got[3]);
            EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), (std::set<std::string>{ "127.0.1.1", "127.0.1.2" }));
            for (const Answer& a : user.answers) EXPECT_FALSE(a.isIPv6);
            user.answers.clear();
        },
        [] { return true; });

    // Every address at once, and the AAAA record alone.
    ask(name, 10000, DNS_ALL_ADDRESSES, 3);
    ask(name, 10000, DNS_IPV6_ONLY, 4);
    loop.Step(
        [&] {
            std::set<std::string> all;
            for (size_t i = 0; i < 3; i++) all.insert(user.answers[i].address);
            EXPECT_EQ(all, (std::set<std::string>{ "127.0.1.1", "127.0.1.2", "::1" }));
            EXPECT_EQ(user.answers[3].address, "::1");
            EXPECT_TRUE(user.answers[3].isIPv6);
            user.answers.clear();
        },
        [] { return true; });

    // Unknown names, also one that only begins like an address, leave
    // negative entries.
    ask("nope.ordalis.test", 10000, 0, 1);
    ask("1.2.3.4.ordalis.test", 10000, 0, 2);
    loop.Step(
        [&] {
            EXPECT_TRUE(user.answers[0].null);
            EXPECT_TRUE(user.answers[1].null);
            EXPECT_EQ(negative("nope.ordalis.test"), 2);
            EXPECT_EQ(negative("1.2.3.4.ordalis.test"), 2);
            user.answers.clear();
        },
        [] { return true; });

    // A short timeout keeps the addresses in local storage.
    ask(name, 2000, 0, 1);
    loop.Step(
        [&] {
            EXPECT_EQ(Split(Stored("DNS_A_multi.ordalis.test")), (std::set<std::string>{ "127.0.1.1", "127.0.1.2" }));
            EXPECT_EQ(Stored("DNS_AAAA_multi.ordalis.test"), "::1");
            user.answers.clear();
        },
        [] { return true; });

    // The only address of a name marked unsuitable: a lookup that completes
    // clears the mark and answers it again.
    ask("single.ordalis.test", 10000, 0, 1);
    loop.Step([&] { dns->UnsuitableAddress("single.ordalis.test", &log, "127.0.3.1", 443, "https"); },
              [] { return true; });
    ask("single.ordalis.test", 10000, 0, 2);
    loop.Step(
        [&] {
            EXPECT_EQ(user.answers[0].address, "127.0.3.1");
            EXPECT_EQ(user.answers[1].address, "127.0.3.1");
            user.answers.clear();
        },
        [] { return true; });

    // Raw queries.
    loop.Step(
        [&] {
            dns->Query(name, &user, &log, 1);
            dns->Query("nope.ordalis.test", &user, &log, 1);
        },
        [&] { return user.queries.size() == 2; });
    loop.Step(
        [&] {
            ASSERT_GE(user.queries[0].size(), 12u);
            EXPECT_EQ(user.queries[0][6] << 8 | user.queries[0][7], 2);  // two answers
            EXPECT_TRUE(user.queryNull[1]);
        },
        [] { return true; });

    // With the server gone the cache still answers, and still rotates.
    loop.Step([&] { StopDnsmasq(); }, [] { return true; });
    ask(name, 10000, 0, 1);
    ask(name, 10000, 0, 2);
    loop.Step(
        [&] {
            ASSERT_FALSE(user.answers[0].null);
            ASSERT_FALSE(user.answers[1].null);
            EXPECT_NE(user.answers[0].address, user.answers[1].address);
            user.answers.clear();
        },
        [] { return true; });

    // An address that did not work for the port is not handed out again
    // while the other one works.
    loop.Step([&] { dns->UnsuitableAddress(name, &log, "127.0.1.1", 443, "https"); }, [] { return true; });
    ask(name, 10000, 0, 1);
    ask(name, 10000, 0, 2);
    loop.Step(
        [&] {
            EXPECT_EQ(user.answers[0].address, "127.0.1.2");
            EXPECT_EQ(user.answers[1].address, "127.0.1.2");
        },
        [] { return true; });

    ASSERT_TRUE(loop.Run());
    delete dns;
}

TEST_F(DnsNamespace, ShortTimeoutFallsBackToLocalStorage)
{
    if (!InNamespace()) return RunInNamespace();

    local_storage_set("DNS_A_stored.ordalis.test", "127.0.2.1,127.0.2.2");

    LoopSteps loop;
    IDns* dns = IDns::Create(loop.iomux);
    Recorder user;
    TestLog log;
    auto known = [](const char* host) {
        int n = 0;
        DnsCacheResult* all = nullptr;
        IDns::Cache()->GetAllRecords(&all);
        for (; all; all = all->next) n += strcmp(all->Name(), host) == 0;
        return n;
    };

    // Known names while the server still answers; with long timeouts, so
    // nothing goes to local storage.
    loop.Step(
        [&] {
            dns->GetHostByName("multi.ordalis.test", &user, &log, 10000, 0, 443, nullptr);
            dns->GetHostByName("single.ordalis.test", &user, &log, 10000, 0, 443, nullptr);
        },
        [&] { return user.answers.size() == 2; });
    std::string multiFirst;
    std::chrono::steady_clock::time_point asked;
    loop.Step(
        [&] {
            multiFirst = user.answers[0].address;
            EXPECT_EQ(user.answers[1].address, "127.0.3.1");
            EXPECT_EQ(Stored("DNS_A_multi.ordalis.test"), "(none)");
            dns->UnsuitableAddress("single.ordalis.test", &log, "127.0.3.1", 443, nullptr);
            user.answers.clear();

            // A server that takes the question and never answers.
            kill(dnsmasq, SIGSTOP);
            asked = std::chrono::steady_clock::now();
            // The first is in the system call, the others wait behind it; all
            // time out.
            dns->GetHostByName("stored.ordalis.test", &user, &log, 300, 0, 443, nullptr);
            dns->GetHostByName("stored.ordalis.test", &user, &log, 300, 0, 443, nullptr);
            dns->GetHostByName("unstored.ordalis.test", &user, &log, 300, 0, 443, nullptr);
            dns->GetHostByName("multi.ordalis.test", &user, &log, 300, 0, 443, nullptr);
            dns->GetHostByName("single.ordalis.test", &user, &log, 300, DNS_REPORT_UNUSABLE, 443, nullptr);
        },
        [&] { return user.answers.size() == 5; });
    loop.Step(
        [&] {
            EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
            // From local storage, rotating like any cached name.
            EXPECT_EQ(user.answers[0].address, "127.0.2.1");
            EXPECT_EQ(user.answers[1].address, "127.0.2.2");
            // Nothing stored, nothing known.
            EXPECT_TRUE(user.answers[2].null);
            // Known from the cache: the next address in turn.
            EXPECT_FALSE(user.answers[3].null);
            EXPECT_NE(user.answers[3].address, multiFirst);
            // The only address failed and no lookup completed: no answer,
            // and the name is forgotten.
            EXPECT_TRUE(user.answers[4].null);
            EXPECT_EQ(known("single.ordalis.test"), 0);
            delete dns;
            dns = nullptr;
        },
        [] { return true; });

    // The worker is still blocked in its call: shutdown must not wait for it.
    std::chrono::steady_clock::time_point shutdown;
    loop.beforeShutdown = [&] { shutdown = std::chrono::steady_clock::now(); };
    ASSERT_TRUE(loop.Run());
    EXPECT_LT(std::chrono::steady_clock::now() - shutdown, std::chrono::seconds(10));
}

}
