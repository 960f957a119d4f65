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
from conftest import room_server  # noqa: E402

import vorn_voice as vv  # noqa: E402

ROUNDS = 5
COUNT = 3000


def voice_datagram() -> bytes:
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig.voice_mono(48000))
    encoder.push([0.1] * 960)
    popped = encoder.pop()
    assert popped is not None
    return popped[0]


async def cpu_per_datagram(server, name: str, encrypted: bool) -> float:
    async with vv.VornConnectionPool() as pool:
        ciphers = (vv.VornCipher("bench"), vv.VornCipher("bench")) if encrypted else (None, None)
        speaker = pool.join_room(server.gateway, token=server.token(name, "speaker"), cipher=ciphers[0])
        listener = pool.join_room(server.gateway, token=server.token(name, "listener"), cipher=ciphers[1])
        await asyncio.wait_for(speaker.joined(), 10)
        await asyncio.wait_for(listener.joined(), 10)
        await asyncio.sleep(0.3)  # user data exchanged: keys established
        datagram = voice_datagram()
        datagrams = listener.datagrams()
        received = 0

        async def receive() -> None:
            nonlocal received
            async for _ in datagrams:
                received += 1
                if received == COUNT:
                    return

        cpu = time.process_time()
        receiving = asyncio.ensure_future(receive())
        for i in range(COUNT):
            speaker.send_datagram(datagram)
            if i % 50 == 49:
                await asyncio.sleep(0.005)
        try:
            await asyncio.wait_for(receiving, 30)
        except asyncio.TimeoutError:
            pass
        used = time.process_time() - cpu
        # a cost per datagram that arrived; every datagram was sent (and sealed)
        return used / max(received, 1) * 1e6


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
            plain.append(await cpu_per_datagram(server, f"plain-{r}", False))
            sealed.append(await cpu_per_datagram(server, f"sealed-{r}", True))
        p, s = statistics.median(plain), statistics.median(sealed)
        print(f"process CPU per datagram, median of {ROUNDS}: plain {p:.2f} us, encrypted {s:.2f} us, "
              f"added {s - p:.2f} us")
    finally:
        gen.close()


if __name__ == "__main__":
    asyncio.run(main())
    a, b = send_only(False), send_only(True)
    print(f"send_datagram without a session: plain {a:.2f} us, sealed {b:.2f} us, added {b - a:.2f} us")
