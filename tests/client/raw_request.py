#!/usr/bin/python3
# Sends a request exactly as written (its fields in the order a browser
# sends them) and prints the head of the answer:
#   raw_request.py PORT FILE [FILE ...]
# Each FILE is one request, sent on a connection of its own to
# 127.0.0.1:PORT; each answer's head (up to its empty line) is printed, and
# its body after an empty line when it has a length, followed by "--";
# "none" for an answer that never came (the connection closed first).
import re
import socket
import sys


def receive(s):
    try:
        return s.recv(65536)
    except OSError:
        return b""


def ask(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        try:
            s.sendall(request)
        except OSError:
            pass   # an answer before the whole request is read
        got = b""
        while b"\r\n\r\n" not in got:
            more = receive(s)
            if not more:
                break
            got += more
        if b"\r\n\r\n" not in got:
            return "none"
        head, body = got.split(b"\r\n\r\n", 1)
        length = re.search(rb"\r\ncontent-length: *([0-9]+)", head, re.I)
        if not length or int(length.group(1)) == 0:
            return head.decode("latin-1")
        while len(body) < int(length.group(1)):
            more = receive(s)
            if not more:
                break
            body += more
    return (head + b"\r\n\r\n" + body).decode("latin-1")


def main(args):
    port = int(args[0])
    for name in args[1:]:
        with open(name, "rb") as f:
            print(ask(port, f.read()))
        print("--", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
