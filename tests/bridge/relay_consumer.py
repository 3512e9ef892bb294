#!/usr/bin/python3
# A web app on the API relay of a running core, written from the protocol's
# texts with hashlib: it logs in with the service password, waits until the
# launcher API is there, offers the phone API and prints the first request
# that reaches it.
#   relay_consumer.py URL PASSWORD
import asyncio, hashlib, json, sys
import websockets


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def dumps(m):
    return json.dumps(m, separators=(",", ":"))


async def recv_until(ws, pred, timeout=90):
    while True:
        m = json.loads(await asyncio.wait_for(ws.recv(), timeout))
        if pred(m):
            return m


async def main(url, password):
    async with websockets.connect(url) as ws:
        await ws.send(dumps({"mt": "AppChallenge"}))
        c = json.loads(await ws.recv())["challenge"]
        dn = "Phone"
        d = sha(":".join(["app", "example.com", "alice", "g-1", dn]) + ":" + c + ":" + password)
        await ws.send(dumps({"mt": "AppLogin", "app": "app", "domain": "example.com", "sip": "alice",
                             "guid": "g-1", "dn": dn, "digest": d}))
        print("login", json.loads(await ws.recv()).get("ok"), flush=True)
        await recv_until(ws, lambda m: m.get("mt") == "RegisterApi" and m.get("apiId") == "com.velmora.launcher")
        print("launcher", flush=True)
        await ws.send(dumps({"mt": "ApiUpdate", "apis": {"com.velmora.phone": {"@client": {"title": "Phone"}}}}))
        req = await recv_until(ws, lambda m: m.get("mt") == "ApiRequest" and m.get("apiId") == "com.velmora.phone")
        print("request", dumps(req["msg"]), flush=True)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2]))
