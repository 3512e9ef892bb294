#!/usr/bin/python3
"""Connection storms against the ordalis program, run inside a network
namespace of its own (unshare -rn), so that thousands of connections and
their TIME-WAIT states stay out of the machine's loopback.

    connection_storm.py ORDALIS TEST_PLUGIN DESCRIPTOR_LIMIT

The program runs with the given descriptor limit (RLIMIT_NOFILE). Five times
2,500 connections are opened at once and closed again. During the third
storm the test plugin connects and must register its paths; connections
opened before the first storm must still be answered after each one; after
the last, the program must hold the descriptors it started with.
Exit status 0 when all of that holds; otherwise a message says what did not.
"""
import fcntl
import os
import resource
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

HTTP_PORT = 18080
HTTPS_PORT = 18443
STORM = 2500
ROUNDS = 5
# Connections of a storm that the kernel completed after their client had
# gone (an overflowing backlog drops handshake packets) never see a close;
# the header bound ends them, so the final count may take that long.
HEADER_TIMEOUT = 15
REQUEST = b"GET /nobody/here HTTP/1.1\r\nHost: localhost\r\n\r\n"


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def loopback_up():
    # SIOCSIFFLAGS on "lo": IFF_UP | IFF_LOOPBACK | IFF_RUNNING
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    fcntl.ioctl(s, 0x8914, struct.pack("16sh", b"lo", 0x1 | 0x8 | 0x40) + b"\0" * 22)
    s.close()


def connectable(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def descriptor_list(pid):
    out = []
    for name in sorted(os.listdir("/proc/%d/fd" % pid), key=int):
        try:
            out.append("%s -> %s" % (name, os.readlink("/proc/%d/fd/%s" % (pid, name))))
        except OSError:
            pass
    return out


def ask(sock, timeout=20):
    """One request on a kept-alive connection; the status line or None."""
    sock.settimeout(timeout)
    try:
        sock.sendall(REQUEST)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = sock.recv(4096)
            if not chunk:
                return None
            body += chunk
        return head.split(b"\r\n")[0].decode()
    except OSError:
        return None


def fresh_request_answered(deadline):
    """The listener takes new connections again (slots free up once closes
    have been handled)."""
    while time.time() < deadline:
        try:
            s = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=5)
            status = ask(s, 5)
            s.close()
            if status and status.startswith("HTTP/1.1 404"):
                return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


def storm(plugin_during=None):
    """Opens STORM connections at once, waits until each is connected or
    refused, runs plugin_during while they are all held, closes them."""
    socks = []
    poller = select.poll()
    for _ in range(STORM):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", HTTP_PORT))
        socks.append(s)
        poller.register(s.fileno(), select.POLLOUT)
    pending = len(socks)
    deadline = time.time() + 120
    while pending and time.time() < deadline:
        for fd, _ in poller.poll(1000):
            poller.unregister(fd)
            pending -= 1
    if pending:
        fail("%d of %d connects neither completed nor failed" % (pending, STORM))
    result = plugin_during() if plugin_during else None
    for s in socks:
        s.close()
    return result


def main():
    ordalis, plugin_script, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
    loopback_up()
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < STORM + 200:
        fail("this process may open only %d descriptors" % hard)

    documents = tempfile.mkdtemp(prefix="ordalis-storm-")
    socket_path = os.path.join(documents, "w")
    log = open(os.path.join(documents, "server.log"), "wb")

    def lowered():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    server = subprocess.Popen([ordalis, "--documents=" + documents, "--http=%d" % HTTP_PORT,
                               "--https=%d" % HTTPS_PORT, "--header-timeout=%d" % HEADER_TIMEOUT, "--idle-timeout=600"],
                              stdout=subprocess.DEVNULL, stderr=log, preexec_fn=lowered, close_fds=True)
    plugin = None
    try:
        deadline = time.time() + 60
        while not (connectable(HTTP_PORT) and os.path.exists(socket_path)):
            if server.poll() is not None or time.time() > deadline:
                fail("the program did not start")
            time.sleep(0.05)
        # The readiness probes are connections too: the count to keep is the
        # one that holds still once they are gone.
        start, since = descriptors(server.pid), time.time()
        while time.time() - since < 1.0:
            time.sleep(0.05)
            now = descriptors(server.pid)
            if now != start:
                start, since = now, time.time()
        start_list = descriptor_list(server.pid)

        survivors = [socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=10) for _ in range(3)]
        for s in survivors:
            if not (ask(s) or "").startswith("HTTP/1.1 404"):
                fail("a connection made before the storms was not answered")

        def start_plugin():
            nonlocal plugin
            plugin = subprocess.Popen(["/usr/bin/python3", plugin_script, socket_path], stdout=subprocess.PIPE,
                                      close_fds=True)
            watch = select.poll()
            watch.register(plugin.stdout.fileno(), select.POLLIN)
            line = plugin.stdout.readline().decode() if watch.poll(60000) else ""
            return line.startswith("ready")

        for round_ in range(ROUNDS):
            registered = storm(start_plugin if round_ == 2 else None)
            if round_ == 2 and not registered:
                fail("the plugin that connected during a storm was not served")
            for s in survivors:
                status = ask(s)
                if not (status or "").startswith("HTTP/1.1 404"):
                    fail("round %d: a surviving connection got %r" % (round_, status))
            if not fresh_request_answered(time.time() + 60):
                fail("round %d: no new connection is answered after the storm" % round_)
            if server.poll() is not None:
                fail("the program ended during round %d" % round_)

        for s in survivors:
            s.close()
        plugin.kill()
        plugin.wait()
        plugin = None
        deadline = time.time() + HEADER_TIMEOUT + 60
        now = descriptors(server.pid)
        while now != start and time.time() < deadline:
            time.sleep(0.1)
            now = descriptors(server.pid)
        if now != start:
            lines = []
            for name in ("/proc/net/tcp", "/proc/net/tcp6", "/proc/net/unix"):
                lines += [name] + open(name).read().splitlines()[1:]
            fail("the program holds %d descriptors, %d at the start:\n%s\nnow:\n%s\n%s" %
                 (now, start, "\n".join(start_list), "\n".join(descriptor_list(server.pid)), "\n".join(lines)))
        print("ok: %d descriptors before and after %d x %d connections (limit %d)" % (start, ROUNDS, STORM, limit))
    finally:
        if plugin:
            plugin.kill()
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        log.close()
        if os.environ.get("STORM_KEEP_LOG"):
            print(open(os.path.join(documents, "server.log"), errors="replace").read()[-4000:])
        shutil.rmtree(documents, ignore_errors=True)


if __name__ == "__main__":
    main()
