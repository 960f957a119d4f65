"""The media server: QUIC + HTTP/3 + WebTransport, one session per connection,
carrying one room stream, socket streams and datagrams."""

from __future__ import annotations

import asyncio
import logging
import re
from collections import deque
from dataclasses import dataclass, field
from functools import partial
from typing import TYPE_CHECKING, Any
from urllib.parse import parse_qsl, urlsplit

import msgpack
import pylsqpack
from aioquic.asyncio import QuicConnectionProtocol, serve
from aioquic.asyncio.server import QuicServer
from aioquic.h3.connection import (
    H3_ALPN,
    ErrorCode,
    FrameType,
    H3Connection,
    Setting,
    encode_frame,
    encode_settings,
)
from aioquic.h3.events import (
    DataReceived,
    DatagramReceived,
    H3Event,
    HeadersReceived,
    ResetReceived,
    WebTransportStreamDataReceived,
)
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.connection import QuicConnection
from aioquic.quic.events import (
    ConnectionTerminated,
    ProtocolNegotiated,
    QuicEvent,
    StopSendingReceived,
    StreamDataReceived,
    StreamReset,
)

from . import wire
from .faults import NEW_CONNECTIONS_ONLY, Faults
from .relay import RelayStats, relay_datagram
from .rooms import Peer, RoomRegistry, handle_call
from .tokens import AUD_SFU, KeyRing, TokenError, server_token_claims

if TYPE_CHECKING:
    from .certs import TlsFiles

log = logging.getLogger("vorn_devserver.media")

SETTING_H3_DATAGRAM_DRAFT4 = 0xFFD277
SETTING_WEBTRANSPORT_MAX_SESSIONS = 0xC671706A

MAX_ROOM_MESSAGE = 1 << 20
MAX_SOCKET_HELLO = 1 << 16
MAX_PENDING_DATAGRAMS = 512
MAX_DELAYED_DATAGRAMS = 4096
# what the admin endpoint can show and replay of the relayed traffic
MAX_CAPTURED = 1024
MAX_RECENT_DATAGRAMS = 64
RECONNECT_TOKEN_TTL = 3600
MAX_RECORDED_CLOSES = 64
RAW_REPLY_LIMIT = 1 << 16

# A peer's backlog: bytes written toward it on its streams and not yet
# acknowledged. At PEER_BACKLOG the socket streams relayed to it get no more
# flow-control credit, so their senders wait; a peer that stays there for the
# slow-peer timeout, or whose backlog passes BACKLOG_LIMIT (room events do not
# wait), is closed.
PEER_BACKLOG = 1 << 20
BACKLOG_LIMIT = 8 << 20
SLOW_PEER_TIMEOUT = 10.0
# how far a relayed socket stream's sender may run ahead of what was relayed
SOCKET_STREAM_WINDOW = 1 << 20
# packets of a rate-limited peer waiting to be let in; more are lost, as on a
# slow link with a small router queue
INGRESS_QUEUE_LIMIT = 64 << 10
# Outages: a peer not heard from for PATH_RETURN_SILENCE while packets toward
# it are unacknowledged. The loss-probe interval doubles through an outage (to
# seconds), and nothing flows toward the peer again until a probe gets through
# after the path returns. So during an outage the server probes every
# OUTAGE_PROBE_INTERVAL, and at once when the peer is heard from again: what
# waits toward the peer flows again within that interval of the path's return.
PATH_RETURN_SILENCE = 1.0
OUTAGE_PROBE_INTERVAL = 0.25
# rounds of closing the connections when the media server stops
STOP_ROUNDS = 20

SEMVER = re.compile(
    r"^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)"
    r"(?:-[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$"
)


def connect_query_status(path: str) -> int:
    """Status for a WebTransport CONNECT path: 200, 400 (unreadable query) or
    501 (an API version this server does not speak)."""
    query = urlsplit(path).query
    try:
        pairs = parse_qsl(query, keep_blank_values=True, strict_parsing=True, errors="strict")
    except (ValueError, UnicodeDecodeError):
        return 400
    params: dict[str, str] = {}
    for key, value in pairs:
        if key in params:
            return 400
        params[key] = value
    api = params.get("api-version")
    version = params.get("version")
    uid = params.get("uid")
    if not api or version is None or not SEMVER.match(version) or not uid:
        return 400
    if api not in ("v1", "v2"):
        return 501
    return 200


class DevH3Connection(H3Connection):
    """HTTP/3 with the settings our clients look for, and switches to break them."""

    def __init__(
        self,
        quic: QuicConnection,
        *,
        datagrams_setting: bool = True,
        first_frame_data: bool = False,
    ) -> None:
        self._datagrams_setting = datagrams_setting
        self._first_frame_data = first_frame_data
        super().__init__(quic, enable_webtransport=True)

    def _get_local_settings(self) -> dict[int, int]:
        settings = super()._get_local_settings()
        settings[SETTING_H3_DATAGRAM_DRAFT4] = 1
        settings[SETTING_WEBTRANSPORT_MAX_SESSIONS] = 1
        if not self._datagrams_setting:
            # WebTransport needs datagrams, so it is not announced either
            for key in (Setting.H3_DATAGRAM, SETTING_H3_DATAGRAM_DRAFT4, Setting.ENABLE_WEBTRANSPORT):
                settings.pop(key, None)
        return settings

    def _init_connection(self) -> None:
        if not self._first_frame_data:
            super()._init_connection()
            return
        self._local_control_stream_id = self._create_uni_stream(0x00)
        self._sent_settings = self._get_local_settings()
        self._quic.send_stream_data(
            self._local_control_stream_id,
            encode_frame(FrameType.DATA, b"\x00")
            + encode_frame(FrameType.SETTINGS, encode_settings(self._sent_settings)),
        )
        self._local_encoder_stream_id = self._create_uni_stream(0x02)
        self._local_decoder_stream_id = self._create_uni_stream(0x03)


@dataclass
class SocketForward:
    """An incoming socket stream and, once its hello is read, its copy."""

    buffer: bytearray = field(default_factory=bytearray)
    target: MediaProtocol | None = None
    out_stream: int | None = None
    done: bool = False


@dataclass
class RawStream:
    """A bidirectional stream this server opened toward the client."""

    received: bytearray = field(default_factory=bytearray)
    ended: bool = False
    reset_code: int | None = None
    stop_code: int | None = None
    changed: asyncio.Event = field(default_factory=asyncio.Event)


class MediaProtocol(QuicConnectionProtocol):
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
        self._sockets_in: dict[int, SocketForward] = {}
        self._sockets_out: dict[int, tuple[MediaProtocol, int]] = {}
        self.raw_streams: dict[int, RawStream] = {}
        # socket streams of other connections waiting for this peer's backlog to shrink
        self._held_sources: set[tuple[MediaProtocol, int]] = set()
        self._hello_fault: str | None = None
        self._slow_since = 0.0
        self._slow_timer: asyncio.Handle | None = None
        # the peer's packets taken in at most at this rate (0: no limit)
        self._ingress_rate = 0
        self._ingress: deque[tuple[bytes, Any]] = deque()
        self._ingress_bytes = 0
        self._ingress_timer: asyncio.TimerHandle | None = None
        self._heard_at: float | None = None
        self._outage_timer: asyncio.TimerHandle | None = None
        server.connections.add(self)

    # PeerLink ----------------------------------------------------------------

    @property
    def remote(self) -> str:
        return self._remote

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

    def close(self, reason: str = "", error_code: int = ErrorCode.H3_NO_ERROR) -> None:  # type: ignore[override]
        if self.closed:
            return
        self._teardown()
        super().close(error_code=error_code, reason_phrase=reason)

    # transport ------------------------------------------------------------------

    def set_ingress_rate(self, bytes_per_second: int) -> None:
        """Take this peer's packets in at most at ``bytes_per_second`` (0: no
        limit), as behind a slow link: waiting packets beyond
        INGRESS_QUEUE_LIMIT bytes are lost."""
        self._ingress_rate = bytes_per_second
        if bytes_per_second == 0:
            if self._ingress_timer is not None:
                self._ingress_timer.cancel()
                self._ingress_timer = None
            while self._ingress and not self.closed:
                self._take_ingress()

    def datagram_received(self, data: bytes | str, addr: Any) -> None:
        if self._remote == "?":
            self._remote = f"{addr[0]}:{addr[1]}"
        if self._ingress_rate and isinstance(data, bytes):
            if self._ingress_bytes + len(data) <= INGRESS_QUEUE_LIMIT:
                self._ingress.append((data, addr))
                self._ingress_bytes += len(data)
            if self._ingress_timer is None:
                self._ingress_next()
            return
        self._received(data, addr)

    def _ingress_next(self) -> None:
        """Let the oldest waiting packet in, and the next one after the time
        this one takes on the link."""
        self._ingress_timer = None
        if not self._ingress or self.closed:
            return
        size = self._take_ingress()
        if self._ingress_rate:
            loop = asyncio.get_running_loop()
            self._ingress_timer = loop.call_later(size / self._ingress_rate, self._ingress_next)

    def _take_ingress(self) -> int:
        data, addr = self._ingress.popleft()
        self._ingress_bytes -= len(data)
        self._received(data, addr)
        return len(data)

    def _received(self, data: bytes | str, addr: Any) -> None:
        now = self._loop.time()
        if self._heard_at is None:
            self._outage_timer = self._loop.call_later(OUTAGE_PROBE_INTERVAL, self._outage_probe)
        elif self._in_outage(now):
            self._quic._send_probe()  # written with the reply this packet gets
        self._heard_at = now
        super().datagram_received(data, addr)
        if (self._slow_timer is not None or self._held_sources) and not self.closed:
            self._backlog_maybe_drained()

    def _in_outage(self, now: float) -> bool:
        return (
            self._heard_at is not None
            and now - self._heard_at >= PATH_RETURN_SILENCE
            and self._quic._loss.bytes_in_flight > 0
        )

    def _outage_probe(self) -> None:
        self._outage_timer = None
        if self.closed:
            return
        if self._in_outage(self._loop.time()):
            self._quic._send_probe()
            self.transmit()
        self._outage_timer = self._loop.call_later(OUTAGE_PROBE_INTERVAL, self._outage_probe)

    # backlog -------------------------------------------------------------------------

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
        if backlog > BACKLOG_LIMIT:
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

    def schedule_transmit(self) -> None:
        if not self._tx_scheduled:
            self._tx_scheduled = True
            self._loop.call_soon(self._flush)

    def _flush(self) -> None:
        self._tx_scheduled = False
        if self._transport is not None and not self._transport.is_closing():
            self.transmit()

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

    def _start_h3(self) -> None:
        misbehaviours = self.server.faults.take_misbehaviours()
        self._hello_fault = next((m for m in misbehaviours if m.startswith("hello_")), None)
        self.h3 = DevH3Connection(
            self._quic,
            datagrams_setting="settings_without_datagrams" not in misbehaviours,
            first_frame_data="first_frame_data" in misbehaviours,
        )
        for name in misbehaviours:
            if name not in NEW_CONNECTIONS_ONLY:
                self.misbehave(name)

    def misbehave(self, name: str) -> None:
        assert self.h3 is not None
        control = self.h3._local_control_stream_id
        assert control is not None
        if name == "control_data":
            self._quic.send_stream_data(control, encode_frame(FrameType.DATA, b"\x00"))
        elif name == "control_goaway":
            self._quic.send_stream_data(
                control, encode_frame(FrameType.GOAWAY, wire.encode_varint(4))
            )
        elif name == "second_control_stream":
            stream_id = self._quic.get_next_available_stream_id(is_unidirectional=True)
            self._quic.send_stream_data(
                stream_id,
                wire.encode_varint(0x00)
                + encode_frame(FrameType.SETTINGS, encode_settings(self.h3._get_local_settings())),
            )
        elif name == "room_garbage" and self.room_stream is not None:
            # 0xc1 is the one byte that never starts a MessagePack object
            self._quic.send_stream_data(self.room_stream, b"\xc1\xc1\xc1\xc1")
        else:
            raise ValueError(f"cannot do {name} on an open connection")
        self.schedule_transmit()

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

    # CONNECT -------------------------------------------------------------------

    def _request(self, event: HeadersReceived) -> None:
        assert self.h3 is not None
        headers = {k.decode("latin-1"): v.decode("latin-1") for k, v in event.headers}
        if (
            headers.get(":method") != "CONNECT"
            or headers.get(":protocol") != "webtransport"
            or headers.get(":scheme") != "https"
            or ":path" not in headers
        ):
            status = 400 if headers.get(":method") == "CONNECT" else 405
        elif self.session_id is not None:
            status = 429  # one session per connection
        else:
            forced = self.server.faults.connect_status.take()
            status = int(forced) if forced is not None else connect_query_status(headers[":path"])
        if status == 200:
            self.session_id = event.stream_id
            self.h3.send_headers(
                event.stream_id,
                [(b":status", b"200"), (b"sec-webtransport-http3-draft", b"draft02")],
            )
        else:
            log.info("answered CONNECT from %s with %d", self._remote, status)
            self.h3.send_headers(
                event.stream_id, [(b":status", str(status).encode())], end_stream=True
            )
        self.schedule_transmit()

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
            link=self,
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

    # socket streams ---------------------------------------------------------------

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
        if not isinstance(target, MediaProtocol) or target.closed or target.h3 is None:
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

    # streams this server opens toward the client ----------------------------------------

    def open_raw_bidi(self, first: bytes, end_stream: bool) -> tuple[int, RawStream]:
        stream_id = self._quic.get_next_available_stream_id(is_unidirectional=False)
        raw = self.raw_streams[stream_id] = RawStream()
        self._quic.send_stream_data(stream_id, first, end_stream=end_stream)
        self.schedule_transmit()
        return stream_id, raw

    def _raw_event(self, raw: RawStream, event: QuicEvent) -> None:
        if isinstance(event, StreamDataReceived):
            if len(raw.received) < RAW_REPLY_LIMIT:
                raw.received += event.data[: RAW_REPLY_LIMIT - len(raw.received)]
            raw.ended = raw.ended or event.end_stream
        elif isinstance(event, StreamReset):
            raw.reset_code = event.error_code
        elif isinstance(event, StopSendingReceived):
            raw.stop_code = event.error_code
        raw.changed.set()

    def request_headers_frame(self, stream_id: int, headers: list[tuple[bytes, bytes]]) -> bytes:
        assert self.h3 is not None
        return encode_frame(FrameType.HEADERS, self.h3._encode_headers(stream_id, headers))


def decode_response_status(data: bytes) -> str | None:
    """The :status of a HEADERS frame at the start of ``data``, if there is one."""
    try:
        frame_type, i = wire.read_varint(data)
        length, i = wire.read_varint(data, i)
    except wire.WireError:
        return None
    if frame_type != FrameType.HEADERS or i + length > len(data):
        return None
    try:
        _, headers = pylsqpack.Decoder(0, 0).feed_header(0, data[i : i + length])
    except Exception:
        return None
    for key, value in headers:
        if key == b":status":
            return value.decode("latin-1")
    return None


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
