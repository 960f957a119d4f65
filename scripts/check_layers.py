#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

The layers, lowest first, and what each may include (besides itself):

  codecs         common/ (top level), common/h3/, common/codec/
  audio          audio/             codecs
  crypto         crypto/            codecs
  quic           transport/quic/          codecs
  webtransport   transport/webtransport/  codecs, quic
  room           room_protocol/           codecs, quic, webtransport
  client         client_lib/        everything above but the bindings
  bindings       bindings/          everything

Pure codecs must not include asio either, and nothing in src/ uses
std::regex: data from the network is checked by linear scans only.
"""
from __future__ import annotations

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent / "src"

LAYERS = {
    "codecs": set(),
    "audio": {"codecs"},
    "crypto": {"codecs"},
    "quic": {"codecs"},
    "webtransport": {"codecs", "quic"},
    "room": {"codecs", "quic", "webtransport"},
    "client": {"codecs", "audio", "crypto", "quic", "webtransport", "room"},
    "bindings": {"codecs", "audio", "crypto", "quic", "webtransport", "room", "client"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def layer_of(path: str) -> str | None:
    parts = path.split("/")
    if parts[0] == "common":
        return "codecs"
    if parts[0] == "transport" and len(parts) > 2:
        return {"quic": "quic", "webtransport": "webtransport"}.get(parts[1])
    return {"audio": "audio", "crypto": "crypto", "room_protocol": "room", "client_lib": "client",
            "bindings": "bindings"}.get(parts[0])


def main() -> int:
    faults = []
    for file in sorted(ROOT.rglob("*")):
        if file.suffix not in (".hpp", ".cpp", ".h"):
            continue
        rel = file.relative_to(ROOT).as_posix()
        own = layer_of(rel)
        if own is None:
            continue
        for included in INCLUDE.findall(file.read_text(encoding="utf-8")):
            if included == "regex":
                faults.append(f"{rel}: includes <regex>")
                continue
            if own == "codecs" and included.startswith("asio"):
                faults.append(f"{rel}: pure codecs include {included}")
                continue
            target = layer_of(included) if (ROOT / included).is_file() else None
            if target is None or target == own:
                continue
            if target not in LAYERS[own]:
                faults.append(f"{rel} ({own}) includes {included} ({target})")
    for fault in faults:
        print(fault)
    print(f"layering: {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
