#!/usr/bin/env python3
"""A small plugin of the web server for the tests, written from the plugin
protocol alone: 12-byte big-endian frames (connection id, type, parameter,
data size) with TLV meta data blocks.

    test_plugin.py SOCKET_PATH [WEB_ROOT]
    test_plugin.py SOCKET_PATH WEB_ROOT --certificate PEM_FILE PASSWORD
    test_plugin.py SOCKET_PATH WEB_ROOT --version N   (announces protocol version N)

It registers, below the web root (default /test):
  fixed     GET: a fixed-length text with the entity tag "v1" (304 on a match)
  chunked   GET: three blocks in a chunked answer
  range     GET: 1000 bytes 0..255 repeated, answering byte ranges with 206
  echo      POST/PUT: the request body back, fixed length
  digest    GET with Digest login user "user", password "pass"
  ws        websocket: echoes every message
  page      GET: an HTML page whose script does a websocket echo
  pass      passthrough: answers with the raw request head it received
  dav       PROPFIND (207 with a body), DELETE (204), OPTIONS (Allow, DAV),
            anything else refused with 401
  redirect  GET: a redirect to the (URL-decoded) query, unchecked
and prints "ready" on stdout once every registration was answered.

With --certificate it sends the PEM file (certificate and key) as the
server's new certificate instead: first a piece out of order, which the
server must ignore, then the whole exchange; it prints "sent" when every
piece was confirmed.
"""
import asyncio
import os
import struct
import sys

# Message types.
WSM_REGISTER = 1
WSM_REGISTER_RESULT = 2
WSM_REGISTER_PASSTHROUGH = 3
WSM_WEBSOCKET_LISTEN = 4
WSM_GET_REQUEST = 5
WSM_POST_REQUEST = 6
WSM_PUT_REQUEST = 7
WSM_PASSTHROUGH_REQUEST = 8
WSM_SEND = 9
WSM_SEND_RESULT = 10
WSM_SEND_META_DATA = 11
WSM_RECV = 12
WSM_RECV_RESULT = 13
WSM_SHUTDOWN_COMPLETE = 15
WSM_WEBSOCKET_LISTEN_RESULT = 16
WSM_WEBSOCKET_MESSAGE = 17
WSM_MESSAGE_HANDLER_CLOSED = 18
WSM_PROPFIND_REQUEST = 19
WSM_MKCOL_REQUEST = 22
WSM_DELETE_REQUEST = 23
WSM_OPTIONS_REQUEST = 24
WSM_SET_CERTIFICATE = 28
WSM_SET_PLUGINS_WEB_ROOT = 31
WSM_SET_PLUGINS_WEB_ROOT_RESULT = 34

# Websocket sub-types.
WS_ACCEPT, WS_REJECT, WS_CONNECT_COMPLETE, WS_SEND, WS_SEND_RESULT, WS_RECV, WS_RECV_RESULT, WS_CLOSE, \
    WS_CLOSE_COMPLETE = range(9)
WS_TEXT = 0x8000

# Meta data items.
DDT_REQUEST_PATH = 0
DDT_REGISTERED_PATH = 1
DDT_ETAG = 2
DDT_REQUEST_RANGE = 3
DDT_HEADER_FIELDS = 5
DDT_PATH_TO_REGISTER = 7
DDT_AUTH_USER = 8
DDT_AUTH_PASSWORD = 9
DDT_WEBSOCKET_CLOSE_REASON = 10
DDT_TRANSFER_INFO = 11
DDT_CERTIFICATE_HOST = 12
DDT_CERTIFICATE_PASSWORD = 13
DDT_CERTIFICATE_SIZE = 14
DDT_DATA_SIZE = 17
DDT_CHUNK_ENCODED = 18
DDT_REMOTE_ADDRESS = 21
ENCODE_ORDER = [0, 1, 2, 5, 7, 8, 9, 6, 4, 10, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 11, 3]

TYPE_TEXT = 269
TYPE_BINARY = 257
INT_UNCHANGED = 2
FLAG_SEND_RANGE = 2

FIXED_BODY = b"hello from the fixed path\n"
CHUNKS = [b"first block\n", b"second block, a little longer\n", b"third\n"]
RANGE_BODY = bytes(i % 256 for i in range(1000))
# A page that runs a websocket echo from the browser and shows the outcome.
# Its image comes late, which holds the page's load event (and a headless
# browser's dump of it) until the echo has long been done.
PAGE_BODY = b"""<!DOCTYPE html><html><head><title>echo</title></head><body>waiting<script>
var ws = new WebSocket((location.protocol == "https:" ? "wss://" : "ws://") + location.host + "/test/ws");
ws.onopen = function () { ws.send("browser says hello"); };
ws.onmessage = function (e) { document.body.textContent = "ECHO:" + e.data; ws.close(); };
ws.onerror = function () { document.body.textContent = "ECHO-ERROR"; };
</script><img src="/test/slow" alt=""></body></html>"""
TYPE_HTML = 274


def text(s):
    return s.encode() + b"\0"


def encode_header(items):
    body = b""
    for t in ENCODE_ORDER:
        if t in items:
            data = items[t]
            body += struct.pack(">BH", t, len(data)) + data
    return struct.pack(">I", len(body)) + body if body else b""


def decode_header(data):
    items = {}
    if not data:
        return items
    (length,) = struct.unpack(">I", data[:4])
    pos = 4
    while pos < 4 + length:
        t, n = struct.unpack(">BH", data[pos:pos + 3])
        items[t] = data[pos + 3:pos + 3 + n]
        pos += 3 + n
    return items


def item_text(items, t):
    v = items.get(t)
    return v[:-1].decode() if v else None


class Plugin:
    def __init__(self, reader, writer, root):
        self.reader = reader
        self.writer = writer
        self.root = root
        self.queues = {}
        self.control = asyncio.Queue()
        self.version = 2

    def send(self, cid, mtype, param=0, data=b""):
        self.writer.write(struct.pack(">IHIH", cid, mtype, param, len(data)) + data)

    def ws_send(self, cid, sub, flags=0, data=b""):
        self.send(cid, WSM_WEBSOCKET_MESSAGE, (flags << 16) | sub, data)

    async def next(self, cid):
        # Each request task reads its own queue: a connection's next request
        # comes under the same id and gets a queue of its own.
        return await asyncio.current_task().queue.get()

    async def expect(self, cid, mtype):
        while True:
            m = await self.next(cid)
            if m[0] == mtype:
                return m
            if m[0] == WSM_SHUTDOWN_COMPLETE:
                raise ConnectionError("request ended")

    async def reader_loop(self):
        while True:
            head = await self.reader.readexactly(12)
            cid, mtype, param, size = struct.unpack(">IHIH", head)
            data = await self.reader.readexactly(size) if size else b""
            if cid in (0, 0xFFFFFF00, 0xFFFFFF01):
                await self.control.put((mtype, param, data))
                continue
            if mtype in (WSM_GET_REQUEST, WSM_POST_REQUEST, WSM_PUT_REQUEST, WSM_WEBSOCKET_LISTEN_RESULT,
                         WSM_PASSTHROUGH_REQUEST) or 19 <= mtype <= 27:
                queue = asyncio.Queue()
                self.queues[cid] = queue
                task = asyncio.get_running_loop().create_task(self.request(cid, mtype, param, data))
                task.queue = queue
                continue
            q = self.queues.get(cid)
            if q:
                await q.put((mtype, param, data))

    async def answer(self, cid, body, rtype=TYPE_TEXT, etag=None, chunks=None, extra=None):
        items = {DDT_TRANSFER_INFO: struct.pack(">HH", rtype, 0)}
        if chunks is not None:
            items[DDT_CHUNK_ENCODED] = b""
        else:
            items[DDT_DATA_SIZE] = struct.pack(">Q", len(body))
        if etag:
            items[DDT_ETAG] = text(etag)
        if extra:
            items.update(extra)
        self.send(cid, WSM_SEND_META_DATA, 0, encode_header(items))
        for block in chunks if chunks is not None else [body]:
            for i in range(0, len(block), 65535):
                self.send(cid, WSM_SEND, 0, block[i:i + 65535])
                await self.expect(cid, WSM_SEND_RESULT)
        self.send(cid, WSM_MESSAGE_HANDLER_CLOSED)

    async def read_body(self, cid):
        body = b""
        while True:
            self.send(cid, WSM_RECV, 0)
            _, _, data = await self.expect(cid, WSM_RECV_RESULT)
            if not data:
                return body
            body += data

    async def request(self, cid, mtype, param, data):
        queue = self.queues[cid]
        items = decode_header(data)
        path = item_text(items, DDT_REQUEST_PATH) or "/"
        registered = item_text(items, DDT_REGISTERED_PATH) or ""
        name = registered[len(self.root) + 1:]
        try:
            if mtype == WSM_WEBSOCKET_LISTEN_RESULT:
                await self.websocket(cid)
            elif mtype == WSM_PASSTHROUGH_REQUEST:
                await self.passthrough(cid)
            elif name == "fixed":
                tag = item_text(items, DDT_ETAG)
                if tag == "v1":
                    meta = {DDT_TRANSFER_INFO: struct.pack(">HH", INT_UNCHANGED, 0), DDT_ETAG: text("v1")}
                    self.send(cid, WSM_SEND_META_DATA, 0, encode_header(meta))
                    self.send(cid, WSM_MESSAGE_HANDLER_CLOSED)
                else:
                    await self.answer(cid, FIXED_BODY, etag="v1")
            elif name == "chunked":
                await self.answer(cid, b"", chunks=CHUNKS)
            elif name == "range":
                await self.range(cid, items)
            elif name == "echo":
                body = await self.read_body(cid)
                await self.answer(cid, body, rtype=TYPE_BINARY)
            elif name == "slow":
                await asyncio.sleep(1.5)
                await self.answer(cid, b"")
            elif name == "dav":
                await self.dav(cid, mtype, items)
            elif name == "redirect":
                # Sends the client where the request's query says, as it is.
                where = path.split("?", 1)[1] if "?" in path else "/"
                from urllib.parse import unquote
                meta = {15: text(unquote(where)), DDT_HEADER_FIELDS: b"Access-Control-Allow-Origin\0*\0"}
                self.send(cid, WSM_SEND_META_DATA, 1, encode_header(meta))
            elif name == "page":
                await self.answer(cid, PAGE_BODY, rtype=TYPE_HTML)
            elif name == "digest":
                await self.answer(cid, b"the secret page\n")
            else:
                self.send(cid, WSM_SEND_META_DATA, 16)
            await self.expect(cid, WSM_SHUTDOWN_COMPLETE)
        except ConnectionError:
            pass
        finally:
            if self.queues.get(cid) is queue:
                del self.queues[cid]

    async def passthrough(self, cid):
        # The raw request comes in pieces; the answer is written raw too: it
        # shows the request head as this plugin received it.
        raw = b""
        while b"\r\n\r\n" not in raw:
            self.send(cid, WSM_RECV, 0)
            _, _, data = await self.expect(cid, WSM_RECV_RESULT)
            if not data:
                break
            raw += data
        head = raw.split(b"\r\n\r\n")[0] + b"\r\n\r\n"
        answer = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: text/plain\r\n\r\n" % len(head)
        self.send(cid, WSM_SEND, 0, answer + head)
        await self.expect(cid, WSM_SEND_RESULT)
        self.send(cid, WSM_MESSAGE_HANDLER_CLOSED)

    async def dav(self, cid, mtype, items):
        # Answers of protocol version 2: a status of our own choosing.
        if mtype == WSM_PROPFIND_REQUEST:
            await self.read_body(cid)
            body = b'<?xml version="1.0"?><multistatus xmlns="DAV:"/>'
            meta = {19: struct.pack(">I", 207), 20: text("Multi-Status"),
                    DDT_TRANSFER_INFO: struct.pack(">HH", 288, 0), DDT_DATA_SIZE: struct.pack(">Q", len(body))}
            self.send(cid, WSM_SEND_META_DATA, 0, encode_header(meta))
            self.send(cid, WSM_SEND, 0, body)
            await self.expect(cid, WSM_SEND_RESULT)
        elif mtype == WSM_DELETE_REQUEST:
            meta = {19: struct.pack(">I", 204), 20: text("No Content")}
            self.send(cid, WSM_SEND_META_DATA, 0, encode_header(meta))
        elif mtype == WSM_OPTIONS_REQUEST:
            meta = {DDT_HEADER_FIELDS: b"Allow\0GET, PROPFIND, DELETE, OPTIONS\0DAV\0001\0"}
            self.send(cid, WSM_SEND_META_DATA, 0, encode_header(meta))
        else:
            self.send(cid, WSM_SEND_META_DATA, 21)
            return
        self.send(cid, WSM_MESSAGE_HANDLER_CLOSED)

    async def range(self, cid, items):
        raw = items.get(DDT_REQUEST_RANGE)
        total = len(RANGE_BODY)
        if not raw:
            await self.answer(cid, RANGE_BODY, rtype=TYPE_BINARY)
            return
        kind, first, last = struct.unpack(">BQQ", raw[4:21])
        if kind == 2:
            last = total - 1
        elif kind == 3:
            first, last = total - first, total - 1
        last = min(last, total - 1)
        meta = {DDT_TRANSFER_INFO: struct.pack(">HH", TYPE_BINARY, FLAG_SEND_RANGE),
                DDT_DATA_SIZE: struct.pack(">Q", total),
                DDT_REQUEST_RANGE: struct.pack(">IBQQ", 1, 1, first, last)}
        self.send(cid, WSM_SEND_META_DATA, 0, encode_header(meta))
        self.send(cid, WSM_SEND, 0, RANGE_BODY[first:last + 1])
        await self.expect(cid, WSM_SEND_RESULT)
        self.send(cid, WSM_MESSAGE_HANDLER_CLOSED)

    async def websocket(self, cid):
        self.ws_send(cid, WS_ACCEPT)
        while True:
            m = await self.next(cid)
            if m[0] == WSM_SHUTDOWN_COMPLETE:
                return
            if m[0] == WSM_WEBSOCKET_MESSAGE and m[1] & 0xFFFF == WS_CONNECT_COMPLETE:
                break
        while True:
            self.ws_send(cid, WS_RECV, 0xFFFF)
            while True:
                m = await self.next(cid)
                if m[0] == WSM_SHUTDOWN_COMPLETE:
                    return
                sub = m[1] & 0xFFFF
                if sub in (WS_RECV_RESULT, WS_CLOSE_COMPLETE):
                    break
            if sub == WS_CLOSE_COMPLETE:
                return
            flags = m[1] >> 16
            self.ws_send(cid, WS_SEND, flags & WS_TEXT, m[2])
            while True:
                m = await self.next(cid)
                if m[0] == WSM_SHUTDOWN_COMPLETE or m[1] & 0xFFFF == WS_CLOSE_COMPLETE:
                    return
                if m[1] & 0xFFFF == WS_SEND_RESULT:
                    break

    async def start(self):
        self.send(0xFFFFFF00, WSM_SET_PLUGINS_WEB_ROOT, self.version, self.root.encode() + b"\0")
        regs = [(WSM_REGISTER, "fixed", {}), (WSM_REGISTER, "chunked", {}), (WSM_REGISTER, "range", {}),
                (WSM_REGISTER, "echo", {}), (WSM_REGISTER, "page", {}), (WSM_REGISTER, "slow", {}),
                (WSM_REGISTER, "dav", {}), (WSM_REGISTER, "redirect", {}),
                (WSM_REGISTER, "digest", {DDT_AUTH_USER: text("user"), DDT_AUTH_PASSWORD: text("pass")}),
                (WSM_WEBSOCKET_LISTEN, "ws", {}), (WSM_REGISTER_PASSTHROUGH, "pass", {})]
        for mtype, name, extra in regs:
            items = {DDT_PATH_TO_REGISTER: text(self.root + "/" + name)}
            items.update(extra)
            self.send(0xFFFFFF00, mtype, 0, encode_header(items))
        results = []
        while len(results) < len(regs):
            mtype, param, _ = await self.control.get()
            if mtype == WSM_REGISTER_RESULT:
                results.append(param)
        print("ready" if all(r == 0 for r in results) else "failed %s" % results, flush=True)


    async def send_certificate(self, pem, password):
        cid = 0xFFFFFF01

        async def confirmed():
            while True:
                mtype, _, _ = await self.control.get()
                if mtype == WSM_SEND_RESULT:
                    return

        # A piece before any header: ignored, but still confirmed.
        self.send(cid, WSM_SET_CERTIFICATE, 1, b"not a certificate")
        await confirmed()
        head = {DDT_CERTIFICATE_HOST: text("localhost"), DDT_CERTIFICATE_PASSWORD: text(password),
                DDT_CERTIFICATE_SIZE: struct.pack(">I", len(pem))}
        self.send(cid, WSM_SET_CERTIFICATE, 0, encode_header(head))
        await confirmed()
        for i in range(0, len(pem), 1000):
            self.send(cid, WSM_SET_CERTIFICATE, 1, pem[i:i + 1000])
            await confirmed()
        self.send(cid, WSM_SET_CERTIFICATE, 2)
        print("sent", flush=True)


async def main():
    path = sys.argv[1]
    root = sys.argv[2] if len(sys.argv) > 2 else "/test"
    reader, writer = await asyncio.open_unix_connection(path)
    plugin = Plugin(reader, writer, root)
    if len(sys.argv) > 4 and sys.argv[3] == "--version":
        plugin.version = int(sys.argv[4], 0)
    if len(sys.argv) > 5 and sys.argv[3] == "--certificate":
        loop_task = asyncio.get_running_loop().create_task(plugin.reader_loop())
        with open(sys.argv[4], "rb") as f:
            await plugin.send_certificate(f.read(), sys.argv[5])
        await asyncio.sleep(0.5)
        loop_task.cancel()
        return
    loop_task = asyncio.get_running_loop().create_task(plugin.reader_loop())
    await plugin.start()
    try:
        await loop_task
    except (asyncio.IncompleteReadError, ConnectionError):
        pass


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        os._exit(0)
