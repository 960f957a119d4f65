"""A small HTTP/1.1 server for JSON endpoints: one request per connection,
with bounded sizes and time."""

from __future__ import annotations

import asyncio
import json
import logging
import ssl
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field
from typing import Any

log = logging.getLogger("vorn_devserver.http")

MAX_HEAD = 16 * 1024
MAX_HEADERS = 100
MAX_BODY = 1 << 20
READ_TIMEOUT = 10.0

REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
           404: "Not Found", 405: "Method Not Allowed", 408: "Request Timeout",
           413: "Content Too Large", 415: "Unsupported Media Type", 500: "Internal Server Error",
           503: "Service Unavailable"}


@dataclass
class Request:
    method: str
    path: str
    headers: dict[str, str]
    body: bytes

    def json(self) -> Any:
        if not self.body.strip():
            return {}
        return json.loads(self.body.decode("utf-8"))


@dataclass
class Response:
    status: int
    body: Any  # serialised as JSON, unless `raw` is given
    raw: bytes | None = None  # sent as it is, as `content_type`
    content_type: str = "text/plain"
    headers: dict[str, str] = field(default_factory=dict)

    def encode(self) -> bytes:
        if self.raw is not None:
            payload, kind = self.raw, self.content_type
        else:
            payload, kind = json.dumps(self.body, separators=(",", ":")).encode(), "application/json"
        extra = "".join(f"{name}: {value}\r\n" for name, value in self.headers.items())
        head = (
            f"HTTP/1.1 {self.status} {REASONS.get(self.status, 'Status')}\r\n"
            f"content-type: {kind}\r\n"
            f"content-length: {len(payload)}\r\n"
            f"{extra}"
            "connection: close\r\n\r\n"
        )
        return head.encode("ascii") + payload


Handler = Callable[[Request], Awaitable[Response]]


class NoAnswer(Exception):
    """Raised by a handler to close the connection without answering."""


class HttpError(Exception):
    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


async def read_request(reader: asyncio.StreamReader, max_body: int = MAX_BODY) -> Request:
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.LimitOverrunError as exc:
        raise HttpError(400, "request head too large") from exc
    except asyncio.IncompleteReadError as exc:
        raise HttpError(400, "incomplete request") from exc
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
        raise HttpError(400, "bad request line")
    headers: dict[str, str] = {}
    for line in lines[1:]:
        if not line:
            continue
        if len(headers) >= MAX_HEADERS or ":" not in line:
            raise HttpError(400, "bad header")
        name, value = line.split(":", 1)
        headers[name.strip().lower()] = value.strip()
    if "chunked" in headers.get("transfer-encoding", "").lower():
        raise HttpError(400, "chunked bodies are not supported")
    try:
        length = int(headers.get("content-length", "0"))
    except ValueError as exc:
        raise HttpError(400, "bad content-length") from exc
    if length < 0 or length > max_body:
        raise HttpError(413, "body too large")
    try:
        body = await reader.readexactly(length)
    except asyncio.IncompleteReadError as exc:
        raise HttpError(400, "incomplete body") from exc
    return Request(method=parts[0], path=parts[1], headers=headers, body=body)


class HttpServer:
    def __init__(
        self, name: str, handler: Handler, ssl_context: ssl.SSLContext | None, max_body: int = MAX_BODY
    ) -> None:
        self.name = name
        self.max_body = max_body
        self.handler = handler
        self.ssl_context = ssl_context
        self.server: asyncio.base_events.Server | None = None
        self.port = 0

    async def start(self, host: str, port: int) -> None:
        self.server = await asyncio.start_server(
            self._serve, host, port, ssl=self.ssl_context, limit=MAX_HEAD,
            ssl_handshake_timeout=READ_TIMEOUT if self.ssl_context else None,
        )
        self.port = self.server.sockets[0].getsockname()[1]

    async def stop(self) -> None:
        if self.server is not None:
            self.server.close()
            self.server = None

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            try:
                request = await asyncio.wait_for(read_request(reader, self.max_body), READ_TIMEOUT)
                response = await self.handler(request)
            except NoAnswer:
                return
            except HttpError as exc:
                response = Response(exc.status, {"error": str(exc)})
            except TimeoutError:
                response = Response(408, {"error": "request timeout"})
            except Exception:
                log.exception("%s: request failed", self.name)
                response = Response(500, {"error": "internal error"})
            writer.write(response.encode())
            await asyncio.wait_for(writer.drain(), READ_TIMEOUT)
        except (ConnectionError, TimeoutError, ssl.SSLError):
            pass
        finally:
            writer.close()
            try:
                await asyncio.wait_for(writer.wait_closed(), 1.0)
            except (ConnectionError, TimeoutError, ssl.SSLError):
                pass
