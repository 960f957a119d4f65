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

Inside client_lib/ the folders form sub-layers in the same way, lowest
first:

  helpers        client_lib/ (top level): primitives, gateway, ids
  pool           client_lib/pool/     helpers
  connect        client_lib/connect/  helpers, pool
  socket         client_lib/socket/   helpers, pool, connect
  room           client_lib/room/     helpers, pool, connect, socket
  receiver       client_lib/receiver/ everything above in client_lib

A folder of client_lib/ that is not listed is a fault: each new one takes
its place here.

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

# Inside client_lib/, each folder and what it may include (besides itself).
CLIENT_LAYERS = {
    "helpers": set(),
    "pool": {"helpers"},
    "connect": {"helpers", "pool"},
    "socket": {"helpers", "pool", "connect"},
    "room": {"helpers", "pool", "connect", "socket"},
    "receiver": {"helpers", "pool", "connect", "socket", "room"},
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


def client_layer_of(path: str) -> str | None:
    parts = path.split("/")
    if parts[0] != "client_lib":
        return None
    if len(parts) == 2:
        return "helpers"
    return parts[1]


def main() -> int:
    faults = []
    for file in sorted(ROOT.rglob("*")):
        if file.suffix not in (".hpp", ".cpp", ".h"):
            continue
        rel = file.relative_to(ROOT).as_posix()
        own = layer_of(rel)
        if own is None:
            continue
        own_sub = client_layer_of(rel)
        if own_sub is not None and own_sub not in CLIENT_LAYERS:
            faults.append(f"{rel}: client_lib/{own_sub}/ is not one of the listed sub-layers")
            continue
        for included in INCLUDE.findall(file.read_text(encoding="utf-8")):
            if included == "regex":
                faults.append(f"{rel}: includes <regex>")
                continue
            if own == "codecs" and included.startswith("asio"):
                faults.append(f"{rel}: pure codecs include {included}")
                continue
            if not (ROOT / included).is_file():
                continue
            target = layer_of(included)
            if target is not None and target != own and target not in LAYERS[own]:
                faults.append(f"{rel} ({own}) includes {included} ({target})")
            target_sub = client_layer_of(included)
            if own_sub is not None and target_sub is not None and target_sub != own_sub:
                if target_sub not in CLIENT_LAYERS.get(own_sub, set()):
                    faults.append(f"{rel} (client_lib {own_sub}) includes {included} (client_lib {target_sub})")
    for fault in faults:
        print(fault)
    print(f"layering: {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
