#!/usr/bin/python3
# Headless chromium closing and opening data channels one after the other,
# as the far end of a media test; framed like chromium_peer.py (descriptions
# and the result as 4-byte native-order length-prefixed messages on stdin
# and stdout).
#
#   chromium_reopen_peer.py offer|answer SECONDS ROUNDS
#
# Chromium opens a channel, sends "open I" on it, waits for the echo
# "echo:open I", sends "last I" and closes the channel at once, and waits
# for its "close" event (which needs the other side to reset its stream
# too), ROUNDS times. Offering,
# chromium first opens a channel "keep" that stays open and echoes what
# comes on it (the offer needs one); answering, it echoes on the channel the
# other side opens. Then it writes the note "received enough", waits for
# the test's message (or SECONDS) and writes its result: a JSON object with
# "state", "ids" (the stream id of each round's channel), "closed" (closes
# that completed), "error" (where a round stuck, if one did) and "messages".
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

FLAGS = ["--disable-features=WebRtcHideLocalIpsWithMdns",
         "--enable-logging=stderr", "--vmodule=*/webrtc/*=1"]

PAGE_SCRIPT = r"""
window.R = {messages: []};
function text(data) { return typeof data === "string" ? data : new TextDecoder().decode(data); }
function gathered(pc) {
    return new Promise(function (done) {
        if (pc.iceGatheringState === "complete") return done();
        pc.addEventListener("icegatheringstatechange", function () {
            if (pc.iceGatheringState === "complete") done();
        });
    });
}
function echo(ch) {
    ch.onmessage = function (e) {
        var t = text(e.data);
        R.messages.push(t);
        if (t.indexOf("echo:") !== 0) ch.send("echo:" + t);
    };
}
function within(promise, what) {
    return Promise.race([promise, new Promise(function (_, fail) {
        // Far past a lost packet's retransmissions on a loaded machine.
        setTimeout(function () { fail(new Error("no " + what)); }, 60000);
    })]);
}
function event(ch, name) {
    return new Promise(function (done) { ch.addEventListener(name, done, {once: true}); });
}
window.start = async function (mode) {
    var pc = window.pc = new RTCPeerConnection();
    pc.ondatachannel = function (e) { echo(e.channel); };
    if (mode !== "offer") return "";
    echo(pc.createDataChannel("keep"));
    await pc.setLocalDescription();
    await gathered(pc);
    return pc.localDescription.sdp;
};
window.answerTo = async function (sdp) {
    await pc.setRemoteDescription({type: "offer", sdp: sdp});
    await pc.setLocalDescription();
    await gathered(pc);
    return pc.localDescription.sdp;
};
window.takeAnswer = async function (sdp) {
    await pc.setRemoteDescription({type: "answer", sdp: sdp});
    return true;
};
window.reopen = async function (rounds) {
    var out = {ids: [], closed: 0};
    for (let i = 0; i < rounds; i++) {
        try {
            var ch = pc.createDataChannel("share");
            if (ch.readyState !== "open") await within(event(ch, "open"), "open");
            var echoed = new Promise(function (done) {
                ch.onmessage = function (e) {
                    var t = text(e.data);
                    R.messages.push(t);
                    if (t === "echo:open " + i) done();
                };
            });
            ch.send("open " + i);
            await within(echoed, "echo");
            out.ids.push(ch.id);
            var closed = event(ch, "close");
            // A last message still in flight as the close starts: it is
            // delivered before the stream is reset.
            ch.send("last " + i);
            ch.close();
            await within(closed, "close");
            out.closed++;
        } catch (e) {
            out.error = "round " + i + ": " + e.message;
            break;
        }
    }
    window.reopened = out;
    return true;
};
window.report = function () {
    var out = window.reopened || {ids: [], closed: 0, error: "unfinished"};
    out.state = pc.connectionState;
    out.messages = R.messages;
    return out;
};
true
"""


class DevTools(headless_tab.DevTools):
    async def eval(self, expression, wait=True):
        r = await self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=wait)
        if "exceptionDetails" in r:
            raise RuntimeError("%s: %s" % (expression[:60], json.dumps(r["exceptionDetails"])[:600]))
        return r.get("result", {}).get("value")

    async def call_js(self, function, *args):
        return await self.eval("%s(%s)" % (function, ", ".join(json.dumps(a) for a in args)))


async def main():
    mode, seconds, rounds = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    profile = tempfile.mkdtemp(prefix="ordalis-chromium-")
    page = headless_tab.serve_page(b"<!DOCTYPE html><html><head><title>peer</title></head><body>peer</body></html>")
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
            offer = await dt.call_js("start", mode)
            if mode == "offer":
                write_message(offer)
                await dt.call_js("takeAnswer", read_message())
            else:
                write_message(await dt.call_js("answerTo", read_message()))
            loop = asyncio.get_running_loop()
            deadline = loop.time() + seconds
            # The rounds run in the page; their end is polled.
            await dt.eval("reopen(%d); true" % rounds, wait=False)
            while loop.time() < deadline and not await dt.eval("!!window.reopened"):
                await asyncio.sleep(0.1)
            write_message(RECEIVED_NOTE)
            theirs = loop.run_in_executor(None, read_message)
            while loop.time() < deadline and not theirs.done():
                await asyncio.sleep(0.1)
            result = await dt.call_js("report")
            write_message(json.dumps(result))
            await dt.eval("pc.close(); true")
    except Exception as e:
        print("chromium_reopen_peer: %r" % e, file=sys.stderr, flush=True)
        result["state"] = "error: %s" % e
        write_message(json.dumps(result))
    finally:
        page.shutdown()
        shutil.rmtree(profile, ignore_errors=True)


asyncio.run(main())
