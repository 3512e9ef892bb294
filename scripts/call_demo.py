#!/usr/bin/python3
# The work of scripts/call-demo (which installs and builds first):
#
#   call_demo.py --program=PATH --source=TOP [--out=DIR] [--hold=SECONDS]
#
# Runs itself again in a user and network namespace of its own (unshare),
# makes two more for the programs A (10.83.0.1) and B (10.83.0.2) joined by a
# veth pair, starts the scripted PBX (tests/signaling/fake_pbx.py, switch
# mode) on A's address, writes each program's registration into its
# config.json before the program starts, and drives the call with the phone
# of the tests (tests/client/rcc_phone.py) on each program's "/signaling".
# Each program's sound device is the WAV file device (ORDALIS_AUDIO_FILES):
# A sends beeps of 1000 Hz, B beeps of 600 Hz, each at -20 dBFS, one every
# two seconds; what each played is its out.wav.
import argparse, json, math, os, shutil, signal, struct, subprocess, sys, threading, time

RATE = 16000
LEVEL = -20.0             # dBFS of the beeps sent
PERIOD, ONSET, BEEP = 2.0, 0.5, 0.4   # a beep from ONSET to ONSET + BEEP in every PERIOD seconds
SERVICE_PASSWORD = "call-demo service password"
PBX_PASSWORD = "pbx password"
PBX_ADDRESS, PBX_PORT = "10.83.0.1", 10130
SIDES = (("a", "10.83.0.1", "va", 1000.0), ("b", "10.83.0.2", "vb", 600.0))


def say(*parts):
    print("call-demo:", *parts, flush=True)


# ------------------------------------------------------------------ sound

def write_wav(path, samples, rate=RATE):
    data = struct.pack("<%dh" % len(samples), *samples)
    head = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + \
        struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(head + data)


def beeps(hz, seconds):
    """Beeps with 5 ms ramps, so that their edges do not splash over the
    other side's tone."""
    amplitude = 32767.0 * 10 ** (LEVEL / 20)
    ramp = 0.005
    out = []
    for i in range(int(RATE * seconds)):
        t = i / RATE
        into = t % PERIOD - ONSET
        gain = 0.0
        if 0 <= into < BEEP:
            gain = min(1.0, into / ramp, (BEEP - into) / ramp)
        out.append(int(round(gain * amplitude * math.sin(2 * math.pi * hz * t))))
    return out


def read_wav(path):
    """(rate, samples) of a 16-bit mono WAV; a header still unset (the
    program did not close the file) counts as 16 kHz."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 44:
        return RATE, []
    rate = struct.unpack("<I", data[24:28])[0] or RATE
    body = data[44:]
    body = body[:len(body) // 2 * 2]
    return rate, list(struct.unpack("<%dh" % (len(body) // 2), body))


def block_levels(samples, rate, hz, block):
    """dBFS of the tone hz in each block of samples (Goertzel over a Hann
    window, so that the other side's tone at its edges does not leak in)."""
    coeff = 2 * math.cos(2 * math.pi * hz / rate)
    window = [0.5 - 0.5 * math.cos(2 * math.pi * (i + 0.5) / block) for i in range(block)]
    gain = sum(window)
    levels = []
    for at in range(0, len(samples) - block + 1, block):
        s1 = s2 = 0.0
        for x, w in zip(samples[at:at + block], window):
            s0 = x * w + coeff * s1 - s2
            s2, s1 = s1, s0
        power = s1 * s1 + s2 * s2 - coeff * s1 * s2
        amplitude = 2 * math.sqrt(max(power, 0.0)) / gain
        levels.append(20 * math.log10(amplitude / 32767.0) if amplitude > 0 else -200.0)
    return levels


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if v else None


def heard(path, far_hz, own_hz, start, far_start):
    """What a played file holds of the far end's beeps: (level, own level,
    delay). start and far_start are the moments (monotonic seconds) the two
    sound devices began; a beep sent at far_start + k*PERIOD + ONSET that
    begins in this file at start + q arrived q' = (start + q) - (far_start +
    k*PERIOD + ONSET) later."""
    rate, samples = read_wav(path)
    block = rate // 100
    far = block_levels(samples, rate, far_hz, block)
    own = block_levels(samples, rate, own_hz, block)
    if not far:
        return None, None, None
    top = max(far)
    loud = [l for l in far if l >= top - 6]
    level = median(loud)
    # Its own beeps, where its own device sent them (the file's positions are
    # the device's clock, in and out alike): there only an echo puts them.
    steady = [o for i, o in enumerate(own) if ONSET + 0.05 <= (i * block / rate) % PERIOD < ONSET + BEEP - 0.05]
    own_level = median(steady)
    delays = []
    if start is not None and far_start is not None and top > -60:
        quiet = 0
        for i, l in enumerate(far):
            if l < top - 10:
                quiet += 1
                continue
            if quiet >= 10:
                arrived = start + i * block / rate
                delays.append((arrived - far_start - ONSET) % PERIOD)
            quiet = 0
    return level, own_level, median(delays)


# ------------------------------------------------------------- processes

def wait_for(path, text, proc, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with open(path, errors="replace") as f:
                if text in f.read():
                    return True
        except OSError:
            pass
        if proc is not None and proc.poll() is not None:
            return False
        time.sleep(0.1)
    return False


def stop(proc, seconds=20):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Host:
    """A network namespace held by a sleeping child."""

    def __init__(self):
        self.proc = subprocess.Popen(["unshare", "-n", "sleep", "infinity"])
        mine = os.readlink("/proc/self/ns/net")
        for _ in range(200):
            try:
                if os.readlink(self.net) != mine:
                    return
            except OSError:
                pass
            time.sleep(0.01)
        raise RuntimeError("unshare -n did not make a network namespace")

    @property
    def net(self):
        return "/proc/%d/ns/net" % self.proc.pid

    def run(self, *argv):
        subprocess.run(["nsenter", "--net=" + self.net] + list(argv), check=True)


def inside(args):
    out, src = args.out, args.source
    python = sys.executable
    procs = []
    hosts = []
    try:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        hosts = [Host(), Host()]
        subprocess.run(["ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"], check=True)
        for host, (name, address, link, hz) in zip(hosts, SIDES):
            subprocess.run(["ip", "link", "set", link, "netns", str(host.proc.pid)], check=True)
            host.run("ip", "link", "set", "lo", "up")
            host.run("ip", "addr", "add", address + "/24", "dev", link)
            host.run("ip", "link", "set", link, "up")
    except (subprocess.CalledProcessError, RuntimeError, OSError) as e:
        say("cannot make the network namespaces for the two programs (%s)" % e)
        for h in hosts:
            stop(h.proc)
        return 77

    failures = []
    try:
        say("PBX: tests/signaling/fake_pbx.py on ws://%s:%d/pbx, password %r" % (PBX_ADDRESS, PBX_PORT, PBX_PASSWORD))
        pbx_log = os.path.join(out, "pbx.log")
        pbx = subprocess.Popen(["nsenter", "--net=" + hosts[0].net, python, os.path.join(src, "tests/signaling/fake_pbx.py"),
                                PBX_PASSWORD, "ordalis-app-session-key1:", "--switch", "--host", PBX_ADDRESS,
                                "--port", str(PBX_PORT)], stdin=subprocess.PIPE,
                               stdout=open(pbx_log, "w"), stderr=subprocess.STDOUT)
        procs.append(pbx)
        if not wait_for(pbx_log, "READY", pbx, 30):
            say("the PBX did not start; its log:", pbx_log)
            return 1

        programs = []
        for host, (name, address, link, hz) in zip(hosts, SIDES):
            docs = os.path.join(out, name)
            os.makedirs(docs, mode=0o700)
            # The registration, as the settings page would leave it; read once
            # at the start.
            config = {"localStorage": {
                "SignalingServiceUrl": "ws://%s:%d/pbx" % (PBX_ADDRESS, PBX_PORT),
                "SignalingServiceApp": "phoneapp", "SignalingServiceUsr": name,
                "SignalingServicePwd": PBX_PASSWORD, "SignalingServiceDomain": "example.com",
                "SignalingServiceHw": name}}
            with open(os.path.join(docs, "config.json"), "w") as f:
                json.dump(config, f, indent=1)
            write_wav(os.path.join(docs, "in.wav"), beeps(hz, 60))
            env = dict(os.environ, ORDALIS_SERVICE_PASSWORD=SERVICE_PASSWORD,
                       ORDALIS_AUDIO_FILES=os.path.join(docs, "in.wav") + ":" + os.path.join(docs, "out.wav"))
            log = os.path.join(docs, "out.log")
            say("%s: %s --documents=%s on %s, number %r" % (name.upper(), args.program, docs, address, name))
            p = subprocess.Popen(["nsenter", "--net=" + host.net, args.program, "--documents=" + docs,
                                  "--http=10108", "--https=10109"], env=env, stdin=subprocess.DEVNULL,
                                 stdout=open(log, "w"), stderr=subprocess.STDOUT)
            procs.append(p)
            programs.append((p, log, docs))
        for (p, log, docs), (name, *_rest) in zip(programs, SIDES):
            # The start address is printed once the client is ready.
            if not wait_for(log, "ordalis: open ", p, 120):
                say("%s did not get ready; see %s and %s" % (name.upper(), log,
                                                            os.path.join(docs, "trace.txt")))
                return 1
        for (p, log, docs), (name, *_rest) in zip(programs, SIDES):
            if not wait_for(pbx_log, '"mt":"Register","src":"registration","hw":"%s"' % name, pbx, 60):
                say("%s did not register; see %s and %s" % (name.upper(), pbx_log,
                                                           os.path.join(docs, "trace.txt")))
                return 1
        say("both registered")

        phone = [python, os.path.join(src, "tests/client/rcc_phone.py"), "ws://127.0.0.1:10108/signaling",
                 SERVICE_PASSWORD]
        answer_out = os.path.join(out, "b-phone.txt")
        answering = subprocess.Popen(phone + ["answer", "--ns", hosts[1].net], stdout=open(answer_out, "w"),
                                     stderr=subprocess.STDOUT)
        procs.append(answering)
        if not wait_for(answer_out, "user ", answering, 60):
            say("B's phone got no user; see", answer_out)
            return 1

        # While the call runs: how far each device has written, against the
        # clock, tells when each device began.
        wavs = [os.path.join(d, "out.wav") for (_p, _l, d) in programs]
        starts = [None, None]
        sampling = [True]

        def sample():
            while sampling[0]:
                for i, w in enumerate(wavs):
                    try:
                        now, size = time.monotonic(), os.path.getsize(w)
                    except OSError:
                        continue
                    if size > 44 + 2 * RATE // 10:
                        began = now - (size - 44) / 2 / RATE
                        starts[i] = began if starts[i] is None else min(starts[i], began)
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        say("A dials b, holds the call %g s and hangs up" % args.hold)
        dial_out = os.path.join(out, "a-phone.txt")
        dialled = subprocess.run(phone + ["dial", "b", "--hold", str(args.hold), "--ns", hosts[0].net],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
        with open(dial_out, "w") as f:
            f.write(dialled.stdout)
        try:
            answering.wait(60)
        except subprocess.TimeoutExpired:
            failures.append("B's phone did not see the hang-up")
        sampling[0] = False
        sampler.join()
        words = " ".join(l.split(" ")[0] for l in dialled.stdout.splitlines())
        if words != "login user dialled connected cleared":
            failures.append("A's phone: " + dialled.stdout.strip().replace("\n", ", "))
        with open(answer_out) as f:
            text = f.read()
        if " ".join(l.split(" ")[0] for l in text.splitlines()) != "login user ringing answered cleared":
            failures.append("B's phone: " + text.strip().replace("\n", ", "))
        # Stopped programs have closed their files (the WAV headers are
        # written last).
        for p, _log, _docs in programs:
            stop(p)
        for i, (name, address, link, hz) in enumerate(SIDES):
            other = SIDES[1 - i]
            path = wavs[i]
            if not os.path.exists(path):
                failures.append("%s played nothing (no %s)" % (name.upper(), path))
                say("%s heard %s: no (nothing played)" % (name, other[0]))
                continue
            level, own, delay = heard(path, other[3], hz, starts[i], starts[1 - i])
            ok = level is not None and level > -40 and (own is None or own < level - 20)
            if not ok:
                failures.append("%s did not hear %s" % (name.upper(), other[0].upper()))
            say("%s heard %s: %s, %g Hz at %s dBFS (sent at %.1f), %s; %s" % (
                name, other[0], "yes" if ok else "no", other[3],
                "%.1f" % level if level is not None else "-", LEVEL,
                "%d ms after it was sent" % round(delay * 1000) if delay is not None and ok else "no delay measured",
                "its own tone not played back" if own is None or own < -90 else
                "its own tone played back at %.1f dBFS" % own))
        say("listen: %s/a/out.wav (what A heard), %s/b/out.wav (what B heard); sent: a/in.wav, b/in.wav; "
            "logs: a/out.log, b/out.log (what each printed), a/trace.txt, b/trace.txt (every log line), "
            "pbx.log" % (out, out))
    finally:
        for p in reversed(procs):
            if p is not None and p.poll() is None and p.args and "fake_pbx.py" in " ".join(p.args):
                try:
                    p.stdin.write(b'{"cmd":"quit"}\n')
                    p.stdin.flush()
                except OSError:
                    pass
            stop(p)
        for h in hosts:
            stop(h.proc)
    if failures:
        say("FAILED: " + "; ".join(failures))
        return 1
    say("each side heard the other")
    return 0


def main():
    p = argparse.ArgumentParser(description="a call between two ordalis programs through the scripted PBX")
    p.add_argument("--program", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--out", default="/tmp/ordalis-call-demo")
    p.add_argument("--hold", type=float, default=8.0)
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    args.out = os.path.abspath(args.out)
    args.program = os.path.abspath(args.program)
    if args.inside:
        return inside(args)
    # Emptied at each run: only a folder an earlier demo made, or an empty
    # or new one.
    made = {"a", "b", "pbx.log", "a-phone.txt", "b-phone.txt"}
    if os.path.islink(args.out):
        say("--out=%s is a symbolic link: give a folder itself (it is emptied at each run)" % args.out)
        return 2
    try:
        others = sorted(set(os.listdir(args.out)) - made) if os.path.isdir(args.out) else []
    except OSError as e:
        others = [e.strerror]
    if others:
        say("--out=%s holds %s, which no earlier demo made: give a new or empty folder" % (args.out, others[0]))
        return 2
    try:
        shutil.rmtree(args.out, ignore_errors=True)
        os.makedirs(args.out, mode=0o700)
    except OSError as e:
        say("--out=%s cannot be made: %s" % (args.out, e.strerror))
        return 2
    again = [sys.executable, os.path.abspath(__file__), "--inside", "--program=" + args.program,
             "--source=" + args.source, "--out=" + args.out, "--hold=" + str(args.hold)]
    # A user namespace of its own (root in it) where the machine allows it,
    # else a network namespace alone (as root).
    for prefix in (["unshare", "-rn"], ["unshare", "-n"]):
        probe = subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            return subprocess.run(prefix + again).returncode
    say("cannot make a network namespace here (unshare -rn and unshare -n fail)")
    return 77


if __name__ == "__main__":
    sys.exit(main())
