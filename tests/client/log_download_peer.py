#!/usr/bin/python3
# The settings page's log download in headless chromium, as a person who
# ran only scripts/run meets it (python3-websockets):
#   log_download_peer.py START_ADDRESS WORKDIR PASSWORD
# opens the start address or the start page file (its code brings this
# run's credential into the tab), then the settings page in the same tab, and presses Download twice:
# the browser's login prompt answered first with a wrong password and then
# given up, then answered with PASSWORD. It prints
#   hint TEXT                        what the page says of the login
#   wrong ASKED PATH FRAME_TEXT      prompts, the tab's path, what the page shows
#   right ASKED PATH SIZE            prompts, the tab's path, log.txt's size
import asyncio
import json
import os
import sys
import time
import urllib.parse

import headless_tab

STEP_TIMEOUT = 60


class DevTools(headless_tab.DevTools):
    def __init__(self, ws, timeout=60):
        super().__init__(ws, timeout)
        self.paused = []
        self.asked = 0

    def on_event(self, msg):
        if msg["method"] in ("Fetch.requestPaused", "Fetch.authRequired"):
            self.paused.append(msg)

    # The held requests go on; each login prompt is answered by answer(n),
    # n counting the prompts from 1: a (username, password), or None to
    # give the prompt up.
    async def answer_prompts(self, answer):
        await self.call("Browser.getVersion")
        while self.paused:
            msg = self.paused.pop(0)
            request = msg["params"]["requestId"]
            if msg["method"] != "Fetch.authRequired":
                await self.call("Fetch.continueRequest", requestId=request)
                continue
            self.asked += 1
            given = answer(self.asked)
            response = {"response": "CancelAuth"} if given is None else {
                "response": "ProvideCredentials", "username": given[0], "password": given[1]}
            await self.call("Fetch.continueWithAuth", requestId=request, authChallengeResponse=response)

    # expression: a script's text, or what a coroutine of dt gives.
    async def wait_for(self, expression, timeout=STEP_TIMEOUT, answer=None):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if answer:
                await self.answer_prompts(answer)
            try:
                value = await (self.eval(expression) if isinstance(expression, str) else expression(self))
            except RuntimeError:
                value = None
            if value:
                return value
            await asyncio.sleep(0.1)
        return None

    async def open(self, url):
        await self.eval("window.leftBehind = true")
        await self.call("Page.navigate", url=url)
        await self.wait_for("!window.leftBehind && document.readyState === 'complete'")


FRAME_SHOWN = ("(function () { var f = document.getElementById('trace-log-frame');"
               " return !!f && !f.classList.contains('hidden'); })()")


# What the log's frame shows once the page shows it, read in the frame
# itself: the log is had at a host of its own, whose frame the settings
# page cannot look into, or in the page's own folder.
async def frame_text(dt):
    if not await dt.eval(FRAME_SHOWN):
        return None
    tree = (await dt.call("Page.getFrameTree"))["frameTree"]
    for child in tree.get("childFrames", []):
        if urllib.parse.urlsplit(child["frame"].get("url", "")).path.endswith("/log"):
            world = await dt.call("Page.createIsolatedWorld", frameId=child["frame"]["id"])
            r = await dt.call("Runtime.evaluate", contextId=world["executionContextId"], returnByValue=True,
                              expression="document.body && document.body.innerText")
            return r.get("result", {}).get("value")
    return None


async def run(start_address, work, password):
    profile = os.path.join(work, "log-download-profile")
    downloads = os.path.join(work, "log-downloads")
    os.makedirs(downloads, exist_ok=True)
    async with headless_tab.tab(profile, timeout=STEP_TIMEOUT, devtools=DevTools) as dt:
        if dt is None:
            print("devtools none")
            return
        await dt.call("Page.enable")
        try:
            await dt.call("Browser.setDownloadBehavior", behavior="allow", downloadPath=downloads)
        except RuntimeError:
            await dt.call("Page.setDownloadBehavior", behavior="allow", downloadPath=downloads)
        await dt.open(start_address)
        await dt.wait_for("!!document.getElementById('server-form')")
        # The start page file (at a host name every run has) leads to the
        # run's start page: its folder is where the tab is.
        here = await dt.eval("location.href")
        base = here[:here.index("/client/") + len("/client/")]
        await dt.open(base + "config.htm")
        # A click on Download before the page is connected (its buttons
        # disabled) does nothing at all.
        await dt.wait_for("!!document.getElementById('trace-App') && "
                          "!document.getElementById('trace-download').disabled")
        print("hint", json.dumps(await dt.eval("document.getElementById('trace-login').textContent")), flush=True)

        await dt.call("Fetch.enable", patterns=[{"urlPattern": "*/log*"}], handleAuthRequests=True)
        # Where a frame would get no login prompt, the page opens the log in
        # a window of its own: its prompts are answered alike, and what it
        # shows is read there.
        tab = (await dt.call("Target.getTargetInfo"))["targetInfo"]["targetId"]
        wrong = lambda n: ("log", "not-the-password") if n == 1 else None  # noqa: E731
        answer = [wrong]
        async with headless_tab.OpenedWindows(profile, tab, lambda n: answer[0](n)) as windows:
            async def shown(dt):
                text = await frame_text(dt)
                # (Not the frame that has the page open a window.)
                if text and "opens in a tab of its own" not in text:
                    return text
                return await windows.eval(
                    "document.readyState === 'complete' && location.pathname === '/client/log' && "
                    "document.body && document.body.innerText")

            await dt.call("Runtime.evaluate", userGesture=True,
                          expression="document.getElementById('trace-download').click()")
            text = await dt.wait_for(shown, answer=wrong)
            print("wrong", dt.asked + windows.asked, await dt.eval("location.pathname"), json.dumps(text), flush=True)

            dt.asked = 0
            windows.asked = 0
            answer[0] = lambda n: ("log", password)
            await dt.call("Runtime.evaluate", userGesture=True,
                          expression="document.getElementById('trace-download').click()")
            saved = os.path.join(downloads, "log.txt")
            end = time.monotonic() + STEP_TIMEOUT
            while time.monotonic() < end and not (os.path.exists(saved) and
                                                  not any(f.endswith(".crdownload") for f in os.listdir(downloads))):
                await dt.answer_prompts(lambda n: ("log", password))
                await asyncio.sleep(0.1)
            print("right", dt.asked + windows.asked, await dt.eval("location.pathname"),
                  os.path.getsize(saved) if os.path.exists(saved) else -1, flush=True)


if __name__ == "__main__":
    asyncio.run(run(sys.argv[1], sys.argv[2], sys.argv[3]))
