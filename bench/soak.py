"""Soak: eight peers in two rooms through the reference room server, all in this
one process (whose memory and file descriptors are sampled), for a given time:

- the peers of even index share an encrypted room (each with its own
  VornCipher under one password), the others an open room;
- every peer sends Opus voice from its own VornEncoder every 20 ms, a room
  message every second and socket data (a reliable socket to the next peer
  of its room, a message every 100 ms, and an unreliable one every second);
- every peer drains its datagram, event and socket streams, counting the
  voice it hears from each other peer of its room in 10-second windows;
- every few minutes a reconnect is forced, by turns an admin kick of one peer
  (encrypted and open ones by turns) and a restart of the media server (every
  peer reconnects);
- the process's RSS and open file descriptors are sampled every 10 s.

At the end it prints the drift of RSS and descriptors from minute 2 to the end,
the process CPU and the RSS per peer, what was delivered, and the voice heard
per peer per minute. It fails (exit status 1) when a peer is not joined at the
end, when nothing was delivered, when a peer heard nothing from another peer
of its room for a whole 10-second window while that one was sending (a deaf
or silent peer after a reconnect), or when closing the rooms and shutting the
pool down does not bring the descriptors and threads back to where they were
before the pool.

    PYTHONPATH=build/test/python python3 bench/soak.py --minutes 30

Run under LeakSanitizer (the module built with -fsanitize=address, the runtime
preloaded), it must also end without a leak report; scripts/soak.sh does both.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import math
import os
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

# The reference server is a plain Python process: it must not inherit the
# sanitizer runtime, or the allocator choice, this process may run with.
for name in ("LD_PRELOAD", "PYTHONMALLOC"):
    os.environ.pop(name, None)

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from reference_server import start_room_server  # noqa: E402
from python_rooms import rss_kib  # noqa: E402  (beside this script)

import vorn_voice as vv  # noqa: E402

PEERS = 8
ROOMS = ("soak-encrypted", "soak")  # by peer index: even ones encrypted
PASSWORD = "soak password"
FRAME = 960  # 20 ms at 48000 Hz, mono
TICK = 0.020
SAMPLE_EVERY = 10.0
SOCKET_EVERY = 5  # ticks: a reliable message every 100 ms
SOCKET_MESSAGE = 512
UNSENT_LIMIT = 256 * 1024  # a well-behaved sender waits when this much is queued
WAIT = 30.0
WINDOW = 10.0  # seconds of the windows voice is counted in
WINDOW_MIN_SENT = 100  # frames a speaker sent in a window for silence to count


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def fd_targets() -> dict[int, str]:
    targets = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            targets[int(fd)] = os.readlink(f"/proc/self/fd/{fd}")
        except FileNotFoundError:  # the listing's own descriptor
            pass
    return targets


def thread_names() -> list[str]:
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except FileNotFoundError:  # ended meanwhile
            pass
    return names


def cpu_seconds() -> float:
    times = os.times()
    return times.user + times.system


def speech_like(seconds: float, seed: int) -> np.ndarray:
    """A voiced signal: a gliding harmonic tone under a syllable-rate envelope,
    with a little noise, so the encoder never sees silence for long."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(48000 * seconds)) / 48000
    pitch = 120 + 15 * seed + 30 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(pitch) / 48000
    tone = sum(np.sin(k * phase) / k for k in range(1, 6))
    envelope = 0.55 + 0.45 * np.sin(2 * np.pi * 3.0 * t) ** 2
    signal = 0.15 * tone * envelope + 0.01 * rng.standard_normal(t.size)
    return signal.astype(np.float32)


@dataclass
class Counts:
    datagrams_sent: int = 0
    datagrams_received: int = 0
    messages_sent: int = 0
    messages_received: int = 0
    socket_bytes_sent: int = 0
    socket_bytes_received: int = 0
    socket_send_failures: int = 0
    reconnects: int = 0

    def add(self, other: Counts) -> None:
        for name in self.__dataclass_fields__:
            setattr(self, name, getattr(self, name) + getattr(other, name))


class Clock:
    """The soak's start and the 10-second window a moment falls in."""

    started = time.monotonic()

    @classmethod
    def window(cls) -> int:
        return int((time.monotonic() - cls.started) / WINDOW)


@dataclass
class Peer:
    index: int
    room: vv.VornRoom
    encoder: vv.VornEncoder
    signal: np.ndarray
    cipher: vv.VornCipher | None = None
    counts: Counts = field(default_factory=Counts)
    offset: int = 0
    reliable: vv.VornSocket | None = None
    unreliable: vv.VornSocket | None = None
    target: int | None = None  # the peer id the sockets were made for
    payload: bytes = b""
    others: list[Peer] = field(default_factory=list)  # the other peers of its room
    # voice frames sent per window; heard per (speaker index, window)
    sent: dict[int, int] = field(default_factory=dict)
    heard: dict[tuple[int, int], int] = field(default_factory=dict)

    def send_voice(self) -> None:
        end = self.offset + FRAME
        self.encoder.push(self.signal[self.offset:end])
        self.offset = 0 if end + FRAME > self.signal.size else end
        while (popped := self.encoder.pop()) is not None:
            try:
                self.room.send_datagram(popped[0])
            except vv.VornError:
                continue  # not joined (reconnecting): this block is not kept back
            self.counts.datagrams_sent += 1
            window = Clock.window()
            self.sent[window] = self.sent.get(window, 0) + 1

    def send_message(self, seq: int) -> None:
        try:
            self.room.send_rpc({"SendMessage": {"message": {"from": self.index, "seq": seq}}})
        except vv.VornError:
            return  # a long reconnect: too many calls wait for the join already
        self.counts.messages_sent += 1

    def send_socket(self, target: int | None, unreliable: bool) -> None:
        if target is None or self.room.own_peer_id is None:
            return
        if target != self.target:
            self.close_sockets()
            self.target = target
        try:
            if unreliable:
                if self.unreliable is None:
                    self.unreliable = self.room.create_socket(target, vv.VornSocketType.Unreliable)
                self.unreliable.send(self.payload[:200])
                self.counts.socket_bytes_sent += 200
                return
            if self.reliable is None:
                self.reliable = self.room.create_socket(target, label=self.index)
            if self.reliable.info.unsent_bytes > UNSENT_LIMIT:
                return
            self.reliable.send(self.payload)
            self.counts.socket_bytes_sent += len(self.payload)
        except vv.VornError:
            # Closed by the own reconnect: made again next time.
            self.counts.socket_send_failures += 1
            self.close_sockets()

    def close_sockets(self) -> None:
        for socket in (self.reliable, self.unreliable):
            if socket is not None:
                socket.close()
        self.reliable = self.unreliable = None
        self.target = None

    async def drain_datagrams(self) -> None:
        async for datagram in self.room.datagrams():
            self.counts.datagrams_received += 1
            for speaker in self.others:
                if speaker.room.own_peer_id == datagram.peer_id:
                    key = (speaker.index, Clock.window())
                    self.heard[key] = self.heard.get(key, 0) + 1
                    break

    def next_in_room(self) -> Peer:
        later = [p for p in self.others if p.index > self.index]
        return later[0] if later else self.others[0]

    async def drain_events(self) -> None:
        async for event in self.room.rpcs():
            if "MessageReceived" in event:
                self.counts.messages_received += 1
            elif event.get("RoomStatusChanged", {}).get("status") == "joining":
                if event["RoomStatusChanged"]["message"] != "initial connect":
                    self.counts.reconnects += 1

    async def drain_sockets(self, pause: float = 0.0) -> None:
        async for message in self.room.sockets():
            self.counts.socket_bytes_received += len(message.data)
            if pause:
                await asyncio.sleep(pause)


@dataclass
class Sample:
    at: float
    rss_kib: int
    fds: int
    cpu: float


async def sampler(samples: list[Sample], started: float, stop: asyncio.Event, quiet: bool) -> None:
    while True:
        sample = Sample(time.monotonic() - started, rss_kib(), open_fds(), cpu_seconds())
        samples.append(sample)
        if not quiet:
            print(f"  {sample.at:7.0f} s  RSS {sample.rss_kib / 1024:7.1f} MiB  fds {sample.fds:4d}", flush=True)
        try:
            await asyncio.wait_for(stop.wait(), SAMPLE_EVERY)
            return
        except asyncio.TimeoutError:
            pass


async def force_reconnects(server: Any, peers: list[Peer], every: float, stop: asyncio.Event) -> list[str]:
    """By turns: kick one peer, restart the media server."""
    done: list[str] = []
    turn = 0
    while True:
        try:
            await asyncio.wait_for(stop.wait(), every)
            return done
        except asyncio.TimeoutError:
            pass
        if turn % 2 == 0:
            peer = peers[(turn // 2) % len(peers)]
            own, customer = peer.room.own_peer_id, peer.room.customer
            if own is not None and customer is not None:
                body = {"room_id": ROOMS[peer.index % 2], "peer_id": own, "customer": customer, "reason": "soak"}
                await asyncio.to_thread(server.admin, "/kick", body)
                done.append(f"kick peer {peer.index}")
        else:
            await asyncio.to_thread(server.admin, "/media/restart", {"down_ms": 200})
            done.append("media restart")
        turn += 1


async def traffic(peers: list[Peer], stop: asyncio.Event) -> None:
    loop = asyncio.get_running_loop()
    next_tick = loop.time()
    tick = 0
    while not stop.is_set():
        for peer in peers:
            peer.send_voice()
        if tick % SOCKET_EVERY == 0:
            for peer in peers:
                peer.send_socket(peer.next_in_room().room.own_peer_id, unreliable=False)
        if tick % 50 == 25:  # once a second
            for peer in peers:
                peer.send_message(tick // 50)
                peer.send_socket(peer.next_in_room().room.own_peer_id, unreliable=True)
        tick += 1
        next_tick += TICK
        delay = next_tick - loop.time()
        if delay < -1.0:  # far behind (a stalled machine): do not burst to catch up
            next_tick = loop.time()
            delay = 0
        await asyncio.sleep(max(delay, 0))


@dataclass
class Heard:
    """What one peer sent and heard, kept after its room is gone."""

    index: int
    encrypted: bool
    sent: dict[int, int]
    heard: dict[tuple[int, int], int]
    others: list[int]


def silent_pairs(peers: list[Heard], seconds: float) -> list[str]:
    """Every whole window after the first in which a peer heard nothing from
    another peer of its room that was sending."""
    by_index = {peer.index: peer for peer in peers}
    found = []
    for listener in peers:
        for other in listener.others:
            speaker = by_index[other]
            for window in range(1, int(seconds / WINDOW)):
                if speaker.sent.get(window, 0) >= WINDOW_MIN_SENT and not listener.heard.get((other, window)):
                    kind = "encrypted" if listener.encrypted else "open"
                    found.append(f"peer {listener.index} ({kind} room) heard nothing from peer {other} "
                                 f"from {window * WINDOW:.0f} s to {(window + 1) * WINDOW:.0f} s")
    return found


def print_voice_per_minute(peers: list[Heard], seconds: float) -> None:
    """Per minute: the voice frames heard by the pair that heard least, and
    their share of what its speaker sent."""
    by_index = {peer.index: peer for peer in peers}
    per_minute = int(60 / WINDOW)
    for minute in range(max(1, int(seconds / 60))):
        windows = range(minute * per_minute, (minute + 1) * per_minute)
        lowest: tuple[float, int, int, int] | None = None
        for listener in peers:
            for other in listener.others:
                sent = sum(by_index[other].sent.get(w, 0) for w in windows)
                heard = sum(listener.heard.get((other, w), 0) for w in windows)
                share = heard / sent if sent else 1.0
                if lowest is None or share < lowest[0]:
                    lowest = (share, heard, listener.index, other)
        if lowest is not None:
            share, heard, listener_index, other = lowest
            print(f"voice heard in minute {minute + 1}, lowest pair: peer {listener_index} from peer {other}: "
                  f"{heard} frames, {share * 100:.0f} % of what was sent")


def drift(first: float, last: float) -> float:
    return (last - first) / first * 100 if first else math.inf


async def soak(server: Any, seconds: float, reconnect_every: float, quiet: bool, slow_reader: float = 0.0) -> int:
    # A first pool with one room starts what lives for the whole process (the
    # bridge runtime, the HTTPS client), so that what follows is measured
    # against a process that has it already.
    async with vv.VornConnectionPool() as warm_up:
        room = warm_up.join_room(server.gateway, token=server.token("warm-up"))
        await asyncio.wait_for(room.joined(), WAIT)
        room.close()
    del room, warm_up
    payload = bytes(range(256)) * (SOCKET_MESSAGE // 256)
    signals = [speech_like(3.0, i) for i in range(PEERS)]
    fds_before = fd_targets()
    rss_before = rss_kib()

    pool = vv.VornConnectionPool()
    peers: list[Peer] = []
    for i in range(PEERS):
        cipher = vv.VornCipher(PASSWORD) if i % 2 == 0 else None
        room = pool.join_room(server.gateway, token=server.token(ROOMS[i % 2], f"peer-{i}"), cipher=cipher)
        encoder = vv.VornEncoder(vv.VornAudioEncoderConfig.voice_mono(48000))
        peers.append(Peer(i, room, encoder, signals[i], cipher, payload=payload))
    for peer in peers:
        peer.others = [p for p in peers if p.index % 2 == peer.index % 2 and p is not peer]
    await asyncio.wait_for(asyncio.gather(*(peer.room.joined() for peer in peers)), WAIT)

    stop = asyncio.Event()
    samples: list[Sample] = []
    started = Clock.started = time.monotonic()
    drains = [asyncio.ensure_future(coro) for peer in peers
              for coro in (peer.drain_datagrams(), peer.drain_events(),
                           peer.drain_sockets(slow_reader if peer.index == 0 else 0.0))]
    sampling = asyncio.ensure_future(sampler(samples, started, stop, quiet))
    reconnecting = asyncio.ensure_future(force_reconnects(server, peers, reconnect_every, stop))
    sending = asyncio.ensure_future(traffic(peers, stop))
    await asyncio.sleep(seconds)
    stop.set()
    await sending
    forced = await reconnecting
    await sampling
    end = Sample(time.monotonic() - started, rss_kib(), open_fds(), cpu_seconds())

    # Every peer must be joined again after the last forced reconnect.
    failures: list[str] = []
    try:
        await asyncio.wait_for(asyncio.gather(*(peer.room.joined() for peer in peers)), WAIT)
    except (asyncio.TimeoutError, vv.VornError) as error:
        failures.append(f"not every peer is joined at the end: {error!r}")

    total = Counts()
    for peer in peers:
        total.add(peer.counts)
        peer.close_sockets()
        peer.room.close()
    pool.shutdown()
    for task in drains:
        task.cancel()
    await asyncio.gather(*drains, return_exceptions=True)
    peers_left = [Heard(peer.index, peer.cipher is not None, peer.sent, peer.heard, [p.index for p in peer.others])
                  for peer in peers]
    del peers, pool
    fds_after, pool_threads = fd_targets(), thread_names().count("vorn-conn-pool")
    left_open = sorted(target for fd, target in fds_after.items() if fds_before.get(fd) != target)

    print(f"soak: {PEERS} peers in two rooms (one encrypted), {end.at:.0f} s, "
          f"forced reconnects: {', '.join(forced) or 'none'}")
    print(f"delivered: {json.dumps(total.__dict__)}")
    nominal = int(end.at / TICK) * PEERS
    print(f"voice frames sent: {total.datagrams_sent} of {nominal} "
          f"({total.datagrams_sent / nominal * 100:.0f} %; a pacing loop more than 1 s late skips ahead)")
    steady = [s for s in samples if s.at >= 120] or samples[-1:]
    first = steady[0]
    print(f"RSS drift from {first.at:.0f} s to the end: {drift(first.rss_kib, end.rss_kib):+.2f} % "
          f"({first.rss_kib / 1024:.1f} -> {end.rss_kib / 1024:.1f} MiB); "
          f"file descriptors {first.fds} -> {end.fds} (min {min(s.fds for s in steady)}, "
          f"max {max(s.fds for s in steady)})")
    busy = end.cpu - samples[0].cpu
    print(f"per peer: CPU {busy / end.at / PEERS * 100:.2f} % of a core, "
          f"RSS {(end.rss_kib - rss_before) / PEERS / 1024:.2f} MiB")
    print(f"after shutdown: fds {len(fds_before)} -> {len(fds_after)}, pool threads left {pool_threads}")

    print_voice_per_minute(peers_left, end.at)
    if total.datagrams_received == 0 or total.messages_received == 0 or total.socket_bytes_received == 0:
        failures.append("some kind of traffic was never delivered")
    failures += silent_pairs(peers_left, end.at)
    if left_open:
        failures.append(f"file descriptors left open after shutdown: {', '.join(left_open)}")
    if pool_threads:
        failures.append("the pool thread is still running after shutdown")
    for failure in failures:
        print(f"FAILED: {failure}")
    return 1 if failures else 0


async def main(args: argparse.Namespace) -> int:
    with start_room_server() as server:
        return await soak(server, args.minutes * 60, args.reconnect_every, args.quiet, args.slow_reader)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=30.0)
    parser.add_argument("--reconnect-every", type=float, default=150.0, metavar="SECONDS",
                        help="force a reconnect this often (default 150)")
    parser.add_argument("--quiet", action="store_true", help="print no sample lines")
    parser.add_argument("--slow-reader", type=float, default=0.0, metavar="SECONDS",
                        help="peer 0 (encrypted room) pauses this long after each socket message it reads")
    sys.exit(asyncio.run(main(parser.parse_args())))
