#!/usr/bin/python3
# Someone guessing the service password of a running program, on every way
# in that compares it (written from the app websocket protocol's texts with
# hashlib, HTTP Digest with curl, and the start page's server form as curl
# sends it with the headers a browser adds to a form the person submitted):
#
#   login_guesser.py try BASE PATH PASSWORD [PATH PASSWORD ...]
#                                              tries one after another; prints for each
#                                              "ok|wrong SECONDS AT": how long it took, and
#                                              when the answer came (the system's
#                                              monotonic clock)
#   login_guesser.py loop SECONDS BASE PATH PASSWORD
#                                              tries the password over and over for that
#                                              long; prints "ok|wrong SECONDS AT" for each
#   login_guesser.py burst N BASE PASSWORD RIGHT
#                                              N tries at once, spread over every path a
#                                              program sends on (not the server form);
#                                              prints "done N ok N errors N SECONDS ..."
#                                              when all are answered (SECONDS: how long
#                                              that took), then tries RIGHT until it is
#                                              taken ("right ok|wrong SECONDS" each time)
#   login_guesser.py hold SECONDS PORT [PORT ...]
#                                              listens on each port of 127.0.0.1 and
#                                              connects to each as often as the system's
#                                              ephemeral ports allow, so that every local
#                                              port anyone else connects from is one of
#                                              its own too; prints "holding N" and holds
#                                              the N connections for that long
#
# BASE is "127.0.0.1:PORT". PATH is one of PATHS below.
import asyncio, hashlib, json, resource, socket, sys, time
import websockets

LOGIN = dict(app="guess", domain="localhost", sip="mallory", guid="g-1", dn="Mallory")
# How long a guess may take, whatever holds it up: the program's wait before
# a comparison, or a machine so busy that a connection's opening handshake
# takes many seconds (the websockets library would give up after ten, and a
# guess would end in an error instead of an answer).
GUESS_TIMEOUT = 120


def ws_connect(base, path):
    # No keep-alive pings either: their answers are as late as the rest.
    return websockets.connect("ws://%s%s" % (base, path), open_timeout=GUESS_TIMEOUT, ping_interval=None)


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


async def recv_json(ws, timeout=GUESS_TIMEOUT):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def ws_login(base, path, password):
    async with ws_connect(base, path) as ws:
        await ws.send(json.dumps({"mt": "AppChallenge"}))
        c = (await recv_json(ws))["challenge"]
        d = sha(":".join(LOGIN[k] for k in ("app", "domain", "sip", "guid", "dn")) + ":" + c + ":" + password)
        await ws.send(json.dumps(dict(LOGIN, mt="AppLogin", digest=d)))
        return (await recv_json(ws)).get("ok") is True


async def ws_check(base, path, password):
    # "AppCheckLogin" vouches for a digest over the password without a login.
    async with ws_connect(base, path) as ws:
        challenge = "0123456789abcdef"
        d = sha("guess:localhost::::" + challenge + ":" + password)
        await ws.send(json.dumps({"mt": "AppCheckLogin", "src": "c", "app": "guess", "domain": "localhost",
                                  "challenge": challenge, "digest": d}))
        return (await recv_json(ws)).get("ok") is True


async def http(base, path, user, password):
    # curl answers the Digest challenge once: one guess a try.
    curl = await asyncio.create_subprocess_exec(
        "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(GUESS_TIMEOUT), "--digest", "-u",
        "%s:%s" % (user, password), "http://%s%s" % (base, path), stdout=asyncio.subprocess.PIPE)
    out, _ = await curl.communicate()
    status = out.decode()
    if status in ("401", "403"):
        return False
    if status == "200" or status == "404":
        return True
    raise RuntimeError("%s answered %s" % (path, status))


async def server_form(base, password):
    # A program says what a browser says of a form the person submitted.
    curl = await asyncio.create_subprocess_exec(
        "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(GUESS_TIMEOUT),
        "--data-urlencode", "server=pbx.test", "--data-urlencode", "servicePwd=" + password,
        "-H", "Sec-Fetch-Site: same-origin", "-H", "Sec-Fetch-Mode: navigate", "-H", "Sec-Fetch-User: ?1",
        "-H", "Sec-Fetch-Dest: document", "http://%s/client/server" % base, stdout=asyncio.subprocess.PIPE)
    out, _ = await curl.communicate()
    status = out.decode()
    if status == "403":
        return False
    if status == "303":
        return True
    raise RuntimeError("/client/server answered %s" % status)


# Every way in, by name: the settings page's and the phone page's login,
# the login check, the log download, a contact photo, the profile and the
# start page's server form.
PATHS = {
    "/client/websocket": lambda b, p: ws_login(b, "/client/websocket", p),
    "/signaling": lambda b, p: ws_login(b, "/signaling", p),
    "AppCheckLogin": lambda b, p: ws_check(b, "/client/websocket", p),
    "/client/log": lambda b, p: http(b, "/client/log", "log", p),
    "/client/contactsphoto": lambda b, p: http(b, "/client/contactsphoto/1.jpg", "any", p),
    "/client/cert.mobileconfig": lambda b, p: http(b, "/client/1611009/cert.mobileconfig", "any", p),
    "/client/server": server_form,
}


async def tries(base, pairs):
    for path, password in pairs:
        start = time.monotonic()
        ok = await PATHS[path](base, password)
        now = time.monotonic()
        print("%s %.3f %.3f" % ("ok" if ok else "wrong", now - start, now), flush=True)


async def loop(seconds, base, path, password):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        await tries(base, [(path, password)])


async def burst(n, base, password, right):
    names = [name for name in PATHS if name != "/client/server"]
    start = time.monotonic()
    results = await asyncio.gather(*(PATHS[names[i % len(names)]](base, password + str(i)) for i in range(n)),
                                   return_exceptions=True)
    errors = [r for r in results if isinstance(r, Exception)]
    print("done %d ok %d errors %d %.3f %s" % (len(results), sum(1 for r in results if r is True), len(errors),
                                              time.monotonic() - start, repr(errors[:3])), flush=True)
    # The right password at once after the last answer (no new process in
    # between): taken after the wait; tried again until taken.
    for _ in range(10):
        start = time.monotonic()
        ok = await ws_login(base, "/client/websocket", right)
        print("right %s %.3f" % ("ok" if ok else "wrong", time.monotonic() - start), flush=True)
        if ok:
            break


def hold(seconds, ports):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    listeners, held = [], []
    for port in ports:
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(4096)
        listeners.append(listener)
    # The system takes a local port again for a connection elsewhere: each
    # destination gets every ephemeral port until none is left for it.
    for port in ports:
        while True:
            s = socket.socket()
            try:
                s.connect(("127.0.0.1", port))
            except OSError:
                s.close()
                break
            held.append(s)
    print("holding %d" % len(held), flush=True)
    time.sleep(seconds)


if __name__ == "__main__":
    if sys.argv[1] == "try":
        asyncio.run(tries(sys.argv[2], list(zip(sys.argv[3::2], sys.argv[4::2]))))
    elif sys.argv[1] == "hold":
        hold(float(sys.argv[2]), [int(p) for p in sys.argv[3:]])
    elif sys.argv[1] == "loop":
        asyncio.run(loop(float(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]))
    else:
        asyncio.run(burst(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]))
