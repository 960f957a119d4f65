"""What the server holds for a peer that does not keep up: its senders are
slowed by flow control, and a peer that stays behind is closed."""

from __future__ import annotations

import asyncio
import contextlib
import random
import uuid
from collections.abc import Iterator

import msgpack
import pytest
from conftest import sfu_claims
from devclient import RoomClient, ServerInfo, joined_client, start_server, stop_server, wait_for_log

from vorn_devserver import wire
from vorn_devserver.tokens import AccessKey

MiB = 1 << 20


async def two_peers(server: ServerInfo, key: AccessKey, stack: contextlib.AsyncExitStack):
    r = "backlog-" + uuid.uuid4().hex[:8]
    a, _ = await joined_client(server, stack, {"token": key.sign_claims(sfu_claims(r))})
    b, pb = await joined_client(server, stack, {"token": key.sign_claims(sfu_claims(r))})
    await a.next_event("PeerJoined")
    return a, b, pb


async def credit_when_blocked(a: RoomClient, stream_id: int, timeout: float = 20.0) -> int:
    """The flow-control credit of ``a``'s stream once ``a`` has sent all of it
    and has got no more for a second (or at the timeout)."""
    stream = a._quic._streams[stream_id]
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    credit, since = stream.max_stream_data_remote, loop.time()
    while loop.time() < deadline:
        await asyncio.sleep(0.1)
        if stream.max_stream_data_remote != credit or stream.sender.highest_offset < credit:
            credit, since = stream.max_stream_data_remote, loop.time()
        elif loop.time() - since >= 1.0:
            break
    return credit


def open_socket_stream(a: RoomClient, to_peer: int, data: bytes, end: bool) -> int:
    hello = {"Socket": {"address": wire.SocketAddress(to_peer, 9, False).pack(), "priority": 0, "label": 0}}
    return a.open_uni(msgpack.packb(hello) + data, end=end)


@pytest.mark.asyncio
async def test_socket_stream_sender_waits_for_a_peer_that_does_not_read(
    server: ServerInfo, key: AccessKey
) -> None:
    async with contextlib.AsyncExitStack() as stack:
        a, b, pb = await two_peers(server, key, stack)
        b.stop_reading()
        data = random.Random(7).randbytes(5 * MiB)
        sid = open_socket_stream(a, pb, data, end=True)
        # the server lets the sender run only a bounded way ahead of the reader
        credit = await credit_when_blocked(a, sid)
        assert credit < 4 * MiB
        b.resume_reading()
        await b.wait_for(lambda: any(s.ended for s in b.uni_streams.values()), timeout=60)
        (got,) = b.uni_streams.values()
        unpacker = msgpack.Unpacker(raw=False)
        unpacker.feed(bytes(got.data))
        unpacker.unpack()
        assert bytes(got.data)[unpacker.tell() :] == data


@pytest.mark.asyncio
async def test_peer_that_does_not_read_its_events_is_closed(server: ServerInfo, key: AccessKey) -> None:
    async with contextlib.AsyncExitStack() as stack:
        a, b, pb = await two_peers(server, key, stack)
        b.stop_reading()
        blob = random.Random(8).randbytes(512 * 1024)
        for _ in range(24):  # 12 MiB of PeerChanged toward b
            a.call({"ChangeSelf": {"user_data": blob}})
        assert await a.next_event("PeerLeft", timeout=30) == {"peer_id": pb}
        await wait_for_log(server, "too slow")


@pytest.fixture
def impatient_server(key: AccessKey) -> Iterator[ServerInfo]:
    info = start_server("--access-key", key.text, "--slow-peer-timeout", "1")
    yield info
    stop_server(info.process)


@pytest.mark.asyncio
async def test_peer_that_stays_behind_is_closed(impatient_server: ServerInfo, key: AccessKey) -> None:
    server = impatient_server
    async with contextlib.AsyncExitStack() as stack:
        a, b, pb = await two_peers(server, key, stack)
        b.stop_reading()
        sid = open_socket_stream(a, pb, bytes(4 * MiB), end=False)
        assert await a.next_event("PeerLeft", timeout=15) == {"peer_id": pb}
        await a.wait_for(lambda: sid in a.stops)  # the stream toward it ends too
        log = await wait_for_log(server, "too slow")
        assert f"closing peer {pb} in room" in log


@pytest.fixture
def tolerant_server(key: AccessKey) -> Iterator[ServerInfo]:
    info = start_server("--access-key", key.text, "--backlog-limit", str(64 * MiB), "--slow-peer-timeout", "60")
    yield info
    stop_server(info.process)


@pytest.mark.asyncio
async def test_backlog_limit_flag_keeps_a_peer_that_falls_far_behind(
    tolerant_server: ServerInfo, key: AccessKey
) -> None:
    async with contextlib.AsyncExitStack() as stack:
        a, b, pb = await two_peers(tolerant_server, key, stack)
        b.stop_reading()
        blob = random.Random(9).randbytes(512 * 1024)
        for _ in range(24):  # 12 MiB of PeerChanged toward b, past the default limit
            a.call({"ChangeSelf": {"user_data": blob}})
        a.call({"Ping": {"id": 1}})
        await a.next_event("Pong", timeout=30)  # every call above was handled
        b.resume_reading()
        for _ in range(24):  # all of them, on a connection the server kept
            await b.next_event("PeerChanged", timeout=30)
