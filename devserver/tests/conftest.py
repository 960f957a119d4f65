from __future__ import annotations

import sys
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

# test this tree's server, not a copy installed elsewhere
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import pytest  # noqa: E402
from devclient import ServerInfo, start_server, stop_server  # noqa: E402

from vorn_devserver.tokens import AccessKey  # noqa: E402

CUSTOMER = "acme"


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "browser: drives headless Chromium against the server (-m 'not browser' leaves it out)"
    )

OTHER_CUSTOMER = "globex"


@pytest.fixture(scope="session")
def key() -> AccessKey:
    return AccessKey.generate(CUSTOMER)


@pytest.fixture(scope="session")
def other_key() -> AccessKey:
    """The access key of a second customer of the same server."""
    return AccessKey.generate(OTHER_CUSTOMER)


@pytest.fixture(scope="session")
def server(key: AccessKey, other_key: AccessKey) -> Iterator[ServerInfo]:
    info = start_server(
        "--access-key", f"{key.text}:{CUSTOMER}",
        "--access-key", f"{other_key.text}:{OTHER_CUSTOMER}",
        # tests that stop reading for a while must not be closed for it
        "--slow-peer-timeout", "60",
    )
    yield info
    err = stop_server(info.process)
    # the server must never write key or token text to its log
    assert "joined room" in err
    assert key.text not in err and "eyJ" not in err and info.ready["admin_token"] not in err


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
