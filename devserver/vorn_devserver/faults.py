"""Faults the admin endpoint can switch on, for testing clients' error paths."""

from __future__ import annotations

import random
from dataclasses import dataclass, field
from typing import Any

MISBEHAVIOURS = (
    "control_data",  # a DATA frame on the HTTP/3 control stream
    "control_goaway",  # a GOAWAY frame on the control stream
    "second_control_stream",  # another control stream with SETTINGS
    "settings_without_datagrams",  # SETTINGS that do not enable HTTP datagrams
    "first_frame_data",  # a control stream that starts with DATA, not SETTINGS
    "hello_unanswered",  # the room stream ends without an answer to the hello
    "hello_ignored",  # the hello is never answered; the room stream stays open
    "hello_unjoined",  # the hello is answered Ok, but the peer never joins (no Joined)
    "room_garbage",  # bytes that are no MessagePack on a joined peer's room stream
)

GATEWAY_REPLIES = (
    "error",  # a JSON-RPC error object with the given message
    "similar",  # a token with the request token's claims, new times only
    "not_json",  # a body that is not JSON
    "silent",  # no answer at all: the request is held until the client leaves
)

# Misbehaviours that shape a connection from its start, not a joined peer's.
NEW_CONNECTIONS_ONLY = (
    "settings_without_datagrams",
    "first_frame_data",
    "hello_unanswered",
    "hello_ignored",
    "hello_unjoined",
)


@dataclass
class Countdown:
    """A value handed out a given number of times."""

    value: Any = None
    remaining: int = 0

    def take(self) -> Any:
        if self.remaining <= 0:
            return None
        self.remaining -= 1
        return self.value

    def set(self, value: Any, count: int) -> None:
        self.value = value
        self.remaining = max(0, count)


@dataclass
class Faults:
    reject_hellos: Countdown = field(default_factory=Countdown)
    connect_status: Countdown = field(default_factory=Countdown)
    # (kind, message) of the next gateway answers, see GATEWAY_REPLIES
    gateway_reply: Countdown = field(default_factory=Countdown)
    # misbehaviour name -> number of new connections still to get it
    next_connections: dict[str, int] = field(default_factory=dict)
    drop_probability: float = 0.0
    delay_probability: float = 0.0
    delay_ms: float = 0.0
    rng: random.Random = field(default_factory=random.Random)

    def take_misbehaviours(self) -> list[str]:
        taken = []
        for name, left in list(self.next_connections.items()):
            if left > 0:
                taken.append(name)
                self.next_connections[name] = left - 1
            if self.next_connections[name] <= 0:
                del self.next_connections[name]
        return taken

    def datagram_fate(self) -> float | None:
        """None to drop, else the delay in seconds (0 for none)."""
        if self.drop_probability and self.rng.random() < self.drop_probability:
            return None
        if self.delay_probability and self.rng.random() < self.delay_probability:
            return self.delay_ms / 1000.0
        return 0.0

    def reset(self) -> None:
        self.reject_hellos = Countdown()
        self.connect_status = Countdown()
        self.gateway_reply = Countdown()
        self.next_connections.clear()
        self.drop_probability = self.delay_probability = self.delay_ms = 0.0

    def describe(self) -> dict[str, Any]:
        return {
            "reject_hellos": {
                "message": self.reject_hellos.value,
                "remaining": self.reject_hellos.remaining,
            },
            "connect_status": {
                "status": self.connect_status.value,
                "remaining": self.connect_status.remaining,
            },
            "gateway_reply": {
                "kind": self.gateway_reply.value[0] if self.gateway_reply.value else None,
                "remaining": self.gateway_reply.remaining,
            },
            "misbehave_next": dict(self.next_connections),
            "datagrams": {
                "drop_probability": self.drop_probability,
                "delay_probability": self.delay_probability,
                "delay_ms": self.delay_ms,
            },
        }
