"""Relay capacity: 8 peers in one room, each sending header-only voice-sized
datagrams at a rising rate; reports the highest rate at which every relayed
copy arrived (loss under 0.1 %).

    python3 devserver/bench/relay_bench.py [--peers 8] [--seconds 2]

Starts its own server on free loopback ports and stops it at the end.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import os
import sys
import time

import msgpack

HERE = os.path.dirname(__file__)
sys.path[:0] = [os.path.join(HERE, ".."), os.path.join(HERE, "..", "tests")]

from devclient import client, joined_client, start_server, stop_server  # noqa: E402

from vorn_devserver.tokens import AccessKey  # noqa: E402

PAYLOAD = b"\x00" * 80  # about one 20 ms Opus frame


async def run_step(peers, rate: float, seconds: float) -> tuple[int, int]:
    """Send ``rate`` datagrams/s in total for ``seconds``; return (expected, got)."""
    for c, _ in peers:
        while not c.datagrams.empty():
            c.datagrams.get_nowait()
    n = len(peers)
    bodies = [
        bytes([1]) + msgpack.packb(pid) + msgpack.packb([]) + msgpack.packb({1: 1, 2: 2, 4: PAYLOAD})
        for _, pid in peers
    ]
    loop = asyncio.get_running_loop()
    tick = 0.005
    per_tick = rate * tick
    sent = 0
    owed = 0.0
    start = loop.time()
    while loop.time() - start < seconds:
        owed += per_tick
        while owed >= 1:
            i = sent % n
            peers[i][0].send_datagram(bodies[i])
            sent += 1
            owed -= 1
        await asyncio.sleep(tick)
    await asyncio.sleep(0.5)
    got = sum(c.datagrams.qsize() for c, _ in peers)
    return sent * (n - 1), got


async def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--peers", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--start", type=float, default=200)
    ap.add_argument("--factor", type=float, default=1.25)
    ap.add_argument("--max-steps", type=int, default=20)
    args = ap.parse_args()
    key = AccessKey.generate()
    info = start_server("--access-key", key.text, "--log-level", "WARNING")
    try:
        async with contextlib.AsyncExitStack() as stack:
            peers = []
            for _ in range(args.peers):
                peers.append(
                    await joined_client(
                        info,
                        stack,
                        {
                            "token": key.sign_claims(
                                {"uid": "b", "rid": "bench", "aud": "sfu", "exp": int(time.time()) + 3600}
                            )
                        },
                    )
                )
            best = 0.0
            rate = args.start
            for _ in range(args.max_steps):
                t0 = time.process_time()
                expected, got = await run_step(peers, rate, args.seconds)
                loss = 1 - got / expected if expected else 0
                stats = (await info.aadmin("/stats"))["relay"]
                print(
                    f"in {rate:8.0f}/s  out {rate * (args.peers - 1):9.0f}/s  "
                    f"loss {loss * 100:6.2f} %  client cpu {time.process_time() - t0:5.2f}s  "
                    f"server dropped {stats['dropped']}",
                    flush=True,
                )
                if loss > 0.001:
                    break
                best = rate
                rate *= args.factor
            print(
                f"capacity with {args.peers} peers: {best:.0f} datagrams/s in, "
                f"{best * (args.peers - 1):.0f}/s relayed copies"
            )
    finally:
        stop_server(info.process)


if __name__ == "__main__":
    asyncio.run(main())
