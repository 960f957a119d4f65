from __future__ import annotations

import time
from collections.abc import Iterator
from typing import Any

import pytest
from devclient import ServerInfo, start_server, stop_server

from vorn_devserver.tokens import AccessKey

CUSTOMER = "acme"


@pytest.fixture(scope="session")
def key() -> AccessKey:
    return AccessKey.generate(CUSTOMER)


@pytest.fixture(scope="session")
def server(key: AccessKey) -> Iterator[ServerInfo]:
    info = start_server("--access-key", f"{key.text}:{CUSTOMER}")
    yield info
    err = stop_server(info.process)
    # the server must never write key or token text to its log
    assert "joined room" in err
    assert key.text not in err and "eyJ" not in err


@pytest.fixture
def fresh_faults(server: ServerInfo) -> Iterator[ServerInfo]:
    server.admin("/reset", {})
    yield server
    server.admin("/reset", {})


def sfu_claims(room: str | list[str] = "r1", **extra: Any) -> dict[str, Any]:
    now = int(time.time())
    claims: dict[str, Any] = {"uid": "u1", "rid": room, "aud": ["sfu"], "exp": now + 600}
    claims.update(extra)
    return {k: v for k, v in claims.items() if v is not None}
