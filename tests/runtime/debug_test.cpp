/*
 * Checks the process-wide debug sink through the text it writes, and the log-flag registry through
 * the masks and callbacks it leaves behind. Sink tests open a StderrCapture, log, and compare the
 * captured lines with text built here. Packet traces go a step further: ReadTrace turns hex lines
 * back into bytes, which are checked field by field or joined by WriteCapture for tshark to
 * decode. Registry tests build their own registry and watch it through small recording classes.
 * The logging and hexdump switches are global, so the fixtures turn them back on after a test.
 */
#include "runtime/debug.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/time_helpers.h"
#include "tests/runtime/stderr_capture.h"

namespace {

// Counts how often its name and domain are asked for, which shows how far a log call got. The
// counters have no lock, so a log object belongs to one thread; the threaded test makes one per
// worker.
class TestLog : public IInstanceLog {
public:
    const char* GetLogName() override
    {
        nameCalls++;
        return "TestLog";
    }
    const char* GetLogDomain() override
    {
        domainCalls++;
        return "test.example";
    }
    int nameCalls = 0;
    int domainCalls = 0;
};

// Leaves the process-wide switches as it found them.
class DebugSink : public ::testing::Test {
protected:
    // Runs even when a fatal assertion leaves the test body early, so a test that stops between
    // switching off and on does not mute the ones after it.
    void TearDown() override
    {
        debug->SetLogging(true);
        debug->SetHexdump(true);
    }
};

TEST_F(DebugSink, IsSetBeforeMain)
{
    // Fatal, because the lines below dereference the pointer.
    ASSERT_NE(debug, nullptr);
    EXPECT_EQ(Debug::Instance(), debug);
    EXPECT_TRUE(debug->logging);
    EXPECT_TRUE(debug->hexdumps);
}

TEST_F(DebugSink, InstanceLogFiltersBeforeFormatting)
{
    TestLog log;
    log.logFlags = LOG_TCP | LOG_TLS;
    StderrCapture cap;
    // The message bits and the mask share nothing, so the call is dropped. One common bit is
    // enough to pass, as LOG_TLS shows further down.
    log.Log(LOG_UDP | LOG_DNS, "never %d", 1);
    // Zero calls show that the decision fell before the instance was asked for anything.
    EXPECT_EQ(log.nameCalls, 0);
    EXPECT_EQ(log.domainCalls, 0);
    // A zero mask blocks even the LOG_TCP bit that was enabled a moment ago.
    log.logFlags = 0;
    log.Log(LOG_TCP, "never either");
    log.logFlags = LOG_TCP | LOG_TLS;
    log.Log(LOG_UDP | LOG_TLS, "TCPSocket(%08x,%08x)::OpenSocket %d %s", 0x1234u, 0xabcdu, -7, "up");
    // The two dropped calls added nothing and the passing one asked once, although the name does
    // not appear in the output.
    EXPECT_EQ(log.nameCalls, 1);
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Name and domain are not printed: exactly the format's text.
    EXPECT_EQ(lines[0], "TCPSocket(00001234,0000abcd)::OpenSocket -7 up");
}

TEST_F(DebugSink, PlatformAndOwnFormat)
{
    IPaddr a = IPaddr::FromV4(127, 0, 0, 1);
    StderrCapture cap;
    debug->printf("plain %d %s", 42, "x");
    // The own format reads letters differently from standard printf: %i takes the int, %a a
    // pointer to an IPaddr, and %d a pointer to a struct tm, where null prints as NULL. An int
    // therefore needs %i here.
    debug->printf_own_format("own %i %a %d", 42, &a, (const struct tm*)nullptr);
    debug->printf_instance("n", "d", "inst %u", 5u);
    debug->SetLogging(false);
    debug->printf("muted");
    debug->printf_own_format("muted");
    debug->SetLogging(true);
    auto lines = cap.Lines();
    // Three lines from five calls: both muted calls left nothing. The check is fatal because the
    // lines are indexed next.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "plain 42 x");
    EXPECT_EQ(lines[1], "own 42 127.0.0.1 NULL");
    EXPECT_EQ(lines[2], "inst 5");
}

TEST_F(DebugSink, LongLines)
{
    std::string longText(20000, 'q');
    StderrCapture cap;
    debug->printf_own_format("%s", longText.c_str());
    debug->printf("%s", longText.c_str());
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 9999u);  // the own-format path cuts
    EXPECT_EQ(lines[1], longText);      // the platform path loses nothing
}

// Builds the expected line without using the sink: six spaces, the address, sixteen byte cells in
// groups of four, then the text. Cells past count become three blanks, so a short last line keeps
// its text in the same column.
std::string HexdumpLine(const uint8* p, unsigned count)
{
    char buf[32];
    // The cast keeps the low 32 bits of the address, so the field stays eight digits wide on
    // 64-bit systems too.
    snprintf(buf, sizeof(buf), "      %08X -", (unsigned)(uint32)(uintptr_t)p);
    std::string s = buf;
    for (unsigned i = 0; i < 16; i++) {
        if (i < count) {
            snprintf(buf, sizeof(buf), " %02X", p[i]);
            s += buf;
        } else {
            s += "   ";
        }
        // Also runs for blank cells; otherwise a short line would lose up to four spaces of width.
        if (i % 4 == 3) s += ' ';
    }
    s += "  ";
    for (unsigned i = 0; i < count; i++) s += p[i] >= 0x20 && p[i] < 0x7f ? (char)p[i] : '.';
    return s;
}

TEST_F(DebugSink, HexdumpLines)
{
    uint8 data[20];
    // The values wrap past 255 and leave the printable range: i = 8 gives 0x88 and i = 18 gives
    // 266 - 256 = 0x0a, a newline that would split the output line if it were printed raw.
    for (int i = 0; i < 20; i++) data[i] = (uint8)(i * 13 + 0x20);
    // 0x7f lies just above the last printable character, 0x7e, so it must show as a dot.
    data[3] = 0x7f;
    data[4] = 0x00;
    StderrCapture cap;
    debug->hexdump(data, 20);
    // A null pointer or a zero count prints nothing, and so does a dump with either switch off.
    // Only the first call produces output: 20 bytes as 16 + 4, two lines.
    debug->hexdump(nullptr, 20);
    debug->hexdump(data, 0);
    debug->SetHexdump(false);
    debug->hexdump(data, 20);
    debug->SetHexdump(true);
    debug->SetLogging(false);
    debug->hexdump(data, 20);
    debug->SetLogging(true);
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], HexdumpLine(data, 16));
    EXPECT_EQ(lines[1], HexdumpLine(data + 16, 4));
    // The text column starts at the same place on a short line.
    const size_t textColumn = 6 + 8 + 2 + 16 * 3 + 4 + 2;
    // The column is 6 + 8 + 2 + 48 + 4 + 2 = 70, so the lines are 86 and 74 characters long.
    EXPECT_EQ(lines[0].size(), textColumn + 16);
    EXPECT_EQ(lines[1].size(), textColumn + 4);
    EXPECT_EQ(lines[1].substr(textColumn), HexdumpLine(data + 16, 4).substr(textColumn));
}

// Secrets in JSON messages are blanked in hexdumps as in text lines: the
// value's bytes become '*', everything else stays as it was.
TEST(DebugRedact, JsonSecretValuesBlanked)
{
    // Blanking works in place, so out is as long as in, with one star per raw byte of the value.
    // The value a\"b becomes four stars: the backslash counts, and the escaped quote does not end
    // the value.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        { R"({"mt":"Login","digest":"0a1b2c","user":"u"})", R"({"mt":"Login","digest":"******","user":"u"})" },
        { R"({"turnPwd" : "tp","turnUsr":"x"})", R"({"turnPwd" : "**","turnUsr":"x"})" },
        { R"({"pwd":"a\"b","x":"pwd"})", R"({"pwd":"****","x":"pwd"})" },
        { R"({"servicePwd":"s","password":"p","pushPassword":"q"})",
          R"({"servicePwd":"*","password":"*","pushPassword":"*"})" },
        // Only members: a secret name as a value, or a number, stays.
        { R"({"name":"digest","pwd":5})", R"({"name":"digest","pwd":5})" },
        // A value cut off at the end of the piece is blanked as far as it goes.
        { R"({"digest":"0a1b)", R"({"digest":"****)" },
        { R"({"digestX":"v","Xpwd":"v"})", R"({"digestX":"v","Xpwd":"v"})" },
    };
    for (const Case& c : cases) {
        // A writable copy, since the function changes the bytes it is given. Comparing the whole
        // string afterwards also catches a change outside the value.
        std::string text = c.in;
        debug_redact_json_secrets(reinterpret_cast<uint8*>(&text[0]), text.size());
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST_F(DebugSink, HexdumpShowsNoSecrets)
{
    const char message[] = R"({"mt":"Login","digest":"5ecret5ecret","sip":"alice"})";
    StderrCapture cap;
    debug->hexdump(message, sizeof(message) - 1);
    std::string all;
    const size_t textColumn = 6 + 8 + 2 + 16 * 3 + 4 + 2;
    // Joins the text columns, because the value sits at offsets 24 to 35 and crosses from the
    // second dump line into the third. A search line by line could miss a piece of it.
    for (const std::string& line : cap.Lines()) all += line.size() > textColumn ? line.substr(textColumn) : "";
    EXPECT_EQ(all.find("5ecret"), std::string::npos) << all;
    EXPECT_NE(all.find("\"digest\":\"****"), std::string::npos) << all;
    EXPECT_NE(all.find("alice"), std::string::npos) << all;
    // The dump must blank a copy, not the message that the caller may still send.
    EXPECT_STREQ(message, R"({"mt":"Login","digest":"5ecret5ecret","sip":"alice"})") << "the caller's bytes stay";
}

// The sink keeps its state on the caller's stack: lines logged from several
// threads at once arrive whole.
TEST_F(DebugSink, ThreadsLogWholeLines)
{
    constexpr int threads = 6, perThread = 150;
    std::string filler(300, 'f');
    StderrCapture cap;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        // The loop counter is captured by value because it changes while workers run. The filler
        // is shared by reference and outlives them, as they are joined before the test ends.
        workers.emplace_back([t, &filler] {
            TestLog log;
            log.logFlags = LOG_TCP;
            for (int i = 0; i < perThread; i++) {
                // Alternates between the instance path and the own-format path, so both compete
                // for the output.
                if (i % 2)
                    log.Log(LOG_TCP, "worker %d line %d %s end", t, i, filler.c_str());
                else
                    debug->printf_own_format("worker %i line %i %s end", t, i, filler.c_str());
            }
        });
    }
    // Joining first makes sure all 900 lines have been written before the capture is read.
    for (auto& w : workers) w.join();
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), (size_t)(threads * perThread));
    // Next line number expected from each worker. Lines of different workers may mix freely, but
    // those of one worker must stay in order.
    std::vector<int> next(threads, 0);
    for (const auto& line : lines) {
        int t = -1, i = -1;
        char tail[400] = "";
        // The width 399 leaves room for the terminator in tail. %s stops at the space before
        // "end", so the full comparison below covers the rest.
        ASSERT_EQ(sscanf(line.c_str(), "worker %d line %d %399s", &t, &i, tail), 3) << line;
        // Fatal, because t is used as an index right after.
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        EXPECT_EQ(i, next[(size_t)t]++) << line;
        EXPECT_EQ(line, "worker " + std::to_string(t) + " line " + std::to_string(i) + " " + filler + " end");
    }
}

// ---------------------------------------------------------------------------
// Packet traces: the "PCAP" line and the record, read back from the log.

struct Trace {
    // The byte count from the "PCAP" line, kept apart from the decoded bytes so that the two can
    // be compared.
    unsigned announced = 0;
    std::vector<std::string> hexLines;
    std::vector<uint8> bytes;
};

// Reads the first record only: it skips to a "PCAP" line, then takes lines for as long as they are
// indented by six spaces. For a later record the caller passes the lines from that record on.
// Without a "PCAP" line the result is empty, with announced at 0.
Trace ReadTrace(const std::vector<std::string>& lines)
{
    Trace t;
    size_t i = 0;
    while (i < lines.size() && lines[i].compare(0, 5, "PCAP ") != 0) i++;
    if (i == lines.size()) return t;
    t.announced = (unsigned)strtoul(lines[i].c_str() + 5, nullptr, 10);
    for (i++; i < lines.size() && lines[i].compare(0, 6, "      ") == 0; i++) {
        std::string hex = lines[i].substr(6);
        t.hexLines.push_back(hex);
        for (size_t k = 0; k + 1 < hex.size(); k += 2) t.bytes.push_back((uint8)strtoul(hex.substr(k, 2).c_str(), nullptr, 16));
    }
    return t;
}

uint32 BE32(const uint8* p)
{
    // Each byte is widened before the shift; a plain uint8 would become a signed int, and a top
    // byte of 0x80 or more would overflow it.
    return ((uint32)p[0] << 24) | ((uint32)p[1] << 16) | ((uint32)p[2] << 8) | p[3];
}

// The length field covers the 8 header bytes too: "hello tshark" has 12 characters and gives 20.
// The checksum bytes stay zero from the vector's initial fill.
std::vector<uint8> UdpDatagram(uint16 srcPort, uint16 dstPort, const char* payload)
{
    size_t n = strlen(payload);
    std::vector<uint8> d(8 + n, 0);
    const uint8 header[6] = { (uint8)(srcPort >> 8), (uint8)srcPort, (uint8)(dstPort >> 8), (uint8)dstPort,
                              (uint8)((n + 8) >> 8), (uint8)(n + 8) };
    std::copy(header, header + 6, d.begin());
    std::copy(payload, payload + n, d.begin() + 8);
    return d;
}

TEST_F(DebugSink, PacketTraceIpv4Record)
{
    const IPaddr src = IPaddr::FromV4(192, 0, 2, 1), dst = IPaddr::FromV4(198, 51, 100, 7);
    const uint8 payload[10] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
    int64 before = time_ms_now();
    StderrCapture cap;
    debug->packet_trace("n", "d", &src, &dst, 17, payload, sizeof(payload), true, 0xb8);
    auto lines = cap.Lines();
    Trace t = ReadTrace(lines);
    ASSERT_EQ(lines.size(), 3u);
    // 16 bytes of record header + 14 Ethernet + 20 IPv4 + 10 payload = 60.
    EXPECT_EQ(lines[0], "PCAP 60");
    ASSERT_EQ(t.hexLines.size(), 2u);
    // Two digits per byte: a full line holds 32 bytes, and the remaining 28 make 56 digits.
    EXPECT_EQ(t.hexLines[0].size(), 64u);
    EXPECT_EQ(t.hexLines[1].size(), 56u);
    for (const auto& h : t.hexLines) EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    ASSERT_EQ(t.bytes.size(), 60u);

    const uint8* rec = t.bytes.data();
    // The record holds seconds and then microseconds. Both are brought to milliseconds to compare
    // with the clock readings taken around the call.
    int64 stamp = (int64)BE32(rec) * 1000 + BE32(rec + 4) / 1000;
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, time_ms_now());
    EXPECT_EQ(BE32(rec + 4) % 1000, 0u);
    // Captured and original length are equal, as nothing was cut: 60 less the 16-byte record
    // header.
    EXPECT_EQ(BE32(rec + 8), 44u);
    EXPECT_EQ(BE32(rec + 12), 44u);
    const uint8* eth = rec + 16;
    EXPECT_EQ(memcmp(eth, Debug::macA, 6), 0);
    EXPECT_EQ(memcmp(eth + 6, Debug::macA, 6), 0);  // outgoing
    EXPECT_EQ(eth[12], 0x08);
    EXPECT_EQ(eth[13], 0x00);
    const uint8* ip = eth + 14;
    // Total length is 20 + 10 = 30, and 0xb8 is the last argument of the call. The checksum bytes
    // are copied from the record itself because the sum below verifies them.
    const uint8 expectIp[20] = { 0x45, 0xb8, 0, 30, 0, 0, 0, 0, 128, 17, ip[10], ip[11], 192, 0, 2, 1, 198, 51, 100, 7 };
    EXPECT_EQ(memcmp(ip, expectIp, 20), 0);
    // Adding all 16-bit words, the stored checksum included, and folding the carries back in gives
    // 0xffff exactly when the checksum is right.
    uint32 sum = 0;
    for (int i = 0; i < 20; i += 2) sum += ((uint32)ip[i] << 8) | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu) << "IPv4 header checksum";
    EXPECT_EQ(memcmp(ip + 20, payload, 10), 0);

    // Incoming packets carry source MAC B.
    StderrCapture cap2;
    debug->packet_trace("n", "d", &dst, &src, 17, payload, sizeof(payload), false, 0);
    Trace in = ReadTrace(cap2.Lines());
    ASSERT_EQ(in.bytes.size(), 60u);
    // The destination address follows the 16-byte record header, and the source address comes six
    // bytes later.
    EXPECT_EQ(memcmp(in.bytes.data() + 16, Debug::macA, 6), 0);
    EXPECT_EQ(memcmp(in.bytes.data() + 22, Debug::macB, 6), 0);
}

TEST_F(DebugSink, PacketTraceNeedsLoggingAndHexdumps)
{
    const IPaddr a = IPaddr::FromV4(127, 0, 0, 1);
    const uint8 payload[4] = { 1, 2, 3, 4 };
    StderrCapture cap;
    // Only one switch is off at a time, which shows that each of them alone stops the trace.
    debug->SetHexdump(false);
    debug->packet_trace("n", "d", &a, &a, 17, payload, 4, true, 0);
    debug->SetHexdump(true);
    debug->SetLogging(false);
    debug->packet_trace("n", "d", &a, &a, 17, payload, 4, true, 0);
    debug->SetLogging(true);
    EXPECT_TRUE(cap.Lines().empty());
}

// Returns the first executable tshark on the search path, or an empty string, on which the caller
// skips its test.
std::string FindTshark()
{
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t colon = dirs.find(':', at);
        // The end of the string stands in for a missing colon; at then moves past the size and
        // ends the loop.
        if (colon == std::string::npos) colon = dirs.size();
        std::string candidate = dirs.substr(at, colon - at) + "/tshark";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        at = colon + 1;
    }
    return "";
}

// Joins the trace records as the log's reader does: one capture file with a
// big-endian global header for Ethernet frames.
std::string WriteCapture(const std::vector<Trace>& traces)
{
    // Must be a writable array, as mkstemp replaces the X characters in place.
    char path[] = "/tmp/ordalis_trace_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    const uint8 global[24] = { 0xa1, 0xb2, 0xc3, 0xd4, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 1 };
    // After a failed or short write the remaining ones are skipped and the result is empty.
    // Records are appended unchanged, since each already carries its own record header.
    bool ok = write(fd, global, sizeof(global)) == (ssize_t)sizeof(global);
    for (const auto& t : traces)
        ok = ok && write(fd, t.bytes.data(), t.bytes.size()) == (ssize_t)t.bytes.size();
    close(fd);
    return ok ? path : "";
}

std::vector<std::string> RunTshark(const std::string& tshark, const std::string& capture, const char* fields)
{
    // -n keeps addresses and ports numeric, and the ip.check_checksum option makes tshark verify
    // the header checksum, which the status field reports.
    std::string cmd = tshark + " -n -r " + capture + " -o ip.check_checksum:TRUE -T fields -E separator=, " + fields +
                      " 2>/dev/null";
    std::vector<std::string> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[1024];
    while (fgets(line, sizeof(line), p)) {
        std::string s = line;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        out.push_back(s);
    }
    pclose(p);
    return out;
}

TEST_F(DebugSink, PacketTraceOpensInTshark)
{
    std::string tshark = FindTshark();
    if (tshark.empty()) GTEST_SKIP() << "tshark is not installed; cannot check the packet trace capture";

    const IPaddr v4src = IPaddr::FromV4(127, 0, 0, 1), v4dst = IPaddr::FromV4(127, 0, 0, 2);
    const uint8 v6a[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    const uint8 v6b[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 };
    const IPaddr v6src = IPaddr::FromV6(v6a), v6dst = IPaddr::FromV6(v6b);
    std::vector<uint8> udp4 = UdpDatagram(5060, 5062, "hello tshark");
    std::vector<uint8> udp6 = UdpDatagram(40000, 3478, "six");
    // A payload long enough for several hex lines of its own.
    std::string longText(300, 'x');
    std::vector<uint8> udpLong = UdpDatagram(1, 2, longText.c_str());

    StderrCapture cap;
    // The shift puts 46 into the upper six bits, giving 0xb8; tshark reports it as DSCP 46.
    debug->packet_trace("n", "d", &v4src, &v4dst, 17, udp4.data(), (unsigned)udp4.size(), true, 0x2e << 2);
    // An unindented line between two records must end the first one without becoming part of it.
    debug->printf("between records");
    debug->packet_trace("n", "d", &v6src, &v6dst, 17, udp6.data(), (unsigned)udp6.size(), false, 0);
    debug->packet_trace("n", "d", &v4dst, &v4src, 17, udpLong.data(), (unsigned)udpLong.size(), false, 0);
    auto lines = cap.Lines();

    std::vector<Trace> traces;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].compare(0, 5, "PCAP ") != 0) continue;
        std::vector<std::string> rest(lines.begin() + (long)i, lines.end());
        traces.push_back(ReadTrace(rest));
        // A lost or additional hex line would make the two counts differ.
        ASSERT_EQ(traces.back().announced, traces.back().bytes.size());
    }
    ASSERT_EQ(traces.size(), 3u);
    EXPECT_EQ(traces[1].bytes.size(), 16u + 14 + 40 + udp6.size());

    // A copy with a broken header checksum shows that tshark really checks it.
    Trace broken = traces[0];
    // Offset 40 is the first checksum byte: 16 record header, 14 Ethernet, 10 into the IPv4
    // header.
    broken.bytes[16 + 14 + 10] ^= 0x01;
    traces.push_back(broken);

    std::string capture = WriteCapture(traces);
    ASSERT_FALSE(capture.empty());
    auto out = RunTshark(tshark, capture,
                         "-e frame.len -e eth.type -e ip.src -e ip.dst -e ip.dsfield.dscp -e ip.checksum.status "
                         "-e ipv6.src -e ipv6.dst -e udp.srcport -e udp.dstport");
    // Removed before the fatal check, so a failure there does not leave the file behind.
    unlink(capture.c_str());
    ASSERT_EQ(out.size(), 4u) << "tshark could not read the capture";
    // Fields: frame length, EtherType, IPv4 addresses, DSCP, checksum status
    // (1: verified good), IPv6 addresses, UDP ports.
    EXPECT_EQ(out[0], std::to_string(14 + 20 + udp4.size()) + ",0x0800,127.0.0.1,127.0.0.2,46,1,,,5060,5062");
    // The four IPv4 fields are empty for this frame, hence the run of commas. Its length is 14 +
    // 40 + 11 = 65; the record header does not count.
    EXPECT_EQ(out[1], std::to_string(14 + 40 + udp6.size()) + ",0x86dd,,,,,2001:db8::1,2001:db8::2,40000,3478");
    EXPECT_EQ(out[2], std::to_string(14 + 20 + udpLong.size()) + ",0x0800,127.0.0.2,127.0.0.1,0,1,,,1,2");
    // Same as the first frame except for the checksum status, which is now 0.
    EXPECT_EQ(out[3], std::to_string(14 + 20 + udp4.size()) + ",0x0800,127.0.0.1,127.0.0.2,46,0,,,5060,5062");
}

// ---------------------------------------------------------------------------

TEST(DebugAssert, PrintsAndEnds)
{
    // This style starts the test program afresh for the dying child instead of continuing from a
    // bare fork, which matters once threads are in play.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ASSERT(1 + 1 == 3, "btree-put"), "ASSERT: btree-put \\(TestBody:[0-9]+\\)");
    int calls = 0;
    // The condition has a side effect on purpose: a count of 1 shows that the macro evaluates it
    // exactly once, even when it holds.
    ASSERT(++calls == 1, "never");
    EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------------------
// The log-flag registry.

class ServiceTarget : public ILogFlagsTarget {
public:
    void SetLogFlagsAll(uint64 flags) override { calls.push_back(flags); }
    std::vector<uint64> calls;
};

// One callback as a listener received it. Name and domain are copied into strings, so the record
// does not depend on the pointers after the call.
struct Change {
    DebugLogFlags* registry;
    std::string name, domain;  // "(null)" for none
    uint64 flags;
    bool disableHexdumps;
    UDebugLogFlags* origin;
    int listener;
};

// Listeners share one vector that they do not own, so the order of its entries is the order of the
// calls, and id tells who was called.
class Listener : public UDebugLogFlags {
public:
    Listener(std::vector<Change>* log, int id) : log(log), id(id) {}
    void LogFlagsChanged(DebugLogFlags* registry, const char* name, const char* domain, uint64 flags,
                         bool disableHexdumps, UDebugLogFlags* origin) override
    {
        log->push_back({ registry, name ? name : "(null)", domain ? domain : "(null)", flags, disableHexdumps, origin,
                         id });
    }
    std::vector<Change>* log;
    int id;
};

class LogFlagsRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Names and domains overlap on purpose, so a change by name alone or by domain alone can
        // reach several entries. The last entry has a service target as well.
        reg.AddInstance("tcp", "dom1", &tcp1);
        reg.AddInstance("tcp", "dom2", &tcp2);
        reg.AddInstance("udp", "dom1", &udp1);
        reg.AddInstance("web", nullptr, &web);
        reg.AddInstance("app", "dom1", &appLog, &service);
    }
    // Registry changes also set the global hexdump switch, so it is turned back on here.
    void TearDown() override { debug->SetHexdump(true); }

    // The order is the one used in the expected lists. appLog is left out because its flags go to
    // the service.
    std::vector<uint64> Masks() const { return { tcp1.logFlags, tcp2.logFlags, udp1.logFlags, web.logFlags }; }

    DebugLogFlags reg;
    TestLog tcp1, tcp2, udp1, web, appLog;
    ServiceTarget service;
};

TEST_F(LogFlagsRegistry, MatchesByNameAndDomain)
{
    // Steps build on each other, and the flags grow by one per step, so a mask names the step that
    // last touched it: 0x12 came from the third. Null matches anything; if both are given, both
    // must match. The leading 0 in the service calls comes from registration, which passes on the
    // defaults.
    struct {
        const char* name;
        const char* domain;
        std::vector<uint64> masks;  // after the call, flags = 0x10 + step
        std::vector<uint64> serviceCalls;
    } steps[] = {
        { "tcp", nullptr, { 0x10, 0x10, 0, 0 }, { 0 } },
        { nullptr, "dom1", { 0x11, 0x10, 0x11, 0 }, { 0, 0x11 } },
        { "tcp", "dom2", { 0x11, 0x12, 0x11, 0 }, { 0, 0x11 } },
        { "web", "", { 0x11, 0x12, 0x11, 0x13 }, { 0, 0x11 } },  // a missing domain reads as ""
        { "nope", nullptr, { 0x11, 0x12, 0x11, 0x13 }, { 0, 0x11 } },
        { "udp", "dom2", { 0x11, 0x12, 0x11, 0x13 }, { 0, 0x11 } },
    };
    uint64 flags = 0x10;
    for (const auto& s : steps) {
        reg.SetLogFlags(s.name, s.domain, flags++, false, nullptr);
        EXPECT_EQ(Masks(), s.masks) << (s.name ? s.name : "*") << "/" << (s.domain ? s.domain : "*");
        EXPECT_EQ(service.calls, s.serviceCalls);
        EXPECT_EQ(reg.defaultFlags, 0u) << "a named change leaves the defaults alone";
    }
    EXPECT_EQ(appLog.logFlags, 0u) << "a service entry's flags go to the service";

    // Neither name nor domain: new defaults, and every entry follows.
    reg.SetLogFlags(nullptr, nullptr, 0x800, true, nullptr);
    EXPECT_EQ(reg.defaultFlags, 0x800u);
    EXPECT_NE(reg.disableHexdumps, 0u);
    EXPECT_FALSE(debug->hexdumps);
    EXPECT_EQ(Masks(), std::vector<uint64>(4, 0x800));
    EXPECT_EQ(service.calls.back(), 0x800u);

    // Later entries start with the defaults.
    TestLog late;
    reg.AddInstance("late", "x", &late);
    EXPECT_EQ(late.logFlags, 0x800u);
    reg.SetLogFlags("late", nullptr, 0x1, false, nullptr);
    // The hexdump switch is not tied to an entry: this change names only "late", yet it turns
    // dumps back on for the whole process.
    EXPECT_TRUE(debug->hexdumps);
}

TEST_F(LogFlagsRegistry, SuspendMutesPlainEntries)
{
    reg.SetLogFlags(nullptr, nullptr, 0x20, false, nullptr);
    reg.SetLogFlags("tcp", "dom1", 0x800, false, nullptr);
    EXPECT_TRUE(reg.AnyLogEnabled());

    reg.SuspendLogging(true);
    EXPECT_EQ(Masks(), std::vector<uint64>(4, 0));
    EXPECT_FALSE(reg.AnyLogEnabled());
    size_t serviceCalls = service.calls.size();

    // A change made while suspended is stored but not applied to plain entries. After resuming
    // they get 0x8, not the 0x20 or 0x800 they had before.
    reg.SetLogFlags(nullptr, nullptr, 0x8, false, nullptr);
    EXPECT_EQ(reg.defaultFlags, 0x8u);
    EXPECT_EQ(Masks(), std::vector<uint64>(4, 0));
    EXPECT_EQ(service.calls.size(), serviceCalls + 1) << "service entries are not muted";
    EXPECT_EQ(service.calls.back(), 0x8u);

    reg.SuspendLogging(true);  // no change: nothing happens
    EXPECT_EQ(Masks(), std::vector<uint64>(4, 0));

    reg.SuspendLogging(false);
    EXPECT_EQ(Masks(), std::vector<uint64>(4, 0x8));
    // Resuming does not repeat the flags to the service, which had already received them.
    EXPECT_EQ(service.calls.size(), serviceCalls + 1);
    EXPECT_TRUE(reg.AnyLogEnabled());
}

TEST_F(LogFlagsRegistry, ListenersHearEveryChangeInOrder)
{
    std::vector<Change> heard;
    Listener a(&heard, 1), b(&heard, 2), c(&heard, 3);
    reg.SetLogFlags(nullptr, nullptr, 0x40, true, nullptr);
    // A new listener is told the current defaults at once, with itself as the origin.
    reg.AddListener(&a);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].registry, &reg);
    EXPECT_EQ(heard[0].name, "(null)");
    EXPECT_EQ(heard[0].flags, 0x40u);
    EXPECT_TRUE(heard[0].disableHexdumps);
    EXPECT_EQ(heard[0].origin, &a);
    reg.AddListener(&b);
    reg.AddListener(&c);
    // Drops these replies to registration, so that only the next change is counted.
    heard.clear();

    reg.SetLogFlags("tcp", "dom1", 0x800, false, &b);
    ASSERT_EQ(heard.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(heard[(size_t)i].listener, i + 1);
        EXPECT_EQ(heard[(size_t)i].name, "tcp");
        EXPECT_EQ(heard[(size_t)i].domain, "dom1");
        EXPECT_EQ(heard[(size_t)i].flags, 0x800u);
        // The origin is not left out: b hears its own change too and can recognise it by this
        // pointer.
        EXPECT_EQ(heard[(size_t)i].origin, &b);
    }

    reg.RemoveListener(&b);
    heard.clear();
    reg.SetLogFlags(nullptr, "dom2", 1, false, nullptr);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].listener, 1);
    EXPECT_EQ(heard[1].listener, 3);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Removing a listener that is no longer registered ends the process, so this runs in a child.
    EXPECT_DEATH(reg.RemoveListener(&b), "ASSERT: DebugLogFlags::RemoveListener");
}

TEST(LogFlagsRegistryGrowth, ManyEntriesAndListeners)
{
    DebugLogFlags reg;
    std::vector<TestLog> logs(70);
    std::vector<Change> heard;
    std::vector<Listener> listeners;
    // All listeners are built before their addresses are registered; the vector must not grow
    // after that, or the registry would hold stale pointers.
    listeners.reserve(40);
    for (int i = 0; i < 40; i++) listeners.emplace_back(&heard, i);
    for (size_t i = 0; i < logs.size(); i++) {
        std::string name = "log" + std::to_string(i % 3);
        reg.AddInstance(name.c_str(), nullptr, &logs[i]);  // the registry keeps its own copy of the name
    }
    for (auto& l : listeners) reg.AddListener(&l);
    heard.clear();
    reg.SetLogFlags("log1", nullptr, 0x4000, false, nullptr);
    for (size_t i = 0; i < logs.size(); i++) EXPECT_EQ(logs[i].logFlags, i % 3 == 1 ? 0x4000u : 0u) << i;
    ASSERT_EQ(heard.size(), 40u);
    for (int i = 0; i < 40; i++) EXPECT_EQ(heard[(size_t)i].listener, i);
    // Takes out the odd ids from the back, 39 down to 1, leaving gaps throughout the list. The 20
    // even ones must remain in their old order, so position i holds id 2 * i.
    for (int i = 39; i >= 0; i -= 2) reg.RemoveListener(&listeners[(size_t)i]);
    heard.clear();
    reg.SetLogFlags(nullptr, nullptr, 0, false, nullptr);
    ASSERT_EQ(heard.size(), 20u);
    for (int i = 0; i < 20; i++) EXPECT_EQ(heard[(size_t)i].listener, 2 * i);
}

}  // namespace
