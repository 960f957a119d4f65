"""Room figures from Python against the reference room server on loopback:

- join time: from join_room to joined() resolving (direct token and through
  the gateway), median and 90th percentile of 20 joins each;
- the bridge's cost per awaited item: draining events already queued through
  `async for` over rpcs(), against an asyncio.Queue filled from another
  thread with call_soon_threadsafe and drained the same way;
- process CPU per voice datagram sent by one room and received by another
  through `async for` over datagrams() (every thread of this process: encode
  excluded, QUIC both ways, the bridge; the server runs in its own process),
  in bursts and one at a time;
- the memory (RSS) of 100 idle joined rooms in one pool.

    PYTHONPATH=build/test/python python3 bench/python_rooms.py
"""
from __future__ import annotations

import asyncio
import os
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from reference_server import start_room_server  # noqa: E402

import vorn_voice as vv  # noqa: E402


def rss_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def voice_datagram() -> bytes:
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig.voice_mono(48000))
    encoder.push([0.1] * 960)
    popped = encoder.pop()
    assert popped is not None
    return popped[0]


async def join_times(server, via_gateway: bool) -> list[float]:
    times = []
    async with vv.VornConnectionPool() as pool:
        for i in range(20):
            token = server.token(f"join-{via_gateway}-{i}", via_gateway=via_gateway)
            started = time.perf_counter()
            room = pool.join_room(server.gateway, token=token)
            await asyncio.wait_for(room.joined(), 10)
            times.append((time.perf_counter() - started) * 1000)
            room.close()
    return times


async def bridge_cost(server, items: int = 2000) -> tuple[float, float]:
    async with vv.VornConnectionPool() as pool:
        room = pool.join_room(server.gateway, token=server.token("bridge"))
        await asyncio.wait_for(room.joined(), 10)
        rpcs = room.rpcs()
        for i in range(items):
            room.send_rpc({"Ping": {"id": i}})
        # Let the answers queue up, then take exactly `items` of them.
        await asyncio.sleep(0.5)
        seen = 0
        async for event in rpcs:
            if "Pong" in event:
                seen += 1
                if seen == 5:
                    break
        started = time.perf_counter()
        taken = 0
        while taken < items - 10:
            await rpcs.__anext__()
            taken += 1
        bridge = (time.perf_counter() - started) / taken * 1e6

    loop = asyncio.get_running_loop()
    queue: asyncio.Queue[int] = asyncio.Queue()
    filler = threading.Thread(target=lambda: [loop.call_soon_threadsafe(queue.put_nowait, i) for i in range(items)])
    filler.start()
    filler.join()
    await asyncio.sleep(0.1)
    started = time.perf_counter()
    for _ in range(items):
        await queue.get()
    plain = (time.perf_counter() - started) / items * 1e6
    return bridge, plain


async def datagram_cpu(
    server, count: int = 3000, burst: int = 50, name: str = "cpu", password: str | None = None,
    settle: float = 0.3, pause: float = 0.005,
) -> tuple[float, int]:
    """With a password, both rooms encrypt with it. The sender waits
    ``settle`` seconds after the join, and ``pause`` after each burst."""
    async with vv.VornConnectionPool() as pool:
        ciphers = (vv.VornCipher(password), vv.VornCipher(password)) if password is not None else (None, None)
        speaker = pool.join_room(server.gateway, token=server.token(name, "speaker"), cipher=ciphers[0])
        listener = pool.join_room(server.gateway, token=server.token(name, "listener"), cipher=ciphers[1])
        await asyncio.wait_for(speaker.joined(), 30)
        await asyncio.wait_for(listener.joined(), 30)
        await asyncio.sleep(settle)  # and, encrypted, the user data exchanged
        datagram = voice_datagram()
        datagrams = listener.datagrams()
        received = 0

        async def receive() -> None:
            nonlocal received
            async for _ in datagrams:
                received += 1
                if received == count:
                    return

        cpu = time.process_time()
        receiving = asyncio.ensure_future(receive())
        for i in range(count):
            speaker.send_datagram(datagram)
            if i % burst == burst - 1:
                await asyncio.sleep(pause)
        try:
            await asyncio.wait_for(receiving, 60)
        except asyncio.TimeoutError:
            pass
        used = time.process_time() - cpu
        return used / max(received, 1) * 1e6, received


async def idle_rooms(server, rooms: int = 100) -> tuple[float, float]:
    async with vv.VornConnectionPool() as pool:
        await asyncio.sleep(0.2)
        before = rss_kib()
        held = [pool.join_room(server.gateway, token=server.token(f"idle-{i}")) for i in range(rooms)]
        await asyncio.wait_for(asyncio.gather(*(room.joined() for room in held)), 60)
        await asyncio.sleep(1.0)
        after = rss_kib()
        return (after - before) / 1024, (after - before) / rooms


async def main() -> None:
    with start_room_server() as server:
        for via_gateway in (False, True):
            times = await join_times(server, via_gateway)
            p90 = statistics.quantiles(times, n=10)[-1]
            print(f"join ({'gateway' if via_gateway else 'direct'}): median {statistics.median(times):.1f} ms, "
                  f"p90 {p90:.1f} ms")
        bridge, plain = await bridge_cost(server)
        print(f"awaited item: bridge {bridge:.1f} us, asyncio.Queue fed by a thread {plain:.1f} us")
        # Bursts of 50 (the listener mostly finds datagrams queued), and one at
        # a time (the listener waits for each: every item takes the bridge).
        for burst in (50, 1):
            per_datagram, received = await datagram_cpu(server, 3000 if burst > 1 else 1000, burst)
            print(f"process CPU per datagram sent and received, bursts of {burst}: {per_datagram:.1f} us "
                  f"({received} received)")
        total_mib, per_room_kib = await idle_rooms(server)
        print(f"100 idle joined rooms: {total_mib:.1f} MiB RSS ({per_room_kib:.0f} KiB a room)")


if __name__ == "__main__":
    print(f"pid {os.getpid()}")
    asyncio.run(main())
