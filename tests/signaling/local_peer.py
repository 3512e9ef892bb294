#!/usr/bin/python3
# The local clients of signaling for the tests, written from the app
# websocket protocol's texts with hashlib:
#   local_peer.py phone URL PASSWORD PBXURL   the phone web app: login, SetClient, device test
#   local_peer.py keys URL PASSWORD [ORIGIN]   a key pad page: login ("-" for none), key messages
#   local_peer.py first URL FRAME              one frame before any login (JSON, or binary:HEX)
#   local_peer.py register URL PASSWORD PBXURL the phone web app registering hw1: waits
#                                              for the "RegistrationUp" update
import asyncio, hashlib, json, sys
import websockets

LOGIN = dict(app="phone", domain="localhost", sip="alice", guid="g-1", dn="Alice")


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


async def recv_json(ws, timeout=60):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def phone(url, password, pbxurl):
    async with websockets.connect(url) as ws:
        await ws.send(json.dumps({"mt": "AppChallenge"}))
        c = (await recv_json(ws))["challenge"]
        d = sha(":".join([LOGIN[k] for k in ("app", "domain", "sip", "guid", "dn")]) + ":" + c + ":" + password)
        await ws.send(json.dumps(dict(LOGIN, mt="AppLogin", digest=d)))
        print("login", json.dumps(await recv_json(ws), separators=(",", ":")), flush=True)
        await ws.send(json.dumps({"mt": "SetClient", "src": "c1", "url": pbxurl, "sip": "alice",
                                  "usr": "phoneapp", "pwd": "pbx password", "domain": "example.com",
                                  "timeout": 0}))
        while True:
            m = await recv_json(ws)
            print("msg", json.dumps(m, separators=(",", ":")), flush=True)
            if m.get("mt") == "ClientUp":
                break
        await ws.send(json.dumps({"mt": "NoSuchMessage", "src": "c2"}))
        await ws.send(json.dumps({"mt": "TestAudioDevice", "id": "Headset | Headset"}))
        await ws.send(json.dumps({"mt": "WindowTitle", "title": "Phone"}))
        # A message with an answer shows that the ones before it were read.
        await ws.send(json.dumps({"mt": "SetRTPTP4", "src": "c3", "sip": "bridge"}))
        print("msg", json.dumps(await recv_json(ws), separators=(",", ":")), flush=True)
        print("done", flush=True)


async def register(url, password, pbxurl):
    async with websockets.connect(url) as ws:
        await ws.send(json.dumps({"mt": "AppChallenge"}))
        c = (await recv_json(ws))["challenge"]
        d = sha(":".join([LOGIN[k] for k in ("app", "domain", "sip", "guid", "dn")]) + ":" + c + ":" + password)
        await ws.send(json.dumps(dict(LOGIN, mt="AppLogin", digest=d)))
        await recv_json(ws)
        await ws.send(json.dumps({"mt": "SetClient", "src": "c1", "url": pbxurl, "sip": "alice",
                                  "usr": "phoneapp", "pwd": "pbx password", "domain": "example.com",
                                  "timeout": 0}))
        while (await recv_json(ws)).get("mt") != "ClientUp":
            pass
        await ws.send(json.dumps({"mt": "SetRegistration", "src": "r1", "hw": "hw1"}))
        while True:
            m = await recv_json(ws)
            print("msg", json.dumps(m, separators=(",", ":")), flush=True)
            if m.get("mt") == "RegistrationUp":
                break
        print("done", flush=True)


async def keys(url, password, origin=None):
    """Logs in with the password ("-": no login), then sends key messages;
    prints the login's answer, "sent" when the keys went out and "closed"
    when the program closed the session."""
    try:
        async with websockets.connect(url, origin=origin) as ws:
            if password != "-":
                await ws.send(json.dumps({"mt": "AppChallenge"}))
                c = (await recv_json(ws))["challenge"]
                d = sha(":".join([LOGIN[k] for k in ("app", "domain", "sip", "guid", "dn")]) + ":" + c + ":" +
                        password)
                await ws.send(json.dumps(dict(LOGIN, mt="AppLogin", digest=d)))
                print("login", json.dumps(await recv_json(ws), separators=(",", ":")), flush=True)
            try:
                for frame in (json.dumps({"mt": "Other", "code": "1"}), json.dumps({"mt": "Key", "code": "55"}),
                              json.dumps({"mt": "Key"}), json.dumps({"mt": "Key", "code": "5"}),
                              json.dumps({"mt": "Key", "code": "backspace"})):
                    await ws.send(frame)
                print("sent", flush=True)
                await asyncio.wait_for(ws.recv(), 2)
            except websockets.ConnectionClosed:
                print("closed", flush=True)
            except asyncio.TimeoutError:
                pass
    except websockets.InvalidStatusCode as e:
        print("status", e.status_code, flush=True)


async def first(url, frame):
    """Sends one frame and nothing before it: JSON text, or "binary:" and hex
    bytes. Prints "closed" when the program closes the session, "open" when
    it still stands after a while."""
    async with websockets.connect(url) as ws:
        await ws.send(bytes.fromhex(frame[7:]) if frame.startswith("binary:") else frame)
        try:
            await asyncio.wait_for(ws.recv(), 10)
            print("answered", flush=True)
        except websockets.ConnectionClosed:
            print("closed", flush=True)
        except asyncio.TimeoutError:
            print("open", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "phone":
        asyncio.run(phone(sys.argv[2], sys.argv[3], sys.argv[4]))
    elif sys.argv[1] == "register":
        asyncio.run(register(sys.argv[2], sys.argv[3], sys.argv[4]))
    elif sys.argv[1] == "first":
        asyncio.run(first(sys.argv[2], sys.argv[3]))
    else:
        asyncio.run(keys(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None))
