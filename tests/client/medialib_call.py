#!/usr/bin/python3
# Two web apps, one on each of two programs in two network namespaces, set
# up an audio call through the media bridge the way a page does: each
# allocates a channel, the "channels" of one's "AllocChannelResult" go into
# the other's "ConnectChannel". The websocket of each side is opened inside
# that side's namespace (setns before connecting).
#   medialib_call.py call NS_A NS_B PORT_A PORT_B PASSWORD ROLES SECONDS DIGITS
#       ROLES "role": A controlling by "role"; "remote": A gets remoteIceRole
#       and remoteDtlsRole; "swapped": the same with B controlling.
#       DIGITS are sent by A with "pt" 101 and then, in band, without "pt".
#   medialib_call.py video NS_A NS_B PORT_A PORT_B PASSWORD SECONDS
#       A web app on each side opens "/medialib/video"; A starts its camera,
#       connects a VP8 "LocalVideoStream" (the local view, which starts the
#       encoder) and both connect a call channel whose first codec is VP8;
#       B's page reports the payload type of the video it receives.
#   medialib_call.py level WAV HZ        the tone's level in dBFS (median of
#                                        the louder half of 100 ms blocks)
#   medialib_call.py share NS_A NS_B PORT_A PORT_B PASSWORD SENDER IVF
#       A web app on each side opens "/appsharing", B's user interface also
#       "/appsharing/share1/" to view that channel. A lists its applications
#       (the name decrypted with the session's key), both connect a sharing
#       channel, A shares its screen; in A's namespace the broadcast receiver
#       listens while it is shared and SENDER replays IVF to it.
#   medialib_call.py withdraw NS_A PORT_A PASSWORD LOG_A
#       Two web apps open "/appsharing"; the first lists the applications
#       and shares the screen, which starts the broadcast receiver. The
#       second closes, then the first; LOG_A is the program's log, read for
#       the removed sessions and what the sharing I/O was told.
#   medialib_call.py screen NS_A NS_B PORT_A PORT_B PASSWORD SENDER IVF
#       A web app on each side opens "/video"; A lists its applications,
#       both connect a call channel whose first codec is VP8, A shares its
#       screen and SENDER replays IVF to A's broadcast receiver meanwhile;
#       B's page reports the payload type of the video it receives.
import asyncio, ctypes, hashlib, json, math, os, struct, subprocess, sys
import websockets

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL("libc.so.6", use_errno=True)


def enter(ns_path):
    fd = os.open(ns_path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + ns_path)
    finally:
        os.close(fd)


def dumps(m):
    return json.dumps(m, separators=(",", ":"))


class Side:
    def __init__(self, name, ws):
        self.name, self.ws, self.queue, self.key = name, ws, [], ""

    async def send(self, m):
        await self.ws.send(dumps(m))

    async def wait(self, mt, timeout=60):
        while True:
            for i, m in enumerate(self.queue):
                if m.get("mt") == mt:
                    return self.queue.pop(i)
            self.queue.append(json.loads(await asyncio.wait_for(self.ws.recv(), timeout)))

    def take(self, mt):
        got = [m for m in self.queue if m.get("mt") == mt]
        self.queue = [m for m in self.queue if m.get("mt") != mt]
        return got

    async def drain(self, seconds):
        end = asyncio.get_event_loop().time() + seconds
        while True:
            left = end - asyncio.get_event_loop().time()
            if left <= 0:
                return
            try:
                self.queue.append(json.loads(await asyncio.wait_for(self.ws.recv(), left)))
            except asyncio.TimeoutError:
                return


async def login(side, password):
    await side.send({"mt": "AppChallenge"})
    c = (await side.wait("AppChallengeResult"))["challenge"]
    d = hashlib.sha256(("medialib:::::" + c + ":" + password).encode()).hexdigest()
    # The key the bridge encrypts this session's texts with.
    side.key = hashlib.sha256(("ordalis-app-session-key1:" + c + ":" + password).encode()).hexdigest()
    await side.send({"mt": "AppLogin", "app": "medialib", "domain": "", "sip": "", "guid": "", "dn": "", "digest": d})
    return (await side.wait("AppLoginResult")).get("ok")


async def start_device(side):
    await side.send({"mt": "QueryDevices", "src": "q", "app": "phone"})
    device = None
    while True:
        m = json.loads(await asyncio.wait_for(side.ws.recv(), 60))
        if m.get("mt") == "AddMediaDevice" and (device is None or m.get("selected")):
            device = m["device"]
        elif m.get("mt") == "QueryDevicesResult":
            break
        else:
            side.queue.append(m)
    await side.send({"mt": "StartDevice", "device": device, "mode": "Communication"})
    return device


async def call(ns_a, ns_b, port_a, port_b, password, roles, seconds, digits):
    enter(ns_a)
    wa = await websockets.connect("ws://127.0.0.1:%s/medialib/audio" % port_a, max_size=None)
    enter(ns_b)
    wb = await websockets.connect("ws://127.0.0.1:%s/medialib/audio" % port_b, max_size=None)
    a, b = Side("A", wa), Side("B", wb)
    print("login", await login(a, password), await login(b, password))
    da, db = await start_device(a), await start_device(b)
    for s in (a, b):
        await s.send({"mt": "AllocChannel", "channel": "call1", "type": "RemoteRtp", "dn": "test"})
    ra, rb = await a.wait("AllocChannelResult"), await b.wait("AllocChannelResult")
    ca, cb = ra["channels"], rb["channels"]
    print("alloc", len(ca["audio_ice"]["candidate"]) > 0, len(cb["audio_ice"]["candidate"]) > 0)
    if roles == "role":
        ma, mb = {"role": "controlling"}, {"role": "controlled"}
    elif roles == "remote":
        ma = {"remoteIceRole": "controlled", "remoteDtlsRole": "active"}
        mb = {"remoteIceRole": "controlling", "remoteDtlsRole": "passive"}
    else:
        ma = {"remoteIceRole": "controlling", "remoteDtlsRole": "passive"}
        mb = {"remoteIceRole": "controlled", "remoteDtlsRole": "active"}
    await a.send(dict({"mt": "ConnectChannel", "channel": "call1", "type": "RemoteRtp", "channels": cb}, **ma))
    await b.send(dict({"mt": "ConnectChannel", "channel": "call1", "type": "RemoteRtp", "channels": ca}, **mb))
    xa, xb = await a.wait("ConnectChannelResult", 90), await b.wait("ConnectChannelResult", 90)
    print("connect", xa.get("state"), xb.get("state"), xa.get("error", ""), xb.get("error", ""))
    sys.stdout.flush()
    await asyncio.gather(a.drain(seconds), b.drain(seconds))
    if digits:
        await a.send({"mt": "SendDTMF", "digits": digits, "pt": 101})
        await asyncio.gather(a.drain(3), b.drain(3))
        print("rtp digits", "".join(m.get("digit", "") for m in b.take("RtpDtmfNear")))
        await a.send({"mt": "SendDTMF", "digits": digits})
        await asyncio.gather(a.drain(1.5 + 0.3 * len(digits)), b.drain(1.5 + 0.3 * len(digits)))
        print("in-band rtp digits", "".join(m.get("digit", "") for m in b.take("RtpDtmfNear")))
    rtp = [m for m in b.queue if m.get("mt") == "RtpRecv"]
    print("rtprecv", len(rtp) > 0 and rtp[0].get("type"))
    for s in (a, b):
        await s.send({"mt": "ReleaseChannel", "channel": "call1", "type": "RemoteRtp"})
    await a.wait("ReleaseChannelResult"), await b.wait("ReleaseChannelResult")
    await a.send({"mt": "StopDevice", "device": da})
    await b.send({"mt": "StopDevice", "device": db})
    print("released")
    await wa.close()
    await wb.close()


def vp8_first(channels):
    ch = channels.get("ch", [])
    channels = dict(channels)
    channels["ch"] = [c for c in ch if c.get("coder") == "VP8"] + [c for c in ch if c.get("coder") != "VP8"]
    return channels


async def video(ns_a, ns_b, port_a, port_b, password, seconds):
    enter(ns_a)
    wa = await websockets.connect("ws://127.0.0.1:%s/medialib/video" % port_a, max_size=None)
    enter(ns_b)
    wb = await websockets.connect("ws://127.0.0.1:%s/medialib/video" % port_b, max_size=None)
    a, b = Side("A", wa), Side("B", wb)
    print("login", await login(a, password), await login(b, password))
    camera = await start_device(a)
    print("camera", bool(camera))
    # The camera is encoded once a local view asks for VP8; the call's
    # channel then takes the same frames.
    await a.send({"mt": "AllocChannel", "channel": "local1", "type": "LocalVideoStream", "dn": "test"})
    la = vp8_first((await a.wait("AllocChannelResult"))["channels"])
    await a.send({"mt": "ConnectChannel", "channel": "local1", "type": "LocalVideoStream", "channels": la,
                  "role": "controlling"})
    for s in (a, b):
        await s.send({"mt": "AllocChannel", "channel": "video1", "type": "RemoteRtp", "dn": "test"})
    ra, rb = await a.wait("AllocChannelResult"), await b.wait("AllocChannelResult")
    ca, cb = vp8_first(ra["channels"]), vp8_first(rb["channels"])
    vp8 = [c.get("pt") for c in cb.get("ch", []) if c.get("coder") == "VP8"]
    print("alloc", len(ca["video_ice"]["candidate"]) > 0, len(cb["video_ice"]["candidate"]) > 0, len(vp8) > 0)
    await a.send({"mt": "ConnectChannel", "channel": "video1", "type": "RemoteRtp", "channels": cb,
                  "role": "controlling"})
    await b.send({"mt": "ConnectChannel", "channel": "video1", "type": "RemoteRtp", "channels": ca,
                  "role": "controlled"})
    xa, xb = await a.wait("ConnectChannelResult", 90), await b.wait("ConnectChannelResult", 90)
    print("connect", xa.get("state"), xb.get("state"), xa.get("error", ""), xb.get("error", ""))
    sys.stdout.flush()
    try:
        got = await b.wait("RtpRecv", seconds)
        print("rtprecv", got.get("type"), got.get("pt") == (vp8[0] if vp8 else None))
    except asyncio.TimeoutError:
        print("rtprecv none")
    for s in (a, b):
        await s.send({"mt": "ReleaseChannel", "channel": "video1", "type": "RemoteRtp"})
    await a.wait("ReleaseChannelResult"), await b.wait("ReleaseChannelResult")
    await a.send({"mt": "ReleaseChannel", "channel": "local1", "type": "LocalVideoStream"})
    await a.wait("ReleaseChannelResult")
    await a.send({"mt": "StopDevice", "device": camera})
    print("released")
    await wa.close()
    await wb.close()


def decrypt(side, seed, hexed):
    try:
        from Cryptodome.Cipher import ARC4
    except ImportError:
        from Crypto.Cipher import ARC4
    return ARC4.new((seed + ":" + side.key).encode()).decrypt(bytes.fromhex(hexed)).decode()


async def share(ns_a, ns_b, port_a, port_b, password, sender, ivf):
    enter(ns_a)
    wa = await websockets.connect("ws://127.0.0.1:%s/medialib/appsharing" % port_a, max_size=None)
    enter(ns_b)
    wb = await websockets.connect("ws://127.0.0.1:%s/medialib/appsharing" % port_b, max_size=None)
    wv = await websockets.connect("ws://127.0.0.1:%s/medialib/appsharing/share1/" % port_b, max_size=None)
    a, b, v = Side("A", wa), Side("B", wb), Side("V", wv)
    # A container path needs the "/" that ends the channel id.
    try:
        async with websockets.connect("ws://127.0.0.1:%s/medialib/appsharing/share1" % port_b,
                                      open_timeout=30) as ws:
            await asyncio.wait_for(ws.recv(), 30)
            print("unterminated open")
    except websockets.exceptions.InvalidHandshake:
        print("unterminated refused")
    except Exception as e:
        print("unterminated closed", type(e).__name__)
    print("login", await login(a, password), await login(b, password), await login(v, password))
    await a.send({"mt": "SubscribeApplications"})
    app = await a.wait("AddAppSharingApplication")
    print("app", app.get("id"), decrypt(a, app["nameSeed"], app["nameEncrypted"]), app.get("desktop"))
    for s, dn in ((a, "Ann"), (b, "Bob")):
        await s.send({"mt": "AllocChannel", "channel": "share1", "type": "RemoteRtp", "dn": dn})
    ra, rb = await a.wait("AllocChannelResult"), await b.wait("AllocChannelResult")
    ca, cb = ra["channels"], rb["channels"]
    print("alloc", len(ca["collab_ice"]["candidate"]) > 0, len(cb["collab_ice"]["candidate"]) > 0,
          [c.get("coder") for c in ca.get("ch", [])])
    await a.send({"mt": "ConnectChannel", "channel": "share1", "type": "RemoteRtp", "channels": cb,
                  "role": "controlling"})
    await b.send({"mt": "ConnectChannel", "channel": "share1", "type": "RemoteRtp", "channels": ca,
                  "role": "controlled"})
    xa, xb = await a.wait("ConnectChannelResult", 90), await b.wait("ConnectChannelResult", 90)
    print("connect", xa.get("state"), xb.get("state"), xa.get("error", ""), xb.get("error", ""))
    sys.stdout.flush()
    enter(ns_a)
    listening = lambda: "127.0.0.1:10010 " in subprocess.run("ss -ulpn", shell=True, capture_output=True,
                                                              text=True).stdout
    before = listening()
    # Sharing the screen starts the broadcast, whose frames the receiver
    # takes on 127.0.0.1:10010.
    await a.send({"mt": "ShareApplication", "id": app.get("id")})
    for _ in range(300):
        if listening():
            break
        await asyncio.sleep(0.1)
    print("listening", before, listening())
    sent = subprocess.run([sys.executable, sender, ivf, "--start", "3"], capture_output=True, text=True, timeout=120)
    print("sender", sent.returncode, sent.stdout.strip())
    sys.stdout.flush()
    await a.send({"mt": "UnshareApplication", "id": app.get("id")})
    for _ in range(300):
        if not listening():
            break
        await asyncio.sleep(0.1)
    print("unshared", listening())
    for s in (a, b):
        await s.send({"mt": "ReleaseChannel", "channel": "share1", "type": "RemoteRtp"})
    await a.wait("ReleaseChannelResult"), await b.wait("ReleaseChannelResult")
    print("released")
    for w in (wa, wb, wv):
        await w.close()


async def withdraw(ns_a, port_a, password, log_a):
    enter(ns_a)
    wa = await websockets.connect("ws://127.0.0.1:%s/medialib/appsharing" % port_a, max_size=None)
    wa2 = await websockets.connect("ws://127.0.0.1:%s/medialib/appsharing" % port_a, max_size=None)
    a, a2 = Side("A", wa), Side("A2", wa2)
    print("login", await login(a, password), await login(a2, password))
    listening = lambda: "127.0.0.1:10010 " in subprocess.run("ss -uln", shell=True, capture_output=True,
                                                              text=True).stdout
    await a.send({"mt": "SubscribeApplications"})
    app = await a.wait("AddAppSharingApplication")
    await a.send({"mt": "ShareApplication", "id": app.get("id")})
    for _ in range(300):
        if listening():
            break
        await asyncio.sleep(0.1)
    print("shared", listening())
    sys.stdout.flush()

    def log():
        with open(log_a, errors="replace") as f:
            return f.read()

    async def removed(n):
        for _ in range(600):
            if log().count("::RemoveSession ") >= n:
                return True
            await asyncio.sleep(0.1)
        return False

    told = lambda: ["UnshareAllApplication" in log(), "::UnsubscribeApplications" in log()]
    # The second web app goes: the first still shares.
    await wa2.close()
    print("second closed", await removed(1), told(), listening())
    sys.stdout.flush()
    # The last one goes: nothing stays shared or subscribed.
    await wa.close()
    ok = await removed(2)
    for _ in range(300):
        if not listening():
            break
        await asyncio.sleep(0.1)
    print("last closed", ok, told(), listening())


async def screen(ns_a, ns_b, port_a, port_b, password, sender, ivf):
    enter(ns_a)
    wa = await websockets.connect("ws://127.0.0.1:%s/medialib/video" % port_a, max_size=None)
    enter(ns_b)
    wb = await websockets.connect("ws://127.0.0.1:%s/medialib/video" % port_b, max_size=None)
    a, b = Side("A", wa), Side("B", wb)
    print("login", await login(a, password), await login(b, password))
    await a.send({"mt": "SubscribeApplications"})
    app = await a.wait("AddAppSharingApplication")
    print("app", app.get("id"), decrypt(a, app["nameSeed"], app["nameEncrypted"]))
    for s in (a, b):
        await s.send({"mt": "AllocChannel", "channel": "video1", "type": "RemoteRtp", "dn": "test"})
    ra, rb = await a.wait("AllocChannelResult"), await b.wait("AllocChannelResult")
    ca, cb = vp8_first(ra["channels"]), vp8_first(rb["channels"])
    vp8 = [c.get("pt") for c in cb.get("ch", []) if c.get("coder") == "VP8"]
    await a.send({"mt": "ConnectChannel", "channel": "video1", "type": "RemoteRtp", "channels": cb,
                  "role": "controlling"})
    await b.send({"mt": "ConnectChannel", "channel": "video1", "type": "RemoteRtp", "channels": ca,
                  "role": "controlled"})
    xa, xb = await a.wait("ConnectChannelResult", 90), await b.wait("ConnectChannelResult", 90)
    print("connect", xa.get("state"), xb.get("state"), xa.get("error", ""), xb.get("error", ""))
    sys.stdout.flush()
    enter(ns_a)
    listening = lambda: "127.0.0.1:10010 " in subprocess.run("ss -uln", shell=True, capture_output=True,
                                                              text=True).stdout
    await a.send({"mt": "ShareApplication", "id": app.get("id")})
    for _ in range(300):
        if listening():
            break
        await asyncio.sleep(0.1)
    print("listening", listening())
    sys.stdout.flush()
    # The sender runs beside the loop, so that both pages are read meanwhile.
    proc = await asyncio.create_subprocess_exec(sys.executable, sender, ivf, "--start", "3",
                                                stdout=asyncio.subprocess.PIPE)
    sent = asyncio.ensure_future(proc.communicate())
    try:
        got = await b.wait("RtpRecv", 60)
        print("rtprecv", got.get("type"), got.get("pt") == (vp8[0] if vp8 else None))
    except asyncio.TimeoutError:
        print("rtprecv none")
    out, _ = await asyncio.wait_for(sent, 120)
    print("sender", proc.returncode, out.decode().strip())
    # What B received has arrived before the pages go on.
    await asyncio.gather(a.drain(1), b.drain(1))
    await a.send({"mt": "UnshareApplication", "id": app.get("id")})
    for _ in range(300):
        if not listening():
            break
        await asyncio.sleep(0.1)
    print("unshared", listening())
    for s in (a, b):
        await s.send({"mt": "ReleaseChannel", "channel": "video1", "type": "RemoteRtp"})
    await a.wait("ReleaseChannelResult"), await b.wait("ReleaseChannelResult")
    print("released")
    await wa.close()
    await wb.close()


def level(path, hz):
    data = open(path, "rb").read()[44:]
    n = len(data) // 2
    samples = struct.unpack("<%dh" % n, data[: 2 * n])
    rate, block = 16000, 1600
    levels = []
    coeff = 2 * math.cos(2 * math.pi * hz / rate)
    for start in range(0, n - block, block):
        s1 = s2 = 0.0
        for x in samples[start:start + block]:
            s1, s2 = x + coeff * s1 - s2, s1
        power = s1 * s1 + s2 * s2 - coeff * s1 * s2
        amplitude = 2 * math.sqrt(max(power, 0)) / block
        levels.append(20 * math.log10(amplitude / 32768) if amplitude > 0 else -200)
    levels.sort()
    loud = levels[len(levels) // 2:]
    print("%.1f" % loud[len(loud) // 2] if loud else "-200")


if __name__ == "__main__":
    if sys.argv[1] == "level":
        level(sys.argv[2], float(sys.argv[3]))
    elif sys.argv[1] == "video":
        asyncio.run(video(*sys.argv[2:7], float(sys.argv[7])))
    elif sys.argv[1] == "share":
        asyncio.run(share(*sys.argv[2:9]))
    elif sys.argv[1] == "withdraw":
        asyncio.run(withdraw(*sys.argv[2:6]))
    elif sys.argv[1] == "screen":
        asyncio.run(screen(*sys.argv[2:9]))
    else:
        asyncio.run(call(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7],
                         float(sys.argv[8]), sys.argv[9] if len(sys.argv) > 9 else ""))
