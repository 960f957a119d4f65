"""Peer sockets from Python: two peers of a room exchanging reliable and
unreliable messages through the reference server."""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator
from typing import Any

import pytest
import pytest_asyncio

import vorn_voice as vv

WAIT = 20.0


async def within(awaitable: Any, timeout: float = WAIT) -> Any:
    return await asyncio.wait_for(awaitable, timeout)


@pytest_asyncio.fixture
async def pool() -> AsyncIterator[vv.VornConnectionPool]:
    async with vv.VornConnectionPool() as opened:
        yield opened


async def pair(room_server: Any, pool: vv.VornConnectionPool, name: str) -> tuple[vv.VornRoom, vv.VornRoom, int, int]:
    a = pool.join_room(room_server.gateway, token=room_server.token(name, "alice"))
    b = pool.join_room(room_server.gateway, token=room_server.token(name, "bob"))
    a_id = (await within(a.joined()))[0]
    b_id = (await within(b.joined()))[0]
    # Sockets go to peers in the room as each side's events tell it.
    await within(sees(a, b_id))
    await within(sees(b, a_id))
    return a, b, a_id, b_id


async def sees(room: vv.VornRoom, peer_id: int) -> None:
    while peer_id not in room.peers:
        await asyncio.sleep(0.01)


@pytest.mark.asyncio
async def test_reliable_messages_both_ways(room_server: Any, pool: vv.VornConnectionPool) -> None:
    a, b, a_id, b_id = await pair(room_server, pool, "py-reliable")
    socket = a.create_socket(b_id, priority=5, label=9)
    assert socket.id > a.id
    assert repr(socket) == f"VornSocket(id={socket.id}, remote_peer_id={b_id}, kind=0, inbound=false)"
    info = socket.info
    assert (info.kind, info.is_inbound, info.remote_peer_id, info.priority, info.label, info.unsent_bytes) == (
        vv.VornSocketType.Reliable, False, b_id, 5, 9, 0)

    incoming = b.sockets()
    # Nothing reaches the peer before the first message.
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(anext(incoming), 0.3)

    assert socket.send(b"") is None
    socket.send(b"hi")
    first = await within(anext(incoming))
    second = await within(anext(incoming))
    assert (first.data, second.data) == (b"", b"hi")
    peer_socket = first.socket
    assert repr(second) == f"VornSocketMessage(socket_id={peer_socket.id}, peer_id={a_id}, len=2)"
    assert peer_socket.remote_peer_id == a_id
    peer_info = peer_socket.info
    assert (peer_info.is_inbound, peer_info.priority, peer_info.label) == (True, 5, 9)
    assert repr(peer_socket).endswith("kind=0, inbound=true)")

    peer_socket.send(b"back")
    answer = await within(anext(a.sockets()))
    assert answer.data == b"back" and answer.socket.id == socket.id

    socket.close()
    with pytest.raises(vv.VornError, match="^socket closed$"):
        socket.send(b"late")


@pytest.mark.asyncio
async def test_unreliable_messages_and_size_limit(room_server: Any, pool: vv.VornConnectionPool) -> None:
    a, b, _, b_id = await pair(room_server, pool, "py-unreliable")
    socket = a.create_socket(b_id, vv.VornSocketType.Unreliable)
    assert repr(socket).endswith("kind=1, inbound=false)")
    incoming = b.sockets()
    got = None
    for _ in range(20):  # datagrams may be lost
        socket.send(b"ping")
        try:
            got = await asyncio.wait_for(anext(incoming), 0.25)
            break
        except asyncio.TimeoutError:
            pass
    assert got is not None and got.data == b"ping"
    assert got.socket.info.kind == vv.VornSocketType.Unreliable
    with pytest.raises(vv.VornError, match=r"^message can be at most \d+ bytes long$"):
        socket.send(bytes(5000))


@pytest.mark.asyncio
async def test_two_iterators_share_one_queue(room_server: Any, pool: vv.VornConnectionPool) -> None:
    a, b, _, b_id = await pair(room_server, pool, "py-shared")
    socket = a.create_socket(b_id)
    for i in range(20):
        socket.send(bytes([i]))
    one, two = b.sockets(), b.sockets()
    items = await within(asyncio.gather(*(anext(one if i % 2 else two) for i in range(20))))
    assert sorted(item.data for item in items) == [bytes([i]) for i in range(20)]


@pytest.mark.asyncio
async def test_argument_and_size_errors(room_server: Any, pool: vv.VornConnectionPool) -> None:
    a, _, _, b_id = await pair(room_server, pool, "py-errors")
    with pytest.raises(TypeError, match="remote_peer_id"):
        a.create_socket("1")
    with pytest.raises(OverflowError, match="remote_peer_id"):
        a.create_socket(-1)
    with pytest.raises(TypeError, match="kind"):
        a.create_socket(b_id, kind=1.5)
    with pytest.raises(OverflowError, match="priority"):
        a.create_socket(b_id, priority=2**31)
    with pytest.raises(TypeError, match="label"):
        a.create_socket(b_id, label="x")
    for kind in (vv.VornSocketType.Reliable, vv.VornSocketType.Unreliable):
        for absent in (9999, a.own_peer_id):  # no such peer; the own peer is not among the others
            with pytest.raises(vv.VornError, match=f"^failed to create socket; peer {absent} is not in the room$"):
                a.create_socket(absent, kind)
    socket = a.create_socket(b_id)
    with pytest.raises(TypeError, match="data"):
        socket.send("text")
    with pytest.raises(vv.VornError, match="^message can be at most 10485760 bytes long$"):
        socket.send(bytes(10485761))
    socket.send(bytes(10485760))
    assert socket.info.unsent_bytes <= 10485760


@pytest.mark.asyncio
async def test_sockets_fail_after_a_reconnect(room_server: Any, pool: vv.VornConnectionPool) -> None:
    a, _, a_id, b_id = await pair(room_server, pool, "py-reconnect")
    reliable = a.create_socket(b_id)
    unreliable = a.create_socket(b_id, kind=vv.VornSocketType.Unreliable)
    rpcs = a.rpcs()
    room_server.admin("/kick", {"room_id": "py-reconnect", "peer_id": a_id})

    async def rejoined() -> None:
        seen_joining = False
        async for item in rpcs:
            state = item.get("RoomStatusChanged", {}).get("status")
            if state == "joining" and item["RoomStatusChanged"]["message"] != "initial connect":
                seen_joining = True
            if seen_joining and state == "joined":
                return

    await within(rejoined())
    for socket in (reliable, unreliable):
        with pytest.raises(vv.VornError, match="^socket closed$"):
            socket.send(b"x")
    await within(sees(a, b_id))  # the roster starts anew with the session's join
    a.create_socket(b_id).send(b"fresh")


@pytest.mark.asyncio
async def test_before_the_first_session(room_server: Any, pool: vv.VornConnectionPool) -> None:
    room = pool.join_room(room_server.gateway, token=room_server.token("py-early"))
    # Before the join nobody is known to be in the room.
    for kind in (vv.VornSocketType.Reliable, vv.VornSocketType.Unreliable):
        with pytest.raises(vv.VornError, match="^failed to create socket; the room is not connected$"):
            room.create_socket(1, kind)
    await within(room.joined())
