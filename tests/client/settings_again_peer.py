#!/usr/bin/python3
# The settings page shown once more in headless chromium (python3-websockets),
# as a person comes back to it:
#   settings_again_peer.py PROFILE START CONFIG_JSON back|bookmark|restart [GO]
# START (the start address or the start page file) brings the running
# program's credential into the tab, as the person's way in; then the
# settings page is opened beside the start page. Prints
#   address URL     its address
#   first 1|0       connected
# then
#   back:     the browser's Back and Forward (chromium keeps the page in its
#             back/forward cache meanwhile). Prints
#               cached 1|0      whether chromium took the page out of its
#                               back/forward cache the second time
#   bookmark: opens it once more, prints "waiting", waits for the file GO
#             (the program started again meanwhile) and opens the settings
#             page's address of before, from another page, as a bookmark
#             is. Prints
#               went URL        where the tab ended
#   restart:  chromium without its back/forward cache (as when a window the
#             page opened is still open): goes elsewhere (about:blank),
#             prints "waiting", waits for the file GO (the program started
#             again meanwhile) and goes Back to the settings page, which
#             chromium loads as a history load. Prints
#               cached 1|0      as for back
#               went URL        where the tab ended
#               again 1|0 TEXT  connected at last, what the page says
# and back also
#   again 1|0 TEXT  connected at last, what the page says
#   saved 1|0       a switch changed there reached CONFIG_JSON
# and both
#   errors URL...   the addresses of the tab's origin that the browser's
#                   console reported answered with an error ("-": none)
#   console TEXT... every error the console reported once the settings
#                   page was first connected, as JSON strings ("-": none)
import asyncio
import json
import os
import re
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_peer  # noqa: E402
import headless_tab  # noqa: E402

CONNECTED = ("!document.getElementById('not-connected') && !!document.getElementById('switch-autostart') && "
             "!document.getElementById('switch-autostart').disabled")
NOTICE = ("document.getElementById('not-connected') ? document.getElementById('not-connected').textContent : ''")


class DevTools(browser_peer.DevTools):
    def __init__(self, ws, timeout=60):
        super().__init__(ws, timeout)
        self.failed = []
        self.restored = False
        # Console errors are noted once this is set.
        self.console = None

    def on_event(self, msg):
        super().on_event(msg)
        if msg["method"] == "Log.entryAdded":
            entry = msg["params"]["entry"]
            # An answer of an error status (a connection the browser itself
            # ends, as it keeps a page in its back/forward cache, is none).
            text = entry.get("text", "")
            if entry.get("level") == "error" and text.startswith("Failed to load resource: the server responded"):
                self.failed.append(entry.get("url", "?") + " (" + text + ")")
            if entry.get("level") == "error" and self.console is not None:
                self.console.append(text)
        elif msg["method"] == "Runtime.exceptionThrown" and self.console is not None:
            self.console.append(msg["params"]["exceptionDetails"].get("text", "exception"))
        elif msg["method"] == "Runtime.consoleAPICalled" and msg["params"].get("type") == "error" and \
                self.console is not None:
            self.console.append(" ".join(str(a.get("value", a.get("description", ""))) for a in msg["params"]["args"]))
        elif msg["method"] == "Page.frameNavigated" and msg["params"].get("type") == "BackForwardCacheRestore":
            self.restored = True

    async def history(self, step):
        entries = await self.call("Page.getNavigationHistory")
        target = entries["entries"][entries["currentIndex"] + step]["id"]
        await self.call("Page.navigateToHistoryEntry", entryId=target)


# Whether the page, connected, saves a change: the autostart switch
# flipped there reaches config.json. A page on its way out (shown out of
# the back/forward cache, loading afresh) may take a click and send
# nothing: the page there then is asked again.
async def saves(dt, config_json):
    end = time.monotonic() + 30
    while time.monotonic() < end:
        if not await dt.wait_for(CONNECTED, timeout=end - time.monotonic()):
            return False
        try:
            on = not await dt.eval("document.getElementById('switch-autostart').checked")
            await dt.click("switch-autostart")
        except RuntimeError:
            continue   # a navigation replaced the page
        want = re.compile(r'"autostart":\{[^}]*"value":%s[,}]' % ("true" if on else "false"))
        asked = time.monotonic()
        while time.monotonic() < min(end, asked + 5):
            try:
                text = open(config_json).read().replace(" ", "").replace("\n", "")
            except OSError:
                text = ""
            if want.search(text):
                return True
            await asyncio.sleep(0.1)
    return False


async def run(profile, start, config_json, mode, go):
    flags = ["--disable-features=BackForwardCache"] if mode == "restart" else []
    async with headless_tab.tab(profile, flags, timeout=browser_peer.STEP_TIMEOUT, devtools=DevTools) as dt:
        if dt is None:
            print("devtools none")
            return
        await dt.call("Page.enable")
        await dt.call("Log.enable")
        await dt.call("Runtime.enable")
        await dt.open(start)
        await dt.wait_for("!!document.getElementById('server-form')")
        here = await dt.eval("location.href")
        origin = urllib.parse.urlsplit(here)._replace(path="", query="", fragment="").geturl()
        settings = here[:here.index("/start.htm")] + "/config.htm"
        await dt.open(settings)
        address = await dt.eval("location.href")
        print("address", address, flush=True)
        print("first", 1 if await dt.wait_for(CONNECTED) else 0, flush=True)
        dt.console = []
        if mode == "back":
            await dt.history(-1)
            await dt.wait_for("!!document.getElementById('server-form')")
            await dt.history(+1)
            await dt.wait_for("!!document.getElementById('tab-settings') && document.readyState === 'complete'")
            print("cached", 1 if dt.restored else 0, flush=True)
        elif mode == "restart":
            # The person goes elsewhere in the tab meanwhile.
            await dt.open("about:blank")
            print("waiting", flush=True)
            end = time.monotonic() + browser_peer.STEP_TIMEOUT * 2
            while not os.path.exists(go) and time.monotonic() < end:
                await asyncio.sleep(0.1)
            dt.console = []
            await dt.history(-1)
            await dt.wait_for("!!document.getElementById('tab-settings') && document.readyState === 'complete'")
            # A page that finds it is not this run's goes on to this run's.
            await dt.wait_for("location.href !== %s && !!document.getElementById('tab-settings') && "
                              "document.readyState === 'complete'" % json.dumps(address), timeout=15)
            print("cached", 1 if dt.restored else 0, flush=True)
            print("went", await dt.eval("location.href"), flush=True)
        else:
            # Shown once more (the browser asks whether its copy still
            # holds, and keeps what the answer says of it).
            await dt.open("about:blank")
            await dt.open(address)
            await dt.wait_for("!!document.getElementById('tab-settings')")
            print("waiting", flush=True)
            end = time.monotonic() + browser_peer.STEP_TIMEOUT * 2
            while not os.path.exists(go) and time.monotonic() < end:
                await asyncio.sleep(0.1)
            # (The address of the page shown would be loaded again.)
            await dt.open("about:blank")
            await dt.open(address)
            print("went", await dt.eval("location.href"), flush=True)
        if mode in ("back", "restart"):
            live = await dt.wait_for(CONNECTED if mode == "back" else CONNECTED + " || !!document.getElementById("
                                     "'not-connected')", timeout=30)
            print("again", 1 if live and await dt.eval(CONNECTED) else 0, json.dumps(await dt.eval(NOTICE)),
                  flush=True)
        if mode == "back":
            print("saved", 1 if await saves(dt, config_json) else 0, flush=True)
        # Whatever the console still has to say of the last load.
        await dt.call("Browser.getVersion")
        failed = sorted(set(u for u in dt.failed if u.startswith(origin)))
        print("errors", " ".join(failed) or "-", flush=True)
        print("console", " ".join(json.dumps(t) for t in dt.console) or "-", flush=True)


if __name__ == "__main__":
    asyncio.run(run(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else ""))
