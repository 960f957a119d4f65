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


class QuietLink:
    remote = "test"

    def send_event(self, data: bytes) -> None:
        pass

    def send_datagram(self, body: bytes) -> None:
        pass

    def close(self, reason: str) -> None:
        pass


def test_channel_masks_are_bounded_per_peer_and_room_and_forgotten_with_their_peer() -> None:
    from vorn_devserver.rooms import MAX_PEER_MASKS, MAX_ROOM_MASKS, RoomRegistry

    registry = RoomRegistry()

    def join(masks: list[tuple[int, int]]):
        return registry.join(customer="c", room_id="r", user_id="u", user_data=b"",
                             masks=masks, link=QuietLink(), reconnect_token=None)

    flood = [(1000 + i, 1) for i in range(MAX_PEER_MASKS + 500)]
    a = join(flood)
    assert len(a.masks) == MAX_PEER_MASKS
    # once full: entries already held still change, and the default always applies
    assert a.set_masks([(1000, 2), (0, 4), (99_999, 8)], reset=False) == 1
    assert (a.masks[1000], a.masks[0], 99_999 in a.masks) == (2, 4, False)

    others = [join(flood) for _ in range(MAX_ROOM_MASKS // MAX_PEER_MASKS + 2)]
    room = a.room
    assert room.mask_count == sum(len(p.masks) for p in room.peers.values())
    assert room.mask_count <= MAX_ROOM_MASKS + len(room.peers)  # + one default each
    assert len(others[-1].masks) == 0

    # a peer's leaving frees its entries and those naming it
    b = others[0]
    a.set_masks([(b.peer_id, 3)], reset=True)
    registry.leave(b)
    assert b.peer_id not in a.masks
    assert room.mask_count == sum(len(p.masks) for p in room.peers.values())
    others[-1].set_masks(flood[:10], reset=False)
    assert len(others[-1].masks) == 10


@pytest.mark.asyncio
async def test_mask_flood_leaves_rooms_listing_small_and_masks_working(server: ServerInfo, key: AccessKey) -> None:
    from vorn_devserver.rooms import MAX_PEER_MASKS

    async with contextlib.AsyncExitStack() as stack:
        (a, pa), (b, pb) = await room_of(server, key, stack, [{}, {}])
        b.call({"SetChannelMasks": {"masks": [[pa, 1 << 2]], "reset": False}})
        # about what one peer sent in a second in the field, ten times over
        for start in range(0, 400_000, 40_000):
            b.call({"SetChannelMasks": {"masks": [[10_000 + i, 1] for i in range(start, start + 40_000)], "reset": False}})
        # an entry already held still changes: b hears channel 3 from a, not 2
        b.call({"SetChannelMasks": {"masks": [[pa, 1 << 3]], "reset": False}})
        b.call({"Ping": {"id": 1}})
        await b.next_event("Pong")
        (listed,) = [p for r in (await server.aadmin("/rooms"))["rooms"] for p in r["peers"] if p["peer_id"] == pb]
        assert len(listed["masks"]) == MAX_PEER_MASKS and [pa, 1 << 3] in listed["masks"]
        a.send_datagram(media(pa, [2]))
        a.send_datagram(media(pa, [3]))
        assert await received(b) == [media(pa, [3])]
