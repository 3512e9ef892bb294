#!/usr/bin/python3
# Headless chromium's own peer connection as the far end of the media tests,
# driven over its DevTools protocol (python3-websockets). It speaks what
# aiortc_peer.py speaks, so a test can take either: descriptions and the
# result travel over stdin and stdout as 4-byte (native order)
# length-prefixed messages.
#
#   chromium_peer.py offer|answer audio|data|owndata|dataclose SECONDS [codec]
#   chromium_peer.py offer|answer count|skipcount SECONDS N [SIZE]
#
# audio: the fake capture device (a beep) goes out, ours is received; the
# note "received enough" is written once chromium has received 250 packets
# and has a round trip from our reports. data: chromium greets with "hello
# from chromium" on the channel (again every half second until its echo
# came) and echoes every message with the prefix "echo:"; owndata: it
# opens a channel of its own also when it answers; dataclose: as data,
# and once both greetings and echoes arrived chromium closes its peer
# connection (which ends the association with an ABORT) before it writes
# the note.
# count: chromium's channel (reliable and ordered, opened by chromium also
# when it answers) carries N numbered messages "a0".."aN-1" each way, each
# padded with ":" and "x" to SIZE bytes when SIZE is given; skipcount: the
# same on a channel that is unordered and never retransmits. A channel the
# other side opens only adds what arrives on it to the messages. It stops
# when the test's note (or any message, for count) has come and, for
# count, N messages have arrived or a few seconds more have passed; or
# after SECONDS. The result is a JSON
# object ("state", "dtlsState", "packetsReceived", "roundTripTime",
# "messages").
#
# Chromium's own log (--vmodule=*/webrtc/*=1: ICE checks, DTLS, SCTP) goes to
# this script's stderr, which the test keeps in a file and shows when a row
# fails.
import asyncio
import json
import os
import shutil
import sys
import tempfile

from peer_messages import read_message, write_message

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client"))
import headless_tab  # noqa: E402

STEP_TIMEOUT = 60
RECEIVED_NOTE = "received enough"

FLAGS = ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
         # Host candidates as addresses, not as mDNS names we cannot resolve.
         "--disable-features=WebRtcHideLocalIpsWithMdns",
         "--enable-logging=stderr", "--vmodule=*/webrtc/*=1"]

PAGE_SCRIPT = r"""
window.R = {messages: []};
window.gathered = function (pc) {
    return new Promise(function (done) {
        if (pc.iceGatheringState === "complete") return done();
        pc.addEventListener("icegatheringstatechange", function () {
            if (pc.iceGatheringState === "complete") done();
        });
    });
};
function text(data) { return typeof data === "string" ? data : new TextDecoder().decode(data); }
// The greeting goes again every GREET_AGAIN_MS until its echo comes back:
// chromium at times refuses the page's first send on a channel the other
// side opened, although the page saw it open, a moment before its own
// acknowledgement of the OPEN leaves ("Send failed INVALID_STATE" in its
// log), and the other side speaks only once it heard from us. What a send
// threw goes in the report.
var GREET_AGAIN_MS = 500;
window.attach = function (ch) {
    var answered = false;
    R.greetings = 0;
    ch.onmessage = function (e) {
        var t = text(e.data);
        R.messages.push(t);
        if (t === "echo:hello from chromium") answered = true;
        if (t.indexOf("echo:") !== 0) ch.send("echo:" + t);
    };
    var hello = function () {
        if (answered || ch.readyState !== "open") return;
        R.greetings++;
        setTimeout(hello, GREET_AGAIN_MS);
        try {
            ch.send("hello from chromium");
        } catch (e) {
            R.sendErrors = (R.sendErrors || []).concat(String(e));
        }
    };
    if (ch.readyState === "open") hello(); else ch.onopen = hello;
};
function numbered(i, size) {
    var m = "a" + i;
    if (!size) return m;
    m += ":";
    return m + "x".repeat(Math.max(0, size - m.length));
}
window.attachCount = function (ch, n, size) {
    ch.onmessage = function (e) { R.messages.push(text(e.data)); };
    var all = function () { for (var i = 0; i < n; i++) ch.send(numbered(i, size)); };
    if (ch.readyState === "open") all(); else ch.onopen = all;
};
window.counting = function (kind) { return kind === "count" || kind === "skipcount"; };
window.countChannel = function (kind) {
    return kind === "count" ? pc.createDataChannel("share")
                            : pc.createDataChannel("share", {ordered: false, maxRetransmits: 0});
};
window.start = async function (mode, kind, codec, n, size) {
    var pc = window.pc = new RTCPeerConnection();
    pc.ondatachannel = function (e) {
        if (counting(kind)) e.channel.onmessage = function (m) { R.messages.push(text(m.data)); };
        else attach(e.channel);
    };
    if (kind === "audio") {
        window.stream = await navigator.mediaDevices.getUserMedia({audio: true});
        window.wanted = RTCRtpReceiver.getCapabilities("audio").codecs.filter(function (c) {
            return c.mimeType.toLowerCase() === "audio/" + codec.toLowerCase();
        });
    }
    if (mode !== "offer") return "";
    if (kind === "audio") {
        var t = pc.addTransceiver(stream.getAudioTracks()[0], {direction: "sendrecv", streams: [stream]});
        t.setCodecPreferences(wanted);
    }
    if (kind === "data" || kind === "owndata" || kind === "dataclose") attach(pc.createDataChannel("share"));
    if (counting(kind)) attachCount(countChannel(kind), n, size);
    await pc.setLocalDescription();
    await gathered(pc);
    return pc.localDescription.sdp;
};
window.answerTo = async function (sdp, kind, n, size) {
    await pc.setRemoteDescription({type: "offer", sdp: sdp});
    if (kind === "audio") {
        // The offer made its own transceiver: our capture goes out on it.
        var t = pc.getTransceivers()[0];
        await t.sender.replaceTrack(stream.getAudioTracks()[0]);
        t.sender.setStreams(stream);
        t.direction = "sendrecv";
        t.setCodecPreferences(wanted);
    }
    if (kind === "owndata") attach(pc.createDataChannel("share"));
    if (counting(kind)) attachCount(countChannel(kind), n, size);
    await pc.setLocalDescription();
    await gathered(pc);
    return pc.localDescription.sdp;
};
window.takeAnswer = async function (sdp) {
    await pc.setRemoteDescription({type: "answer", sdp: sdp});
    return true;
};
window.report = async function () {
    var out = {state: pc.connectionState, messages: R.messages};
    if ("greetings" in R) out.greetings = R.greetings;
    if (R.sendErrors) out.sendErrors = R.sendErrors;
    if (pc.connectionState === "closed") return out;
    (await pc.getStats()).forEach(function (s) {
        if (s.type === "inbound-rtp" && s.kind === "audio") {
            out.packetsReceived = s.packetsReceived;
            out.packetsLost = s.packetsLost;
        }
        if (s.type === "remote-inbound-rtp") out.roundTripTime = s.roundTripTime;
        if (s.type === "transport") out.dtlsState = s.dtlsState;
    });
    return out;
};
true
"""


class DevTools(headless_tab.DevTools):
    async def eval(self, expression):
        r = await self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError("%s: %s" % (expression[:60], json.dumps(r["exceptionDetails"])[:600]))
        return r.get("result", {}).get("value")

    async def call_js(self, function, *args):
        return await self.eval("%s(%s)" % (function, ", ".join(json.dumps(a) for a in args)))


# A page of our own on loopback: a secure context, where capture is allowed.
def serve_page():
    return headless_tab.serve_page(
        b"<!DOCTYPE html><html><head><title>peer</title></head><body>peer</body></html>")


# Once the test is done, what is still on its way to the page gets this long.
SETTLE_SECONDS = 5


async def until_enough(dt, kind, seconds, count):
    loop = asyncio.get_running_loop()
    theirs = loop.run_in_executor(None, read_message)
    deadline = loop.time() + seconds
    told = False
    while loop.time() < deadline:
        if kind in ("count", "skipcount"):
            if theirs.done():
                settled = loop.time() + SETTLE_SECONDS
                while (kind == "count" and loop.time() < min(settled, deadline) and
                       await dt.eval("R.messages.length") < count):
                    await asyncio.sleep(0.1)
                return
        elif not told:
            r = await dt.call_js("report")
            if kind == "audio":
                enough = r.get("packetsReceived", 0) >= 250 and (r.get("roundTripTime") or 0) > 0
            else:
                enough = "hello from ordalis" in r["messages"] and "echo:hello from chromium" in r["messages"]
            if enough:
                if kind == "dataclose":
                    await dt.eval("pc.close(); true")
                write_message(RECEIVED_NOTE)
                told = True
        if told and theirs.done():
            return
        await asyncio.sleep(0.1)


async def main():
    mode, kind, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    codec = sys.argv[4] if len(sys.argv) > 4 and kind == "audio" else "PCMU"
    count = int(sys.argv[4]) if len(sys.argv) > 4 and kind in ("count", "skipcount") else 0
    size = int(sys.argv[5]) if len(sys.argv) > 5 and kind in ("count", "skipcount") else 0
    profile = tempfile.mkdtemp(prefix="ordalis-chromium-")
    page = serve_page()
    result = {"state": "", "messages": []}
    try:
        async with headless_tab.tab(profile, FLAGS, stderr=None, timeout=STEP_TIMEOUT, devtools=DevTools) as dt:
            if dt is None:
                result["state"] = "no DevTools"
                write_message(json.dumps(result))
                return
            await dt.call("Page.enable")
            await dt.call("Page.navigate", url="http://127.0.0.1:%d/" % page.server_address[1])
            for _ in range(STEP_TIMEOUT * 10):
                try:
                    if await dt.eval("document.title === 'peer' && document.readyState === 'complete'"):
                        break
                except RuntimeError:
                    pass
                await asyncio.sleep(0.1)
            await dt.eval(PAGE_SCRIPT)
            offer = await dt.call_js("start", mode, kind, codec, count, size)
            if mode == "offer":
                write_message(offer)
                await dt.call_js("takeAnswer", read_message())
            else:
                write_message(await dt.call_js("answerTo", read_message(), kind, count, size))
            await until_enough(dt, kind, seconds, count)
            result = await dt.call_js("report")
            write_message(json.dumps(result))
            await dt.eval("pc.close(); true")
    except Exception as e:
        print("chromium_peer: %r" % e, file=sys.stderr, flush=True)
        result["state"] = "error: %s" % e
        write_message(json.dumps(result))
    finally:
        page.shutdown()
        shutil.rmtree(profile, ignore_errors=True)


asyncio.run(main())
