#!/usr/bin/python3
# Web apps and local services of the API relay for the tests, written from
# the protocol's texts with hashlib:
#   api_peer.py launcher URL PASSWORD       a web app facing the launcher API
#   api_peer.py model URL PASSWORD          its first steps only: the launcher's model
#   api_peer.py relay PORT SOCKET PASSWORD  both ends of the relay
#   api_peer.py admin URL PASSWORD JSON     the PBX's launcher app: its model
#                                           with the administrator's settings
#                                           JSON, sent twice (as again with
#                                           each change of the model)
import asyncio, hashlib, json, sys
import websockets


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def dumps(m):
    return json.dumps(m, separators=(",", ":"))


async def login(ws, password, dn="Web App"):
    await ws.send(dumps({"mt": "AppChallenge"}))
    c = json.loads(await ws.recv())["challenge"]
    d = sha(":".join(["app", "example.com", "alice", "g-1", dn]) + ":" + c + ":" + password)
    await ws.send(dumps({"mt": "AppLogin", "app": "app", "domain": "example.com", "sip": "alice",
                         "guid": "g-1", "dn": dn, "digest": d}))
    return json.loads(await ws.recv())


async def recv_until(ws, pred, timeout=60):
    while True:
        m = json.loads(await asyncio.wait_for(ws.recv(), timeout))
        if pred(m):
            return m


async def launcher(url, password, model_only=False):
    async with websockets.connect(url) as ws:
        r = await login(ws, password)
        print("login", r.get("ok"))
        reg = await recv_until(ws, lambda m: m.get("mt") == "RegisterApi" and m.get("apiId") == "com.velmora.launcher")
        print("register", reg["provider"].startswith("@local-"))
        model = await recv_until(ws, lambda m: m.get("mt") == "ApiModel" and m.get("apiId") == "com.velmora.launcher")
        print("model", dumps(model["model"]))
        sys.stdout.flush()
        if model_only:
            return
        provider = reg["provider"]
        await ws.send(dumps({"mt": "ApiUpdate", "apis": {"com.velmora.phone": {"@client": {"title": "Phone"}}}}))
        req = await recv_until(ws, lambda m: m.get("mt") == "ApiRequest")
        print("request", req["apiId"], req["consumer"] == provider, dumps(req["msg"]))
        sys.stdout.flush()
        await ws.send(dumps({"mt": "ApiRequest", "apiId": "com.velmora.launcher", "provider": provider,
                             "consumer": "c1", "src": "s1",
                             "msg": {"mt": "AddLocalNotification", "ref": "r7", "type": "ChatMessage",
                                     "title": "Hi"}}))
        # The test changes a setting once the notification reached it.
        m = await recv_until(ws, lambda m: m.get("mt") == "ApiModel" and "gsm" in m["model"])
        print("republished", dumps(m["model"]["gsm"]))
        await ws.send(dumps({"mt": "ApiRequest", "apiId": "com.velmora.launcher", "provider": provider,
                             "consumer": "c1", "src": "s2", "msg": {"mt": "DisablePowerSaving", "active": True}}))
        await ws.send(dumps({"mt": "ApiRequest", "apiId": "com.velmora.launcher", "provider": provider,
                             "consumer": "c1", "src": "s3", "msg": {"mt": "NoSuchThing"}}))
    print("closed")


async def admin(url, password, settings):
    async with websockets.connect(url) as ws:
        print("login", (await login(ws, password)).get("ok"))
        await recv_until(ws, lambda m: m.get("mt") == "RegisterApi" and m.get("apiId") == "com.velmora.launcher")
        model = {"user": {"sip": "alice"}, "adminSettings": settings}
        for _ in range(2):
            await ws.send(dumps({"mt": "ApiUpdate", "apis": {"com.velmora.client": {"@client": {"model": model}}}}))
        print("sent 2")


class Local:
    """A core service on the relay's Unix-domain socket."""

    async def open(self, path):
        self.r, self.w = await asyncio.open_unix_connection(path)
        self.buf = b""
        self.info = await self.recv()
        self.name = self.info["name"]
        return self

    def send(self, m):
        self.w.write(dumps(m).encode())

    async def recv(self, timeout=30):
        dec = json.JSONDecoder()
        while True:
            text = self.buf.decode(errors="replace").lstrip()
            if text:
                try:
                    obj, end = dec.raw_decode(text)
                    self.buf = text[end:].encode()
                    return obj
                except ValueError:
                    pass
            data = await asyncio.wait_for(self.r.read(65536), timeout)
            if not data:
                raise EOFError
            self.buf += data

    async def until(self, pred):
        while True:
            m = await self.recv()
            if pred(m):
                return m

    def close(self):
        self.w.close()


async def client(port, password):
    ws = await websockets.connect("ws://127.0.0.1:%d/apirelay/client" % port)
    r = await login(ws, password)
    assert r.get("ok"), r
    return ws


async def relay(port, path, password):
    # A local service registers before any web app is there.
    a = await Local().open(path)
    print("info", a.name.startswith("@local-"), "title" in a.info)
    print("greeting", dumps(await a.recv()))
    a.send({"mt": "RegisterApi", "apiId": "api.one", "provider": "x", "title": "One"})
    a.send({"mt": "ApiModel", "apiId": "api.one", "provider": "x", "model": {"v": 1}})
    a.send({"mt": "ApiModel", "apiId": "api.unknown", "model": {}})
    b = await Local().open(path)
    await b.recv()
    b.send({"mt": "RegisterApi", "apiId": "api.one", "title": "One too"})
    # A late web app gets the earlier registrations in its greeting.
    c1 = await client(port, password)
    got = [json.loads(await c1.recv()) for _ in range(3)]
    print("late", sorted((m["mt"], m["provider"] == a.name, m["provider"] == b.name) for m in got))
    # The first message makes a web app current; the local sessions see its
    # update, a second update after the obsolete form of the first.
    await c1.send(dumps({"mt": "ApiUpdate", "apis": {"api.x": {"c": {}}}}))
    m1 = await a.recv()
    m2 = await a.recv()
    print("update1", m1["mt"], dumps(m1["apis"]), m2["mt"], dumps(m2["apis"]))
    await c1.send(dumps({"mt": "ApiUpdate", "apis": {"api.y": {"c": {}}}}))
    m1 = await a.recv()
    m2 = await a.recv()
    print("update2", m1["mt"], dumps(m1["apis"]), m2["mt"], dumps(m2["apis"]))
    # A second web app becomes current on its first message.
    c2 = await client(port, password)
    await c2.recv(); await c2.recv(); await c2.recv()
    await c2.send(dumps({"mt": "ApiUpdate", "apis": {"api.z": {"d": {}}}}))
    m1 = await a.recv()
    m2 = await a.recv()
    m3 = await a.recv()
    print("second", m1["mt"], dumps(m1["apis"]), m2["mt"], dumps(m2["apis"]), m3["mt"], dumps(m3["apis"]))
    # "*" reaches every provider of the API; a named one only that one.
    await c2.send(dumps({"mt": "ApiRequest", "apiId": "api.one", "provider": "*", "src": "q1", "msg": {"mt": "Q"}}))
    ra = await a.until(lambda m: m["mt"] == "ApiRequest")
    rb = await b.until(lambda m: m["mt"] == "ApiRequest")
    print("star", ra["src"], rb["src"], ra["client"].startswith("@client-"))
    await c2.send(dumps({"mt": "ApiRequest", "apiId": "api.one", "provider": b.name, "src": "q2", "msg": {}}))
    await c2.send(dumps({"mt": "ApiRequest", "apiId": "api.one", "src": "q3", "msg": {}}))
    await c2.send(dumps({"mt": "ApiRequest", "apiId": "api.one", "provider": "@local-none", "src": "q4", "msg": {}}))
    rb = await b.until(lambda m: m["mt"] == "ApiRequest")
    print("named", rb["src"])
    # A result goes back to the web app named by "client".
    b.send({"mt": "ApiResult", "apiId": "api.one", "client": rb["client"], "src": "q2", "msg": {"ok": True}})
    res = await recv_until(c2, lambda m: m.get("mt") == "ApiResult")
    print("result", res["provider"] == b.name, res["src"], dumps(res["msg"]))
    # A local request goes to the current web app; the consumer is named.
    a.send({"mt": "ApiRequest", "apiId": "api.z", "src": "l1", "msg": {"mt": "Hello"}})
    req = await recv_until(c2, lambda m: m.get("mt") == "ApiRequest")
    print("local-request", req["consumer"] == a.name, req["src"])
    await c2.send(dumps({"mt": "ApiResult", "apiId": "api.z", "consumer": a.name, "src": "l1", "msg": {"r": 1}}))
    res = await a.until(lambda m: m["mt"] == "ApiResult")
    print("local-result", res["src"], dumps(res["msg"]))
    # Objects split anyhow, braces in strings, stray closing braces.
    raw = b'}{"mt":"ApiModel","apiId":"api.one","model":{"t":"a}b{\\"c"}}garbage{"mt":'
    a.w.write(raw[:17]); await a.w.drain(); await asyncio.sleep(0.2)
    a.w.write(raw[17:]); a.w.write(b'"ApiModel","apiId":"api.one","model":{"n":2}}')
    m1 = await recv_until(c1, lambda m: m.get("mt") == "ApiModel")
    m2 = await recv_until(c1, lambda m: m.get("mt") == "ApiModel")
    print("stream", dumps(m1["model"]), dumps(m2["model"]))
    # A local session that made a request closes: its APIs go and the web
    # apps learn that the consumer is gone.
    a.close()
    seen = []
    while len(seen) < 2:
        m = json.loads(await asyncio.wait_for(c2.recv(), 30))
        if m["mt"] == "ApiModel":
            continue
        seen.append((m["mt"], m.get("apiId"), m.get("consumer") == a.name, m.get("provider") == a.name))
    print("a-closed", sorted(seen, key=str))
    # The current web app closes: the other becomes current.
    await c2.close()
    m1 = await b.until(lambda m: m["mt"] == "ApiConsumerClosed")
    m2 = await b.recv()
    m3 = await b.recv()
    print("c2-closed", m1.get("client", "").startswith("@client-"), m2["mt"], dumps(m2["apis"]), m3["mt"], dumps(m3["apis"]))
    b.close()
    await c1.close()


def main():
    if sys.argv[1] == "launcher":
        asyncio.run(launcher(sys.argv[2], sys.argv[3]))
    elif sys.argv[1] == "model":
        asyncio.run(launcher(sys.argv[2], sys.argv[3], True))
    elif sys.argv[1] == "admin":
        asyncio.run(admin(sys.argv[2], sys.argv[3], json.loads(sys.argv[4])))
    elif sys.argv[1] == "relay":
        asyncio.run(relay(int(sys.argv[2]), sys.argv[3], sys.argv[4]))


if __name__ == "__main__":
    main()
