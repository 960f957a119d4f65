"""Datagram relay with the sender check and channel masks; socket relay."""

from __future__ import annotations

import asyncio
import contextlib
import uuid

import msgpack
import pytest
from conftest import sfu_claims
from devclient import ServerInfo, RoomClient, joined_client

from vorn_devserver import wire
from vorn_devserver.tokens import AccessKey

ALL = (1 << 64) - 1


def media(sender: int, channels: list[int], kind: int = 0) -> bytes:
    body = bytes([kind]) + msgpack.packb(sender) + msgpack.packb([[c] for c in channels])
    if kind == 1:
        body += msgpack.packb({1: 1, 2: 2, 4: b"opus"})
    return body


async def received(c: RoomClient, wait: float = 0.3) -> list[bytes]:
    """Everything that arrives within ``wait`` seconds."""
    got = []
    with contextlib.suppress(TimeoutError):
        while True:
            got.append(await c.next_datagram(wait))
    return got


async def room_of(server: ServerInfo, key: AccessKey, stack, hellos: list[dict]) -> list[tuple[RoomClient, int]]:
    r = "relay-" + uuid.uuid4().hex[:8]
    peers = []
    for extra in hellos:
        peers.append(await joined_client(server, stack, {"token": key.sign_claims(sfu_claims(r)), **extra}))
    return peers


@pytest.mark.asyncio
async def test_datagram_sender_check_and_masks(server: ServerInfo, key: AccessKey) -> None:
    async with contextlib.AsyncExitStack() as stack:
        (a, pa), (b, pb), (c, pc) = await room_of(
            server,
            key,
            stack,
            [
                {},
                # b hears only channel 1 from everyone by default
                {"channel_masks": [[0, 1 << 1]]},
                {},
            ],
        )
        # c hears channels 2 and 3 from a, and nothing from anyone else
        c.call({"SetChannelMasks": {"masks": [[pa, 0b1100], [0, 0]], "reset": True}})
        await asyncio.sleep(0.05)

        cases = [
            (media(pa, [1], kind=1), {"b"}),  # audio on channel 1: b yes, c no
            (media(pa, [2]), {"c"}),
            (media(pa, [1, 3]), {"b", "c"}),
            (media(pa, []), {"b", "c"}),  # no positions reaches everyone
            (media(0, [1]), set()),  # not stamped with the sender: dropped
            (media(pb, [1]), set()),  # names another peer: dropped
            (media(pa, [1]) + b"\x00", set()),  # trailing bytes: never relayed
        ]
        for body, expected in cases:
            a.send_datagram(body)
            got_b, got_c = await asyncio.gather(received(b, 0.15), received(c, 0.15))
            assert {n for n, got in (("b", got_b), ("c", got_c)) if got} == expected, body
            for got in (got_b, got_c):
                assert got in ([], [body])
        assert await received(a, 0.05) == []  # never echoed to the sender

        # masks change: b resets to all channels from a; c's entry for b is the default 0
        b.call({"SetChannelMasks": {"masks": [[pa, ALL]], "reset": False}})
        c.call({"SetChannelMasks": {"masks": [[0, 1 << 5]], "reset": True}})
        await asyncio.sleep(0.05)
        a.send_datagram(media(pa, [2]))
        b.send_datagram(media(pb, [5]))
        assert await received(b, 0.15) == [media(pa, [2])]
        got_c = await received(c, 0.15)
        assert got_c == [media(pb, [5])]


@pytest.mark.asyncio
async def test_socket_datagram_rewrites_address(server: ServerInfo, key: AccessKey) -> None:
    async with contextlib.AsyncExitStack() as stack:
        (a, pa), (b, pb), (c, _) = await room_of(server, key, stack, [{}, {}, {}])
        to_b = wire.SocketAddress(peer_id=pb, port=7, reply=False).pack()
        a.send_datagram(wire.socket_datagram(b"", to_b, 3, 4, b"payload"))
        got = await b.next_datagram()
        parsed = wire.parse_datagram(got)
        assert wire.SocketAddress.unpack(parsed.socket_id) == wire.SocketAddress(pa, 7, False)
        assert (parsed.priority, parsed.label, got[parsed.payload_offset :]) == (3, 4, b"payload")
        assert await received(c, 0.1) == []
        # a reply goes back with the reply flag kept
        b.send_datagram(wire.socket_datagram(b"", wire.SocketAddress(pa, 7, True).pack(), 0, 0, b""))
        back = wire.parse_datagram(await a.next_datagram())
        assert wire.SocketAddress.unpack(back.socket_id) == wire.SocketAddress(pb, 7, True)
        # unknown destination: dropped
        a.send_datagram(wire.socket_datagram(b"", wire.SocketAddress(999, 1, False).pack(), 0, 0, b"x"))
        assert await received(b, 0.1) == [] and await received(c, 0.05) == []


@pytest.mark.asyncio
async def test_socket_stream_relay(server: ServerInfo, key: AccessKey) -> None:
    async with contextlib.AsyncExitStack() as stack:
        (a, pa), (b, pb) = await room_of(server, key, stack, [{}, {}])
        hello = {"Socket": {"address": wire.SocketAddress(pb, 9, False).pack(), "priority": 1, "label": 2}}
        big = bytes(range(256)) * 400
        body = msgpack.packb(len(big)) + big + msgpack.packb(0)
        # the hello and the first bytes in one piece, the rest later
        sid = a.open_uni(msgpack.packb(hello) + body[:10], end=False)
        a._quic.send_stream_data(sid, body[10:], end_stream=True)
        a.transmit()
        await b.wait_for(lambda: any(s.ended for s in b.uni_streams.values()))
        (stream,) = b.uni_streams.values()
        unpacker = msgpack.Unpacker(raw=False)
        unpacker.feed(bytes(stream.data))
        got_hello = unpacker.unpack()
        assert got_hello == {
            "Socket": {"address": wire.SocketAddress(pa, 9, False).pack(), "priority": 1, "label": 2}
        }
        assert bytes(stream.data)[unpacker.tell() :] == body

        # a stream to a peer that is not there is stopped
        lost = {"Socket": {"address": wire.SocketAddress(77, 1, False).pack(), "priority": 0, "label": 0}}
        sid = a.open_uni(msgpack.packb(lost), end=False)
        await a.wait_for(lambda: sid in a.stops)
