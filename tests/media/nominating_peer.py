#!/usr/bin/python3
# A controlling ICE peer that nominates at once (python3-aioice's STUN
# codec): it reads our description (4-byte native-order length, then the
# text) on stdin, answers it at once with a description of no candidates,
# and sends a Binding request with USE-CANDIDATE and
# ICE-CONTROLLING to every RTP host candidate of it at the same moment,
# before we have its candidates, and sends each again every 200 ms that got
# no answer, for SECONDS. It writes back (same framing) one JSON object:
# "candidates" (what it checked), "answered" (which gave a success answer),
# "errors" (which gave an error answer).
#
#   nominating_peer.py SECONDS
import json
import os
import select
import socket
import sys
import time

from aioice import stun

from peer_messages import read_message, write_message


def main():
    seconds = float(sys.argv[1])
    sdp = read_message() or ""
    # A description without candidates, so that our side goes on running
    # its loop; it connects only after the checks (the test delays it).
    write_message("v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=ice-ufrag:peer\r\n"
                  "a=ice-pwd:peerpasswordpeerpassword\r\na=rtcp-mux\r\na=rtpmap:0 PCMU/8000\r\n")
    ufrag = pwd = ""
    targets = []
    for line in sdp.splitlines():
        if line.startswith("a=ice-ufrag:"):
            ufrag = line.split(":", 1)[1].strip()
        elif line.startswith("a=ice-pwd:"):
            pwd = line.split(":", 1)[1].strip()
        elif line.startswith("a=candidate:"):
            w = line.split()
            if len(w) >= 8 and w[1] == "1" and w[2].lower() == "udp" and w[7] == "host":
                targets.append((w[4], int(w[5])))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    requests = {}
    for t in targets:
        m = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.REQUEST)
        m.attributes["USERNAME"] = ufrag + ":peer"
        m.attributes["PRIORITY"] = 1853824767
        m.attributes["ICE-CONTROLLING"] = int.from_bytes(os.urandom(8), "big")
        m.attributes["USE-CANDIDATE"] = None
        m.add_message_integrity(pwd.encode())   # and FINGERPRINT
        requests[t] = (m.transaction_id, bytes(m))
    answered, errors = set(), set()
    end = time.monotonic() + seconds
    next_send = 0.0
    while time.monotonic() < end:
        now = time.monotonic()
        if now >= next_send:
            for t, (_, data) in requests.items():
                if t not in answered and t not in errors:
                    sock.sendto(data, t)
            next_send = now + 0.2
        ready, _, _ = select.select([sock], [], [], 0.05)
        if not ready:
            continue
        data, source = sock.recvfrom(2048)
        try:
            reply = stun.parse_message(data)
        except ValueError:
            continue
        for t, (tid, _) in requests.items():
            if reply.transaction_id != tid:
                continue
            if reply.message_class == stun.Class.RESPONSE:
                answered.add(t)
            elif reply.message_class == stun.Class.ERROR:
                errors.add(t)
    name = lambda t: "%s:%d" % t  # noqa: E731
    write_message(json.dumps({"candidates": sorted(map(name, targets)), "answered": sorted(map(name, answered)),
                              "errors": sorted(map(name, errors))}))


main()
