#!/usr/bin/python3
# The other end of the app websocket protocol for the tests, written from
# the protocol's texts with hashlib (and pycryptodome's ARC4):
#   app_peer.py session URL PASSWORD         cases against a session
#   app_peer.py sysclient PORT PATH SERVERPW a login after the server's local login
#   app_peer.py server PORT PASSWORD MODE    a server for the client end
import asyncio, hashlib, json, os, socket, sys, time, urllib.parse
import websockets

KEY_TEXT = "ordalis-app-session-key1:"


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def digest(app, domain, sip, guid, dn, info, challenge, password):
    t = ":".join([app, domain, sip, guid, dn]) + ":"
    if info is not None:
        t += info + ":"
    return sha(t + challenge + ":" + password)


LOGIN = dict(app="demoapp", domain="example.com", sip="alice", guid="g-1", dn="Alice")


async def challenge(ws):
    await ws.send(json.dumps({"mt": "AppChallenge"}))
    return json.loads(await ws.recv())


async def login(ws, password, info=None, info_in_digest=None, wrong=False):
    c = (await challenge(ws))["challenge"]
    d = digest(LOGIN["app"], LOGIN["domain"], LOGIN["sip"], LOGIN["guid"], LOGIN["dn"],
               info_in_digest, c, password + ("x" if wrong else ""))
    m = dict(LOGIN, mt="AppLogin", digest=d)
    if info is not None:
        m["info"] = info
    await ws.send(json.dumps(m, separators=(",", ":")))
    return c, json.loads(await ws.recv())


async def closed(ws):
    try:
        await asyncio.wait_for(ws.recv(), 20)
        return "open"
    except websockets.ConnectionClosed:
        return "closed"


async def session(url, password):
    out = []
    async with websockets.connect(url) as ws:
        r = await challenge(ws)
        c = r["challenge"]
        out.append("challenge %d %s %s" % (len(c), all(ch in "0123456789abcdef" for ch in c),
                                           "sysClient" in r))
    async with websockets.connect(url) as ws:
        c, r = await login(ws, password)
        out.append("login %s" % json.dumps({k: r.get(k) for k in ("mt", "ok")}, separators=(",", ":")))
        # A keep-alive is not answered: the next answer is the test's.
        await ws.send('{"mt":"KeepAlive"}')
        await ws.send('{"mt":"Test","src":"s1"}')
        out.append("test %s" % await ws.recv())
        # The session key, as python computes it, deciphers the session's output.
        key = sha(KEY_TEXT + c + ":" + password)
        await ws.send(json.dumps({"mt": "Encrypt", "seed": "seed1", "text": "secret value"}))
        hexed = json.loads(await ws.recv())["result"]
        try:
            from Cryptodome.Cipher import ARC4
            plain = ARC4.new(("seed1:" + key).encode()).decrypt(bytes.fromhex(hexed)).decode()
            out.append("arc4 %s" % plain)
            mine = ARC4.new(("seed2:" + key).encode()).encrypt(b"from python").hex()
            await ws.send(json.dumps({"mt": "Decrypt", "seed": "seed2", "text": mine}))
            out.append("decrypt %s" % json.loads(await ws.recv()).get("result"))
        except ImportError:
            out.append("arc4 missing")
        await ws.send(json.dumps({"mt": "Hash", "seed": "s", "text": "data"}))
        out.append("hash %s" % (json.loads(await ws.recv()).get("result") == sha("s:" + key + ":data")))
        # A second login fails: its challenge is gone.
        d = digest(LOGIN["app"], LOGIN["domain"], LOGIN["sip"], LOGIN["guid"], LOGIN["dn"], None, c, password)
        await ws.send(json.dumps(dict(LOGIN, mt="AppLogin", digest=d)))
        r = json.loads(await ws.recv())
        out.append("second %s %s" % (r.get("ok"), await closed(ws)))
    async with websockets.connect(url) as ws:
        c, r = await login(ws, password, info={}, info_in_digest="{}")
        out.append("info-empty %s" % r.get("ok"))
    async with websockets.connect(url) as ws:
        c, r = await login(ws, password, info={}, info_in_digest=None)
        out.append("info-left-out %s %s" % (r.get("ok"), await closed(ws)))
    async with websockets.connect(url) as ws:
        c, r = await login(ws, password, info={"a": [1, "b"]}, info_in_digest='{"a":[1,"b"]}')
        out.append("info-object %s" % r.get("ok"))
    async with websockets.connect(url) as ws:
        c, r = await login(ws, password, wrong=True)
        out.append("wrong %s %s" % (r.get("ok"), await closed(ws)))
    async with websockets.connect(url) as ws:
        await ws.send('{"mt":"Test","src":"early"}')
        out.append("early %s" % await closed(ws))
    async with websockets.connect(url) as ws:
        await ws.send('not json')
        out.append("garbage %s" % await closed(ws))
    async with websockets.connect(url) as ws:
        big = {"x": "y" * 10050}
        c, r = await login(ws, password, info=big, info_in_digest=json.dumps(big, separators=(",", ":")))
        out.append("info-too-long %s %s" % (r.get("ok"), await closed(ws)))
    async with websockets.connect(url) as ws:
        for u in ["http://h/app/123/index.htm?x=/1/", "http://h/app/1/index.htm", "http://h/app/abc/x",
                  "/12/x", "http://h/app/9/", "http://h/app/99"]:
            await ws.send(json.dumps({"mt": "CheckBuild", "url": u}))
            out.append("build %s -> %s" % (u, json.loads(await ws.recv()).get("url")))
    print("\n".join(out))


async def sysclient(port, path, server_password):
    # A nonce of its own each time: the server takes a login line once.
    nonce = os.urandom(8).hex()
    login_json = json.dumps({"digest": sha(nonce + server_password), "nonce": nonce})
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("SYSCLIENT /%s HTTP/1.1\r\nHost: localhost\r\n\r\n" % urllib.parse.quote(login_json)).encode())
    async with websockets.connect("ws://127.0.0.1:%d%s" % (port, path), sock=s) as ws:
        r = await challenge(ws)
        d = digest(LOGIN["app"], LOGIN["domain"], LOGIN["sip"], LOGIN["guid"], LOGIN["dn"], None,
                   r["challenge"], "")
        await ws.send(json.dumps(dict(LOGIN, mt="AppLogin", digest=d)))
        res = json.loads(await ws.recv())
        print("sysClient %s ok %s" % (r.get("sysClient"), res.get("ok")))


async def server(port, password, mode):
    # mode "login": check every login, answer Test messages, print what came.
    # mode "flaky": fail the first two attempts (close at once), accept the
    # third login and close it, then accept the rest; prints attempt times.
    attempts = []
    start = time.monotonic()

    async def handler(ws, path=None):
        attempts.append(time.monotonic() - start)
        n = len(attempts)
        print("attempt %d at %.2f" % (n, attempts[-1]), flush=True)
        if mode == "flaky" and n <= 3:
            await ws.close()
            return
        try:
            m = json.loads(await ws.recv())
            assert m["mt"] == "AppChallenge"
            if mode == "early":
                await ws.send('{"mt":"Surprise"}')
                await ws.wait_closed()
                print("closed by client", flush=True)
                return
            numeric = mode == "numeric"
            c = 4000000000 if numeric else "abcdef0123456789"
            await ws.send(json.dumps({"mt": "AppChallengeResult", "challenge": c}))
            m = json.loads(await ws.recv())
            info = m.get("info")
            info_text = json.dumps(info, separators=(",", ":")) if info is not None else None
            want = digest(m.get("app", ""), m.get("domain", ""), m.get("sip", ""), m.get("guid", ""),
                          m.get("dn", ""), info_text, str(c), password)
            ok = m.get("digest") == want
            print("login %s info %s" % (ok, info_text), flush=True)
            await ws.send(json.dumps({"mt": "AppLoginResult", "ok": True} if ok else {"mt": "AppLoginResult"}))
            if not ok:
                return
            if mode == "flaky" and n == 4:
                await ws.close()
                return
            key = sha(KEY_TEXT + str(c) + ":" + password)
            async for text in ws:
                m = json.loads(text)
                if m["mt"] == "Hash":
                    print("hash %s" % (m["value"] == sha("s:" + key + ":data")), flush=True)
                    from Cryptodome.Cipher import ARC4
                    plain = ARC4.new(("seed:" + key).encode()).decrypt(bytes.fromhex(m["enc"])).decode()
                    print("arc4 %s" % plain, flush=True)
                    mine = ARC4.new(("back:" + key).encode()).encrypt(b"server secret").hex()
                    await ws.send(json.dumps({"mt": "HashResult", "src": m.get("src"), "enc": mine}))
                    continue
                await ws.send(json.dumps({"mt": m["mt"] + "Result", "src": m.get("src")}))
        except websockets.ConnectionClosed:
            pass

    async with websockets.serve(handler, "127.0.0.1", port):
        print("ready", flush=True)
        await asyncio.sleep(float(sys.argv[5]) if len(sys.argv) > 5 else 60)


if sys.argv[1] == "session":
    asyncio.run(session(sys.argv[2], sys.argv[3]))
elif sys.argv[1] == "sysclient":
    asyncio.run(sysclient(int(sys.argv[2]), sys.argv[3], sys.argv[4]))
elif sys.argv[1] == "server":
    asyncio.run(server(int(sys.argv[2]), sys.argv[3], sys.argv[4]))
