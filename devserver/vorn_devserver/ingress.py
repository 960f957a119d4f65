"""How a peer's packets come in: at a limited rate when a test asks for a slow
link, and with probes toward the peer while its path is out."""

from __future__ import annotations

import asyncio
from collections import deque
from typing import Any

from .backlog import Backlog

# packets of a rate-limited peer waiting to be let in; more are lost, as on a
# slow link with a small router queue
INGRESS_QUEUE_LIMIT = 64 << 10
# Outages: a peer not heard from for PATH_RETURN_SILENCE while packets toward
# it are unacknowledged. The loss-probe interval doubles through an outage (to
# seconds), and nothing flows toward the peer again until a probe gets through
# after the path returns. So during an outage the server probes every
# OUTAGE_PROBE_INTERVAL, and at once when the peer is heard from again: what
# waits toward the peer flows again within that interval of the path's return.
PATH_RETURN_SILENCE = 1.0
OUTAGE_PROBE_INTERVAL = 0.25


class Ingress(Backlog):
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        # the peer's packets taken in at most at this rate (0: no limit)
        self._ingress_rate = 0
        self._ingress: deque[tuple[bytes, Any]] = deque()
        self._ingress_bytes = 0
        self._ingress_timer: asyncio.TimerHandle | None = None
        self._heard_at: float | None = None
        self._outage_timer: asyncio.TimerHandle | None = None

    def set_ingress_rate(self, bytes_per_second: int) -> None:
        """Take this peer's packets in at most at ``bytes_per_second`` (0: no
        limit), as behind a slow link: waiting packets beyond
        INGRESS_QUEUE_LIMIT bytes are lost."""
        self._ingress_rate = bytes_per_second
        if bytes_per_second == 0:
            if self._ingress_timer is not None:
                self._ingress_timer.cancel()
                self._ingress_timer = None
            while self._ingress and not self.closed:
                self._take_ingress()

    def datagram_received(self, data: bytes | str, addr: Any) -> None:
        if self._remote == "?":
            self._remote = f"{addr[0]}:{addr[1]}"
        if self._ingress_rate and isinstance(data, bytes):
            if self._ingress_bytes + len(data) <= INGRESS_QUEUE_LIMIT:
                self._ingress.append((data, addr))
                self._ingress_bytes += len(data)
            if self._ingress_timer is None:
                self._ingress_next()
            return
        self._received(data, addr)

    def _ingress_next(self) -> None:
        """Let the oldest waiting packet in, and the next one after the time
        this one takes on the link."""
        self._ingress_timer = None
        if not self._ingress or self.closed:
            return
        size = self._take_ingress()
        if self._ingress_rate:
            loop = asyncio.get_running_loop()
            self._ingress_timer = loop.call_later(size / self._ingress_rate, self._ingress_next)

    def _take_ingress(self) -> int:
        data, addr = self._ingress.popleft()
        self._ingress_bytes -= len(data)
        self._received(data, addr)
        return len(data)

    def _received(self, data: bytes | str, addr: Any) -> None:
        now = self._loop.time()
        if self._heard_at is None:
            self._outage_timer = self._loop.call_later(OUTAGE_PROBE_INTERVAL, self._outage_probe)
        elif self._in_outage(now):
            self._quic._send_probe()  # written with the reply this packet gets
        self._heard_at = now
        super().datagram_received(data, addr)
        if (self._slow_timer is not None or self._held_sources) and not self.closed:
            self._backlog_maybe_drained()

    def _in_outage(self, now: float) -> bool:
        return (
            self._heard_at is not None
            and now - self._heard_at >= PATH_RETURN_SILENCE
            and self._quic._loss.bytes_in_flight > 0
        )

    def _outage_probe(self) -> None:
        self._outage_timer = None
        if self.closed:
            return
        if self._in_outage(self._loop.time()):
            self._quic._send_probe()
            self.transmit()
        self._outage_timer = self._loop.call_later(OUTAGE_PROBE_INTERVAL, self._outage_probe)
