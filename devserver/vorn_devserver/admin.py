"""The control endpoint: JSON over plain HTTP on loopback, for tests that steer
the server from another process.

Every request must carry ``Authorization: Bearer <admin_token>`` (the token is
in the server's ready line) and a loopback ``Host``; a POST must declare
``Content-Type: application/json``; a request with an ``Origin`` (one that a web
page made) is refused. Every route answers a JSON object; errors carry
{"error": text}. Routes:

  GET  /health                      {"ok": true}
  GET  /rooms                       rooms with their peers (and each peer's
                                    channel masks, [[sender, mask], ...], at
                                    most rooms.MAX_PEER_MASKS of them)
  GET  /stats                       relay counters, the fault settings, the live
                                    connections and how recent ones closed
  POST /kick         {room_id, peer_id, customer?, reason?}
  POST /reject_hellos {message, count=1}          (count 0 clears)
  POST /connect_status {status, count=1}          (count 0 clears)
  POST /gateway/reply {kind, message?, count=1}   the next gateway answers: kind
                     "error" (an error object with message), "similar" (the
                     request token's grant with new times), "not_json", or
                     "silent" (held unanswered for a minute)
  POST /datagrams    {drop_probability=0, delay_probability=0, delay_ms=0}
  POST /link_rate    {room_id, peer_id, customer?, bytes_per_second}  the
                     peer's packets are taken in at most at that rate, the
                     excess queued (64 KiB) or lost; 0 lifts the limit
  POST /misbehave    {action, count=1} for the next connections, or
                     {action, room_id, peer_id, customer?} for a joined peer
                     (actions: faults.MISBEHAVIOURS)
  POST /open_bidi    {room_id, peer_id, first, path?, hex?, end_stream?, wait_ms=1000}
  POST /media/stop, /media/start, /media/restart {down_ms=0}
  POST /reset                       clears every fault
  GET  /captured[?tokens=1]         {"items": [hex, ...]}: the latest events and
                                    datagrams sent to peers, oldest first; the
                                    reconnect tokens in them (each joins its
                                    room as its user) read "redacted" unless
                                    tokens=1 asks for them
  POST /replay_datagrams {room_id, customer?, count=1}  relays the room's latest
                     voice datagrams again, bypassing the sender check
  POST /send_event   {room_id, peer_id, customer?, event}  sends the JSON object
                     `event`, packed, on the peer's room stream as if the room
                     had made it (for clients' checks of what a server sends)
"""

from __future__ import annotations

import asyncio
import hmac
import ipaddress
import logging
from typing import TYPE_CHECKING, Any
from urllib.parse import parse_qsl

import msgpack

from aioquic.h3.connection import FrameType, encode_frame

from . import wire
from .faults import GATEWAY_REPLIES, MISBEHAVIOURS, NEW_CONNECTIONS_ONLY
from .httpserver import HttpError, HttpServer, Request, Response
from .media import MAX_RECENT_DATAGRAMS, MediaProtocol
from .raw_streams import decode_response_status
from .relay import replay_recent
from .wire import U32_MAX

if TYPE_CHECKING:
    from .server import DevServer

log = logging.getLogger("vorn_devserver.admin")

MAX_WAIT_MS = 10_000
MAX_COUNT = 1_000_000
# a close reason goes into a QUIC CONNECTION_CLOSE frame, which must fit one packet
MAX_CLOSE_REASON = 256
MAX_REQUEST_PATH = 4096
MAX_HEX = 1 << 20  # as much as a request body holds


def _int(body: dict[str, Any], key: str, default: int | None = None, lo: int = 0, hi: int = 2**62) -> int:
    value = body.get(key, default)
    if isinstance(value, bool) or not isinstance(value, int) or not lo <= value <= hi:
        raise HttpError(400, f"{key} must be an integer from {lo} to {hi}")
    return value


def _text(body: dict[str, Any], key: str, default: str | None = None, limit: int = 1024) -> str:
    """A text field of at most ``limit`` bytes of UTF-8."""
    value = body.get(key, default)
    if isinstance(value, str):
        try:
            if len(value.encode()) <= limit:
                return value
        except UnicodeEncodeError:  # a lone surrogate, which JSON can carry
            pass
    raise HttpError(400, f"{key} must be text of at most {limit} bytes of UTF-8")


def _optional_text(body: dict[str, Any], key: str) -> str | None:
    return None if body.get(key) is None else _text(body, key)


def _prob(body: dict[str, Any], key: str) -> float:
    value = body.get(key, 0)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 <= value <= 1:
        raise HttpError(400, f"{key} must be a number from 0 to 1")
    return float(value)


def is_loopback_host(host: str) -> bool:
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _is_ip_literal(host: str) -> bool:
    try:
        ipaddress.ip_address(host)
    except ValueError:
        return False
    return True


def host_of(header: str) -> str:
    """The host part of a Host header: ``name``, ``name:port``, ``[v6]:port``."""
    if header.startswith("["):
        return header[1 : header.find("]")] if "]" in header else ""
    return header.rsplit(":", 1)[0] if header.count(":") == 1 else header


def redact_reconnect_token(event: bytes) -> bytes:
    """``event`` with the token of a NewReconnectToken event replaced by
    "redacted"; any other event or datagram unchanged."""
    if b"NewReconnectToken" not in event[:32]:
        return event
    unpacker = wire.new_unpacker(len(event))
    try:
        unpacker.feed(event)
        value = unpacker.unpack()
    except (msgpack.UnpackException, ValueError, UnicodeDecodeError):
        return event
    body = value.get("NewReconnectToken") if isinstance(value, dict) else None
    if not isinstance(body, dict) or "token" not in body:
        return event
    return wire.pack({**value, "NewReconnectToken": {**body, "token": "redacted"}})


class Admin:
    def __init__(self, dev: DevServer, token: str, *, remote_allowed: bool = False) -> None:
        self.dev = dev
        self._token = token.encode()
        self._remote_allowed = remote_allowed
        self.http = HttpServer("admin", self.handle, None)
        self.routes = {
            ("GET", "/health"): self.health,
            ("GET", "/rooms"): self.rooms,
            ("GET", "/stats"): self.stats,
            ("POST", "/kick"): self.kick,
            ("POST", "/reject_hellos"): self.reject_hellos,
            ("POST", "/gateway/reply"): self.gateway_reply,
            ("POST", "/connect_status"): self.connect_status,
            ("POST", "/datagrams"): self.datagrams,
            ("POST", "/link_rate"): self.link_rate,
            ("POST", "/misbehave"): self.misbehave,
            ("POST", "/open_bidi"): self.open_bidi,
            ("POST", "/media/stop"): self.media_stop,
            ("POST", "/media/start"): self.media_start,
            ("POST", "/media/restart"): self.media_restart,
            ("POST", "/reset"): self.reset,
            ("GET", "/captured"): self.captured,
            ("POST", "/replay_datagrams"): self.replay_datagrams,
            ("POST", "/send_event"): self.send_event,
        }

    def _refusal(self, request: Request) -> Response | None:
        """Why a request may not reach the routes, or None when it may."""
        if "origin" in request.headers:
            return Response(403, {"error": "cross-origin requests are refused"})
        host = host_of(request.headers.get("host", ""))
        # a name other than localhost could be rebound to this address by anyone's DNS
        if not (is_loopback_host(host) or (self._remote_allowed and _is_ip_literal(host))):
            return Response(403, {"error": "host must be a loopback address"})
        scheme, _, token = request.headers.get("authorization", "").partition(" ")
        if scheme.lower() != "bearer" or not hmac.compare_digest(token.strip().encode(), self._token):
            return Response(401, {"error": "missing or wrong admin token"})
        media_type = request.headers.get("content-type", "").split(";", 1)[0].strip().lower()
        if request.method != "GET" and media_type != "application/json":
            return Response(415, {"error": "content-type must be application/json"})
        return None

    async def handle(self, request: Request) -> Response:
        refusal = self._refusal(request)
        if refusal is not None:
            log.warning("refused an admin request: %s", refusal.body["error"])
            return refusal
        path, _, query = request.path.partition("?")
        route = self.routes.get((request.method, path))
        if route is None:
            known = {p for _, p in self.routes}
            return Response(405 if path in known else 404, {"error": "no such route"})
        try:
            # a GET takes its parameters from the query
            body = dict(parse_qsl(query)) if request.method == "GET" else request.json()
        except (UnicodeDecodeError, ValueError):
            return Response(400, {"error": "body is not json"})
        if not isinstance(body, dict):
            return Response(400, {"error": "body must be a json object"})
        return Response(200, await route(body))

    @property
    def media(self) -> Any:
        return self.dev.media

    def _peer_conn(self, body: dict[str, Any]) -> MediaProtocol:
        room_id = _text(body, "room_id")
        customer = _optional_text(body, "customer")
        peer = self.media.registry.find_peer(room_id, _int(body, "peer_id", hi=U32_MAX), customer)
        if peer is None or not isinstance(peer.link, MediaProtocol):
            raise HttpError(404, "no such peer")
        return peer.link

    async def health(self, body: dict[str, Any]) -> dict[str, Any]:
        return {"ok": True, "media_running": self.media.running}

    async def rooms(self, body: dict[str, Any]) -> dict[str, Any]:
        return {"rooms": self.media.registry.describe()}

    async def stats(self, body: dict[str, Any]) -> dict[str, Any]:
        return {
            "relay": self.media.stats.describe(),
            "faults": self.dev.faults.describe(),
            "connections": len(self.media.connections),
            "closes": list(self.media.closes),
        }

    async def kick(self, body: dict[str, Any]) -> dict[str, Any]:
        conn = self._peer_conn(body)
        conn.close(_text(body, "reason", "kicked", limit=MAX_CLOSE_REASON))
        log.info("kicked a peer through the admin endpoint")
        return {"kicked": True}

    async def reject_hellos(self, body: dict[str, Any]) -> dict[str, Any]:
        message = _text(body, "message")
        self.dev.faults.reject_hellos.set(message, _int(body, "count", 1, hi=MAX_COUNT))
        return {"ok": True}

    async def gateway_reply(self, body: dict[str, Any]) -> dict[str, Any]:
        kind = body.get("kind")
        if kind not in GATEWAY_REPLIES:
            raise HttpError(400, f"kind must be one of {', '.join(GATEWAY_REPLIES)}")
        message = _text(body, "message", "refused by the admin endpoint")
        self.dev.faults.gateway_reply.set((kind, message), _int(body, "count", 1, hi=MAX_COUNT))
        return {"ok": True}

    async def connect_status(self, body: dict[str, Any]) -> dict[str, Any]:
        status = _int(body, "status", lo=100, hi=599)
        self.dev.faults.connect_status.set(status, _int(body, "count", 1, hi=MAX_COUNT))
        return {"ok": True}

    async def datagrams(self, body: dict[str, Any]) -> dict[str, Any]:
        faults = self.dev.faults
        faults.drop_probability = _prob(body, "drop_probability")
        faults.delay_probability = _prob(body, "delay_probability")
        faults.delay_ms = float(_int(body, "delay_ms", 0, hi=60_000))
        return {"ok": True}

    async def link_rate(self, body: dict[str, Any]) -> dict[str, Any]:
        self._peer_conn(body).set_ingress_rate(_int(body, "bytes_per_second", hi=1 << 40))
        return {"ok": True}

    async def misbehave(self, body: dict[str, Any]) -> dict[str, Any]:
        action = body.get("action")
        if action not in MISBEHAVIOURS:
            raise HttpError(400, f"action must be one of {', '.join(MISBEHAVIOURS)}")
        if "peer_id" in body:
            if action in NEW_CONNECTIONS_ONLY:
                raise HttpError(400, f"{action} applies to new connections only")
            self._peer_conn(body).misbehave(action)
            return {"ok": True, "applied": "now"}
        self.dev.faults.next_connections[action] = _int(body, "count", 1, hi=MAX_COUNT)
        return {"ok": True, "applied": "next connections"}

    async def open_bidi(self, body: dict[str, Any]) -> dict[str, Any]:
        conn = self._peer_conn(body)
        first = body.get("first", "webtransport")
        session = conn.session_id or 0
        stream_id = conn._quic.get_next_available_stream_id(is_unidirectional=False)
        if first == "webtransport":
            data = wire.encode_varint(FrameType.WEBTRANSPORT_STREAM) + wire.encode_varint(session)
        elif first == "webtransport_other_session":
            data = wire.encode_varint(FrameType.WEBTRANSPORT_STREAM) + wire.encode_varint(session + 4)
        elif first == "request":
            path = _text(body, "path", "/?api-version=v2&version=2.1.0&uid=devserver", MAX_REQUEST_PATH)
            data = conn.request_headers_frame(
                stream_id,
                [
                    (b":method", b"CONNECT"),
                    (b":scheme", b"https"),
                    (b":authority", b"."),
                    (b":path", path.encode()),
                    (b":protocol", b"webtransport"),
                ],
            )
        elif first == "data":
            data = encode_frame(FrameType.DATA, b"hello")
        elif first == "hex":
            try:
                data = bytes.fromhex(_text(body, "hex", "", MAX_HEX))
            except ValueError as exc:
                raise HttpError(400, "hex must be hexadecimal") from exc
        else:
            raise HttpError(400, "first must be webtransport, webtransport_other_session, request, data or hex")
        opened, raw = conn.open_raw_bidi(data, bool(body.get("end_stream", False)))
        assert opened == stream_id
        loop = asyncio.get_running_loop()
        deadline = loop.time() + _int(body, "wait_ms", 1000, hi=MAX_WAIT_MS) / 1000
        # wait for the client's answer, then briefly for anything that follows it
        while not conn.closed:
            remaining = deadline - loop.time()
            if remaining <= 0:
                break
            raw.changed.clear()
            try:
                await asyncio.wait_for(raw.changed.wait(), remaining)
            except TimeoutError:
                break
            deadline = min(deadline, loop.time() + 0.1)
        return {
            "stream_id": stream_id,
            "received_hex": bytes(raw.received).hex(),
            "status": decode_response_status(bytes(raw.received)),
            "ended": raw.ended,
            "reset_code": raw.reset_code,
            "stop_code": raw.stop_code,
            "connection_closed": conn.closed,
        }

    async def media_stop(self, body: dict[str, Any]) -> dict[str, Any]:
        await self.media.stop()
        return {"ok": True, "media": self.media.advertised}

    async def media_start(self, body: dict[str, Any]) -> dict[str, Any]:
        await self.media.start()
        return {"ok": True, "media": self.media.advertised}

    async def media_restart(self, body: dict[str, Any]) -> dict[str, Any]:
        down_ms = _int(body, "down_ms", 0, hi=MAX_WAIT_MS)
        await self.media.stop()
        await asyncio.sleep(down_ms / 1000)
        await self.media.start()
        return {"ok": True, "media": self.media.advertised}

    async def captured(self, body: dict[str, Any]) -> dict[str, Any]:
        items = list(self.media.captured)
        if body.get("tokens") not in ("1", "true"):
            items = [redact_reconnect_token(item) for item in items]
        return {"items": [item.hex() for item in items]}

    async def replay_datagrams(self, body: dict[str, Any]) -> dict[str, Any]:
        room = self.media.registry.find_room(_text(body, "room_id"), _optional_text(body, "customer"))
        if room is None:
            raise HttpError(404, "no such room")
        count = _int(body, "count", 1, hi=MAX_RECENT_DATAGRAMS)
        return {"replayed": replay_recent(self.media, room, count)}

    async def send_event(self, body: dict[str, Any]) -> dict[str, Any]:
        event = body.get("event")
        if not isinstance(event, dict):
            raise HttpError(400, "event must be a json object")
        binary = body.get("binary", {})
        if binary:
            # Fields whose values are bytes (given as hex), which JSON cannot carry.
            if not isinstance(binary, dict) or len(event) != 1:
                raise HttpError(400, "binary must be a json object, for an event of one name")
            fields = next(iter(event.values()))
            if not isinstance(fields, dict):
                raise HttpError(400, "the event's fields must be a json object")
            try:
                fields.update({str(k): bytes.fromhex(str(v)) for k, v in binary.items()})
            except ValueError as e:
                raise HttpError(400, "binary values must be hex") from e
        self._peer_conn(body).send_event(wire.pack(event))
        return {"ok": True}

    async def reset(self, body: dict[str, Any]) -> dict[str, Any]:
        self.dev.faults.reset()
        self.media.closes.clear()
        for conn in list(self.media.connections):
            conn.set_ingress_rate(0)
        return {"ok": True}
