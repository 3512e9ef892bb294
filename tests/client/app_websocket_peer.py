#!/usr/bin/python3
# The PBX's app behind the app proxy as the launcher learns of it, in a
# network namespace of the test's own (it changes the routes):
#   app_websocket_peer.py ORIGIN PBX_PORT WORKDIR START_FILE TRACE
# ORIGIN: the run's own (http://run....localhost, as a browser writes it on
# port 80); the stand-in PBX (browser_peer.py's, over TLS with
# WORKDIR/srv.pem) listens on PBX_PORT. The start page file's code is
# traded for the run's credential, a web app on the API relay reports the
# app's page at ORIGIN/appproxy/ext/localhost:PBX_PORT/P/app.htm, and the
# network comes up (a default route): prints "unconnected LINES", the
# registration check lines of TRACE since then. Then the app's websocket
# through the proxy is opened ("passthrough ANSWER": what the PBX answered
# through it) and the network comes up again: "connected LINES".
import asyncio
import http.client
import json
import os
import re
import subprocess
import sys
import urllib.parse

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "appservice"))
import api_peer  # noqa: E402
import browser_peer  # noqa: E402


def trade(origin, start_file):
    code = re.search(r"startCode=([0-9a-f]{32})", open(start_file).read()).group(1)
    host = urllib.parse.urlsplit(origin).netloc
    c = http.client.HTTPConnection("127.0.0.1", 80, timeout=30)
    c.request("POST", "/client/startcode", body=code, headers={"Host": host, "Origin": origin})
    return c.getresponse().read().decode()


def checks(trace, since):
    with open(trace, errors="replace") as f:
        text = f.read()[since:]
    return [" ".join(line.split()[3:]) for line in text.splitlines() if "Registration check" in line]


def size(trace):
    with open(trace, errors="replace") as f:
        return len(f.read())


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True)


async def network_up(trace, first):
    since = size(trace)
    if first:
        ip("link", "add", "up0", "type", "veth", "peer", "name", "up1")
        ip("link", "set", "up1", "up")
        ip("link", "set", "up0", "up")
        ip("addr", "add", "10.9.9.9/24", "dev", "up0")
    else:
        ip("route", "del", "default")
        await asyncio.sleep(1)
    ip("route", "add", "default", "via", "10.9.9.1", "dev", "up0")
    # Longer than the check's own time limit.
    await asyncio.sleep(3)
    return checks(trace, since)


async def main(origin, pbx_port, work, start_file, trace):
    servers = await browser_peer.serve(browser_peer.StandInPbx(pbx_port), pbx_port, work)
    host = urllib.parse.urlsplit(origin).netloc
    credential = trade(origin, start_file)
    print("credential", len(credential))
    app = "%s/appproxy/ext/localhost:%d/P/app.htm" % (origin, pbx_port)
    relay = "ws://%s/apirelay/client" % host
    async with websockets.connect(relay, host="127.0.0.1", port=80) as ws:
        print("login", (await api_peer.login(ws, credential)).get("ok"))
        await ws.send(json.dumps({"mt": "ApiUpdate", "apis": {"com.velmora.client": {"@client": {"url": app}}}}))
        await asyncio.sleep(1)
        print("unconnected", " | ".join(await network_up(trace, True)))
        through = "ws://%s/appproxy/ext/localhost:%d/P/websocket" % (host, pbx_port)
        async with websockets.connect(through, host="127.0.0.1", port=80) as pbx:
            await pbx.send(json.dumps({"mt": "CheckBuild"}))
            print("passthrough", await asyncio.wait_for(pbx.recv(), 30))
            print("connected", " | ".join(await network_up(trace, False)))
    for s in servers:
        s.close()
    sys.stdout.flush()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]))
