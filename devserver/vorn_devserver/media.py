"""The media server: QUIC + HTTP/3 + WebTransport, one session per connection,
carrying one room stream, socket streams and datagrams."""

from __future__ import annotations

import asyncio
import logging
from collections import deque
from functools import partial
from typing import TYPE_CHECKING, Any

from aioquic.asyncio import serve
from aioquic.asyncio.server import QuicServer
from aioquic.h3.connection import H3_ALPN, ErrorCode
from aioquic.h3.events import (
    DataReceived,
    DatagramReceived,
    H3Event,
    HeadersReceived,
    ResetReceived,
    WebTransportStreamDataReceived,
)
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.events import (
    ConnectionTerminated,
    ProtocolNegotiated,
    QuicEvent,
    StopSendingReceived,
    StreamReset,
)

from .backlog import BACKLOG_LIMIT, SLOW_PEER_TIMEOUT
from .faults import Faults
from .ingress import Ingress
from .raw_streams import RawStreams
from .relay import RelayStats, relay_datagram
from .room_stream import RoomStream
from .rooms import RoomRegistry
from .socket_relay import SocketRelay
from .tokens import KeyRing
from .webtransport import WebTransportEndpoint

if TYPE_CHECKING:
    from .certs import TlsFiles

log = logging.getLogger("vorn_devserver.media")

MAX_PENDING_DATAGRAMS = 512
MAX_DELAYED_DATAGRAMS = 4096
# what the admin endpoint can show and replay of the relayed traffic
MAX_CAPTURED = 1024
MAX_RECENT_DATAGRAMS = 64
MAX_RECORDED_CLOSES = 64
# rounds of closing the connections when the media server stops
STOP_ROUNDS = 20


class MediaProtocol(RoomStream, SocketRelay, Ingress, RawStreams, WebTransportEndpoint):
    """One peer's connection; each base class holds one concern of it."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.server.connections.add(self)

    # PeerLink ----------------------------------------------------------------

    def send_event(self, data: bytes) -> None:
        if self.room_stream is None or self.closed:
            return
        self.server.captured.append(data)
        self._quic.send_stream_data(self.room_stream, data)
        self.schedule_transmit()
        self._keeping_up()

    def send_datagram(self, body: bytes) -> None:
        if self.h3 is None or self.session_id is None or self.closed:
            self.server.stats.dropped += 1
            return
        pending = getattr(self._quic, "_datagrams_pending", ())
        if len(pending) >= MAX_PENDING_DATAGRAMS:
            self.server.stats.dropped += 1
            return
        try:
            self.h3.send_datagram(self.session_id, body)
        except Exception:  # capacity, closing connection, datagrams not enabled
            self.server.stats.dropped += 1
            return
        self.server.stats.relayed += 1
        self.server.captured.append(body)
        self.schedule_transmit()

    def _teardown(self) -> None:
        self.closed = True
        self.server.connections.discard(self)
        if self._ingress_timer is not None:
            self._ingress_timer.cancel()
            self._ingress_timer = None
        self._ingress.clear()
        if self._slow_timer is not None:
            self._slow_timer.cancel()
            self._slow_timer = None
        self._held_sources.clear()
        if self._outage_timer is not None:
            self._outage_timer.cancel()
            self._outage_timer = None
        if self.peer is not None:
            peer, self.peer = self.peer, None
            self.server.registry.leave(peer)
        for fwd in self._sockets_in.values():
            if fwd.target is not None and fwd.out_stream is not None and not fwd.done:
                fwd.target._reset_out(fwd.out_stream)
        self._sockets_in.clear()
        for out_stream, (source, in_stream) in list(self._sockets_out.items()):
            source._stop_in(in_stream)
        self._sockets_out.clear()
        for raw in self.raw_streams.values():
            raw.changed.set()

    # events ------------------------------------------------------------------

    def quic_event_received(self, event: QuicEvent) -> None:
        if isinstance(event, ProtocolNegotiated):
            if self.server.stopping:
                self.close("server stopping")
                return
            if event.alpn_protocol in H3_ALPN:
                self._start_h3()
            return
        if isinstance(event, ConnectionTerminated):
            if not self.closed:
                self._teardown()
            self.server.closes.append(
                {
                    # aioquic leaves the frame type out of an application close
                    "application": event.frame_type is None,
                    "code": event.error_code,
                    "reason": event.reason_phrase,
                }
            )
            return
        if self.h3 is None or self.closed:
            return
        stream_id = getattr(event, "stream_id", None)
        if stream_id is not None:
            if stream_id in self.raw_streams:
                self._raw_event(self.raw_streams[stream_id], event)
                return
            if isinstance(event, StopSendingReceived) and stream_id in self._sockets_out:
                source, in_stream = self._sockets_out.pop(stream_id)
                source._stop_in(in_stream)
            elif isinstance(event, StreamReset):
                self._stream_reset(stream_id)
        for h3_event in self.h3.handle_event(event):
            self._h3_event(h3_event)

    def _h3_event(self, event: H3Event) -> None:
        if isinstance(event, DatagramReceived):
            if event.stream_id == self.session_id and self.peer is not None:
                relay_datagram(self, self.peer, event.data)
        elif isinstance(event, WebTransportStreamDataReceived):
            self._webtransport_data(event)
        elif isinstance(event, HeadersReceived):
            self._request(event)
        elif isinstance(event, (DataReceived, ResetReceived)):
            ended = isinstance(event, ResetReceived) or event.stream_ended
            if event.stream_id == self.session_id and ended:
                self.close("webtransport session was closed")

    def _stream_reset(self, stream_id: int) -> None:
        if stream_id == self.room_stream:
            self._leave_room()
        fwd = self._sockets_in.pop(stream_id, None)
        if fwd is not None and fwd.target is not None and fwd.out_stream is not None:
            fwd.target._reset_out(fwd.out_stream)

    # WebTransport streams ----------------------------------------------------------

    def _webtransport_data(self, event: WebTransportStreamDataReceived) -> None:
        stream_id = event.stream_id
        if event.session_id != self.session_id:
            if not event.stream_ended:
                self._stop_in(stream_id, ErrorCode.H3_REQUEST_REJECTED)
            return
        if stream_id % 4 == 0:
            self._room_stream_data(stream_id, event.data, event.stream_ended)
        elif stream_id % 4 == 2:
            self._socket_stream_data(stream_id, event.data, event.stream_ended)


def _address(host: str, port: int) -> str:
    if host in ("0.0.0.0", ""):
        host = "127.0.0.1"
    elif host == "::":
        host = "::1"
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


class MediaServer:
    def __init__(
        self,
        *,
        host: str,
        port: int,
        tls: TlsFiles,
        keys: KeyRing,
        faults: Faults,
        advertised_host: str | None = None,
        advertised_port: int | None = None,
        slow_peer_timeout: float = SLOW_PEER_TIMEOUT,
        backlog_limit: int = BACKLOG_LIMIT,
    ) -> None:
        self.host = host
        self.port = port
        self.tls = tls
        self.keys = keys
        self.faults = faults
        self.registry = RoomRegistry()
        self.stats = RelayStats()
        self.connections: set[MediaProtocol] = set()
        # how the most recent connections ended, oldest first
        self.closes: deque[dict[str, Any]] = deque(maxlen=MAX_RECORDED_CLOSES)
        # every event and datagram sent to a peer, newest last
        self.captured: deque[bytes] = deque(maxlen=MAX_CAPTURED)
        # the voice datagrams relayed, with their room and sender, newest last
        self.recent: deque[tuple[Any, int, bytes]] = deque(maxlen=MAX_RECENT_DATAGRAMS)
        self._server: QuicServer | None = None
        # connections that reach the socket while it stops are turned away
        self.stopping = False
        self._advertised_host = advertised_host
        self._advertised_port = advertised_port
        self.slow_peer_timeout = slow_peer_timeout
        self.backlog_limit = backlog_limit
        self.delayed = 0

    @property
    def running(self) -> bool:
        return self._server is not None

    @property
    def advertised(self) -> str:
        """The media address that issued tokens name (what clients dial)."""
        return _address(self._advertised_host or self.host, self._advertised_port or self.port)

    @property
    def listening(self) -> str:
        """The address the media socket is bound to."""
        return _address(self.host, self.port)

    def _configuration(self) -> QuicConfiguration:
        config = QuicConfiguration(
            is_client=False,
            alpn_protocols=H3_ALPN,
            max_datagram_frame_size=65536,
            max_datagram_size=1452,
            idle_timeout=60.0,
        )
        config.load_cert_chain(self.tls.cert_file, self.tls.key_file)
        return config

    async def start(self) -> None:
        if self._server is not None:
            return
        self._server = await serve(
            self.host,
            self.port,
            configuration=self._configuration(),
            create_protocol=partial(MediaProtocol, server=self),
        )
        sock = self._server._transport.get_extra_info("sockname")  # type: ignore[union-attr]
        self.port = sock[1]
        log.info("media server listening on %s (udp), advertised as %s", self.listening, self.advertised)

    async def stop(self) -> None:
        if self._server is None:
            return
        # Peers reconnect at once when closed, and may reach this socket again
        # while the close packets leave; turn those away too, so that none is
        # left on a connection whose socket goes without a word.
        self.stopping = True
        for _ in range(STOP_ROUNDS):
            if not self.connections:
                break
            for conn in list(self.connections):
                conn.close("server stopping")
            # let the close packets leave before the socket goes
            await asyncio.sleep(0.05)
        self._server.close()
        self._server = None
        self.stopping = False
        log.info("media server stopped")

    def send_delayed(self, target: MediaProtocol, body: bytes, delay: float) -> None:
        if self.delayed >= MAX_DELAYED_DATAGRAMS:
            self.stats.dropped += 1
            return
        self.delayed += 1

        def fire() -> None:
            self.delayed -= 1
            target.send_datagram(body)

        asyncio.get_running_loop().call_later(delay, fire)
