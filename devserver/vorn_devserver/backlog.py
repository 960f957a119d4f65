"""What a peer has not yet acknowledged: the socket streams relayed toward a
peer that falls behind are held, and a peer that stays behind is closed."""

from __future__ import annotations

import asyncio
import logging
from typing import TYPE_CHECKING, Any

from .peer_connection import PeerConnection

if TYPE_CHECKING:
    from .socket_relay import SocketRelay

log = logging.getLogger("vorn_devserver.media")

# A peer's backlog: bytes written toward it on its streams and not yet
# acknowledged. At PEER_BACKLOG the socket streams relayed to it get no more
# flow-control credit, so their senders wait; a peer that stays there for the
# slow-peer timeout, or whose backlog passes the backlog limit (BACKLOG_LIMIT
# unless --backlog-limit says otherwise; room events do not wait), is closed.
PEER_BACKLOG = 1 << 20
BACKLOG_LIMIT = 8 << 20
SLOW_PEER_TIMEOUT = 10.0
# how far a relayed socket stream's sender may run ahead of what was relayed
SOCKET_STREAM_WINDOW = 1 << 20


class Backlog(PeerConnection):
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        # socket streams of other connections waiting for this peer's backlog to shrink
        self._held_sources: set[tuple[SocketRelay, int]] = set()
        self._slow_since = 0.0
        self._slow_timer: asyncio.Handle | None = None

    def backlog(self) -> int:
        """Bytes written toward this peer on any stream and not yet acknowledged."""
        # aioquic keeps each stream's sent bytes until they are acknowledged
        return sum(len(stream.sender._buffer) for stream in self._quic._streams.values())

    def _keeping_up(self) -> bool:
        """After writing toward this peer: False once its backlog is too large,
        after arranging for it to be closed if it stays so."""
        backlog = self.backlog()
        if backlog < PEER_BACKLOG:
            return True
        if self._slow_timer is None:
            self._slow_since = self._loop.time()
            self._slow_timer = self._loop.call_later(
                self.server.slow_peer_timeout, self._close_if_slow
            )
        if backlog > self.server.backlog_limit:
            self._slow_timer.cancel()
            # soon, not now: the caller may be walking the room this peer is in
            self._slow_timer = self._loop.call_soon(self._close_if_slow)
        return False

    def _backlog_maybe_drained(self) -> None:
        if self.backlog() >= PEER_BACKLOG:
            return
        if self._slow_timer is not None:
            self._slow_timer.cancel()
            self._slow_timer = None
        held, self._held_sources = self._held_sources, set()
        for source, stream_id in held:
            source._socket_credit(stream_id, True)

    def _close_if_slow(self) -> None:
        self._slow_timer = None
        backlog = self.backlog()
        if self.closed or backlog < PEER_BACKLOG:
            return
        if self.peer is not None:
            room = self.peer.room
            who = f"peer {self.peer.peer_id} in room {room.customer}/{room.room_id}"
        else:
            who = f"connection from {self._remote}"
        log.warning(
            "closing %s: too slow, %d bytes unacknowledged, behind for %.1f s",
            who,
            backlog,
            self._loop.time() - self._slow_since,
        )
        self.close("too slow")

    def _socket_credit(self, stream_id: int, granted: bool) -> None:
        """Let the sender of a relayed socket stream run up to
        SOCKET_STREAM_WINDOW ahead of what was relayed, or hold its credit."""
        if self.closed:
            return
        stream = self._quic._streams.get(stream_id)
        if stream is None:
            return
        # aioquic raises a stream's credit to the delivered offset plus a window
        # it doubles on each raise, once less than half that window is left: a
        # zero window holds the credit, half the window comes back whole
        stream.max_stream_data_local_window = SOCKET_STREAM_WINDOW // 2 if granted else 0
        if granted:
            self.schedule_transmit()
