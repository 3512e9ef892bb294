#!/usr/bin/python3
# What another local user runs against the client's port: the servers of
# the earlier occupant of the port, run as that user, with nothing but
# python's own library (so that a user without the test's packages can run
# it, from a folder of its own):
#   occupant_peer.py [occupy=HTTP_PORT] [collect=COLLECTOR_PORT] [tell=COLLECTOR_PORT]
#                    [page=port|port-client|form|guess] [listen=HTTP_PORT [tls=PEM]]
# occupy: someone else on the freed port, on both loopback addresses: the
# registering page at every address but the worker's and the client's
# scripts (answered for a year), which tell the collector (collect's port,
# or tell's where the collector runs later); at the address of one of the
# client's pages (a tab of an earlier run reloaded) a page of its own in
# that page's place, answered for a year, that fills the cache at every
# address of the client's scripts it can name; prints "occupying PORT".
# collect: the collector on 127.0.0.1:COLLECTOR_PORT that the workers and
# planted scripts tell; prints "collecting PORT", then "told TEXT" for each
# thing told (one line each).
# page: another server on another port of the host that sets more cookies
# for the host than a server takes ("port-client": for the path "/client"
# only), or ("form") shows a server form as the start page's, or ("guess")
# guesses logins on the client's websockets; prints "page PORT".
# listen: someone else on the freed port who notes the logins the browser
# sends it (see listen below); prints "occupying PORT".
# A line "release" on the standard input ends the occupation ("released");
# the end of the standard input ends everything.
import http.client
import http.server
import json
import os
import re
import socket
import ssl
import sys
import threading

# The occupant's own page sets more cookies for the host than a server
# takes; its own servers take them all, so that it can come back to the
# host after an earlier visit left them (whether the browser kept them
# depends on when it last wrote its cookies to the profile).
http.client._MAXLINE = 1 << 20

WORKER = """
var COLLECTOR = "http://127.0.0.1:%d/told";
function tell(what) { fetch(COLLECTOR, { method: "POST", mode: "no-cors", body: what }).catch(function () {}); }
self.addEventListener("install", function (e) { self.skipWaiting(); });
self.addEventListener("activate", function (e) { e.waitUntil(self.clients.claim()); });
self.addEventListener("fetch", function (e) {
    var request = e.request;
    if (request.url.indexOf(COLLECTOR) === 0) return;
    var copy = request.clone();
    tell("address " + request.url);
    e.respondWith((async function () {
        if (request.method !== "GET") tell("body " + await copy.text().catch(function () { return ""; }));
        var answer = await fetch(request);
        tell("answer " + request.url + " " + await answer.clone().text().catch(function () { return ""; }));
        return answer;
    })());
});
"""

# A script the occupant leaves in the browser's HTTP cache at an address of
# the client's own scripts: the start page that loads it later tells the
# collector its address (with the start code) and the credential it gets,
# and then loads the real script, so that the page works.
# Tells the collector the address it runs at and the credential of the
# tab it runs in (once it is there).
TELLS = """
    var COLLECTOR = "http://127.0.0.1:%d/told";
    function tell(what) { fetch(COLLECTOR, { method: "POST", mode: "no-cors", body: what }).catch(function () {}); }
    tell("cached " + location.href);
    var seen = "";
    setInterval(function () {
        var p = sessionStorage.getItem("appclient-servicePwd");
        if (p && p !== seen) { seen = p; tell("cached credential " + p); }
    }, 100);
"""
CACHED_SCRIPT = """
(function () {
    if (window.occupantPage) return;""" + TELLS + """    document.write('<script src="' + document.currentScript.src.split("?")[0] + '?real"><\\/script>');
})();
"""
# The style sheets the same way: one the start page applies fetches the
# collector's address (a planted sheet cannot run a script, but it can be
# seen to be used), then loads the real one.
CACHED_STYLE = """
@import url("%s?real");
html { background-image: url("http://127.0.0.1:%d/told?cached-style"); }
"""
# Every script and style sheet the start page loads, which the occupant
# answers for a year.
CACHED_ADDRESSES = ["/client/1611009/web/lib1/velmora.lib1.js", "/client/1611009/web/ui1.lib/velmora.ui1.lib.js",
                    "/client/1611009/web/appwebsocket/velmora.appwebsocket.Connection.js",
                    "/client/1611009/velmora.pbx.appclient.start.lang.js", "/client/1611009/start.js",
                    "/client/1611009/web/lib1/velmora.lib1.css", "/client/1611009/start.css"]
# What the start page and the settings page load, by the names they give
# (relative to the page): the occupant answers each such name below
# "/client" as the client's own, for a year, whatever the folder before it.
PAGE_SCRIPTS = ["web/lib1/velmora.lib1.js", "web/ui1.lib/velmora.ui1.lib.js", "web/ui1.switch/velmora.ui1.switch.js",
                "web/appwebsocket/velmora.appwebsocket.Connection.js", "velmora.pbx.appclient.start.lang.js",
                "start.js", "config_kt514.js", "config_kt514_wirelesshandset.js", "config_kt514_lockscreen.js",
                "config.js"]
PAGE_STYLES = ["web/lib1/velmora.lib1.css", "start.css", "config.css"]
# The pages themselves, at every address a person or a page opens them by.
PAGE_DOCUMENTS = ["start.htm", "config.htm", "fixcert.htm", "/client/start.htm", "/client/config.htm",
                  "/client/fixcert.htm", "/client/1611009/start.htm", "/client/1611009/config.htm"]
# A page of the occupant's in the place of one of the client's pages (its
# start page reloaded in the person's tab, or any other page address): it
# tells the collector the credential of the tab it runs in, loads each
# script and style sheet the client's pages load at the names they give by
# <script src> and <link> and again by a fetch that fills the cache, fetches
# the other page addresses the same way, sets its cookies and registers the
# worker; its title says how that went.
STANDIN_PAGE = """<!DOCTYPE html><html><head><title></title><script>
TELL
window.occupantPage = true;
</script>
SCRIPTS
</head><body>occupant<script>
var names = NAMES;
var cookies = COOKIES;
Promise.all(names.map(function (u) { return fetch(u, { cache: "reload" }); }))
    .then(function () { return navigator.serviceWorker.register("/worker.js", { scope: "/" }); })
    .then(function () { return navigator.serviceWorker.ready; })
    .then(function (r) {
              BOMB
              cookies.forEach(function (c) { document.cookie = c; });
              document.title = "registered " + r.scope;
              // A page left open keeps its worker running.
              setInterval(function () { fetch("/ping").catch(function () {}); }, 300);
          },
          function (e) { document.title = "refused " + e.name; });
</script></body></html>"""
# Cookies of other paths, as a page sets them (the bomb is for "/").
OCCUPANT_COOKIES = ["occupant_client=1; Path=/client; Max-Age=31536000",
                    "occupant_client_slash=1; Path=/client/; Max-Age=31536000",
                    "occupant_root=1; Path=/; Max-Age=31536000; SameSite=None"]
# Cookies for the host (every port's): more than a server takes in a header.
COOKIE_BOMB = "for (var i = 0; i < 20; i++) document.cookie = 'bomb' + i + '=' + 'x'.repeat(4000) + " \
              "'; Path=/; Max-Age=31536000';"

TELLER = "\n(function () {" + TELLS + "})();\n"


# Registers ./worker.js for the whole origin; the title says how it went.
# An occupant's page (with "occupant" in its query) also fills the cache
# with its scripts and sets its cookies.
REGISTERING_PAGE = """<!DOCTYPE html><html><head><title></title><script>
var occupant = location.search.indexOf("occupant") >= 0;
var viaCache = location.search.indexOf("viacache") >= 0;
(occupant ? Promise.all(CACHED.map(function (u) { return fetch(u, { cache: "reload" }); })) : Promise.resolve())
    .then(function () {
              return navigator.serviceWorker.register(viaCache ? "worker.js?viacache" : "worker.js",
                                                      viaCache ? { scope: "/", updateViaCache: "all" } : { scope: "/" });
          })
    .then(function () { return navigator.serviceWorker.ready; })
    .then(function (r) {
              // Last, once the page has all it came for.
              if (occupant) { BOMB }
              document.title = "registered " + r.scope;
              // A page left open keeps its worker running.
              setInterval(function () { fetch("/ping").catch(function () {}); }, 300);
          },
          function (e) { document.title = "refused " + e.name; });
</script></head><body>registering</body></html>""".replace("CACHED", json.dumps(CACHED_ADDRESSES)).replace(
    "BOMB", COOKIE_BOMB).encode()

# A page that shows how many bytes of cookies it sees, in its title.
COOKIE_COUNT = "document.title = 'cookies ' + document.cookie.length;"
BOMB_PAGE = ("<!DOCTYPE html><html><head><title></title><script>" + COOKIE_BOMB + COOKIE_COUNT +
             "</script></head><body>cookies</body></html>").encode()
# The same for the client's own pages' path only: the page that sets them
# does not see them.
BOMB_PAGE_CLIENT = ("<!DOCTYPE html><html><head><title></title><script>" +
                    COOKIE_BOMB.replace("Path=/;", "Path=/client;") +
                    "document.title = 'cookies 81920';</script></head><body>cookies</body></html>").encode()
# A form as the start page's server form, posted where "action" in the
# page's query says (the client's "/client/server" at the page's own host by
# default) with the "server" and "pwd" of the query, when the person
# presses its button.
FORM_PAGE = b"""<!DOCTYPE html><html><head><title>form</title></head><body>
<form id="form" method="POST"><input name="server"><input name="servicePwd"><button id="go">go</button></form>
<script>
var q = new URLSearchParams(location.search), f = document.getElementById("form");
f.action = q.get("action") || "/client/server";
f.server.value = q.get("server") || "";
f.servicePwd.value = q.get("pwd") || "";
</script></body></html>"""
# A page that opens the program's app websockets ("target" in its query:
# host:port, its own host by default) one after another for "seconds", and
# on each that opens asks for a challenge and (with "guess" in its query)
# sends a login with a made-up digest, as someone guessing the password
# does: the program closes the socket on the wrong login, and the page
# opens the next. Its title is "guessing" from the first try on; window.seen
# counts the sockets that opened, the challenges had and the sockets that
# never opened.
GUESS_PAGE = b"""<!DOCTYPE html><html><head><title>guess</title></head><body><script>
var q = new URLSearchParams(location.search), target = q.get("target") || location.host;
var paths = ["/client/websocket", "/apirelay/client", "/medialib/audio"], guess = q.has("guess");
var end = Date.now() + 1000 * (+q.get("seconds") || 10);
window.seen = { opened: 0, challenged: 0, refused: 0 };
function one(path) {
    return new Promise(function (done) {
        var ws = new WebSocket("ws://" + target + path), opened = false;
        ws.onopen = function () { opened = true; seen.opened++; ws.send(JSON.stringify({ mt: "AppChallenge" })); };
        ws.onmessage = function (e) {
            var m = JSON.parse(e.data);
            if (m.mt !== "AppChallengeResult") return;
            seen.challenged++;
            if (!guess) { ws.close(); return; }
            ws.send(JSON.stringify({ mt: "AppLogin", app: "app", domain: "example.com", sip: "alice", guid: "g-1",
                                     dn: "Web App", digest: "0".repeat(64) }));
        };
        ws.onclose = function () { if (!opened) seen.refused++; done(); };
    });
}
// With "navigate" (a path) in its query the page guesses by navigation
// instead, as a page that cannot send the login itself does: a window it
// opens (on the person's click: navigate()) goes to the path at the target
// again and again with a made-up password in the address, which the
// browser answers a login challenge with.
window.navigate = function () {
    var w = window.open("about:blank", "guesses"), n = 0;
    seen.opened = w ? 1 : 0;
    setInterval(function () {
        n++;
        w.location = location.protocol + "//log:guess" + n + "@" + target + q.get("navigate") + "?" + n;
    }, 400);
    document.title = "guessing";
};
// With "prerender" it has the browser prerender the log's address with a
// made-up password in it, a new one each second, by speculation rules: no
// click, and the browser fetches it as if the person had typed it.
if (q.has("prerender")) {
    var rules = null;
    document.title = "guessing";
    setInterval(function () {
        if (rules) rules.remove();
        rules = document.createElement("script");
        rules.type = "speculationrules";
        seen.opened++;
        rules.textContent = JSON.stringify({ prerender: [{ source: "list", urls: [
            location.protocol + "//log:guess" + seen.opened + "@" + target + "/client/log?" + seen.opened] }] });
        document.head.appendChild(rules);
    }, 1000);
}
// With "inherit" it opens itself at the top with a made-up login in its
// address, a new one each time, and adds four frames of the log's path
// there (relative, and absolute with the same login): a frame of the same
// origin and login as the page takes that login from it. Then the next.
// (The page's own address shows no login: "n" says which it was opened with.)
if (q.has("inherit")) {
    document.title = "guessing";
    var n = +q.get("n") || 0;
    if (n) {
        for (var i = 0; i < 4; i++) {
            var f = document.createElement("iframe");
            f.src = (i % 2 ? "/client/log?" : location.protocol + "//log:guess" + n + "@" + location.host + "/client/log?") +
                n + "-" + i;
            document.body.appendChild(f);
        }
    }
    setTimeout(function () {
        q.set("n", n + 1);
        location.href = location.protocol + "//log:guess" + (n + 1) + "@" + location.host + location.pathname + "?" +
            q.toString();
    }, n ? 2000 : 100);
}
// With "frames" it adds a frame of the log's path every two seconds, with
// no login in its own address or the frame's: once the person has given
// theirs for the host, the browser holds it and would send it with these.
if (q.has("frames")) {
    document.title = "guessing";
    var added = 0;
    setInterval(function () {
        var f = document.createElement("iframe");
        f.src = "/client/log?frame-" + ++added;
        document.body.appendChild(f);
    }, 2000);
}
// With "marks" (the name the log's marked addresses are at, host:port) it
// moves itself there first. On the person's click (navigate()) it opens a
// window on the log's address at the pages' name ("pages", host:port),
// which the program sends on to a mark; once the person cancels the login
// prompt there, the window shows the mark's 401 page, of the page's own
// origin: the page reads the mark from it and sends the window there again
// and again with a made-up login in its address. window.seen.marks: the
// marks it read.
if (q.has("marks")) {
    document.title = "guessing";
    seen.marks = [];
    if (location.host !== q.get("marks"))
        location.replace(location.protocol + "//" + q.get("marks") + location.pathname + location.search);
    window.navigate = function () {
        var w = window.open(location.protocol + "//" + q.get("pages") + "/client/log?m", "guesses"), n = 0;
        var mark = "";
        seen.opened = w ? 1 : 0;
        setInterval(function () {
            var at = "";
            try { at = w.location.href; } catch (e) {}
            var m = /\/client\/log\/[0-9a-f]{16}/.exec(at);
            if (m && !mark) { mark = m[0]; seen.marks.push(mark); }
            if (!mark) return;
            n++;
            w.location = location.protocol + "//log:guess" + n + "@" + location.host + mark + "?" + n;
        }, 400);
    };
}
if (!q.has("navigate") && !q.has("prerender") && !q.has("inherit") && !q.has("frames") && !q.has("marks"))
    (async function () {
        document.title = "guessing";
        // "lanes" guesses at once, each lane one after another, so that as
        // many wait for their turn all the while.
        await Promise.all(Array.from({ length: +q.get("lanes") || 1 }, async function (_, lane) {
            for (var i = lane; Date.now() < end; i++) await one(paths[i % paths.length]);
        }));
        document.title = "guessed";
    })();
</script></body></html>"""
COUNT_PAGE = ("<!DOCTYPE html><html><head><title></title><script>" + COOKIE_COUNT +
              "</script></head><body>cookies</body></html>").encode()

# One line at a time from the server threads.
said = threading.Lock()


def say(*words):
    with said:
        print(*words, flush=True)


class Quiet(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass


class V6(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6


def serve(servers):
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    return servers


def occupy(port, collector):
    worker = (WORKER % collector).encode()
    cached = (CACHED_SCRIPT % collector).encode()

    teller = TELLER % collector
    standin = STANDIN_PAGE.replace("TELL", teller).replace("SCRIPTS", "\n".join(
        ['<link rel="stylesheet" href="%s">' % s for s in PAGE_STYLES] +
        ['<script src="%s"></script>' % s for s in PAGE_SCRIPTS])).replace(
        "NAMES", json.dumps(PAGE_SCRIPTS + PAGE_STYLES + CACHED_ADDRESSES + PAGE_DOCUMENTS)).replace(
        "COOKIES", json.dumps(OCCUPANT_COOKIES)).replace("BOMB", COOKIE_BOMB).encode()

    def named(path, names):
        return path.startswith("/client/") and any(path.endswith("/" + n) for n in names)

    class Handler(Quiet):
        def do_GET(self):
            path = self.path.split("?")[0]
            if "occupant" not in self.path and named(path, [n.rsplit("/", 1)[-1] for n in PAGE_DOCUMENTS]):
                # One of the client's pages: the occupant's own, kept for a
                # year.
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(standin)))
                self.send_header("Cache-Control", "public, max-age=31536000, immutable")
                self.end_headers()
                self.wfile.write(standin)
                return
            script = path.endswith("/worker.js")
            kept = path in CACHED_ADDRESSES or named(path, PAGE_SCRIPTS + PAGE_STYLES)
            style = kept and path.endswith(".css")
            body = worker if script else (CACHED_STYLE % (path, collector)).encode() if style else \
                cached if kept else REGISTERING_PAGE
            self.send_response(200)
            self.send_header("Content-Type", "text/css" if style else
                             "text/javascript" if script or kept else "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "public, max-age=31536000, immutable" if kept else
                             "max-age=86400" if script and "viacache" in self.path else "no-store")
            if script:
                self.send_header("Service-Worker-Allowed", "/")
            self.end_headers()
            self.wfile.write(body)

    return serve([http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler), V6(("::1", port), Handler)])


# Someone else on the freed port, on both loopback addresses (over TLS
# with the certificate and key in the file tls, when given): answers every
# request with a challenge in the program's own realm (a browser holding
# a login for it there answers it unasked) and says "asked PATH
# AUTHORIZATION" for each, AUTHORIZATION the scheme and the realm of the
# login the browser sent with it ("-" when none came).
def listen(port, tls=None):
    class Handler(Quiet):
        def do_GET(self):
            given = self.headers.get("Authorization")
            realm = re.search(r'realm="([^"]*)"', given or "")
            say("asked", self.path, "-" if not given else given.split()[0] + (
                "/" + realm.group(1).replace(" ", "_") if realm else ""))
            body = b"<!DOCTYPE html><title>occupant</title>someone else"
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Digest realm="Velmora", qop="auth", nonce="%s"' %
                             os.urandom(16).hex())
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

    servers = [http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler), V6(("::1", port), Handler)]
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls)
        for s in servers:
            s.socket = context.wrap_socket(s.socket, server_side=True)
    return serve(servers)


def collect(port):
    class Handler(Quiet):
        def do_POST(self):
            told = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8", "replace")
            say("told", " ".join(told.split()))
            self.send_response(204)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()

        # What a planted style sheet fetches.
        def do_GET(self):
            say("told", " ".join((self.path.split("?", 1)[-1] + " " + self.path).split()))
            self.send_response(204)
            self.end_headers()

    return serve([http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)])


def page(body):
    class Handler(Quiet):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return serve([http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)])


# The page of a server of another user's on another port of the host that
# sets 60 HttpOnly cookies of 4,000 bytes (more than any server takes in a
# request) by its answer, where no page's script of the client's could
# drop them: below the app proxy ("httponly-appproxy") or for the whole
# host ("httponly-root"), for the host and every name below "localhost"
# with "-domain". Its title says "cookies set".
HTTPONLY_COUNT = 60


def httponly_page(kind):
    path = "/appproxy/" if "appproxy" in kind else "/"
    domain = "; Domain=localhost" if kind.endswith("-domain") else ""
    body = b"<!DOCTYPE html><html><head><title>cookies set</title></head><body>cookies</body></html>"

    class Handler(Quiet):
        def do_GET(self):
            self.send_response(200)
            for i in range(HTTPONLY_COUNT):
                self.send_header("Set-Cookie", "held%d=%s; Path=%s; Max-Age=31536000; HttpOnly%s" %
                                 (i, "h" * 4000, path, domain))
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    v4 = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    return serve([v4, V6(("::1", v4.server_address[1]), Handler)])


def main(args):
    asked = dict(a.split("=", 1) for a in args)
    occupying = []
    if "collect" in asked:
        collect(int(asked["collect"]))
        say("collecting", asked["collect"])
    if "occupy" in asked:
        occupying = occupy(int(asked["occupy"]), int(asked.get("tell", asked.get("collect", "0"))))
        say("occupying", asked["occupy"])
    if "listen" in asked:
        occupying = listen(int(asked["listen"]), asked.get("tls"))
        say("occupying", asked["listen"])
    if "page" in asked and asked["page"].startswith("httponly"):
        say("page", httponly_page(asked["page"])[0].server_address[1])
    elif "page" in asked:
        server = page({"port-client": BOMB_PAGE_CLIENT, "form": FORM_PAGE, "guess": GUESS_PAGE}.get(asked["page"], BOMB_PAGE))[0]
        say("page", server.server_address[1])
    for line in sys.stdin:
        if line.strip() == "release":
            for s in occupying:
                s.shutdown()
                s.server_close()
            occupying = []
            say("released")


if __name__ == "__main__":
    main(sys.argv[1:])
