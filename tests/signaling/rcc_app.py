#!/usr/bin/python3
# Web apps of remote call control for the tests, written from the app
# websocket protocol's texts with hashlib. Every message received is
# printed as "msg N {json}" (N: the connection), steps as "step NAME".
#
#   rcc_app.py calls URL PASSWORD        two apps: Version, a user each, a call placed,
#                                        answered and cleared, diversions, raw signaling;
#                                        then "step offer" and both wait for the offered call
#   rcc_app.py sound URL PASSWORD FLAG U1 U2 U3
#                                        PlaySound with each url in turn, each once the test
#                                        created FLAG.N (N from 1)
#   rcc_app.py bridge URL PASSWORD SIP   the phone app asks for an IPv4 bridge and waits for
#                                        "RTPTP4Up", then "RTPTP4Down"; an RCC app watches
import asyncio, hashlib, json, os, sys
import websockets

LOGIN = dict(app="rccapp", domain="localhost", sip="alice", guid="g-1", dn="Alice")


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def out(*parts):
    print(*parts, flush=True)


class App:
    def __init__(self, ws, n):
        self.ws, self.n, self.seen = ws, n, []

    async def send(self, msg):
        await self.ws.send(json.dumps(msg, separators=(",", ":")))

    async def rcc(self, mt, **kw):
        await self.send(dict(kw, mt=mt, api="RCC"))

    async def recv(self, timeout=60):
        m = json.loads(await asyncio.wait_for(self.ws.recv(), timeout))
        self.seen.append(m)
        out("msg", self.n, json.dumps(m, separators=(",", ":")))
        return m

    async def until(self, test, timeout=60):
        while True:
            m = await self.recv(timeout)
            if test(m):
                return m


async def login(url, password, n):
    ws = await websockets.connect(url, max_size=2 ** 20)
    await ws.send(json.dumps({"mt": "AppChallenge"}))
    c = json.loads(await ws.recv())["challenge"]
    d = sha(":".join([LOGIN[k] for k in ("app", "domain", "sip", "guid", "dn")]) + ":" + c + ":" + password)
    await ws.send(json.dumps(dict(LOGIN, mt="AppLogin", digest=d)))
    answer = json.loads(await ws.recv())
    out("login", n, json.dumps(answer, separators=(",", ":")))
    return App(ws, n)


def info(msg_text, call=None):
    return lambda m: m.get("mt") == "CallInfo" and m.get("msg") == msg_text and (call is None or m.get("call") == call)


async def calls(url, password):
    a = await login(url, password, 1)
    b = await login(url, password, 2)
    await a.rcc("Version", src="v")
    await a.until(lambda m: m.get("mt") == "VersionResult")
    await a.rcc("UserInitialize", src="ua")
    user_a = (await a.until(lambda m: m.get("mt") == "UserInitializeResult"))["user"]
    # b has two users: each follows every call under its own handle.
    for src in ("ub1", "ub2"):
        await b.rcc("UserInitialize", src=src)
        await b.until(lambda m: m.get("mt") == "UserInitializeResult")

    out("step call")
    await a.rcc("UserCall", src="c1", user=user_a, e164="201")
    call = (await a.until(lambda m: m.get("mt") == "UserCallResult"))["call"]
    await a.until(info("r-conn", call))
    await a.rcc("UserClear", src="c2", call=call)
    await a.until(info("del", call))

    out("step diversion")
    await a.rcc("DiversionInterrogate", src="d1")
    await a.until(lambda m: m.get("mt") == "DiversionInterrogateResult")

    out("step signal")
    for target in (1, 3):
        await a.rcc("PbxSignal", call=target, sig={"type": "facility", "marker": "refused-%d" % target})
    # The service has taken the signals before the offer comes: a loop held
    # up would otherwise see both at once and might take the offer first,
    # which gives the offered call the next handle, 3.
    await a.rcc("Version", src="signalled")
    await a.until(lambda m: m.get("mt") == "VersionResult" and m.get("src") == "signalled")

    out("step offer")
    offered_a = await a.until(info("r-setup"))
    offered_b = [await b.until(info("r-setup")) for _ in range(2)]
    out("handles", offered_a["call"], offered_b[0]["call"], offered_b[1]["call"])
    offered_b = offered_b[0]
    # A conference leg of b; a may not use it.
    await b.rcc("PbxSignal", call=40, sig={"type": "setup", "marker": "leg-b", "confId": offered_b["conf"]})
    await a.rcc("PbxSignal", call=40, sig={"type": "facility", "marker": "intruder"})
    for app in (a, b):
        await app.rcc("Version", src="sync")
        await app.until(lambda m: m.get("mt") == "VersionResult")
    out("done")
    for app in (a, b):
        await app.ws.close()


async def sound(url, password, flag, urls):
    a = await login(url, password, 1)
    for i, u in enumerate(urls, 1):
        while not os.path.exists("%s.%d" % (flag, i)):
            await asyncio.sleep(0.05)
        await a.rcc("PlaySound", url=u)
        await a.rcc("Version", src="s%d" % i)
        await a.until(lambda m: m.get("mt") == "VersionResult")
        out("step sound", i)
    while not os.path.exists("%s.%d" % (flag, len(urls) + 1)):
        await asyncio.sleep(0.05)
    out("done")
    await a.ws.close()


async def bridge(url, password, sip):
    phone = await login(url, password, 1)
    watcher = await login(url, password, 2)
    await watcher.rcc("UserInitialize", src="w")
    await watcher.until(lambda m: m.get("mt") == "UserInitializeResult")
    await phone.send({"mt": "SetRTPTP4", "src": "b4", "sip": sip, "timeout": 3000})
    await phone.until(lambda m: m.get("mt") == "RTPTP4Up")
    out("step up")
    await phone.until(lambda m: m.get("mt") == "RTPTP4Down")
    await watcher.rcc("Version", src="sync")
    await watcher.until(lambda m: m.get("mt") == "VersionResult")
    out("done")
    for app in (phone, watcher):
        await app.ws.close()


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "calls":
        asyncio.run(calls(sys.argv[2], sys.argv[3]))
    elif mode == "sound":
        asyncio.run(sound(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]))
    elif mode == "bridge":
        asyncio.run(bridge(sys.argv[2], sys.argv[3], sys.argv[4]))
