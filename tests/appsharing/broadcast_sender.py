#!/usr/bin/env python3
"""Stand-in for the screen-broadcast extension: replays the frames of an IVF
file from 127.0.0.1:10011 to 127.0.0.1:10010 in the link's frame format
(frame bytes, a pad byte when the length is even, a 16-byte little-endian
trailer; even-length datagrams, the odd-length one ends the frame), answers
a one-byte request by going on from the file's next key frame, and ends with
the empty frame. Prints the number of requests it got."""
import argparse
import select
import socket
import struct
import sys
import time


def read_ivf(path):
    data = open(path, "rb").read()
    if data[:4] != b"DKIF":
        sys.exit("not an IVF file")
    header = struct.unpack_from("<H", data, 6)[0]
    width, height = struct.unpack_from("<HH", data, 12)
    frames = []
    pos = header
    while pos + 12 <= len(data):
        size, pts = struct.unpack_from("<IQ", data, pos)
        frame = data[pos + 12:pos + 12 + size]
        # A VP8 key frame has bit 0 of its first byte clear.
        frames.append((frame, pts, len(frame) > 0 and frame[0] & 1 == 0))
        pos += 12 + size
    return frames, width, height


def datagrams(frame, pts, key, width, height, chunk):
    body = frame + (b"\0" if len(frame) % 2 == 0 else b"")
    body += struct.pack("<IIHBBHH", len(frame), pts & 0xFFFFFFFF, 3000, 1 if key else 0, 0, width, height)
    out = []
    while len(body) > chunk:
        out.append(body[:chunk])
        body = body[chunk:]
    out.append(body)
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("ivf")
    p.add_argument("--start", type=int, default=0, help="index of the first frame sent")
    p.add_argument("--gap-ms", type=float, default=5)
    p.add_argument("--chunk", type=int, default=1000, help="even datagram size")
    a = p.parse_args()
    frames, width, height = read_ivf(a.ivf)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 10011))
    target = ("127.0.0.1", 10010)
    requests = 0

    def poll(timeout):
        nonlocal requests
        got = False
        while select.select([s], [], [], timeout)[0]:
            if s.recv(16) == b"\0":
                requests += 1
                got = True
            timeout = 0
        return got

    i = a.start
    while i < len(frames):
        if poll(0):
            j = next((k for k in range(i, len(frames)) if frames[k][2]), None)
            if j is not None:
                i = j
        frame, pts, key = frames[i]
        for d in datagrams(frame, pts, key, width, height, a.chunk):
            s.sendto(d, target)
        i += 1
        time.sleep(a.gap_ms / 1000)
    poll(0.2)
    s.sendto(b"\0" + struct.pack("<IIHBBHH", 0, 0, 0, 0, 0, width, height), target)
    print(requests)


if __name__ == "__main__":
    main()
