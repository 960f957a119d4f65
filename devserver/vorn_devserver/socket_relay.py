"""Socket streams: each incoming one is copied, after its hello, to the peer
it names."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import msgpack
from aioquic.h3.connection import ErrorCode

from . import wire
from .backlog import Backlog

MAX_SOCKET_HELLO = 1 << 16


@dataclass
class SocketForward:
    """An incoming socket stream and, once its hello is read, its copy."""

    buffer: bytearray = field(default_factory=bytearray)
    target: SocketRelay | None = None
    out_stream: int | None = None
    done: bool = False


class SocketRelay(Backlog):
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._sockets_in: dict[int, SocketForward] = {}
        self._sockets_out: dict[int, tuple[SocketRelay, int]] = {}

    def _socket_stream_data(self, stream_id: int, data: bytes, ended: bool) -> None:
        fwd = self._sockets_in.get(stream_id)
        if fwd is None:
            if self.peer is None:
                self._stop_in(stream_id, ErrorCode.H3_REQUEST_REJECTED)
                return
            fwd = self._sockets_in[stream_id] = SocketForward()
        if fwd.done:
            return
        if fwd.out_stream is None:
            fwd.buffer += data
            if not self._open_forward(stream_id, fwd):
                if ended and not fwd.done:
                    self._sockets_in.pop(stream_id, None)
                return
            data = b""
        target = fwd.target
        assert target is not None and fwd.out_stream is not None
        if target.closed:
            self._stop_in(stream_id, ErrorCode.H3_REQUEST_REJECTED)
            return
        try:
            target._quic.send_stream_data(fwd.out_stream, data, end_stream=ended)
        except Exception:
            self._stop_in(stream_id, ErrorCode.H3_REQUEST_REJECTED)
            return
        target.schedule_transmit()
        keeping_up = target._keeping_up()
        if ended:
            fwd.done = True
            self._sockets_in.pop(stream_id, None)
            target._sockets_out.pop(fwd.out_stream, None)
            return
        if not keeping_up:
            target._held_sources.add((self, stream_id))
        self._socket_credit(stream_id, keeping_up)

    def _open_forward(self, stream_id: int, fwd: SocketForward) -> bool:
        """Read the socket hello and open the copy toward its peer; False while
        the hello is incomplete or when the stream was refused."""
        assert self.peer is not None
        unpacker = wire.new_unpacker(MAX_SOCKET_HELLO)
        try:
            unpacker.feed(bytes(fwd.buffer))
            hello = unpacker.unpack()
        except msgpack.OutOfData:
            if len(fwd.buffer) > MAX_SOCKET_HELLO:
                self._stop_in(stream_id, ErrorCode.H3_STREAM_CREATION_ERROR)
            return False
        except (msgpack.UnpackException, ValueError, UnicodeDecodeError):
            self._stop_in(stream_id, ErrorCode.H3_STREAM_CREATION_ERROR)
            return False
        rest = bytes(fwd.buffer[unpacker.tell() :])
        fwd.buffer.clear()
        try:
            _, body = wire.variant(hello, ("Socket",))
            fields = wire.record(body, wire.HELLO_SOCKET_FIELDS)
            address = fields["address"]
            priority = fields.get("priority", 0)
            label = fields.get("label", 0)
            if not (isinstance(address, int) and 0 <= address < wire.MAX_SOCKET_ID):
                raise wire.WireError("invalid socket address")
        except (wire.WireError, KeyError):
            self._stop_in(stream_id, ErrorCode.H3_STREAM_CREATION_ERROR)
            return False
        dest_addr = wire.SocketAddress.unpack(address)
        dest = self.peer.room.peers.get(dest_addr.peer_id)
        target = dest.link if dest is not None else None
        if not isinstance(target, SocketRelay) or target.closed or target.h3 is None:
            self.server.stats.socket_streams_refused += 1
            self._stop_in(stream_id, ErrorCode.H3_REQUEST_REJECTED)
            return False
        assert target.session_id is not None
        out_stream = target.h3.create_webtransport_stream(target.session_id, is_unidirectional=True)
        new_hello = {
            "Socket": {
                "address": dest_addr.with_peer(self.peer.peer_id).pack(),
                "priority": priority,
                "label": label,
            }
        }
        target._quic.send_stream_data(out_stream, wire.pack(new_hello) + rest)
        target._sockets_out[out_stream] = (self, stream_id)
        target.schedule_transmit()
        fwd.target = target
        fwd.out_stream = out_stream
        self.server.stats.socket_streams += 1
        return True

    def _stop_in(self, stream_id: int, code: int = ErrorCode.H3_REQUEST_REJECTED) -> None:
        fwd = self._sockets_in.pop(stream_id, None)
        if fwd is not None:
            fwd.done = True
        if self.closed:
            return
        try:
            self._quic.stop_stream(stream_id, code)
        except Exception:
            pass
        self.schedule_transmit()

    def _reset_out(self, out_stream: int) -> None:
        self._sockets_out.pop(out_stream, None)
        if self.closed:
            return
        try:
            self._quic.reset_stream(out_stream, ErrorCode.H3_REQUEST_CANCELLED)
        except Exception:
            pass
        self.schedule_transmit()
