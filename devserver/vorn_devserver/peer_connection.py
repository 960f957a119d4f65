"""What every part of a peer's connection shares: the server, the HTTP/3 and
WebTransport session, the room stream and peer, and the transmit schedule."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import msgpack
from aioquic.asyncio import QuicConnectionProtocol
from aioquic.h3.connection import ErrorCode
from aioquic.quic.connection import QuicConnection

if TYPE_CHECKING:
    from .media import MediaServer
    from .rooms import Peer
    from .webtransport import DevH3Connection


class PeerConnection(QuicConnectionProtocol):
    def __init__(self, quic: QuicConnection, stream_handler: Any = None, *, server: MediaServer):
        super().__init__(quic, stream_handler)
        self.server = server
        self.h3: DevH3Connection | None = None
        self.session_id: int | None = None
        self.room_stream: int | None = None
        self.room_unpacker: msgpack.Unpacker | None = None
        self.peer: Peer | None = None
        self.closed = False
        self._remote = "?"
        self._tx_scheduled = False
        self._hello_fault: str | None = None

    @property
    def remote(self) -> str:
        return self._remote

    def close(self, reason: str = "", error_code: int = ErrorCode.H3_NO_ERROR) -> None:  # type: ignore[override]
        if self.closed:
            return
        self._teardown()
        super().close(error_code=error_code, reason_phrase=reason)

    def _teardown(self) -> None:
        raise NotImplementedError

    def schedule_transmit(self) -> None:
        if not self._tx_scheduled:
            self._tx_scheduled = True
            self._loop.call_soon(self._flush)

    def _flush(self) -> None:
        self._tx_scheduled = False
        if self._transport is not None and not self._transport.is_closing():
            self.transmit()
