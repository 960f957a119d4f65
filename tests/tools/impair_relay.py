"""A UDP relay on loopback that impairs the traffic it forwards, for tests.

It sits between clients and a UDP server (the reference server's media port):
every client address gets its own upstream socket, so the server sees one peer
per client. Each direction ("up": client to server, "down": server to client)
has its own impairment: loss (random, or in bursts of a given length), added
delay with jitter, reordering and duplication. A blackout drops everything in
both directions for a given time. Everything can be changed while it runs.

In a test it runs on its own thread, steered by direct method calls:

    with ImpairRelay(upstream=("127.0.0.1", media_port), lifetime=600) as relay:
        relay.configure("down", loss=0.15)
        relay.blackout(5.0)

From a shell it prints {"listen": "HOST:PORT"} and then takes one JSON object
per line on stdin: {"configure": {"direction": "down", "loss": 0.1}},
{"blackout": 5}, {"reset": true}, {"stats": true} (answered on stdout):

    python3 tests/tools/impair_relay.py --upstream 127.0.0.1:4433 --loss 0.05 --burst 3

Everything is bounded: the relay stops by itself after its lifetime, keeps at
most `max_flows` client flows (the least recently used goes first; idle ones
expire), and at most `max_pending` delayed packets (more are dropped and
counted as overflow).
"""

from __future__ import annotations

import argparse
import asyncio
import dataclasses
import ipaddress
import json
import random
import socket
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any

DIRECTIONS = ("up", "down")
MAX_PACKET = 65535
FLOW_IDLE_SECONDS = 120.0
SWEEP_SECONDS = 5.0


@dataclass(frozen=True)
class Impairment:
    """What one direction does to its packets."""

    loss: float = 0.0  # long-run fraction of packets lost, 0 to 1
    burst: int = 1  # packets lost in a row once a loss starts
    delay_ms: float = 0.0  # added to every packet
    jitter_ms: float = 0.0  # uniform spread around the delay (never below 0)
    reorder: float = 0.0  # fraction of packets held back by reorder_ms more
    reorder_ms: float = 30.0
    duplicate: float = 0.0  # fraction of packets sent twice

    def __post_init__(self) -> None:
        for name in ("loss", "reorder", "duplicate"):
            value = getattr(self, name)
            if not 0.0 <= value <= 1.0:
                raise ValueError(f"{name} must be from 0 to 1")
        for name in ("delay_ms", "jitter_ms", "reorder_ms"):
            if not 0.0 <= getattr(self, name) <= 60_000.0:
                raise ValueError(f"{name} must be from 0 to 60000")
        if not 1 <= self.burst <= 1000:
            raise ValueError("burst must be from 1 to 1000")

    @property
    def burst_start(self) -> float:
        """The chance that a packet outside a burst starts one, such that the
        long-run lost fraction is `loss`."""
        if self.loss >= 1.0:
            return 1.0
        return self.loss / (self.burst * (1.0 - self.loss) + self.loss)


@dataclass
class DirectionStats:
    packets: int = 0  # packets that arrived at the relay
    forwarded: int = 0  # copies sent on, duplicates included
    lost: int = 0  # dropped by the loss setting
    blacked_out: int = 0  # dropped by a blackout
    duplicated: int = 0
    reordered: int = 0
    overflow: int = 0  # dropped because too many packets were waiting
    send_errors: int = 0


@dataclass
class _Flow:
    client: tuple[Any, ...]
    sock: socket.socket
    last_seen: float
    burst_left: dict[str, int] = field(default_factory=lambda: {d: 0 for d in DIRECTIONS})


def _loopback(host: str) -> str:
    if host == "localhost":
        return "127.0.0.1"
    if not ipaddress.ip_address(host).is_loopback:
        raise ValueError(f"the relay works on loopback only, not {host}")
    return host


def _family(host: str) -> socket.AddressFamily:
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def parse_address(text: str) -> tuple[str, int]:
    """HOST:PORT or [V6]:PORT."""
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


class ImpairRelay:
    def __init__(
        self,
        upstream: tuple[str, int] | None = None,
        *,
        listen: tuple[str, int] = ("127.0.0.1", 0),
        lifetime: float = 600.0,
        seed: int | None = None,
        max_flows: int = 64,
        max_pending: int = 4096,
    ) -> None:
        self._upstream = None if upstream is None else (_loopback(upstream[0]), upstream[1])
        self._listen_host = _loopback(listen[0])
        self._sock = socket.socket(_family(self._listen_host), socket.SOCK_DGRAM)
        self._sock.bind((self._listen_host, listen[1]))
        self._sock.setblocking(False)
        self.port: int = self._sock.getsockname()[1]
        self._lifetime = lifetime
        self._rng = random.Random(seed)
        self._max_flows = max_flows
        self._max_pending = max_pending
        self._pending = 0
        self._impairments = {d: Impairment() for d in DIRECTIONS}
        self._blackout_until = 0.0
        self._stats = {d: DirectionStats() for d in DIRECTIONS}
        self._flows: dict[tuple[Any, ...], _Flow] = {}
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._stopped = threading.Event()

    # ---- steering, from any thread ----

    @property
    def address(self) -> str:
        host = f"[{self._listen_host}]" if ":" in self._listen_host else self._listen_host
        return f"{host}:{self.port}"

    def set_upstream(self, host: str, port: int) -> None:
        """Forward to another server address; open flows are dropped."""
        upstream = (_loopback(host), port)
        self._call(lambda: self._switch_upstream(upstream))

    def configure(self, direction: str = "both", **settings: Any) -> None:
        """Change the named settings of one direction ("up", "down") or both;
        the others keep their values."""
        for d in DIRECTIONS if direction == "both" else (direction,):
            if d not in DIRECTIONS:
                raise ValueError("direction must be up, down or both")
            self._impairments[d] = dataclasses.replace(self._impairments[d], **settings)

    def impairment(self, direction: str) -> Impairment:
        return self._impairments[direction]

    def blackout(self, seconds: float) -> None:
        """Drop every packet in both directions for `seconds` from now (0 ends
        a blackout at once)."""
        self._blackout_until = time.monotonic() + max(0.0, seconds)

    @property
    def blacked_out(self) -> bool:
        return time.monotonic() < self._blackout_until

    @property
    def blackout_ends(self) -> float:
        """When the current (or last) blackout ends, on time.monotonic()'s clock."""
        return self._blackout_until

    def reset(self) -> None:
        """No impairment, no blackout; counters start again from 0."""
        self._impairments = {d: Impairment() for d in DIRECTIONS}
        self._blackout_until = 0.0
        self._stats = {d: DirectionStats() for d in DIRECTIONS}

    def stats(self) -> dict[str, dict[str, int]]:
        return {d: dataclasses.asdict(s) for d, s in self._stats.items()}

    @property
    def flows(self) -> int:
        return len(self._flows)

    # ---- lifetime ----

    def start(self) -> ImpairRelay:
        ready = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(ready,), name="impair relay", daemon=True)
        self._thread.start()
        if not ready.wait(10):
            raise RuntimeError("the relay did not start")
        return self

    def close(self) -> None:
        if self._loop is not None and not self._stopped.is_set():
            try:
                self._loop.call_soon_threadsafe(self._loop.stop)
            except RuntimeError:
                pass  # the loop has already stopped
        if self._thread is not None:
            self._thread.join(10)
        self._sock.close()

    def wait(self, timeout: float | None = None) -> bool:
        """Wait until the relay has stopped (lifetime over or closed)."""
        return self._stopped.wait(timeout)

    def __enter__(self) -> ImpairRelay:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.close()

    # ---- the relay thread ----

    def _call(self, action: Any) -> None:
        if self._loop is None:
            action()
        else:
            self._loop.call_soon_threadsafe(action)

    def _run(self, ready: threading.Event) -> None:
        loop = asyncio.new_event_loop()
        self._loop = loop
        try:
            loop.add_reader(self._sock.fileno(), self._from_client)
            loop.call_later(self._lifetime, loop.stop)
            loop.call_later(SWEEP_SECONDS, self._sweep)
            ready.set()
            loop.run_forever()
        finally:
            for flow in list(self._flows.values()):
                self._drop_flow(flow)
            loop.remove_reader(self._sock.fileno())
            loop.close()
            self._stopped.set()

    def _switch_upstream(self, upstream: tuple[str, int]) -> None:
        self._upstream = upstream
        for flow in list(self._flows.values()):
            self._drop_flow(flow)

    def _drop_flow(self, flow: _Flow) -> None:
        self._flows.pop(flow.client, None)
        assert self._loop is not None
        self._loop.remove_reader(flow.sock.fileno())
        flow.sock.close()

    def _sweep(self) -> None:
        now = time.monotonic()
        for flow in list(self._flows.values()):
            if now - flow.last_seen > FLOW_IDLE_SECONDS:
                self._drop_flow(flow)
        assert self._loop is not None
        self._loop.call_later(SWEEP_SECONDS, self._sweep)

    def _flow_for(self, client: tuple[Any, ...]) -> _Flow | None:
        flow = self._flows.get(client)
        if flow is not None:
            return flow
        if self._upstream is None:
            return None
        if len(self._flows) >= self._max_flows:
            self._drop_flow(min(self._flows.values(), key=lambda f: f.last_seen))
        sock = socket.socket(_family(self._upstream[0]), socket.SOCK_DGRAM)
        sock.bind((self._upstream[0], 0))
        sock.connect(self._upstream)
        sock.setblocking(False)
        flow = _Flow(client, sock, time.monotonic())
        self._flows[client] = flow
        assert self._loop is not None
        self._loop.add_reader(sock.fileno(), self._from_server, flow)
        return flow

    def _from_client(self) -> None:
        for _ in range(64):  # a bounded batch, then let timers run
            try:
                data, client = self._sock.recvfrom(MAX_PACKET)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                continue
            flow = self._flow_for(client)
            if flow is not None:
                flow.last_seen = time.monotonic()
                self._impair("up", flow, data)

    def _from_server(self, flow: _Flow) -> None:
        for _ in range(64):
            try:
                data = flow.sock.recv(MAX_PACKET)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                continue  # e.g. the server is down and an ICMP error came back
            flow.last_seen = time.monotonic()
            self._impair("down", flow, data)

    def _impair(self, direction: str, flow: _Flow, data: bytes) -> None:
        stats = self._stats[direction]
        stats.packets += 1
        if time.monotonic() < self._blackout_until:
            stats.blacked_out += 1
            return
        imp = self._impairments[direction]
        rng = self._rng
        if flow.burst_left[direction] > 0:
            flow.burst_left[direction] -= 1
            stats.lost += 1
            return
        if imp.loss > 0.0 and rng.random() < imp.burst_start:
            flow.burst_left[direction] = imp.burst - 1
            stats.lost += 1
            return
        copies = 2 if imp.duplicate > 0.0 and rng.random() < imp.duplicate else 1
        stats.duplicated += copies - 1
        for _ in range(copies):
            delay = imp.delay_ms
            if imp.jitter_ms:
                delay = max(0.0, delay + rng.uniform(-imp.jitter_ms, imp.jitter_ms))
            if imp.reorder > 0.0 and rng.random() < imp.reorder:
                delay += imp.reorder_ms
                stats.reordered += 1
            self._send_later(direction, flow, data, delay / 1000.0)

    def _send_later(self, direction: str, flow: _Flow, data: bytes, delay: float) -> None:
        if delay <= 0.0:
            self._send(direction, flow, data)
            return
        if self._pending >= self._max_pending:
            self._stats[direction].overflow += 1
            return
        self._pending += 1

        def fire() -> None:
            self._pending -= 1
            self._send(direction, flow, data)

        assert self._loop is not None
        self._loop.call_later(delay, fire)

    def _send(self, direction: str, flow: _Flow, data: bytes) -> None:
        stats = self._stats[direction]
        try:
            if direction == "up":
                if flow.sock.fileno() < 0:
                    return  # the flow was dropped while the packet waited
                flow.sock.send(data)
            else:
                self._sock.sendto(data, flow.client)
            stats.forwarded += 1
        except OSError:
            stats.send_errors += 1


CONTROL_KEYS = ("configure", "blackout", "reset", "stats")


def _control(relay: ImpairRelay, line: str) -> dict[str, Any] | None:
    command = json.loads(line)
    if not isinstance(command, dict) or not command or not set(command) <= set(CONTROL_KEYS):
        raise ValueError(f"a command is a JSON object with some of {', '.join(CONTROL_KEYS)}")
    if "configure" in command:
        settings = dict(command["configure"])
        relay.configure(str(settings.pop("direction", "both")), **settings)
    if "blackout" in command:
        relay.blackout(float(command["blackout"]))
    if command.get("reset"):
        relay.reset()
    if command.get("stats"):
        return {"stats": relay.stats(), "flows": relay.flows}
    return None


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description="UDP relay on loopback that impairs what it forwards.")
    p.add_argument("--upstream", required=True, help="server address, HOST:PORT ([V6]:PORT)")
    p.add_argument("--listen", default="127.0.0.1:0", help="where clients send to (default 127.0.0.1:0)")
    p.add_argument("--lifetime", type=float, default=600.0, help="stop after this many seconds (default 600)")
    p.add_argument("--seed", type=int)
    p.add_argument("--direction", default="both", choices=("up", "down", "both"))
    for f in dataclasses.fields(Impairment):
        p.add_argument("--" + f.name.replace("_", "-"), type=type(f.default), default=f.default)
    args = p.parse_args(argv)
    settings = {f.name: getattr(args, f.name) for f in dataclasses.fields(Impairment)}
    relay = ImpairRelay(parse_address(args.upstream), listen=parse_address(args.listen),
                        lifetime=args.lifetime, seed=args.seed)
    relay.configure(args.direction, **settings)
    with relay:
        print(json.dumps({"listen": relay.address}), flush=True)

        def control() -> None:
            for line in sys.stdin:
                if not line.strip():
                    continue
                try:
                    answer = _control(relay, line)
                except (ValueError, TypeError, KeyError) as exc:
                    answer = {"error": str(exc)}
                if answer is not None:
                    print(json.dumps(answer), flush=True)

        threading.Thread(target=control, name="relay control", daemon=True).start()
        relay.wait()  # the lifetime, or an interrupt
    return 0

if __name__ == "__main__":
    sys.exit(main())
