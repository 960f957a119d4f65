"""The gateway: one JSON-RPC method, "Connect", that exchanges an access token
for a token addressed to this server's media endpoint."""

from __future__ import annotations

import asyncio
import json
import logging
import ssl
import time
from collections.abc import Callable
from typing import Any

from .certs import TlsFiles
from .faults import Faults
from .httpserver import HttpServer, NoAnswer, Request, Response
from .tokens import AUD_GATEWAY, KeyRing, TokenError, server_token_claims

log = logging.getLogger("vorn_devserver.gateway")

MEDIA_TOKEN_TTL = 300
# how long a "silent" gateway holds a request before dropping it unanswered
SILENT_HOLD = 60.0

# JSON-RPC error codes
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
PARSE_ERROR = -32700
UNAUTHORIZED = -32001


def _error(request_id: Any, code: int, message: str) -> Response:
    return Response(
        200, {"jsonrpc": "2.0", "id": request_id, "error": {"code": code, "message": message}}
    )


def tls_context(tls: TlsFiles) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(tls.cert_file, tls.key_file)
    context.set_alpn_protocols(["http/1.1"])
    return context


class Gateway:
    def __init__(
        self, keys: KeyRing, media_address: Callable[[], str], tls: TlsFiles, faults: Faults | None = None
    ) -> None:
        self.keys = keys
        self.media_address = media_address
        self.faults = faults or Faults()
        self.http = HttpServer("gateway", self.handle, tls_context(tls))

    async def handle(self, request: Request) -> Response:
        if request.method != "POST":
            return Response(405, {"error": "use POST"})
        try:
            body = json.loads(request.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return _error(None, PARSE_ERROR, "request is not valid json")
        if not isinstance(body, dict):
            return _error(None, INVALID_REQUEST, "request is not a json-rpc object")
        request_id = body.get("id")
        if body.get("method") != "Connect":
            return _error(request_id, METHOD_NOT_FOUND, "method not found")
        reply = self.faults.gateway_reply.take()
        if reply is not None:
            kind, message = reply
            if kind == "error":
                return _error(request_id, UNAUTHORIZED, message)
            if kind == "not_json":
                return Response(200, None, raw=b"this is not json")
            if kind == "silent":
                await asyncio.sleep(SILENT_HOLD)
                raise NoAnswer
        auth = request.headers.get("authorization", "")
        scheme, _, token = auth.partition(" ")
        if scheme.lower() != "bearer" or not token.strip():
            return _error(request_id, UNAUTHORIZED, "missing bearer token")
        try:
            verified = self.keys.verify(
                token.strip(), audience=AUD_GATEWAY, audience_default=True
            )
        except TokenError as exc:
            log.info("gateway refused a token: %s", exc)
            return _error(request_id, UNAUTHORIZED, str(exc))
        if reply is not None and reply[0] == "similar":
            # the same grant with new times: a client must not take it for progress
            now = int(time.time())
            same = dict(verified.claims)
            same.update({k: v for k, v in (("exp", now + MEDIA_TOKEN_TTL), ("nbf", now - 5), ("iat", now)) if k in same})
            return Response(200, {"jsonrpc": "2.0", "id": request_id, "result": {"token": verified.key.sign_claims(same)}})
        claims = server_token_claims(
            user_id=verified.user_id,
            customer=verified.customer,
            rooms=verified.claims["rid"],
            address=self.media_address(),
            ttl=MEDIA_TOKEN_TTL,
        )
        log.info("gateway issued a media token for user %s", verified.user_id)
        return Response(
            200,
            {"jsonrpc": "2.0", "id": request_id, "result": {"token": verified.key.sign_claims(claims)}},
        )
