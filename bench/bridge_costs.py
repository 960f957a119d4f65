"""What the hand-off of received voice into asyncio costs, measured in one run:

- ours: process CPU (every thread of this process: the sending room, QUIC
  both ways, the pool thread, the bridge, the loop; the reference server runs
  in its own process) per voice datagram sent by one room and received by
  another of the same pool through the reference server, consumed with
  `async for` over datagrams(); (a) one at a time, the reader waiting for
  each before the next is sent, (b) in bursts of 20;
- bare: the same modes through a pair of asyncio UDP endpoints on loopback
  in this process, the receiving protocol handing each datagram to the
  awaiting reader through an asyncio.Queue; and the ratio ours / bare;
- native floor: the same two rooms and server with a C++ consumer (the
  room's downstream callback) in place of Python's, from
  build/test/bench/room_bench (BM_RoomVoiceFloor*) run as a subprocess;
- hand-off latency: no receipt time is reachable from Python, so it is the
  time from send_datagram to the reader's coroutine one at a time, minus the
  native floor's time from send_datagram to the C++ callback (median and
  99th percentile each; the server's relay is in both).

    PYTHONPATH=build/test/python python3 bench/bridge_costs.py [--native PATH]
"""
from __future__ import annotations

import argparse
import asyncio
import itertools
import json
import os
import socket
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from reference_server import start_room_server  # noqa: E402
from python_rooms import voice_datagram  # noqa: E402  (beside this script)

import vorn_voice as vv  # noqa: E402

ONE_BY_ONE = 2000
BURSTS = 200
BURST = 20
WARM_UP = 50
WAIT = 0.2  # for an item that may have been lost
ROOMS = itertools.count()  # a new room for each run


@dataclass
class Figures:
    cpu_us: float  # process CPU per datagram received
    received: int
    sent: int
    latency_us: list[float] = field(default_factory=list)  # send to reader, one at a time

    def percentile(self, q: float) -> float:
        ordered = sorted(self.latency_us)
        return ordered[min(len(ordered) - 1, int(len(ordered) * q))] if ordered else float("nan")


class Reader:
    """Counts what a consumer coroutine took and wakes the sender once it took
    what the sender waits for. The harness costs the same on both paths: one
    future per round; a watchdog gives up on an item after WAIT (lost)."""

    def __init__(self) -> None:
        self.taken = 0
        self.target = 0
        self.at: list[float] = []
        self.waiting: asyncio.Future[None] | None = None
        self.since = 0.0

    def took(self) -> None:
        self.at.append(time.perf_counter())
        self.taken += 1
        if self.waiting is not None and self.taken >= self.target and not self.waiting.done():
            self.waiting.set_result(None)

    async def wait(self, target: int) -> None:
        if self.taken >= target:
            return
        self.target = target
        self.since = time.perf_counter()
        self.waiting = asyncio.get_running_loop().create_future()
        await self.waiting
        self.waiting = None

    async def watch(self) -> None:
        while True:
            await asyncio.sleep(WAIT / 4)
            waiting = self.waiting
            if waiting is not None and not waiting.done() and time.perf_counter() - self.since > WAIT:
                waiting.set_result(None)


async def drive(send: Callable[[], None], reader: Reader, burst: int, rounds: int) -> Figures:
    """Sends `rounds` bursts of `burst`, each once the previous was taken."""
    watchdog = asyncio.ensure_future(reader.watch())
    sent = 0
    try:
        for _ in range(WARM_UP):
            send()
            sent += 1
            await reader.wait(sent)
        first = reader.taken
        latency = []
        cpu = time.process_time()
        for _ in range(rounds):
            started = time.perf_counter()
            before = reader.taken
            for _ in range(burst):
                send()
            sent += burst
            await reader.wait(before + burst)
            if burst == 1 and reader.taken > before:
                latency.append((reader.at[before] - started) * 1e6)
        used = time.process_time() - cpu
    finally:
        watchdog.cancel()
    received = reader.taken - first
    return Figures(used / max(received, 1) * 1e6, received, sent - WARM_UP, latency)


async def ours(server, burst: int, rounds: int) -> Figures:
    name = f"bridge-{next(ROOMS)}"
    async with vv.VornConnectionPool() as pool:
        speaker = pool.join_room(server.gateway, token=server.token(name, "speaker"))
        listener = pool.join_room(server.gateway, token=server.token(name, "listener"))
        await asyncio.wait_for(asyncio.gather(speaker.joined(), listener.joined()), 30)
        await asyncio.sleep(0.3)
        datagram = voice_datagram()
        reader = Reader()

        async def consume() -> None:
            async for _ in listener.datagrams():
                reader.took()

        consumer = asyncio.ensure_future(consume())
        try:
            return await drive(lambda: speaker.send_datagram(datagram), reader, burst, rounds)
        finally:
            consumer.cancel()


class Receiving(asyncio.DatagramProtocol):
    def __init__(self, queue: asyncio.Queue[bytes]) -> None:
        self.queue = queue

    def datagram_received(self, data: bytes, addr: object) -> None:
        self.queue.put_nowait(data)


async def bare(burst: int, rounds: int) -> Figures:
    loop = asyncio.get_running_loop()
    queue: asyncio.Queue[bytes] = asyncio.Queue()
    receiving, _ = await loop.create_datagram_endpoint(lambda: Receiving(queue), local_addr=("127.0.0.1", 0))
    address = receiving.get_extra_info("sockname")
    sending, _ = await loop.create_datagram_endpoint(asyncio.DatagramProtocol, remote_addr=address,
                                                     family=socket.AF_INET)
    datagram = voice_datagram()
    reader = Reader()

    async def consume() -> None:
        while True:
            await queue.get()
            reader.took()

    consumer = asyncio.ensure_future(consume())
    try:
        return await drive(lambda: sending.sendto(datagram), reader, burst, rounds)
    finally:
        consumer.cancel()
        sending.close()
        receiving.close()


def native_floor(binary: Path) -> dict[str, dict[str, float]]:
    """The counters of room_bench's BM_RoomVoiceFloor* by mode ("1", "20")."""
    if not binary.exists():
        print(f"native floor: no {binary} (cmake --build build/test --target room_bench)")
        return {}
    run = subprocess.run([str(binary), "--benchmark_filter=BM_RoomVoiceFloor", "--benchmark_format=json"],
                         capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        print(f"native floor: {binary} failed: {run.stderr.strip()[-300:]}")
        return {}
    out = {}
    for entry in json.loads(run.stdout)["benchmarks"]:
        out["1" if "OneByOne" in entry["name"] else "20"] = entry
    return out


def median_of(runs: list[Figures]) -> Figures:
    """The run of median CPU, with the latencies of every run."""
    ordered = sorted(runs, key=lambda f: f.cpu_us)
    mid = ordered[len(ordered) // 2]
    return Figures(mid.cpu_us, mid.received, mid.sent, [x for f in runs for x in f.latency_us])


async def main(native: Path, repeat: int) -> None:
    runs: dict[str, list[Figures]] = {}
    with start_room_server() as server:
        # ours and bare by turns, so that both see the same load
        for _ in range(repeat):
            for mode, burst, rounds in (("1", 1, ONE_BY_ONE), ("20", BURST, BURSTS)):
                runs.setdefault(f"ours {mode}", []).append(await ours(server, burst, rounds))
                runs.setdefault(f"bare {mode}", []).append(await bare(burst, rounds))
    figures = {name: median_of(each) for name, each in runs.items()}
    floor = native_floor(native)
    print(f"load average {os.getloadavg()[0]:.2f}; process CPU per datagram received, in µs "
          f"(median of {repeat} runs; native floor: one run)")
    print("| mode | ours (Python, async for) | bare asyncio UDP pair | ours / bare | native floor (C++ consumer) |")
    print("|---|---:|---:|---:|---:|")
    for mode, label in (("1", "one at a time"), ("20", f"bursts of {BURST}")):
        o, b = figures[f"ours {mode}"], figures[f"bare {mode}"]
        cpu = floor.get(mode, {}).get("cpu_us_per_datagram", float("nan"))
        print(f"| {label} | {o.cpu_us:.1f} ({o.received}/{o.sent}) | {b.cpu_us:.1f} | {o.cpu_us / b.cpu_us:.1f} "
              f"| {cpu:.1f} |")
    o, b = figures["ours 1"], figures["bare 1"]
    n = floor.get("1", {})
    nm, n99 = n.get("median_us", float("nan")), n.get("p99_us", float("nan"))
    print("\nsend to the awaiting coroutine, one at a time, in µs")
    print("| path | median | 99th percentile |")
    print("|---|---:|---:|")
    print(f"| ours: send_datagram to the reader's coroutine | {o.percentile(0.5):.0f} | {o.percentile(0.99):.0f} |")
    print(f"| native floor: send_datagram to the C++ callback | {nm:.0f} | {n99:.0f} |")
    print(f"| hand-off (ours minus floor) | {o.percentile(0.5) - nm:.0f} | {o.percentile(0.99) - n99:.0f} |")
    print(f"| bare asyncio UDP pair: sendto to the reader | {b.percentile(0.5):.0f} | {b.percentile(0.99):.0f} |")
    print("(the server's relay is in both send-to-receive figures and rules their 99th percentiles; the difference "
          "of two percentiles is only a rough figure of the hand-off's)")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--native", type=Path, default=ROOT / "build" / "test" / "bench" / "room_bench",
                        help="room_bench, for the native floor (default: build/test/bench/room_bench)")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each mode (default 3)")
    arguments = parser.parse_args()
    asyncio.run(main(arguments.native, arguments.repeat))
