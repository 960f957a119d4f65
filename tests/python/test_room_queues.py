"""What a room queues for the application: bounds, their policies, and
consumers that give up waiting."""

from __future__ import annotations

import asyncio
import gc
import time
import weakref
from collections.abc import AsyncIterator
from typing import Any

import pytest
import pytest_asyncio

import vorn_voice as vv
from test_rooms import WAIT, eventually, named, next_matching, within

# What the room keeps of each kind (see the rooms guide).
VOICE_PER_TALKER = 50
EVENT_BOUND = 4096


@pytest_asyncio.fixture
async def pool() -> AsyncIterator[vv.VornConnectionPool]:
    async with vv.VornConnectionPool() as opened:
        yield opened


def voice_datagrams(peer_id: int, count: int) -> list[bytes]:
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig.voice_mono(48000), peer_id=peer_id)
    out = []
    for _ in range(count):
        encoder.push([0.1] * 960)
        popped = encoder.pop()
        assert popped is not None
        out.append(popped[0])
    return out


async def pongs(stream: AsyncIterator[Any], count: int) -> list[int]:
    """The ids of the next `count` pongs of `stream` (bounded)."""
    ids: list[int] = []
    async for item in stream:
        if "Pong" in item:
            ids.append(item["Pong"]["id"])
            if len(ids) == count:
                break
    return ids


@pytest.mark.asyncio
async def test_cancelled_waits_lose_no_event(room_server: Any, pool: vv.VornConnectionPool) -> None:
    room = pool.join_room(room_server.gateway, token=room_server.token("cancelled-waits"))
    rpcs = room.rpcs()
    await next_matching(rpcs, named("Joined"))
    count = 300
    for i in range(count):
        room.send_rpc({"Ping": {"id": i}})
    # Waits that time out (are cancelled) all the time, some of them while
    # their item is on its way: every pong still arrives once, in order.
    got: list[int] = []
    deadline = time.monotonic() + WAIT * 3
    while len(got) < count and time.monotonic() < deadline:
        try:
            item = await asyncio.wait_for(anext(rpcs), 0.0005)
        except asyncio.TimeoutError:
            continue
        if "Pong" in item:
            got.append(item["Pong"]["id"])
    assert got == list(range(count))


@pytest.mark.asyncio
async def test_a_reader_that_falls_behind_loses_no_event(room_server: Any, pool: vv.VornConnectionPool) -> None:
    room = pool.join_room(room_server.gateway, token=room_server.token("behind"))
    rpcs = room.rpcs()  # held, and not read while the pongs come
    await within(room.joined())
    count = EVENT_BOUND + 1500
    for i in range(count):
        room.send_rpc({"Ping": {"id": i}})
    await asyncio.sleep(1.0)
    assert await within(pongs(rpcs, count), WAIT * 3) == list(range(count))
    assert room.dump()["dropped_events"] == 0
    assert room.dump()["join"] == "joined"


@pytest.mark.asyncio
async def test_events_beyond_the_bound_are_dropped_while_no_stream_is_held(
    room_server: Any, pool: vv.VornConnectionPool
) -> None:
    room = pool.join_room(room_server.gateway, token=room_server.token("unheld"))
    await within(room.joined())
    count = EVENT_BOUND + 200
    for i in range(count):
        room.send_rpc({"Ping": {"id": i}})
    await eventually(lambda: room.dump()["dropped_events"] >= count - EVENT_BOUND)
    room.send_rpc({"Ping": {"id": count}})
    # What is left is the newest, in order, up to the last pong.
    kept: list[int] = []
    async for item in within_stream_until_end(room.rpcs()):
        if "Pong" in item:
            kept.append(item["Pong"]["id"])
            if kept[-1] == count:
                break
    assert kept == sorted(kept) and len(kept) <= EVENT_BOUND + 1
    assert room.dump()["dropped_events"] + len(kept) >= count


@pytest.mark.asyncio
async def test_unread_voice_keeps_the_newest_second_of_each_talker(
    room_server: Any, pool: vv.VornConnectionPool
) -> None:
    speaker = pool.join_room(room_server.gateway, token=room_server.token("unread-voice", "speaker"))
    listener = pool.join_room(room_server.gateway, token=room_server.token("unread-voice", "listener"))
    own, _, _ = await within(speaker.joined())
    await within(listener.joined())
    await next_matching(speaker.rpcs(), named("PeerJoined"))
    sent = voice_datagrams(own, 4 * VOICE_PER_TALKER)
    for datagram in sent:
        speaker.send_datagram(datagram)
        await asyncio.sleep(0.001)
    # Everything has arrived once all but the kept second are dropped.
    await eventually(lambda: listener.dump()["dropped_datagrams"] >= len(sent) - VOICE_PER_TALKER)
    datagrams = listener.datagrams()
    received: list[bytes] = []
    while not received or not received[-1].endswith(sent[-1]):
        received.append((await within(anext(datagrams))).data)
    assert len(received) <= VOICE_PER_TALKER
    indexes = [next(i for i, d in enumerate(sent) if r.endswith(d)) for r in received]
    assert indexes == sorted(indexes) and indexes[0] >= len(sent) - VOICE_PER_TALKER - 1


@pytest.mark.asyncio
async def test_a_dropped_room_says_so_before_its_streams_end(room_server: Any, pool: vv.VornConnectionPool) -> None:
    room = pool.join_room(room_server.gateway, token=room_server.token("abandoned"))
    await within(room.joined())
    rpcs = room.rpcs()
    del room
    items = [item async for item in within_stream_until_end(rpcs)]
    assert items[-1] == {"RoomStatusChanged": {"message": "room has been abandoned", "status": "closed"}}


async def within_stream_until_end(stream: AsyncIterator[Any]) -> AsyncIterator[Any]:
    """The items of `stream` until it ends, each awaited with a bound, all
    within one bound."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        try:
            yield await within(anext(stream))
        except StopAsyncIteration:
            return
    raise AssertionError("the stream did not end in time")


def test_loops_that_are_done_with_are_not_kept(room_server: Any) -> None:
    pool = vv.VornConnectionPool()
    try:
        room = pool.join_room(room_server.gateway, token=room_server.token("loops"))
        finished: list[weakref.ref[asyncio.AbstractEventLoop]] = []

        async def joined() -> Any:
            finished.append(weakref.ref(asyncio.get_running_loop()))
            return await within(room.joined())

        asyncio.run(joined())
        # A loop closed while a future of it still waits for the room.
        stranded_loop = asyncio.new_event_loop()
        stranded = weakref.ref(stranded_loop)

        async def start() -> None:
            rpcs = room.rpcs()
            await next_matching(rpcs, named("Joined"))
            rpcs.__anext__()  # futures that wait, never awaited
            rpcs.__anext__()

        stranded_loop.run_until_complete(start())
        stranded_loop.close()
        del stranded_loop

        # The next loop lets the stranded one go; what its futures waited
        # for goes to the new loop's consumers.
        async def pong() -> Any:
            rpcs = room.rpcs()
            room.send_rpc({"Ping": {"id": 5}})
            return await next_matching(rpcs, named("Pong"))

        assert asyncio.run(pong()) == {"Pong": {"id": 5}}
        gc.collect()
        assert finished[0]() is None and stranded() is None
    finally:
        pool.shutdown()
