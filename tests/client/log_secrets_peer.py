#!/usr/bin/python3
# The phone web app of the log secrets test: logs in with the service
# password, hands over the PBX password ("SetClient", as Python's json
# writes it: non-ASCII as \u escapes), and then carries every secret it is
# given in every form a message may hold it in, as a browser does: in masked
# frames, one large message over several reads and one over three frames
# among them.
#   log_secrets_peer.py ARGS_JSON
# ARGS_JSON names a file holding {"url", "password" (the service password),
# "pbxUrl", "pbxPassword" (null: the program has its registration already),
# "secrets": [[name, text, hidden, registered], ...]}; hidden is what must
# not show of text (the credential of an address, or all of a secret).
# Prints "form NAME FORM HEX" for what each form makes of the hidden part,
# "digest HEX" for its login digest, "up" once the PBX login is done and
# "done" when the program has read everything.
import asyncio, base64, hashlib, json, sys, urllib.parse
import websockets

LOGIN = dict(app="phone", domain="localhost", sip="alice", guid="g-1", dn="Alice")


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def lower_percent(text):
    out, i = "", 0
    while i < len(text):
        if text[i] == "%":
            out += text[i:i + 3].lower()
            i += 3
        else:
            out += text[i]
            i += 1
    return out


# name: (encode, only for a secret the log holds)
FORMS = {
    "plain": (lambda s: s, False),
    "JSON as a page writes it": (lambda s: json.dumps(s, ensure_ascii=False)[1:-1], False),
    "JSON with ASCII escapes": (lambda s: json.dumps(s)[1:-1], False),
    "JSON in a JSON string": (lambda s: json.dumps(json.dumps({"text": s}))[1:-1], False),
    "percent-encoded": (lambda s: urllib.parse.quote(s, safe=""), False),
    "percent-encoded, lower case": (lambda s: lower_percent(urllib.parse.quote(s, safe="")), False),
    "form-encoded": (lambda s: urllib.parse.quote_plus(s, safe=""), False),
    "base64": (lambda s: base64.b64encode(s.encode()).decode(), True),
    "base64 behind a user name": (lambda s: base64.b64encode(b"log:" + s.encode()).decode(), True),
    "base64url, two bytes in": (lambda s: base64.urlsafe_b64encode(b"ab" + s.encode()).decode(), True),
}


def hidden_form(form, text, hidden, registered):
    if not registered:
        return hidden
    encode = FORMS[form][0]
    whole, empty = encode(text), encode("")
    # What the form makes of the secret, without the form's own text.
    same = 0
    while same < min(len(whole), len(empty)) and whole[same] == empty[same]:
        same += 1
    tail = 0
    while tail < min(len(whole), len(empty)) - same and whole[-1 - tail] == empty[-1 - tail]:
        tail += 1
    return whole[same:len(whole) - tail]


# The program traces every message it reads when every flag is on: under
# the sanitizers on a loaded machine an answer can take over a minute. The
# test bounds the whole page.
async def recv_json(ws, timeout=170):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def main(url, password, pbxurl, pbx_password, secrets):
    if pbx_password is None:
        pbxurl = None
    async with websockets.connect(url, max_size=2 ** 20) as ws:
        await ws.send(json.dumps({"mt": "AppChallenge"}))
        c = (await recv_json(ws))["challenge"]
        d = sha(":".join([LOGIN[k] for k in ("app", "domain", "sip", "guid", "dn")]) + ":" + c + ":" + password)
        print("digest", d, flush=True)
        await ws.send(json.dumps(dict(LOGIN, mt="AppLogin", digest=d)))
        print("login", json.dumps(await recv_json(ws), separators=(",", ":")), flush=True)
        if pbxurl:
            await ws.send(json.dumps({"mt": "SetClient", "src": "c1", "url": pbxurl, "sip": "alice",
                                      "usr": "phoneapp", "pwd": pbx_password, "domain": "example.com",
                                      "timeout": 0}))
            while (await recv_json(ws)).get("mt") != "ClientUp":
                pass
            print("up", flush=True)
        everything = []
        for name, text, hidden, registered in secrets:
            for form, (encode, only_registered) in FORMS.items():
                if only_registered and not registered:
                    continue
                carried = encode(text)
                everything.append(carried)
                print("form", name.replace(" ", "_"), form.replace(" ", "_"),
                      hidden_form(form, text, hidden, registered).encode().hex(), flush=True)
                await ws.send(json.dumps({"mt": "Note", "src": "n", "text": "note " + carried + " stays"},
                                         ensure_ascii=False))
        # One message larger than a read: its later parts come without the
        # frame's header. Three of them fill more than one trace file when
        # everything is traced.
        pad = "." * 900
        big = json.dumps({"mt": "Note", "src": "big", "text": pad + pad.join(everything) + pad}, ensure_ascii=False)
        for _ in range(3):
            await ws.send(big)
        # One message in three frames, the service password cut between the
        # first two and the PBX password between the last two (as a browser
        # sends a message larger than its frames).
        note = json.dumps({"mt": "Note", "src": "frag", "text": "note " + password + " and " +
                           (pbx_password or "") + " stay"}, ensure_ascii=False)
        first = note.index(password) + len(password) // 2
        second = note.index(" stay") - max(1, len(pbx_password or "") // 2)
        await ws.send([note[:first], note[first:second], note[second:]])
        # A message with an answer shows that the ones before it were read.
        await ws.send(json.dumps({"mt": "SetRTPTP4", "src": "c3", "sip": "bridge"}))
        while True:
            m = await recv_json(ws)
            if m.get("mt") == "SetRTPTP4Result":
                break
        print("done", flush=True)


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        a = json.load(f)
    asyncio.run(main(a["url"], a["password"], a["pbxUrl"], a["pbxPassword"], a["secrets"]))
