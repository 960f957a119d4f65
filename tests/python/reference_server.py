"""The reference room server (devserver/) as a subprocess on free loopback
ports, for the Python suites and the benchmarks."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import threading
import time
import urllib.request
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import vorn_voice as vv

DEVSERVER = Path(__file__).resolve().parents[2] / "devserver"


@dataclass
class RoomServer:
    process: subprocess.Popen[str]
    ready: dict[str, Any]
    signer: vv.VornTokenGenerator

    @property
    def media_address(self) -> str:
        return str(self.ready["media"])

    @property
    def media_listen(self) -> str:
        """Where the media socket listens (differs from ``media_address``
        when the server advertises a relay in front of it)."""
        return str(self.ready["media_listen"])

    @property
    def gateway(self) -> str:
        return str(self.ready["gateway"])

    def token(
        self,
        room: str,
        user: str = "user1",
        *,
        via_gateway: bool = False,
        address: str | None = None,
        expires_in: int = 3600,
    ) -> str:
        """A token for ``room``: addressed to the media server (``address``,
        by default the advertised one), or to be exchanged at the gateway."""
        now = int(time.time())
        claims: dict[str, Any] = {"uid": user, "rid": room, "nbf": now - 5, "exp": now + expires_in}
        if via_gateway:
            claims["aud"] = "gateway"
        else:
            claims.update({"aud": ["sfu"], "cid": "default", "adr": address or self.media_address})
        return self.signer.sign(json.dumps(claims))

    def admin(self, path: str, body: dict[str, Any] | None = None) -> dict[str, Any]:
        """GET ``path``, or POST ``body``, on the admin endpoint."""
        request = urllib.request.Request(
            self.ready["admin"].rstrip("/") + path,
            data=None if body is None else json.dumps(body).encode(),
            headers={
                "authorization": "Bearer " + self.ready["admin_token"],
                "content-type": "application/json",
            },
            method="GET" if body is None else "POST",
        )
        with urllib.request.urlopen(request, timeout=10) as response:
            return dict(json.loads(response.read()))


@contextmanager
def start_room_server(*args: str) -> Iterator[RoomServer]:
    """The reference server on free loopback ports, with extra command-line
    ``args``; its CA is trusted (SSL_CERT_FILE) while it runs."""
    signer = vv.VornTokenGenerator.generate()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(DEVSERVER), env.get("PYTHONPATH")) if p)
    env["VORN_DEVSERVER_ACCESS_KEY"] = signer.access_key
    process = subprocess.Popen(
        [sys.executable, "-m", "vorn_devserver", "--port", "0", "--log-level", "WARNING", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        env=env,
    )
    assert process.stdout is not None
    line: list[str] = []
    reader = threading.Thread(target=lambda: line.append(process.stdout.readline()), daemon=True)  # type: ignore[union-attr]
    reader.start()
    reader.join(30)
    try:
        if not line or not line[0]:
            raise RuntimeError("the room server did not get ready")
        server = RoomServer(process, json.loads(line[0]), signer)
        # The media server's certificate is signed by the server's own CA.
        previous = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = server.ready["ca_file"]
        try:
            yield server
        finally:
            if previous is None:
                os.environ.pop("SSL_CERT_FILE", None)
            else:
                os.environ["SSL_CERT_FILE"] = previous
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)
