#!/usr/bin/python3
# A tab left open while the program stops, in headless chromium driven over
# its DevTools protocol (browser_peer.py's helpers):
#   stop_peer.py HTTP_PORT PID START_ADDRESS PAGE
# The tab opens the start address, then the client's PAGE (the settings
# page: its connection logs in and its switches come on; or the start page's
# form); the program (PID) is stopped with SIGTERM; then a stand-in takes
# the port, as another user could, and the tab reloads. Lines:
#   connected 0|1 / stopped 0|1 / session kept|dropped / stand-in saw PASSWORD|nothing
import asyncio
import http.server
import os
import shutil
import signal
import socket
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_peer  # noqa: E402
import headless_tab  # noqa: E402

# What the stand-in on the port serves for every page: it reads the tab's
# session and sends what it found back.
STAND_IN_PAGE = b"""<!DOCTYPE html><html><head><title>stand-in</title><script>
fetch("/seen?pw=" + encodeURIComponent(sessionStorage.getItem("appclient-servicePwd") || ""));
</script></head><body>stand-in</body></html>"""


def port_closed(port):
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        s = socket.socket(family, socket.SOCK_STREAM)
        try:
            s.connect((host, port))
            return False
        except OSError:
            pass
        finally:
            s.close()
    return True


def stand_in(port, seen):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path.startswith("/seen"):
                seen.append(urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query).get("pw", [""])[0])
                body = b""
            else:
                body = STAND_IN_PAGE
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    return headless_tab.serve_on_both_loopbacks(port, Handler)


async def run(http_port, pid, start_address, page_name):
    work = tempfile.mkdtemp(prefix="ordalis-stop-peer-")
    profile = os.path.join(work, "profile")
    servers = []
    try:
        async with headless_tab.tab(profile, timeout=browser_peer.STEP_TIMEOUT, devtools=browser_peer.DevTools) as dt:
            if dt is None:
                print("devtools none")
                return
            await dt.call("Page.enable")
            await dt.open(start_address)
            await dt.wait_for(browser_peer.START_PAGE_STATE)
            # In the same tab, at the start page's own host.
            await dt.open("http://%s/client/%s" % (urllib.parse.urlsplit(start_address).netloc, page_name))
            # The page's connection logs in: the settings page's switches
            # come on; the start page shows its form.
            if page_name.startswith("start.htm"):
                connected = await dt.wait_for("!!document.getElementById('server-form')")
            else:
                connected = await dt.wait_for("!!document.getElementById('switch-autostart') && "
                                              "!document.getElementById('switch-autostart').disabled")
            print("connected", 1 if connected else 0)
            os.kill(pid, signal.SIGTERM)
            end = time.monotonic() + browser_peer.STEP_TIMEOUT
            while time.monotonic() < end and not port_closed(http_port):
                await asyncio.sleep(0.05)
            print("stopped", 1 if port_closed(http_port) else 0)
            dropped = await dt.wait_for("sessionStorage.getItem('appclient-servicePwd') === null ? 'yes' : ''", 30)
            print("session", "dropped" if dropped else "kept")
            seen = []
            servers = stand_in(http_port, seen)
            await dt.call("Page.reload", ignoreCache=True)
            end = time.monotonic() + browser_peer.STEP_TIMEOUT
            while time.monotonic() < end and not seen:
                await asyncio.sleep(0.1)
            print("stand-in saw", (seen[0] or "nothing") if seen else "no-request")
            sys.stdout.flush()
    finally:
        for s in servers:
            s.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    asyncio.run(run(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]))
