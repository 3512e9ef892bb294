// Real HTTP peers for the HTTP client tests, each started once per test
// program on loopback ports in a temporary folder of its own and stopped at
// exit: nginx (static files, chunked bodies, redirects, error statuses, WebDAV
// PUT, HTTPS with the test PKI), python3's http.server (HTTP/1.0, bodies that
// end with the connection), apache2 (Basic and Digest), tinyproxy (a CONNECT
// proxy with Basic authentication), a python3 Digest server for MD5-sess
// (apache2 has no MD5-sess) and a scripted python3 peer for framing the real
// servers never send.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/network/socket_test_helpers.h"
#include "tests/network/tls_test_support.h"
#include "tests/nginx_launcher.h"

namespace httptest {

inline void Write(const std::string& path, const std::string& data)
{
    tlstest::WriteFile(path, data);
}

// Makes repeatable text: the same length and seed give the same bytes on each run, so a test can
// compare a body with the string that was written to disk. The result holds only lowercase
// letters, which keeps line ends and markup out of the served files.
inline std::string Pattern(size_t length, unsigned seed)
{
    std::string s(length, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; i++) {
        // The unsigned product wraps at 32 bits by design. The letter is taken from bit 16 upwards
        // because the low bits of such a generator repeat after very few steps.
        x = x * 1103515245u + 12345u;
        s[i] = char('a' + (x >> 16) % 26);
    }
    return s;
}

// A child process started through "exec", stopped when the object goes.
struct Server {
    // Members are destroyed after the destructor body has run, so the folder is still there while
    // the process is being stopped.
    tlstest::TempDir dir;
    // Stays -1 when a constructor returns early, and in Nginx, whose process belongs to its
    // launcher. The destructor passes it on regardless, so StopProcess must accept -1.
    pid_t pid = -1;
    // False until the server has been seen to answer. Tests look at this before using a port, and
    // why then holds the reason to print.
    bool ok = false;
    std::string why;

    // Apache and tinyproxy are configured to run as nobody when started by root, and they still
    // have to create logs and other files in here.
    Server() { chmod(dir.path.c_str(), 0777); }
    ~Server() { StopProcess(pid); }
    std::string File(const std::string& name) const { return dir.File(name); }
    // Runs command through a shell and waits until port accepts connections. With exec the server
    // takes the place of the shell, so pid is the server itself and stopping it leaves no orphan
    // behind. The command is not quoted, so its arguments are split at spaces.
    bool Start(const std::string& command, uint16_t port)
    {
        pid = Spawn("exec " + command + " >" + File("stdout.log") + " 2>&1");
        ok = pid > 0 && WaitForTcp(port, false, 30000, pid);
        // Whatever the server printed before giving up is the best hint, so its captured output
        // goes into the reason.
        if (!ok) why = command + " did not come up: " + ReadFile(File("stdout.log"));
        return ok;
    }
};

// Opening an IPv6 socket can succeed on a host whose loopback has no ::1, so the address is bound
// as well. Nginx adds its [::1] listener only when this returns true, since a listen address that
// cannot be bound would keep it from starting.
inline bool Ipv6LoopbackWorks()
{
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) return false;
    // Zeroing leaves the port at 0, which lets the system pick one, so the probe cannot collide
    // with a port in use.
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(s, (sockaddr*)&a, sizeof(a)) == 0;
    close(s);
    return ok;
}

// Uses the folder, ok and why of Server but not its Start: the launcher runs the process. small
// and medium are both the contents written to disk and the bodies tests expect back.
struct Nginx : Server {
    NginxLauncher launcher;
    uint16_t port = 0;
    uint16_t tlsPort = 0;
    bool ipv6 = false;
    std::string small = "hello, world\n";
    std::string medium = Pattern(200000, 1);

    Nginx()
    {
        if (!HaveProgram("nginx")) {
            why = MissingProgram("nginx");
            return;
        }
        // Checked before anything is written because openssl is needed twice: for the certificate
        // files named in the configuration and for the password hash.
        if (!tlstest::HaveOpenssl() || !tlstest::Pki().ok) {
            why = "no test PKI (openssl missing)";
            return;
        }
        // Both ports are needed before the configuration text is built, since they appear in the
        // listen lines and in the absolute redirect targets.
        port = FreePort();
        tlsPort = FreePort();
        ipv6 = Ipv6LoopbackWorks();
        std::string d = dir.path;
        // Parents stand before their children because mkdir creates one level at a time.
        for (const char* sub : {"/www", "/www/files", "/www/chunked", "/www/dav", "/www/davbasic", "/tmp"})
            mkdir((d + sub).c_str(), 0777);
        Write(d + "/www/files/small.txt", small);
        Write(d + "/www/files/medium.bin", medium);
        Write(d + "/www/chunked/medium.txt", medium);
        std::string p = std::to_string(port);
        // user:secret for the WebDAV folder behind Basic authentication.
        std::string hash;
        // The output ends with a line break. It has to go, because the password file line is
        // closed with its own newline below.
        tlstest::RunCommand("openssl passwd -apr1 secret", &hash);
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
        Write(d + "/basic.pw", "user:" + hash + "\n");
        // The two log formats are what Requests, RequestsFor and HostsFor take apart, so change
        // them together. The redirects cover each form of target: an absolute path, a bare name
        // (/files/rel leads to /files/small.txt) and a full URL. /loop never ends by itself, and
        // /tohttp leads from HTTPS to plain HTTP. The sub filter's search text contains no
        // letters, so it never matches in the medium body, which arrives chunked but unchanged.
        std::string http =
            "  log_format req '$request_method $uri $status $request_length';\n"
            "  access_log " + d + "/access.log req;\n"
            // The Host field of each request as the server got it.
            "  log_format hosts '$request_uri $http_host';\n"
            "  access_log " + d + "/hosts.log hosts;\n"
            "  default_type application/octet-stream;\n"
            "  absolute_redirect off;\n"
            "  server {\n"
            "    listen 127.0.0.1:" + p + ";\n" + (ipv6 ? "    listen [::1]:" + p + ";\n" : std::string()) +
            "    listen 127.0.0.1:" + std::to_string(tlsPort) + " ssl;\n"
            "    ssl_certificate " + tlstest::Pki().Path("chain.pem") + ";\n"
            "    ssl_certificate_key " + tlstest::Pki().Path("leaf.key") + ";\n"
            "    root " + d + "/www;\n"
            "    keepalive_requests 1000;\n"
            // The sub filter drops the length: the body goes out chunked.
            "    location /chunked/ { sub_filter_types *; sub_filter '#@#@' '@#@#'; sub_filter_once off; }\n"
            "    location = /r301 { return 301 /files/small.txt; }\n"
            "    location = /r302 { return 302 /files/small.txt; }\n"
            "    location = /files/rel { return 307 small.txt; }\n"
            "    location = /r308 { return 308 http://127.0.0.1:" + p + "/files/medium.bin; }\n"
            "    location = /loop { return 302 /loop; }\n"
            "    location = /tohttp { return 302 http://127.0.0.1:" + p + "/files/small.txt; }\n"
            "    location = /e500 { return 500; }\n"
            "    location = /e503 { return 503; }\n"
            "    location = /e403 { return 403; }\n"
            "    location = /e410 { return 410; }\n"
            "    location /dav/ { dav_methods PUT DELETE; create_full_put_path on; client_max_body_size 20m; }\n"
            "    location /davbasic/ { dav_methods PUT; client_max_body_size 20m; auth_basic \"dav\";\n"
            "      auth_basic_user_file " + d + "/basic.pw; }\n"
            "  }\n";
        ok = launcher.Start(d, http, port, NginxLauncher::Options());
        // The launcher is told only the plain port, so the TLS port is waited for separately.
        if (ok) ok = WaitForTcp(tlsPort);
        if (!ok) why = launcher.error;
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string TlsUrl(const std::string& path) const
    {
        return "https://localhost:" + std::to_string(tlsPort) + path;
    }
    // Lines "METHOD uri status length" of the access log.
    std::vector<std::string> Requests() const
    {
        // Reads the whole log anew on each call. With the shared server it also holds the requests
        // of earlier tests, so use a path of your own or compare with an earlier count. nginx logs
        // a request after answering it, so the line can appear slightly later than the client's
        // result.
        std::vector<std::string> lines;
        std::string log = ReadFile(File("access.log"));
        size_t pos = 0;
        while (pos < log.size()) {
            size_t end = log.find('\n', pos);
            // A last line without a newline is taken up to the end of the log.
            if (end == std::string::npos) end = log.size();
            lines.push_back(log.substr(pos, end - pos));
            pos = end + 1;
        }
        return lines;
    }
    // The Host fields of the requests for one target (with its query), in order.
    std::vector<std::string> HostsFor(const std::string& uri) const
    {
        // This log holds the target as sent, query included, so uri must be given in that form.
        // nginx writes "-" for a request without a Host field.
        std::vector<std::string> hosts;
        std::string log = ReadFile(File("hosts.log"));
        size_t pos = 0;
        while (pos < log.size()) {
            size_t end = log.find('\n', pos);
            if (end == std::string::npos) end = log.size();
            std::string line = log.substr(pos, end - pos);
            if (line.compare(0, uri.size() + 1, uri + " ") == 0) hosts.push_back(line.substr(uri.size() + 1));
            pos = end + 1;
        }
        return hosts;
    }
    // The lines of the requests for one path.
    std::vector<std::string> RequestsFor(const std::string& uri) const
    {
        // Here the log holds nginx's normalized path, decoded and without the query, so pass it in
        // that form, unlike for HostsFor.
        std::vector<std::string> lines;
        for (const std::string& line : Requests()) {
            size_t space = line.find(' ');
            // Skips the method first. In "PUT /dav/a 201 300" the space is at 3, so the comparison
            // starts at 4 and again includes the space after the path.
            if (space != std::string::npos && line.compare(space + 1, uri.size() + 1, uri + " ") == 0)
                lines.push_back(line);
        }
        return lines;
    }
};

inline Nginx& SharedNginx()
{
    // Built at the first call, so a run that selects no nginx test starts no nginx. A failed start
    // is kept as well: later callers get the same object with ok false and the same reason,
    // without another wait.
    static Nginx n;
    return n;
}

// python3 -m http.server: HTTP/1.0, every connection ends after its answer;
// the CGI script answers without a length, so its body ends with the
// connection.
struct PythonHttp : Server {
    uint16_t port = 0;
    // file goes out as a plain file with a length, generated through the CGI script without one.
    // They differ in seed and size, so mixing them up cannot go unnoticed.
    std::string file = Pattern(5000, 2);
    std::string generated = Pattern(70000, 3);

    PythonHttp()
    {
        if (!HaveProgram("python3")) {
            why = MissingProgram("python3");
            return;
        }
        port = FreePort();
        std::string d = dir.path;
        // The name matters: http.server runs scripts only from certain folders, and cgi-bin is one
        // of them.
        mkdir((d + "/cgi-bin").c_str(), 0777);
        Write(d + "/file.txt", file);
        Write(d + "/gen.txt", generated);
        // The doubled backslashes leave \r\n for Python to interpret. The empty line ends the
        // script's header, and no Content-Length is written.
        Write(d + "/cgi-bin/gen.py", "#!/usr/bin/env python3\nimport sys\nsys.stdout.write('Content-Type: text/plain\\r\\n\\r\\n')\n"
                                     "sys.stdout.write(open('" + d + "/gen.txt').read())\n");
        // http.server refuses a CGI script that is not executable, and the first line of the
        // script then selects the interpreter.
        chmod((d + "/cgi-bin/gen.py").c_str(), 0755);
        // Warnings are turned off so that the captured output shows real errors.
        Start("python3 -W ignore -m http.server --cgi --bind 127.0.0.1 --directory " + d + " " + std::to_string(port), port);
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

inline PythonHttp& SharedPython()
{
    static PythonHttp p;
    return p;
}

// Offers three folders: /basic and /digestdav also accept uploads through Dav, while /digest only
// serves its file. The password files are made here with openssl, and their realm has to agree
// with the AuthName in the configuration.
struct Apache : Server {
    uint16_t port = 0;
    std::string text = "protected text\n";

    Apache()
    {
        // Looks for the full path, since the sbin folders are often not on the search path of a
        // normal user.
        const char* binary = access("/usr/sbin/apache2", X_OK) == 0 ? "/usr/sbin/apache2" : nullptr;
        const char* modules = "/usr/lib/apache2/modules";
        if (!binary) {
            why = "apache2 is not installed";
            return;
        }
        port = FreePort();
        std::string d = dir.path;
        for (const char* sub : {"/www", "/www/basic", "/www/digest", "/www/digestdav"}) mkdir((d + sub).c_str(), 0777);
        // mkdir's mode is reduced by the umask: with 022, 0777 becomes 0755 and nobody could not
        // store uploads. chmod is not affected by it.
        chmod((d + "/www/basic").c_str(), 0777);
        chmod((d + "/www/digestdav").c_str(), 0777);
        Write(d + "/www/basic/a.txt", text);
        Write(d + "/www/digest/a.txt", text);
        std::string out;
        tlstest::RunCommand("openssl passwd -apr1 secret", &out);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        Write(d + "/basic.pw", "user:" + out + "\n");
        // user:realm:md5(user:realm:password)
        tlstest::RunCommand("printf 'user:dig:secret' | openssl md5 -r", &out);
        // With -r the hash comes first in the output, so its 32 hex digits are taken and the rest
        // is dropped. The command uses printf because a trailing newline would be hashed too, and
        // the realm "dig" is part of the hash, so a changed AuthName needs a new one.
        Write(d + "/digest.pw", "user:dig:" + out.substr(0, 32) + "\n");
        std::string m = modules;
        // Starts from an empty configuration, so each module that the directives below rely on is
        // loaded by name. The pid file, mutex, lock database and logs are all placed in the
        // folder, which keeps this instance apart from an installed Apache service and its system
        // directories.
        std::string conf = "ServerRoot " + d + "\nListen 127.0.0.1:" + std::to_string(port) +
                           "\nPidFile " + d + "/httpd.pid\nErrorLog " + d + "/error.log\nLogLevel warn\n"
                           "Mutex file:" + d + " default\n"
                           "LoadModule mpm_event_module " + m + "/mod_mpm_event.so\n"
                           "LoadModule authn_core_module " + m + "/mod_authn_core.so\n"
                           "LoadModule authn_file_module " + m + "/mod_authn_file.so\n"
                           "LoadModule authz_core_module " + m + "/mod_authz_core.so\n"
                           "LoadModule authz_user_module " + m + "/mod_authz_user.so\n"
                           "LoadModule auth_basic_module " + m + "/mod_auth_basic.so\n"
                           "LoadModule auth_digest_module " + m + "/mod_auth_digest.so\n"
                           "LoadModule dav_module " + m + "/mod_dav.so\n"
                           "LoadModule dav_fs_module " + m + "/mod_dav_fs.so\n"
                           "LogFormat \"%m %U %>s\" req\nCustomLog " + d + "/access.log req\n"
                           "User nobody\nGroup nogroup\nServerName localhost\n"
                           "DocumentRoot " + d + "/www\nDavLockDB " + d + "/davlock\n"
                           "<Location /basic>\n AuthType Basic\n AuthName \"bas\"\n AuthBasicProvider file\n"
                           " AuthUserFile " + d + "/basic.pw\n Require valid-user\n Dav On\n</Location>\n"
                           "<Location /digest>\n AuthType Digest\n AuthName \"dig\"\n AuthDigestProvider file\n"
                           " AuthUserFile " + d + "/digest.pw\n Require valid-user\n</Location>\n"
                           "<Location /digestdav>\n AuthType Digest\n AuthName \"dig\"\n AuthDigestProvider file\n"
                           " AuthUserFile " + d + "/digest.pw\n Require valid-user\n Dav On\n</Location>\n";
        Write(d + "/httpd.conf", conf);
        // -X keeps Apache in the foreground as a single process, so the pid from Start remains the
        // right one to stop.
        Start(std::string(binary) + " -X -f " + d + "/httpd.conf", port);
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

inline Apache& SharedApache()
{
    static Apache a;
    return a;
}

// Lets CONNECT through to allowedPort alone, so a test can provoke a refusal by asking for another
// port. Its login differs from that of the web servers, which exposes a client that sends server
// credentials to the proxy or the other way round.
struct Tinyproxy : Server {
    uint16_t port = 0;

    explicit Tinyproxy(uint16_t allowedPort)
    {
        if (!HaveProgram("tinyproxy")) {
            why = MissingProgram("tinyproxy");
            return;
        }
        port = FreePort();
        std::string d = dir.path;
        Write(d + "/tinyproxy.conf", "User nobody\nGroup nogroup\nPort " + std::to_string(port) +
                                         "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + d +
                                         "/tinyproxy.log\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n"
                                         "BasicAuth user pass\nConnectPort " + std::to_string(allowedPort) + "\n");
        // -d keeps it in the foreground; otherwise it would detach and pid would name a process
        // that has already ended.
        Start("tinyproxy -d -c " + d + "/tinyproxy.conf", port);
    }
    std::string Log() const { return ReadFile(File("tinyproxy.log")); }
};

// A Digest server with MD5-sess and qop=auth, written after RFC 2617: it
// checks every answer, the nonce count and the realm.
const char* const digestServerScript = R"PY(
import hashlib, http.server, os, re, sys
port, user, password, log = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
realm, nonce, opaque = 'sessrealm', os.urandom(8).hex(), 'op4que'
seen = {}
def md5(s): return hashlib.md5(s.encode()).hexdigest()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def check(self):
        v = self.headers.get('Authorization', '')
        if not v.lower().startswith('digest '): return 'none'
        p = dict((m[0].lower(), m[1] if m[1] else m[2]) for m in re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', v[7:]))
        if p.get('username') != user or p.get('realm') != realm or p.get('nonce') != nonce: return 'bad'
        if p.get('algorithm', '').lower() != 'md5-sess' or p.get('qop') != 'auth' or p.get('opaque') != opaque: return 'bad'
        nc = int(p['nc'], 16)
        if nc <= seen.get(p['cnonce'], 0): return 'replay'
        seen[p['cnonce']] = nc
        ha1 = md5('%s:%s:%s' % (md5('%s:%s:%s' % (user, realm, password)), nonce, p['cnonce']))
        ha2 = md5('%s:%s' % (self.command, p['uri']))
        want = md5('%s:%s:%s:%s:auth:%s' % (ha1, nonce, p['nc'], p['cnonce'], ha2))
        return 'ok:%s' % p['nc'] if want == p.get('response') and p['uri'] == self.path else 'bad'
    def handle_one(self):
        n = int(self.headers.get('Content-Length', '0'))
        r = self.check()
        with open(log, 'a') as f: f.write('%s %s %s\n' % (self.command, self.path, r))
        if not r.startswith('ok'):
            self.send_response(401)
            self.send_header('WWW-Authenticate', 'Digest realm="%s", nonce="%s", opaque="%s", qop="auth", algorithm=MD5-sess' % (realm, nonce, opaque))
            self.send_header('Content-Length', '0')
            self.send_header('Connection', 'close')
            self.end_headers()
            self.close_connection = True
            return
        body = self.rfile.read(n) if n else b''
        out = (b'body:' + body) if body else b'secret page\n'
        self.send_response(200)
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_PUT = handle_one
http.server.ThreadingHTTPServer(('127.0.0.1', port), H).serve_forever()
)PY";

// The scripted peer: answers each request (of any connection, in arrival
// order) with the next step of a JSON script and appends the request it read,
// as JSON, to a log. A step: "send" (the answer, sent in pieces of "piece"
// bytes when given), "continue" (answer an expectation with 100 first),
// "read_body" (false: answer without reading the body) and "close".
const char* const scriptedPeerScript = R"PY(
import json, socket, sys, time, threading
port, script, log = int(sys.argv[1]), json.load(open(sys.argv[2])), sys.argv[3]
lock = threading.Lock()
steps = iter(script)
def read_until(c, buf, mark):
    while mark not in buf:
        d = c.recv(65536)
        if not d: return None, buf
        buf += d
    i = buf.index(mark) + len(mark)
    return buf[:i], buf[i:]
def read_body(c, head, buf):
    h = head.decode('latin-1').lower()
    if 'transfer-encoding: chunked' in h:
        body = b''
        while True:
            line, buf = read_until(c, buf, b'\r\n')
            if line is None: return body, buf
            n = int(line.split(b';')[0], 16)
            while len(buf) < n + 2:
                d = c.recv(65536)
                if not d: return body, buf
                buf += d
            body += buf[:n]; buf = buf[n + 2:]
            if n == 0:
                return body, buf
    n = 0
    for l in h.split('\r\n'):
        if l.startswith('content-length:'): n = int(l.split(':')[1])
    while len(buf) < n:
        d = c.recv(65536)
        if not d: break
        buf += d
    return buf[:n], buf[n:]
def serve(c):
    buf = b''
    while True:
        head, buf = read_until(c, buf, b'\r\n\r\n')
        if head is None: break
        with lock:
            step = next(steps, {'send': 'HTTP/1.1 500 No Step\r\nContent-Length: 0\r\n\r\n'})
        expect = b'expect: 100-continue' in head.lower()
        if expect and step.get('continue'):
            c.sendall(b'HTTP/1.1 100 Continue\r\n\r\n')
        body = b''
        if step.get('read_body', True):
            if step.get('delay_read'): time.sleep(step['delay_read'])
            body, buf = read_body(c, head, buf)
        with lock, open(log, 'a') as f:
            f.write(json.dumps({'head': head.decode('latin-1'), 'body': body.decode('latin-1')}) + '\n')
        out = step['send'].encode('latin-1')
        piece = step.get('piece', len(out)) or 1
        for i in range(0, len(out), piece):
            c.sendall(out[i:i + piece])
            if piece < len(out): time.sleep(0.01)
        if step.get('close'):
            break
    c.close()
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port)); s.listen(16)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// A JSON string literal of text.
inline std::string Json(const std::string& text)
{
    std::string out = "\"";
    // The unsigned type matters: as a signed char, 0xE9 would be negative and print as more than
    // four hex digits.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        }
        else if (c < 0x20 || c >= 0x7f) {
            // Needs 7 bytes: the backslash, the u, four digits and the zero.
            char u[8];
            snprintf(u, sizeof(u), "\\u%04x", c);
            out += u;
        }
        else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Runs either of the two scripts above. The scripted peer takes a step only after a complete
// request head, so a connection that merely tests the port does not shift the script. Once the
// steps run out, it answers 500 "No Step". Steps are shared by all connections, so parallel
// requests take them in arrival order.
struct PythonScript : Server {
    uint16_t port = 0;

    // scriptData goes to script.json; the server gets port, the script file
    // (or extraArgs) and the request log as arguments.
    PythonScript(const char* program, const std::string& scriptData, const std::string& extraArgs = "")
    {
        if (!HaveProgram("python3")) {
            why = MissingProgram("python3");
            return;
        }
        port = FreePort();
        Write(File("server.py"), program);
        Write(File("script.json"), scriptData);
        // The arguments must fit the program. The scripted peer expects port, script file and log;
        // the Digest server expects port, user, password and log, so its extraArgs hold two words:
        // "a b" becomes two arguments because the shell splits them.
        std::string args = extraArgs.empty() ? File("script.json") : extraArgs;
        Start("python3 " + File("server.py") + " " + std::to_string(port) + " " + args + " " + File("requests.log"),
              port);
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // Both scripts log a request before they send its final answer, so once the client has that
    // answer the entry is there. The scripted peer writes one JSON object per line; the Digest
    // server writes method, path and a verdict such as "none", "bad", "replay" or "ok:00000001".
    std::string Log() const { return ReadFile(File("requests.log")); }
};

}
