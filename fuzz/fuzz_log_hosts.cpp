// The log's own hosts, over arbitrary bytes as a request's Host field and
// target ("HOST\0TARGET"): a name the client takes for one has the form
// "log" and 16 hexadecimal digits, a dot, then a run's host; the web server
// refuses a request only at a name below the run's host, and only for a
// target other than the log's path; and at every name the client takes
// for a log host of this run, nothing but the log's path is served; at the
// name the log's marked addresses are at, that path and below it alone;
// at the log's own port, whatever the name, a mark's form below that path
// alone.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

#include "client/client_plugin.h"
#include "client/start_code.h"
#include "network/client_ud_socket.h"
#include "network/tcp_socket.h"
#include "network/tls_socket.h"
#include "runtime/iomux.h"
#include "webserver/app_service_args.h"
#include "webserver/webserver.h"

namespace {

const char BELOW[] = "run0123456789abcdef01234567.localhost";
const char PATH[] = "/client/log";
const char MARKS[] = "127.0.0.1";

struct Server {
    Server()
    {
        iomux = IIoMux::Create(true, 0);
        char* argv[] = { (char*)"fuzz", (char*)"--http=10008", (char*)"--https=10009" };
        ParseAppServiceArgsInto(&args, 3, argv);
        tls = CreateTLSSocketProvider(&tcp);
        web = new Webserver(iomux, &tcp, tls, &local, &args);
        none = new Webserver(iomux, &tcp, tls, &local, &args);
        marks = new Webserver(iomux, &tcp, tls, &local, &args);
        web->SetLogHosts(BELOW, PATH);
        marks->SetLogMarkHost(MARKS, PATH);
        port = new Webserver(iomux, &tcp, tls, &local, &args);
        port->SetLogPortPath(PATH);
    }
    IIoMux* iomux;
    AppServiceArgs args;
    TCPSocketProvider tcp;
    ClientUDSocketProvider local;
    TLSSocketProvider* tls;
    Webserver* web;
    Webserver* none;   // no log hosts
    Webserver* marks;  // the log's marked addresses at MARKS
    Webserver* port;   // the log's marked addresses at a port of their own
};

// The name of a Host field: up to its port, an IPv6 literal whole.
std::string NameOf(const std::string& host)
{
    return host[0] == '[' ? host : host.substr(0, host.find(':'));
}

bool EndsBelow(const std::string& name, const std::string& below)
{
    return name.size() >= below.size() + 2 && name[name.size() - below.size() - 1] == '.' &&
           !strncasecmp(name.c_str() + name.size() - below.size(), below.c_str(), below.size());
}

bool IsLogPath(const char* target)
{
    const size_t n = strlen(PATH);
    return target && !strncmp(target, PATH, n) && (target[n] == 0 || target[n] == '?');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Server s;
    if (size > 4096) return 0;
    // Random bytes seldom spell a log host: a first byte of 1 or 2 puts
    // "log", 16 hexadecimal digits (of the next 8 bytes, in cases of the
    // byte after) and a dot in front, 1 this run's host too.
    std::string host;
    if (size >= 10 && (data[0] == 1 || data[0] == 2)) {
        static const char HEX[] = "0123456789abcdef";
        host = "log";
        for (size_t i = 1; i < 9; i++) host += std::string() + HEX[data[i] >> 4] + HEX[data[i] & 15];
        host += ".";
        if (data[0] == 1) host += BELOW;
        for (size_t i = 0; i < host.size(); i++)
            if (data[9] & (1u << (i % 8)) && i % 3 == 0) host[i] = (char)toupper((unsigned char)host[i]);
        data += 10;
        size -= 10;
    }
    const char* text = (const char*)data;
    const size_t hostLength = strnlen(text, size);
    host += std::string(text, hostLength);
    const std::string target = hostLength < size ? std::string(text + hostLength + 1, size - hostLength - 1) : "";
    const char* t = target.c_str();

    if (IsLogHostName(host.c_str())) {
        if (host.size() < 21 || strncasecmp(host.c_str(), "log", 3) || host[19] != '.') __builtin_trap();
        for (size_t i = 3; i < 19; i++)
            if (!isxdigit((unsigned char)host[i])) __builtin_trap();
        if (!StartCode::IsRunHost(host.substr(20))) __builtin_trap();
        // One of this run's: the web server serves the log alone there.
        if (!strcasecmp(NameOf(host).c_str() + 20, BELOW)) {
            for (const char* other : { t, "/", "/client/", "/client/logs", "/appproxy/ext/x/", "/client/log/" })
                if (!IsLogPath(other) && !s.web->IsRefusedAtLogHost(host.c_str(), other)) __builtin_trap();
            if (s.web->IsRefusedAtLogHost(host.c_str(), PATH)) __builtin_trap();
        }
    }

    const bool refused = s.web->IsRefusedAtLogHost(host.c_str(), t);
    if (refused && (!EndsBelow(NameOf(host), BELOW) || IsLogPath(t))) __builtin_trap();
    if (!refused && !host.empty() && EndsBelow(NameOf(host), BELOW) && !IsLogPath(t)) __builtin_trap();
    if (s.web->IsRefusedAtLogHost(host.c_str(), nullptr) != (!host.empty() && EndsBelow(NameOf(host), BELOW)))
        __builtin_trap();
    if (s.none->IsRefusedAtLogHost(host.c_str(), t)) __builtin_trap();
    // At the marks' name the log's path and what is below it alone; any
    // other name as without.
    const bool belowPath = !strncmp(t, PATH, strlen(PATH)) && t[strlen(PATH)] == '/';
    const bool atMarks = !host.empty() && !strcasecmp(NameOf(host).c_str(), MARKS);
    if (s.marks->IsRefusedAtLogHost(host.c_str(), t) != (atMarks && !IsLogPath(t) && !belowPath)) __builtin_trap();
    // At the log's own port: "/", 16 hexadecimal digits and "/", then at
    // most a query, below the path, alone.
    const std::string seen(t);  // as the server reads it: up to a NUL
    bool markForm = belowPath && seen.size() >= strlen(PATH) + 18 && seen[strlen(PATH) + 17] == '/' &&
                    (seen.size() == strlen(PATH) + 18 || seen[strlen(PATH) + 18] == '?');
    for (size_t i = strlen(PATH) + 1; markForm && i < strlen(PATH) + 17; i++)
        markForm = isxdigit((unsigned char)seen[i]) != 0;
    if (s.port->IsRefusedAtLogHost(host.c_str(), t, true) == markForm) __builtin_trap();
    if (s.port->IsRefusedAtLogHost(host.c_str(), t) != s.none->IsRefusedAtLogHost(host.c_str(), t)) __builtin_trap();
    return 0;
}
