"""The cost of an attached cipher on the Python voice path, against the
reference room server on loopback: process CPU per voice datagram sent with
VornRoom.send_datagram by one room and received through `async for` over
datagrams() by another, with both rooms encrypted and with neither, measured
in alternating rounds of one run. The difference is what sealing and opening
add per datagram (QUIC, the server's relay and the bridge cancel out).

    PYTHONPATH=build/test/python python3 bench/python_cipher.py
"""
from __future__ import annotations

import asyncio
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import room_server  # noqa: E402
from python_rooms import datagram_cpu, voice_datagram  # noqa: E402

import vorn_voice as vv  # noqa: E402

ROUNDS = 5


def send_only(encrypted: bool, count: int = 20000) -> float:
    """Wall time of send_datagram on a room that has no session yet (the
    datagram is stamped nowhere and dropped after sealing)."""
    async def run() -> float:
        async with vv.VornConnectionPool() as pool:
            room = pool.join_room("127.0.0.1:9", token="x.y.z", cipher=vv.VornCipher("bench") if encrypted else None)
            datagram = voice_datagram()
            started = time.perf_counter()
            for _ in range(count):
                room.send_datagram(datagram)
            return (time.perf_counter() - started) / count * 1e6
    return asyncio.run(run())


async def main() -> None:
    gen = room_server.__wrapped__()
    server = next(gen)
    try:
        plain, sealed = [], []
        for r in range(ROUNDS):
            plain.append((await datagram_cpu(server, name=f"plain-{r}"))[0])
            sealed.append((await datagram_cpu(server, name=f"sealed-{r}", password="bench"))[0])
        p, s = statistics.median(plain), statistics.median(sealed)
        print(f"process CPU per datagram, median of {ROUNDS}: plain {p:.2f} us, encrypted {s:.2f} us, "
              f"added {s - p:.2f} us")
    finally:
        gen.close()


if __name__ == "__main__":
    asyncio.run(main())
    a, b = send_only(False), send_only(True)
    print(f"send_datagram without a session: plain {a:.2f} us, sealed {b:.2f} us, added {b - a:.2f} us")
