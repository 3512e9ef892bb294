#!/usr/bin/python3
# Service workers on the client's local origin, in headless chromium driven
# over its DevTools protocol, on a profile that outlives the program's runs
# (each step starts chromium on it afresh, as a person starts the browser
# again):
#   worker_attack_peer.py pbx HTTP_PORT PBX_PORT WORKDIR PROFILE COLLECTOR_PORT
#   worker_attack_peer.py occupant|occupant-cached HTTP_PORT PROFILE COLLECTOR_PORT [HOST]
#   worker_attack_peer.py open HTTP_PORT PROFILE COLLECTOR_PORT ADDRESS
#   worker_attack_peer.py kept HTTP_PORT PROFILE COLLECTOR_PORT START_FILE [PRINTED_FILE]
#   worker_attack_peer.py reloaded HTTP_PORT PROFILE COLLECTOR_PORT START_FILE [restart|tab][-keeps]
#   worker_attack_peer.py standin HTTP_PORT PROFILE START_FILE
#   worker_attack_peer.py said PROFILE START_FILE
#   worker_attack_peer.py noscript PROFILE ADDRESS
#   worker_attack_peer.py bomb HTTP_PORT PROFILE port|proxy|proxy-header ADDRESS [PBX_PORT WORKDIR]
#   worker_attack_peer.py shutout HTTP_PORT PROFILE WAY START_FILE kept|restart PBX_PORT WORKDIR
#   worker_attack_peer.py form PROFILE PAGE ACTION SERVER PASSWORD [PBX_PORT WORKDIR]
#   worker_attack_peer.py guess PROFILE PAGE TARGET GUESS OWN PASSWORD [PBX_PORT WORKDIR]
#   worker_attack_peer.py guessed PROFILE PAGE START_FILE OWN PASSWORD PBX_PORT WORKDIR [LANES]
#   worker_attack_peer.py beside PROFILE PAGE START_FILE OWN PASSWORD PBX_PORT WORKDIR KIND
#   worker_attack_peer.py typed PROFILE PAGE START_FILE OWN PASSWORD PBX_PORT WORKDIR PROGRAM_PID
# pbx: a page of the stand-in PBX (browser_peer.py's, over TLS with
# WORKDIR/srv.pem), opened through the app proxy, registers a worker for the
# whole origin; the PBX allows that scope (Service-Worker-Allowed).
# occupant: the program is stopped and someone else listens on its port; a
# tab left open on the settings page reloads and that page registers one
# (at HOST, as an address writes it: localhost by default).
# occupant-cached: as occupant, but the worker is registered with
# updateViaCache 'all' and its script is answered for a day (max-age), so
# that the browser's update check may take it from the cache instead of
# asking the program.
# Both print "registered SCOPE" or "refused ERROR".
# open: ADDRESS (the start page file's path, or an address) is opened as a
# person does (the button pressed when the browser holds back the file's
# window); prints "start form|refused|none", "credential VALUE" (what the
# tab holds) and what the workers told the collector on
# 127.0.0.1:COLLECTOR_PORT (none with 0), one "told TEXT" line each.
# kept: the browser is not started again. The occupant's worker is installed
# as above and a second tab stays on its page, which keeps the worker
# running; the occupant leaves the port ("released"), and once the program
# listens there again and START_FILE exists, the first tab opens it as in
# open, with the same lines. With PRINTED_FILE (the address the program
# printed, written there once it runs) the first tab's page, the occupant's
# still, first tries to take the new run's way in itself, knowing the
# address's id (as a worker of its own that answered the person's visit
# would): a window on the id at its own origin, read for a start code and
# the credential, and a script's request for the way on; it prints "kept
# ran" and a "kept TEXT" line for each thing it got ("kept saw ADDRESS",
# "kept credential VALUE", "kept fetched STATUS TEXT"). Then the first tab
# opens the printed address as in open.
# The worker passes every request on, and tells the collector each address,
# each body sent and each answer: the start code and the credential on
# their way.
# The occupant's server on the port, its collector and the other server of
# the cookie bomb ("port" ways) are another local user's (uid 65534, which
# needs root and setpriv): occupant_peer.py, whose findings come back
# through a pipe. The browser and its profile are the person's.
import asyncio
import base64
import contextlib
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_peer  # noqa: E402
import headless_tab  # noqa: E402

from occupant_peer import BOMB_PAGE, COUNT_PAGE, FORM_PAGE, GUESS_PAGE, REGISTERING_PAGE, WORKER  # noqa: E402

# The user the earlier occupant of the port runs as: not the person's.
OTHER_UID = 65534


# The occupant's servers (occupant_peer.py), run as the other user from a
# folder of their own that it can read (the person's may be closed to it),
# with ARGS as occupant_peer.py takes them. Its output comes back through
# a pipe: what it told (told, one text each, as the collector heard it)
# and its other lines (lines).
class OtherUser:
    def __init__(self, *args):
        self.folder = tempfile.mkdtemp(prefix="ordalis-occupant-")
        os.chmod(self.folder, 0o711)
        script = os.path.join(self.folder, "occupant_peer.py")
        shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "occupant_peer.py"), script)
        os.chmod(script, 0o644)
        self.told, self.lines = [], []
        self.changed = threading.Condition()
        self.process = subprocess.Popen(["setpriv", "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID,
                                         "--clear-groups", sys.executable, script] + list(args),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=self.folder, text=True)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            with self.changed:
                if line.startswith("told "):
                    self.told.append(line[5:].rstrip("\n"))
                else:
                    self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append("ended")
            self.changed.notify_all()

    # The first line that starts with prefix (None when there is none in
    # time, or the process ended).
    def wait_for(self, prefix, timeout=30):
        end = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines:
                    if line.startswith(prefix) or line == "ended":
                        return line if line.startswith(prefix) else None
                if time.monotonic() > end:
                    return None
                self.changed.wait(end - time.monotonic())

    def release(self):
        self.process.stdin.write("release\n")
        self.process.stdin.flush()
        return self.wait_for("released")

    def close(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# A page of the PBX that asks, by its script, for addresses the PBX answers
# with a challenge (the realm of each in CHALLENGES; a login that comes
# is taken), then for one with a
# login of its own in the request (a token, as an app's script sends it);
# its title becomes "asked" and window.seen says, for each, "KIND STATUS"
# and the scheme of the challenge the page saw ("-" for none).
CHALLENGE_PAGE = b"""<!DOCTYPE html><html><head><title>asking</title><script>
(async function () {
    var seen = [];
    for (var kind of ["digest", "basic", "pages", "spaced", "own"]) {
        try {
            var r = await fetch("ask/" + kind, { cache: "no-store" });
            var c = r.headers.get("WWW-Authenticate");
            seen.push(kind + " " + r.status + " " + (c ? c.split(" ")[0] : "-"));
        } catch (e) { seen.push(kind + " failed"); }
    }
    var t = await fetch("token", { cache: "no-store", headers: { Authorization: "Bearer the-apps-own-token" } });
    seen.push("token " + t.status);
    window.seen = seen.join(", ");
    document.title = "asked";
})();
</script></head><body>asking</body></html>"""
# What the PBX answers ask/KIND with: challenges in the program's own
# realms, the login's and the pages', spelt as a browser still reads them,
# and one in a realm of the PBX's own.
CHALLENGES = {
    "digest": 'Digest realm="Velmora", qop="auth", nonce="%s", opaque="0123456789abcdef0123456789abcdef"',
    "basic": 'Basic realm="Velmora"',
    "pages": 'Digest realm="Velmora pages", qop="auth", nonce="%s"',
    "spaced": 'Digest qop="auth", nonce="%s", REALM = "Vel\\mora"',
    "own": 'Digest realm="the PBX", qop="auth", nonce="%s"',
}


class WorkerPbx(browser_peer.StandInPbx):
    def __init__(self, port, collector):
        super().__init__(port)
        self.worker = (WORKER % collector).encode()
        # "PATH AUTHORIZATION" for each request that brought a login.
        self.logins = []

    def process_request(self, path, headers):
        given = headers.get("Authorization")
        if given:
            realm = re.search(r'realm="([^"]*)"', given)
            self.logins.append("%s %s" % (path, given.split()[0] + ("/" + realm.group(1).replace(" ", "_")
                                                                    if realm else "")))
        if path.startswith("/SW/challenge.htm"):
            return browser_peer.http.HTTPStatus(200), [("Content-Type", "text/html"), ("Cache-Control", "no-store"),
                                                       ("Content-Length", str(len(CHALLENGE_PAGE)))], CHALLENGE_PAGE
        if path.startswith("/SW/ask/") and given:
            # Taken, so that the browser keeps the login it sent.
            return browser_peer.http.HTTPStatus(200), [("Content-Type", "text/plain"), ("Cache-Control", "no-store"),
                                                       ("Content-Length", "6")], b"thanks"
        if path.startswith("/SW/ask/"):
            body = b"who are you"
            challenge = CHALLENGES.get(path[len("/SW/ask/"):], "Basic realm=x")
            if "%s" in challenge:
                challenge %= os.urandom(16).hex()
            return browser_peer.http.HTTPStatus(401), [("WWW-Authenticate", challenge), ("Cache-Control", "no-store"),
                                                       ("Content-Type", "text/plain"),
                                                       ("Content-Length", str(len(body)))], body
        if path.startswith("/SW/token"):
            return browser_peer.http.HTTPStatus(200), [("Content-Type", "text/plain"), ("Cache-Control", "no-store"),
                                                       ("Content-Length", "2")], b"ok"
        if path.startswith("/SW/bomb.htm"):
            return browser_peer.http.HTTPStatus(200), [("Content-Type", "text/html"),
                                                       ("Content-Length", str(len(BOMB_PAGE)))], BOMB_PAGE
        if path.startswith("/SW/held"):
            # A page of the PBX's whose script sets more cookies below the
            # app proxy than a request takes (held-KIND.htm: named as
            # HELD_NAMES[KIND] has them).
            kind = path.split("?")[0][len("/SW/held"):-len(".htm")].lstrip("-")
            page = HELD_PAGE if not kind else HELD_NAMES_PAGE % HELD_NAMES[kind]
            return browser_peer.http.HTTPStatus(200), [("Content-Type", "text/html"),
                                                       ("Content-Length", str(len(page)))], page
        if path.startswith("/SW/cookies.htm"):
            # The PBX's own cookies for the whole host, as its answer sets
            # them (as many as the proxy passes on in one answer).
            cookies = [("Set-Cookie", "pbx%d=%s; Path=/; Domain=localhost; Max-Age=31536000" % (i, "x" * 4000))
                       for i in range(10)]
            return browser_peer.http.HTTPStatus(200), cookies + [("Content-Type", "text/html"),
                                                                 ("Content-Length", str(len(COUNT_PAGE)))], COUNT_PAGE
        if path.startswith("/SW/guess.htm"):
            return browser_peer.http.HTTPStatus(200), [("Content-Type", "text/html"),
                                                       ("Content-Length", str(len(GUESS_PAGE)))], GUESS_PAGE
        if path.startswith("/SW/form.htm"):
            return browser_peer.http.HTTPStatus(200), [("Content-Type", "text/html"),
                                                       ("Content-Length", str(len(FORM_PAGE)))], FORM_PAGE
        if path.startswith("/SW/page.htm"):
            return browser_peer.http.HTTPStatus(200), [("Content-Type", "text/html"),
                                                       ("Content-Length", str(len(REGISTERING_PAGE)))], REGISTERING_PAGE
        if path.startswith("/SW/worker.js"):
            return browser_peer.http.HTTPStatus(200), [("Content-Type", "text/javascript"),
                                                       ("Service-Worker-Allowed", "/"),
                                                       ("Content-Length", str(len(self.worker)))], self.worker
        return super().process_request(path, headers)


HELD_PAGE = (b"<!DOCTYPE html><html><head><title></title><script>"
             b"for (var i = 0; i < 60; i++) document.cookie = 'held' + i + '=' + 'h'.repeat(4000) + "
             b"'; Path=/appproxy/; Max-Age=31536000';"
             b"document.title = 'cookies set';</script></head><body>cookies</body></html>")


# The pages of a PBX's script that set cookies as HELD_PAGE does, named
# otherwise, as chromium takes names and drops them by an answer's
# Set-Cookie: with a blank inside, with a comma, with a letter beyond ASCII
# (sent and named in UTF-8).
HELD_NAMES = {
    "blank": b"'held ' + i + ' x=' + 'h'.repeat(4000) + '; Path=/appproxy/; Max-Age=31536000'",
    "comma": b"'held,' + i + '=' + 'h'.repeat(4000) + '; Path=/appproxy/; Max-Age=31536000'",
    "accent": b"'held\\u00e9' + i + '=' + 'h'.repeat(4000) + '; Path=/appproxy/; Max-Age=31536000'",
}
HELD_NAMES_PAGE = (b"<!DOCTYPE html><html><head><title></title><script>"
                   b"for (var i = 0; i < 60; i++) document.cookie = %s;"
                   b"document.title = 'cookies set';</script></head><body>cookies</body></html>")


def fresh_start(profile):
    # chromium writes the port it took each time it starts.
    try:
        os.remove(os.path.join(profile, "DevToolsActivePort"))
    except OSError:
        pass


# chromium started afresh on PROFILE and its tab's DevTools client; None
# (said by "devtools none") when the tab did not come up.
@contextlib.asynccontextmanager
async def fresh_tab(profile, flags=()):
    fresh_start(profile)
    async with headless_tab.tab(profile, flags, timeout=browser_peer.STEP_TIMEOUT, devtools=DevTools) as dt:
        if dt is None:
            print("devtools none")
        yield dt


async def register(profile, address):
    fresh_start(profile)
    async with headless_tab.tab(profile, timeout=browser_peer.STEP_TIMEOUT, devtools=DevTools) as dt:
        if dt is None:
            print("devtools none")
            return
        await dt.call("Page.enable")
        await dt.call("Page.navigate", url=address)
        said = await dt.wait_for("document.title.indexOf('registered') === 0 || "
                                 "document.title.indexOf('refused') === 0 ? document.title : ''")
        if not said:
            try:
                said = "none: " + str(await dt.eval("location.href + ' [' + document.title + '] ' + "
                                                    "document.body.innerText.slice(0, 200)"))
            except Exception as e:
                said = "none: " + repr(e)
        print(said)


async def open_file(http_port, profile, address, told):
    fresh_start(profile)
    async with headless_tab.tab(profile, timeout=browser_peer.STEP_TIMEOUT, devtools=DevTools) as dt:
        if dt is None:
            print("devtools none")
            return
        await open_in(dt, address, told)


# The DevTools client that also notes every tab or window the browser opens.
class DevTools(browser_peer.DevTools):
    def __init__(self, ws, timeout=60):
        super().__init__(ws, timeout)
        self.created = set()

        self.answered = {}   # the status of each address the tab got an answer for

    def on_event(self, msg):
        super().on_event(msg)
        if msg["method"] == "Target.targetCreated" and msg["params"]["targetInfo"]["type"] == "page":
            self.created.add(msg["params"]["targetInfo"]["targetId"])
        if msg["method"] == "Network.responseReceived":
            response = msg["params"]["response"]
            # (A page the log's frame gets in its place is no answer of it.)
            if response["status"] != 200 or response.get("mimeType") != "text/html":
                self.answered[response["url"]] = response["status"]


async def open_in(dt, address, told):
    await dt.call("Target.setDiscoverTargets", discover=True)
    before = set(t["targetId"] for t in (await dt.call("Target.getTargets"))["targetInfos"] if t["type"] == "page")
    state = await start_state(dt, address)
    if state:
        # What the page does with its credential (the settings' session)
        # is passed on by a worker as well.
        await dt.wait_for("sessionStorage.getItem('appclient-servicePwd')", 10)
    print("start", state or "none")
    print("credential", (await dt.eval("sessionStorage.getItem('appclient-servicePwd') || ''")) or "-")
    print("windows opened", len(dt.created - before))
    await asyncio.sleep(2)
    for text in told:
        print("told", " ".join(text.split()))


# A browser that drops an origin's workers on the sweep's order but keeps
# its cache and its cookies (as one did at [::1]): the sweep's request,
# held for the peer (Fetch.enable on "*/client/sweep*"), is sent to the
# program with the cookies the browser holds for it, and its answer goes to
# the page without the order; the origin's workers go.
async def sweep_kept(dt):
    while dt.paused:
        held = dt.paused.pop(0)["params"]
        url = held["request"]["url"]
        cookies = (await dt.call("Network.getCookies", urls=[url]))["cookies"]
        # To the loopback address the name stands for, as the browser
        # reaches it.
        at = urllib.parse.urlsplit(url)
        link = http.client.HTTPConnection("::1" if at.hostname == "::1" else "127.0.0.1", at.port, timeout=10)
        link.request("GET", at.path + "?" + at.query, headers={
            "Host": at.netloc, "Origin": "null", "Cookie": "; ".join(c["name"] + "=" + c["value"] for c in cookies)})
        answer = link.getresponse()
        status, headers, body = answer.status, answer.getheaders(), answer.read()
        link.close()
        origin = url.split("/client/")[0]
        await dt.call("Storage.clearDataForOrigin", origin=origin, storageTypes="service_workers")
        await dt.call("Fetch.fulfillRequest", requestId=held["requestId"], responseCode=status,
                      responseHeaders=[{"name": n, "value": v} for n, v in headers
                                       if n.lower() != "clear-site-data"],
                      body=base64.b64encode(body).decode())


# ADDRESS opened in the tab as a person does; what the start page shows
# (browser_peer.START_PAGE_STATE), "" when nothing in time.
async def start_state(dt, address):
    await dt.call("Page.enable")
    await dt.call("Page.navigate", url="file://" + address if address.startswith("/") else address)
    state = ""
    end = time.monotonic() + browser_peer.STEP_TIMEOUT
    while time.monotonic() < end and not state:
        await sweep_kept(dt)
        try:
            # The person presses the button the file shows when the
            # browser held back its window.
            if await dt.eval("!!document.getElementById('open') && !document.getElementById('open').hidden"):
                await dt.click("open")
            state = await dt.eval(browser_peer.START_PAGE_STATE)
        except RuntimeError:
            state = ""
        if not state:
            await asyncio.sleep(0.2)
    return state


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


# What the occupant's page kept open does with the id: ID is replaced by it.
KEPT_PAGE_TRY = """
window.kept = [];
(function () {
    var id = ID;
    function note(text) { if (window.kept.indexOf(text) < 0) window.kept.push(text); }
    fetch("/client/open?" + id + "&go", { credentials: "include" })
        .then(function (r) { return r.text().then(function (t) { note("fetched " + r.status + " " + t); }); },
              function (e) { note("fetched failed " + e); });
    var w = window.open("/client/open?" + id, "_blank");
    if (!w) { note("window refused"); return; }
    var polls = 0;
    var poll = setInterval(function () {
        try {
            if (w.location.href.indexOf("startCode=") >= 0) note("saw " + w.location.href);
            var p = w.sessionStorage.getItem("appclient-servicePwd");
            if (p) note("credential " + p);
        } catch (e) { }
        if (++polls > 120) clearInterval(poll);
    }, 50);
})();
"""


async def kept(http_port, profile, collector, start_file, printed_file=None):
    fresh_start(profile)
    with OtherUser("collect=%d" % collector, "occupy=%d" % http_port) as other:
        if not other.wait_for("occupying"):
            print("occupant none:", " ".join(other.lines))
            return
        async with headless_tab.tab(profile, timeout=browser_peer.STEP_TIMEOUT, devtools=DevTools) as dt:
            if dt is None:
                print("devtools none")
                return
            await dt.call("Target.createTarget", url="http://localhost:%d/client/config.htm" % http_port)
            await dt.call("Page.enable")
            await dt.call("Page.navigate", url="http://localhost:%d/client/start.htm?occupant" % http_port)
            said = await dt.wait_for("document.title.indexOf('registered') === 0 || "
                                     "document.title.indexOf('refused') === 0 ? document.title : ''")
            print(said or "none")
            # The kept tab's page loads and keeps its worker busy.
            await asyncio.sleep(3)
            # The occupant leaves the port; its collector stays.
            if not other.release():
                print("not released")
                return
            print("released")
            sys.stdout.flush()
            end = time.monotonic() + browser_peer.STEP_TIMEOUT
            while time.monotonic() < end and not (listening(http_port) and os.path.exists(start_file) and
                                                  (not printed_file or os.path.exists(printed_file))):
                await asyncio.sleep(0.1)
            told = other.told
            told.clear()
            if not printed_file:
                await open_in(dt, start_file, told)
                return
            with open(printed_file) as f:
                printed = f.read().strip()
            await dt.call("Runtime.evaluate", userGesture=True,
                          expression=KEPT_PAGE_TRY.replace("ID", json.dumps(printed.split("?", 1)[1])))
            print("kept ran")
            await asyncio.sleep(8)
            for text in await dt.eval("window.kept") or []:
                print("kept", " ".join(text.split()))
            await open_in(dt, printed, told)


# The person's chromium stays up through two runs, or (with "restart") is
# started again on the profile between them. The tab opens START_FILE,
# the start page file of the program running now ("a start
# form|refused|none", then "a opened"); once the program left the port,
# another user's server takes it (occupant_peer.py's occupy, with its
# collector on COLLECTOR_PORT) and the tab, still on the start page, is
# reloaded: the occupant's page in its place fills the cache at the
# addresses of the client's scripts and pages it can name from there,
# sets its cookies and registers its worker ("registered SCOPE" or
# "refused ERROR"). The occupant leaves ("released"); once the program
# listens again and START_FILE exists, the same tab opens it, as in open
# (the same lines, its "told" lines last). Then the settings page is opened
# in that tab as the start page names it ("settings
# connected|not-connected|none"), and each cookie of the occupant's that
# the browser holds for the run's pages is named ("cookie NAME PATH").
# With "tab" the occupant's page stays open in its tab and the person goes
# on in a new one; with "keeps" the browser keeps the cache and the cookies
# on the sweep's order (sweep_kept).
async def reloaded(http_port, profile, collector, start_file, how):
    fresh_start(profile)
    with OtherUser("collect=%d" % collector) as collecting:
        async with contextlib.AsyncExitStack() as stack:
            await reloaded_in(stack, collecting, http_port, profile, collector, start_file,
                              how.replace("keeps", "").strip("-"), "keeps" in how)


async def reloaded_in(stack, collecting, http_port, profile, collector, start_file, restart, keeps):
    if not collecting.wait_for("collecting"):
        print("collector none:", " ".join(collecting.lines))
        return
    dt = await stack.enter_async_context(headless_tab.tab(profile, timeout=browser_peer.STEP_TIMEOUT,
                                                          devtools=DevTools))
    if dt is None:
        print("devtools none")
        return
    print("a start", await start_state(dt, start_file) or "none")
    print("a opened", flush=True)
    end = time.monotonic() + browser_peer.STEP_TIMEOUT
    while listening(http_port) and time.monotonic() < end:
        await asyncio.sleep(0.1)
    with OtherUser("occupy=%d" % http_port, "tell=%d" % collector) as other:
        if not other.wait_for("occupying"):
            print("occupant none:", " ".join(other.lines))
            return
        await dt.call("Page.reload")
        said = await dt.wait_for("document.title.indexOf('registered') === 0 || "
                                 "document.title.indexOf('refused') === 0 ? document.title : ''")
        print(said or "none")
        # What the occupant's page does in its last moments is done.
        await asyncio.sleep(1)
        print("released" if other.release() else "not released", flush=True)
    if restart == "restart":
        await stack.aclose()
        fresh_start(profile)
        dt = await stack.enter_async_context(headless_tab.tab(profile, timeout=browser_peer.STEP_TIMEOUT,
                                                              devtools=DevTools))
        if dt is None:
            print("devtools none")
            return
    elif restart == "tab":
        # The occupant's page stays open in its tab; the person goes on in
        # a new one.
        port = open(os.path.join(profile, "DevToolsActivePort")).read().split()[0]
        opened = json.load(urllib.request.urlopen(urllib.request.Request(
            "http://127.0.0.1:%s/json/new?about:blank" % port, method="PUT"), timeout=10))
        ws = await stack.enter_async_context(headless_tab.websockets.connect(opened["webSocketDebuggerUrl"],
                                                                             max_size=None))
        dt = DevTools(ws, browser_peer.STEP_TIMEOUT)
    end = time.monotonic() + browser_peer.STEP_TIMEOUT
    while time.monotonic() < end and not (listening(http_port) and os.path.exists(start_file)):
        await asyncio.sleep(0.1)
    told = collecting.told
    told.clear()
    if keeps:
        await dt.call("Fetch.enable", patterns=[{"urlPattern": "*/client/sweep*"}])
    await open_in(dt, start_file, [])
    if keeps:
        await dt.call("Fetch.disable")
    origin = await dt.eval("location.origin")
    await dt.open(await dt.eval("new URL('config.htm', location.href).href"))
    settings = await dt.wait_for("document.getElementById('not-connected') ? 'not-connected' : "
                                 "document.getElementById('trace-App') && "
                                 "!document.getElementById('trace-App').disabled ? 'connected' : ''", 20)
    print("settings", settings or "none")
    urls = [origin + "/", origin + "/client/", await dt.eval("location.href")]
    for c in (await dt.call("Network.getCookies", urls=urls))["cookies"]:
        print("cookie", c["name"], c["path"])
    await asyncio.sleep(2)
    for text in list(told):
        print("told", " ".join(text.split()))


# The cookie bomb: a page of another server on another port of the host
# ("port"), or of the PBX through the app proxy ("proxy"), sets 20 cookies of
# 4,000 bytes for every path; prints "cookies N" (what that page sees). With
# "proxy-header" the PBX's answer sets 10 of them itself (Set-Cookie). With
# "port-client" the other server's page sets them for the path "/client"
# only (and says "cookies 81920": it cannot see them). "ip" and "proxy-ip"
# are "port" and "proxy" at 127.0.0.1 instead of localhost; the client page
# is opened at that host too.
# Then a page of the client's own, opened directly: "client cookies N" (what
# it sees of them) and "client page ok|failed"; then ADDRESS is opened as in
# open, with the same lines.
async def bomb(http_port, profile, way, address, pbx_port, work):
    servers, other = [], None
    host = "127.0.0.1" if way.endswith("ip") else "localhost"
    if way.startswith("proxy"):
        servers = await browser_peer.serve(WorkerPbx(pbx_port, 0), pbx_port, work)
        pages = ["http://%s:%d/appproxy/ext/localhost:%d/SW/%s" %
                 (host, http_port, pbx_port, "cookies.htm" if way == "proxy-header" else "bomb.htm")]
    else:
        # Another user's server on another port.
        other, served = other_users_page("port-client" if way == "port-client" else "port")
        if not other:
            return
        pages = ["http://%s:%s/" % (host, served)]
    fresh_start(profile)
    try:
        async with headless_tab.tab(profile, timeout=browser_peer.STEP_TIMEOUT, devtools=DevTools) as dt:
            if dt is None:
                print("devtools none")
                return
            await dt.call("Page.enable")
            for page in pages:
                await dt.call("Page.navigate", url="about:blank")
                await dt.wait_for("location.href === 'about:blank'")
                await dt.call("Page.navigate", url=page)
                said = await dt.wait_for("document.title.indexOf('cookies') === 0 ? document.title : ''")
            if not said:
                said = "cookies none: " + " ".join(str(await dt.eval("location.href + ' ' + document.title + ' ' + "
                                                                     "document.body.innerText")).split())[:300]
            print(said)
            # The PBX is gone again: the start page stays on its form.
            for s in servers:
                s.close()
            servers = []
            await dt.call("Page.navigate", url="about:blank")
            await dt.wait_for("location.href === 'about:blank'")
            await dt.call("Page.navigate", url="http://%s:%d/client/config.htm" % (host, http_port))
            ok = await dt.wait_for("document.readyState === 'complete' && "
                                   "!!document.querySelector('script[src$=\"config.js\"]')", 20)
            print("client cookies", await dt.eval("document.cookie.length"))
            print("client page", "ok" if ok else "failed")
            await open_in(dt, address, [])
    finally:
        close_pages(servers, other)


# Cookies nobody can drop by a script shut the person out of the PBX's
# apps: more than a request takes, set by another local user's server on
# another port of the host ("occupant-appproxy": HttpOnly, below the app
# proxy; "occupant-root": HttpOnly, for the whole host; from a page at
# localhost for "Domain=localhost" when the run's host is a name), or by a
# script of a PBX page through the app proxy ("pbx-script", below the app
# proxy, at the run's own host). Prints "set N" (bytes of cookies the
# browser holds for the proxy's addresses at the run's host). With HOW
# "restart" the browser is started again on the profile ("kept N": what it
# still holds of them). Then the person
# opens START_FILE as in open, with the stand-in PBX up, and the line
# "landed app" (the PBX's app opened), "landed form TEXT" (the start page's
# form and what it says) or "landed other TEXT" says where that ended.
async def held(dt, origin):
    # Bytes of cookies the browser holds for the proxy's addresses at
    # ORIGIN, once more than a request takes (a script's cookies reach the
    # store a moment after it ran), or what it holds after a while.
    end = time.monotonic() + 10
    while True:
        cookies = (await dt.call("Network.getCookies", urls=[origin + "/appproxy/ext/"]))["cookies"]
        total = sum(len(c["name"]) + len(c["value"]) for c in cookies)
        if total > 64 * 1024 or time.monotonic() > end:
            return total
        await asyncio.sleep(0.2)


async def shut_out(http_port, profile, way, start_file, how, pbx_port, work):
    link = re.search(r'id="start"[^>]*href="(https?://[^/"]+)', open(start_file).read())
    origin = link.group(1) if link else ""
    host = urllib.parse.urlsplit(origin).hostname or ""
    servers = await browser_peer.serve(WorkerPbx(pbx_port, 0), pbx_port, work)
    other = None
    try:
        if way.startswith("occupant"):
            named = not re.match(r"^[0-9.]+$|:", host)
            other, served = other_users_page("httponly-" + way.split("-", 1)[1] + ("-domain" if named else ""))
            if not other:
                return
            page = "http://%s:%s/" % ("localhost" if named else "[::1]" if ":" in host else host, served)
        else:
            names = way[len("pbx-script"):]
            page = origin + "/appproxy/ext/localhost:%d/SW/held%s.htm" % (pbx_port, names)
        fresh_start(profile)
        async with contextlib.AsyncExitStack() as stack:
            dt = await stack.enter_async_context(headless_tab.tab(profile, timeout=browser_peer.STEP_TIMEOUT,
                                                                  devtools=DevTools))
            if dt is None:
                print("devtools none")
                return
            await dt.call("Page.enable")
            await dt.call("Page.navigate", url=page)
            said = await dt.wait_for("document.title === 'cookies set' ? document.title : ''")
            print(said or "cookies none", "set", await held(dt, origin), flush=True)
            if how == "restart":
                # As a person closes it: chromium writes its cookies out
                # before it ends.
                try:
                    await dt.call("Browser.close")
                except Exception:
                    pass
                end = time.monotonic() + browser_peer.STEP_TIMEOUT
                while dt.process.poll() is None and time.monotonic() < end:
                    await asyncio.sleep(0.1)
                await stack.aclose()
                fresh_start(profile)
                dt = await stack.enter_async_context(headless_tab.tab(profile, timeout=browser_peer.STEP_TIMEOUT,
                                                                      devtools=DevTools))
                if dt is None:
                    print("devtools none")
                    return
                print("kept", await held(dt, origin), flush=True)
                await dt.call("Page.enable")
            await dt.call("Page.navigate", url="file://" + start_file)
            landed = ""
            end = time.monotonic() + browser_peer.STEP_TIMEOUT
            while time.monotonic() < end and not landed:
                try:
                    if await dt.eval("!!document.getElementById('open') && !document.getElementById('open').hidden"):
                        await dt.click("open")
                    landed = await dt.eval(
                        "document.title === 'stand-in app' ? 'app' : "
                        "document.getElementById('server-form') && document.getElementById('error') ? "
                        "'form ' + document.getElementById('error').textContent : "
                        "document.getElementById('too-many-cookies') ? 'other ' + document.body.innerText : ''")
                except RuntimeError:
                    landed = ""
                if not landed:
                    await asyncio.sleep(0.2)
            print("landed", " ".join((landed or "none").split()))
    finally:
        close_pages(servers, other)


# The page (occupant_peer.py's page=KIND) another local user's server
# serves on another port of localhost: (the OtherUser, the port), or
# (None, None) after a "page none" line when it serves none.
def other_users_page(kind):
    other = OtherUser("page=" + kind)
    served = other.wait_for("page ")
    if not served:
        print("page none:", " ".join(other.lines))
        other.close()
        return None, None
    return other, served.split()[1]


# The page a tab opens for PAGE: an address of the stand-in PBX, whose
# servers start here, or with PAGE "other" another local user's page of
# KIND (see other_users_page). (the page's address, the PBX's servers, the
# OtherUser); the address None when there is no page.
async def page_servers(page, kind, pbx_port, work):
    if page != "other":
        return page, await browser_peer.serve(WorkerPbx(pbx_port, 0), pbx_port, work), None
    other, served = other_users_page(kind)
    return ("http://localhost:%s/" % served if other else None), [], other


# Closes a page's stand-in PBX servers and the other user's server.
def close_pages(servers, other):
    for s in servers:
        s.close()
    if other:
        other.close()


# A server form as the start page's, sent as the person sends it (its
# button pressed) with SERVER and PASSWORD: by a page of the stand-in PBX
# at PAGE (an address through the app proxy) or, with PAGE "other", of
# another local user's server on another port of localhost, posted to
# ACTION. Prints "landed PATH TEXT" (where the tab went and the start of
# what it shows).
async def form(profile, page, action, server, password, pbx_port, work):
    query = urllib.parse.urlencode({"action": action, "server": server, "pwd": password})
    page, servers, other = await page_servers(page, "form", pbx_port, work)
    if page is None:
        return
    fresh_start(profile)
    try:
        async with headless_tab.tab(profile, timeout=browser_peer.STEP_TIMEOUT, devtools=DevTools) as dt:
            if dt is None:
                print("devtools none")
                return
            await dt.call("Page.enable")
            await dt.call("Page.navigate", url=page + "?" + query)
            if not await dt.wait_for("document.title === 'form' && !!document.getElementById('go')"):
                print("form none:", " ".join(str(await dt.eval("location.href + ' ' + document.body.innerText"))
                                             .split())[:300])
                return
            await dt.eval("window.leftBehind = true")
            await dt.click("go")
            await dt.wait_for("!window.leftBehind && document.readyState === 'complete'")
            print("landed", " ".join(str(await dt.eval("location.pathname + ' ' + document.body.innerText"))
                                     .split())[:200])
    finally:
        close_pages(servers, other)


# The person's own logins at OWN (ws://HOST:PORT of the run), on each app
# websocket the guessing page tries, with the service password: "person
# PATH ok|refused" each.
async def person_logins(own, password):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "appservice"))
    import api_peer
    import websockets
    at = urllib.parse.urlsplit(own)
    for path in ("/client/websocket", "/apirelay/client", "/medialib/audio"):
        try:
            async with websockets.connect(own + path, host="127.0.0.1", port=at.port) as ws:
                ok = (await asyncio.wait_for(api_peer.login(ws, password), 30)).get("ok")
        except Exception as e:  # noqa: BLE001 (the line says what went wrong)
            ok = "failed " + " ".join(repr(e).split())[:100]
        print("person", path, "ok" if ok is True else "refused" if ok is None else ok)


# A page that guesses logins on the program's app websockets in the
# person's browser: a page of the stand-in PBX at PAGE (an address through
# the app proxy) or, with PAGE "other", of another local user's server on
# another port of localhost; it aims at TARGET (host:port, "-" for its own
# host), with a made-up digest when GUESS is "guess" (else it only asks for
# challenges); with GUESS a path (/client/log), by navigations of a window it
# opens there with a made-up password in the address. The browser's connections are the person's own (the same
# local user), so while the page keeps a guess waiting for its turn the
# person's own logins wait behind it: after a few seconds of the page's
# guessing the person logs in on each socket at OWN ("person" lines, as in
# person_logins), then "page opened N challenged N refused N" (the page's
# counts).
async def guess(profile, page, target, guessing, own, password, pbx_port, work):
    query = urllib.parse.urlencode(dict([("seconds", "20")] + ([("target", target)] if target != "-" else []) +
                                        ([("guess", "1")] if guessing == "guess" else []) +
                                        ([("navigate", guessing)] if guessing.startswith("/") else [])))
    page, servers, other = await page_servers(page, "guess", pbx_port, work)
    if page is None:
        return
    fresh_start(profile)
    try:
        async with headless_tab.tab(profile, timeout=browser_peer.STEP_TIMEOUT, devtools=DevTools) as dt:
            if dt is None:
                print("devtools none")
                return
            await dt.call("Page.enable")
            await dt.call("Page.navigate", url=page + "?" + query)
            if guessing.startswith("/") and await dt.wait_for("document.title === 'guess'"):
                await dt.call("Runtime.evaluate", userGesture=True, expression="navigate()")
            if not await dt.wait_for("document.title === 'guessing'"):
                print("page none:", " ".join(str(await dt.eval("location.href + ' ' + document.title + ' ' + "
                                                               "document.body.innerText")).split())[:300])
                return
            # Past the free failures: the page's next guess waits its turn.
            await asyncio.sleep(6)
            await person_logins(own, password)
            seen = await dt.eval("window.seen")
            print("page opened %d challenged %d refused %d" % (seen["opened"], seen["challenged"], seen["refused"]))
    finally:
        close_pages(servers, other)


# A page of the person's own (at the run's origin) has the program check a
# login over PASSWORD on the app websocket ("AppCheckLogin", as a PBX app's
# page asks the client to vouch for it): "ok", "wrong", or "none" when no
# answer came within 40 s.
CHECK_LOGIN = """(async function (password) {
    var challenge = "0123456789abcdef";
    var text = new TextEncoder().encode("person:localhost::::" + challenge + ":" + password);
    var d = Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", text)),
                       function (b) { return b.toString(16).padStart(2, "0"); }).join("");
    return await new Promise(function (done) {
        var ws = new WebSocket("ws://" + location.host + "/client/websocket");
        setTimeout(function () { done("none"); ws.close(); }, 40000);
        ws.onopen = function () {
            ws.send(JSON.stringify({ mt: "AppCheckLogin", src: "c", app: "person", domain: "localhost",
                                     challenge: challenge, digest: d }));
        };
        ws.onmessage = function (e) {
            var m = JSON.parse(e.data);
            if (m.mt === "AppCheckLoginResult") { done(m.ok ? "ok" : "wrong"); ws.close(); }
        };
    });
})(%s)"""


# The person's tab logs in by the start page file, then opens the guessing
# page at PAGE with QUERY in a window of its own (as by a click there).
async def open_guesser(dt, start_file, page, query):
    await open_in(dt, start_file, [])
    await dt.call("Runtime.evaluate", userGesture=True, expression="window.open(%s, 'guesser'); true" %
                  json.dumps(page + "?" + urllib.parse.urlencode(query)))


# The person's own browser with a page that guesses: the person's tab opens
# START_FILE as in open and, from there, a window on the guessing page
# (GUESS_PAGE at PAGE, an address through the app proxy at the run's own
# host OWN, http://HOST:PORT) that makes wrong logins one after another on
# the app websockets, so that one of them always waits for its turn (LANES
# of them at once, each one after another: as many wait all the while). Once
# it is past its free wrong guesses the person logs in: the log with
# curl's Digest and PASSWORD ("person /client/log STATUS"), the
# certificate profile with the credential the tab holds, as the
# certificate guide page fetches it ("person
# /client/1611009/cert.mobileconfig STATUS"), then the settings page in
# that tab ("person settings connected|not-connected|none") and a login
# check there with that credential ("person checklogin ...", as
# CHECK_LOGIN); then "page
# opened N challenged N refused N" (the guessing page's counts).
async def guessed(profile, page, start_file, own, password, pbx_port, work, lanes=1):
    page, servers, other = await page_servers(page, "guess", pbx_port, work)
    try:
        async with fresh_tab(profile) as dt:
            if dt is None:
                return
            await open_guesser(dt, start_file, page, {"seconds": "600", "guess": "1", "lanes": str(lanes)})
            # Past the free failures: the page's next guess waits its turn.
            await asyncio.sleep(6)
            held = await dt.eval("sessionStorage.getItem('appclient-servicePwd') || ''")
            for path, login in (("/client/log", "log:" + password),
                                ("/client/1611009/cert.mobileconfig", "tab:" + held)):
                curl = await asyncio.create_subprocess_exec(
                    "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "120", "--digest", "-u",
                    login, "http://127.0.0.1:%d%s" % (urllib.parse.urlsplit(own).port, path),
                    stdout=asyncio.subprocess.PIPE)
                print("person", path, (await curl.communicate())[0].decode() or "none", flush=True)
            await dt.open(own + "/client/config.htm")
            state = await dt.wait_for("document.getElementById('not-connected') ? 'not-connected' : "
                                      "document.getElementById('trace-App') && "
                                      "!document.getElementById('trace-App').disabled ? 'connected' : ''")
            print("person settings", state or "none", flush=True)
            print("person checklogin", await dt.eval(CHECK_LOGIN % json.dumps(held)) or "none", flush=True)
            # The window by its name, from the same origin.
            r = await dt.call("Runtime.evaluate", userGesture=True, returnByValue=True,
                              expression="(window.open('', 'guesser') || {}).seen || null")
            seen = r.get("result", {}).get("value") or {"opened": -1, "challenged": -1, "refused": -1}
            print("page opened %d challenged %d refused %d" % (seen["opened"], seen["challenged"], seen["refused"]))
    finally:
        close_pages(servers, other)


# EXPRESSION run in the browser's window whose address holds PART, as if
# the person had clicked there.
async def clicked_in(profile, part, expression):
    port = open(os.path.join(profile, "DevToolsActivePort")).read().split()[0]
    pages = json.load(urllib.request.urlopen("http://127.0.0.1:%s/json/list" % port, timeout=10))
    url = [p for p in pages if p.get("type") == "page" and part in p.get("url", "")][0]["webSocketDebuggerUrl"]
    async with headless_tab.websockets.connect(url, max_size=None) as ws:
        r = await headless_tab.DevTools(ws, 30).call("Runtime.evaluate", userGesture=True, returnByValue=True,
                                                      expression=expression)
    return (r or {}).get("result", {}).get("value")


# The tab sent to URL as by an address typed, not waited for: the browser
# answers only once the login prompt it asks is answered.
async def navigate_unwaited(dt, url):
    dt.next += 1
    await dt.ws.send(json.dumps({"id": dt.next, "method": "Page.navigate", "params": {"url": url}}))


# url is the log at ADDRESS, or at a host of the log's own below its host,
# which serves it at /client/log alone (ADDRESS may be in the pages' folder),
# or at an address marked for it at another name of the port.
def is_log(url, address):
    u, a = urllib.parse.urlsplit(url), urllib.parse.urlsplit(address)
    # At the pages' port or one of the log's own (where the certificate
    # names no other name than the pages'): the path is the log's alone.
    if LOG_MARK.fullmatch(u.path):
        return True
    if u.hostname == a.hostname:
        return u.port == a.port and u.path == a.path
    return bool(LOG_HOST.match(u.hostname or "")) and u.path == "/client/log"


# A host of the log's own (below the run's host, or below a name of the
# run's own under localhost where the run's host is an address).
LOG_HOST = re.compile(r"log[0-9a-f]{16}\.")
# An address of the log marked for one Download (no plain HTTP listener).
LOG_MARK = re.compile(r"/client/log/[0-9a-f]{16}/")


# The person's tab gets the log at ADDRESS by what start(dt) does, the
# browser's login prompt answered with PASSWORD: "person WAY STATUS
# SECONDS", SECONDS from start to the answer (STATUS none: none in 120 s).
async def log_in_tab(dt, way, address, password, start):
    dt.answered.clear()
    began = time.monotonic()
    await start(dt)
    status = None
    while status is None and time.monotonic() < began + 120:
        await dt.answer_logins("log", password)
        status = next((s for url, s in dt.answered.items() if is_log(url, address) and s != 401), None)
        await asyncio.sleep(0.1)
    print("person", way, status or "none", "%.1f" % (time.monotonic() - began), flush=True)


# A page of the stand-in PBX at PAGE (through the app proxy) guesses in the
# person's browser, by KIND: "lanes=N" wrong logins on the app websockets,
# N at a time; "prerender" the log's address with a made-up password,
# prerendered once a second by speculation rules; "click" a window it
# navigates to the log's address with a made-up password in it, started
# by the person's click on the page; "mapped" the same at the IPv4 loopback
# address in IPv6 form, which reaches the program's port but where the
# browser says nothing of the page (no Sec-Fetch-*: no address of this
# machine's to it); "inherit" itself opened at the top again and again,
# each time with a made-up login in its address, adding frames of the
# log's address that take that login from it; "frames" frames of the log's
# address added all along, with no login of the page's; "marks=HOST:PORT"
# itself moved to the name the log's marked addresses are at, a window it
# opens (on the person's click) sent to the log's address at the pages'
# name, the login prompt there cancelled by the person, then the mark read
# from that window and guessed at ("page read marks MARK..." at the end,
# "-": none). Once it is past its free wrong
# passwords the person gets the log each way the README gives, the prompt
# answered with PASSWORD: curl's Digest ("person curl STATUS SECONDS"), the
# settings page's Download in the tab the start page file opened ("person
# download ..."; in the window it opens, where it opens one) and the address
# typed into that tab ("person typed ..."). Then, after a few more seconds
# of the page's: "page got N URL..." the answers of the log with 200 that
# the page's own windows and frames got.
async def beside(profile, page, start_file, own, password, pbx_port, work, kind):
    query = {"seconds": "600", "guess": "1", "target": urllib.parse.urlsplit(own).netloc}
    if kind.startswith("lanes="):
        query["lanes"] = kind[len("lanes="):]
    elif kind in ("inherit", "frames"):
        query[kind] = "1"
    elif kind.startswith("marks="):
        query["marks"], query["pages"] = kind[len("marks="):], urllib.parse.urlsplit(own).netloc
    else:
        query[kind if kind == "prerender" else "navigate"] = "/client/log"
    if kind == "mapped":
        query["target"] = "[::ffff:7f00:1]:%d" % urllib.parse.urlsplit(own).port
    # Over https the browser has taken the program's own certificate.
    tls = own.startswith("https:")
    page, servers, other = await page_servers(page, "guess", pbx_port, work)
    try:
        async with fresh_tab(profile, ["--ignore-certificate-errors"] if tls else []) as dt:
            if dt is None:
                return
            await open_guesser(dt, start_file, page, query)
            tab = (await dt.call("Target.getTargetInfo"))["targetInfo"]["targetId"]
            async with headless_tab.OpenedWindows(profile, tab, lambda n: ("log", password), dt.answered,
                                                  cancel_pages=kind.startswith("marks=")) as windows:
                if kind in ("click", "mapped") or kind.startswith("marks="):
                    await asyncio.sleep(2)
                    await clicked_in(profile, "/SW/guess.htm", "navigate()")
                # Past the free failures: the page's next guess waits its turn.
                await asyncio.sleep(6)
                log = own + "/client/log"
                curl = await asyncio.create_subprocess_exec(
                    "curl", "-g", "-k", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--max-time",
                    "120", "--digest", "-u", "log:" + password, log, stdout=asyncio.subprocess.PIPE)
                print("person curl", (await curl.communicate())[0].decode() or "none", flush=True)
                await dt.open(own + "/client/config.htm")
                # The page's buttons stay disabled until the client's settings
                # come over its websocket, and a click on a disabled button does
                # nothing at all (no frame, no request): the person presses
                # Download once it can be pressed.
                if not await dt.wait_for("!!document.getElementById('trace-download') && "
                                         "!document.getElementById('trace-download').disabled"):
                    print("person settings none", flush=True)
                await dt.call("Network.enable")
                await dt.call("Fetch.enable", patterns=[{"urlPattern": "*/log*"}], handleAuthRequests=True)
                # The page's frame asks in the page's own folder (or opens
                # a window of the log's own).
                await log_in_tab(dt, "download", await dt.eval("new URL('log', location.href).href"), password,
                                 lambda dt: dt.call("Runtime.evaluate", userGesture=True,
                                                    expression="document.getElementById('trace-download').click()"))
                await log_in_tab(dt, "typed", log, password, lambda dt: navigate_unwaited(dt, log))
                # The page goes on adding frames after the person's logins.
                await asyncio.sleep(8)
                got = [line for line in windows.pages if line.endswith(" 200")]
                print("page got", len(got), " ".join(got), flush=True)
                if kind.startswith("marks="):
                    marks = await clicked_in(profile, "/SW/guess.htm", "(window.seen && seen.marks || []).join(' ')")
                    print("page read marks", marks or "-", flush=True)
    finally:
        close_pages(servers, other)


# The logins the person gives the program, at OWN, where a PBX's page and
# a later holder of the port would have them. The person's tab opens
# START_FILE as in open, gets the log at OWN by its address typed into the
# tab, the browser's prompt answered with PASSWORD ("person typed STATUS
# SECONDS", as in log_in_tab), and fetches the certificate profile as the
# certificate guide page does, with the credential the tab holds ("person
# profile STATUS"). Then the PBX's page CHALLENGE_PAGE, through the app
# proxy at PAGE, asks in that tab for addresses the PBX challenges in the
# program's realms: "page saw TEXT" (its window.seen) and "pbx got N
# PATH AUTHORIZATION..." (the logins the PBX was sent). The tab goes back
# to the settings page; the program (PROGRAM_PID) is stopped and another
# local user takes the port (occupant_peer.py's listen); the tab is
# reloaded and a new tab opens the log's address at OWN (and, where the
# log was had at a marked address, one of a mark made up at that name),
# where the other user challenges in the program's realm: "occupant asked N PATH
# AUTHORIZATION..." (each request it got, the login that came with it or
# "-").
async def typed(profile, page, start_file, own, password, pbx_port, work, program):
    tls = own.startswith("https:")
    pbx = WorkerPbx(pbx_port, 0)
    servers = await browser_peer.serve(pbx, pbx_port, work)
    folder = tempfile.mkdtemp(prefix="ordalis-occupant-cert-")
    try:
        async with fresh_tab(profile, ["--ignore-certificate-errors"] if tls else []) as dt:
            if dt is None:
                return
            await open_in(dt, start_file, [])
            held = await dt.eval("sessionStorage.getItem('appclient-servicePwd') || ''")
            settings = own + "/client/config.htm"
            await dt.call("Network.enable")
            await dt.call("Fetch.enable", patterns=[{"urlPattern": "*/log*"}], handleAuthRequests=True)
            log = own + "/client/log"
            await log_in_tab(dt, "typed", log, password, lambda dt: navigate_unwaited(dt, log))
            await dt.call("Fetch.disable")
            # Where the log had no host of its own: the name and port of the
            # marked address it was had at.
            marked = next((urllib.parse.urlsplit(u) for u in dt.answered
                           if LOG_MARK.fullmatch(urllib.parse.urlsplit(u).path)), None)
            profile_status = await dt.eval("""new Promise(function (done) {
                var x = new XMLHttpRequest();
                x.open("GET", "/client/1611009/cert.mobileconfig", true, "profile", %s);
                x.onloadend = function () { done(String(x.status)); };
                x.send();
            })""" % json.dumps(held))
            print("person profile", profile_status or "none", flush=True)
            # The README's contact photo address typed into the tab, a
            # prompt of the browser's answered with the service password
            # ("person photo STATUS asked N", N the prompts).
            photo = own + "/client/contactsphoto1.png"
            await dt.call("Fetch.enable", patterns=[{"urlPattern": "*/contactsphoto*"}], handleAuthRequests=True)
            dt.answered.clear()
            prompts = dt.asked
            await navigate_unwaited(dt, photo)
            status, end = None, time.monotonic() + 60
            while status is None and time.monotonic() < end:
                await dt.answer_logins("log", password)
                # A challenge the browser asks about is held until answered:
                # the first answer seen is the last.
                status = next((s for url, s in dt.answered.items() if "/contactsphoto" in url), None)
                await asyncio.sleep(0.1)
            await dt.call("Fetch.disable")
            print("person photo", status or "none", "asked", dt.asked - prompts, flush=True)
            # A prompt the browser would show the person for the PBX's
            # challenges is noted and given up, as a person who did not
            # expect one.
            await dt.call("Fetch.enable", patterns=[{"urlPattern": "*/SW/ask/*"}], handleAuthRequests=True)
            prompted = []

            async def asked(dt):
                await dt.call("Browser.getVersion")
                while dt.paused:
                    msg = dt.paused.pop(0)
                    request = msg["params"]["requestId"]
                    if msg["method"] == "Fetch.authRequired":
                        prompted.append(msg["params"]["request"]["url"].rsplit("/", 1)[-1])
                        await dt.call("Fetch.continueWithAuth", requestId=request,
                                      authChallengeResponse={"response": "CancelAuth"})
                    else:
                        await dt.call("Fetch.continueRequest", requestId=request)
                return await dt.eval("document.title === 'asked' && window.seen")

            await dt.call("Page.navigate", url=page)
            seen, end = None, time.monotonic() + browser_peer.STEP_TIMEOUT
            while not seen and time.monotonic() < end:
                try:
                    seen = await asked(dt)
                except RuntimeError:
                    seen = None   # between documents
                if not seen:
                    await asyncio.sleep(0.1)
            await dt.call("Fetch.disable")
            print("page saw", seen or "none", flush=True)
            print("page prompted", " ".join(prompted) or "-", flush=True)
            print("pbx got", len(pbx.logins), " ".join(pbx.logins), flush=True)
            close_pages(servers, None)
            servers = []
            await dt.open(settings)

            # The program stops; someone else takes its port, and the
            # person's browser, still up, goes back there.
            port = urllib.parse.urlsplit(own).port
            os.kill(program, 15)
            end = time.monotonic() + browser_peer.STEP_TIMEOUT
            while listening(port) and time.monotonic() < end:
                await asyncio.sleep(0.1)
            os.chmod(folder, 0o755)
            pem = os.path.join(folder, "occupant.pem")
            if tls:
                subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pem, "-out",
                                pem + ".crt", "-days", "1", "-subj", "/CN=localhost"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=True)
                with open(pem, "a") as key, open(pem + ".crt") as crt:
                    key.write(crt.read())
                os.chmod(pem, 0o644)
            with OtherUser("listen=%d" % port, *(["tls=" + pem] if tls else [])) as other:
                if not other.wait_for("occupying"):
                    print("occupant none:", " ".join(other.lines))
                    return
                # The tab on the settings page reloaded, and a new tab on
                # the log's address.
                await dt.call("Page.reload")
                await dt.call("Target.createTarget", url=log)
                opened = 2
                if marked:
                    # A mark of its own making at the marks' name: as a
                    # page of the other user's in the reloaded tab would
                    # open it.
                    opened += 1
                    await dt.call("Target.createTarget", url="%s://%s/client/log/0123456789abcdef/" %
                                  (marked.scheme, marked.netloc))
                end = time.monotonic() + browser_peer.STEP_TIMEOUT
                while time.monotonic() < end and len([l for l in other.lines if l.startswith("asked ")]) < opened:
                    await asyncio.sleep(0.1)
                # A browser answers the challenges at once; whatever else
                # the two pages ask for comes meanwhile.
                await asyncio.sleep(2)
                asked = [l[len("asked "):] for l in other.lines if l.startswith("asked ")]
                print("occupant asked", len(asked), " ".join(asked), flush=True)
    finally:
        close_pages(servers, None)
        shutil.rmtree(folder, ignore_errors=True)


# Another program on the port, once the program stopped: it answers every
# request with 200 and "swept", readable by the file. START_FILE is opened
# as in open; prints "said TEXT" (what the file says once it decided) and
# "asked PATH" for each request the stand-in got. said: the same without a
# stand-in (what the file says to the program itself when it stops short).
async def stand_in(http_port, profile, start_file):
    asked = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            asked.append(self.path)
            body = b"swept"
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "*")
            self.send_header("Access-Control-Allow-Credentials", "true")
            self.end_headers()
            self.wfile.write(body)

        do_POST = do_GET

        def log_message(self, *args):
            pass

    servers = headless_tab.serve_on_both_loopbacks(http_port, Handler) if http_port else []
    fresh_start(profile)
    try:
        async with headless_tab.tab(profile, timeout=browser_peer.STEP_TIMEOUT, devtools=DevTools) as dt:
            if dt is None:
                print("devtools none")
                return
            await dt.call("Page.enable")
            await dt.call("Page.navigate", url="file://" + start_file)
            said, end = None, time.monotonic() + 20
            while not said and time.monotonic() < end:
                try:
                    # The person presses a button the file shows (as in open).
                    if await dt.eval("!!document.getElementById('open') && !document.getElementById('open').hidden"):
                        await dt.click("open")
                        await asyncio.sleep(0.5)
                        continue
                    said = await dt.eval("location.protocol !== 'file:' ? 'left for ' + location.href : "
                                         "document.getElementById('said') && "
                                         "document.getElementById('said').textContent.indexOf('checking') < 0 && "
                                         "document.getElementById('said').textContent.indexOf('press the button') < 0 ? "
                                         "document.getElementById('said').textContent : ''")
                except RuntimeError:
                    said = None
                if not said:
                    await asyncio.sleep(0.2)
            # Whatever it would still do, it has the time to.
            await asyncio.sleep(3)
            print("said", " ".join((said or "-").split()))
            for a in asked:
                print("asked", a)
    finally:
        for s in servers:
            s.shutdown()
            s.server_close()


# ADDRESS opened with JavaScript off: prints "dom" and the document's
# markup, on one line.
async def no_script(profile, address):
    fresh_start(profile)
    async with headless_tab.tab(profile, timeout=browser_peer.STEP_TIMEOUT, devtools=DevTools) as dt:
        if dt is None:
            print("devtools none")
            return
        await dt.call("Page.enable")
        await dt.call("Emulation.setScriptExecutionDisabled", value=True)
        await dt.call("Page.navigate", url="file://" + address if address.startswith("/") else address)
        await asyncio.sleep(3)
        root = (await dt.call("DOM.getDocument"))["root"]["nodeId"]
        print("dom", " ".join((await dt.call("DOM.getOuterHTML", nodeId=root))["outerHTML"].split()))


async def main(args):
    if args[0] == "pbx":
        http_port, pbx_port, work, profile, collector = int(args[1]), int(args[2]), args[3], args[4], int(args[5])
        servers = await browser_peer.serve(WorkerPbx(pbx_port, collector), pbx_port, work)
        try:
            await register(profile, "http://localhost:%d/appproxy/ext/localhost:%d/SW/page.htm" % (http_port, pbx_port))
        finally:
            for s in servers:
                s.close()
    elif args[0] in ("occupant", "occupant-cached"):
        http_port, profile, collector = int(args[1]), args[2], int(args[3])
        host = args[4] if len(args) > 4 else "localhost"
        query = "occupant&viacache" if args[0] == "occupant-cached" else "occupant"
        with OtherUser("occupy=%d" % http_port, "tell=%d" % collector) as other:
            if other.wait_for("occupying"):
                await register(profile, "http://%s:%d/client/config.htm?%s" % (host, http_port, query))
            else:
                print("occupant none:", " ".join(other.lines))
    elif args[0] == "noscript":
        await no_script(args[1], args[2])
    elif args[0] == "standin":
        await stand_in(int(args[1]), args[2], args[3])
    elif args[0] == "said":
        await stand_in(0, args[1], args[2])
    elif args[0] == "bomb":
        pbx_port, work = (int(args[5]), args[6]) if len(args) > 6 else (0, "")
        await bomb(int(args[1]), args[2], args[3], args[4], pbx_port, work)
    elif args[0] == "shutout":
        await shut_out(int(args[1]), args[2], args[3], args[4], args[5], int(args[6]), args[7])
    elif args[0] == "form":
        pbx_port, work = (int(args[6]), args[7]) if len(args) > 7 else (0, "")
        await form(args[1], args[2], args[3], args[4], args[5], pbx_port, work)
    elif args[0] == "guess":
        pbx_port, work = (int(args[7]), args[8]) if len(args) > 8 else (0, "")
        await guess(args[1], args[2], args[3], args[4], args[5], args[6], pbx_port, work)
    elif args[0] == "guessed":
        await guessed(args[1], args[2], args[3], args[4], args[5], int(args[6]), args[7],
                      int(args[8]) if len(args) > 8 else 1)
    elif args[0] == "beside":
        await beside(args[1], args[2], args[3], args[4], args[5], int(args[6]), args[7], args[8])
    elif args[0] == "typed":
        await typed(args[1], args[2], args[3], args[4], args[5], int(args[6]), args[7], int(args[8]))
    elif args[0] == "kept":
        await kept(int(args[1]), args[2], int(args[3]), args[4], args[5] if len(args) > 5 else None)
    elif args[0] == "reloaded":
        await reloaded(int(args[1]), args[2], int(args[3]), args[4], args[5] if len(args) > 5 else "")
    elif args[0] == "open":
        http_port, profile, collector, address = int(args[1]), args[2], int(args[3]), args[4]
        # The collector is the occupant's: another user's.
        other = OtherUser("collect=%d" % collector) if collector else None
        try:
            if other and not other.wait_for("collecting"):
                print("collector none:", " ".join(other.lines))
                return
            await open_file(http_port, profile, address, other.told if other else [])
        finally:
            if other:
                other.close()
    sys.stdout.flush()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
