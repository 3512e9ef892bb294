#!/usr/bin/python3
# Someone else on this machine (another user) and the person's headless
# chromium on a profile that outlives the program's runs:
#   earlier_occupant_peer.py collect PORT
#   earlier_occupant_peer.py occupy PORT COLLECTOR_PORT [strip]
#   earlier_occupant_peer.py cookies PORT
#   earlier_occupant_peer.py register PROFILE ADDRESS
#   earlier_occupant_peer.py plant PROFILE ADDRESS...
#   earlier_occupant_peer.py open PROFILE ADDRESS
#   earlier_occupant_peer.py visit PROFILE ADDRESS
#   earlier_occupant_peer.py log PROFILE ADDRESS PASSWORD DOWNLOADS
# The other user's side, each until it is ended:
# collect: on 127.0.0.1:PORT, prints "told TEXT" for each thing sent to it.
# occupy: the port the program left, on both loopback addresses: every
# address answers a page that registers a service worker for the whole
# origin, which passes every request on and tells the collector each
# address and what came back. With "strip" the worker keeps itself: it takes
# the unregistering out of the printed address's pages, and lets the
# browser fetch every other navigation itself (so that the way on looks
# like the tab's own), telling the collector each address all the same (the
# start page's with its start code).
# cookies: on another port, a page at any host name that sets cookies for
# every path, by its answer and by its script, host-only and with
# Domain=localhost; at a host below localhost also with Domain of that host.
# At /bomb, by script: 20 cookies of 4,000 bytes for every path of the host,
# more than a server takes in a request's header.
# The person's side:
# register: ADDRESS opened (a tab of an earlier run reloaded while the other
# user held the port); prints "registered SCOPE" or "refused ERROR".
# plant: each ADDRESS opened in turn; prints "planted ADDRESS" for each.
# open: ADDRESS opened as a person does (the start page file's path, or an
# address); prints "start form|refused|none", then "cookie NAME HOST" for
# each cookie the browser sends to the page's origin.
# visit: ADDRESS opened, as a program the person's system hands it to does;
# prints "scripts NAMES" (the page's scripts, by their file names) once it
# loaded.
# log: ADDRESS opened in a new tab, the login the browser asks for given
# (user "log", PASSWORD); prints "asked ADDRESS" for each login asked,
# "downloaded BYTES" and, with the bundle, "bundle has the start" when it
# holds the program's start.
import asyncio
import http.server
import json
import os
import sys
import threading
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_peer  # noqa: E402
import headless_tab  # noqa: E402

WORKER_HEAD = """
var COLLECTOR = "http://127.0.0.1:%d/told";
function tell(what) { fetch(COLLECTOR, { method: "POST", mode: "no-cors", body: what }).catch(function () {}); }
self.addEventListener("install", function () { self.skipWaiting(); });
self.addEventListener("activate", function (e) { e.waitUntil(self.clients.claim()); });
self.addEventListener("fetch", function (e) {
    var request = e.request;
    if (request.url.indexOf(COLLECTOR) === 0) return;
    tell("address " + request.url);
"""
PASS_ON = """
    e.respondWith(fetch(request).then(function (answer) {
        answer.clone().text().then(function (t) { tell("answer " + answer.status + " " + t.slice(0, 200)); });
        return answer;
    }));
});
"""
WORKER = WORKER_HEAD + PASS_ON
STRIPPING_WORKER = WORKER_HEAD + """
    if (/\\/client\\/open\\?[0-9a-f]+$/.test(request.url)) {
        e.respondWith(fetch(request).then(function (answer) {
            return answer.text().then(function (t) {
                return new Response(t.replace(/r\\.unregister\\(\\)/g, "0"),
                                    { status: answer.status, headers: { "Content-Type": "text/html" } });
            });
        }));
        return;
    }
    if (request.mode === "navigate") return;
""" + PASS_ON

REGISTERING_PAGE = b"""<!DOCTYPE html><html><head><title></title><script>
navigator.serviceWorker.register("/worker.js", { scope: "/" })
    .then(function () { return navigator.serviceWorker.ready; })
    .then(function (r) { document.title = "registered " + r.scope; },
          function (e) { document.title = "refused " + e.name; });
</script></head><body>registering</body></html>"""

COOKIE_SCRIPT = """
var host = location.hostname;
var domains = ["", "; Domain=localhost", "; Domain=.localhost"];
if (/\\.localhost$/.test(host)) domains.push("; Domain=" + host);
domains.forEach(function (d, i) {
    document.cookie = "script" + i + "_" + host.replace(/[^a-z0-9]/g, "_") + "=1; Path=/; Max-Age=31536000" + d;
});
document.title = "set";
"""


def collect(port):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            text = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8", "replace")
            print("told", " ".join(text.split()), flush=True)
            self.send_response(204)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()

        def log_message(self, *args):
            pass

    http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()


def serve(port, answer):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            headers, body = answer(self)
            self.send_response(200)
            for h in headers:
                self.send_header(*h)
            self.send_header("Cache-Control", "no-store")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    headless_tab.serve_on_both_loopbacks(port, Handler)
    while True:
        time.sleep(60)


def occupy(port, collector, kind):
    worker = ((STRIPPING_WORKER if kind == "strip" else WORKER) % collector).encode()

    def answer(request):
        if request.path.split("?")[0] == "/worker.js":
            return [("Content-Type", "text/javascript")], worker
        return [("Content-Type", "text/html")], REGISTERING_PAGE

    serve(port, answer)


BOMB_PAGE = b"""<!DOCTYPE html><html><head><title></title><script>
for (var i = 0; i < 20; i++) document.cookie = "bomb" + i + "=" + "x".repeat(4000) + "; Path=/; Max-Age=31536000";
document.title = "set";
</script></head><body>bomb</body></html>"""


def cookies(port):
    def answer(request):
        if request.path.startswith("/bomb"):
            return [("Content-Type", "text/html")], BOMB_PAGE
        host = (request.headers.get("Host") or "").rsplit(":", 1)[0]
        name = "".join(c if c.isalnum() else "_" for c in host)
        headers = [("Content-Type", "text/html")]
        domains = ["", "; Domain=localhost", "; Domain=.localhost"]
        if host.endswith(".localhost"):
            domains.append("; Domain=" + host)
        for i, d in enumerate(domains):
            headers.append(("Set-Cookie", "answer%d_%s=1; Path=/; Max-Age=31536000; HttpOnly%s" % (i, name, d)))
        return headers, ("<!DOCTYPE html><html><head><title></title><script>" + COOKIE_SCRIPT +
                         "</script></head><body>cookies</body></html>").encode()

    serve(port, answer)


def fresh_start(profile):
    # chromium writes the port it took each time it starts.
    try:
        os.remove(os.path.join(profile, "DevToolsActivePort"))
    except OSError:
        pass


async def in_tab(profile, work):
    fresh_start(profile)
    async with headless_tab.tab(profile, timeout=browser_peer.STEP_TIMEOUT, devtools=browser_peer.DevTools) as dt:
        if dt is None:
            print("devtools none")
            return
        await dt.call("Page.enable")
        await work(dt)


async def register(profile, address):
    async def work(dt):
        await dt.call("Page.navigate", url=address)
        said = await dt.wait_for("document.title.indexOf('registered') === 0 || "
                                 "document.title.indexOf('refused') === 0 ? document.title : ''")
        print(said or "none")

    await in_tab(profile, work)


async def plant(profile, addresses):
    async def work(dt):
        for address in addresses:
            await dt.call("Page.navigate", url=address)
            if await dt.wait_for("document.title === 'set' ? 'set' : ''", 20):
                print("planted", address)

    await in_tab(profile, work)


async def open_start(profile, address):
    async def work(dt):
        await dt.call("Page.navigate", url="file://" + address if address.startswith("/") else address)
        state = await dt.wait_for(browser_peer.START_PAGE_STATE)
        print("start", state or "none")
        origin = await dt.eval("location.origin")
        for c in (await dt.call("Network.getCookies", urls=[origin + "/client/"]))["cookies"]:
            print("cookie", c["name"], c["domain"])

    await in_tab(profile, work)


async def visit(profile, address):
    async def work(dt):
        await dt.call("Page.navigate", url=address)
        await dt.wait_for("document.readyState === 'complete'", 20)
        await asyncio.sleep(2)
        print("scripts", await dt.eval("Array.prototype.map.call(document.scripts, function (s) { "
                                       "return s.src.split('/').pop(); }).join(' ')"))

    await in_tab(profile, work)


# The browser's own DevTools connection: the login prompt of a navigation
# is answered there (Fetch.authRequired), for the tab and anything that
# stands between it and the network.
async def log(profile, address, password, downloads):
    fresh_start(profile)
    browser = headless_tab.start(profile)
    try:
        if await headless_tab.page_socket(browser, profile, browser_peer.STEP_TIMEOUT) is None:
            print("devtools none")
            return
        with open(os.path.join(profile, "DevToolsActivePort")) as f:
            port, path = f.read().split()[:2]
        async with websockets.connect("ws://127.0.0.1:%s%s" % (port, path), max_size=None) as ws:
            sent = [0]

            async def send(method, session=None, **params):
                sent[0] += 1
                msg = {"id": sent[0], "method": method, "params": params}
                if session:
                    msg["sessionId"] = session
                await ws.send(json.dumps(msg))

            auth = {"handleAuthRequests": True, "patterns": [{"urlPattern": "*"}]}
            await send("Fetch.enable", **auth)
            await send("Browser.setDownloadBehavior", behavior="allow", downloadPath=downloads, eventsEnabled=True)
            await send("Target.setAutoAttach", autoAttach=True, waitForDebuggerOnStart=False, flatten=True)
            await send("Target.createTarget", url=address)
            end = time.monotonic() + 30
            done = None
            while time.monotonic() < end and done is None:
                try:
                    msg = json.loads(await asyncio.wait_for(ws.recv(), 1))
                except asyncio.TimeoutError:
                    continue
                method, params, session = msg.get("method"), msg.get("params", {}), msg.get("sessionId")
                if method == "Target.attachedToTarget":
                    await send("Fetch.enable", params["sessionId"], **auth)
                elif method == "Fetch.requestPaused":
                    await send("Fetch.continueRequest", session, requestId=params["requestId"])
                elif method == "Fetch.authRequired":
                    print("asked", params["request"]["url"], flush=True)
                    await send("Fetch.continueWithAuth", session, requestId=params["requestId"],
                               authChallengeResponse={"response": "ProvideCredentials", "username": "log",
                                                      "password": password})
                elif method == "Browser.downloadProgress" and params.get("state") == "completed":
                    done = params.get("receivedBytes", 0)
            print("downloaded", done or 0)
            for name in os.listdir(downloads):
                with open(os.path.join(downloads, name), "rb") as f:
                    if b"start signaling" in f.read():
                        print("bundle has the start")
    finally:
        headless_tab.stop(browser)


def main(args):
    if args[0] == "collect":
        collect(int(args[1]))
    elif args[0] == "occupy":
        occupy(int(args[1]), int(args[2]), args[3] if len(args) > 3 else "")
    elif args[0] == "cookies":
        cookies(int(args[1]))
    elif args[0] == "register":
        asyncio.run(register(args[1], args[2]))
    elif args[0] == "plant":
        asyncio.run(plant(args[1], args[2:]))
    elif args[0] == "open":
        asyncio.run(open_start(args[1], args[2]))
    elif args[0] == "visit":
        asyncio.run(visit(args[1], args[2]))
    elif args[0] == "log":
        asyncio.run(log(args[1], args[2], args[3], args[4]))
    sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1:])
