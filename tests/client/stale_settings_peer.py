#!/usr/bin/python3
# The settings page of a tab that is not connected, in headless chromium
# (python3-websockets), followed as a person reads it:
#   stale_settings_peer.py PROFILE START_FILE ADDRESS...
# For each ADDRESS (the settings page of an earlier run's host, of
# localhost or of 127.0.0.1) the page is opened in the one tab; what it
# says is read and done: the start page file opened in the same tab, then
# the settings page the words lead to (an address they name, else
# /client/config.htm at the host of the tab the file led to). Prints per
# ADDRESS
#   notice TEXT          what the page said
#   went URL             the settings page the words led to ("none")
#   fits 1|0             whether an address the words give as an example
#                        ("run...." any label, PORT any port) is the origin of
#                        the tab the file led to
#   connected 1|0        whether that page got the client's settings
import asyncio
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_peer  # noqa: E402
import headless_tab  # noqa: E402

NOTICE = ("document.getElementById('not-connected') && "
          "document.getElementById('not-connected').textContent")
CONNECTED = ("!document.getElementById('not-connected') && !!document.getElementById('switch-autostart') && "
             "!document.getElementById('switch-autostart').disabled")


async def run(profile, start_file, addresses):
    async with headless_tab.tab(profile, timeout=browser_peer.STEP_TIMEOUT, devtools=browser_peer.DevTools) as dt:
        if dt is None:
            print("devtools none")
            return
        for address in addresses:
            await dt.open(address)
            text = await dt.wait_for(NOTICE) or ""
            print("notice", json.dumps(text), flush=True)
            await dt.open("file://" + start_file)
            await dt.wait_for("!!document.getElementById('server-form')")
            origin = await dt.eval("location.origin")
            href = await dt.eval("location.href")
            examples = re.findall(r"https?://[^\s\"/,;)]+", text)
            fits = any(re.fullmatch(re.escape(e).replace(re.escape("...."), "[^./]+\\.").replace("PORT", "[0-9]+"), origin)
                       for e in examples)
            # Words that tell how to change the address the file led to
            # name no address of their own: they fit the tab wherever it is.
            edit = "replace start.htm" in text and "/start.htm" in href
            fits = fits or (edit and not examples)
            print("fits", 1 if fits else 0, flush=True)
            named = re.search(r"https?://[^\s\"]*config\.htm", text)
            if named:
                settings = named.group(0)
            elif edit:
                settings = href[:href.index("/start.htm")] + "/config.htm"
            elif "/client/config.htm" in text:
                settings = origin + "/client/config.htm"
            else:
                settings = None
            print("went", settings or "none", flush=True)
            if settings:
                await dt.open(settings)
            print("connected", 1 if settings and await dt.wait_for(CONNECTED, timeout=30) else 0, flush=True)


if __name__ == "__main__":
    asyncio.run(run(sys.argv[1], sys.argv[2], sys.argv[3:]))
