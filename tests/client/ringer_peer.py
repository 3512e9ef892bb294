#!/usr/bin/python3
# The phone app's side of "/ringer" for the tests, written from the
# protocol's texts with hashlib:
#   ringer_peer.py URL PASSWORD SECONDS
# lists devices and ringtones, selects ringtones, rings the first device with
# the first ringtone for SECONDS and then closes without stopping.
import asyncio, hashlib, json, sys
import websockets


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def dumps(m):
    return json.dumps(m, separators=(",", ":"))


async def login(ws, password):
    await ws.send(dumps({"mt": "AppChallenge"}))
    c = json.loads(await ws.recv())["challenge"]
    d = sha("phone:example.com:alice:g-1:Phone:" + c + ":" + password)
    await ws.send(dumps({"mt": "AppLogin", "app": "phone", "domain": "example.com", "sip": "alice", "guid": "g-1",
                         "dn": "Phone", "digest": d}))
    return json.loads(await ws.recv())


async def until(ws, mt, timeout=60):
    got = []
    while True:
        m = json.loads(await asyncio.wait_for(ws.recv(), timeout))
        got.append(m)
        if m.get("mt") == mt:
            return got


async def main(url, password, seconds):
    async with websockets.connect(url) as ws:
        print("login", (await login(ws, password)).get("ok"))
        await ws.send(dumps({"mt": "QueryDevices", "app": "phone", "src": "d1"}))
        devices = [m for m in await until(ws, "QueryDevicesResult") if m["mt"] == "AddRingerDevice"]
        for d in devices:
            print("device", d.get("src"), d.get("type"), d.get("name") is not None)
        await ws.send(dumps({"mt": "QueryRingtones", "app": "phone", "src": "r1"}))
        got = await until(ws, "QueryRingtonesResult")
        tones = [m for m in got if m["mt"] == "AddRingtone"]
        for t in tones:
            print("ringtone", t.get("src"), t["title"])
        print("end", got[-1].get("src"))
        await ws.send(dumps({"mt": "SelectRingtone", "app": "other", "ident": ""}))
        await ws.send(dumps({"mt": "SelectRingtone", "app": "phone", "ident": tones[0]["ident"]}))
        await ws.send(dumps({"mt": "StartRinging", "device": devices[0]["device"], "mode": "Bogus",
                             "ringtone": tones[0]["ident"]}))
        print("ringing")
        sys.stdout.flush()
        await asyncio.sleep(seconds)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
