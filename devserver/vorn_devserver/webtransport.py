"""HTTP/3 and the WebTransport CONNECT: the settings our clients look for, the
answer to a CONNECT, and the misbehaviours a test can ask of a connection."""

from __future__ import annotations

import logging
import re
from urllib.parse import parse_qsl, urlsplit

from aioquic.h3.connection import (
    FrameType,
    H3Connection,
    Setting,
    encode_frame,
    encode_settings,
)
from aioquic.h3.events import HeadersReceived
from aioquic.quic.connection import QuicConnection

from . import wire
from .faults import NEW_CONNECTIONS_ONLY
from .peer_connection import PeerConnection

log = logging.getLogger("vorn_devserver.media")

SETTING_H3_DATAGRAM_DRAFT4 = 0xFFD277
SETTING_WEBTRANSPORT_MAX_SESSIONS = 0xC671706A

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



class WebTransportEndpoint(PeerConnection):
    """The HTTP/3 side of a peer's connection: one WebTransport session."""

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

