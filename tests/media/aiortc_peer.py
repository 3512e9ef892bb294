#!/usr/bin/python3
# The far end of the aiortc interop tests. Descriptions and the result travel
# over stdin and stdout as 4-byte (native order) length-prefixed messages,
# the same framing the test's parties use among themselves.
#
#   aiortc_peer.py offer|answer audio|data|owndata SECONDS [codec]
#   aiortc_peer.py offer count|skipcount SECONDS N
#   aiortc_peer.py offer sizes SECONDS SIZE[,SIZE...] [rtx0|lifeMS]
#   aiortc_peer.py offer|answer reopen SECONDS ROUNDS
#
# answer: reads our offer, answers. offer: sends its offer first (audio, or a
# data channel it creates), then reads our answer. owndata: aiortc opens a
# channel of its own also when it answers, as a WebRTC application may, and
# takes the one we open as well. Audio flows both ways for
# SECONDS; data messages are echoed with a prefix and one is sent first.
# Audio: once aiortc has received and decoded enough and has a round trip
# from our reports it writes the note "received enough", and it stops when
# our side's note has come too, or after SECONDS (a loaded machine only
# makes the call longer). Data likewise, once our greeting and the echo of
# its own have come.
# count: aiortc's channel (reliable and ordered, its default) carries N
# numbered messages each way; it stops when the test writes a message or
# after SECONDS. skipcount: the same on a channel that is unordered and
# never retransmits, as application sharing opens its own. sizes: on its
# default channel aiortc sends one message of each size ("s<size>:" and
# then "x" up to the size), all at once; it stops like count. With rtx0 the
# channel is partially reliable, never retransmitted (maxRetransmits 0);
# with lifeMS unordered, its messages given up MS milliseconds after they
# were sent (maxPacketLifeTime). reopen: aiortc
# opens a channel, sends "open I" on it, waits for our "echo:open I", closes
# the channel and waits until it is closed (our side reset its stream too),
# ROUNDS times one after the other; "ids" lists the stream of each, "closed"
# counts the closes that completed and "error" says where a round stuck; the
# note goes once the rounds are over. The result is a JSON object.
import asyncio
import json
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack

from peer_messages import read_message, write_message


RECEIVED_NOTE = "received enough"


async def consume(track, result):
    try:
        while True:
            await track.recv()
            result["framesReceived"] += 1
    except Exception:
        pass


async def audio_enough(pc, result):
    packets, rtt = 0, None
    for s in (await pc.getStats()).values():
        if s.type == "inbound-rtp":
            packets = s.packetsReceived
        if s.type == "remote-inbound-rtp":
            rtt = s.roundTripTime
    return packets >= 250 and result["framesReceived"] >= 150 and rtt is not None and rtt > 0


async def data_enough(pc, result):
    return "hello from ordalis" in result["messages"] and "echo:hello from aiortc" in result["messages"]


async def until_enough(pc, result, seconds, enough):
    loop = asyncio.get_running_loop()
    theirs = loop.run_in_executor(None, read_message)
    deadline = loop.time() + seconds
    told = False
    while loop.time() < deadline:
        if not told and await enough(pc, result):
            write_message(RECEIVED_NOTE)
            told = True
        if told and theirs.done():
            return
        await asyncio.sleep(0.1)


ROUND_SECONDS = 20


async def reopen(pc, result, rounds):
    result.update({"ids": [], "closed": 0})
    try:
        for i in range(rounds):
            channel = pc.createDataChannel("share")
            opened, echoed, closed = asyncio.Event(), asyncio.Event(), asyncio.Event()
            channel.on("open", opened.set)
            channel.on("close", closed.set)

            def on_message(message, i=i, echoed=echoed):
                text = message if isinstance(message, str) else message.decode()
                result["messages"].append(text)
                if text == "echo:open %d" % i:
                    echoed.set()

            channel.on("message", on_message)
            where = "open"
            if channel.readyState != "open":
                await asyncio.wait_for(opened.wait(), ROUND_SECONDS)
            where = "echo"
            channel.send("open %d" % i)
            await asyncio.wait_for(echoed.wait(), ROUND_SECONDS)
            result["ids"].append(channel.id)
            where = "close"
            channel.close()
            await asyncio.wait_for(closed.wait(), ROUND_SECONDS)
            # Closed on aiortc's side once our reset arrived.
            result["closed"] += 1
    except asyncio.TimeoutError:
        result["error"] = "round %d: no %s" % (i, where)
    except Exception as e:
        result["error"] = "round %d: %r" % (i, e)
    result["done"] = True


async def reopen_done(pc, result):
    return result.get("done", False)


async def main():
    mode, kind, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    codec = sys.argv[4] if len(sys.argv) > 4 else "PCMU"
    result = {"framesReceived": 0, "messages": [], "state": ""}
    pc = RTCPeerConnection()
    tasks = []

    @pc.on("track")
    def on_track(track):
        tasks.append(asyncio.ensure_future(consume(track, result)))

    def attach_count(channel, n):
        @channel.on("message")
        def on_message(message):
            result["messages"].append(message if isinstance(message, str) else message.decode())

        def send_all():
            for i in range(n):
                channel.send("a%d" % i)

        channel.on("open", send_all)
        if channel.readyState == "open":
            send_all()

    def attach_sizes(channel, sizes):
        def send_all():
            for n in sizes:
                head = "s%d:" % n
                channel.send((head + "x" * (n - len(head))).encode())

        channel.on("open", send_all)
        if channel.readyState == "open":
            send_all()

    def attach(channel):
        @channel.on("message")
        def on_message(message):
            text = message if isinstance(message, str) else message.decode()
            result["messages"].append(text)
            if not text.startswith("echo:"):
                channel.send("echo:" + text)

        @channel.on("open")
        def on_open():
            channel.send("hello from aiortc")

        if channel.readyState == "open":
            channel.send("hello from aiortc")

    @pc.on("datachannel")
    def on_datachannel(channel):
        attach(channel)

    if kind == "audio":
        transceiver = pc.addTransceiver(AudioStreamTrack(), direction="sendrecv")
        from aiortc.rtcrtpsender import RTCRtpSender
        wanted = [c for c in RTCRtpSender.getCapabilities("audio").codecs if c.name.lower() == codec.lower()]
        transceiver.setCodecPreferences(wanted)
    if mode == "offer":
        if kind in ("data", "owndata"):
            attach(pc.createDataChannel("share"))
        if kind == "reopen":
            # The offer needs a channel: one that stays open beside the others.
            attach(pc.createDataChannel("keep"))
        if kind == "count":
            attach_count(pc.createDataChannel("share"), int(sys.argv[4]))
        if kind == "sizes":
            options = {}
            if len(sys.argv) > 5 and sys.argv[5] == "rtx0":
                options = {"maxRetransmits": 0}
            elif len(sys.argv) > 5:
                options = {"maxPacketLifeTime": int(sys.argv[5][4:]), "ordered": False}
            attach_sizes(pc.createDataChannel("share", **options), [int(n) for n in sys.argv[4].split(",")])
        if kind == "skipcount":
            attach_count(pc.createDataChannel("share", ordered=False, maxRetransmits=0), int(sys.argv[4]))
        await pc.setLocalDescription(await pc.createOffer())
        write_message(pc.localDescription.sdp)
        answer = read_message()
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    else:
        offer = read_message()
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        if kind == "owndata":
            attach(pc.createDataChannel("share"))
        await pc.setLocalDescription(await pc.createAnswer())
        write_message(pc.localDescription.sdp)

    if kind == "reopen":
        tasks.append(asyncio.ensure_future(reopen(pc, result, int(sys.argv[4]))))
        await until_enough(pc, result, seconds, reopen_done)
    elif kind in ("count", "skipcount", "sizes"):
        try:
            await asyncio.wait_for(asyncio.get_running_loop().run_in_executor(None, read_message), seconds)
        except asyncio.TimeoutError:
            pass
    elif kind == "audio":
        await until_enough(pc, result, seconds, audio_enough)
    elif kind in ("data", "owndata"):
        await until_enough(pc, result, seconds, data_enough)
    else:
        await asyncio.sleep(seconds)
    result["state"] = pc.connectionState
    stats = await pc.getStats()
    for s in stats.values():
        if s.type == "inbound-rtp":
            result["packetsReceived"] = s.packetsReceived
        if s.type == "remote-inbound-rtp":
            result["roundTripTime"] = s.roundTripTime
        if s.type == "transport":
            result["dtlsState"] = getattr(s, "dtlsState", "")
    write_message(json.dumps(result))
    for t in tasks:
        t.cancel()
    await pc.close()


asyncio.run(main())
