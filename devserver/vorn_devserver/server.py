"""The whole development server: media server, gateway and admin endpoint."""

from __future__ import annotations

import asyncio
import json
import logging
import secrets
import shutil
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .admin import Admin, is_loopback_host
from .certs import TlsFiles, default_directory, make_self_signed
from .faults import Faults
from .gateway import Gateway
from .backlog import BACKLOG_LIMIT, SLOW_PEER_TIMEOUT
from .media import MediaServer
from .tokens import KeyRing
from .webpeer import WEB_HOST, WebPeer

log = logging.getLogger("vorn_devserver")


@dataclass
class Options:
    host: str = "127.0.0.1"
    port: int = 4433
    gateway_port: int | None = None  # default: port + 1, or free when port is 0
    admin_host: str = "127.0.0.1"
    admin_port: int | None = None  # default: port + 2, or free when port is 0
    allow_remote_admin: bool = False  # admin_host may be other than loopback
    cert_file: Path | None = None
    key_file: Path | None = None
    cert_dir: Path | None = None
    advertise: str | None = None
    advertise_port: int | None = None  # default: the media port
    slow_peer_timeout: float = SLOW_PEER_TIMEOUT  # seconds a peer may stay behind
    backlog_limit: int = BACKLOG_LIMIT  # unacknowledged bytes past which a peer is closed
    web: bool = True  # serve the web peer's page on loopback
    web_port: int | None = None  # default: port + 3, or free when port is 0


def _url_host(host: str) -> str:
    if host in ("0.0.0.0", ""):
        host = "127.0.0.1"
    elif host == "::":
        host = "::1"
    return f"[{host}]" if ":" in host else host


class DevServer:
    def __init__(self, options: Options, keys: KeyRing) -> None:
        if not (options.allow_remote_admin or is_loopback_host(options.admin_host)):
            raise ValueError(
                "the admin endpoint must listen on a loopback address "
                "(--allow-remote-admin permits another)"
            )
        self.options = options
        self.keys = keys
        self.faults = Faults()
        # the folder made for this run's certificate and its private key, if any
        self.temporary_dir: Path | None = None
        if options.cert_file is not None and options.key_file is not None:
            self.tls = TlsFiles(options.cert_file, options.key_file, None)
        else:
            extra = [h for h in (options.host, options.advertise) if h and h not in ("0.0.0.0", "::")]
            directory = options.cert_dir
            if directory is None:
                directory = self.temporary_dir = default_directory()
            try:
                self.tls = make_self_signed(directory, extra)
            except BaseException:
                self.remove_temporary_files()
                raise
        self.media = MediaServer(
            host=options.host,
            port=options.port,
            tls=self.tls,
            keys=keys,
            faults=self.faults,
            advertised_host=options.advertise,
            advertised_port=options.advertise_port,
            slow_peer_timeout=options.slow_peer_timeout,
            backlog_limit=options.backlog_limit,
        )
        self.gateway = Gateway(keys, lambda: self.media.advertised, self.tls, self.faults)
        # a new secret per run; whoever reads the ready line may steer the server
        self.admin_token = secrets.token_urlsafe(32)
        self.admin = Admin(self, self.admin_token, remote_allowed=options.allow_remote_admin)
        self.web = WebPeer(self) if options.web else None

    def remove_temporary_files(self) -> None:
        """Remove the folder made for this run's certificate (a --cert-dir stays)."""
        if self.temporary_dir is not None:
            shutil.rmtree(self.temporary_dir, ignore_errors=True)
            self.temporary_dir = None

    def _port(self, explicit: int | None, offset: int) -> int:
        if explicit is not None:
            return explicit
        return 0 if self.options.port == 0 else self.options.port + offset

    async def start(self) -> None:
        await self.media.start()
        await self.gateway.http.start(self.options.host, self._port(self.options.gateway_port, 1))
        await self.admin.http.start(self.options.admin_host, self._port(self.options.admin_port, 2))
        if self.web is not None:
            await self.web.http.start(WEB_HOST, self._port(self.options.web_port, 3))

    async def stop(self) -> None:
        if self.web is not None:
            await self.web.http.stop()
        await self.admin.http.stop()
        await self.gateway.http.stop()
        await self.media.stop()

    def ready_info(self) -> dict[str, Any]:
        host = _url_host(self.options.advertise or self.options.host)
        return {
            "media": self.media.advertised,
            "media_listen": self.media.listening,
            "gateway": f"https://{host}:{self.gateway.http.port}/",
            "admin": f"http://{_url_host(self.options.admin_host)}:{self.admin.http.port}/",
            "admin_token": self.admin_token,
            "ca_file": str(self.tls.ca_file) if self.tls.ca_file is not None else None,
            "web": f"{self.web.origin}/" if self.web is not None else None,
        }

    def ready_line(self) -> str:
        return json.dumps(self.ready_info(), separators=(",", ":"))


async def run_forever(server: DevServer, stop: asyncio.Event) -> None:
    await server.start()
    print(server.ready_line(), flush=True)
    try:
        await stop.wait()
    finally:
        await server.stop()
