#!/usr/bin/python3
# aiortc as a whole WebRTC peer: one RTCPeerConnection with audio, video and
# a data channel, wired as aiortc wires them itself (its own ICE, DTLS and
# SCTP per media section, its own habits in offers and answers).
#
#   aiortc_whole_peer.py offer|answer SECONDS [repeat]
#
# Descriptions, notes and the JSON result travel over stdin and stdout as
# 4-byte (native order) length-prefixed messages. offer: aiortc offers and
# opens the data channel; answer: it answers our offer and takes the channel
# we open. Audio (PCMU) and video (VP8) go both ways; on the channel each
# side greets once (with repeat: again every half second until the echo is
# back, for a channel under loss that does not retransmit) and echoes what
# it gets. Once aiortc has enough of all
# three it writes the note "received enough"; it stops when our note has
# come too, or after SECONDS.
import asyncio
import json
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack
from aiortc.rtcrtpsender import RTCRtpSender

from peer_messages import read_message, write_message

RECEIVED_NOTE = "received enough"
ENOUGH_AUDIO = 100
ENOUGH_VIDEO = 30


async def packets_by_kind(pc):
    got = {"audio": 0, "video": 0}
    for t in pc.getTransceivers():
        if t.receiver and t.kind in got:
            for s in (await t.receiver.getStats()).values():
                if s.type == "inbound-rtp":
                    got[t.kind] = s.packetsReceived
    return got


async def main():
    mode, seconds = sys.argv[1], float(sys.argv[2])
    repeat = len(sys.argv) > 3 and sys.argv[3] == "repeat"
    result = {"messages": [], "audioPackets": 0, "videoPackets": 0}
    pc = RTCPeerConnection()
    tasks = []

    async def consume(track):
        try:
            while True:
                await track.recv()
        except Exception:
            pass

    @pc.on("track")
    def on_track(track):
        tasks.append(asyncio.ensure_future(consume(track)))

    def attach(channel):
        @channel.on("message")
        def on_message(message):
            text = message if isinstance(message, str) else message.decode()
            result["messages"].append(text)
            if not text.startswith("echo:"):
                channel.send("echo:" + text)

        async def greet():
            while "echo:hello from aiortc" not in result["messages"] and channel.readyState == "open":
                channel.send("hello from aiortc")
                if not repeat:
                    return
                await asyncio.sleep(0.5)

        channel.on("open", lambda: tasks.append(asyncio.ensure_future(greet())))
        if channel.readyState == "open":
            tasks.append(asyncio.ensure_future(greet()))

    @pc.on("datachannel")
    def on_datachannel(channel):
        attach(channel)

    def add_tracks():
        for kind, track, codec in (("audio", AudioStreamTrack(), "PCMU"), ("video", VideoStreamTrack(), "VP8")):
            t = pc.addTransceiver(track, direction="sendrecv")
            caps = RTCRtpSender.getCapabilities(kind).codecs
            t.setCodecPreferences([c for c in caps if c.name == codec])

    if mode == "offer":
        add_tracks()
        attach(pc.createDataChannel("share"))
        await pc.setLocalDescription(await pc.createOffer())
        write_message(pc.localDescription.sdp)
        answer = read_message()
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    else:
        offer = read_message()
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        # As aiortc's own examples answer: a track added per offered kind.
        pc.addTrack(AudioStreamTrack())
        pc.addTrack(VideoStreamTrack())
        await pc.setLocalDescription(await pc.createAnswer())
        write_message(pc.localDescription.sdp)

    loop = asyncio.get_running_loop()
    theirs = loop.run_in_executor(None, read_message)
    deadline = loop.time() + seconds
    told = False
    while loop.time() < deadline:
        got = await packets_by_kind(pc)
        data = "hello from ordalis" in result["messages"] and "echo:hello from aiortc" in result["messages"]
        if not told and got["audio"] >= ENOUGH_AUDIO and got["video"] >= ENOUGH_VIDEO and data:
            write_message(RECEIVED_NOTE)
            told = True
        if told and theirs.done():
            break
        await asyncio.sleep(0.1)
    got = await packets_by_kind(pc)
    result["audioPackets"] = got["audio"]
    result["videoPackets"] = got["video"]
    result["state"] = pc.connectionState
    write_message(json.dumps(result))
    for t in tasks:
        t.cancel()
    await pc.close()


asyncio.run(main())
