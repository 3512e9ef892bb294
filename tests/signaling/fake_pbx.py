#!/usr/bin/python3
# A scripted PBX for the signaling tests, written from the app websocket
# protocol's texts with hashlib:
#
#   fake_pbx.py PASSWORD SESSION_KEY_TEXT
#
# Listens on two loopback ports (the primary and the secondary PBX address),
# prints "READY p1 p2" and then one "EVENT {json}" line per event, each with
# "t" (monotonic seconds) and "port":
#   {"ev":"connect"}, {"ev":"challenge","challenge":...},
#   {"ev":"login","fields":{...},"ok":true|false},
#   {"ev":"message","pairs":[[name,value],...],"msg":{...}}  (duplicate keys kept in "pairs"),
#   {"ev":"close"}
#
# Commands, one JSON object a line on stdin:
#   {"cmd":"stop","port":1|2}           stop listening on a port (drops its connections)
#   {"cmd":"resume","port":1|2}         listen again on the same port number
#   {"cmd":"drop"}                      end every connection without a close frame
#                                       ("hw":H: only those registered with that hw)
#   {"cmd":"close"}                     close every connection with a close frame
#   {"cmd":"challenge","value":N}       the next challenges are the number N (not a text)
#   {"cmd":"register_err","count":N,"err":TEXT,"alt-ip":..,"url":..,"alt-gk":..}
#                                       answer the next N "Register" with that error
#   {"cmd":"send","msg":{...}}          send a message on every logged-in connection
#                                       ("hw":H: only on those registered with that hw)
#   {"cmd":"raw","text":TEXT}           send a text frame as it stands (bad input)
#   {"cmd":"binary","hex":HEX}          send a binary frame with those bytes
#   {"cmd":"offer","call":N,"cg":{...},"confId":HEX,"fty":[...]}
#                                       offer a call ("channel" -1, "channels_cmd" PROPOSAL
#                                       with G711A, G722 and DTMF 101)
#                                       (a "CheckCall" for its confId is answered "ok" until
#                                       the call is released); the switch numbers its own
#                                       calls past N
#   {"cmd":"answer","call":N}           answer our setup: call_proc, alert, conn (SELECT of
#                                       the first coder we proposed, and DTMF 101)
#   {"cmd":"release","call":N,"cause":C}
#   {"cmd":"autoanswer","on":true}      answer every setup of ours at once; release
#                                       every call right after our "conn" ("release":true)
#   {"cmd":"switch","on":true}          switch mode: a setup whose "cd" "num" or "sip" names
#                                       another registration (its "hw" or login "sip") is
#                                       offered to it on a call id of the PBX's own, "channels"
#                                       unchanged; alert, conn, rel, info and the rest pass
#                                       between the two legs; an unknown number gets "rel"
#                                       cause 1; a connection that goes releases its peers
#   {"cmd":"hold_setups","on":true}     switch mode: setups are answered with call_proc only and
#                                       kept (a call being dialled) until "on" is false; then
#                                       those still wanted are offered ("drop":true: forgotten;
#                                       "refuse":C: released with cause C, as a called side that
#                                       refuses); a "rel" drops one
#   {"cmd":"let_go_newest"}            switch mode: the setup held last goes on as if not held
#                                       ("hw":H: the last of those from that registration;
#                                       "refuse":C: released with cause C; "answer":true: answered
#                                       here, as a called side that is no registration: alert, conn
#                                       with a SELECT, its media nowhere); the others stay held
#   {"cmd":"list_held"}                switch mode: an event {"ev":"held_setups","hws":[...]}
#                                       names the registration of each setup held, oldest first
#   {"cmd":"lost_cause","cause":C}     switch mode: the legs of a connection that goes are
#                                       released towards their peers with cause C (default 16;
#                                       41 asks the peer to carry the call over)
#   {"cmd":"reconnects","mode":M,"cause":C,"count":N}
#                                       switch mode: what becomes of a setup that carries a call
#                                       over ("reconnect_setup"): "pass" (default) as any setup;
#                                       "keep": offered, and nothing of the called side's answer
#                                       goes back (the new call waits); "release": offered and at
#                                       once released on both legs with cause C (default 16), the
#                                       kept ones too; N of them (default all), then "pass"
#   {"cmd":"reconnect_on_old_id","on":true}
#                                       switch mode: a setup that carries a call over is offered
#                                       to the called side on the id its leg of the old call has
#                                       there, after a "disc" with cause 41 on that id (the carry-
#                                       over announced): one id given twice in one run
#   {"cmd":"overlap","numbers":{"2":"b"}}
#                                       switch mode: a setup that names no number and no sip
#                                       (a dial opened by a key) is answered with setup_ack
#                                       and kept; the digits of its "info" messages gather,
#                                       and once they are one of the numbers it goes on as a
#                                       setup of the registration named there; empty: off
#   {"cmd":"notify_holds","on":true}   switch mode: a hold or retrieve ("remote_hold",
#                                       "remote_retrieve") reaches the other leg as a PBX tells
#                                       it ("hold_notify", "retrieve_notify"); off: as sent
#   {"cmd":"hold_back","hw":H,"call":N}
#                                       the messages sent from now on to the connections
#                                       registered with hw H are held back, as a cut link
#                                       keeps what is in flight ("call": only the call's
#                                       "Signaling" messages; a list: those calls'); what
#                                       comes from the client is read on as ever
#   {"cmd":"let_go_held_back","hw":H}  what was held back goes out, in the order it was
#                                       sent, on the same connection (not on a newer one),
#                                       and nothing is held from then on (an event
#                                       {"ev":"held_back","hw":H,"msgs":[...]} says what)
#   {"cmd":"quit"}
# Also "fake_pbx.py PASSWORD SESSION_KEY_TEXT --switch [--port N] [--host ADDR]
# [--stun H:P [--stun-slow]] [--turn H:P --turn-user U --turn-pwd P]
# [--servers-for H,H]": switch mode from the start, on that primary port and
# address (default 127.0.0.1; for clients in other network namespaces or a
# person trying two), with those STUN and TURN servers in "RegisterResult"
# (none when not given), with "stunSlow" (the clients wait longer for them)
# when asked, and only for the registrations with those hw when named.
# "--tls PEM" (any mode): both ports speak TLS (wss), with the certificate
# and its private key in the PEM file.
# A setup on call 3 (the diversion procedures) is answered with a "conn"
# carrying one result per requested procedure (DIVERSIONS).
import asyncio, hashlib, json, os, secrets, ssl, sys, time
import websockets

PASSWORD = sys.argv[1] if len(sys.argv) > 1 else "pbx password"
KEY_TEXT = sys.argv[2] if len(sys.argv) > 2 else "ordalis-app-session-key1:"

state = {
    "challenge_number": None,
    "register_err": None,
    "register_err_count": 0,
    "autoanswer": False,
    "autorelease": False,
    "switch": "--switch" in sys.argv,
    "hold_setups": False,
    "lost_cause": 16,
    "reconnects": "pass",
    "reconnect_cause": 16,
    "reconnect_count": -1,
    "reconnect_on_old_id": False,
    "notify_holds": False,
    "overlap_numbers": {},
}
NOTIFIED = {"remote_hold": "hold_notify", "remote_retrieve": "retrieve_notify"}
# Switch mode: the legs of new calls that carry a call over, kept ("keep"):
# (caller connection, call id).
kept_reconnects = []
# Switch mode: setups kept while "hold_setups" is on, (connection, call, sig).
held_setups = []
# Switch mode: (connection, call id) -> (connection, call id) of the other leg.
legs = {}
# Switch mode, overlap numbers on: (connection, call id) -> [setup sig, digits]
# of a dial that waits for its number.
overlaps = {}
# Call ids the PBX gives the legs it offers; apart from the ids clients pick.
next_switch_call = [0x4000]
# Registrations so far, to find a party's latest one.
registrations = [0]

PEER_ICE = {"usr": "pbxu", "pwd": "pbxpassword0123456789", "fingerprint": "AB" * 32,
            "candidate": [{"foundation": "1", "addr": "192.0.2.77", "rtp": 40000, "rtp_prio": 2130706431,
                           "type": "HOST"}]}
PROPOSAL = {"source": "REMOTE", "ch": [
    {"coder": "G711A", "rate": 8000, "pt": 8, "xmit": 20, "recv": 20, "addr": "192.0.2.77", "port": 40000},
    {"coder": "G722", "rate": 8000, "pt": 9, "xmit": 20, "recv": 20, "addr": "192.0.2.77", "port": 40000},
    {"coder": "DTMF", "rate": 8000, "pt": 101, "xmit": 20, "recv": 20, "addr": "192.0.2.77", "port": 40000}],
    "audio_rtcp_mux": True, "audio_ice": PEER_ICE}
# The setups of ours, by call id, for "answer".
setups = {}
# The confIds of the calls offered and not yet released, by call.
live_confs = {}
servers = {}
ports = {}
conns = set()

REGISTER_OK = {
    "addr": "192.0.2.10",
    "prefixIntl": "00", "prefixNtl": "0", "prefixSubs": "0",
    "country": "49", "area": "7031", "subscriber": "7300",
    "maxIntern": 4, "tones": 0,
    "stun": "stun.example.com:3478", "turn": "turn.example.com:3478",
    "turnUsr": "turnuser", "turnPwd": "turnsecret", "stunSlow": False,
}
RECORDING = {"usr": "recorder", "pwd": "recording secret"}


def option(name):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv[:-1] else None


# Switch mode runs where the example names do not resolve: the STUN and TURN
# servers are those given ("--stun H:P --turn H:P --turn-user U --turn-pwd P"),
# none when not given.
if state["switch"]:
    for member, name in (("stun", "--stun"), ("turn", "--turn"), ("turnUsr", "--turn-user"),
                         ("turnPwd", "--turn-pwd")):
        if option(name) is None:
            REGISTER_OK.pop(member, None)
        else:
            REGISTER_OK[member] = option(name)
    REGISTER_OK["stunSlow"] = "--stun-slow" in sys.argv


def event(port, ev, **kw):
    d = {"ev": ev, "t": round(time.monotonic(), 3), "port": port}
    d.update(kw)
    print("EVENT " + json.dumps(d, separators=(",", ":")), flush=True)


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def rc4_hex(key, plain):
    s = list(range(256))
    k = key.encode()
    j = 0
    for i in range(256):
        j = (j + s[i] + k[i % len(k)]) & 255
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = []
    for b in plain.encode():
        i = (i + 1) & 255
        j = (j + s[i]) & 255
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) & 255])
    return bytes(out).hex()


class Conn:
    def __init__(self, ws, port):
        self.ws = ws
        self.port = port
        self.challenge = None
        self.session_key = None
        self.logged_in = False
        self.calls = {}
        self.sip = None
        self.hw = None
        self.registered_at = 0
        # "hold_back": None, True (everything) or the call ids held back,
        # and what was held so far, in order.
        self.hold_back = None
        self.held_back = []

    async def send(self, msg, held=False):
        """False when this connection is closing or gone: it counts as gone
        from then on. Whoever sent through it (the other leg of a call, a
        command) carries on: one side's broken link never drops another's.
        A message held back counts as sent; held: one let go at last."""
        if not held and holds_back(self, msg):
            return True
        if not self.ws.open:
            conns.discard(self)
            return False
        try:
            await self.ws.send(json.dumps(msg, separators=(",", ":")))
        except websockets.ConnectionClosed:
            conns.discard(self)
            return False
        return True

    async def signal(self, call, sig, src="registration"):
        return await self.send({"mt": "Signaling", "api": "PbxSignal", "src": src, "call": call, "sig": sig})


def holds_back(c, msg):
    """Whether a message to c is held back ("hold_back"): kept to go later,
    in order, on the same connection."""
    rule = c.hold_back
    if rule is None:
        return False
    if rule is not True and not (isinstance(msg, dict) and msg.get("mt") == "Signaling" and msg.get("call") in rule):
        return False
    c.held_back.append(msg)
    return True


def hold_back(cmd):
    call = cmd.get("call")
    rule = True if call is None else set(call if isinstance(call, list) else [call])
    for c in list(conns):
        if c.hw is not None and c.hw == cmd.get("hw"):
            c.hold_back = rule


async def let_go_held_back(cmd):
    for c in list(conns):
        if c.hw is not None and c.hw == cmd.get("hw"):
            event(c.port, "held_back", hw=c.hw, msgs=c.held_back)
            # Still held while they go: what is sent meanwhile queues behind.
            while c.held_back:
                if not await c.send(c.held_back.pop(0), held=True):
                    c.held_back.clear()
            c.hold_back = None


async def handle_register(c, msg):
    answer = {"mt": "RegisterResult", "api": "PbxSignal"}
    if msg.get("src") is not None:
        answer["src"] = msg["src"]
    if state["register_err_count"] > 0:
        state["register_err_count"] -= 1
        answer.update(state["register_err"])
    else:
        answer.update(REGISTER_OK)
        # "--servers-for H,H": only those registrations are handed the STUN
        # and TURN servers (the others gather at once).
        only = option("--servers-for")
        if only is not None and (msg.get("hw") or c.hw) not in only.split(","):
            for member in ("stun", "turn", "turnUsr", "turnPwd"):
                answer.pop(member, None)
        for name, value in RECORDING.items():
            seed = secrets.token_hex(8)
            key = seed + ":" + c.session_key
            answer["recording%sEncrypted" % name.capitalize()] = rc4_hex(key, value)
            answer["recording%sSeed" % name.capitalize()] = seed
    await c.send(answer)


def select_from(setup):
    ch = []
    offered = ((setup or {}).get("channels") or {}).get("ch") or []
    for codec in offered:
        if isinstance(codec, dict) and codec.get("coder") != "DTMF":
            ch.append(dict(codec, addr="192.0.2.77", port=40000))
            break
    ch.append({"coder": "DTMF", "pt": 101, "addr": "192.0.2.77", "port": 40000})
    return {"source": "REMOTE", "ch": ch, "audio_rtcp_mux": True, "audio_setup_role": "passive",
            "audio_ice": PEER_ICE}


async def answer_setup(c, call):
    for t in ("call_proc", "alert"):
        await c.signal(call, {"type": t})
    await c.signal(call, {"type": "conn", "channels_cmd": "SELECT", "channels": select_from(setups.get(call))})


# The diversions the PBX holds, answered on call 3 (remote call control).
DIVERSIONS = {"CFU": {"num": "301", "sip": "carol"}}


async def answer_diversion(c, sig):
    results = []
    for item in sig.get("fty") or []:
        if not isinstance(item, dict):
            continue
        kind, procedure = item.get("type"), item.get("procedure")
        if kind == "diversion_interrogate":
            entry = {"procedure": procedure}
            if procedure in DIVERSIONS:
                entry["diverted_to"] = DIVERSIONS[procedure]
            results.append({"type": "diversion_interrogate_result", "list": [entry]})
        elif kind in ("diversion_activate", "diversion_deactivate"):
            results.append({"type": kind + "_result", "procedure": procedure})
    await c.signal(3, {"type": "conn", "fty": results})


def registration_for(party):
    """The latest registration of the party: a side whose dead connection
    the PBX has not noticed yet is reached on the one it registered again on."""
    if not isinstance(party, dict):
        return None
    names = [v for v in (party.get("num"), party.get("sip")) if isinstance(v, str) and v]
    found = [c for c in list(conns)
             if c.logged_in and c.hw is not None and (c.hw in names or (c.sip and c.sip in names))]
    return max(found, key=lambda c: c.registered_at) if found else None


async def switch(c, msg):
    """Switch mode: connects the legs of a call between two registrations.
    False leaves the message to the single-registration script."""
    sig, call = msg.get("sig"), msg.get("call")
    if not isinstance(sig, dict) or not isinstance(call, int) or call in (1, 3):
        return False
    kind = sig.get("type")
    other = legs.get((c, call))
    if other is not None and kind != "setup" and (other[0], other[1]) in kept_reconnects:
        # The called side's answers to a kept new call stay here; only its
        # end goes on.
        if kind not in ("rel", "rel_comp"):
            return True
        kept_reconnects.remove((other[0], other[1]))
    if other is None and (c, call) in overlaps:
        if kind in ("rel", "rel_comp"):
            overlaps.pop((c, call), None)
        elif kind == "info":
            waiting = overlaps[(c, call)]
            waiting[1] += str(((sig.get("cd") or {}).get("num")) or "")
            name = state["overlap_numbers"].get(waiting[1])
            if name is not None:
                del overlaps[(c, call)]
                return await switch(c, {"call": call, "sig": dict(waiting[0], cd={"num": name})})
        return True
    if other is None and kind == "setup" and state["overlap_numbers"] and sig.get("channel") != 0 and \
            not any((sig.get("cd") or {}).get(k) for k in ("num", "sip")):
        overlaps[(c, call)] = [sig, ""]
        await c.signal(call, {"type": "setup_ack"})
        return True
    if other is None:
        if kind in ("rel", "rel_comp"):
            held_setups[:] = [h for h in held_setups if (h[0], h[1]) != (c, call)]
        if kind != "setup" or sig.get("channel") == 0:
            return kind != "setup"
        if state["hold_setups"]:
            held_setups.append((c, call, sig))
            await c.signal(call, {"type": "call_proc"})
            return True
        target = registration_for(sig.get("cd"))
        if target is None or target is c:
            await c.signal(call, {"type": "rel", "cau": {"num": 1}})
            return True
        carries_over = any(isinstance(f, dict) and f.get("type") == "reconnect_setup" for f in sig.get("fty") or [])
        old_leg = [theirs for (owner, mine), theirs in legs.items()
                   if owner is c and mine != call and theirs[0] is target] if carries_over else []
        if state["reconnect_on_old_id"] and old_leg:
            offered = old_leg[0][1]
            await target.signal(offered, {"type": "disc", "cau": {"num": 41}})
        else:
            next_switch_call[0] += 1
            offered = next_switch_call[0]
        legs[(c, call)] = (target, offered)
        legs[(target, offered)] = (c, call)
        forwarded = dict(sig)
        if not forwarded.get("cg"):
            forwarded["cg"] = {"num": c.hw or "", "sip": c.sip or ""}
        await c.signal(call, {"type": "call_proc"})
        await target.signal(offered, forwarded)
        if carries_over and state["reconnects"] == "keep":
            kept_reconnects.append((c, call))
        elif carries_over and state["reconnects"] == "release":
            await release_reconnect(c, call)
        return True
    peer, peer_call = other
    if kind in ("rel", "rel_comp"):
        legs.pop((c, call), None)
        legs.pop((peer, peer_call), None)
    if kind == "facility" and state["notify_holds"]:
        sig = dict(sig)
        sig["fty"] = [dict(f, type=NOTIFIED.get(f.get("type"), f.get("type"))) if isinstance(f, dict) else f
                      for f in sig.get("fty") or []]
    if peer in conns:
        await peer.signal(peer_call, sig)
    return True


async def release_reconnect(c, call):
    """Releases a new call that carries a call over, on both legs."""
    peer, peer_call = legs.pop((c, call), (None, None))
    legs.pop((peer, peer_call), None)
    cau = {"num": state["reconnect_cause"]}
    if peer in conns:
        await peer.signal(peer_call, {"type": "rel", "cau": cau})
    if c in conns:
        await c.signal(call, {"type": "rel", "cau": cau})
    if state["reconnect_count"] > 0:
        state["reconnect_count"] -= 1
        if state["reconnect_count"] == 0:
            state["reconnects"] = "pass"


async def release_legs(c):
    for (owner, call), (peer, peer_call) in list(legs.items()):
        if owner is c:
            legs.pop((owner, call), None)
            legs.pop((peer, peer_call), None)
            if peer in conns:
                await peer.signal(peer_call, {"type": "rel", "cau": {"num": state["lost_cause"]}})


async def handler(ws, path=None):
    port = ws.local_address[1]
    which = 1 if port == ports.get(1) else 2
    c = Conn(ws, which)
    conns.add(c)
    event(which, "connect")
    try:
        async for raw in ws:
            if isinstance(raw, bytes):
                event(which, "binary", length=len(raw))
                continue
            try:
                pairs = json.loads(raw, object_pairs_hook=lambda p: p)
                msg = json.loads(raw)
            except ValueError:
                event(which, "bad", text=raw[:200])
                continue
            mt = msg.get("mt") if isinstance(msg, dict) else None
            if mt == "AppChallenge":
                if state["challenge_number"] is not None:
                    c.challenge = str(state["challenge_number"])
                    value = state["challenge_number"]
                else:
                    c.challenge = secrets.token_hex(8)
                    value = c.challenge
                event(which, "challenge", challenge=c.challenge)
                await c.send({"mt": "AppChallengeResult", "challenge": value})
                continue
            if mt == "AppLogin":
                fields = {k: msg.get(k) for k in ("app", "domain", "sip", "guid", "dn", "digest")}
                ok = False
                if c.challenge is not None:
                    parts = [msg.get(k) or "" for k in ("app", "domain", "sip", "guid", "dn")]
                    text = ":".join(parts) + ":"
                    if msg.get("info") is not None:
                        text += json.dumps(msg["info"], separators=(",", ":")) + ":"
                    ok = secrets.compare_digest(sha(text + c.challenge + ":" + PASSWORD), msg.get("digest") or "")
                event(which, "login", fields=fields, ok=ok)
                if not ok:
                    await c.send({"mt": "AppLoginResult"})
                    await ws.close()
                    break
                c.session_key = sha(KEY_TEXT + c.challenge + ":" + PASSWORD)
                c.logged_in = True
                c.sip = msg.get("sip")
                await c.send({"mt": "AppLoginResult", "ok": True})
                continue
            event(which, "message", pairs=pairs, msg=msg)
            if mt == "Register":
                c.hw = msg.get("hw")
                registrations[0] += 1
                c.registered_at = registrations[0]
                await handle_register(c, msg)
            elif mt == "CheckCall":
                conf = msg.get("confID")
                await c.send({"mt": "CheckCallResult", "api": "PbxSignal", "src": msg.get("src"), "confID": conf,
                              "ok": conf in live_confs.values()})
            elif mt == "Signaling" and state["switch"] and await switch(c, msg):
                pass
            elif mt == "Signaling" and isinstance(msg.get("sig"), dict):
                kind = msg["sig"].get("type")
                if kind == "setup" and msg.get("call") == 3:
                    await answer_diversion(c, msg["sig"])
                elif kind == "setup" and msg["sig"].get("channel") == -1:
                    setups[msg.get("call")] = msg["sig"]
                    if state["autoanswer"]:
                        await answer_setup(c, msg.get("call"))
                elif kind == "conn" and state["autorelease"]:
                    await c.signal(msg.get("call"), {"type": "rel", "cau": {"num": 16}})
    except websockets.ConnectionClosed:
        pass
    finally:
        conns.discard(c)
        held_setups[:] = [h for h in held_setups if h[0] is not c]
        await release_legs(c)
        event(which, "close")


async def listen(which, port=0):
    host = option("--host") or "127.0.0.1"
    # No pings of the PBX's own: the client supervises its connection (its
    # pings, its TCP keep-alive), so what ends a connection under test is
    # the client or the fault, never the PBX's own timer.
    tls = None
    if option("--tls"):
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(option("--tls"))
    server = await websockets.serve(handler, host, port, max_size=2 ** 20, ping_interval=None, ssl=tls)
    servers[which] = server
    ports[which] = server.sockets[0].getsockname()[1]


async def stop(which):
    server = servers.pop(which, None)
    if server:
        server.close()
        await server.wait_closed()


async def command(cmd):
    name = cmd.get("cmd")
    if name == "stop":
        await stop(cmd.get("port", 1))
    elif name == "resume":
        which = cmd.get("port", 1)
        if which not in servers:
            await listen(which, ports[which])
    elif name == "drop":
        for c in list(conns):
            if cmd.get("hw") is None or c.hw == cmd.get("hw"):
                c.ws.transport.abort()
    elif name == "close":
        for c in list(conns):
            await c.ws.close()
    elif name == "challenge":
        state["challenge_number"] = cmd.get("value")
    elif name == "register_err":
        state["register_err_count"] = cmd.get("count", 1)
        state["register_err"] = {k: v for k, v in cmd.items() if k in ("err", "alt-ip", "url", "alt-gk")}
    elif name == "send":
        for c in list(conns):
            if c.logged_in and (cmd.get("hw") is None or c.hw == cmd["hw"]):
                await c.send(cmd.get("msg", {}))
    elif name == "raw":
        for c in list(conns):
            if c.logged_in:
                await c.ws.send(cmd.get("text", ""))
    elif name == "binary":
        for c in list(conns):
            if c.logged_in:
                await c.ws.send(bytes.fromhex(cmd.get("hex", "00")))
    elif name == "offer":
        conf = cmd.get("confId", secrets.token_hex(16))
        live_confs[cmd.get("call", 1)] = conf
        sig = {"type": "setup", "cg": cmd.get("cg", {}), "confId": conf,
               "channel": -1, "channels_cmd": "PROPOSAL", "channels": PROPOSAL}
        if cmd.get("fty") is not None:
            sig["fty"] = cmd["fty"]
        for c in list(conns):
            if c.logged_in:
                await c.signal(cmd.get("call", 1), sig)
        # The switch's own calls are numbered past it: no two calls share an
        # id on a connection.
        next_switch_call[0] = max(next_switch_call[0], int(cmd.get("call", 1)))
    elif name == "answer":
        for c in list(conns):
            if c.logged_in:
                await answer_setup(c, cmd.get("call"))
    elif name == "release":
        live_confs.pop(cmd.get("call"), None)
        for c in list(conns):
            if c.logged_in:
                await c.signal(cmd.get("call"), {"type": "rel", "cau": {"num": cmd.get("cause", 16)}})
    elif name == "autoanswer":
        state["autoanswer"] = bool(cmd.get("on", True))
        state["autorelease"] = bool(cmd.get("release", False))
    elif name == "switch":
        state["switch"] = bool(cmd.get("on", True))
    elif name == "notify_holds":
        state["notify_holds"] = bool(cmd.get("on", True))
    elif name == "overlap":
        numbers = cmd.get("numbers")
        state["overlap_numbers"] = {str(k): str(v) for k, v in numbers.items()} if isinstance(numbers, dict) else {}
    elif name == "lost_cause":
        state["lost_cause"] = int(cmd.get("cause", 16))
    elif name == "reconnects":
        state["reconnects"] = cmd.get("mode", "pass")
        state["reconnect_cause"] = int(cmd.get("cause", 16))
        state["reconnect_count"] = int(cmd.get("count", -1))
        if state["reconnects"] != "keep":
            kept = list(kept_reconnects)
            kept_reconnects.clear()
            for c, call in kept:
                if state["reconnects"] == "release" and (c, call) in legs:
                    await release_reconnect(c, call)
    elif name == "hold_setups":
        state["hold_setups"] = bool(cmd.get("on", True))
        if not state["hold_setups"]:
            kept = [] if cmd.get("drop") else list(held_setups)
            held_setups.clear()
            for c, call, sig in kept:
                if c not in conns:
                    continue
                if cmd.get("refuse") is not None:
                    await c.signal(call, {"type": "rel", "cau": {"num": cmd["refuse"]}})
                else:
                    await switch(c, {"call": call, "sig": sig})
    elif name == "reconnect_on_old_id":
        state["reconnect_on_old_id"] = bool(cmd.get("on", True))
    elif name == "hold_back":
        hold_back(cmd)
    elif name == "let_go_held_back":
        await let_go_held_back(cmd)
    elif name == "list_held":
        event(0, "held_setups", hws=[h[0].hw for h in held_setups])
    elif name == "let_go_newest":
        # Only those of the registration "hw" names, if it names one.
        mine = [h for h in held_setups if cmd.get("hw") is None or h[0].hw == cmd["hw"]]
        if mine:
            held_setups.remove(mine[-1])
            c, call, sig = mine[-1]
            if c in conns and cmd.get("refuse") is not None:
                await c.signal(call, {"type": "rel", "cau": {"num": cmd["refuse"]}})
            elif c in conns and cmd.get("answer"):
                await c.signal(call, {"type": "alert"})
                await c.signal(call, {"type": "conn", "channels_cmd": "SELECT", "channels": select_from(sig)})
            elif c in conns:
                state["hold_setups"] = False
                await switch(c, {"call": call, "sig": sig})
                state["hold_setups"] = True
    elif name == "quit":
        return False
    print("DONE " + str(name), flush=True)
    return True


async def main():
    await listen(1, int(option("--port") or 0))
    await listen(2)
    print("READY %d %d" % (ports[1], ports[2]), flush=True)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
        except ValueError:
            print("BAD " + line.decode(errors="replace"), flush=True)
            continue
        if not await command(cmd):
            break
    for which in list(servers):
        await stop(which)


# ---------------------------------------------------------------- media shim
#
#   fake_pbx.py --media-peer        (run in the peer's network namespace)
#
# The media end of a call: our "channels" become SDP for a python3-aiortc
# peer, and its answer comes back as the "channels" of a SELECT (colon
# fingerprint; aiortc's setup role as it stands). The peer sends a 440 Hz
# tone and records what arrives. Lines of JSON on stdin and stdout:
#   {"cmd":"offer","channels":{...}}  ->  {"ev":"answer","channels":{...}}
#   {"cmd":"result"}                  ->  {"ev":"result","frames":N,"peak":P,"packets":N}
#   {"cmd":"stop"}                    ->  {"ev":"stopped"}  (its media ends)
#   {"cmd":"quit"}

SHIM_CODERS = {"G711A": "PCMA", "G711U": "PCMU"}


def shim_fingerprint(text):
    text = (text or "").replace(":", "").upper()
    return ":".join(text[i:i + 2] for i in range(0, len(text), 2))


def channels_to_sdp(channels):
    ice = channels.get("audio_ice") or {}
    cands = [c for c in ice.get("candidate") or [] if isinstance(c, dict)]
    codecs = [c for c in channels.get("ch") or []
              if isinstance(c, dict) and str(c.get("coder", "")).upper() in SHIM_CODERS]
    addr = cands[0]["addr"] if cands else (codecs[0].get("addr") if codecs else "0.0.0.0")
    port = cands[0]["rtp"] if cands else (codecs[0].get("port") if codecs else 9)
    pts = " ".join(str(c["pt"]) for c in codecs)
    lines = ["v=0", "o=- 1 1 IN IP4 %s" % addr, "s=-", "t=0 0",
             "m=audio %d UDP/TLS/RTP/SAVPF %s" % (port, pts), "c=IN IP4 %s" % addr, "a=mid:0", "a=sendrecv"]
    if channels.get("audio_rtcp_mux"):
        lines.append("a=rtcp-mux")
    lines += ["a=ice-ufrag:%s" % ice.get("usr", ""), "a=ice-pwd:%s" % ice.get("pwd", ""),
              "a=fingerprint:sha-256 %s" % shim_fingerprint(ice.get("fingerprint")), "a=setup:actpass"]
    for c in codecs:
        lines.append("a=rtpmap:%d %s/8000" % (c["pt"], SHIM_CODERS[str(c["coder"]).upper()]))
    for c in cands:
        lines.append("a=candidate:%s 1 udp %d %s %d typ %s" % (c.get("foundation", "0"), c.get("rtp_prio", 1),
                                                              c["addr"], c["rtp"], str(c.get("type", "HOST")).lower()))
    lines.append("a=end-of-candidates")
    return "\r\n".join(lines) + "\r\n"


def sdp_to_channels(sdp):
    port, addr, pts, names, out = 0, "", [], {}, {"usr": "", "pwd": "", "candidate": []}
    mux, role = False, None
    for line in sdp.splitlines():
        if line.startswith("m=audio "):
            words = line.split()
            port, pts = int(words[1]), [int(w) for w in words[3:]]
        elif line.startswith("c=IN IP4 "):
            addr = line.split()[2]
        elif line.startswith("a=rtpmap:"):
            pt, name = line[9:].split(" ", 1)
            names[int(pt)] = name.split("/")[0].upper()
        elif line.startswith("a=ice-ufrag:"):
            out["usr"] = line[12:]
        elif line.startswith("a=ice-pwd:"):
            out["pwd"] = line[10:]
        elif line.startswith("a=fingerprint:"):
            out["fingerprint"] = line.split(" ", 1)[1]
        elif line.startswith("a=setup:"):
            role = line[8:]
        elif line == "a=rtcp-mux":
            mux = True
        elif line.startswith("a=candidate:") and " udp " in line.lower():
            w = line[12:].split()
            if w[1] == "1" and ":" not in w[4]:
                out["candidate"].append({"foundation": w[0], "addr": w[4], "rtp": int(w[5]), "rtp_prio": int(w[3]),
                                         "type": w[7].upper()})
    coders = {v: k for k, v in SHIM_CODERS.items()}
    ch = [{"coder": "G711A" if coders.get(names.get(pt)) == "G711A" else "G711u", "pt": pt, "addr": addr,
           "port": port} for pt in pts if names.get(pt) in coders][:1]
    channels = {"ch": ch, "audio_rtcp_mux": mux, "audio_ice": out}
    if role:
        channels["audio_setup_role"] = role
    return channels


async def media_peer():
    import array, fractions, math
    import av
    from aiortc import MediaStreamTrack, RTCPeerConnection, RTCSessionDescription

    class Tone(MediaStreamTrack):
        kind = "audio"

        def __init__(self):
            super().__init__()
            self.samples = 0
            self.start = None

        async def recv(self):
            if self.start is None:
                self.start = time.time()
            wait = self.start + self.samples / 8000 - time.time()
            if wait > 0:
                await asyncio.sleep(wait)
            pcm = array.array("h", (int(8000 * math.sin(2 * math.pi * 440 * (self.samples + i) / 8000))
                                    for i in range(160)))
            frame = av.AudioFrame(format="s16", layout="mono", samples=160)
            frame.planes[0].update(pcm.tobytes())
            frame.sample_rate = 8000
            frame.pts = self.samples
            frame.time_base = fractions.Fraction(1, 8000)
            self.samples += 160
            return frame

    got = {"frames": 0, "peak": 0}
    pc = RTCPeerConnection()
    pc.addTrack(Tone())

    @pc.on("track")
    def on_track(track):
        async def consume():
            try:
                while True:
                    frame = await track.recv()
                    got["frames"] += 1
                    pcm = array.array("h")
                    pcm.frombytes(bytes(frame.planes[0]))
                    got["peak"] = max([got["peak"]] + [abs(v) for v in pcm])
            except Exception as e:
                print("track ended: %r" % e, file=sys.stderr, flush=True)
        asyncio.ensure_future(consume())

    def reply(obj):
        print(json.dumps(obj), flush=True)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            cmd = json.loads(line)
        except ValueError:
            continue
        name = cmd.get("cmd")
        if name == "offer":
            await pc.setRemoteDescription(RTCSessionDescription(channels_to_sdp(cmd.get("channels") or {}), "offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            reply({"ev": "answer", "channels": sdp_to_channels(pc.localDescription.sdp)})
        elif name == "result":
            packets = 0
            for receiver in pc.getReceivers():
                stats = await receiver.getStats()
                packets += sum(getattr(s, "packetsReceived", 0) or 0 for s in stats.values()
                               if getattr(s, "type", "") == "inbound-rtp")
            reply(dict(got, ev="result", packets=packets))
        elif name == "stop":
            await pc.close()
            reply({"ev": "stopped"})
        elif name == "quit":
            break
    await pc.close()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--media-peer"]:
        asyncio.run(media_peer())
    else:
        asyncio.run(main())
