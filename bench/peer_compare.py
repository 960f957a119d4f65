"""Receiving voice side by side with aiortc: process CPU per received 20 ms
voice frame decoded to PCM in Python, one talker to one listener over
loopback, measured in the listener's process only (talker, listener and, for
ours, the reference server each run in a process of their own).

aiortc cannot join our rooms (another protocol), so the comparison is like
for like rather than through one server:

- ours: talker room -> reference server -> listener room; the listener takes
  each datagram with `async for` over datagrams(), pushes it into a
  VornDecoder and pops 20 ms of 48 kHz stereo float32 PCM (pop_into);
- aiortc: two RTCPeerConnections peer to peer over loopback (no STUN or TURN
  server), an audio track from the talker; the listener pulls each frame
  with `track.recv()` and turns it into 48 kHz stereo float32 PCM.

Both talkers send the same speech-like signal, encoded every 20 ms in real
time. aiortc's encoder sends stereo Opus at 96 kbit/s (it has no setting), so
ours is measured at that bitrate too, and at our default voice bitrate
(32 kbit/s mono); our decoder at complexity 0 (plain decoding, as aiortc's)
and at its default.

    pip install -r bench/requirements.txt
    PYTHONPATH=build/test/python python3 bench/peer_compare.py
"""
from __future__ import annotations

import argparse
import asyncio
import fractions
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from soak import speech_like  # noqa: E402  (beside this script)

FRAME = 960  # 20 ms at 48000 Hz
WARM_UP = 50  # frames received before the measurement starts
FRAMES = 500  # frames measured (10 s)
WAIT = 60.0


def frames_of(signal: np.ndarray, index: int) -> np.ndarray:
    start = (index * FRAME) % (signal.size - FRAME)
    return signal[start:start + FRAME]


class Meter:
    """Process CPU over FRAMES frames, after WARM_UP frames."""

    def __init__(self) -> None:
        self.count = 0
        self.cpu = 0.0
        self.wall = 0.0
        self.done = asyncio.Event()

    def frame(self) -> None:
        self.count += 1
        if self.count == WARM_UP:
            self.cpu, self.wall = time.process_time(), time.perf_counter()
        elif self.count == WARM_UP + FRAMES:
            self.cpu = time.process_time() - self.cpu
            self.wall = time.perf_counter() - self.wall
            self.done.set()

    def result(self, **extra: Any) -> dict[str, Any]:
        return {"cpu_us_per_frame": self.cpu / FRAMES * 1e6, "seconds": self.wall, **extra}


async def paced(send_frame: Any, stop: asyncio.Future[None]) -> None:
    """Calls send_frame(i) every 20 ms until `stop` is done."""
    started = time.perf_counter()
    i = 0
    while not stop.done():
        send_frame(i)
        i += 1
        await asyncio.sleep(max(0.0, started + i * 0.02 - time.perf_counter()))


async def stdin_closed() -> None:
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


def say(item: dict[str, Any]) -> None:
    print(json.dumps(item), flush=True)


def hear() -> dict[str, Any]:
    return dict(json.loads(sys.stdin.readline()))


# ---- ours: rooms through the reference server --------------------------------------------

async def ours_talker(bitrate: int) -> None:
    import vorn_voice as vv

    setup = hear()
    config = vv.VornAudioEncoderConfig.voice_mono(48000)
    config.bitrate_bps = bitrate
    encoder = vv.VornEncoder(config)
    signal = speech_like(10, 1)
    async with vv.VornConnectionPool() as pool:
        room = pool.join_room(setup["gateway"], token=setup["token"])
        await asyncio.wait_for(room.joined(), WAIT)

        def send(i: int) -> None:
            encoder.push(frames_of(signal, i))
            while (popped := encoder.pop()) is not None:
                room.send_datagram(popped[0])

        stop = asyncio.ensure_future(stdin_closed())
        await paced(send, stop)


async def ours_listener(complexity: int | None) -> None:
    import vorn_voice as vv

    setup = hear()
    config = vv.VornAudioDecoderConfig(48000, True)
    if complexity is not None:
        config.complexity = complexity
    decoder = vv.VornDecoder(config)
    pcm = np.zeros(2 * FRAME, dtype=np.float32)
    meter = Meter()
    async with vv.VornConnectionPool() as pool:
        room = pool.join_room(setup["gateway"], token=setup["token"])
        await asyncio.wait_for(room.joined(), WAIT)
        say({"ready": True})

        async def listen() -> None:
            async for datagram in room.datagrams():
                decoder.push(datagram.data)
                decoder.pop_into(pcm)
                meter.frame()
                if meter.done.is_set():
                    return

        await asyncio.wait_for(listen(), WAIT)
        say(meter.result(complexity=config.complexity))


def run_ours(bitrate: int, complexity: int | None) -> dict[str, Any]:
    from reference_server import start_room_server

    with start_room_server() as server:
        listener = spawn("ours-listener", str(-1 if complexity is None else complexity))
        talker = spawn("ours-talker", str(bitrate))
        try:
            tell(listener, {"gateway": server.gateway, "token": server.token("compare", "listener")})
            read_line(listener)  # ready
            tell(talker, {"gateway": server.gateway, "token": server.token("compare", "talker")})
            return read_line(listener)
        finally:
            end(talker, listener)


# ---- aiortc: two peer connections over loopback ------------------------------------------

async def aiortc_talker() -> None:
    from aiortc import MediaStreamTrack, RTCConfiguration, RTCPeerConnection, RTCSessionDescription
    from av import AudioFrame

    signal = (speech_like(10, 1) * 32767).astype(np.int16)

    class SpeechTrack(MediaStreamTrack):
        kind = "audio"

        def __init__(self) -> None:
            super().__init__()
            self.index = 0
            self.started = 0.0

        async def recv(self) -> AudioFrame:
            if self.index == 0:
                self.started = time.perf_counter()
            await asyncio.sleep(max(0.0, self.started + self.index * 0.02 - time.perf_counter()))
            frame = AudioFrame.from_ndarray(frames_of(signal, self.index).reshape(1, -1), format="s16", layout="mono")
            frame.sample_rate = 48000
            frame.pts = self.index * FRAME
            frame.time_base = fractions.Fraction(1, 48000)
            self.index += 1
            return frame

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTrack(SpeechTrack())
    await pc.setLocalDescription(await pc.createOffer())
    say({"sdp": pc.localDescription.sdp, "type": pc.localDescription.type})
    answer = await asyncio.get_running_loop().run_in_executor(None, hear)
    await pc.setRemoteDescription(RTCSessionDescription(**answer))
    await stdin_closed()
    await pc.close()


async def aiortc_listener() -> None:
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
    from aiortc.mediastreams import MediaStreamTrack
    from av import AudioFrame

    meter = Meter()
    received: asyncio.Future[MediaStreamTrack] = asyncio.get_running_loop().create_future()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

    @pc.on("track")
    def on_track(track: MediaStreamTrack) -> None:
        if not received.done():
            received.set_result(track)

    offer = await asyncio.get_running_loop().run_in_executor(None, hear)
    await pc.setRemoteDescription(RTCSessionDescription(**offer))
    await pc.setLocalDescription(await pc.createAnswer())
    say({"sdp": pc.localDescription.sdp, "type": pc.localDescription.type})
    track = await asyncio.wait_for(received, WAIT)

    async def listen() -> None:
        while not meter.done.is_set():
            frame = await track.recv()
            assert isinstance(frame, AudioFrame)
            pcm = frame.to_ndarray().astype(np.float32) * (1 / 32768)  # interleaved stereo s16
            assert pcm.size == 2 * FRAME
            meter.frame()

    await asyncio.wait_for(listen(), WAIT)
    say(meter.result())
    await pc.close()


def run_aiortc() -> dict[str, Any]:
    listener = spawn("aiortc-listener")
    talker = spawn("aiortc-talker")
    try:
        tell(listener, read_line(talker))  # offer
        tell(talker, read_line(listener))  # answer
        return read_line(listener)
    finally:
        end(talker, listener)


# ---- processes -------------------------------------------------------------------------

def spawn(*role: str) -> subprocess.Popen[str]:
    return subprocess.Popen([sys.executable, __file__, "--role", *role],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def tell(process: subprocess.Popen[str], item: dict[str, Any]) -> None:
    assert process.stdin is not None
    process.stdin.write(json.dumps(item) + "\n")
    process.stdin.flush()


def read_line(process: subprocess.Popen[str]) -> dict[str, Any]:
    assert process.stdout is not None
    line = process.stdout.readline()
    if not line:
        raise RuntimeError(f"helper process {process.pid} ended without an answer")
    return dict(json.loads(line))


def end(*processes: subprocess.Popen[str]) -> None:
    for process in processes:
        if process.stdin is not None:
            process.stdin.close()
    for process in processes:
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def role(name: str, argument: str | None) -> None:
    if name == "ours-talker":
        asyncio.run(ours_talker(int(argument or 0)))
    elif name == "ours-listener":
        complexity = int(argument or -1)
        asyncio.run(ours_listener(None if complexity < 0 else complexity))
    elif name == "aiortc-talker":
        asyncio.run(aiortc_talker())
    elif name == "aiortc-listener":
        asyncio.run(aiortc_listener())


def main(repeat: int) -> None:
    import aiortc

    import vorn_voice as vv

    default_complexity = vv.VornAudioDecoderConfig().complexity
    rows = [
        ("ours, complexity 0, 96 kbit/s", lambda: run_ours(96000, 0)),
        (f"ours, complexity {default_complexity} (default), 96 kbit/s", lambda: run_ours(96000, None)),
        (f"aiortc {aiortc.__version__}, 96 kbit/s stereo", run_aiortc),
        ("ours, complexity 0, 32 kbit/s (our default)", lambda: run_ours(32000, 0)),
        (f"ours, complexity {default_complexity} (default), 32 kbit/s (our default)", lambda: run_ours(32000, None)),
    ]
    # every row once per round, so that all see the same load
    cpu: dict[str, list[float]] = {name: [] for name, _ in rows}
    for _ in range(repeat):
        for name, run in rows:
            cpu[name].append(run()["cpu_us_per_frame"])
    median = {name: statistics.median(values) for name, values in cpu.items()}
    theirs = median[rows[2][0]]
    print(f"load average {os.getloadavg()[0]:.2f}; listener's process CPU per received 20 ms frame decoded to "
          f"48 kHz stereo float32 PCM ({FRAMES} frames after {WARM_UP}, median of {repeat} runs)")
    print("| listener | CPU per frame | × aiortc's |")
    print("|---|---:|---:|")
    for name, _ in rows:
        print(f"| {name} | {median[name]:.0f} µs | {median[name] / theirs:.2f} |")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--role", nargs="+", help=argparse.SUPPRESS)
    parser.add_argument("--repeat", type=int, default=3, help="runs of each row (default 3)")
    arguments = parser.parse_args()
    if arguments.role:
        role(arguments.role[0], arguments.role[1] if len(arguments.role) > 1 else None)
    else:
        main(arguments.repeat)
