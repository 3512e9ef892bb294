#!/usr/bin/python3
# The PBX's web app on the API relay for the signaling app's tests, written
# from the protocol's texts with hashlib: it offers the phone API (with this
# client's softphone as the default), the avatar API and the phone lookup
# API, then answers what the signaling app asks.
#   app_relay_peer.py PORT PASSWORD
import asyncio, hashlib, json, sys
import websockets


def dumps(m):
    return json.dumps(m, separators=(",", ":"))


async def recv_until(ws, pred, timeout=60):
    while True:
        m = json.loads(await asyncio.wait_for(ws.recv(), timeout))
        if pred(m):
            return m


async def main(port, password):
    async with websockets.connect("ws://127.0.0.1:%d/apirelay/client" % port) as ws:
        await ws.send(dumps({"mt": "AppChallenge"}))
        c = json.loads(await ws.recv())["challenge"]
        d = hashlib.sha256((":".join(["app", "example.com", "alice", "g-1", "Phone"]) + ":" + c + ":" +
                            password).encode()).hexdigest()
        await ws.send(dumps({"mt": "AppLogin", "app": "app", "domain": "example.com", "sip": "alice",
                             "guid": "g-1", "dn": "Phone", "digest": d}))
        print("login", json.loads(await ws.recv()).get("ok"))
        sys.stdout.flush()
        await ws.send(dumps({"mt": "ApiUpdate",
                             "apis": {"com.velmora.phone": {
                                          "hw1": {"title": "Softphone", "url": "https://pbx/soft",
                                                  "info": {"type": "softphone"}},
                                          "desk7": {"title": "Desk", "url": "https://pbx/desk",
                                                    "info": {"type": "phone"}}},
                                      "com.velmora.avatar": {
                                          "usersapis": {"url": "https://pbx/users/api.htm",
                                                        "info": {"domain": "example.com",
                                                                 "filename": "avatar.png",
                                                                 "token": "relay token"}}},
                                      "com.velmora.phonelookup": {"lookup1": {"title": "Lookup"}}},
                             "defaultApiProviders": {"com.velmora.phone": "hw1"}}))
        req = await recv_until(ws, lambda m: m.get("mt") == "ApiRequest")
        print("request", req["apiId"], req.get("provider"), dumps(req["msg"]))
        sys.stdout.flush()
        req = await recv_until(ws, lambda m: m.get("mt") == "ApiRequest")
        print("request", req["apiId"], req.get("provider"), req.get("src"), dumps(req["msg"]))
        sys.stdout.flush()
        await ws.send(dumps({"mt": "ApiResult", "apiId": req["apiId"], "consumer": req["consumer"],
                             "src": req["src"], "msg": {"mt": "LookupInfo", "dn": "Bob Lookup"}}))
        print("answered")


asyncio.run(main(int(sys.argv[1]), sys.argv[2]))
