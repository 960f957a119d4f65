"""Bidirectional streams the server opens toward a client at a test's request,
and what the client answers on them."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass, field
from typing import Any

import pylsqpack
from aioquic.h3.connection import FrameType, encode_frame
from aioquic.quic.events import QuicEvent, StopSendingReceived, StreamDataReceived, StreamReset

from . import wire
from .peer_connection import PeerConnection

RAW_REPLY_LIMIT = 1 << 16


@dataclass
class RawStream:
    """A bidirectional stream this server opened toward the client."""

    received: bytearray = field(default_factory=bytearray)
    ended: bool = False
    reset_code: int | None = None
    stop_code: int | None = None
    changed: asyncio.Event = field(default_factory=asyncio.Event)


class RawStreams(PeerConnection):
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.raw_streams: dict[int, RawStream] = {}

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
