# Headless chromium on a profile folder of its own and a DevTools client of
# its one tab, for the peers that drive a browser: the client's pages
# (tests/client) and chromium's own peer connection (tests/media).
#
#   async with headless_tab.tab(profile, flags, devtools=...) as dt:
#       if dt is None: ...   # chromium did not come up
#
# The browser is stopped when the block ends, however it ends.
import asyncio
import contextlib
import http.server
import json
import os
import socket
import subprocess
import threading
import time
import urllib.request

import websockets


# One HTML page served for every path on a loopback port of its own (a
# secure context, another origin than the client's), until the process
# ends; the server is returned (its port in server_address[1]).
def serve_page(body):
    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# The handler on this port of both loopback addresses, 127.0.0.1 and ::1,
# each served in a thread of its own until the process ends; the two
# servers are returned.
def serve_on_both_loopbacks(port, handler):
    class V6(http.server.ThreadingHTTPServer):
        address_family = socket.AF_INET6

    servers = [http.server.ThreadingHTTPServer(("127.0.0.1", port), handler), V6(("::1", port), handler)]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    return servers


# flags: more of chromium's own; stderr: where its log goes (None: ours).
def start(profile, flags=(), stderr=subprocess.DEVNULL):
    return subprocess.Popen(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--user-data-dir=" + profile, "--remote-debugging-port=0",
                             "--remote-allow-origins=*"] + list(flags) + ["about:blank"],
                            stdout=subprocess.DEVNULL, stderr=stderr)


# The tab's DevTools websocket address, once chromium wrote the port it took;
# None when it did not within the timeout or ended first.
async def page_socket(browser, profile, timeout):
    active = os.path.join(profile, "DevToolsActivePort")
    end = time.monotonic() + timeout
    while not os.path.exists(active) or len(open(active).read().split()) < 2:
        if time.monotonic() > end or browser.poll() is not None:
            return None
        await asyncio.sleep(0.1)
    dt_port = open(active).read().split()[0]
    pages = json.load(urllib.request.urlopen("http://127.0.0.1:%s/json/list" % dt_port, timeout=timeout))
    return [p for p in pages if p.get("type") == "page"][0]["webSocketDebuggerUrl"]


def stop(browser):
    browser.terminate()
    try:
        browser.wait(10)
    except subprocess.TimeoutExpired:
        browser.kill()


# A tab's DevTools websocket: commands by id, answers waited for (timeout
# seconds each); eval gives an expression's value, awaiting a promise. The
# events that come meanwhile go to on_event.
class DevTools:
    def __init__(self, ws, timeout=60):
        self.ws = ws
        self.next = 0
        self.timeout = timeout

    def on_event(self, msg):
        pass

    async def call(self, method, **params):
        self.next += 1
        mine = self.next
        await self.ws.send(json.dumps({"id": mine, "method": method, "params": params}))
        while True:
            msg = json.loads(await asyncio.wait_for(self.ws.recv(), self.timeout))
            if msg.get("id") == mine:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            if "method" in msg:
                self.on_event(msg)

    async def eval(self, expression):
        r = await self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        return r.get("result", {}).get("value")


# Chromium started with flags (each peer's own, beyond the common ones) on
# profile, and the tab's DevTools client made by devtools(websocket,
# timeout); None in its place when the tab's DevTools did not come up within
# timeout seconds. stderr: where chromium's log goes (None: the peer's own).
@contextlib.asynccontextmanager
async def tab(profile, flags=(), stderr=subprocess.DEVNULL, timeout=60, devtools=DevTools):
    browser = start(profile, flags, stderr)
    try:
        url = await page_socket(browser, profile, timeout)
        if url is None:
            yield None
            return
        async with websockets.connect(url, max_size=None) as ws:
            yield devtools(ws, timeout)
    finally:
        stop(browser)
