"""Rooms and their peers: membership, events and per-receiver channel masks."""

from __future__ import annotations

import logging
from dataclasses import dataclass, field
from typing import Any, Protocol

from .wire import ALL_CHANNELS, U32_MAX, pack

log = logging.getLogger("vorn_devserver.rooms")

# Channel masks are bounded per peer (besides its default, entry 0) and per
# room: an entry for one more sender beyond either bound is ignored, so that
# sender gets the default. Entries naming a peer go when it leaves.
MAX_PEER_MASKS = 1024
MAX_ROOM_MASKS = 16384


class PeerLink(Protocol):
    """What a room needs of a peer's connection."""

    def send_event(self, data: bytes) -> None: ...

    def send_datagram(self, body: bytes) -> None: ...

    def close(self, reason: str) -> None: ...

    @property
    def remote(self) -> str: ...


@dataclass(eq=False)
class Peer:
    peer_id: int
    user_id: str
    user_data: bytes
    link: PeerLink
    room: Room
    # receiver-side masks: sender peer id -> channels this peer wants from it;
    # entry 0 stands for every sender not listed.
    masks: dict[int, int] = field(default_factory=dict)

    def set_masks(self, entries: list[tuple[int, int]], reset: bool) -> int:
        """Apply mask entries; returns how many were ignored for the bounds."""
        masks, room = self.masks, self.room
        others = room.mask_count - len(masks)
        if reset:
            masks.clear()
        ignored = 0
        for peer_id, mask in entries:
            if (
                peer_id != 0
                and peer_id not in masks
                and (len(masks) >= MAX_PEER_MASKS or others + len(masks) >= MAX_ROOM_MASKS)
            ):
                ignored += 1
                continue
            masks[peer_id] = mask
        room.mask_count = others + len(masks)
        if ignored:
            log.warning(
                "ignored %d channel-mask entries of peer %d: at most %d per peer and %d per room",
                ignored,
                self.peer_id,
                MAX_PEER_MASKS,
                MAX_ROOM_MASKS,
            )
        return ignored

    def wants(self, sender: int, channels: int, has_positions: bool) -> bool:
        if not has_positions:
            return True
        mask = self.masks.get(sender, self.masks.get(0, ALL_CHANNELS))
        return bool(mask & channels)


@dataclass(eq=False)
class Room:
    customer: str
    room_id: str
    peers: dict[int, Peer] = field(default_factory=dict)
    next_peer_id: int = 1
    # channel-mask entries of all its peers
    mask_count: int = 0

    def _allocate_id(self) -> int:
        for _ in range(len(self.peers) + 1):
            candidate = self.next_peer_id
            self.next_peer_id = 1 if self.next_peer_id >= U32_MAX else self.next_peer_id + 1
            if candidate not in self.peers:
                return candidate
        raise RuntimeError("room is full")

    def others(self, peer: Peer) -> list[Peer]:
        return [p for p in self.peers.values() if p is not peer]

    def broadcast(self, sender: Peer, event: dict[str, Any]) -> None:
        data = pack(event)
        for other in self.others(sender):
            other.link.send_event(data)

    def describe(self) -> dict[str, Any]:
        return {
            "customer": self.customer,
            "room_id": self.room_id,
            "peers": [
                {
                    "peer_id": p.peer_id,
                    "user_id": p.user_id,
                    "remote": p.link.remote,
                    "masks": sorted([k, v] for k, v in p.masks.items()),
                }
                for p in self.peers.values()
            ],
        }


class RoomRegistry:
    def __init__(self) -> None:
        self.rooms: dict[tuple[str, str], Room] = {}

    def join(
        self,
        *,
        customer: str,
        room_id: str,
        user_id: str,
        user_data: bytes,
        masks: list[tuple[int, int]],
        link: PeerLink,
        reconnect_token: str | None,
    ) -> Peer:
        """Add a peer and send the join events; the caller has already sent Ok."""
        room = self.rooms.get((customer, room_id))
        if room is None:
            room = self.rooms[(customer, room_id)] = Room(customer=customer, room_id=room_id)
        peer = Peer(
            peer_id=room._allocate_id(),
            user_id=user_id,
            user_data=user_data,
            link=link,
            room=room,
        )
        peer.set_masks(masks, reset=True)
        link.send_event(
            pack(
                {
                    "Joined": {
                        "own_peer_id": peer.peer_id,
                        "room_id": room_id,
                        "customer": customer,
                    }
                }
            )
        )
        for other in room.peers.values():
            link.send_event(pack(_peer_joined(other)))
        room.peers[peer.peer_id] = peer
        room.broadcast(peer, _peer_joined(peer))
        if reconnect_token is not None:
            link.send_event(pack({"NewReconnectToken": {"token": reconnect_token}}))
        log.info(
            "peer %d (user %s) joined room %s/%s from %s",
            peer.peer_id,
            user_id,
            customer,
            room_id,
            link.remote,
        )
        return peer

    def leave(self, peer: Peer) -> None:
        room = peer.room
        if room.peers.get(peer.peer_id) is not peer:
            return
        del room.peers[peer.peer_id]
        room.mask_count -= len(peer.masks)
        for other in room.peers.values():
            if other.masks.pop(peer.peer_id, None) is not None:
                room.mask_count -= 1
        room.broadcast(peer, {"PeerLeft": {"peer_id": peer.peer_id}})
        log.info("peer %d left room %s/%s", peer.peer_id, room.customer, room.room_id)
        if not room.peers:
            self.rooms.pop((room.customer, room.room_id), None)

    def find_room(self, room_id: str, customer: str | None = None) -> Room | None:
        for (c, r), room in self.rooms.items():
            if r == room_id and (customer is None or c == customer):
                return room
        return None

    def find_peer(self, room_id: str, peer_id: int, customer: str | None = None) -> Peer | None:
        room = self.find_room(room_id, customer)
        return None if room is None else room.peers.get(peer_id)

    def all_peers(self) -> list[Peer]:
        return [p for room in self.rooms.values() for p in room.peers.values()]

    def describe(self) -> list[dict[str, Any]]:
        return [room.describe() for room in self.rooms.values()]


def _peer_joined(peer: Peer) -> dict[str, Any]:
    return {
        "PeerJoined": {
            "peer_id": peer.peer_id,
            "user_id": peer.user_id,
            "user_data": peer.user_data,
        }
    }


def handle_call(peer: Peer, name: str, body: dict[str, Any]) -> None:
    """Apply one call from a joined peer (already split into variant and record)."""
    from .wire import packed_user_data, read_mask_entries

    if name == "Ping":
        ping_id = body.get("id")
        if isinstance(ping_id, int) and not isinstance(ping_id, bool):
            peer.link.send_event(pack({"Pong": {"id": ping_id}}))
    elif name == "ChangeSelf":
        if "user_data" in body:
            peer.user_data = packed_user_data(body["user_data"])
            peer.room.broadcast(
                peer,
                {"PeerChanged": {"peer_id": peer.peer_id, "user_data": peer.user_data}},
            )
    elif name == "SetChannelMasks":
        peer.set_masks(read_mask_entries(body.get("masks", [])), bool(body.get("reset", False)))
    elif name == "SendMessage":
        message = packed_user_data(body.get("message"))
        event = pack({"MessageReceived": {"sender_peer_id": peer.peer_id, "message": message}})
        peer_ids = body.get("peer_ids") or []
        if not isinstance(peer_ids, list):
            return
        if peer_ids:
            targets = [
                peer.room.peers[p] for p in dict.fromkeys(x for x in peer_ids if isinstance(x, int))
                if p in peer.room.peers
            ]
        else:
            targets = peer.room.others(peer)
        for target in targets:
            target.link.send_event(event)
