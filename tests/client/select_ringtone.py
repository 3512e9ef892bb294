#!/usr/bin/python3
# A phone web app on /ringer that logs in, lists the ringtones and picks
# the first:  select_ringtone.py URL PASSWORD APP
import asyncio, hashlib, json, sys, websockets
async def main(url, password, app):
    async with websockets.connect(url) as ws:
        await ws.send(json.dumps({"mt": "AppChallenge"}))
        c = json.loads(await ws.recv())["challenge"]
        d = hashlib.sha256(("phone:example.com:alice:g-1:Phone:" + c + ":" + password).encode()).hexdigest()
        await ws.send(json.dumps({"mt": "AppLogin", "app": "phone", "domain": "example.com", "sip": "alice",
                                  "guid": "g-1", "dn": "Phone", "digest": d}))
        print("login", json.loads(await ws.recv()).get("ok"))
        async def tones(src):
            await ws.send(json.dumps({"mt": "QueryRingtones", "app": app, "src": src}))
            got = []
            while True:
                m = json.loads(await asyncio.wait_for(ws.recv(), 60))
                if m.get("mt") == "AddRingtone":
                    got.append(m)
                if m.get("mt") == "QueryRingtonesResult":
                    return got
        found = await tones("r1")
        await ws.send(json.dumps({"mt": "SelectRingtone", "app": app, "ident": found[0]["ident"]}))
        await tones("r2")
        print("selected", found[0]["title"])
asyncio.run(main(*sys.argv[1:4]))
