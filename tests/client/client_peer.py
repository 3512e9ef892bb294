#!/usr/bin/python3
# The settings page's side of "/client" for the tests, written from the
# protocol's texts with hashlib:
#   client_peer.py sessions URL PASSWORD   two pages: what a login brings, a
#                                          change of one reaching both
#   client_peer.py login URL PASSWORD      one login; prints the result
#   client_peer.py clearlog URL PASSWORD   a login, then the logs cleared
#   client_peer.py emaillog URL PASSWORD   a login, then the mail button
#   client_peer.py fixcert URL PASSWORD    a login, then the certificate repair
#   client_peer.py admitcheck URL PASSWORD SERVER...
#                                          each server named over "/client"
#                                          as the start page asks; prints
#                                          whether the client knows it
#   client_peer.py set URL PASSWORD ITEM JSON
#                                          a login, then one item set as the
#                                          page sets it; prints the value
#                                          the answer carries
#   client_peer.py origins URL PASSWORD ORIGIN...
#                                          the websocket opened from each
#                                          origin (a page's "Origin"); prints
#                                          "ORIGIN accepted" with whether the
#                                          login then passes, or
#                                          "ORIGIN refused STATUS"
#   client_peer.py admit URL PASSWORD SERVER...
#                                          the PBXs the app proxy may reach,
#                                          chosen as the start page's form
#                                          posts them
import asyncio, hashlib, json, sys
import websockets


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def dumps(m):
    return json.dumps(m, separators=(",", ":"))


async def login(ws, password):
    await ws.send(dumps({"mt": "AppChallenge"}))
    c = json.loads(await ws.recv())["challenge"]
    d = sha("client:::::" + c + ":" + password)
    await ws.send(dumps({"mt": "AppLogin", "app": "client", "domain": "", "sip": "", "guid": "", "dn": "",
                         "digest": d}))
    return json.loads(await ws.recv())


async def recv_until(ws, pred, timeout=60):
    while True:
        m = json.loads(await asyncio.wait_for(ws.recv(), timeout))
        if pred(m):
            return m


async def first_messages(ws):
    got = []
    while len(got) < 4:
        got.append(json.loads(await asyncio.wait_for(ws.recv(), 60)))
    return got


async def sessions(url, password):
    async with websockets.connect(url, max_size=None) as a, websockets.connect(url, max_size=None) as b:
        print("login", (await login(a, password)).get("ok"), (await login(b, password)).get("ok"))
        first = await first_messages(a)
        await first_messages(b)
        print("order", ",".join(m["mt"] for m in first))
        names = first[0]["names"]
        print("flags", len(names), names[5]["flag"], names[5]["name"])
        config = first[3]
        print("secrets", "pushPassword" in config, "localStorage" in config)
        print("offline", config["offline"]["value"])
        # Ignored: an unknown message, a string past the limit, a number past
        # 32 bits, a local item, a forced value.
        await a.send(dumps({"mt": "NoSuchMessage"}))
        await a.send(dumps({"mt": "ClientConfig", "src": "s0", "adminSettings": {
            "hotkeyDial": {"value": "x" * 5000, "force": False},
            "offline": {"value": 99999999999, "force": False},
            "pushPassword": "stolen"}}))
        m = await recv_until(a, lambda m: m.get("mt") == "ClientConfig")
        print("unchanged", m["offline"]["value"], m["hotkeyDial"]["value"], "pushPassword" in m)
        await recv_until(b, lambda m: m.get("mt") == "ClientConfig")
        await a.send(dumps({"mt": "ClientConfig", "src": "s1",
                            "adminSettings": {"offline": {"value": 600000, "force": True}}}))
        ma = await recv_until(a, lambda m: m.get("mt") == "ClientConfig")
        mb = await recv_until(b, lambda m: m.get("mt") == "ClientConfig")
        print("a", ma.get("src"), ma["offline"]["value"], ma["offline"]["force"])
        print("b", mb.get("src"), mb["offline"]["value"])
        sys.stdout.flush()


async def login_only(url, password):
    try:
        async with websockets.connect(url) as ws:
            print("login", (await login(ws, password)).get("ok"))
    except Exception as e:
        print("login failed", type(e).__name__)


async def clear_log(url, password):
    async with websockets.connect(url, max_size=None) as ws:
        print("login", (await login(ws, password)).get("ok"))
        await first_messages(ws)
        await ws.send(dumps({"mt": "ClearLog"}))
        # A message that is answered shows the clearing was handled.
        await ws.send(dumps({"mt": "ClientConfig", "src": "after"}))
        m = await recv_until(ws, lambda m: m.get("mt") == "ClientConfig")
        print("handled", m.get("src"))


async def email_log(url, password):
    async with websockets.connect(url, max_size=None) as ws:
        print("login", (await login(ws, password)).get("ok"))
        first = await first_messages(ws)
        # The page shows the mail button only once this arrived.
        print("available", any(m["mt"] == "EMailLogAvailable" for m in first))
        await ws.send(dumps({"mt": "EMailLog"}))
        await ws.send(dumps({"mt": "ClientConfig", "src": "after"}))
        m = await recv_until(ws, lambda m: m.get("mt") == "ClientConfig")
        print("handled", m.get("src"))


async def fix_cert(url, password):
    async with websockets.connect(url, max_size=None) as ws:
        print("login", (await login(ws, password)).get("ok"))
        await first_messages(ws)
        await ws.send(dumps({"mt": "FixCert"}))
        await ws.send(dumps({"mt": "ClientConfig", "src": "after"}))
        m = await recv_until(ws, lambda m: m.get("mt") == "ClientConfig")
        print("handled", m.get("src"))


async def set_item(url, password, name, value):
    async with websockets.connect(url, max_size=None) as ws:
        print("login", (await login(ws, password)).get("ok"))
        await first_messages(ws)
        await ws.send(dumps({"mt": "ClientConfig", "src": "set",
                             "adminSettings": {name: {"value": value, "force": False}}}))
        m = await recv_until(ws, lambda m: m.get("mt") == "ClientConfig" and m.get("src") == "set")
        print(name, dumps(m[name]["value"]))
        # Taken, but in no file: the page tells the person so.
        if m.get("unsaved"):
            print("unsaved")


async def send_config(url, password, members):
    # A settings message of the page's own making: the members as given.
    async with websockets.connect(url, max_size=None) as ws:
        print("login", (await login(ws, password)).get("ok"))
        await first_messages(ws)
        await ws.send(dumps(dict({"mt": "ClientConfig", "src": "send"}, **members)))
        await recv_until(ws, lambda m: m.get("mt") == "ClientConfig" and m.get("src") == "send")
        print("answered")


async def admit(url, password, servers):
    # The client takes a new PBX only from the start page's form as the
    # browser posts a form the person submitted; a program that knows the
    # password may post it the same way.
    import urllib.error, urllib.parse, urllib.request
    address = url.replace("ws://", "http://", 1).replace("/client/websocket", "/client/server")

    class Stay(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None

    opener = urllib.request.build_opener(Stay)
    for server in servers:
        body = urllib.parse.urlencode({"server": server, "servicePwd": password}).encode()
        request = urllib.request.Request(address, data=body, headers={
            "Content-Type": "application/x-www-form-urlencoded", "Sec-Fetch-Site": "same-origin",
            "Sec-Fetch-Mode": "navigate", "Sec-Fetch-User": "?1", "Sec-Fetch-Dest": "document"})
        try:
            status = opener.open(request, timeout=60).status
        except urllib.error.HTTPError as e:
            status = e.code
        if status != 303:
            print("refused", server, status)
            return
    print("admitted", len(servers))


async def admit_check(url, password, servers):
    async with websockets.connect(url, max_size=None) as ws:
        if not (await login(ws, password)).get("ok"):
            print("login refused")
            return
        for server in servers:
            await ws.send(dumps({"mt": "AppProxyOrigin", "server": server}))
            m = await recv_until(ws, lambda m: m.get("mt") == "AppProxyOriginResult")
            print(server, "true" if m.get("ok") is True else "false")


async def origins(url, password, pages):
    for origin in pages:
        try:
            async with websockets.connect(url, origin=origin) as ws:
                ok = (await login(ws, password)).get("ok") is True
                print(origin, "accepted", "login", "ok" if ok else "refused")
        except websockets.exceptions.InvalidStatusCode as e:
            print(origin, "refused", e.status_code)


if __name__ == "__main__":
    cmd, url, password = sys.argv[1], sys.argv[2], sys.argv[3]
    if cmd == "admit":
        asyncio.run(admit(url, password, sys.argv[4:]))
    elif cmd == "admitcheck":
        asyncio.run(admit_check(url, password, sys.argv[4:]))
    elif cmd == "origins":
        asyncio.run(origins(url, password, sys.argv[4:]))
    elif cmd == "send":
        asyncio.run(send_config(url, password, json.loads(sys.argv[4])))
    elif cmd == "set":
        asyncio.run(set_item(url, password, sys.argv[4], json.loads(sys.argv[5])))
    else:
        asyncio.run({"sessions": sessions, "login": login_only, "clearlog": clear_log,
                     "emaillog": email_log, "fixcert": fix_cert}[cmd](url, password))
