"""Traffic for the unread-streams test and bench/unread_flood.py: a talker
room sends numbered room messages and voice datagrams of about 1 KB each
while the listener's application holds its streams and does not read them;
afterwards the listener takes every message and checks that each arrived
exactly once and in order."""

from __future__ import annotations

import asyncio
import struct
from dataclasses import dataclass, field
from typing import Any

import vorn_voice as vv

ITEM_BYTES = 1000  # payload of each message and each datagram


def audio_datagram(sequence: int, payload_bytes: int = ITEM_BYTES) -> bytes:
    """An unstamped audio datagram (sender 0, no positions) whose payload is
    ``payload_bytes`` of filler: the server relays it as it relays voice."""
    payload = bytes([sequence & 0xFF]) * payload_bytes
    content = (
        b"\x83\x01\xce" + struct.pack(">I", sequence & 0xFFFFFFFF)
        + b"\x02\xce" + struct.pack(">I", (sequence * 1800) & 0xFFFFFFFF)
        + b"\x04\xc5" + struct.pack(">H", payload_bytes) + payload
    )
    return b"\x00\x01\x00\x90" + content


def numbered_message(seq: int, payload_bytes: int = ITEM_BYTES) -> dict[str, Any]:
    return {"SendMessage": {"peer_ids": [], "message": {"seq": seq, "pad": "x" * payload_bytes}}}


async def send_flood(
    talker: vv.VornRoom, messages: int, datagrams: int, burst: int = 100, pause: float = 0.005
) -> None:
    """Messages 0 to ``messages - 1`` and ``datagrams`` datagrams, interleaved,
    in bursts with a pause between them (so that fewer datagrams are lost on
    the way)."""
    for start in range(0, max(messages, datagrams), burst):
        for i in range(start, start + burst):
            if i < messages:
                talker.send_rpc(numbered_message(i))
            if i < datagrams:
                talker.send_datagram(audio_datagram(i))
        await asyncio.sleep(pause)


@dataclass
class Drained:
    seqs: list[int] = field(default_factory=list)  # of the talker's messages, in arrival order
    statuses: list[str] = field(default_factory=list)  # RoomStatusChanged seen meanwhile
    datagrams: int = 0


async def drain_messages(rpcs: vv.VornRpcStream, count: int, timeout: float) -> Drained:
    """Reads events until message ``count - 1`` (or a repeat of it) arrived,
    or until ``timeout`` seconds passed."""
    drained = Drained()

    async def read() -> None:
        async for event in rpcs:
            if "RoomStatusChanged" in event:
                drained.statuses.append(event["RoomStatusChanged"]["status"])
            received = event.get("MessageReceived")
            if received is not None:
                drained.seqs.append(received["message"]["seq"])
                if drained.seqs[-1] == count - 1:
                    return

    try:
        await asyncio.wait_for(read(), timeout)
    except asyncio.TimeoutError:
        pass
    return drained


async def drain_datagrams(datagrams: vv.VornDatagramStream, quiet: float, timeout: float) -> int:
    """Takes datagrams until none came for ``quiet`` seconds (or ``timeout``
    passed); how many."""
    taken = 0
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while loop.time() < deadline:
        try:
            await asyncio.wait_for(datagrams.__anext__(), quiet)
        except (asyncio.TimeoutError, StopAsyncIteration):
            break
        taken += 1
    return taken


async def still_answers(room: vv.VornRoom, rpcs: vv.VornRpcStream, timeout: float = 10) -> bool:
    """Whether the room answers a Ping (it is joined and its stream flows)."""
    room.send_rpc({"Ping": {"id": 424242}})

    async def pong() -> bool:
        async for event in rpcs:
            if event.get("Pong", {}).get("id") == 424242:
                return True
        return False

    try:
        return await asyncio.wait_for(pong(), timeout)
    except asyncio.TimeoutError:
        return False
