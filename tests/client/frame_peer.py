#!/usr/bin/python3
# A foreign site that frames the client's pages, in headless chromium driven
# over its DevTools protocol (python3-websockets):
#   frame_peer.py HTTP_PORT WORKDIR PAGE [PAGE ...]
# The site (127.0.0.1 on a port of its own, another origin than the client's
# localhost:HTTP_PORT) shows one page holding an iframe of each PAGE below
# "/client/1611009/". One line per PAGE:
#   frame PAGE shown|blocked URL
# shown: the frame holds the client's page; blocked: chromium put its error
# page in its place (URL is then what the frame was refused).
import asyncio
import json
import os
import sys

import headless_tab

STEP_TIMEOUT = 60


def foreign_site(pages, http_port):
    frames = "".join('<iframe id="f%d" src="http://localhost:%d/client/1611009/%s"></iframe>' % (i, http_port, p)
                     for i, p in enumerate(pages))
    body = ("<!DOCTYPE html><html><head><title>foreign</title></head><body>%s</body></html>" % frames).encode()
    return headless_tab.serve_page(body)


async def main(http_port, workdir, pages):
    site = foreign_site(pages, http_port)
    profile = os.path.join(workdir, "frame-profile")
    # The frames in the page's own frame tree: chromium without site
    # isolation (a frame of another site would be a target of its own).
    flags = ["--disable-site-isolation-trials", "--disable-features=IsolateOrigins,site-per-process"]
    try:
        async with headless_tab.tab(profile, flags, timeout=STEP_TIMEOUT) as dt:
            if dt is None:
                print("no browser", flush=True)
                return
            await dt.call("Page.enable")
            await dt.call("Page.navigate", url="http://127.0.0.1:%d/" % site.server_address[1])
            # Every frame has either its page or chromium's error page once
            # the top page's load event came; a moment more for late ones.
            for _ in range(STEP_TIMEOUT * 10):
                tree = (await dt.call("Page.getFrameTree"))["frameTree"]
                children = tree.get("childFrames", [])
                if len(children) == len(pages) and all(c["frame"].get("url") not in ("", "about:blank")
                                                       for c in children):
                    break
                await asyncio.sleep(0.1)
            await asyncio.sleep(1)
            tree = (await dt.call("Page.getFrameTree"))["frameTree"]
            frames = {c["frame"].get("name") or c["frame"]["id"]: c["frame"] for c in tree.get("childFrames", [])}
            children = [c["frame"] for c in tree.get("childFrames", [])]
            for page in pages:
                mine = [f for f in children if f.get("url", "").endswith("/" + page) or
                        f.get("unreachableUrl", "").endswith("/" + page)]
                if not mine:
                    print("frame %s missing %s" % (page, json.dumps(frames)), flush=True)
                    continue
                f = mine[0]
                if f.get("url", "").startswith("chrome-error:"):
                    print("frame %s blocked %s" % (page, f.get("unreachableUrl", "")), flush=True)
                else:
                    print("frame %s shown %s" % (page, f.get("url")), flush=True)
    finally:
        site.shutdown()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2], sys.argv[3:]))
