"""Datagram relay: voice to the room by channel mask, socket data to one peer."""

from __future__ import annotations

from dataclasses import asdict, dataclass
from typing import TYPE_CHECKING, Any

from . import wire

if TYPE_CHECKING:
    from .media import MediaProtocol
    from .rooms import Peer


@dataclass
class RelayStats:
    received: int = 0
    relayed: int = 0  # copies handed to receivers' connections
    dropped: int = 0  # copies that could not be queued, or were dropped by a fault
    malformed: int = 0
    wrong_sender: int = 0
    filtered: int = 0  # copies a receiver's channel mask kept back
    no_socket_peer: int = 0
    socket_streams: int = 0
    socket_streams_refused: int = 0

    def describe(self) -> dict[str, Any]:
        return asdict(self)


def relay_datagram(source: MediaProtocol, sender: Peer, body: bytes) -> None:
    """Relay one datagram body (the payload after the session prefix)."""
    server = source.server
    stats = server.stats
    stats.received += 1
    try:
        parsed = wire.parse_datagram(body)
    except wire.WireError:
        stats.malformed += 1
        return
    room = sender.room
    if parsed.kind == wire.KIND_SOCKET:
        address = wire.SocketAddress.unpack(parsed.socket_id)
        target = room.peers.get(address.peer_id)
        if target is None or target is sender or address.peer_id == 0:
            stats.no_socket_peer += 1
            return
        rewritten = wire.socket_datagram(
            b"",
            address.with_peer(sender.peer_id).pack(),
            parsed.priority,
            parsed.label,
            body[parsed.payload_offset :],
        )
        _deliver(server, target, rewritten)
        return
    header = parsed.header
    assert header is not None
    if header.sender != sender.peer_id:
        stats.wrong_sender += 1
        return
    server.recent.append((room, sender.peer_id, body))
    fan_out(server, room, sender.peer_id, header, body)


def fan_out(server: Any, room: Any, sender_id: int, header: Any, body: bytes) -> None:
    """Hand a voice datagram to every other peer of the room that wants it."""
    for receiver in room.peers.values():
        if receiver.peer_id == sender_id:
            continue
        if receiver.wants(sender_id, header.channels, header.has_positions):
            _deliver(server, receiver, body)
        else:
            server.stats.filtered += 1


def replay_recent(server: Any, room: Any, count: int) -> int:
    """Relay the room's ``count`` latest voice datagrams once more, as a
    hostile relay would; returns how many were replayed."""
    latest = [(sender_id, body) for r, sender_id, body in server.recent if r is room][-count:] if count else []
    for sender_id, body in latest:
        fan_out(server, room, sender_id, wire.parse_datagram(body).header, body)
    return len(latest)


def _deliver(server: Any, receiver: Peer, body: bytes) -> None:
    fate = server.faults.datagram_fate()
    if fate is None:
        server.stats.dropped += 1
    elif fate > 0:
        server.send_delayed(receiver.link, body, fate)
    else:
        receiver.link.send_datagram(body)
