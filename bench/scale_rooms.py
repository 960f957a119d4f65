"""Many rooms in one pool, against the reference room server on loopback.

For N rooms (100 and 1,000 by default), each joined once by one pool of this
process (one peer per room):

- join: wall time from the first join_room to the last joined(), and this
  process's CPU per join (every thread: handshakes, the bridge, Python);
- idle: RSS and open file descriptors per joined room (deltas against the
  process before the pool was created), and this process's CPU per room per
  second while every room sits joined and silent;
- voice: each room also holds a talker (a second process joining the same
  rooms and sending one voice datagram per room every 20 ms, or at
  --voice-rate); this process's CPU per received datagram and per room per
  second while it takes them through `async for` over datagrams().

    PYTHONPATH=build/test/python python3 bench/scale_rooms.py [--rooms 100 1000]
        [--threads 1] [--idle-seconds 10] [--voice-seconds 10] [--voice-rate 50]
        [--join-window 20]
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from reference_server import start_room_server  # noqa: E402
from python_rooms import rss_kib, voice_datagram  # noqa: E402

import vorn_voice as vv  # noqa: E402

JOIN_LIMIT_S = 120.0


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def cpu_s() -> float:
    return time.process_time()


def pool_for(threads: int) -> vv.VornConnectionPool:
    return vv.VornConnectionPool(threads=threads)


async def join_all(
    pool: vv.VornConnectionPool, tokens: list[str], gateway: str, window: int = 20
) -> list[vv.VornRoom]:
    """Joins with at most `window` joins under way at once (the reference
    server, one Python thread, takes a few hundred handshakes a second; more
    at once would run into the client's connect limit)."""
    rooms: list[vv.VornRoom] = []
    gate = asyncio.Semaphore(window)

    async def one(token: str) -> None:
        async with gate:
            room = pool.join_room(gateway, token=token)
            rooms.append(room)
            await room.joined()

    await asyncio.wait_for(asyncio.gather(*(one(t) for t in tokens)), JOIN_LIMIT_S)
    return rooms


async def talker_main(
    gateway: str, tokens: list[str], rate: float, seconds: float, threads: int, window: int
) -> None:
    """The talker process: joins every room, says "ready", sends for `seconds`."""
    datagram = voice_datagram()
    async with pool_for(threads) as pool:
        rooms = await join_all(pool, tokens, gateway, window)
        print("ready", flush=True)
        sys.stdin.readline()  # go
        period = 1.0 / rate
        started = time.perf_counter()
        tick = 0
        while time.perf_counter() - started < seconds:
            for room in rooms:
                room.send_datagram(datagram)
            tick += 1
            delay = started + tick * period - time.perf_counter()
            if delay > 0:
                await asyncio.sleep(delay)
        print("done", flush=True)
        sys.stdin.readline()


async def measure(server, n: int, args: argparse.Namespace) -> dict[str, float]:
    out: dict[str, float] = {"rooms": n}
    names = [f"scale-{n}-{i}" for i in range(n)]
    tokens = [server.token(name, "listener") for name in names]
    rss0, fds0 = rss_kib(), open_fds()
    async with pool_for(args.threads) as pool:
        cpu0, wall0 = cpu_s(), time.perf_counter()
        rooms = await join_all(pool, tokens, server.gateway, args.join_window)
        out["join_wall_s"] = time.perf_counter() - wall0
        out["join_cpu_ms_per_room"] = (cpu_s() - cpu0) * 1000 / n

        await asyncio.sleep(2.0)  # the handshakes' stragglers settle
        out["rss_kib_per_room"] = (rss_kib() - rss0) / n
        out["fds_total"] = open_fds() - fds0
        out["fds_per_room"] = out["fds_total"] / n

        cpu0, wall0 = cpu_s(), time.perf_counter()
        await asyncio.sleep(args.idle_seconds)
        idle = (cpu_s() - cpu0) / (time.perf_counter() - wall0)
        out["idle_cpu_us_per_room_s"] = idle * 1e6 / n

        if args.voice_seconds > 0:
            talker_tokens = [server.token(name, "talker") for name in names]
            env = dict(os.environ)
            talker = subprocess.Popen(
                [sys.executable, __file__, "--talker"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env,
            )
            assert talker.stdin is not None and talker.stdout is not None
            talker.stdin.write(json.dumps({
                "gateway": server.gateway, "tokens": talker_tokens, "rate": args.voice_rate,
                "seconds": args.voice_seconds, "threads": args.threads, "window": args.join_window,
            }) + "\n")
            talker.stdin.flush()
            try:
                line = await asyncio.wait_for(asyncio.to_thread(talker.stdout.readline), JOIN_LIMIT_S)
                if line.strip() != "ready":
                    raise RuntimeError("the talker did not join")
                received = 0

                async def take(room: vv.VornRoom) -> None:
                    nonlocal received
                    async for _ in room.datagrams():
                        received += 1

                takers = [asyncio.ensure_future(take(r)) for r in rooms]
                await asyncio.sleep(0.5)
                received = 0
                cpu0, wall0 = cpu_s(), time.perf_counter()
                talker.stdin.write("go\n")
                talker.stdin.flush()
                await asyncio.wait_for(asyncio.to_thread(talker.stdout.readline), args.voice_seconds + 60)
                await asyncio.sleep(0.5)  # what is in flight arrives
                wall = time.perf_counter() - wall0
                cpu = cpu_s() - cpu0
                out["voice_received"] = received
                out["voice_expected"] = n * args.voice_rate * args.voice_seconds
                out["voice_cpu_us_per_datagram"] = cpu * 1e6 / max(received, 1)
                out["voice_cpu_us_per_room_s"] = cpu * 1e6 / n / wall
                for t in takers:
                    t.cancel()
                await asyncio.gather(*takers, return_exceptions=True)
                talker.stdin.write("bye\n")
                talker.stdin.flush()
            finally:
                try:
                    talker.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    talker.kill()
                    talker.wait(timeout=5)
        for room in rooms:
            room.close()
    return out


async def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rooms", type=int, nargs="+", default=[100, 1000])
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--idle-seconds", type=float, default=10.0)
    parser.add_argument("--voice-seconds", type=float, default=10.0)
    parser.add_argument("--join-window", type=int, default=20, help="joins under way at once")
    parser.add_argument("--voice-rate", type=float, default=50.0, help="datagrams per room per second")
    parser.add_argument("--talker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.talker:
        t = json.loads(sys.stdin.readline())
        await talker_main(t["gateway"], t["tokens"], t["rate"], t["seconds"], t["threads"], t["window"])
        return
    with start_room_server() as server:
        for n in args.rooms:
            figures = await measure(server, n, args)
            print(json.dumps({k: round(v, 3) for k, v in figures.items()}), flush=True)


if __name__ == "__main__":
    asyncio.run(main())
