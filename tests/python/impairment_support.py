"""What the impairment suite and its benchmark share: the relay in front of the
reference server, peers that record their events with arrival times, and one
talking peer heard by another in real time."""

from __future__ import annotations

import asyncio
import math
import sys
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import msgpack
import numpy as np

import vorn_voice as vv

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "tools"))
sys.path.insert(0, str(ROOT / "examples"))
from impair_relay import ImpairRelay, parse_address  # noqa: E402
from loopback import snr_db  # noqa: E402

from reference_server import RoomServer, start_room_server  # noqa: E402

WAIT = 15.0
RATE = 48000
BLOCK = 960  # 20 ms at 48 kHz mono
BLOCK_SECONDS = 0.02
PLAYOUT_OFFSET_SECONDS = 0.04  # the listener plays block k this long after it was captured


@contextmanager
def impaired_server(lifetime: float = 1800.0, seed: int = 7) -> Iterator[tuple[RoomServer, ImpairRelay]]:
    """The reference server with a relay in front of its media port; every
    token the server issues names the relay."""
    with ImpairRelay(lifetime=lifetime, seed=seed) as relay:
        with start_room_server("--advertise-port", str(relay.port)) as server:
            relay.set_upstream(*parse_address(server.media_listen))
            yield server, relay


def status_is(name: str, message: str | None = None) -> Callable[[dict[str, Any]], bool]:
    def accept(item: dict[str, Any]) -> bool:
        change = item.get("RoomStatusChanged")
        return change is not None and change["status"] == name and (message is None or change["message"] == message)

    return accept


def event_is(name: str, **fields: Any) -> Callable[[dict[str, Any]], bool]:
    return lambda item: name in item and all(item[name].get(k) == v for k, v in fields.items())


class Peer:
    """A room whose events are read all the time and kept with their arrival
    (monotonic) times; `next` scans forward from where the last one stopped."""

    def __init__(self, room: vv.VornRoom) -> None:
        self.room = room
        self.events: list[tuple[float, dict[str, Any]]] = []
        self.own_id = 0
        self._cursor = 0
        self._changed = asyncio.Event()
        self._pump = asyncio.ensure_future(self._read(room.rpcs()))

    async def _read(self, stream: vv.VornRpcStream) -> None:
        async for item in stream:
            self.events.append((time.monotonic(), item))
            self._changed.set()

    async def next(self, accept: Callable[[dict[str, Any]], bool], timeout: float = WAIT) -> tuple[float, dict[str, Any]]:
        """The next event that `accept` takes, with its arrival time."""
        async with asyncio.timeout(timeout):
            while True:
                while self._cursor < len(self.events):
                    when, item = self.events[self._cursor]
                    self._cursor += 1
                    if accept(item):
                        return when, item
                self._changed.clear()
                await self._changed.wait()

    def statuses(self, since: float = 0.0) -> list[tuple[str, str]]:
        return [
            (item["RoomStatusChanged"]["status"], item["RoomStatusChanged"]["message"])
            for when, item in self.events
            if when >= since and "RoomStatusChanged" in item
        ]

    def stop(self) -> None:
        self._pump.cancel()


async def join(
    pool: vv.VornConnectionPool,
    server: RoomServer,
    room: str,
    user: str,
    *,
    direct: bool = False,
    wait: bool = True,
    timeout: float = WAIT,
    expires_in: int = 3600,
    **arguments: Any,
) -> Peer:
    """A peer in `room`: through the relay, or `direct` to the media port."""
    token = server.token(room, user, address=server.media_listen if direct else None, expires_in=expires_in)
    peer = Peer(pool.join_room(server.gateway, token=token, **arguments))
    if wait:
        peer.own_id = (await asyncio.wait_for(peer.room.joined(), timeout))[0]
        await peer.next(event_is("Joined"))  # later scans start after the join
    return peer


async def sees(peer: Peer, peer_id: int, timeout: float = WAIT) -> None:
    """Waits until `peer_id` is in the peer's roster (sockets go only to peers in the room)."""
    async with asyncio.timeout(timeout):
        while peer_id not in peer.room.peers:
            await asyncio.sleep(0.01)


def voiced(seconds: float) -> np.ndarray:
    """A steady voiced sound at about -20 dBFS: a gliding fundamental with
    harmonics, never pausing, so every block of it is speech."""
    t = np.arange(int(seconds * RATE)) / RATE
    f0 = 140 + 30 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    return (0.12 * sum((0.6 / k) * np.sin(k * phase) for k in range(1, 8))).astype(np.float32)


def longest_quiet_run_ms(samples: np.ndarray, below_dbfs: float = -50.0, frame_ms: float = 2.5) -> float:
    """The longest stretch of consecutive frames whose level lies below
    `below_dbfs`."""
    frame = int(RATE * frame_ms / 1000)
    count = len(samples) // frame
    frames = samples[: count * frame].reshape(count, frame).astype(np.float64)
    level = 10 * np.log10(np.maximum(np.mean(frames**2, axis=1), 1e-20))
    longest = run = 0
    for quiet in level < below_dbfs:
        run = run + 1 if quiet else 0
        longest = max(longest, run)
    return longest * frame_ms


def sequence_number(datagram: bytes) -> int | None:
    """The sequence number of an audio datagram, None for any other."""
    prefix = 1 << (datagram[0] >> 6)
    values = msgpack.Unpacker(raw=True, strict_map_key=False)
    values.feed(datagram[prefix:])
    try:
        kind, _sender, _positions, content = (next(values) for _ in range(4))
    except (StopIteration, ValueError, msgpack.UnpackException):
        return None
    return int(content[1]) if kind == 1 and isinstance(content, dict) else None


@dataclass
class Conversation:
    sent: list[int] = field(default_factory=list)  # sequence numbers of the played blocks
    received: set[int] = field(default_factory=set)
    duplicates: int = 0
    heard: np.ndarray = field(default_factory=lambda: np.zeros(0, dtype=np.float32))
    jitter: dict[str, int] = field(default_factory=dict)
    snr_db: float = math.nan
    mouth_to_ear_ms: float = math.nan
    longest_quiet_ms: float = math.nan

    @property
    def missing(self) -> int:
        """Played blocks whose datagram never arrived, after the first that did
        (the listener's playout starts there)."""
        first = next((i for i, s in enumerate(self.sent) if s in self.received), len(self.sent))
        return sum(1 for s in self.sent[first:] if s not in self.received)


async def converse(speaker: Peer, listener: Peer, seconds: float, *, tail: float = 0.3) -> Conversation:
    """The speaker says `seconds` of voiced sound in real time; the listener
    plays 20 ms every 20 ms on the same clock. The speaker goes on `tail`
    seconds longer than the listener plays, so losses at the end of what is
    played are noticed like any other."""
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig.voice_mono(RATE))
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig(sample_rate=RATE, stereo=False))
    source = voiced(seconds + tail)
    played_blocks = int(seconds / BLOCK_SECONDS)
    result = Conversation()
    heard: list[np.ndarray] = []
    loop = asyncio.get_running_loop()
    start = loop.time() + 0.1

    async def speak() -> None:
        for i in range(len(source) // BLOCK):
            await asyncio.sleep(max(0.0, start + i * BLOCK_SECONDS - loop.time()))
            encoder.push(source[i * BLOCK : (i + 1) * BLOCK])
            while (popped := encoder.pop()) is not None:
                speaker.room.send_datagram(popped[0])
                sequence = sequence_number(popped[0])
                if i < played_blocks and sequence is not None:
                    result.sent.append(sequence)

    async def receive() -> None:
        async for datagram in listener.room.datagrams():
            data = datagram.data
            decoder.push(data)
            sequence = sequence_number(data)
            if sequence in result.received:
                result.duplicates += 1
            elif sequence is not None:
                result.received.add(sequence)

    async def play() -> None:
        for i in range(played_blocks):
            await asyncio.sleep(max(0.0, start + i * BLOCK_SECONDS + PLAYOUT_OFFSET_SECONDS - loop.time()))
            out, _ = decoder.pop(BLOCK)
            heard.append(np.asarray(out, dtype=np.float32))

    receiving = asyncio.ensure_future(receive())
    try:
        await asyncio.gather(speak(), play())
    finally:
        receiving.cancel()
    result.heard = np.concatenate(heard)
    result.jitter = dict(decoder.dump()["decoder"]["jitter_buffer"])
    reference = source[: played_blocks * BLOCK]
    result.snr_db, lag = snr_db(reference, result.heard, 1, RATE)
    result.mouth_to_ear_ms = (lag / RATE + BLOCK_SECONDS + PLAYOUT_OFFSET_SECONDS) * 1000
    # From 100 ms into the input (the jitter buffer's start-up) to the end of
    # what was played, aligned by the measured delay.
    result.longest_quiet_ms = longest_quiet_run_ms(result.heard[lag + RATE // 10 :])
    return result
