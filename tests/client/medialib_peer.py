#!/usr/bin/python3
# A web app's side of the media bridge "/medialib" for the tests, written
# from the protocol's texts with hashlib and python3-websockets:
#   medialib_peer.py devices BASE PASSWORD   login on /audio, a device listing
#                                            asked twice with two sources
#   medialib_peer.py other BASE PASSWORD     a path that is none of the bridge's
#   medialib_peer.py drop BASE PASSWORD      a page that started the microphone
#                                            goes away without a word; another
#                                            page sees the device stop
#   medialib_peer.py alloc BASE PASSWORD JSON   one "AllocChannel" with the
#                                            given members; prints the result
# BASE is ws://host:port/medialib.
import asyncio, hashlib, json, sys
import websockets


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def dumps(m):
    return json.dumps(m, separators=(",", ":"))


async def login(ws, password):
    await ws.send(dumps({"mt": "AppChallenge"}))
    c = json.loads(await asyncio.wait_for(ws.recv(), 60))["challenge"]
    d = sha("medialib:::::" + c + ":" + password)
    await ws.send(dumps({"mt": "AppLogin", "app": "medialib", "domain": "", "sip": "", "guid": "", "dn": "",
                         "digest": d}))
    return json.loads(await asyncio.wait_for(ws.recv(), 60))


async def recv_until(ws, pred, timeout=60):
    while True:
        m = json.loads(await asyncio.wait_for(ws.recv(), timeout))
        if pred(m):
            return m


async def listing(ws, src):
    await ws.send(dumps({"mt": "QueryDevices", "src": src, "app": "phone"}))
    added = []
    while True:
        m = json.loads(await asyncio.wait_for(ws.recv(), 60))
        if m.get("mt") == "AddMediaDevice":
            added.append(m)
        elif m.get("mt") == "QueryDevicesResult":
            return added, m


async def devices(base, password):
    async with websockets.connect(base + "/audio") as ws:
        print("login", (await login(ws, password)).get("ok"))
        for src in ("q1", "q1", "q2"):
            added, end = await listing(ws, src)
            print("listing", src, len(added) > 0, all(a.get("src") == src for a in added),
                  all("device" in a and "name" in a for a in added), end.get("src"))
        sys.stdout.flush()


async def other(base, password):
    try:
        async with websockets.connect(base + "/other", open_timeout=30) as ws:
            await asyncio.wait_for(ws.recv(), 30)
            print("other open")
    except websockets.exceptions.InvalidStatus as e:
        print("other refused", e.response.status_code)
    except Exception as e:
        print("other closed", type(e).__name__)


async def drop(base, password):
    async with websockets.connect(base + "/audio") as watcher:
        await login(watcher, password)
        ws = await websockets.connect(base + "/audio")
        await login(ws, password)
        added, _ = await listing(ws, "d")
        device = next((a["device"] for a in added if a.get("selected")), added[0]["device"] if added else "")
        await ws.send(dumps({"mt": "StartDevice", "device": device, "mode": "Communication"}))
        await ws.send(dumps({"mt": "StartDevice", "device": device, "mode": "Communication"}))
        # The device runs while something plays: a dial tone.
        await ws.send(dumps({"mt": "StartTone", "type": "dialing", "country": "EUROPE-PBX"}))
        m = await recv_until(watcher, lambda m: m.get("mt") == "DeviceStarted")
        running = m.get("device")
        print("started", bool(running))
        # Gone without a close frame: the TCP connection just ends.
        ws.transport.abort()
        m = await recv_until(watcher, lambda m: m.get("mt") == "DeviceStopped")
        print("stopped", m.get("device") == running)
        sys.stdout.flush()


async def alloc(base, password, members):
    async with websockets.connect(base + "/audio", max_size=None) as ws:
        await login(ws, password)
        msg = {"mt": "AllocChannel", "channel": "c1", "type": "RemoteRtp"}
        msg.update(json.loads(members))
        await ws.send(dumps(msg))
        m = await recv_until(ws, lambda m: m.get("mt") == "AllocChannelResult", 120)
        ice = m.get("channels", {}).get("audio_ice", {})
        candidates = ice.get("candidate", [])
        types = [c.get("type") for c in candidates]
        print("result", m.get("channel"), m.get("type"), "candidates", len(candidates), "relay",
              types.count("RELAY"), "loopback", sum(1 for c in candidates if c.get("addr") == "127.0.0.1"),
              "codecs", ",".join(c.get("coder", "") for c in m["channels"].get("ch", [])))
        print(dumps(m), file=sys.stderr)
        sys.stdout.flush()


if __name__ == "__main__":
    cmd, base, password = sys.argv[1], sys.argv[2], sys.argv[3]
    if cmd == "alloc":
        asyncio.run(alloc(base, password, sys.argv[4]))
    else:
        asyncio.run({"devices": devices, "other": other, "drop": drop}[cmd](base, password))
