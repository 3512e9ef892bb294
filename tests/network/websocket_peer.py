"""Peers for the websocket client tests.

Server mode (default): a server of the websockets library, plain and (with
--cert/--key) over TLS, and a raw server that writes exactly the bytes a
test case needs where the library would not (answers in one segment with a
frame, broken handshakes, broken frames, a peer that never answers a ping).
Prints "READY <ws port> <wss port> <raw port> <raw tls port>" and then one
"EVENT ..." line per observation.

Client mode (--client URL): a client of the websockets library against a
server-mode endpoint; prints EVENT lines of what it got back.
"""
import argparse
import asyncio
import base64
import hashlib
import os
import ssl
import struct
import sys
import urllib.parse

import websockets

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


# Each line goes out in one write: with PYTHONUNBUFFERED a print of several
# parts writes them one by one, and the test may read half a line.
def event(*parts):
    print(" ".join(["EVENT"] + [str(p) for p in parts]), flush=True)


# --- the library server ---

async def library(ws, path):
    try:
        if path == "/echo":
            async for msg in ws:
                event("message", "text" if isinstance(msg, str) else "binary", len(msg))
                await ws.send(msg)
        elif path == "/ping":
            waiter = await ws.ping(b"ping-payload")
            try:
                await asyncio.wait_for(waiter, 5)
                event("pong", "ok")
                await ws.send("pong ok")
            except asyncio.TimeoutError:
                event("pong", "missing")
            async for msg in ws:
                pass
        elif path == "/server-close":
            await ws.send("bye")
            await ws.close(1001, "going away")
        elif path == "/fragments":
            await ws.send(["frag", "ment", "ed"])
            async for msg in ws:
                pass
    except websockets.ConnectionClosed:
        pass
    await ws.wait_closed()
    event("closed", path, ws.close_code, ws.close_reason.replace(" ", "_") or "-")


# --- the raw server ---

def frame(opcode, payload, fin=True, first=None):
    b0 = (0x80 if fin else 0) | opcode if first is None else first
    n = len(payload)
    if n < 126:
        head = bytes([b0, n])
    elif n < 65536:
        head = bytes([b0, 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, 127]) + struct.pack(">Q", n)
    return head + payload


async def read_frame(reader):
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", await reader.readexactly(8))[0]
    mask = await reader.readexactly(4) if b1 & 0x80 else None
    payload = bytearray(await reader.readexactly(n))
    if mask:
        for i in range(n):
            payload[i] ^= mask[i % 4]
    return b0 & 0x80 != 0, b0 & 0x0F, mask is not None, bytes(payload)


def accept_of(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def answer(accept, connection="Upgrade", status="101 Switching Protocols"):
    return (f"HTTP/1.1 {status}\r\nUpgrade: websocket\r\nConnection: {connection}\r\n"
            f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode()


async def serve_frames(reader, writer, answer_pings=True):
    """Logs the client's frames, echoes each complete message in one frame
    and answers a close frame with the same code."""
    message, opcode = b"", 0
    while True:
        try:
            fin, op, masked, payload = await read_frame(reader)
        except (asyncio.IncompleteReadError, ConnectionError):
            event("eof")
            return
        event("frame", op, int(fin), len(payload), "masked" if masked else "unmasked")
        if op == 8:
            code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 0
            event("close", code, payload[2:].decode(errors="replace").replace(" ", "_") or "-")
            writer.write(frame(8, payload[:2]))
            await writer.drain()
            writer.close()
            return
        if op == 9:
            event("ping", payload.decode(errors="replace") or "-")
            if answer_pings:
                writer.write(frame(10, payload))
            continue
        if op == 10:
            event("pong", payload.decode(errors="replace") or "-")
            continue
        if op != 0:
            opcode = op
        message += payload
        if fin:
            writer.write(frame(opcode, message))
            await writer.drain()
            message = b""


async def raw(reader, writer, ports):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        writer.close()
        return
    lines = head.decode(errors="replace").split("\r\n")
    target = lines[0].split(" ")[1]
    path = target.split("?")[0]
    query = urllib.parse.parse_qs(target.split("?", 1)[1]) if "?" in target else {}
    event("request", lines[0].replace(" ", "_"))
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            fields[name.strip().lower()] = value.strip()
    event("host", fields.get("host", "-"))
    accept = accept_of(fields.get("sec-websocket-key", ""))
    ws_port = ports["ws"]
    raw_port = ports["raw"]

    if path == "/frames":
        writer.write(answer(accept))
        await serve_frames(reader, writer)
    elif path == "/first-frame":
        # The first frame in the same write as the answer.
        writer.write(answer(accept) + frame(1, b"early"))
        await serve_frames(reader, writer)
    elif path == "/interleaved":
        writer.write(answer(accept) + frame(1, b"Hel", fin=False) + frame(9, b"x") + frame(0, b"lo"))
        await serve_frames(reader, writer)
    elif path == "/burst":
        # Many small frames and a long one in one write, so that reads end
        # inside headers and payloads.
        burst = b"".join(frame(1, b"m%d" % i) for i in range(3000))
        writer.write(answer(accept) + burst + frame(2, b"b" * 40000) + frame(1, b"last"))
        await serve_frames(reader, writer)
    elif path == "/no-pong":
        writer.write(answer(accept))
        await serve_frames(reader, writer, answer_pings=False)
    elif path == "/close-no-answer":
        writer.write(answer(accept))
        await reader.read()  # never answers the close frame
        event("eof")
    elif path == "/bad-accept":
        writer.write(answer(accept_of("other key")))
    elif path == "/accept-suffix":
        writer.write(answer(accept + "x"))
    elif path == "/keep-alive-upgrade":
        writer.write(answer(accept, connection="keep-alive, Upgrade"))
    elif path == "/not-found":
        writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    elif path == "/redirect":
        writer.write(f"HTTP/1.1 301 Moved\r\nLocation:  ws://127.0.0.1:{ws_port}/echo\r\n\r\n".encode())
    elif path == "/redirect-loop":
        writer.write(f"HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:{raw_port}/redirect-loop\r\n\r\n".encode())
    elif path == "/redirect-empty":
        writer.write(b"HTTP/1.1 307 Temporary Redirect\r\nLocation: \r\n\r\n")
    elif path == "/reserved-bits":
        writer.write(answer(accept) + bytes([0xC1, 0x00]))
        await serve_frames(reader, writer)
    elif path == "/masked":
        writer.write(answer(accept) + bytes([0x81, 0x81, 1, 2, 3, 4, ord("a") ^ 1]))
        await serve_frames(reader, writer)
    elif path == "/continuation":
        writer.write(answer(accept) + frame(0, b"stray"))
        await serve_frames(reader, writer)
    elif path == "/unknown-opcode":
        writer.write(answer(accept) + bytes([0x83, 0x00]))
        await serve_frames(reader, writer)
    elif path == "/fragmented-ping":
        writer.write(answer(accept) + bytes([0x09, 0x00]))
        await serve_frames(reader, writer)
    elif path == "/long-ping":
        writer.write(answer(accept) + bytes([0x89, 0x7E, 0x00, 0x7E]) + b"p" * 126)
        await serve_frames(reader, writer)
    elif path == "/max-frame":
        writer.write(answer(accept) + frame(2, b"m" * 65535))
        await serve_frames(reader, writer)
    elif path == "/text":
        # A text message of the bytes in hex, in one frame or cut after the
        # byte counts of "cut" (comma-separated) into continuation frames.
        data = bytes.fromhex(query.get("hex", [""])[0])
        cuts = [int(c) for c in query.get("cut", [""])[0].split(",") if c]
        pieces, at = [], 0
        for c in cuts + [len(data)]:
            pieces.append(data[at:c])
            at = c
        out = b"".join(frame(1 if i == 0 else 0, piece, fin=i == len(pieces) - 1) for i, piece in enumerate(pieces))
        writer.write(answer(accept) + out)
        await serve_frames(reader, writer)
    elif path == "/too-long":
        writer.write(answer(accept) + frame(2, b"m" * 65536))
        await serve_frames(reader, writer)
    else:
        writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
    try:
        await writer.drain()
        writer.close()
    except ConnectionError:
        pass


async def run_server(args):
    ports = {}
    ws_server = await websockets.serve(library, "127.0.0.1", 0, max_size=None)
    ports["ws"] = ws_server.sockets[0].getsockname()[1]
    ports["wss"] = 0
    ports["rawtls"] = 0
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
        wss_server = await websockets.serve(library, "127.0.0.1", 0, ssl=tls, max_size=None)
        ports["wss"] = wss_server.sockets[0].getsockname()[1]
    raw_server = await asyncio.start_server(lambda r, w: raw(r, w, ports), "127.0.0.1", 0, limit=1 << 20)
    ports["raw"] = raw_server.sockets[0].getsockname()[1]
    if tls:
        raw_tls = await asyncio.start_server(lambda r, w: raw(r, w, ports), "127.0.0.1", 0, ssl=tls)
        ports["rawtls"] = raw_tls.sockets[0].getsockname()[1]
    print("READY %d %d %d %d" % (ports["ws"], ports["wss"], ports["raw"], ports["rawtls"]), flush=True)
    await asyncio.Future()


async def run_client(url):
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        await ws.send("hello")
        reply = await ws.recv()
        event("reply", "text" if isinstance(reply, str) else "binary", reply)
        data = bytes(i % 251 for i in range(40000))
        await ws.send(data)
        reply = await ws.recv()
        event("reply", "binary" if isinstance(reply, bytes) else "text", len(reply), "same" if reply == data else "differs")
        waiter = await ws.ping(b"client-ping")
        await asyncio.wait_for(waiter, 5)
        event("pong", "ok")
        await ws.close(1000, "client done")
        event("closed", ws.close_code)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client")
    args = parser.parse_args()
    if args.client:
        asyncio.run(asyncio.wait_for(run_client(args.client), 20))
    else:
        asyncio.run(run_server(args))


if __name__ == "__main__":
    main()
