// The URL handler's stream: 1,000,000 {"mt":"Url","url":"tel:..."} objects,
// one per line, written by a sender thread into a Unix-domain stream socket.
//  - ours: the UrlHandler listening on the socket on its event loop, each
//    object found by its braces, decoded with json_io, the address split and
//    the number filtered, and a counting launcher API at the end (tracing
//    off, as the client runs without trace flags);
//  - anchor: a blocking reader of the same socket (16 KiB reads, like our
//    receive buffer) parsing each object with RapidJSON's SAX Reader and
//    kParseStopWhenDoneFlag (one object per Parse, resumed after it), taking
//    "mt" and "url", and the same address filter and count.
// Figure: objects per second from the first connect to the last object.
//
//   scripts/bench bench_url_handler [--rounds N]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <rapidjson/reader.h>

#include "appservice/launcherapihandler.h"
#include "bench/bench_compare.h"
#include "client/url_handler.h"
#include "network/client_ud_socket.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "tests/client/recording_launcher.h"

namespace {

constexpr unsigned OBJECTS = 1000000;
constexpr size_t READ_SIZE = URL_HANDLER_BUFFER - 1;

std::string Payload()
{
    std::string out;
    out.reserve(OBJECTS * 48);
    char line[96];
    for (unsigned i = 0; i < OBJECTS; i++) {
        int n = snprintf(line, sizeof(line), "{\"mt\":\"Url\",\"url\":\"tel:+49 (7031) 730-%07u\"}\n", i);
        out.append(line, (size_t)n);
    }
    return out;
}

// Connects to path (retrying until the listener is there) and writes
// everything.
void Send(const std::string& path, const std::string& payload)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    while (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) usleep(1000);
    size_t done = 0;
    while (done < payload.size()) {
        ssize_t w = write(fd, payload.data() + done, std::min<size_t>(payload.size() - done, 65536));
        if (w <= 0) break;
        done += (size_t)w;
    }
    close(fd);
}

// The address filter both sides apply: cut, scheme, dialable number.
bool Dialable(const char* url, char* number)
{
    char copy[URL_HANDLER_MAX_URL + 1];
    size_t n = strnlen(url, URL_HANDLER_MAX_URL);
    memcpy(copy, url, n);
    copy[n] = 0;
    char* colon = strchr(copy, ':');
    if (!colon) return false;
    *colon = 0;
    if (!UrlSchemeIs(copy, "tel") && !UrlSchemeIs(copy, "phone") && !UrlSchemeIs(copy, "callto")) return false;
    UrlPhoneNumber(colon + 1, number, URL_HANDLER_MAX_URL + 1);
    return *number != 0;
}

class CountingLauncher : public NullLauncher {
public:
    unsigned count = 0;
    size_t digits = 0;
    UrlHandler* handler = nullptr;
    IIoMux* iomux = nullptr;
    void StartCall(const char*, const char* num, const char*, int) override
    {
        digits += strlen(num);
        if (++count == OBJECTS) {
            handler->Shutdown();
            iomux->OnShutdown();
        }
    }
};

double Ours(const std::string& dir, const std::string& payload)
{
    std::string path = dir + "/ours.sock";
    IIoMux* iomux = IIoMux::Create(true, 0);
    ClientUDSocketProvider* provider = CreateClientUDSocketProvider();
    CountingLauncher launcher;
    UrlHandler* handler = new UrlHandler(iomux, provider, path.c_str());
    handler->logFlags = 0;
    handler->SetLauncherApi(&launcher);
    launcher.handler = handler;
    launcher.iomux = iomux;
    double start = BenchNow();
    std::thread sender([&] { Send(path, payload); });
    iomux->Run();
    double seconds = BenchNow() - start;
    sender.join();
    unsigned count = launcher.count;
    delete handler;
    delete provider;
    delete iomux;
    if (count != OBJECTS) return BenchFail("ours handled " + std::to_string(count) + " objects");
    return OBJECTS / seconds;
}

// RapidJSON's SAX handler: "mt" and "url" of the top-level object.
struct Fields : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Fields> {
    int depth = 0;
    enum { NONE, MT, URL } key = NONE;
    std::string mt, url;
    bool StartObject()
    {
        depth++;
        return true;
    }
    bool EndObject(rapidjson::SizeType)
    {
        depth--;
        return true;
    }
    bool StartArray()
    {
        depth++;
        return true;
    }
    bool EndArray(rapidjson::SizeType)
    {
        depth--;
        return true;
    }
    bool Key(const char* s, rapidjson::SizeType n, bool)
    {
        key = depth != 1 ? NONE : (n == 2 && !memcmp(s, "mt", 2)) ? MT : (n == 3 && !memcmp(s, "url", 3)) ? URL : NONE;
        return true;
    }
    bool String(const char* s, rapidjson::SizeType n, bool)
    {
        if (depth == 1 && key == MT) mt.assign(s, n);
        else if (depth == 1 && key == URL) url.assign(s, n);
        key = NONE;
        return true;
    }
    bool Default()
    {
        key = NONE;
        return true;
    }
};

double Anchor(const std::string& dir, const std::string& payload)
{
    std::string path = dir + "/anchor.sock";
    unlink(path.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (bind(listener, (sockaddr*)&a, sizeof(a)) != 0 || listen(listener, 1) != 0) return BenchFail("anchor bind");
    double start = BenchNow();
    std::thread sender([&] { Send(path, payload); });
    int fd = accept(listener, nullptr, nullptr);
    std::string buffer;
    buffer.reserve(2 * READ_SIZE + 1);
    char chunk[READ_SIZE];
    unsigned count = 0;
    size_t digits = 0;
    char number[URL_HANDLER_MAX_URL + 1];
    rapidjson::Reader reader;
    Fields fields;
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0) break;
        buffer.append(chunk, (size_t)n);
        size_t at = 0;
        for (;;) {
            // Whitespace between objects; the reader would skip it too, but
            // an empty rest must not count as an incomplete object.
            while (at < buffer.size() && (buffer[at] == '\n' || buffer[at] == ' ')) at++;
            if (at == buffer.size()) break;
            rapidjson::StringStream in(buffer.c_str() + at);
            fields.depth = 0;
            fields.mt.clear();
            fields.url.clear();
            rapidjson::ParseResult r = reader.Parse<rapidjson::kParseStopWhenDoneFlag>(in, fields);
            if (!r) {
                // Incomplete at the end of what was read: wait for more.
                if (at + in.Tell() >= buffer.size()) break;
                at += in.Tell() + 1;
                continue;
            }
            at += in.Tell();
            if (fields.mt == "Url" && !fields.url.empty() && Dialable(fields.url.c_str(), number)) {
                digits += strlen(number);
                count++;
            }
        }
        buffer.erase(0, at);
    }
    double seconds = BenchNow() - start;
    sender.join();
    close(fd);
    close(listener);
    unlink(path.c_str());
    if (count != OBJECTS) return BenchFail("anchor handled " + std::to_string(count) + " objects");
    (void)digits;
    return OBJECTS / seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_url_handler", argc, argv);
    debug->logging = false;
    char dir[] = "/tmp/ordalis-bench-url-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string payload = Payload();
    bench.Note("1,000,000 \"Url\" objects with a tel address, one per line, " + std::to_string(payload.size()) +
               " bytes over a Unix-domain socket");
    bench.Compare("URL objects", "objects/s", BENCH_HIGHER_IS_BETTER, [&] { return Ours(dir, payload); },
                  { { "RapidJSON Reader StopWhenDone", [&] { return Anchor(dir, payload); }, 1.0 } });
    rmdir(dir);
    return bench.Finish();
}
