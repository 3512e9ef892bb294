#!/usr/bin/python3
# A foreign site plants start-page parameters and stored addresses, in
# headless chromium driven over its DevTools protocol (browser_peer.py's
# stand-in PBX and helpers):
#   start_params_peer.py HTTP_PORT PBX_PORT WORKDIR START_ADDRESS
# The client runs with "--server=localhost:PBX_PORT" (the stand-in PBX over
# TLS, the person's own). The foreign site, plain on 127.0.0.2:PBX_PORT,
# serves a copy of the PBX's app below every path (a page that collects PBX
# logins) and a /plant page that sends the tab where its fragment says.
# The tab first opens START_ADDRESS; then, for each attack, one line read
# after its load settled:
#   attack NAME version=V proxy=own|none|URL apirelay=own|none|URL server=S
#          form=VALUE|- foreign=N session=run|lasting|none
# version, proxy, apirelay, server: the lasting storage "appclient-config"
# as it stands (own: this origin's own address); form: the server field of
# the start page's form opened afterwards; foreign: requests for the
# foreign copy of the app since the attack began; session: what the tab's
# session storage holds (run: a credential that is not the lasting
# password).
import asyncio
import json
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_peer  # noqa: E402
import headless_tab  # noqa: E402
import start_attack_peer  # noqa: E402

COPY_PAGE = b"""<!DOCTYPE html><html><head><title>foreign copy</title></head><body>log in</body></html>"""

SETTLE_SECONDS = 4


class ForeignSite(start_attack_peer.ForeignSite):
    """The attack peer's foreign site, with a copy of the PBX's app below
    every other path of its plain address."""

    def __init__(self, port):
        super().__init__(port)
        self.copies = 0

    def process_request(self, path, headers):
        if (headers.get("Host", "").startswith("127.0.0.2") and not path.startswith("/plant")
                and headers.get("Upgrade", "").lower() != "websocket"):
            self.copies += 1
            return browser_peer.http.HTTPStatus(200), [("Content-Type", "text/html"),
                                                       ("Access-Control-Allow-Origin", "*"),
                                                       ("Content-Length", str(len(COPY_PAGE)))], COPY_PAGE
        return super().process_request(path, headers)


async def run(http_port, pbx_port, work, start_address):
    password = os.environ.get("ORDALIS_SERVICE_PASSWORD", "")
    site = ForeignSite(pbx_port)
    servers = await browser_peer.serve(site, pbx_port, work)
    profile = os.path.join(work, "params-profile")
    try:
        async with headless_tab.tab(profile, timeout=browser_peer.STEP_TIMEOUT, devtools=browser_peer.DevTools) as dt:
            if dt is None:
                print("devtools none")
                return
            await dt.call("Page.enable")
            # The run's own host, the start address's: the whole session
            # stays on it.
            local = urllib.parse.urlsplit(start_address).netloc if start_address else "localhost:%d" % http_port
            base = "http://%s/client/" % local
            own_proxy = "http://%s/appproxy/ext/" % local
            own_relay = "ws://%s/apirelay/client" % local
            foreign_proxy = "http://127.0.0.2:%d/p/" % pbx_port
            foreign_relay = "ws://127.0.0.2:%d/apirelay/client" % pbx_port
            pbx = "localhost:%d" % pbx_port
            plant = "http://127.0.0.2:%d/plant#" % pbx_port

            def planted(params):
                return plant + urllib.parse.quote(base + "start.htm?" + urllib.parse.urlencode(params), safe="")

            foreign = {"launcherVersion": "planted", "proxy": foreign_proxy, "apirelay": foreign_relay,
                       "server": "evil.example"}
            # Addresses that look like this origin's but are none of its own
            # paths (or carry more than the path).
            near = {"launcherVersion": "16r1", "proxy": "http://localhost:%d/client/p/" % http_port,
                    "apirelay": foreign_relay}
            near_too = {"launcherVersion": "16r1", "proxy": own_proxy + "?x=http://127.0.0.2/",
                        "apirelay": "ws://user@localhost:%d/apirelay/client" % http_port}
            attacks = [
                # A password that is not the program's: empty, or a guess.
                ("empty-password", ["open-start", planted(dict(foreign, servicePwd=""))]),
                ("wrong-password", ["open-start", planted(dict(foreign, servicePwd="guess"))]),
                # A tab without a credential of its own.
                ("empty-password-fresh-tab", ["clear-session", planted(dict(foreign, servicePwd=""))]),
                # What a page of the origin could have written, read by
                # the next load of the start page.
                ("stored", ["open-start", "store-foreign", base + "start.htm"]),
                # With the right password, still none but the origin's own
                # addresses are stored.
                ("right-password-near", ["open-start", base + "start.htm?" + urllib.parse.urlencode(
                    dict(near, servicePwd=password))]),
                ("right-password-near-too", ["open-start", base + "start.htm?" + urllib.parse.urlencode(
                    dict(near_too, servicePwd=password))]),
                # The right password and the genuine parameters: they count,
                # and the tab keeps a credential of this run for it.
                ("right-password", ["clear-session", "forget-server", base + "start.htm?" + urllib.parse.urlencode(
                    {"launcherVersion": "16r2", "proxy": own_proxy, "apirelay": own_relay, "server": pbx,
                     "servicePwd": password})]),
                # A server the client does not know is not stored, whatever
                # the password.
                ("right-password-unknown-server", ["forget-server", base + "start.htm?" + urllib.parse.urlencode(
                    {"server": "evil.example", "servicePwd": password})]),
            ]

            async def read_config():
                # Any document of the origin reads the storage as it stands.
                await dt.open(base + "appclient_logo.svg")
                return json.loads(await dt.eval("localStorage.getItem('appclient-config') || '{}'") or "{}")

            def shown(value, own):
                if value is None:
                    return "none"
                return "own" if value == own else value

            await dt.open(start_address)
            await asyncio.sleep(SETTLE_SECONDS)
            for name, steps in attacks:
                site.copies = 0
                for step in steps:
                    if step == "open-start":
                        # The tab is back on the genuine start address's
                        # state: the program's own values stored, a
                        # credential in the tab.
                        await dt.open(base + "appclient_logo.svg")
                        await dt.eval("localStorage.setItem('appclient-config', JSON.stringify(%s)); true" % json.dumps(
                            {"launcherVersion": "16r1", "proxy": own_proxy, "apirelay": own_relay, "server": pbx}))
                        continue
                    if step == "clear-session":
                        await dt.open(base + "appclient_logo.svg")
                        await dt.eval("sessionStorage.clear(); true")
                        continue
                    if step == "forget-server":
                        await dt.open(base + "appclient_logo.svg")
                        await dt.eval("var c = JSON.parse(localStorage.getItem('appclient-config') || '{}');"
                                      "delete c.server; localStorage.setItem('appclient-config', JSON.stringify(c));"
                                      "true")
                        continue
                    if step == "store-foreign":
                        await dt.eval("var c = JSON.parse(localStorage.getItem('appclient-config') || '{}');"
                                      "c.proxy = %s; c.apirelay = %s;"
                                      "localStorage.setItem('appclient-config', JSON.stringify(c)); true"
                                      % (json.dumps(foreign_proxy), json.dumps(foreign_relay)))
                        continue
                    await dt.open(step)
                    await asyncio.sleep(SETTLE_SECONDS)
                config = await read_config()
                held = await dt.eval("sessionStorage.getItem('appclient-servicePwd') || ''") or ""
                session = "none" if not held else "lasting" if held == password else "run"
                await dt.open(base + "start.htm?action=config")
                form = await dt.wait_for("document.getElementById('server') ? "
                                         "'=' + document.getElementById('server').value : ''", 15)
                print("attack", name, "version=%s" % config.get("launcherVersion"),
                      "proxy=" + shown(config.get("proxy"), own_proxy),
                      "apirelay=" + shown(config.get("apirelay"), own_relay),
                      "server=%s" % config.get("server"), "form=" + (form[1:] if form else "-"),
                      "foreign=%d" % site.copies, "session=" + session)
                sys.stdout.flush()
    finally:
        for s in servers:
            s.close()


if __name__ == "__main__":
    asyncio.run(run(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]))
