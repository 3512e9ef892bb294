// A registration that cannot come up says why: the built program, in a
// network namespace of its own (so that a name lookup reaches no server),
// set up for the scripted PBX on loopback. Each row lets several tries
// fail and expects the cause once on the terminal and once in trace.txt,
// not once per try; when the cause changes, or the registration comes up
// or goes down, that is said once as well. Where the server is not the
// PBX, openssl's s_server stands at the address with the row's certificate
// (one no authority vouches for, or one for another name), or a listener
// takes the connection and says nothing; the PBX may also answer every
// "Register" with an error of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/pbx_registration.h"
#include "tests/media/netns.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

namespace {

using wstest::CountOf;
using wstest::ReadAll;

const char* const PROGRAM = testpaths::Built("/ordalis");
const char* const PBX = testpaths::Source("/tests/signaling/fake_pbx.py");
const char USER[] = "ann";
const char PBX_PASSWORD[] = "pbx password";
const char PBX_PORT[] = "10130";
// Each try of the client is one such line in the trace (signaling log on).
const char TRY_CLOSED[] = "SignalingClient::AppWebsocketClientClosed";
// Tries that must pass after a cause was said before it is counted.
constexpr int MORE_TRIES = 3;
constexpr int WAIT_MS = 90000;

// The refusal says where the password is kept: the row's own folder.
const std::string REFUSED = std::string("ordalis: the PBX refused the login of ") + USER + ": wrong password" +
                            " (the password is SignalingServicePwd in {dir}/config.json, read at the start)";
const std::string NO_PBX =
    std::string("ordalis: the PBX at 127.0.0.1:") + PBX_PORT + " cannot be reached: the connection was refused or failed";
const std::string NO_NAME =
    std::string("ordalis: the PBX at pbx.invalid:") + PBX_PORT + " cannot be reached: the name does not resolve";
const char UP[] = "ordalis: registered with the PBX";
const char DOWN[] = "ordalis: not registered with the PBX";
const std::string AT = std::string("ordalis: the PBX at 127.0.0.1:") + PBX_PORT + " cannot be reached: ";
const std::string SILENT = AT + "the connection opened and nothing answered";
const std::string UNTRUSTED =
    AT + "the TLS handshake failed: no authority trusted here vouches for the server's certificate (a server with a "
         "certificate of its own is trusted once its authority is in this machine's trust store, or in the file "
         "SSL_CERT_FILE names: the README's \"Trusting certificates\" says how)";
const std::string OTHER_NAME =
    AT + "the TLS handshake failed: the server's certificate is made out for another name or address";
// A certificate the trusted authority made out for the address, out of its
// time: said apart from one no authority vouches for.
const std::string NOT_VALID_NOW = AT + "the TLS handshake failed: the server's certificate has expired or is not valid yet";
const std::string NOT_TLS = AT + "the server does not speak TLS there (is it ws:// rather than wss://, or another port?)";
// A refused registration says where the device's name is set.
std::string RegistrationRefused(const std::string& reason)
{
    return std::string("ordalis: the PBX refused the registration of ") + USER + ": " + reason +
           " (the device is SignalingServiceHw in {dir}/config.json, read at the start)";
}
// A registration that is not tried names the setting that keeps it.
const char WHERE[] = " (in {dir}/config.json, read at the start)";
std::string NotTried(const std::string& key)
{
    return "ordalis: no registration is tried: " + key +
           " is not set; a registration needs SignalingServiceUrl, SignalingServiceApp, SignalingServiceUsr, "
           "SignalingServicePwd and SignalingServiceDomain" + WHERE;
}
// Logged in without a device: nothing is registered, and that is said.
// there: what the file holds instead, or "".
std::string NoDevice(const std::string& there = "")
{
    return "ordalis: the program logs in to the PBX but registers no device: SignalingServiceHw is not set; a "
           "registration needs SignalingServiceHw, "
           "the device the PBX puts calls through to, beside SignalingServiceUrl, SignalingServiceApp, "
           "SignalingServiceUsr, SignalingServicePwd and SignalingServiceDomain (in {dir}/config.json, read at the "
           "start" + there + ")";
}
const char HW_A_NUMBER[] = "ordalis: {dir}/config.json: \"SignalingServiceHw\" in \"localStorage\" should be a "
                           "string, not a number; the file is kept as it is until it is mended";
std::string NoWebsocket(const std::string& url)
{
    return "ordalis: no registration is tried: SignalingServiceUrl \"" + url +
           "\" is not a ws:// or wss:// address of the PBX (such as wss://pbx.example.com/pbx)" + WHERE;
}
const char NO_LICENSE[] = "no license left for this device";
const char NO_SUCH_USER[] = "no such user";
const std::string REGISTRATION_REFUSED = RegistrationRefused(NO_LICENSE);
const std::string NO_SUCH_DEVICE = RegistrationRefused(NO_SUCH_USER);

// One thing that happens in a row, in order.
enum class Step {
    PbxWrongPassword,  // the PBX starts, knowing another password than the program's
    PbxStarts,         // the PBX starts with the program's password
    PbxKilled,         // the PBX dies as a crash leaves it
    PbxRefusesRegistration,  // the PBX starts and answers every "Register" with the error in line
    Silent,            // a listener takes the connection and never answers
    UntrustedTls,      // s_server with a self-signed certificate
    OtherNameTls,      // s_server with a certificate an anchor vouches for, made out for another name
    ExpiredTls,        // s_server with a certificate an anchor vouches for, for the address, expired
    NotYetValidTls,    // the same, valid only from next year on
    Said,              // the line is said, then stays said once over the row's more tries
};

struct Action {
    Step step;
    std::string line;  // for Said; the PBX's error for PbxRefusesRegistration
};

struct Row {
    const char* name;
    const char* host;  // of the PBX address the program is set up with
    std::vector<Action> actions;
    const char* scheme = "ws";
    // Tries that must pass after a cause was said (a silent server holds
    // each try for a minute).
    int moreTries = MORE_TRIES;
    // The setting left out of config.json, and the PBX address written
    // there instead of the row's own.
    const char* missingKey = nullptr;
    const char* url = nullptr;
    // A setting written as blanks.
    const char* blankKey = nullptr;
    // A setting written as a number (200) rather than a string.
    const char* numberKey = nullptr;
};

struct Run {
    std::string dir, out, trace, pbxLog;
    pid_t program = -1, pbx = -1;
    ~Run()
    {
        wstest::Stop(program);
        wstest::Stop(pbx, SIGKILL);
        if (pbxIn >= 0) close(pbxIn);
    }

    int pbxIn = -1;  // the PBX's commands; it ends when this closes
    int pbxStarts = 0;
    bool StartPbx(const char* password)
    {
        // A log of its own for each start: its READY is this start's.
        pbxLog = dir + "/pbx" + std::to_string(++pbxStarts) + ".log";
        int fd = open(pbxLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int toPbx[2];
        if (pipe(toPbx) != 0 || fcntl(toPbx[1], F_SETFD, FD_CLOEXEC) != 0) return false;
        pbx = wstest::Spawn({ "sh", "-c",
                              "exec " + std::string(wstest::Python()) + " " + PBX + " '" + password +
                                  "' ordalis-app-session-key1: --port " + PBX_PORT + " <&" +
                                  std::to_string(toPbx[0]) },
                            fd, fd);
        close(fd);
        close(toPbx[0]);
        pbxIn = toPbx[1];
        return pbx > 0 && wstest::WaitForText(pbxLog, "READY", pbx, 30000);
    }
    // Dies as a crash leaves it: no close frame.
    void KillPbx()
    {
        wstest::Stop(pbx, SIGKILL);
        pbx = -1;
        close(pbxIn);
        pbxIn = -1;
    }
    // A try is a connection that closed, or (while the PBX refuses the
    // registration on a connection that stays) a "Register" it got.
    bool triesAreRegisters = false;
    int Tries() const
    {
        if (triesAreRegisters) return CountOf(ReadAll(pbxLog), "\"mt\":\"Register\"");
        return CountOf(ReadAll(trace), TRY_CLOSED);
    }
    int moreTries = MORE_TRIES;

    // A server at the PBX's address that is not the PBX: s_server with a
    // certificate, or a listener that never answers.
    bool StartServer(Step kind)
    {
        pbxLog = dir + "/server.log";
        std::string cmd;
        if (kind == Step::Silent)
            cmd = "exec " + std::string(wstest::Python()) +
                  " -c 'import socket, time\ns = socket.socket()\ns.setsockopt(socket.SOL_SOCKET, "
                  "socket.SO_REUSEADDR, 1)\ns.bind((\"127.0.0.1\", " +
                  PBX_PORT + "))\ns.listen(8)\nprint(\"READY\", flush=True)\nheld = []\nwhile True:\n    "
                             "held.append(s.accept()[0])'";
        else {
            const std::string name = kind == Step::UntrustedTls ? "self"
                                     : kind == Step::ExpiredTls  ? "expired"
                                     : kind == Step::NotYetValidTls ? "future"
                                                                    : "other";
            cmd = "exec openssl s_server -quiet -accept 127.0.0.1:" + std::string(PBX_PORT) + " -cert " + dir + "/" +
                  name + ".pem -key " + dir + "/" + name + ".key";
        }
        int fd = open(pbxLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        pbx = wstest::Spawn({ "sh", "-c", cmd }, fd, fd);
        close(fd);
        if (pbx <= 0) return false;
        if (kind == Step::Silent) return wstest::WaitForText(pbxLog, "READY", pbx, 30000);
        // s_server says nothing when it listens: the port answers.
        return wstest::WaitForPort(uint16_t(atoi(PBX_PORT)), 30000);
    }

    // The line on the terminal and in the trace, and still once there after
    // MORE_TRIES more tries; "" when so.
    std::string Said(const std::string& line, int expected)
    {
        // Said as often as expected by now (an earlier time does not count).
        for (int waited = 0; CountOf(ReadAll(out), line + "\n") < expected; waited += 50) {
            if (waited > WAIT_MS) return "not said: " + line;
            if (waitpid(program, nullptr, WNOHANG) == program) return "the program ended";
            usleep(50000);
        }
        // Once registered, no try follows: the count is taken at once.
        int until = line == UP ? 0 : Tries() + moreTries;
        for (int waited = 0; Tries() < until; waited += 50) {
            if (waited > WAIT_MS) return "no more tries after: " + line;
            if (waitpid(program, nullptr, WNOHANG) == program) return "the program ended";
            usleep(50000);
        }
        // The trace takes the line on the loop's next turn.
        for (int waited = 0; CountOf(ReadAll(trace), line + "\n") < expected && waited < 10000; waited += 50)
            usleep(50000);
        std::string where[] = { out, trace };
        for (const std::string& file : where) {
            int n = CountOf(ReadAll(file), line + "\n");
            if (n != expected)
                return "in " + file + " " + std::to_string(n) + " times, not " + std::to_string(expected) + ": " + line;
        }
        return "";
    }
};

// The certificates of the TLS rows, made with openssl in dir: an authority
// (ca.pem, which the program trusts), "other" made out by it for another
// name than the address, "self" signed by itself for the address; and, made
// out by the authority for the address with python3's cryptography (openssl
// 3.0's tools set no start date in the past), "expired" (2020 to 2021) and
// "future" (from next year on).
bool MakeCertificates(const std::string& dir)
{
    int status = -1;
    wstest::Shell("cd '" + dir +
                      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "
                      "'/CN=Row Authority' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign "
                      ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout other.key -out other.csr -subj "
                      "'/CN=pbx.other.example' >/dev/null 2>&1 && printf 'subjectAltName=DNS:pbx.other.example\n' > "
                      "other.ext && openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
                      "other.pem -days 2 -extfile other.ext >/dev/null 2>&1 && openssl req -x509 -newkey rsa:2048 "
                      "-nodes -keyout self.key -out self.pem -days 2 -subj '/CN=127.0.0.1' -addext "
                      "subjectAltName=IP:127.0.0.1 >/dev/null 2>&1",
                  &status);
    if (status != 0) return false;
    wstest::Shell("cd '" + dir + "' && " + std::string(wstest::Python()) +
                      " -c '\n"
                      "import datetime, ipaddress\n"
                      "from cryptography import x509\n"
                      "from cryptography.x509.oid import NameOID\n"
                      "from cryptography.hazmat.primitives import hashes, serialization\n"
                      "from cryptography.hazmat.primitives.asymmetric import rsa\n"
                      "ca = x509.load_pem_x509_certificate(open(\"ca.pem\", \"rb\").read())\n"
                      "ca_key = serialization.load_pem_private_key(open(\"ca.key\", \"rb\").read(), None)\n"
                      "now = datetime.datetime.now(datetime.timezone.utc)\n"
                      "for name, start, end in ((\"expired\", datetime.datetime(2020, 1, 1), datetime.datetime(2021, 1, 1)),\n"
                      "                         (\"future\", now + datetime.timedelta(days=365), now + datetime.timedelta(days=730))):\n"
                      "    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)\n"
                      "    cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, \"127.0.0.1\")]))\n"
                      "            .issuer_name(ca.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())\n"
                      "            .not_valid_before(start).not_valid_after(end)\n"
                      "            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(\"127.0.0.1\"))]), False)\n"
                      "            .sign(ca_key, hashes.SHA256()))\n"
                      "    open(name + \".pem\", \"wb\").write(cert.public_bytes(serialization.Encoding.PEM))\n"
                      "    open(name + \".key\", \"wb\").write(key.private_bytes(serialization.Encoding.PEM,\n"
                      "        serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption()))\n"
                      "' >/dev/null 2>&1",
                  &status);
    return status == 0;
}

std::string RunRow(const Row& row, const std::string& dir)
{
    Run r;
    r.dir = dir;
    r.out = dir + "/out.log";
    r.trace = dir + "/trace.txt";
    r.moreTries = row.moreTries;
    std::string url = row.url ? row.url : std::string(row.scheme) + "://" + row.host + ":" + PBX_PORT + "/pbx";
    if (!WritePbxRegistration(dir, USER, url, PBX_PASSWORD)) return "cannot write config.json";
    if (row.missingKey) {
        int status = -1;
        wstest::Shell("jq 'del(.localStorage." + std::string(row.missingKey) + ")' " + dir + "/config.json > " + dir +
                          "/left.json && mv " + dir + "/left.json " + dir + "/config.json",
                      &status);
        if (status != 0) return "cannot take the setting out of config.json";
    }
    for (const auto& change : { std::make_pair(row.blankKey, "\"   \""), std::make_pair(row.numberKey, "200") }) {
        if (!change.first) continue;
        int status = -1;
        wstest::Shell("jq '.localStorage." + std::string(change.first) + " = " + change.second + "' " + dir +
                          "/config.json > " + dir + "/left.json && mv " + dir + "/left.json " + dir + "/config.json",
                      &status);
        if (status != 0) return "cannot change the setting in config.json";
    }
    if (!strcmp(row.scheme, "wss") && !MakeCertificates(dir)) return "openssl cannot make the certificates";
    // The row's lines name its own folder.
    auto line = [&](std::string text) {
        for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
            text.replace(at, 5, dir);
        return text;
    };
    auto diagnosis = [&]() {
        return "\n--- terminal:\n" + ReadAll(r.out) + "\n--- PBX:\n" + wstest::Shell("cat " + dir + "/pbx*.log " + dir + "/server.log 2>/dev/null");
    };
    size_t at = 0;
    // The server lines of the row before the program starts come first.
    for (; at < row.actions.size() && row.actions[at].step != Step::Said; at++) {
        Step step = row.actions[at].step;
        if (step == Step::Silent || step == Step::UntrustedTls || step == Step::OtherNameTls ||
            step == Step::ExpiredTls || step == Step::NotYetValidTls) {
            if (!r.StartServer(step)) return "the server did not start" + diagnosis();
            continue;
        }
        const char* password = step == Step::PbxWrongPassword ? "another password" : PBX_PASSWORD;
        if (!r.StartPbx(password)) return "the PBX did not start" + diagnosis();
        if (step == Step::PbxRefusesRegistration) {
            std::string refuse = "{\"cmd\":\"register_err\",\"count\":1000,\"err\":\"" + row.actions[at].line + "\"}\n";
            if (write(r.pbxIn, refuse.data(), refuse.size()) != ssize_t(refuse.size())) return "cannot command the PBX";
            r.triesAreRegisters = true;
        }
    }
    int fd = open(r.out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Only the signaling log is on: the person's lines go to the terminal
    // all the same, and each try leaves its line in the trace.
    // The authority of the TLS rows is the one the program trusts.
    r.program = wstest::Spawn({ "env", "ORDALIS_SERVICE_PASSWORD=a-trouble-password-for-tests", "HOME=" + dir,
                                "SSL_CERT_FILE=" + dir + "/ca.pem", PROGRAM, "--documents=" + dir, "--http=10108", "--https=10109",
                                "--log-flags=800000000" },
                              fd, fd);
    close(fd);
    // How often each line has been expected so far.
    std::vector<std::pair<std::string, int>> counts;
    for (; at < row.actions.size(); at++) {
        const Action& a = row.actions[at];
        if (a.step == Step::PbxStarts || a.step == Step::PbxWrongPassword) {
            if (!r.StartPbx(a.step == Step::PbxStarts ? PBX_PASSWORD : "another password"))
                return "the PBX did not start" + diagnosis();
            continue;
        }
        if (a.step == Step::PbxKilled) {
            r.KillPbx();
            continue;
        }
        const std::string said = line(a.line);
        int expected = 1;
        for (auto& c : counts)
            if (c.first == said) expected = ++c.second;
        if (expected == 1) counts.push_back({ said, 1 });
        std::string failed = r.Said(said, expected);
        if (!failed.empty()) return failed + diagnosis();
    }
    // No other cause was said than the row's.
    for (const std::string& cause :
         { REFUSED, NO_PBX, NO_NAME, SILENT, UNTRUSTED, OTHER_NAME, NOT_VALID_NOW, NOT_TLS, REGISTRATION_REFUSED,
           NO_SUCH_DEVICE }) {
        const std::string other = line(cause);
        bool expected = false;
        for (auto& c : counts) expected = expected || c.first == other;
        if (!expected && ReadAll(r.out).find(other) != std::string::npos) return "said too: " + other + diagnosis();
    }
    return "";
}

const Row ROWS[] = {
    { "wrong password", "127.0.0.1", { { Step::PbxWrongPassword, "" }, { Step::Said, REFUSED } } },
    { "nothing listens at the address", "127.0.0.1", { { Step::Said, NO_PBX } } },
    { "the name does not resolve", "pbx.invalid", { { Step::Said, NO_NAME } } },
    { "the PBX comes up later", "127.0.0.1", { { Step::Said, NO_PBX }, { Step::PbxStarts, "" }, { Step::Said, UP } } },
    { "the PBX goes away and comes back",
      "127.0.0.1",
      { { Step::PbxStarts, "" },
        { Step::Said, UP },
        { Step::PbxKilled, "" },
        { Step::Said, DOWN },
        { Step::Said, NO_PBX },
        { Step::PbxStarts, "" },
        { Step::Said, UP } } },
    { "the cause changes: no PBX, then one refusing the login, then none again",
      "127.0.0.1",
      { { Step::Said, NO_PBX },
        { Step::PbxWrongPassword, "" },
        { Step::Said, REFUSED },
        { Step::PbxKilled, "" },
        { Step::Said, NO_PBX } } },
    { "the connection opens and nothing answers", "127.0.0.1", { { Step::Silent, "" }, { Step::Said, SILENT } }, "ws", 1 },
    { "a certificate no authority vouches for",
      "127.0.0.1",
      { { Step::UntrustedTls, "" }, { Step::Said, UNTRUSTED } },
      "wss" },
    { "a certificate for another name", "127.0.0.1", { { Step::OtherNameTls, "" }, { Step::Said, OTHER_NAME } }, "wss" },
    { "an expired certificate", "127.0.0.1", { { Step::ExpiredTls, "" }, { Step::Said, NOT_VALID_NOW } }, "wss" },
    { "a certificate not valid yet", "127.0.0.1", { { Step::NotYetValidTls, "" }, { Step::Said, NOT_VALID_NOW } }, "wss" },
    { "wss to a server that speaks no TLS", "127.0.0.1", { { Step::PbxStarts, "" }, { Step::Said, NOT_TLS } }, "wss" },
    { "the PBX refuses the registration",
      "127.0.0.1",
      { { Step::PbxRefusesRegistration, NO_LICENSE }, { Step::Said, DOWN }, { Step::Said, REGISTRATION_REFUSED } } },
    // Set up in part, or with an address that is no websocket's: nothing is
    // tried, and the setting is named once.
    { "SignalingServiceUrl missing", "127.0.0.1", { { Step::Said, NotTried("SignalingServiceUrl") } }, "ws", 0,
      "SignalingServiceUrl" },
    { "SignalingServiceApp missing", "127.0.0.1", { { Step::Said, NotTried("SignalingServiceApp") } }, "ws", 0,
      "SignalingServiceApp" },
    { "SignalingServiceUsr missing", "127.0.0.1", { { Step::Said, NotTried("SignalingServiceUsr") } }, "ws", 0,
      "SignalingServiceUsr" },
    { "SignalingServicePwd missing", "127.0.0.1", { { Step::Said, NotTried("SignalingServicePwd") } }, "ws", 0,
      "SignalingServicePwd" },
    { "SignalingServiceDomain missing", "127.0.0.1", { { Step::Said, NotTried("SignalingServiceDomain") } }, "ws", 0,
      "SignalingServiceDomain" },
    { "an address without a scheme", "127.0.0.1", { { Step::Said, NoWebsocket("pbx.example") } }, "ws", 0, nullptr,
      "pbx.example" },
    { "an address and port without a scheme", "127.0.0.1", { { Step::Said, NoWebsocket("127.0.0.1:10130") } }, "ws",
      0, nullptr, "127.0.0.1:10130" },
    { "an http address", "127.0.0.1", { { Step::Said, NoWebsocket("http://127.0.0.1:10130/pbx") } }, "ws", 0, nullptr,
      "http://127.0.0.1:10130/pbx" },
    // Blanks are no setting, and an address whose host is blank or only a
    // user part names no PBX.
    { "SignalingServiceApp of blanks", "127.0.0.1", { { Step::Said, NotTried("SignalingServiceApp") } }, "ws", 0,
      nullptr, nullptr, "SignalingServiceApp" },
    { "SignalingServiceDomain of blanks", "127.0.0.1", { { Step::Said, NotTried("SignalingServiceDomain") } }, "ws", 0,
      nullptr, nullptr, "SignalingServiceDomain" },
    { "a blank before the host", "127.0.0.1", { { Step::Said, NoWebsocket("ws:// 127.0.0.1:10130/pbx") } }, "ws", 0,
      nullptr, "ws:// 127.0.0.1:10130/pbx" },
    { "an empty user part and no host", "127.0.0.1", { { Step::Said, NoWebsocket("ws://@/pbx") } }, "ws", 0, nullptr,
      "ws://@/pbx" },
    { "a port and no host", "127.0.0.1", { { Step::Said, NoWebsocket("ws://:10130/pbx") } }, "ws", 0, nullptr,
      "ws://:10130/pbx" },
    // Logged in, and no device to register: said once, as the others are.
    { "SignalingServiceHw missing", "127.0.0.1", { { Step::PbxStarts, "" }, { Step::Said, NoDevice() } }, "ws", 0,
      "SignalingServiceHw" },
    { "SignalingServiceHw of blanks", "127.0.0.1", { { Step::PbxStarts, "" }, { Step::Said, NoDevice() } }, "ws", 0,
      nullptr, nullptr, "SignalingServiceHw" },
    { "SignalingServiceHw a number",
      "127.0.0.1",
      { { Step::PbxStarts, "" },
        { Step::Said, HW_A_NUMBER },
        { Step::Said, NoDevice("; SignalingServiceHw is there, but as a number, not a string") } },
      "ws",
      0,
      nullptr,
      nullptr,
      nullptr,
      "SignalingServiceHw" },
    { "the PBX knows no such device",
      "127.0.0.1",
      { { Step::PbxRefusesRegistration, NO_SUCH_USER }, { Step::Said, DOWN }, { Step::Said, NO_SUCH_DEVICE } } },
};

// The row's name in the test's name and messages.
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

class RegistrationTrouble : public ::testing::TestWithParam<Row> {};

TEST_P(RegistrationTrouble, SaidOnceEachAndAgainWhenItChanges)
{
    const Row& row = GetParam();
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    if (wstest::Shell(std::string(wstest::Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') ==
        std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    char dir[] = "/tmp/ordalis-trouble-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string result = netns::run("true", [&]() { return RunRow(row, dir); });
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "") << row.name;
    if (result.empty()) wstest::Shell(std::string("rm -rf '") + dir + "'");
}

INSTANTIATE_TEST_SUITE_P(Causes, RegistrationTrouble, ::testing::ValuesIn(ROWS));

// The start page goes on to the PBX "--server=" names (and those chosen on
// it before) through the app proxy, before any registration is set up. A
// name that does not resolve is said on the terminal in the registration's
// words, once however often the page tries; before, the page alone said the
// server cannot be reached. With two such names the page's tries take turns:
// each is still said once, not at every turn.
TEST(RegistrationTroubleBeforeTheRegistration, ANameTheStartPageCannotResolveIsSaidOnce)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    const std::vector<std::vector<std::string>> rows = { { "pbx.invalid", "pbx.invalid", "pbx.invalid" },
                                                         { "pbx.invalid", "old.invalid", "pbx.invalid", "old.invalid" } };
    for (const auto& probes : rows) {
        SCOPED_TRACE(probes[1]);
        char dir[] = "/tmp/ordalis-trouble-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        const std::string out = std::string(dir) + "/out.log", trace = std::string(dir) + "/trace.txt";
        // The other name was chosen on the start page in an earlier run.
        wstest::Shell(std::string("printf '{\"localStorage\": {\"AppProxyServers\": \"old.invalid\"}}\\n' > '") + dir +
                      "/config.json'");
        const char FAILED[] = "Appproxy host name couldn't be resolved (";
        std::string result = netns::run("true", [&]() -> std::string {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            // The app proxy's log is on, so that its tries can be counted.
            pid_t program = wstest::Spawn({ "env", "ORDALIS_SERVICE_PASSWORD=a-trouble-password-for-tests",
                                            std::string("HOME=") + dir, PROGRAM, std::string("--documents=") + dir,
                                            "--http=10108", "--https=10109", "--server=pbx.invalid",
                                            "--log-flags=80000000" },
                                          fd, fd);
            close(fd);
            if (!wstest::WaitForText(out, "ordalis: open http", program, WAIT_MS)) return "the program did not start";
            // What the start page's probe fetches, again and again.
            for (const std::string& host : probes)
                wstest::Shell("curl -s -o /dev/null --max-time 60 http://127.0.0.1:10108/appproxy/ext/" + host +
                              "/PBX0/APPCLIENT/appclient.htm");
            std::string why;
            for (int waited = 0; CountOf(ReadAll(trace), FAILED) < (int)probes.size() && why.empty(); waited += 50) {
                if (waited > WAIT_MS)
                    why = "the app proxy tried " + std::to_string(CountOf(ReadAll(trace), FAILED)) + " times";
                usleep(50000);
            }
            for (const std::string& host : { probes[0], probes[1] }) {
                const std::string said =
                    "ordalis: the PBX at " + host + ":443 cannot be reached: the name does not resolve\n";
                if (why.empty() && !wstest::WaitForText(out, said, program, WAIT_MS)) why = "not said: " + said;
                if (why.empty() && CountOf(ReadAll(out), said) != 1)
                    why = "said " + std::to_string(CountOf(ReadAll(out), said)) + " times: " + said;
            }
            wstest::Stop(program);
            return why.empty() ? why : why + "\n--- terminal:\n" + ReadAll(out);
        });
        if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
        EXPECT_EQ(result, "");
        if (result.empty()) wstest::Shell(std::string("rm -rf '") + dir + "'");
    }
}

}  // namespace
