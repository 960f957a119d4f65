"""The web peer: a page that joins a room from a browser, served over plain
HTTP on loopback (a secure context for the browser), with a token route that
answers that page only.

The page is the folder ``web/`` of this package, served as it stands: its own
JavaScript, no build step, nothing fetched from elsewhere. Routes:

  GET  /  and the files of web/     the page
  POST /token  {"room": text}       {"token", "url", "cert_hashes", "expires_in"}:
                                    a media-server token for that room (valid
                                    WEB_TOKEN_TTL seconds), the WebTransport URL
                                    and the SHA-256 of the server's own certificate
                                    (none for one from --cert)

Only requests whose Host is the page's own address are answered; the token
route also needs ``Sec-Fetch-Site: same-origin``, an Origin (when sent) equal to
the page's own, ``Content-Type: application/json`` and a body of at most
MAX_TOKEN_BODY bytes. No CORS header is ever sent, so no other site's script
reads an answer, and no admin route is reachable here.
"""

from __future__ import annotations

import hashlib
import json
import logging
import secrets
import time
from pathlib import Path
from typing import TYPE_CHECKING, Any

from cryptography import x509
from cryptography.hazmat.primitives.serialization import Encoding

from .httpserver import HttpServer, Request, Response
from .tokens import AUD_SFU

if TYPE_CHECKING:
    from .server import DevServer

log = logging.getLogger("vorn_devserver.web")

WEB_DIR = Path(__file__).with_name("web")
WEB_HOST = "127.0.0.1"
MAX_TOKEN_BODY = 4096
MAX_ROOM_NAME = 256
WEB_TOKEN_TTL = 600
# the page's files, by path, with their types
FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/index.html": ("index.html", "text/html; charset=utf-8"),
    "/app.js": ("app.js", "text/javascript; charset=utf-8"),
    "/msgpack.js": ("msgpack.js", "text/javascript; charset=utf-8"),
    "/voice.js": ("voice.js", "text/javascript; charset=utf-8"),
    "/worklets.js": ("worklets.js", "text/javascript; charset=utf-8"),
    "/style.css": ("style.css", "text/css; charset=utf-8"),
}


def certificate_hashes(chain_file: Path) -> list[str]:
    """The SHA-256 of the leaf certificate in ``chain_file``, in hex, for the
    browser's serverCertificateHashes (which takes only short-lived ECDSA
    certificates, as this server makes)."""
    leaf = x509.load_pem_x509_certificates(chain_file.read_bytes())[0]
    return [hashlib.sha256(leaf.public_bytes(Encoding.DER)).hexdigest()]


class WebPeer:
    def __init__(self, dev: DevServer) -> None:
        self.dev = dev
        self.http = HttpServer("web", self.handle, None, max_body=MAX_TOKEN_BODY)
        # a certificate from --cert is trusted, or not, by the browser's own rules
        self.cert_hashes = certificate_hashes(dev.tls.cert_file) if dev.tls.ca_file is not None else []

    @property
    def address(self) -> str:
        return f"{WEB_HOST}:{self.http.port}"

    @property
    def origin(self) -> str:
        return f"http://{self.address}"

    def _headers(self) -> dict[str, str]:
        media = self.dev.media.advertised
        return {
            # the page's own files, its worklets and WebTransport to the media server only
            "content-security-policy": (
                "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                f"connect-src 'self' https://{media}; frame-ancestors 'none'; "
                "base-uri 'none'; form-action 'none'"
            ),
            "x-content-type-options": "nosniff",
            "referrer-policy": "no-referrer",
            "cache-control": "no-store",
            "cross-origin-resource-policy": "same-origin",
        }

    async def handle(self, request: Request) -> Response:
        # a page elsewhere could rebind a name of its own to this address:
        # only the page's own Host is answered
        if request.headers.get("host") != self.address:
            return Response(403, {"error": "host must be the page's own address"})
        path = request.path.split("?", 1)[0]
        if request.method == "GET" and path in FILES:
            name, kind = FILES[path]
            return Response(200, None, raw=(WEB_DIR / name).read_bytes(), content_type=kind, headers=self._headers())
        if path == "/token":
            if request.method != "POST":
                return Response(405, {"error": "no such route"})
            return self._token(request)
        return Response(404, {"error": "no such route"})

    def _token(self, request: Request) -> Response:
        if request.headers.get("sec-fetch-site") != "same-origin":
            return Response(403, {"error": "only the page itself may ask for a token"})
        if request.headers.get("origin", self.origin) != self.origin:
            return Response(403, {"error": "only the page itself may ask for a token"})
        media_type = request.headers.get("content-type", "").split(";", 1)[0].strip().lower()
        if media_type != "application/json":
            return Response(415, {"error": "content-type must be application/json"})
        try:
            body = json.loads(request.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return Response(400, {"error": "body is not json"})
        room = body.get("room") if isinstance(body, dict) else None
        if not isinstance(room, str) or not 0 < len(room) <= MAX_ROOM_NAME or not room.isprintable():
            return Response(400, {"error": f"room must be printable text of 1 to {MAX_ROOM_NAME} characters"})
        key = self.dev.keys.first()
        if key is None:
            return Response(503, {"error": "the server has no access key"})
        now = int(time.time())
        uid = "web-" + secrets.token_hex(4)
        claims: dict[str, Any] = {"uid": uid, "rid": room, "aud": [AUD_SFU], "nbf": now - 5, "exp": now + WEB_TOKEN_TTL}
        log.info("issued a token for room %s to the web page (user %s)", room, uid)
        return Response(
            200,
            {
                "token": key.sign_claims(claims),
                "url": f"https://{self.dev.media.advertised}/?api-version=v2&version=2.1.0&platform=web&uid={uid}",
                "cert_hashes": self.cert_hashes,
                "expires_in": WEB_TOKEN_TTL,
            },
            headers={"cache-control": "no-store"},
        )
