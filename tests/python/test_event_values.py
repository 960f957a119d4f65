"""Room events become Python objects straight from their MessagePack values;
the dicts must be exactly those the room made before, through JSON text.

Both conversions run over the seeds of the event filter's fuzz target, over
mutants of them, and over generated events that reach every kind of value
(every integer width, 32- and 64-bit floats with their non-finite values,
text that is or is not UTF-8, byte strings, extension values, integer and
repeated map keys, keys without a text form, deep nesting), each through the
incoming rules with and without a filter that opens payloads.
"""

from __future__ import annotations

import math
import random
import struct
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

import vorn_event_check as check

ROOT = Path(__file__).resolve().parents[2]
CORPORA = [ROOT / "fuzz" / "seeds" / "room_event_filter_fuzz", ROOT / "fuzz" / "seeds" / "msgpack_framing_fuzz"]
KEY_FORM_ERROR = "invalid rpc format: map key must be a string or an integer"


def outcome(convert: Any, event: Any) -> tuple[str, Any]:
    try:
        return ("value", convert(event))
    except check.ConversionError as e:
        return ("error", str(e))


def same(a: Any, b: Any) -> str | None:
    """Where two objects differ in type, value or dict key order; None when
    they are the same. Iterative, for values of any depth."""
    stack = [(a, b, "")]
    while stack:
        x, y, path = stack.pop()
        if type(x) is not type(y):
            return f"{path}: {type(x).__name__} != {type(y).__name__}"
        if isinstance(x, dict):
            if list(x) != list(y):
                return f"{path}: keys {list(x)} != {list(y)}"
            stack.extend((x[k], y[k], f"{path}/{k}") for k in x)
        elif isinstance(x, list):
            if len(x) != len(y):
                return f"{path}: length {len(x)} != {len(y)}"
            stack.extend((u, v, f"{path}[{i}]") for i, (u, v) in enumerate(zip(x, y)))
        elif isinstance(x, float):
            if x != y or math.copysign(1, x) != math.copysign(1, y):
                return f"{path}: {x!r} != {y!r}"
        elif x != y:
            return f"{path}: {x!r} != {y!r}"
    return None


def check_both_ways(data: bytes) -> int:
    """Compares the two conversions of `data` under both filters; returns how
    many events the rules kept."""
    kept = 0
    for opening in (False, True):
        event = check.read_event(data, opening)
        if event is None:
            continue
        kept += 1
        before, after = outcome(check.before, event), outcome(check.after, event)
        assert before[0] == after[0], (data.hex(), before, after)
        if before[0] == "error":
            assert before[1] == after[1] == KEY_FORM_ERROR, (data.hex(), before, after)
            # The room drops such an event before the application sees it.
            assert event.json is None and not event.keys_have_text_form
        else:
            assert event.keys_have_text_form
            difference = same(before[1], after[1])
            assert difference is None, (data.hex(), difference)
    return kept


# --- MessagePack written by hand, so that every marker can be chosen ------


def head(fix_limit: int, fix_marker: int, markers: tuple[int, ...], n: int, rng: random.Random) -> bytes:
    """The header of a str, bin, array or map of `n` elements in a form
    chosen at random among those that fit."""
    forms = []
    if fix_marker >= 0 and n < fix_limit:
        forms.append(bytes([fix_marker | n]))
    for marker, width in zip(markers, (1, 2, 4)):
        if marker >= 0 and n < 1 << (8 * width):
            forms.append(bytes([marker]) + n.to_bytes(width, "big"))
    return rng.choice(forms)


def pack_str(raw: bytes, rng: random.Random) -> bytes:
    return head(32, 0xA0, (0xD9, 0xDA, 0xDB), len(raw), rng) + raw


def pack_bin(raw: bytes, rng: random.Random) -> bytes:
    return head(0, -1, (0xC4, 0xC5, 0xC6), len(raw), rng) + raw


def pack_int(v: int, rng: random.Random) -> bytes:
    forms = []
    if 0 <= v < 128:
        forms.append(bytes([v]))
    if -32 <= v < 0:
        forms.append(struct.pack(">b", v))
    for marker, fmt, lo, hi in ((0xCC, ">B", 0, 255), (0xCD, ">H", 0, 65535), (0xCE, ">I", 0, 2**32 - 1),
                                (0xCF, ">Q", 0, 2**64 - 1), (0xD0, ">b", -128, 127), (0xD1, ">h", -32768, 32767),
                                (0xD2, ">i", -2**31, 2**31 - 1), (0xD3, ">q", -2**63, 2**63 - 1)):
        if lo <= v <= hi:
            forms.append(bytes([marker]) + struct.pack(fmt, v))
    return rng.choice(forms)


def random_text(rng: random.Random) -> bytes:
    kind = rng.randrange(6)
    if kind == 0:
        return b""
    if kind == 1:  # printable ASCII with JSON escapes
        return "".join(rng.choice('ab"\\/\b\f\n\r\t\x00\x01\x1f\x7f {}[]:,') for _ in range(rng.randrange(12))).encode()
    if kind == 2:  # any code point but surrogates
        chars = []
        for _ in range(rng.randrange(8)):
            c = rng.choice((rng.randrange(0x80), rng.randrange(0x800), rng.randrange(0x10000), rng.randrange(0x110000)))
            chars.append(chr(c if not 0xD800 <= c < 0xE000 else 0xE000))
        return "".join(chars).encode()
    if kind == 3:  # not UTF-8: lone continuation, overlong, surrogate, too high, cut short
        return rng.choice([b"\x80", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"a\xe2\x82", b"\xff", b"\xc2"])
    if kind == 4:
        return rng.choice([b"peer_id", b"user_data", b"message", b"own_peer_id", b"room_id", b"customer", b"token"])
    return bytes(rng.randrange(256) for _ in range(rng.randrange(6)))


def random_float(rng: random.Random) -> bytes:
    special = [0.0, -0.0, 1.0, 0.1, 0.3, 2.5, -3.75, 1e16, 16777217.0, math.inf, -math.inf, math.nan]
    if rng.randrange(2):
        if rng.randrange(2):
            return b"\xca" + struct.pack(">f", rng.choice(special + [3.4e38, 1e-45, 7.1]))
        return b"\xca" + rng.randbytes(4)
    if rng.randrange(2):
        return b"\xcb" + struct.pack(">d", rng.choice(special + [1e300, 5e-324]))
    return b"\xcb" + rng.randbytes(8)


def random_key(rng: random.Random, depth: int) -> bytes:
    kind = rng.randrange(12)
    if kind < 7:
        return pack_str(random_text(rng) if kind else b"", rng)
    if kind < 10:
        return pack_int(rng.choice([0, 5, -5, 2**64 - 1, -2**63, rng.randrange(-300, 300)]), rng)
    # a key without a text form
    return rng.choice([b"\xc0", b"\xc3", b"\xc4\x01a", b"\xca\x00\x00\x00\x00", b"\xa1\xff", b"\x90"])


def random_value(rng: random.Random, depth: int) -> bytes:
    kind = rng.randrange(14 if depth < 6 else 9)
    if kind == 0:
        return rng.choice([b"\xc0", b"\xc2", b"\xc3"])
    if kind == 1:
        return pack_int(rng.choice([0, 1, 127, 128, 255, 256, 65535, 65536, 2**32, 2**63, 2**64 - 1, -1, -32, -33,
                                    -128, -129, -2**31, -2**63, rng.randrange(-10**6, 10**6)]), rng)
    if kind == 2:
        return random_float(rng)
    if kind in (3, 4):
        return pack_str(random_text(rng), rng)
    if kind == 5:
        return pack_bin(rng.randbytes(rng.randrange(5)), rng)
    if kind == 6:  # extension values, fixed and variable length
        size = rng.choice([1, 2, 4, 8, 16, 0, 3])
        marker = {1: 0xD4, 2: 0xD5, 4: 0xD6, 8: 0xD7, 16: 0xD8}.get(size)
        data = rng.randbytes(size)
        ext_type = struct.pack(">b", rng.randrange(-128, 128))
        return (bytes([marker]) + ext_type + data) if marker else (b"\xc7" + bytes([size]) + ext_type + data)
    if kind in (7, 8):  # a packed payload inside a byte string
        return pack_bin(random_value(rng, depth + 1), rng)
    if kind in (9, 10, 11):
        n = rng.randrange(5)
        return head(16, 0x80, (-1, 0xDE, 0xDF), n, rng) + b"".join(
            random_key(rng, depth) + random_value(rng, depth + 1) for _ in range(n))
    n = rng.randrange(5)
    return head(16, 0x90, (-1, 0xDC, 0xDD), n, rng) + b"".join(random_value(rng, depth + 1) for _ in range(n))


NAMES = ["Joined", "PeerJoined", "PeerChanged", "MessageReceived", "NewReconnectToken", "PeerLeft", "Custom", "Joinéd"]
FIELDS = {
    "Joined": ["own_peer_id", "room_id", "customer"],
    "PeerJoined": ["peer_id", "user_data"],
    "PeerChanged": ["peer_id", "user_data"],
    "MessageReceived": ["sender_peer_id", "message"],
    "NewReconnectToken": ["token"],
    "PeerLeft": ["peer_id"],
}


def random_event(rng: random.Random) -> bytes:
    name = rng.choice(NAMES)
    fields = []
    for field in FIELDS.get(name, []):
        if field.endswith("peer_id"):
            value = pack_int(rng.choice([0, 7, 2**32 - 1]), rng)
        elif field in ("user_data", "message"):
            # opened by dropping a first byte that is even, then unpacked
            value = pack_bin(rng.choice([b"\x00", b""]) + random_value(rng, 1), rng)
        else:
            value = pack_str(random_text(rng), rng)
        fields.append(pack_str(field.encode(), rng) + value)
    for _ in range(rng.randrange(4)):
        fields.append(random_key(rng, 1) + random_value(rng, 1))
    rng.shuffle(fields)
    return (b"\x81" + pack_str(name.encode(), rng) + head(16, 0x80, (-1, 0xDE, 0xDF), len(fields), rng)
            + b"".join(fields))


def mutants(seed: bytes, others: list[bytes], rng: random.Random) -> Iterator[bytes]:
    for _ in range(150):
        data = bytearray(seed)
        for _ in range(rng.randrange(1, 4)):
            op = rng.randrange(4)
            at = rng.randrange(len(data) + 1)
            if op == 0 and data:
                data[min(at, len(data) - 1)] ^= 1 << rng.randrange(8)
            elif op == 1:
                data[at:at] = bytes([rng.choice([0x00, 0x7F, 0x80, 0xC0, 0xC4, 0xCA, 0xCB, 0xD4, 0xFF, rng.randrange(256)])])
            elif op == 2 and data:
                del data[min(at, len(data) - 1)]
            else:
                other = rng.choice(others)
                start = rng.randrange(len(other) + 1)
                data[at:at] = other[start:start + rng.randrange(1, 16)]
        yield bytes(data)


def corpus() -> list[bytes]:
    seeds = [p.read_bytes() for d in CORPORA for p in sorted(d.iterdir())]
    assert len(seeds) >= 6
    return seeds


def test_the_seeds_convert_alike() -> None:
    kept = sum(check_both_ways(seed) for seed in corpus())
    assert kept >= 8  # most seeds are events the rules keep


def test_mutated_seeds_convert_alike() -> None:
    rng = random.Random(31)
    seeds = corpus()
    kept = 0
    for seed in seeds:
        for data in mutants(seed, seeds, rng):
            kept += check_both_ways(data)
    assert kept > 300


def test_generated_events_convert_alike() -> None:
    rng = random.Random(4)
    errors = kept = 0
    for _ in range(3000):
        data = random_event(rng)
        kept += check_both_ways(data)
        event = check.read_event(data)
        errors += event is not None and not event.keys_have_text_form
    # Both kinds of outcome are reached.
    assert kept > 2000 and errors > 50


@pytest.mark.parametrize("depth", [1, 700, 1023])
def test_deep_events_convert_alike(depth: int) -> None:
    """Nesting as deep as the room reads, with no recursion on either side."""
    inner = b"\x91" * (depth - 2) + b"\x81\xa1k\xc4\x02\x01\x02" if depth > 1 else b"\x80"
    data = b"\x81\xa6Custom" + (b"\x81\xa1x" + inner if depth > 1 else inner)
    assert check_both_ways(data) == 2


def test_a_large_payload_converts_alike() -> None:
    """A megabyte of bytes and a wide map of small values."""
    message = b"\xc6" + (1 << 20).to_bytes(4, "big") + bytes(range(256)) * 4096
    wide = b"\xde" + (5000).to_bytes(2, "big") + b"".join(pack_str(f"k{i:05}".encode(), random.Random(i)) + b"\x01"
                                                          for i in reversed(range(5000)))
    for data in (b"\x81\xafMessageReceived\x82\xaesender_peer_id\x05\xa7message" + message,
                 b"\x81\xa6Custom\x81\xa1w" + wide):
        assert check_both_ways(data) == 2
