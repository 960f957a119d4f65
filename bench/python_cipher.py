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
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from reference_server import start_room_server  # noqa: E402
from python_rooms import datagram_cpu, voice_datagram  # noqa: E402

import vorn_voice as vv  # noqa: E402

ROUNDS = 5


def send_only(encrypted: bool, count: int = 20000) -> float:
    """Wall time of send_datagram on a joined room alone in its room (the
    datagram is stamped, sealed and handed to the pool thread; nobody
    receives it). Datagrams go out only while a room is joined."""
    async def run() -> float:
        with start_room_server() as server:
            async with vv.VornConnectionPool() as pool:
                return await timed(server, pool)

    async def timed(server: Any, pool: vv.VornConnectionPool) -> float:
        name = "send-sealed" if encrypted else "send-plain"
        room = pool.join_room(server.gateway, token=server.token(name),
                              cipher=vv.VornCipher("bench") if encrypted else None)
        await asyncio.wait_for(room.joined(), 20)
        datagram = voice_datagram()
        started = time.perf_counter()
        for _ in range(count):
            room.send_datagram(datagram)
        return (time.perf_counter() - started) / count * 1e6
    return asyncio.run(run())


async def relay_path(password: str | None, count: int) -> int:
    """Sends ``count`` datagrams from one room to another in bursts of 20
    and returns how many arrived (slow enough for callgrind)."""
    with start_room_server() as server:
        name = "path-sealed" if password else "path-plain"
        _, received = await datagram_cpu(server, count, burst=20, name=name, password=password, settle=3, pause=0.02)
        return received


CORE = re.compile(r"^\s*([\d,]+) .*vorn::crypto::(seal|open)_datagram\(vorn::crypto::(SendingKey\*|PeerRecords&), "
                  r"(unsigned int, )?std::span<unsigned char const, \d+ul>\) ")


def callgrind(out: Path, mode: str, count: int, *toggles: str) -> tuple[int, int]:
    """Runs the relay path under callgrind; returns (datagrams received, instructions)."""
    options = ["--collect-atstart=no", *(f"--toggle-collect={t}" for t in toggles)] if toggles else []
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *options,
         sys.executable, __file__, "--path", mode, str(count)],
        capture_output=True, text=True, timeout=1800)
    received = int(run.stdout.split()[-1])
    match = re.search(r"^totals: (\d+)", out.read_text(), re.M)
    assert match is not None
    return received, int(match.group(1))


def instructions(count: int = 1000) -> None:
    results = {}
    whole = {}
    with tempfile.TemporaryDirectory() as folder:
        for mode in ("plain", "sealed"):
            out = Path(folder) / f"{mode}.cg"
            received, total = callgrind(out, mode, count, "*PyRoom::send_datagram*", "*RoomSink::handle(*")
            annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", str(out)],
                                       capture_output=True, text=True).stdout
            core = {}
            for line in annotated.splitlines():
                if (m := CORE.match(line)) and m.group(2) not in core:
                    core[m.group(2)] = int(m.group(1).replace(",", ""))
            results[mode] = (total / received, sum(core.values()) / received, received)
            # The whole process, everything that does not grow with the
            # count (key derivation, joins, start-up) cancelled out.
            small = callgrind(Path(folder) / f"{mode}-small.cg", mode, count // 2)
            large = callgrind(Path(folder) / f"{mode}-large.cg", mode, count * 5 // 2)
            whole[mode] = (large[1] - small[1]) / (large[0] - small[0])
    plain, sealed = results["plain"], results["sealed"]
    added = sealed[0] - plain[0]
    print(f"instructions per datagram on the datagram path ({sealed[2]} and {plain[2]} received): "
          f"plain {plain[0]:.0f}, encrypted {sealed[0]:.0f}, added {added:.0f}, of which the core's seal + open "
          f"{sealed[1]:.0f} and the rest {added - sealed[1]:.0f} ({(added - sealed[1]) / sealed[1] * 100:.1f} % "
          f"of the core)")
    print(f"instructions per datagram in the whole process: plain {whole['plain']:.0f}, "
          f"encrypted {whole['sealed']:.0f}, added {whole['sealed'] - whole['plain']:.0f} "
          f"({(whole['sealed'] - whole['plain']) / sealed[1]:.2f} times the core's seal + open)")


async def main() -> None:
    with start_room_server() as server:
        plain, sealed = [], []
        for r in range(ROUNDS):
            plain.append((await datagram_cpu(server, name=f"plain-{r}"))[0])
            sealed.append((await datagram_cpu(server, name=f"sealed-{r}", password="bench"))[0])
        p, s = statistics.median(plain), statistics.median(sealed)
        print(f"process CPU per datagram, median of {ROUNDS}: plain {p:.2f} us, encrypted {s:.2f} us, "
              f"added {s - p:.2f} us")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--path"]:
        print(asyncio.run(relay_path("bench" if sys.argv[2] == "sealed" else None, int(sys.argv[3]))))
        sys.exit(0)
    if sys.argv[1:2] == ["--instructions"]:
        instructions()
        sys.exit(0)
    asyncio.run(main())
    a, b = send_only(False), send_only(True)
    print(f"send_datagram on a joined room alone: plain {a:.2f} us, sealed {b:.2f} us, added {b - a:.2f} us")
