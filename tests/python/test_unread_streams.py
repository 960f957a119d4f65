"""An application that holds its event and datagram streams but does not read
them for a while: once it reads again it gets every room message exactly once
and in order, and its room is still joined."""

from __future__ import annotations

import asyncio
from collections.abc import Iterator

import pytest
from flood_support import drain_datagrams, drain_messages, send_flood, still_answers
from reference_server import RoomServer, start_room_server

import vorn_voice as vv

MESSAGES = 2000
DATAGRAMS = 2000


@pytest.fixture(scope="module")
def patient_server() -> Iterator[RoomServer]:
    # keeps a peer that falls behind by the whole flood, for as long as it takes
    with start_room_server("--backlog-limit", str(64 << 20), "--slow-peer-timeout", "120") as server:
        yield server


@pytest.mark.asyncio
async def test_messages_sent_while_the_reader_sleeps_arrive_once_and_in_order(
    patient_server: RoomServer,
) -> None:
    server = patient_server
    async with vv.VornConnectionPool() as pool:
        listener = pool.join_room(server.gateway, token=server.token("unread", "listener"))
        talker = pool.join_room(server.gateway, token=server.token("unread", "talker"))
        await asyncio.wait_for(asyncio.gather(listener.joined(), talker.joined()), 10)
        rpcs = listener.rpcs()
        datagrams = listener.datagrams()
        await send_flood(talker, MESSAGES, DATAGRAMS)
        await asyncio.sleep(2)  # the reader sleeps while the flood arrives
        drained = await drain_messages(rpcs, MESSAGES, timeout=60)
        assert drained.seqs == list(range(MESSAGES))
        assert set(drained.statuses) <= {"joining", "joined"}
        assert drained.statuses.count("joining") <= 1  # the initial connect only
        assert await still_answers(listener, rpcs)
        assert listener.own_peer_id is not None
        # datagrams may be dropped, but those queued are still handed out
        assert await drain_datagrams(datagrams, quiet=1.0, timeout=30) > 0
