from __future__ import annotations

import msgpack
import pytest

from vorn_devserver import wire
from vorn_devserver.webtransport import connect_query_status


def media(kind: int, sender: int, positions: list[list[int]], content: bytes = b"") -> bytes:
    return bytes([kind]) + msgpack.packb(sender) + msgpack.packb(positions) + content


AUDIO = msgpack.packb({1: 7, 2: 9, 4: b"opus"})


@pytest.mark.parametrize(
    "body, error",
    [
        (media(0, 3, [[1], [2, 16]]), None),
        (media(1, 3, [], AUDIO), None),
        # encrypted content: an extra key 6 with an array is fine
        (media(1, 3, [], msgpack.packb({6: [1, 2, b"x"]})), None),
        (media(7, 3, [[5]], b"\xc1garbage"), None),
        (media(0, 3, []) + b"\x00", "trailing bytes"),
        (media(1, 3, [], AUDIO + b"\x00"), "invalid audio"),
        (media(1, 3, [], msgpack.packb({4: "text"})), "invalid audio"),
        (media(0, 3, [[64]]), "invalid channel"),
        (media(0, 3, [[256]]), "out of range"),
        (media(0, 3, [[1, 2, 3, 4, 5]]), "only 3d"),
        (media(0, 3, [[c] for c in range(13)]), "too many channels"),
        (b"\x80", "isn't match"),
        (b"\x02" + msgpack.packb(1 << 53) + b"\x00\x00", "out of range"),
    ],
)
def test_parse_datagram(body: bytes, error: str | None) -> None:
    if error is None:
        wire.parse_datagram(body)
    else:
        with pytest.raises(wire.WireError, match=error):
            wire.parse_datagram(body)


def test_header_channels() -> None:
    header = wire.parse_datagram(media(0, 9, [[], [3, 1], [3], [63]])).header
    assert header is not None
    assert header.sender == 9 and header.channels == (1 | 1 << 3 | 1 << 63)


def test_socket_address_layout() -> None:
    assert wire.SocketAddress(peer_id=1, port=1, reply=False).pack() == 0x22
    a = wire.SocketAddress(peer_id=0x12345678, port=0xABCDE, reply=True)
    assert a.pack() < 1 << 53
    assert wire.SocketAddress.unpack(a.pack()) == a


@pytest.mark.parametrize(
    "path, status",
    [
        ("/?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=AB-CD", 200),
        ("/room?api-version=v1&version=1.0.0-rc.1&uid=x", 200),
        ("/?api-version=v3&version=2.1.0&uid=x", 501),
        ("/?api-version=v2&version=2.1&uid=x", 400),
        ("/?api-version=v2&version=2.1.0", 400),
        ("/?api-version=v2&api-version=v2&version=2.1.0&uid=x", 400),
        ("/", 400),
        ("/?%zz", 400),
    ],
)
def test_connect_query(path: str, status: int) -> None:
    assert connect_query_status(path) == status
