#!/usr/bin/python3
# An HTTP server that stalls at a chosen point of its one answer: it answers
# one GET with a Content-Length of LENGTH and holds the connection, without
# sending more, until the client closes it or SECONDS pass. STALL is where
# it stops:
#   request  after reading the request, before any byte of the answer
#   headers  in the middle of the headers
#   body     after SENT bytes of the body (the default; SENT = LENGTH sends
#            the whole body and holds the connection after the last byte)
# Prints "listening", "GET <path>", "sent N" (N bytes of the body, or
# "sent request", "sent headers" for the first two), then "closed by client"
# or "held SECONDS" (time ran out), as they happen. With RESUME (a file
# name), a body stall ends once that file exists: the rest of the body goes
# ("sent all") and the server waits for the client to close.
#
#   slow_http.py PORT LENGTH SENT SECONDS [STALL [RESUME]]
import os, socket, sys, time


def out(*parts):
    print(*parts, flush=True)


def main(port, length, sent, seconds, stall, resume):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(1)
    s.settimeout(seconds)
    out("listening")
    conn, _ = s.accept()
    conn.settimeout(seconds)
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk:
            out("closed by client")
            return
        request += chunk
    out("GET", request.split(b" ")[1].decode(errors="replace"))
    head = b"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: %d\r\n\r\n" % length
    if stall == "request":
        out("sent request")
    elif stall == "headers":
        conn.sendall(head[:len(head) // 2])
        out("sent headers")
    else:
        conn.sendall(head)
        conn.sendall(b"\x55" * sent)
        out("sent", sent)
    end = time.time() + seconds
    while True:
        left = end - time.time()
        if left <= 0:
            out("held", seconds)
            break
        if resume and stall == "body" and sent < length and os.path.exists(resume):
            conn.sendall(b"\x55" * (length - sent))
            sent = length
            out("sent all")
        conn.settimeout(min(left, 0.05) if resume else left)
        try:
            if not conn.recv(4096):
                out("closed by client")
                break
        except socket.timeout:
            continue
        except OSError:
            # A reset: the client closed with bytes it had not read.
            out("closed by client")
            break
    conn.close()


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]),
         sys.argv[5] if len(sys.argv) > 5 else "body", sys.argv[6] if len(sys.argv) > 6 else None)
