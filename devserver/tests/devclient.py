"""A WebTransport room client built from aioquic, for testing the server."""

from __future__ import annotations

import asyncio
import contextlib
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from collections import defaultdict
from collections.abc import AsyncIterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import msgpack
from aioquic.asyncio import QuicConnectionProtocol
from aioquic.asyncio.client import connect
from aioquic.h3.connection import H3_ALPN, H3Connection
from aioquic.h3.events import (
    DatagramReceived,
    GoAwayReceived,
    HeadersReceived,
    WebTransportStreamDataReceived,
)
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.events import (
    ConnectionTerminated,
    QuicEvent,
    StopSendingReceived,
    StreamDataReceived,
    StreamReset,
)

import vorn_devserver
from vorn_devserver import wire

WAIT = 5.0
DEFAULT_PATH = "/?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=TEST-0001"


@dataclass
class ServerInfo:
    process: subprocess.Popen[str]
    ready: dict[str, Any]

    @property
    def media_port(self) -> int:
        return int(self.ready["media"].rsplit(":", 1)[1])

    def admin(
        self,
        path: str,
        body: dict[str, Any] | None = None,
        *,
        headers: dict[str, str | None] | None = None,
    ) -> dict[str, Any]:
        """GET ``path``, or POST ``body`` as JSON, with the admin token;
        ``headers`` add to or replace the usual ones (None leaves one out)."""
        url = self.ready["admin"].rstrip("/") + path
        data = None if body is None else json.dumps(body).encode()
        sent = {
            "content-type": "application/json",
            "authorization": "Bearer " + self.ready["admin_token"],
            **(headers or {}),
        }
        sent = {k: v for k, v in sent.items() if v is not None}
        req = urllib.request.Request(
            url, data=data, headers=sent, method="GET" if data is None else "POST"
        )
        try:
            with urllib.request.urlopen(req, timeout=WAIT + 5) as resp:
                return dict(json.loads(resp.read()))
        except urllib.error.HTTPError as exc:
            return {"http_status": exc.code, **json.loads(exc.read() or b"{}")}

    async def aadmin(self, path: str, body: dict[str, Any] | None = None) -> dict[str, Any]:
        return await asyncio.to_thread(self.admin, path, body)

    def gateway(self, token: str | None, body: bytes | None = None) -> dict[str, Any]:
        ctx = ssl.create_default_context(cafile=self.ready["ca_file"])
        headers = {"content-type": "application/json"}
        if token is not None:
            headers["authorization"] = "Bearer " + token
        req = urllib.request.Request(
            self.ready["gateway"],
            data=body
            or b'{"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}}',
            headers=headers,
            method="POST",
        )
        with urllib.request.urlopen(req, timeout=WAIT, context=ctx) as resp:
            return dict(json.loads(resp.read()))


# the package these tests import, so that the server they start is the same code
PACKAGE_ROOT = str(Path(vorn_devserver.__file__).resolve().parents[1])


def start_server(*args: str) -> ServerInfo:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_ROOT, env.get("PYTHONPATH")) if p)
    proc = subprocess.Popen(
        [sys.executable, "-m", "vorn_devserver", "--port", "0", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    # keep reading the log so that the server never blocks on a full pipe
    log: list[str] = []
    assert proc.stderr is not None
    reader = threading.Thread(target=lambda: log.extend(proc.stderr), daemon=True)  # type: ignore[arg-type]
    reader.start()
    _LOGS[proc.pid] = (log, reader)
    deadline = time.monotonic() + 20
    line = ""
    assert proc.stdout is not None
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if line or proc.poll() is not None:
            break
    if not line:
        stop_server(proc)
        raise RuntimeError("server did not get ready")
    return ServerInfo(process=proc, ready=json.loads(line))


# per server process: the lines its log reader has collected, and that reader
_LOGS: dict[int, tuple[list[str], threading.Thread]] = {}


def server_log(info: ServerInfo) -> str:
    """What the server's log reader has collected so far: a line the server
    just wrote may not be here yet (see wait_for_log)."""
    entry = _LOGS.get(info.process.pid)
    return "".join(entry[0]) if entry else ""


async def wait_for_log(info: ServerInfo, text: str, timeout: float = 10) -> str:
    """Waits until the server's log holds `text`; returns the log."""
    deadline = time.monotonic() + timeout
    while text not in (log := server_log(info)):
        if time.monotonic() > deadline:
            raise TimeoutError(f"{text!r} not in the server's log after {timeout} s")
        await asyncio.sleep(0.02)
    return log


def stop_server(proc: subprocess.Popen[str]) -> str:
    """Stop the server; return its log."""
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=5)
    entry = _LOGS.pop(proc.pid, None)
    if entry is None:
        return ""
    lines, reader = entry
    reader.join(timeout=10)  # it ends at the end of the log, once the process is gone
    return "".join(lines)


@dataclass
class IncomingStream:
    data: bytearray = field(default_factory=bytearray)
    ended: bool = False


class RoomClient(QuicConnectionProtocol):
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.h3 = H3Connection(self._quic, enable_webtransport=True)
        self.session_id: int | None = None
        self.responses: dict[int, asyncio.Future[dict[bytes, bytes]]] = {}
        self.room_stream: int | None = None
        self.room_unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
        self.room_messages: asyncio.Queue[Any] = asyncio.Queue()
        self.datagrams: asyncio.Queue[bytes] = asyncio.Queue()
        self.uni_streams: dict[int, IncomingStream] = defaultdict(IncomingStream)
        self.server_bidi: dict[int, IncomingStream] = defaultdict(IncomingStream)
        self.stops: dict[int, int] = {}
        self.goaways: list[int] = []
        self.changed = asyncio.Event()
        self.terminated: ConnectionTerminated | None = None
        self.reading = True  # False: gives the server no more credit

    def stop_reading(self) -> None:
        """Give the server no more flow-control credit, on any stream or the
        connection, as a peer whose application has stopped reading."""
        self.reading = False
        self._hold_credit()

    def resume_reading(self) -> None:
        self.reading = True
        config = self._quic.configuration
        for stream in self._quic._streams.values():
            stream.max_stream_data_local_window = config.max_stream_data
        self._quic._local_max_data_window = config.max_data
        self.transmit()

    def _hold_credit(self) -> None:
        # aioquic raises credit by a window once half of it is used: none is none
        for stream in self._quic._streams.values():
            stream.max_stream_data_local_window = 0
        self._quic._local_max_data_window = 0

    def quic_event_received(self, event: QuicEvent) -> None:
        if not self.reading:
            self._hold_credit()  # streams the server has opened since
        if isinstance(event, ConnectionTerminated):
            self.terminated = event
        stream_id = getattr(event, "stream_id", None)
        if isinstance(event, StopSendingReceived):
            self.stops[event.stream_id] = event.error_code
        if stream_id is not None and stream_id % 4 == 1:  # bidi streams the server opens
            if isinstance(event, StreamDataReceived):
                s = self.server_bidi[stream_id]
                s.data += event.data
                s.ended = s.ended or event.end_stream
            self.changed.set()
            return
        if isinstance(event, StreamReset) and stream_id in self.uni_streams:
            self.uni_streams[stream_id].ended = True
        for h3_event in self.h3.handle_event(event):
            if isinstance(h3_event, HeadersReceived):
                fut = self.responses.get(h3_event.stream_id)
                if fut is not None and not fut.done():
                    fut.set_result(dict(h3_event.headers))
            elif isinstance(h3_event, WebTransportStreamDataReceived):
                if h3_event.stream_id == self.room_stream:
                    self.room_unpacker.feed(h3_event.data)
                    for obj in self.room_unpacker:
                        self.room_messages.put_nowait(obj)
                    if h3_event.stream_ended:
                        self.room_messages.put_nowait(EOFError())
                elif h3_event.stream_id % 4 == 3:
                    s = self.uni_streams[h3_event.stream_id]
                    s.data += h3_event.data
                    s.ended = s.ended or h3_event.stream_ended
            elif isinstance(h3_event, DatagramReceived):
                self.datagrams.put_nowait(h3_event.data)
            elif isinstance(h3_event, GoAwayReceived):
                self.goaways.append(h3_event.stream_id)
        self.changed.set()

    async def wait_for(self, predicate: Any, timeout: float = WAIT) -> None:
        deadline = asyncio.get_running_loop().time() + timeout
        while not predicate():
            remaining = deadline - asyncio.get_running_loop().time()
            if remaining <= 0:
                raise TimeoutError("condition not met in time")
            self.changed.clear()
            with contextlib.suppress(TimeoutError):
                await asyncio.wait_for(self.changed.wait(), remaining)

    async def request_session(self, path: str = DEFAULT_PATH) -> int:
        stream_id = self._quic.get_next_available_stream_id()
        fut: asyncio.Future[dict[bytes, bytes]] = asyncio.get_running_loop().create_future()
        self.responses[stream_id] = fut
        self.h3.send_headers(
            stream_id,
            [
                (b":method", b"CONNECT"),
                (b":scheme", b"https"),
                (b":authority", b"."),
                (b":path", path.encode()),
                (b":protocol", b"webtransport"),
                (b"origin", b"null"),
            ],
        )
        self.transmit()
        headers = await asyncio.wait_for(fut, WAIT)
        status = int(headers[b":status"])
        if status == 200:
            self.session_id = stream_id
        return status

    async def join(self, hello: dict[str, Any]) -> Any:
        """Send the room hello and return the server's answer."""
        assert self.session_id is not None
        self.room_stream = self.h3.create_webtransport_stream(self.session_id)
        self._quic.send_stream_data(self.room_stream, wire.pack({"Room": hello}))
        self.transmit()
        return await self.next_message()

    async def next_message(self, timeout: float = WAIT) -> Any:
        msg = await asyncio.wait_for(self.room_messages.get(), timeout)
        if isinstance(msg, EOFError):
            raise msg
        return msg

    async def next_event(self, name: str, timeout: float = WAIT) -> dict[str, Any]:
        """Skip events until one named ``name``; return its fields."""
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            msg = await self.next_message(deadline - asyncio.get_running_loop().time())
            if name in msg:
                return dict(msg[name])

    def call(self, message: dict[str, Any]) -> None:
        assert self.room_stream is not None
        self._quic.send_stream_data(self.room_stream, wire.pack(message))
        self.transmit()

    def send_datagram(self, body: bytes) -> None:
        assert self.session_id is not None
        self.h3.send_datagram(self.session_id, body)
        self.transmit()

    async def next_datagram(self, timeout: float = WAIT) -> bytes:
        return await asyncio.wait_for(self.datagrams.get(), timeout)

    def open_uni(self, data: bytes, end: bool = True) -> int:
        assert self.session_id is not None
        stream_id = self.h3.create_webtransport_stream(self.session_id, is_unidirectional=True)
        self._quic.send_stream_data(stream_id, data, end_stream=end)
        self.transmit()
        return stream_id


@contextlib.asynccontextmanager
async def client(
    server: ServerInfo, *, verify: bool = True, port: int | None = None
) -> AsyncIterator[RoomClient]:
    config = QuicConfiguration(
        is_client=True, alpn_protocols=H3_ALPN, max_datagram_frame_size=65536
    )
    if verify:
        config.load_verify_locations(server.ready["ca_file"])
    else:
        config.verify_mode = ssl.CERT_NONE
    config.server_name = "localhost"
    async with asyncio.timeout(WAIT):
        cm = connect(
            "127.0.0.1",
            port or server.media_port,
            configuration=config,
            create_protocol=RoomClient,
        )
        conn = await cm.__aenter__()
    try:
        yield conn  # type: ignore[misc]
    finally:
        async with asyncio.timeout(WAIT):
            await cm.__aexit__(None, None, None)


async def joined_client(
    server: ServerInfo, stack: contextlib.AsyncExitStack, hello: dict[str, Any]
) -> tuple[RoomClient, int]:
    """A client in a room; returns it with its peer id, join events consumed up
    to "Joined"."""
    c = await stack.enter_async_context(client(server))
    assert await c.request_session() == 200
    answer = await c.join(hello)
    assert answer == {"Ok": {}}, answer
    joined = await c.next_event("Joined")
    return c, int(joined["own_peer_id"])
