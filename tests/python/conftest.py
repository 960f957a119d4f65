"""Shared fixtures: the reference room server, started once per test module."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from reference_server import RoomServer, start_room_server


@pytest.fixture(scope="module")
def room_server() -> Iterator[RoomServer]:
    with start_room_server() as server:
        yield server
