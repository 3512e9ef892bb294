# Headless chromium on a profile folder of its own, and the DevTools
# websocket of its one tab, for the peers that drive the client's pages.
import asyncio
import json
import os
import subprocess
import time
import urllib.request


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
# seconds each); eval gives an expression's value, awaiting a promise.
class DevTools:
    def __init__(self, ws, timeout=60):
        self.ws = ws
        self.next = 0
        self.timeout = timeout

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

    async def eval(self, expression):
        r = await self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        return r.get("result", {}).get("value")
