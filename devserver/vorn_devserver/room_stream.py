"""A peer's room stream: the hello and its answer, then the peer's calls."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any, cast

import msgpack
from aioquic.h3.connection import ErrorCode

from . import wire
from .peer_connection import PeerConnection
from .rooms import handle_call
from .tokens import AUD_SFU, TokenError, server_token_claims

if TYPE_CHECKING:
    from .rooms import PeerLink

log = logging.getLogger("vorn_devserver.media")

MAX_ROOM_MESSAGE = 1 << 20
RECONNECT_TOKEN_TTL = 3600


class RoomStream(PeerConnection):
    def _room_stream_data(self, stream_id: int, data: bytes, ended: bool) -> None:
        if self.room_stream is None:
            self.room_stream = stream_id
            self.room_unpacker = wire.new_unpacker(MAX_ROOM_MESSAGE)
        elif stream_id != self.room_stream:
            # one room per session
            self._quic.send_stream_data(
                stream_id,
                wire.pack({"Rejected": {"message": "session already has a room stream"}}),
                end_stream=True,
            )
            self.schedule_transmit()
            return
        if self.room_unpacker is None:  # refused: the rest is ignored
            return
        try:
            self.room_unpacker.feed(data)
            for message in self.room_unpacker:
                if self.peer is None:
                    if not self._hello(message):
                        return
                else:
                    self._call(message)
                if self.closed:
                    return
        except (msgpack.UnpackException, ValueError, UnicodeDecodeError) as exc:
            log.warning("bad room stream data from %s: %s", self._remote, type(exc).__name__)
            self.close("invalid room message", ErrorCode.H3_GENERAL_PROTOCOL_ERROR)
            return
        if ended:
            self._leave_room()

    def _reject(self, message: str) -> bool:
        assert self.room_stream is not None
        log.info("rejected hello from %s: %s", self._remote, message)
        self._quic.send_stream_data(
            self.room_stream, wire.pack({"Rejected": {"message": message}}), end_stream=True
        )
        self.room_unpacker = None
        self.schedule_transmit()
        return False

    def _hello(self, message: Any) -> bool:
        if self._hello_fault is not None:
            assert self.room_stream is not None
            if self._hello_fault == "hello_unanswered":
                self._quic.send_stream_data(self.room_stream, b"", end_stream=True)
                self.schedule_transmit()
            elif self._hello_fault == "hello_unjoined":
                self._quic.send_stream_data(self.room_stream, wire.pack({"Ok": {}}))
                self.schedule_transmit()
            self.room_unpacker = None  # the rest of the stream is ignored
            return False
        forced = self.server.faults.reject_hellos.take()
        if forced is not None:
            return self._reject(str(forced))
        try:
            name, body = wire.variant(message, ("Room",))
            hello = wire.record(body, wire.HELLO_ROOM_FIELDS)
            token = hello.get("token")
            if not isinstance(token, str):
                return self._reject("hello has no token")
            requested = hello.get("room_id")
            if requested is not None and not isinstance(requested, str):
                return self._reject("room_id must be text")
            masks = wire.read_mask_entries(hello.get("channel_masks") or [])
            user_data = wire.packed_user_data(hello.get("user_data"))
        except wire.WireError as exc:
            return self._reject(f"invalid hello: {exc}")
        try:
            verified = self.server.keys.verify(token, audience=AUD_SFU, audience_default=False)
        except TokenError as exc:
            return self._reject(str(exc))
        rooms = verified.rooms
        if requested is None:
            if len(rooms) != 1:
                return self._reject("room_id is required for a token with several rooms")
            requested = rooms[0]
        elif requested not in rooms:
            return self._reject("token does not admit this room")
        customer = verified.customer
        reconnect = verified.key.sign_claims(
            server_token_claims(
                user_id=verified.user_id,
                customer=customer,
                rooms=requested,
                address=self.server.advertised,
                ttl=RECONNECT_TOKEN_TTL,
            )
        )
        self._quic.send_stream_data(self.room_stream, wire.pack({"Ok": {}}))  # type: ignore[arg-type]
        self.peer = self.server.registry.join(
            customer=customer,
            room_id=requested,
            user_id=verified.user_id,
            user_data=user_data,
            masks=masks,
            link=cast("PeerLink", self),  # the connection class adds the sending side
            reconnect_token=reconnect,
        )
        return True

    def _call(self, message: Any) -> None:
        assert self.peer is not None
        try:
            name, body = wire.variant(message, wire.CALL_VARIANTS)
            fields = {
                "Ping": ("id",),
                "ChangeSelf": ("user_data", "tags", "parameters"),
                "SetChannelMasks": ("masks", "reset"),
                "SendMessage": ("peer_ids", "message"),
            }[name]
            handle_call(self.peer, name, wire.record(body, fields))
        except wire.WireError as exc:
            log.warning("ignored call from peer %d: %s", self.peer.peer_id, exc)

    def _leave_room(self) -> None:
        if self.peer is not None:
            peer, self.peer = self.peer, None
            self.server.registry.leave(peer)
            if self.room_stream is not None:
                try:
                    self._quic.send_stream_data(self.room_stream, b"", end_stream=True)
                except Exception:
                    pass
                self.schedule_transmit()
