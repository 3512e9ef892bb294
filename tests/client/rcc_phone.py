#!/usr/bin/python3
# A phone on the client's remote call control ("/signaling", API "RCC"),
# written from the app websocket protocol's texts with hashlib. It logs in
# with the client's service password, makes a user and then dials, answers
# and hangs up through the client's PBX registration.
#
#   rcc_phone.py URL PASSWORD dial NUMBER [--hold SECONDS] [--calls N]
#                [--mute] [--hold-retrieve SECONDS]
#       dials NUMBER; once the far end answered ("CallInfo" "r-conn") it
#       holds the call for SECONDS and hangs up ("UserClear"). Without
#       --hold it hangs up when a line (or the end) comes on stdin. With
#       --calls it dials N calls one after another and prints the time from
#       the dial to the answer of each. --mute turns the microphone off
#       once connected ("UserRc" MIC_OFF); --hold-retrieve puts the call on
#       hold two seconds after that ("UserHold"), retrieves it SECONDS later
#       ("UserRetrieve") and only then starts the --hold time.
#       --cancel-on-alert hangs up as soon as the far end rings ("r-alert",
#       printing "alerted C") instead of waiting for the answer; --on-line
#       logs in and dials only when a line comes on stdin.
#   rcc_phone.py URL PASSWORD answer [--calls N]
#       answers every call that rings ("r-setup", "UserConnect") at once,
#       until the far end hangs up; ends after N calls (default 1, 0: never).
#   rcc_phone.py URL PASSWORD ring [--calls N]
#       lets every call that rings ring, unanswered, until it ends; ends
#       after N calls (default 1, 0: never).
#   rcc_phone.py URL PASSWORD follow
#       follows every call handle it is told of and does what stdin says,
#       a command a line: "dial NUMBER", "answer" (the newest ringing
#       call, or the one named: "answer C"), "hold", "retrieve" and "clear" (the newest call not yet
#       deleted, or the one named: "hold C"), "waiting on|off|silent" (the
#       call waiting setting, "UserOptions"), "rc CODE [C]" (the
#       remote-control operation CODE, "UserRc", on the newest call or the
#       one named), "dtmf DIGITS [C]" (the digits sent on the newest call,
#       or the one named, "UserDTMF"), "raw CALL SIG" (a "PbxSignal"
#       with that call id and that JSON "sig"), "keys CODE..." (the
#       program's keypad, "/keys" beside "/signaling": a "Key" message a
#       code, "rkey" the R key, as a headset presses them, in a session of
#       their own), "key CODE" (one key of the same key pad in a session
#       kept open: "rkey" the R key, "speaker" the hook key, a digit,
#       "none" no key; it logs in at its first key, "keypad True|False"),
#       "quit". Prints "seen C MSG" the first time a handle
#       appears (MSG: the first "msg" told of it), then "ringing C",
#       "connected C", "held C", "retrieved C", "reconnecting C", "del C",
#       "setup-ack C" (the PBX waits for the number of a dial)
#       as they happen, "not-dialled ERROR" for a dial not taken,
#       "peer C NUMBER" the first time the handle names its far side,
#       "remote-held C" and "remote-retrieved C" as the call's "state"
#       gains or loses its held-by-the-peer bit (0x200), and "ack WORD"
#       once a command was sent.
#
# Options: --ns PATH opens the websocket inside that network namespace
# (setns before connecting). Lines printed, in the order things happen:
#   login True|False, user H, ringing C, dialled C, connected C,
#   answered C, setup-ms C MS, muted C, held C MUTED, retrieved C MUTED,
#   cleared C [CAUSE] (MUTED: the "muted" the facility report carried)
import argparse, asyncio, ctypes, hashlib, json, os, sys, time

import websockets

LOGIN = dict(app="rccphone", domain="localhost", sip="phone", guid="rcc-phone-1", dn="RCC phone")


def out(*parts):
    print(*parts, flush=True)


def enter(ns_path):
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    fd = os.open(ns_path, os.O_RDONLY)
    try:
        if libc.setns(fd, 0x40000000) != 0:
            raise OSError(ctypes.get_errno(), "setns " + ns_path)
    finally:
        os.close(fd)


class Phone:
    def __init__(self, ws):
        self.ws, self.queue, self.user = ws, [], None
        self.url = self.password = self.keys = None

    async def send(self, mt, **kw):
        await self.ws.send(json.dumps(dict(kw, mt=mt, api="RCC"), separators=(",", ":")))

    async def until(self, test, timeout=None):
        """The first message (queued or new) that passes the test."""
        for i, m in enumerate(self.queue):
            if test(m):
                return self.queue.pop(i)
        while True:
            raw = await asyncio.wait_for(self.ws.recv(), timeout)
            m = json.loads(raw)
            if test(m):
                return m
            if m.get("mt") == "CallInfo":
                self.queue.append(m)

    @staticmethod
    def info(call, *msgs):
        return lambda m: m.get("mt") == "CallInfo" and (call is None or m.get("call") == call) and \
            (m.get("msg") in msgs or ("del" in msgs and m.get("del")))


def cause(m):
    for item in m.get("info") or []:
        if isinstance(item, dict) and item.get("type") == "cause":
            return str(item.get("vali"))
    return ""


async def app_login(url, password):
    """A websocket of the client's, logged in with the password: the socket
    and whether the login was taken."""
    ws = await websockets.connect(url, max_size=2 ** 20)
    await ws.send(json.dumps({"mt": "AppChallenge"}))
    challenge = json.loads(await ws.recv())["challenge"]
    text = ":".join(LOGIN[k] for k in ("app", "domain", "sip", "guid", "dn")) + ":" + challenge + ":" + password
    await ws.send(json.dumps(dict(LOGIN, mt="AppLogin", digest=hashlib.sha256(text.encode()).hexdigest())))
    return ws, bool(json.loads(await ws.recv()).get("ok"))


async def press(phone, code):
    """A key of the client's key pad, its page logged in on the first."""
    if phone.keys is None:
        url = phone.url[:phone.url.rindex("/")] + "/keys"
        phone.keys, ok = await app_login(url, phone.password)
        out("keypad", ok)
    await phone.keys.send(json.dumps({"mt": "Key", "code": code}))


async def login(url, password):
    ws, ok = await app_login(url, password)
    out("login", ok)
    if not ok:
        await ws.close()
        return None
    phone = Phone(ws)
    phone.url, phone.password = url, password
    await phone.send("UserInitialize", src="user")
    answer = await phone.until(lambda m: m.get("mt") == "UserInitializeResult")
    if answer.get("user") is None:
        out("no user", answer.get("error", "no registration"))
        await ws.close()
        return None
    phone.user = answer["user"]
    out("user", phone.user)
    return phone


async def wait_line():
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.readline)


def facility(call, kind):
    def test(m):
        if m.get("mt") != "CallInfo" or m.get("call") != call or m.get("msg") != "x-facility":
            return False
        return any(isinstance(i, dict) and i.get("type") == kind for i in m.get("info") or [])
    return test


def facility_muted(m):
    for i in m.get("info") or []:
        if isinstance(i, dict) and "muted" in i:
            return str(bool(i["muted"])).lower()
    return "-"


async def hold_and_retrieve(phone, call, mute, held_for):
    if mute:
        await phone.send("UserRc", src="mute", call=call, rc="FTY_REMOTE_CONTROL_MIC_OFF")
        out("muted", call)
    if held_for is None:
        return
    await asyncio.sleep(2)
    await phone.send("UserHold", src="hold", call=call)
    m = await phone.until(facility(call, "remote_hold"), 30)
    out("held", call, facility_muted(m))
    await asyncio.sleep(held_for)
    await phone.send("UserRetrieve", src="retrieve", call=call)
    m = await phone.until(facility(call, "remote_retrieve"), 30)
    out("retrieved", call, facility_muted(m))


async def dial(phone, number, hold, calls, mute=False, held_for=None, cancel_on_alert=False):
    for n in range(max(calls, 1)):
        start = time.monotonic()
        await phone.send("UserCall", src="dial%d" % n, user=phone.user, e164=number)
        result = await phone.until(lambda m: m.get("mt") == "UserCallResult")
        call = result.get("call")
        if call is None:
            out("not dialled", result.get("error", "a call is being set up"))
            return 1
        out("dialled", call)
        if cancel_on_alert:
            m = await phone.until(phone.info(call, "r-alert", "r-conn", "del"))
            if m.get("msg") == "r-alert":
                out("alerted", call)
                await phone.send("UserClear", src="cancel%d" % n, call=call)
                m = await phone.until(phone.info(call, "del"))
            out("cleared", call, cause(m))
            continue
        m = await phone.until(phone.info(call, "r-conn", "del"))
        if m.get("msg") != "r-conn":
            out("cleared", call, cause(m))
            return 1
        out("connected", call)
        if calls:
            out("setup-ms", call, "%.1f" % ((time.monotonic() - start) * 1000))
        await hold_and_retrieve(phone, call, mute, held_for)
        if hold is not None:
            await asyncio.sleep(hold)
        elif not calls:
            await wait_line()
        await phone.send("UserClear", src="clear%d" % n, call=call)
        m = await phone.until(phone.info(call, "del"))
        out("cleared", call, cause(m))
    return 0


async def answer(phone, calls):
    n = 0
    while calls == 0 or n < calls:
        m = await phone.until(phone.info(None, "r-setup"))
        call = m["call"]
        out("ringing", call)
        await phone.send("UserConnect", src="answer%d" % n, call=call)
        await phone.until(phone.info(call, "x-conn"))
        out("answered", call)
        m = await phone.until(phone.info(call, "del"))
        out("cleared", call, cause(m))
        n += 1
    return 0


async def ring(phone, calls):
    n = 0
    while calls == 0 or n < calls:
        m = await phone.until(phone.info(None, "r-setup"))
        call = m["call"]
        out("ringing", call)
        m = await phone.until(phone.info(call, "del"))
        out("cleared", call, cause(m))
        n += 1
    return 0


async def keys(phone, codes):
    """Presses the keys on the program's keypad ("/keys"), logged in as on
    "/signaling", one "Key" message a code, in one session."""
    url = phone.url.rsplit("/", 1)[0] + "/keys"
    async with websockets.connect(url) as ws:
        await ws.send(json.dumps({"mt": "AppChallenge"}))
        challenge = json.loads(await ws.recv())["challenge"]
        text = ":".join(LOGIN[k] for k in ("app", "domain", "sip", "guid", "dn")) + ":" + challenge + ":" + \
            phone.password
        await ws.send(json.dumps(dict(LOGIN, mt="AppLogin", digest=hashlib.sha256(text.encode()).hexdigest())))
        await ws.recv()
        for code in codes:
            await ws.send(json.dumps({"mt": "Key", "code": code}))


async def follow(phone):
    seen, live, ringing, remote_held, peers = set(), [], [], set(), set()
    loop = asyncio.get_running_loop()
    lines = asyncio.Queue()

    def read_lines():
        for line in sys.stdin:
            loop.call_soon_threadsafe(lines.put_nowait, line.split())
        loop.call_soon_threadsafe(lines.put_nowait, ["quit"])

    def heard(m):
        call, msg = m.get("call"), m.get("msg")
        if m.get("mt") == "UserCallResult" and call is None:
            out("not-dialled", m.get("error", "-"))
        if m.get("mt") != "CallInfo" or call is None:
            return
        if call not in seen:
            seen.add(call)
            live.append(call)
            out("seen", call, "del" if m.get("del") else msg)
        peer = m.get("peer") if isinstance(m.get("peer"), dict) else {}
        name = peer.get("e164") or peer.get("h323")
        if call not in peers and name:
            peers.add(call)
            out("peer", call, name)
        if m.get("del"):
            out("del", call, cause(m))
            for calls in (live, ringing):
                if call in calls:
                    calls.remove(call)
        elif msg == "r-setup":
            ringing.append(call)
            out("ringing", call)
        elif msg in ("r-conn", "x-conn"):
            if call in ringing:
                ringing.remove(call)
            out("connected", call)
        elif msg == "x-facility" and any(isinstance(i, dict) and i.get("type") == "remote_hold"
                                         for i in m.get("info") or []):
            out("held", call)
        elif msg == "x-facility" and any(isinstance(i, dict) and i.get("type") == "remote_retrieve"
                                         for i in m.get("info") or []):
            out("retrieved", call)
        elif msg == "reconnecting":
            out("reconnecting", call)
        elif msg == "r-setup-ack":
            out("setup-ack", call)
        if not m.get("del") and isinstance(m.get("state"), int):
            held = bool(m["state"] & 0x200)
            if held != (call in remote_held):
                (remote_held.add if held else remote_held.discard)(call)
                out("remote-held" if held else "remote-retrieved", call)

    for m in phone.queue:
        heard(m)
    phone.queue = []
    loop.run_in_executor(None, read_lines)
    recv = asyncio.ensure_future(phone.ws.recv())
    command = asyncio.ensure_future(lines.get())
    while True:
        done, _ = await asyncio.wait({recv, command}, return_when=asyncio.FIRST_COMPLETED)
        if recv in done:
            heard(json.loads(recv.result()))
            recv = asyncio.ensure_future(phone.ws.recv())
        if command in done:
            words = command.result()
            command = asyncio.ensure_future(lines.get())
            if not words:
                continue
            if words[0] == "quit":
                recv.cancel()
                command.cancel()
                return 0
            if words[0] == "dial" and len(words) > 1:
                await phone.send("UserCall", src="dial", user=phone.user, e164=words[1])
            elif words[0] == "waiting" and len(words) > 1:
                await phone.send("UserOptions", src="options", callWaiting=words[1])
            elif words[0] == "raw" and len(words) > 2:
                # A message of the phone's own on a call id of the PBX's
                # ("PbxSignal"), as a phone opens a video conference leg.
                await phone.send("PbxSignal", src="raw", call=int(words[1]), sig=json.loads(" ".join(words[2:])))
            elif words[0] == "key" and len(words) > 1:
                await press(phone, words[1])
            elif words[0] == "answer" and ringing:
                # The newest ringing call, or the one named (a call answered
                # stays ringing here until its answer goes out).
                named = [c for c in ringing if len(words) > 1 and str(c) == words[1]]
                await phone.send("UserConnect", src="answer", call=named[0] if named else ringing[-1])
            elif words[0] == "dtmf" and len(words) > 1 and live:
                # Digits sent on the newest call, or the one named
                # ("UserDTMF"), as the person's phone sends them.
                named = [c for c in live if len(words) > 2 and str(c) == words[2]]
                await phone.send("UserDTMF", src="dtmf", call=named[0] if named else live[-1], dtmf=words[1])
            elif words[0] == "rc" and len(words) > 1 and live:
                # A remote-control operation code ("UserRc") on the newest
                # call, or the one named.
                named = [c for c in live if len(words) > 2 and str(c) == words[2]]
                await phone.send("UserRc", src="rc", call=named[0] if named else live[-1], rc=int(words[1]))
            elif words[0] == "keys" and len(words) > 1:
                await keys(phone, words[1:])
            elif words[0] in ("hold", "retrieve", "clear") and live:
                # The newest call, or the one named.
                named = [c for c in live if len(words) > 1 and str(c) == words[1]]
                call = named[0] if named else live[-1]
                mt = {"hold": "UserHold", "retrieve": "UserRetrieve", "clear": "UserClear"}[words[0]]
                await phone.send(mt, src=words[0], call=call)
            out("ack", words[0])


async def main():
    p = argparse.ArgumentParser(description="a phone on the client's remote call control")
    p.add_argument("url", help="ws://HOST:PORT/signaling of the client")
    p.add_argument("password", help="the client's service password")
    p.add_argument("action", choices=["dial", "answer", "ring", "follow"])
    p.add_argument("number", nargs="?", help="the number to dial")
    p.add_argument("--hold", type=float, help="seconds to hold an answered call before hanging up")
    p.add_argument("--calls", type=int, default=None, help="calls to make or answer")
    p.add_argument("--ns", help="network namespace to connect from")
    p.add_argument("--mute", action="store_true", help="turn the microphone off once connected")
    p.add_argument("--hold-retrieve", type=float, help="seconds a connected call stays on hold before it is retrieved")
    p.add_argument("--cancel-on-alert", action="store_true", help="hang up as soon as the far end rings")
    p.add_argument("--on-line", action="store_true", help="dial only once a line comes on stdin")
    args = p.parse_args()
    if args.ns:
        enter(args.ns)
    phone = await login(args.url, args.password)
    if phone is None:
        return 1
    try:
        if args.action == "dial":
            if not args.number:
                p.error("dial needs a number")
            if args.on_line:
                await wait_line()
            return await dial(phone, args.number, args.hold, args.calls or 0, args.mute, args.hold_retrieve,
                              args.cancel_on_alert)
        if args.action == "follow":
            return await follow(phone)
        if args.action == "ring":
            return await ring(phone, 1 if args.calls is None else args.calls)
        return await answer(phone, 1 if args.calls is None else args.calls)
    finally:
        await phone.ws.close()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
