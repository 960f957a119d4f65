"""A pool's threads and sockets: threads=N spreads rooms over N named
threads, every room's traffic still flows, the rooms of a pool share their
UDP sockets, and shutdown ends every thread."""

from __future__ import annotations

import asyncio
import os
from typing import Any

import pytest

import vorn_voice as vv
from test_impairment import pool_threads
from test_rooms import voice_datagram

WAIT = 10.0


def udp_sockets() -> int:
    """Open UDP sockets of this process (IPv4 and IPv6)."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    for table in ("/proc/self/net/udp", "/proc/self/net/udp6"):
        with open(table) as lines:
            next(lines)
            count += sum(1 for line in lines if line.split()[9] in inodes)
    return count


@pytest.mark.parametrize(("threads", "rooms"), [(1, 4), (3, 6)])
@pytest.mark.asyncio
async def test_rooms_spread_over_the_threads_share_one_socket_each(
    room_server: Any, threads: int, rooms: int
) -> None:
    before_threads, before_sockets = pool_threads(), udp_sockets()
    pool = vv.VornConnectionPool(threads=threads)
    try:
        assert pool_threads() == before_threads + threads
        # Pairs of rooms: the speaker and the listener of each pair may sit
        # on different threads.
        pairs = []
        for i in range(rooms // 2):
            speaker = pool.join_room(room_server.gateway, token=room_server.token(f"threads-{threads}-{i}", "a"))
            listener = pool.join_room(room_server.gateway, token=room_server.token(f"threads-{threads}-{i}", "b"))
            pairs.append((speaker, listener))
        everyone = [room for pair in pairs for room in pair]
        await asyncio.wait_for(asyncio.gather(*(r.joined() for r in everyone)), WAIT)
        # One socket per thread that holds a room (the server is on IPv4).
        assert udp_sockets() - before_sockets <= threads

        datagram = voice_datagram()

        async def one_arrives(speaker: vv.VornRoom, listener: vv.VornRoom) -> None:
            stream = listener.datagrams()
            while True:
                speaker.send_datagram(datagram)
                try:
                    await asyncio.wait_for(anext(stream), 0.2)
                    return
                except asyncio.TimeoutError:
                    pass

        await asyncio.wait_for(asyncio.gather(*(one_arrives(s, l) for s, l in pairs)), WAIT)
    finally:
        pool.shutdown()
    assert pool_threads() == before_threads
    assert udp_sockets() == before_sockets


@pytest.mark.parametrize("threads", [0, 65])
def test_threads_out_of_range_raise(threads: int) -> None:
    with pytest.raises(vv.VornError) as info:
        vv.VornConnectionPool(threads=threads)
    assert info.value.args == ("threads must be in range 1..=64",)


def test_threads_must_be_an_int() -> None:
    with pytest.raises(TypeError):
        vv.VornConnectionPool(threads="2")  # type: ignore[arg-type]
    with pytest.raises(OverflowError):
        vv.VornConnectionPool(threads=-1)
