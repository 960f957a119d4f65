"""Byte formats the server reads and writes: QUIC varints, voice and socket
datagrams, socket addresses and the MessagePack room messages."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import msgpack

KIND_HEADER_ONLY = 0
KIND_AUDIO = 1
KIND_SOCKET = 2

MAX_POSITIONS = 12
ALL_CHANNELS = (1 << 64) - 1
MAX_SOCKET_ID = 1 << 53
U32_MAX = 0xFFFFFFFF


class WireError(ValueError):
    """Bytes that do not follow the format."""


# QUIC variable-length integers -------------------------------------------------


def encode_varint(value: int) -> bytes:
    if value < 0x40:
        return bytes([value])
    if value < 0x4000:
        return (value | 0x4000).to_bytes(2, "big")
    if value < 0x40000000:
        return (value | 0x80000000).to_bytes(4, "big")
    if value < 0x4000000000000000:
        return (value | 0xC000000000000000).to_bytes(8, "big")
    raise WireError("varint out of range")


def read_varint(data: bytes, offset: int = 0) -> tuple[int, int]:
    """Return (value, offset after it)."""
    if offset >= len(data):
        raise WireError("truncated varint")
    length = 1 << (data[offset] >> 6)
    end = offset + length
    if end > len(data):
        raise WireError("truncated varint")
    value = data[offset] & 0x3F
    for b in data[offset + 1 : end]:
        value = (value << 8) | b
    return value, end


# A tiny MessagePack reader for the datagram header, which must be read value by
# value to find where the header ends.


def _read_int(data: bytes, i: int) -> tuple[int, int]:
    if i >= len(data):
        raise WireError("failed to read MessagePack marker")
    m = data[i]
    if m <= 0x7F:
        return m, i + 1
    if m >= 0xE0:
        return m - 0x100, i + 1
    sizes = {0xCC: 1, 0xCD: 2, 0xCE: 4, 0xCF: 8, 0xD0: 1, 0xD1: 2, 0xD2: 4, 0xD3: 8}
    n = sizes.get(m)
    if n is None:
        raise WireError("the type decoded isn't match with the expected one")
    end = i + 1 + n
    if end > len(data):
        raise WireError("failed to read MessagePack data")
    return int.from_bytes(data[i + 1 : end], "big", signed=m >= 0xD0), end


def _read_array_len(data: bytes, i: int) -> tuple[int, int]:
    if i >= len(data):
        raise WireError("failed to read MessagePack marker")
    m = data[i]
    if 0x90 <= m <= 0x9F:
        return m & 0x0F, i + 1
    if m in (0xDC, 0xDD):
        n = 2 if m == 0xDC else 4
        if i + 1 + n > len(data):
            raise WireError("failed to read MessagePack data")
        return int.from_bytes(data[i + 1 : i + 1 + n], "big"), i + 1 + n
    raise WireError("the type decoded isn't match with the expected one")


@dataclass(frozen=True, slots=True)
class MediaHeader:
    sender: int
    channels: int  # mask of the channels named by the positions
    has_positions: bool
    end: int  # offset just after the header


def read_media_header(data: bytes, i: int) -> MediaHeader:
    sender, i = _read_int(data, i)
    if not 0 <= sender <= U32_MAX:
        raise WireError("out of range integral type conversion attempted")
    count, i = _read_array_len(data, i)
    if count > MAX_POSITIONS:
        raise WireError("too many channels")
    channels = 0
    for _ in range(count):
        n, i = _read_array_len(data, i)
        if n > 4:
            raise WireError("only 3d position supported")
        channel = 0
        for k in range(n):
            v, i = _read_int(data, i)
            if k == 0:
                if not 0 <= v <= 255:
                    raise WireError("out of range integral type conversion attempted")
                if v > 63:
                    raise WireError("invalid channel")
                channel = v
            elif not -(1 << 31) <= v < (1 << 31):
                raise WireError("out of range integral type conversion attempted")
        channels |= 1 << channel
    return MediaHeader(sender=sender, channels=channels, has_positions=count > 0, end=i)


def _check_audio_content(rest: bytes) -> None:
    try:
        content = msgpack.unpackb(rest, strict_map_key=False, raw=False)
    except (ValueError, msgpack.ExtraData, msgpack.FormatError, msgpack.StackError) as exc:
        raise WireError("invalid audio content") from exc
    if not isinstance(content, dict):
        raise WireError("the type decoded isn't match with the expected one")
    for key, value in content.items():
        if not isinstance(key, int) or isinstance(key, bool) or not 0 <= key <= 0x7F:
            raise WireError("the type decoded isn't match with the expected one")
        if key in (1, 2) and not (
            isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= U32_MAX
        ):
            raise WireError("invalid audio content")
        if key == 3 and not isinstance(value, bool):
            raise WireError("invalid audio content")
        if key == 4 and not isinstance(value, bytes):
            raise WireError("invalid audio content")


@dataclass(frozen=True, slots=True)
class ParsedDatagram:
    kind: int
    header: MediaHeader | None = None  # kinds other than 2
    socket_id: int = 0  # kind 2
    priority: int = 0
    label: int = 0
    payload_offset: int = 0  # kind 2: where the socket payload starts


def parse_datagram(body: bytes) -> ParsedDatagram:
    """Parse a datagram body (after the session prefix) as receivers will.

    Kinds 0 and 1 are checked completely, so that nothing a receiver would
    reject is relayed; later kinds need a readable media header."""
    if not body:
        raise WireError("failed to read MessagePack marker")
    kind = body[0]
    if kind >= 0x80:
        raise WireError("the type decoded isn't match with the expected one")
    if kind == KIND_SOCKET:
        socket_id, i = _read_int(body, 1)
        priority, i = _read_int(body, i)
        label, i = _read_int(body, i)
        if not 0 <= socket_id < MAX_SOCKET_ID:
            raise WireError("out of range integral type conversion attempted")
        if not 0 <= priority < (1 << 31) or not 0 <= label < (1 << 31):
            raise WireError("out of range integral type conversion attempted")
        return ParsedDatagram(
            kind=kind, socket_id=socket_id, priority=priority, label=label, payload_offset=i
        )
    header = read_media_header(body, 1)
    if kind == KIND_HEADER_ONLY:
        if header.end != len(body):
            raise WireError("trailing bytes")
    elif kind == KIND_AUDIO:
        _check_audio_content(body[header.end :])
    return ParsedDatagram(kind=kind, header=header)


def encode_uint(value: int) -> bytes:
    """MessagePack unsigned integer in its most compact form."""
    return msgpack.packb(value)


def socket_datagram(
    prefix: bytes, socket_id: int, priority: int, label: int, payload: bytes
) -> bytes:
    return (
        prefix
        + bytes([KIND_SOCKET])
        + encode_uint(socket_id)
        + encode_uint(priority)
        + encode_uint(label)
        + payload
    )


# Socket addresses: peer ID, port and reply flag interleaved in 53 bits.

# (address bit offset, field bit offset, width)
_PEER_BITS = ((1, 0, 4), (8, 4, 4), (24, 8, 8), (37, 16, 16))
_PORT_BITS = ((5, 0, 3), (12, 3, 12), (32, 15, 5))


def _scatter(value: int, layout: tuple[tuple[int, int, int], ...]) -> int:
    out = 0
    for addr_bit, field_bit, width in layout:
        out |= ((value >> field_bit) & ((1 << width) - 1)) << addr_bit
    return out


def _gather(address: int, layout: tuple[tuple[int, int, int], ...]) -> int:
    out = 0
    for addr_bit, field_bit, width in layout:
        out |= ((address >> addr_bit) & ((1 << width) - 1)) << field_bit
    return out


@dataclass(frozen=True, slots=True)
class SocketAddress:
    peer_id: int
    port: int
    reply: bool

    def pack(self) -> int:
        return (
            int(self.reply)
            | _scatter(self.peer_id, _PEER_BITS)
            | _scatter(self.port, _PORT_BITS)
        )

    @staticmethod
    def unpack(address: int) -> SocketAddress:
        return SocketAddress(
            peer_id=_gather(address, _PEER_BITS),
            port=_gather(address, _PORT_BITS),
            reply=bool(address & 1),
        )

    def with_peer(self, peer_id: int) -> SocketAddress:
        return SocketAddress(peer_id=peer_id, port=self.port, reply=self.reply)


# Room messages ------------------------------------------------------------------


def variant(message: Any, names: tuple[str, ...]) -> tuple[str, Any]:
    """Read a one-entry map choice keyed by variant name (text or bytes) or index."""
    if not isinstance(message, dict) or len(message) != 1:
        raise WireError("expected a one-entry map")
    key, value = next(iter(message.items()))
    if isinstance(key, bytes):
        key = key.decode("utf-8", "replace")
    if isinstance(key, int) and not isinstance(key, bool) and 0 <= key < len(names):
        key = names[key]
    if key not in names:
        raise WireError(f"unknown variant {key!r}")
    return key, value


def record(value: Any, fields: tuple[str, ...]) -> dict[str, Any]:
    """Read a record given as a map (by name or index) or as an array."""
    if isinstance(value, (list, tuple)):
        return dict(zip(fields, value))
    if not isinstance(value, dict):
        raise WireError("expected a record")
    out: dict[str, Any] = {}
    for key, v in value.items():
        if isinstance(key, bytes):
            key = key.decode("utf-8", "replace")
        if isinstance(key, int) and not isinstance(key, bool) and 0 <= key < len(fields):
            key = fields[key]
        if key in fields:
            out[key] = v
    return out


HELLO_ROOM_FIELDS = (
    "token",
    "room_id",
    "user_data",
    "parameters",
    "channel_masks",
    "positions",
    "platform_identifiers",
)
HELLO_SOCKET_FIELDS = ("address", "priority", "label")
CALL_VARIANTS = ("Ping", "ChangeSelf", "SetChannelMasks", "SendMessage")


def packed_user_data(value: Any) -> bytes:
    """User data as the byte string peers exchange (values are packed)."""
    if value is None:
        return b""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    return msgpack.packb(value, use_bin_type=True)


def read_mask_entries(value: Any) -> list[tuple[int, int]]:
    if not isinstance(value, (list, tuple)):
        raise WireError("channel masks must be an array")
    entries = []
    for entry in value:
        if (
            not isinstance(entry, (list, tuple))
            or len(entry) != 2
            or not all(isinstance(x, int) and not isinstance(x, bool) for x in entry)
            or not 0 <= entry[0] <= U32_MAX
            or not 0 <= entry[1] <= ALL_CHANNELS
        ):
            raise WireError("invalid channel mask entry")
        entries.append((entry[0], entry[1]))
    return entries


def pack(obj: Any) -> bytes:
    return msgpack.packb(obj, use_bin_type=True)


def new_unpacker(max_buffer: int) -> msgpack.Unpacker:
    return msgpack.Unpacker(
        raw=False, strict_map_key=False, max_buffer_size=max_buffer, use_list=True
    )
