#!/usr/bin/python3
# An HTTP server that stalls in the middle of a body: it answers one GET with
# a Content-Length of LENGTH, sends SENT bytes of it, then holds the
# connection without sending more until the client closes it or SECONDS
# pass. Prints "listening", "GET <path>", "sent N" and "closed" as they
# happen.
#
#   slow_http.py PORT LENGTH SENT SECONDS
import socket, sys, time


def out(*parts):
    print(*parts, flush=True)


def main(port, length, sent, seconds):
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
            return
        request += chunk
    out("GET", request.split(b" ")[1].decode(errors="replace"))
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: %d\r\n\r\n" % length)
    conn.sendall(b"\x55" * sent)
    out("sent", sent)
    end = time.time() + seconds
    while time.time() < end:
        try:
            if not conn.recv(4096):
                break
        except socket.timeout:
            break
        except OSError:
            break
    out("closed")
    conn.close()


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
