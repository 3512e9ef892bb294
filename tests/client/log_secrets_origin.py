#!/usr/bin/python3
# The PBX's web server of the log secrets test, reached through the app
# proxy, and the headless chromium that talks to it there.
#   log_secrets_origin.py serve PORT SECRETS_JSON
# answers "/to?loc=ADDRESS" with a redirect there (as an app's login page
# does); "/coded?form=FORM&n=N" with secret N of SECRETS_JSON (a list of
# texts) in a message {"pwd", "password", "text"} the log cannot read as it
# stands: gzip or deflate bodies (with their Content-Encoding), UTF-16 (both
# byte orders) and HTML character references; "/page.htm" with a page whose
# script sends every secret in such a message over a websocket to "/ws"
# (next to the page's own address) and waits for the echoes. The websocket
# at "/ws" echoes every message. SECRETS_JSON is read at each request. It
# prints "coded FORM N HEX" for what must not show of each body it sent (a
# compressed body whole, of the others the secret as they spell it) and
# "extensions NAMES" for what each websocket agreed on.
#   log_secrets_origin.py chromium PAGE_ADDRESS PROFILE
# opens the page in headless chromium and prints "done N" once N messages
# came back.
import asyncio, gzip, http, json, sys, urllib.parse, zlib

import websockets


def message(text):
    return json.dumps({"mt": "SetClient", "pwd": text, "password": text, "text": "note " + text + " stays"},
                      ensure_ascii=False)


def references(text, named):
    names = {'"': "&quot;", "&": "&amp;", "<": "&lt;", "/": "&sol;", "\\": "&bsol;", "\u00e4": "&auml;",
             "\u00f6": "&ouml", "\u20ac": "&euro;"}
    out = ""
    for c in text:
        if named and c in names:
            out += names[c]
        elif named and ord(c) < 0x80:
            out += c
        else:
            out += "&#%d;" % ord(c) if ord(c) < 0x80 else "&#x%X;" % ord(c)
    return out


# form: (body, what of it must not show, type, content coding)
CODED = {
    "gzip": (lambda t: gzip.compress(message(t).encode()), None, "application/json", "gzip"),
    "deflate": (lambda t: zlib.compress(message(t).encode()), None, "application/json", "deflate"),
    "utf16le": (lambda t: message(t).encode("utf-16-le"), lambda t: [t.encode("utf-16-le")],
                "application/json; charset=utf-16le", None),
    "utf16be": (lambda t: message(t).encode("utf-16-be"), lambda t: [t.encode("utf-16-be")],
                "application/json; charset=utf-16be", None),
    "html": (lambda t: ("<p title=\"%s\">%s</p>" % (references(t, False), references(t, True))).encode(),
             lambda t: [references(t, False).encode(), references(t, True).encode()], "text/html", None),
}

PAGE = """<!DOCTYPE html><html><body><script>
var secrets = %s;
var ws = new WebSocket(location.href.replace(/^http/, "ws").replace(/page\\.htm.*$/, "ws"));
var back = 0;
ws.onopen = function () {
  secrets.forEach(function (s) {
    ws.send(JSON.stringify({mt: "SetClient", pwd: s, password: s, text: "note " + s + " stays"}));
  });
};
ws.onmessage = function () { back++; if (back == secrets.length) document.title = "done " + back; };
ws.onerror = function () { document.title = "error"; };
</script></body></html>"""


def serve(port, secrets_file):
    def secrets():
        with open(secrets_file, encoding="utf-8") as f:
            return json.load(f)

    async def process_request(path, headers):
        url = urllib.parse.urlsplit(path)
        q = urllib.parse.parse_qs(url.query)
        if url.path == "/ws":
            return None
        if url.path == "/to":
            return http.HTTPStatus.FOUND, [("Location", q.get("loc", ["/"])[0])], b""
        if url.path == "/page.htm":
            return http.HTTPStatus.OK, [("Content-Type", "text/html")], (PAGE % json.dumps(secrets())).encode()
        if url.path == "/coded":
            form, n = q["form"][0], int(q["n"][0])
            encode, hidden, kind, coding = CODED[form]
            text = secrets()[n]
            body = encode(text)
            for h in hidden(text) if hidden else [body]:
                print("coded", form, n, h.hex(), flush=True)
            fields = [("Content-Type", kind)] + ([("Content-Encoding", coding)] if coding else [])
            return http.HTTPStatus.OK, fields, body
        return http.HTTPStatus.NOT_FOUND, [], b""

    async def echo(ws, path):
        print("extensions", ",".join(e.name for e in ws.extensions) or "none", flush=True)
        async for m in ws:
            await ws.send(m)

    async def main():
        async with websockets.serve(echo, "127.0.0.1", port, process_request=process_request):
            print("READY", flush=True)
            await asyncio.Future()

    asyncio.run(main())


async def chromium(page, profile):
    sys.path.insert(0, __file__.rsplit("/", 1)[0])
    import headless_tab
    async with headless_tab.tab(profile) as dt:
        if dt is None:
            print("no chromium", flush=True)
            return
        await dt.call("Page.navigate", url=page)
        for _ in range(600):
            title = await dt.eval("document.title")
            if title and (title.startswith("done") or title == "error"):
                print(title, flush=True)
                return
            await asyncio.sleep(0.1)
        print("timeout", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(int(sys.argv[2]), sys.argv[3])
    else:
        asyncio.run(chromium(sys.argv[2], sys.argv[3]))
