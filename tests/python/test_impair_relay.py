"""The impairment relay itself, with plain UDP sockets on both sides."""

from __future__ import annotations

import socket
import time
from collections.abc import Iterator

import pytest
from impairment_support import ImpairRelay

pytestmark = pytest.mark.impairment


@pytest.fixture
def ends() -> Iterator[tuple[socket.socket, socket.socket, ImpairRelay]]:
    """A server socket, a client socket and a relay between them."""
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    server.settimeout(1.0)
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.settimeout(1.0)
    with ImpairRelay(server.getsockname(), lifetime=60, seed=3) as relay:
        client.connect(("127.0.0.1", relay.port))
        yield server, client, relay
    server.close()
    client.close()


def send_paced(relay: ImpairRelay, client: socket.socket, server: socket.socket, count: int) -> list[int]:
    """Send `count` numbered packets upstream, letting the relay take in each
    batch before the next (small socket buffers would drop the rest) and
    reading what arrives as it goes; returns what arrived."""
    got: list[int] = []
    for i in range(count):
        client.send(i.to_bytes(4, "big"))
        if i % 50 == 49 or i == count - 1:
            for _ in range(400):
                if relay.stats()["up"]["packets"] >= i + 1:
                    break
                time.sleep(0.005)
            got += drain(server, 0.0)
    return got + drain(server)


def drain(sock: socket.socket, idle: float = 0.3) -> list[int]:
    sock.settimeout(idle)
    got = []
    try:
        while True:
            got.append(int.from_bytes(sock.recv(64), "big"))
    except (TimeoutError, BlockingIOError):
        return got


def test_loss_in_bursts_of_the_given_length(ends: tuple[socket.socket, socket.socket, ImpairRelay]) -> None:
    server, client, relay = ends
    relay.configure("up", loss=0.3, burst=3)
    arrived = set(send_paced(relay, client, server, 3000))
    stats = relay.stats()["up"]
    assert stats["packets"] == 3000 and stats["lost"] + len(arrived) == 3000
    assert 0.25 < stats["lost"] / 3000 < 0.35
    runs, run = [], 0
    for i in range(3000):
        if i in arrived:
            if run:
                runs.append(run)
            run = 0
        else:
            run += 1
    assert runs and all(r % 3 == 0 for r in runs[:-1])  # back-to-back bursts join up


def test_duplication_delay_and_reordering(ends: tuple[socket.socket, socket.socket, ImpairRelay]) -> None:
    server, client, relay = ends
    relay.configure("up", duplicate=1.0)
    assert sorted(send_paced(relay, client, server, 100)) == sorted(list(range(100)) * 2)

    relay.reset()
    relay.configure("up", delay_ms=80.0)
    started = time.monotonic()
    client.send((7).to_bytes(4, "big"))
    server.settimeout(2.0)
    assert int.from_bytes(server.recv(64), "big") == 7
    assert time.monotonic() - started >= 0.075

    relay.reset()
    relay.configure("up", reorder=0.3, reorder_ms=20.0)
    for i in range(200):
        client.send(i.to_bytes(4, "big"))
        time.sleep(0.001)
    got = drain(server)
    assert sorted(got) == list(range(200)) and got != list(range(200))


def test_blackout_cuts_both_ways_then_ends(ends: tuple[socket.socket, socket.socket, ImpairRelay]) -> None:
    server, client, relay = ends
    client.send(b"\x00\x00\x00\x01")
    _, flow = server.recvfrom(64)  # the relay's socket for this client
    relay.blackout(0.5)
    client.send(b"\x00\x00\x00\x02")
    server.sendto(b"\x00\x00\x00\x03", flow)
    assert drain(server, 0.2) == [] and drain(client, 0.2) == []
    time.sleep(0.2)
    server.sendto(b"\x00\x00\x00\x04", flow)
    assert drain(client) == [4]
    stats = relay.stats()
    assert stats["up"]["blacked_out"] == 1 and stats["down"]["blacked_out"] == 1


def test_bounded_queue_and_lifetime() -> None:
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    with ImpairRelay(server.getsockname(), lifetime=1.0, max_pending=10) as relay:
        relay.configure("up", delay_ms=500.0)
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for i in range(50):
            client.sendto(i.to_bytes(4, "big"), ("127.0.0.1", relay.port))
        time.sleep(0.2)
        assert relay.stats()["up"]["overflow"] == 40
        assert relay.wait(5)  # it stops by itself
    assert len(drain(server)) == 10
    client.close()
    server.close()


@pytest.mark.parametrize("upstream, listen", [(("192.0.2.1", 9), ("127.0.0.1", 0)), (("127.0.0.1", 9), ("0.0.0.0", 0))])
def test_loopback_only(upstream: tuple[str, int], listen: tuple[str, int]) -> None:
    with pytest.raises(ValueError, match="loopback only"):
        ImpairRelay(upstream, listen=listen)
