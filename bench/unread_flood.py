"""Memory of an application that holds its streams but stops reading: it keeps
rpcs() and datagrams() of a joined room, sleeps, and meanwhile a talker (a
room in another process) sends it 20,000 room messages and 20,000 voice
datagrams of about 1 KB each (40 MB) through the reference server, which is
told to keep a peer that falls that far behind (--backlog-limit,
--slow-peer-timeout). Reports the growth of this process's RSS over the
sleep (at its end and at its peak), then reads again and checks that every
message arrives exactly once and in order and that the room is still joined
(it answers a Ping). The sleep lasts 8 s, or until the talker has sent
everything and 2 s more, whichever is longer.

    PYTHONPATH=build/test/python python3 bench/unread_flood.py

Exit status 1 when a message is missing, repeated or out of order, or the
room was lost.
"""
from __future__ import annotations

import argparse
import asyncio
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from flood_support import ITEM_BYTES, drain_datagrams, drain_messages, send_flood, still_answers  # noqa: E402
from reference_server import start_room_server  # noqa: E402
from python_rooms import rss_kib  # noqa: E402  (beside this script)

import vorn_voice as vv  # noqa: E402

MiB = 1 << 20
SLEEP = 8.0
PAUSE = 0.03  # between the talker's bursts of 100 of each: the flood takes about 6 s


async def talk(gateway: str, messages: int, datagrams: int) -> None:
    """The talker's side (its own process): its token from the first line of
    stdin, join, say so, wait for the go (the next line), flood, say so, and
    stay until stdin ends."""
    loop = asyncio.get_running_loop()
    token = sys.stdin.readline().strip()
    async with vv.VornConnectionPool() as pool:
        room = pool.join_room(gateway, token=token)
        await asyncio.wait_for(room.joined(), 30)
        print("joined", flush=True)
        await loop.run_in_executor(None, sys.stdin.readline)
        started = time.perf_counter()
        await send_flood(room, messages, datagrams, pause=PAUSE)
        print(f"sent {time.perf_counter() - started:.2f}", flush=True)
        await loop.run_in_executor(None, sys.stdin.read)
        room.close()


async def line_from(process: subprocess.Popen[str], timeout: float) -> str:
    assert process.stdout is not None
    return await asyncio.wait_for(asyncio.get_running_loop().run_in_executor(None, process.stdout.readline), timeout)


async def listen(messages: int, datagrams: int) -> int:
    args = ("--backlog-limit", str(1024 * MiB), "--slow-peer-timeout", "600")
    with start_room_server(*args) as server:
        async with vv.VornConnectionPool() as pool:
            room = pool.join_room(server.gateway, token=server.token("flood", "listener"))
            await asyncio.wait_for(room.joined(), 30)
            rpcs = room.rpcs()
            stream = room.datagrams()
            talker = subprocess.Popen(
                [sys.executable, __file__, "--talk", server.gateway, "--messages", str(messages), "--datagrams", str(datagrams)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            )
            try:
                assert talker.stdin is not None
                talker.stdin.write(server.token("flood", "talker") + "\n")
                talker.stdin.flush()
                if await line_from(talker, 60) != "joined\n":
                    raise RuntimeError("the talker did not join")
                await asyncio.sleep(1.0)  # the talker's PeerJoined and user data are in
                before = rss_kib()
                talker.stdin.write("go\n")
                talker.stdin.flush()
                started = time.monotonic()
                sent = asyncio.ensure_future(line_from(talker, 300))
                peak = before
                while time.monotonic() - started < SLEEP or not sent.done():
                    peak = max(peak, rss_kib())
                    await asyncio.sleep(0.1)
                if not sent.result().startswith("sent"):
                    raise RuntimeError("the talker failed")
                talker_seconds = float(sent.result().split()[1])
                await asyncio.sleep(2.0)  # the last of it through the server
                after = rss_kib()
                peak = max(peak, after)
                slept = time.monotonic() - started
                read_started = time.monotonic()
                drained = await drain_messages(rpcs, messages, timeout=300)
                read_seconds = time.monotonic() - read_started
                got_datagrams = await drain_datagrams(stream, quiet=1.0, timeout=120)
                answers = await still_answers(room, rpcs)
                dump = room.dump()
                relay = server.admin("/stats")["relay"]
            finally:
                if talker.stdin is not None:
                    talker.stdin.close()
                try:
                    talker.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    talker.kill()
                    talker.wait()

    in_order = drained.seqs == list(range(messages))
    lost_room = any(s != "joined" for s in drained.statuses[drained.statuses.index("joined") + 1:]) \
        if "joined" in drained.statuses else True
    print(f"{messages} messages and {datagrams} datagrams of about 1 KB sent in {talker_seconds:.1f} s; "
          f"the application slept {slept:.1f} s")
    print(f"| {'measure':44s} | {'value':>12s} |")
    print(f"|{'-' * 46}|{'-' * 14}:|")
    reached = (messages + relay["relayed"]) * ITEM_BYTES / MiB
    rows = [
        ("traffic that reached it (payloads)", f"{reached:.1f} MiB"),
        ("RSS growth at the end of the sleep", f"{(after - before) / 1024:.1f} MiB"),
        ("RSS growth at its peak", f"{(peak - before) / 1024:.1f} MiB"),
        ("messages received", f"{len(drained.seqs)}"),
        ("... exactly once and in order", "yes" if in_order else "NO"),
        ("datagrams relayed to it by the server", f"{relay['relayed']}"),
        ("datagrams received", f"{got_datagrams}"),
        ("seconds to read the messages", f"{read_seconds:.1f}"),
        ("room still joined (answers a Ping)", "yes" if answers and not lost_room else "NO"),
    ]
    rows += [(f"dump() {key}", str(value)) for key, value in sorted(dump.items()) if key.startswith("dropped")]
    for name, value in rows:
        print(f"| {name:44s} | {value:>12s} |")
    if not in_order:
        missing = sorted(set(range(messages)) - set(drained.seqs))
        print(f"missing {len(missing)} (first {missing[:5]}), repeated {len(drained.seqs) - len(set(drained.seqs))}")
    return 0 if in_order and answers and not lost_room else 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--messages", type=int, default=20_000)
    parser.add_argument("--datagrams", type=int, default=20_000)
    parser.add_argument("--talk", metavar="GATEWAY", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.talk:
        asyncio.run(talk(args.talk, args.messages, args.datagrams))
        return 0
    print(f"pid {os.getpid()}")
    return asyncio.run(listen(args.messages, args.datagrams))


if __name__ == "__main__":
    sys.exit(main())
