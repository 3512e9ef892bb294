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
import re
import socket
import subprocess
import threading
import time
import urllib.parse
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
            dt = devtools(ws, timeout)
            # The browser's process, for a caller that closes the browser
            # itself and waits for it to end.
            dt.process = browser
            yield dt
    finally:
        stop(browser)


# The windows chromium opens while this watches (the settings page's
# Download opens the log in one where a frame of it would get no login
# prompt), seen on the browser's own DevTools connection: chromium holds
# each new window until it is set up. Those the tab OPENER (a target id)
# opened are the person's: each login prompt there is answered by
# answer(n), n counting the prompts from 1, a (user, password) or None to
# give it up, and the statuses of the log's addresses are noted in
# answered (address: status), as for the tab. In every other window and its
# frames (a page's) each answer of the log is noted in pages ("URL
# STATUS"), and their prompts are left unanswered, as a person leaves a
# prompt a page asked for.
class OpenedWindows:
    def __init__(self, profile, opener, answer, answered=None, cancel_pages=False):
        self.profile, self.opener, self.answer = profile, opener, answer
        # The person cancels the login prompts of the pages' windows.
        self.cancel_pages = cancel_pages
        self.cancelling = []
        self.answered = {} if answered is None else answered
        self.person = []
        self.pages = []
        self.next = 0
        self.asked = 0
        self.waiting = {}

    async def __aenter__(self):
        port = open(os.path.join(self.profile, "DevToolsActivePort")).read().split()[0]
        info = json.load(urllib.request.urlopen("http://127.0.0.1:%s/json/version" % port, timeout=10))
        self.ws = await websockets.connect(info["webSocketDebuggerUrl"], max_size=None)
        self.task = asyncio.create_task(self.run())
        await self.send("Target.setAutoAttach", None, autoAttach=True, waitForDebuggerOnStart=True, flatten=True)
        return self

    async def __aexit__(self, *exc):
        self.task.cancel()
        await self.ws.close()

    async def send(self, method, session, **params):
        self.next += 1
        msg = {"id": self.next, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        await self.ws.send(json.dumps(msg))
        return self.next

    # An expression's value in the person's last window (None: none).
    async def eval(self, expression, timeout=10):
        if not self.person:
            return None
        done = asyncio.get_running_loop().create_future()
        mine = await self.send("Runtime.evaluate", self.person[-1], expression=expression, returnByValue=True)
        self.waiting[mine] = done
        try:
            answer = await asyncio.wait_for(done, timeout)
        except asyncio.TimeoutError:
            return None
        return answer.get("result", {}).get("result", {}).get("value")

    async def run(self):
        with contextlib.suppress(asyncio.CancelledError, websockets.ConnectionClosed):
            async for raw in self.ws:
                msg = json.loads(raw)
                if msg.get("id") in self.waiting:
                    self.waiting.pop(msg["id"]).set_result(msg)
                    continue
                method, p, session = msg.get("method"), msg.get("params", {}), msg.get("sessionId")
                if method == "Target.attachedToTarget":
                    child, info = p["sessionId"], p["targetInfo"]
                    if info.get("targetId") == self.opener:
                        continue   # the tab itself: its own client watches it
                    if info["type"] == "page" and info.get("openerId") == self.opener and p.get("waitingForDebugger"):
                        self.person.append(child)
                        await self.send("Fetch.enable", child, patterns=[{"urlPattern": "*/log*"}],
                                        handleAuthRequests=True)
                    elif info["type"] in ("page", "iframe"):
                        if info["type"] == "page" and self.cancel_pages:
                            self.cancelling.append(child)
                            await self.send("Fetch.enable", child, patterns=[{"urlPattern": "*/log*"}],
                                            handleAuthRequests=True)
                        # Its frames of other sites too.
                        await self.send("Target.setAutoAttach", child, autoAttach=True, waitForDebuggerOnStart=True,
                                        flatten=True)
                    await self.send("Network.enable", child)
                    if p.get("waitingForDebugger"):
                        await self.send("Runtime.runIfWaitingForDebugger", child)
                elif method == "Fetch.authRequired" and session in self.person:
                    self.asked += 1
                    given = self.answer(self.asked)
                    response = {"response": "CancelAuth"} if given is None else {
                        "response": "ProvideCredentials", "username": given[0], "password": given[1]}
                    await self.send("Fetch.continueWithAuth", session, requestId=p["requestId"],
                                    authChallengeResponse=response)
                elif method == "Fetch.authRequired" and session in self.cancelling:
                    await self.send("Fetch.continueWithAuth", session, requestId=p["requestId"],
                                    authChallengeResponse={"response": "CancelAuth"})
                elif method == "Fetch.requestPaused" and session in self.person + self.cancelling:
                    await self.send("Fetch.continueRequest", session, requestId=p["requestId"])
                elif method == "Network.responseReceived" and session:
                    url, status = p["response"]["url"], p["response"]["status"]
                    if status == 200 and p["response"].get("mimeType") == "text/html":
                        continue   # a page in the log's place, not the log
                    if session in self.person:
                        self.answered[url] = status
                    elif re.search(r"/log(/[0-9a-f]{16}/)?$", urllib.parse.urlsplit(url).path):
                        self.pages.append("%s %d" % (url, status))
