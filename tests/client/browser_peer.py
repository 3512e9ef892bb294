#!/usr/bin/python3
# Headless chromium driven over its DevTools protocol (python3-websockets)
# through the client's pages, against a stand-in PBX of its own:
#   browser_peer.py HTTP_PORT PBX_PORT WORKDIR [START_ADDRESS]
# The client listens on localhost:HTTP_PORT; the start page is opened with
# START_ADDRESS, the address the program printed (its one-time code brings
# the service password, which ORDALIS_SERVICE_PASSWORD tells the peer), or
# without it with the parameters given directly, the service password
# among them. The stand-in PBX speaks TLS
# with WORKDIR/srv.pem and srv.key (a certificate for localhost, which the
# client trusts) on 127.0.0.1:PBX_PORT, the app proxy's origin: its app page
# under /PBX0/APPCLIENT/, the same under /OLD/APPCLIENT/ whose "CheckBuild"
# websocket answers an old version, and /FOREIGN/APPCLIENT/appclient.htm
# redirecting to a plain copy of it on 127.0.0.2:PBX_PORT, outside the
# proxy; and its app reached as 127.0.0.1:PBX_PORT (the certificate names
# that address too), an origin the client was never told of. One line per
# step is printed:
#   form 0|1 / config JSON / session 0|1 / address URL /
#   [reload form|refused|none] / opened URL /
#   app-login yes|no / foreign-origin STATUS TITLE / mismatch 0|1 /
#   foreign URL ERROR hits / tabs IDS / app-clicked / log-asked N /
#   downloaded SIZE /
#   [again form|refused|none TEXT]
# reload: the start address opened once more in the same tab; again: the
# same in a tab without the password (its session storage cleared).
import asyncio
import http
import json
import ssl
import os
import sys
import time
import urllib.parse

import websockets

import headless_tab

STEP_TIMEOUT = 60


# The app logs in to the client's "/client" session with the credential the
# start page keeps for the tab's session.
APP_PAGE = b"""<!DOCTYPE html><html><head><title>stand-in app</title><script>
var ws = new WebSocket("ws://" + location.host + "/client/websocket");
ws.onopen = function () { ws.send(JSON.stringify({mt: "AppChallenge"})); };
ws.onmessage = function (e) {
    var m = JSON.parse(e.data);
    if (m.mt === "AppChallengeResult") {
        var text = "client:::::" + m.challenge + ":" + (sessionStorage.getItem("appclient-servicePwd") || "");
        crypto.subtle.digest("SHA-256", new TextEncoder().encode(text)).then(function (d) {
            var hex = Array.prototype.map.call(new Uint8Array(d), function (b) {
                return ("0" + b.toString(16)).slice(-2); }).join("");
            ws.send(JSON.stringify({mt: "AppLogin", app: "client", domain: "", sip: "", guid: "", dn: "",
                                    digest: hex}));
        });
    } else if (m.mt === "AppLoginResult") {
        window.loggedIn = m.ok ? "yes" : "no";
    }
};
</script></head><body>pbx app</body></html>"""


class StandInPbx:
    def __init__(self, port):
        self.port = port
        self.foreign_hits = 0

    def process_request(self, path, headers):
        if headers.get("Upgrade", "").lower() == "websocket":
            return None
        cors = [("Access-Control-Allow-Origin", "*"), ("Cache-Control", "no-store")]
        host = headers.get("Host", "")
        if path.startswith("/FOREIGN/"):
            # Scheme-relative, to an address the client was never given: the
            # app proxy sends the browser there itself, over TLS as the PBX
            # is reached, never through the proxy (and the other address has
            # no TLS and no certificate for its name).
            where = "//127.0.0.2:%d/PBX0/APPCLIENT/appclient.htm" % self.port
            return http.HTTPStatus(302), [("Location", where), ("Content-Length", "0")] + cors, b""
        if path.split("?")[0] in ("/PBX0/APPCLIENT/appclient.htm", "/OLD/APPCLIENT/appclient.htm"):
            if host.startswith("127.0.0.2"):
                self.foreign_hits += 1
            return http.HTTPStatus(200), [("Content-Type", "text/html"), ("Content-Length", str(len(APP_PAGE)))] + cors, APP_PAGE
        return http.HTTPStatus(404), [("Content-Length", "0")] + cors, b""

    async def websocket(self, ws, path):
        version = "13r1" if path.startswith("/OLD/") else "16r1"
        try:
            async for text in ws:
                if json.loads(text).get("mt") == "CheckBuild":
                    await ws.send(json.dumps({"mt": "CheckBuildResult", "version": version}))
        except websockets.ConnectionClosed:
            pass   # the page closes as soon as it has the answer


class DevTools(headless_tab.DevTools):
    def __init__(self, ws, timeout=60):
        super().__init__(ws, timeout)
        self.paused = []
        self.asked = 0

    def on_event(self, msg):
        if msg["method"] in ("Fetch.requestPaused", "Fetch.authRequired"):
            self.paused.append(msg)

    # The requests held since the last call go on; a login the browser would
    # ask the person for is answered as the person does.
    async def answer_logins(self, user, password):
        # A command that needs no script: the page may be between documents.
        await self.call("Browser.getVersion")
        while self.paused:
            msg = self.paused.pop(0)
            request = msg["params"]["requestId"]
            if msg["method"] == "Fetch.authRequired":
                self.asked += 1
                await self.call("Fetch.continueWithAuth", requestId=request,
                                authChallengeResponse={"response": "ProvideCredentials", "username": user,
                                                       "password": password})
            else:
                await self.call("Fetch.continueRequest", requestId=request)

    async def wait_for(self, expression, timeout=STEP_TIMEOUT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                value = await self.eval(expression)
            except RuntimeError:
                value = None   # a navigation replaced the context
            if value:
                return value
            await asyncio.sleep(0.1)
        return None

    # A click as the person makes it: the browser counts it as the person's
    # own (a form it submits says so to the server).
    async def click(self, element_id):
        await self.call("Runtime.evaluate", expression="document.getElementById(%s).click()" % json.dumps(element_id),
                        userGesture=True)

    # The page may be redirected (the client's pages move to a versioned
    # folder): the new document is the one without the old one's mark.
    async def open(self, url):
        await self.eval("window.leftBehind = true")
        await self.call("Page.navigate", url=url)
        await self.wait_for("!window.leftBehind && document.readyState === 'complete'")


# The stand-in's servers: over TLS with WORKDIR/srv.pem and srv.key on
# 127.0.0.1:port, plain on 127.0.0.2:port.
async def serve(pbx, port, work):
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(os.path.join(work, "srv.pem"), os.path.join(work, "srv.key"))
    return [await websockets.serve(pbx.websocket, "127.0.0.1", port, ssl=tls, process_request=pbx.process_request),
            await websockets.serve(pbx.websocket, "127.0.0.2", port, process_request=pbx.process_request)]


# What the start page shows: the server form, the refused code, or neither.
START_PAGE_STATE = ("document.getElementById('server-form') ? 'form' : "
                    "document.getElementById('code-refused') ? 'refused' : ''")


async def run(http_port, pbx_port, work, start_address):
    password = os.environ.get("ORDALIS_SERVICE_PASSWORD", "")
    pbx = StandInPbx(pbx_port)
    servers = await serve(pbx, pbx_port, work)
    profile = os.path.join(work, "devtools-profile")
    downloads = os.path.join(work, "downloads")
    os.makedirs(downloads, exist_ok=True)
    try:
        async with headless_tab.tab(profile, timeout=STEP_TIMEOUT, devtools=DevTools) as dt:
            if dt is None:
                print("devtools none")
                return
            await dt.call("Page.enable")
            try:
                await dt.call("Browser.setDownloadBehavior", behavior="allow", downloadPath=downloads)
            except RuntimeError:
                await dt.call("Page.setDownloadBehavior", behavior="allow", downloadPath=downloads)
            # The run's own host, the start address's: the whole session
            # stays on it.
            local = urllib.parse.urlsplit(start_address).netloc if start_address else "localhost:%d" % http_port
            base = "http://%s/client/" % local
            proxy = "http://%s/appproxy/ext/" % local
            query = urllib.parse.urlencode({"launcherVersion": "16r1", "proxy": proxy, "servicePwd": password})

            # A password an earlier version left in the lasting storage.
            await dt.open(base + "fixcert.htm")
            await dt.eval("localStorage.setItem('appclient-config', JSON.stringify({servicePwd: 'left-behind'})); true")

            # The server form, and the start address's parameters kept.
            await dt.open(start_address or base + "start.htm?" + query)
            form = await dt.wait_for("!!document.getElementById('server-form')")
            print("form", 1 if form else 0)
            print("config", await dt.eval("localStorage.getItem('appclient-config')"))
            # The tab holds a credential, and it is not the lasting password.
            held = await dt.eval("sessionStorage.getItem('appclient-servicePwd')")
            print("session", 1 if held and held != password else 0)
            print("address", await dt.eval("location.href"))
            if start_address:
                await dt.open(start_address)
                print("reload", await dt.wait_for(START_PAGE_STATE) or "none")

            async def connect(server):
                await dt.open(base + "start.htm?action=config")
                await dt.wait_for("!!document.getElementById('server-form')")
                await dt.eval("document.getElementById('server').value = %s; true" % json.dumps(server))
                await dt.click("connect")

            # The PBX's app through the app proxy.
            await connect("localhost:%d" % pbx_port)
            opened = await dt.wait_for("document.title === 'stand-in app' && location.href")
            print("opened", opened)
            print("app-login", await dt.wait_for("window.loggedIn"))

            # A page of an origin the client was never told of: refused, so
            # it never runs beside the local services.
            foreign = proxy + "127.0.0.1:%d/PBX0/APPCLIENT/appclient.htm" % pbx_port
            status = await dt.eval("fetch(%s).then(function (r) { return r.status; })" % json.dumps(foreign))
            await dt.open(foreign)
            print("foreign-origin", status, json.dumps(await dt.eval("document.title")))

            # An old PBX: the mismatch screen.
            await connect("localhost:%d/OLD" % pbx_port)
            print("mismatch", 1 if await dt.wait_for("!!document.getElementById('mismatch')") else 0)

            # A redirect out of the proxy: nothing opens.
            await connect("localhost:%d/FOREIGN" % pbx_port)
            error = await dt.wait_for("document.getElementById('error') && "
                                      "document.getElementById('error').textContent")
            await asyncio.sleep(1)
            print("foreign", await dt.eval("location.href"), json.dumps(error), pbx.foreign_hits)

            # The settings page: tabs, the "App" trace switch, the log download.
            await dt.open(base + "config.htm")
            await dt.wait_for("!!document.getElementById('trace-App') && "
                              "!document.getElementById('trace-mail').classList.contains('hidden')")
            tabs = await dt.eval("Array.from(document.querySelectorAll('[id^=tab-]')).map(e => e.id).join(',')")
            print("tabs", tabs)
            await dt.eval("document.getElementById('trace-App').click(); true")
            checked = await dt.wait_for("document.getElementById('trace-App').checked")
            print("app-clicked", 1 if checked else 0)
            # A change while config.json cannot be written (a folder where its
            # temporary file goes): the page notes it is not saved yet, and
            # drops the note once the client has written it.
            # The switch before may still be being written: its temporary
            # file goes first.
            blocker = os.path.join(work, "config.json.tmp")
            end = time.monotonic() + STEP_TIMEOUT
            while True:
                try:
                    os.mkdir(blocker)
                    break
                except FileExistsError:
                    if time.monotonic() > end:
                        raise
                    await asyncio.sleep(0.05)
            await dt.eval("document.getElementById('switch-autostart').click(); true")
            note = await dt.wait_for("document.getElementById('unsaved') && "
                                     "document.getElementById('unsaved').textContent")
            print("unsaved-shown", json.dumps(note))
            os.rmdir(blocker)
            gone = await dt.wait_for("!document.getElementById('unsaved')")
            print("unsaved-gone", 1 if gone else 0)
            # The log asks the person for the lasting password (the page
            # holds this run's credential only), typed into the browser's
            # own login prompt.
            await dt.call("Fetch.enable", patterns=[{"urlPattern": "*/log*"}], handleAuthRequests=True)
            await dt.eval("document.getElementById('trace-download').click(); true")
            saved = os.path.join(downloads, "log.txt")
            end = time.monotonic() + STEP_TIMEOUT
            while time.monotonic() < end and not (os.path.exists(saved) and
                                                  not any(f.endswith(".crdownload") for f in os.listdir(downloads))):
                await dt.answer_logins("log", password)
                await asyncio.sleep(0.1)
            await dt.call("Fetch.disable")
            print("log-asked", dt.asked)
            print("downloaded", os.path.getsize(saved) if os.path.exists(saved) else -1)

            if start_address:
                await dt.eval("sessionStorage.clear(); true")
                await dt.open(start_address)
                state = await dt.wait_for(START_PAGE_STATE) or "none"
                print("again", state, json.dumps(await dt.eval("document.body.innerText")))
            sys.stdout.flush()
    finally:
        for s in servers:
            s.close()


if __name__ == "__main__":
    asyncio.run(run(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else ""))
