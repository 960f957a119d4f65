"""Rooms under faults, measured against the reference room server through the
impairment relay (tests/tools/impair_relay.py) on loopback:

- join time with 30 % loss in bursts of 3 on the handshake (both directions),
  median, 90th percentile and slowest of 20 joins;
- voice at 0, 5 and 15 % random loss on the listener's downlink: the quality
  figure of the README room demo (SNR of what the listener heard against the
  input, aligned by cross-correlation), the mouth-to-ear delay, and how the
  missing packets were filled (FEC, deep redundancy or concealment), 5 s of
  voiced sound each;
- recovery: voice back after a 5 s blackout of the listener (the session
  survives), the rejoin after a 40 s blackout (the session is lost; skipped
  with --quick), after a server restart and after a kick; then voice back after
  a 5 s blackout of both the listener and the speaker.

    PYTHONPATH=build/test/python python3 bench/python_impairment.py [--quick]
"""
from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from impairment_support import (  # noqa: E402
    ImpairRelay,
    RoomServer,
    converse,
    event_is,
    impaired_server,
    join,
    status_is,
)

import vorn_voice as vv  # noqa: E402


JOINS_UNDER_LOSS = 20


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


async def join_under_burst_loss(server: RoomServer, relay: ImpairRelay) -> None:
    relay.configure(loss=0.3, burst=3)
    times = []
    async with vv.VornConnectionPool() as pool:
        for i in range(JOINS_UNDER_LOSS):
            started = time.perf_counter()
            peer = await join(pool, server, f"bench-burst-{i}", "alice", timeout=60)
            times.append((time.perf_counter() - started) * 1000)
            peer.stop()
            peer.room.close()
    relay.reset()
    print(f"join, 30 % loss in bursts of 3: median {statistics.median(times):.0f} ms, "
          f"p90 {percentile(times, 0.9):.0f} ms, max {max(times):.0f} ms ({JOINS_UNDER_LOSS} joins)")


async def voice_per_loss_rate(server: RoomServer, relay: ImpairRelay) -> None:
    for loss in (0.0, 0.05, 0.15):
        async with vv.VornConnectionPool() as pool:
            room = f"bench-voice-{loss}"
            listener = await join(pool, server, room, "listener")
            speaker = await join(pool, server, room, "speaker", direct=True)
            relay.configure("down", loss=loss)
            heard = await converse(speaker, listener, seconds=5.0)
            relay.reset()
            jitter = heard.jitter
            print(f"voice, {loss:.0%} loss: snr {heard.snr_db:.1f} dB, mouth-to-ear {heard.mouth_to_ear_ms:.0f} ms, "
                  f"missing {heard.missing}/{len(heard.sent)}, fec {jitter['audio_lost_fec']}, "
                  f"dred {jitter['audio_lost_dred']}, "
                  f"concealed {jitter['audio_lost'] - jitter['audio_lost_fec'] - jitter['audio_lost_dred']}, "
                  f"longest gap below -50 dBFS {heard.longest_quiet_ms:.1f} ms")
            for peer in (listener, speaker):
                peer.stop()


async def recovery(server: RoomServer, relay: ImpairRelay, long_blackout: bool, faults: bool = True,
                   speaker_behind_relay: bool = False) -> None:
    room = "bench-recovery-both" if speaker_behind_relay else "bench-recovery"
    async with vv.VornConnectionPool() as pool:
        listener = await join(pool, server, room, "listener")
        speaker = await join(pool, server, room, "speaker", direct=not speaker_behind_relay)
        encoder = vv.VornEncoder(vv.VornAudioEncoderConfig.voice_mono(48000))
        arrivals: list[float] = []
        stop = asyncio.Event()

        async def talk() -> None:
            while not stop.is_set():
                encoder.push([0.1] * 960)
                while (popped := encoder.pop()) is not None:
                    try:
                        speaker.room.send_datagram(popped[0])
                    except vv.VornError:
                        pass  # not joined (reconnecting): this block is not kept back
                await asyncio.sleep(0.02)

        async def hear() -> None:
            async for _ in listener.room.datagrams():
                arrivals.append(time.monotonic())

        tasks = [asyncio.ensure_future(talk()), asyncio.ensure_future(hear())]
        await asyncio.sleep(0.5)
        peer_id = listener.own_id
        backs = []
        for _ in range(5):
            relay.blackout(5.0)
            await asyncio.sleep(5.0)
            returned = time.monotonic()
            await asyncio.sleep(5.0)
            back = next((t for t in arrivals if t > returned), None)
            backs.append(f"{(back - returned) * 1000:.0f}" if back else "none within 5 s")
        where = "both peers" if speaker_behind_relay else "the listener"
        print(f"voice back after a 5 s blackout of {where} (5 times): {', '.join(backs)} ms")

        if long_blackout:
            relay.blackout(40.0)
            await listener.next(status_is("joining"), timeout=45)
            await asyncio.sleep(max(0.0, relay.blackout_ends - time.monotonic()))
            returned = time.monotonic()
            rejoined, _ = await listener.next(status_is("joined"), timeout=20)
            print(f"rejoin after a 40 s blackout: {(rejoined - returned) * 1000:.0f} ms after the link returned")
            _, joined = await listener.next(event_is("Joined"))
            peer_id = joined["Joined"]["own_peer_id"]

        for fault in ("restart", "kick") if faults else ():
            began = time.monotonic()
            if fault == "restart":
                await asyncio.to_thread(server.admin, "/media/restart", {})
            else:
                await asyncio.to_thread(server.admin, "/kick", {"room_id": room, "peer_id": peer_id})
            await listener.next(status_is("joining"))
            rejoined, _ = await listener.next(status_is("joined"), timeout=20)
            _, joined = await listener.next(event_is("Joined"))
            peer_id = joined["Joined"]["own_peer_id"]
            print(f"rejoin after a server {fault}: {(rejoined - began) * 1000:.0f} ms")
        stop.set()
        for task in tasks:
            task.cancel()
        for peer in (listener, speaker):
            peer.stop()


async def main(quick: bool) -> None:
    with impaired_server() as (server, relay):
        await join_under_burst_loss(server, relay)
        await voice_per_loss_rate(server, relay)
        await recovery(server, relay, long_blackout=not quick)
        # A sending peer's own loss probes back off through the outage.
        await recovery(server, relay, long_blackout=False, faults=False, speaker_behind_relay=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="leave out the 40 s blackout")
    asyncio.run(main(parser.parse_args().quick))
