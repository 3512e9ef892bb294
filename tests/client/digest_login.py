#!/usr/bin/python3
# HTTP Digest logins to the running program over plain sockets, each with
# the headers of the sender it stands for (a browser's page, frame or typed
# address, or a program), as a browser or curl would send them:
#
#   digest_login.py realm PORT HOST PATH SENDER
#       asks without credentials; prints "realm REALM" (the challenge's) or
#       "status N" when there is no challenge (a redirect: "status N LOCATION")
#   digest_login.py made-for PORT HOST PATH SENDER REALM PASSWORD
#       answers the challenge with PASSWORD, the response made for REALM
#       (which it also names); prints "status N REALM" (the next challenge's
#       realm, or where a redirect leads, or "-"); with no challenge to the
#       first ask, that ask's answer alike
#   digest_login.py abandoned PORT HOST PATH SENDER WRONG LANES RIGHT
#       wrong logins until the next one waits its turn, then LANES wrong
#       logins at once, each left waiting and then given up (its connection
#       closed); then RIGHT: prints "waited LANES" (how many were seen
#       waiting) and "right STATUS SECONDS"
#
# HOST is the Host header (host:port); SENDER is one of SENDERS. The user
# name is "log". PORT written "https:PORT" asks over TLS (the certificate
# taken unchecked, as a browser told to go on does); a REALM of "=" is the
# challenge's own.
import hashlib, os, re, socket, ssl, sys, time

SENDERS = {
    "program": [],
    "typed": [("Sec-Fetch-Site", "none"), ("Sec-Fetch-Mode", "navigate"), ("Sec-Fetch-Dest", "document"),
              ("Sec-Fetch-User", "?1")],
    "frame": [("Sec-Fetch-Site", "same-origin"), ("Sec-Fetch-Mode", "navigate"), ("Sec-Fetch-Dest", "iframe")],
    "page": [("Sec-Fetch-Site", "same-origin"), ("Sec-Fetch-Mode", "navigate"), ("Sec-Fetch-Dest", "document")],
    "prerender": [("Sec-Fetch-Site", "none"), ("Sec-Fetch-Mode", "navigate"), ("Sec-Fetch-Dest", "document"),
                  ("Sec-Purpose", "prefetch;prerender")],
    "origin": [("Origin", "ORIGIN")],
}
USER = "log"
TIMEOUT = 120


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Link:
    def __init__(self, port, host, path, sender):
        tls = str(port).startswith("https:")
        self.sock = socket.create_connection(("127.0.0.1", int(str(port).split(":")[-1])), timeout=TIMEOUT)
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            self.sock = context.wrap_socket(self.sock, server_hostname=host.rsplit(":", 1)[0].strip("[]"))
        self.scheme = "https://" if tls else "http://"
        self.host, self.path, self.sender = host, path, sender
        self.rest = b""

    def ask(self, authorization=None):
        headers = [("Host", self.host)]
        for name, value in SENDERS[self.sender]:
            headers.append((name, value.replace("ORIGIN", self.scheme + self.host)))
        if authorization:
            headers.append(("Authorization", authorization))
        text = "GET %s HTTP/1.1\r\n" % self.path + "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        self.sock.sendall(text.encode())

    # The answer's status and header fields (lower-case names); its body is
    # read and dropped.
    def answer(self):
        while b"\r\n\r\n" not in self.rest:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed")
            self.rest += chunk
        head, self.rest = self.rest.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        if "content-length" in fields:
            n = int(fields["content-length"])
            while len(self.rest) < n:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.rest += chunk
            self.rest = self.rest[n:]
        elif fields.get("transfer-encoding", "").lower() == "chunked":
            while not re.search(rb"(^|\r\n)0\r\n\r\n", self.rest):
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.rest += chunk
            self.rest = b""
        return status, fields

    def close(self):
        self.sock.close()


def challenge_of(fields):
    value = fields.get("www-authenticate", "")
    return dict(re.findall(r'(\w+)="?([^",]*)"?', value)) if value.startswith("Digest") else None


def authorization(challenge, path, password, realm=None):
    realm = challenge["realm"] if realm in (None, "=") else realm
    nonce, cnonce, nc = challenge["nonce"], os.urandom(8).hex(), "00000001"
    ha1 = md5("%s:%s:%s" % (USER, realm, password))
    ha2 = md5("GET:%s" % path)
    response = md5(":".join((ha1, nonce, nc, cnonce, "auth", ha2)))
    return ('Digest username="%s", realm="%s", nonce="%s", uri="%s", algorithm=MD5, response="%s", '
            'opaque="%s", qop=auth, nc=%s, cnonce="%s"' %
            (USER, realm, nonce, path, response, challenge.get("opaque", ""), nc, cnonce))


# A login: asks, then answers the challenge with password (made for realm).
# Returns the link with the answer sent, not yet read.
def login(port, host, path, sender, password, realm=None):
    link = Link(port, host, path, sender)
    link.ask()
    status, fields = link.answer()
    challenge = challenge_of(fields)
    if status != 401 or not challenge:
        raise RuntimeError("no challenge: %d" % status)
    link.ask(authorization(challenge, path, password, realm))
    return link


def main(args):
    mode, port, host, path, sender = args[0], args[1], args[2], args[3], args[4]
    if mode == "realm":
        link = Link(port, host, path, sender)
        link.ask()
        status, fields = link.answer()
        challenge = challenge_of(fields)
        if challenge:
            print("realm", challenge["realm"])
        else:
            print("status", status, fields.get("location", ""))
    elif mode == "made-for":
        link = Link(port, host, path, sender)
        link.ask()
        status, fields = link.answer()
        challenge = challenge_of(fields)
        if status == 401 and challenge:
            link.ask(authorization(challenge, path, args[6], args[5]))
            status, fields = link.answer()
        print("status", status, (challenge_of(fields) or {}).get("realm", fields.get("location", "-")))
    elif mode == "abandoned":
        wrong, lanes, right = args[5], int(args[6]), args[7]
        # Wrong logins one after another until one is not answered at once:
        # the free ones are used up, and the next waits its turn.
        for _ in range(10):
            link = login(port, host, path, sender, wrong)
            link.sock.settimeout(0.5)
            try:
                link.answer()
                link.close()
            except socket.timeout:
                link.close()
                break
        links = [login(port, host, path, sender, wrong) for _ in range(lanes)]
        time.sleep(1)
        waited = 0
        for link in links:
            link.sock.settimeout(0.05)
            try:
                link.answer()
            except socket.timeout:
                waited += 1
            link.close()
        print("waited", waited, flush=True)
        began = time.monotonic()
        link = login(port, host, path, sender, right)
        link.sock.settimeout(TIMEOUT)
        try:
            status, _ = link.answer()
        except (socket.timeout, EOFError):
            status = 0
        print("right", status, "%.1f" % (time.monotonic() - began), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
