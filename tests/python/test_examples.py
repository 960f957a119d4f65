"""The README's examples run from a clean tree and print what they should."""
from __future__ import annotations

import json
import re
import subprocess
import sys
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[2]


def run_example(name: str, *args: str, timeout: float = 120) -> str:
    completed = subprocess.run(
        [sys.executable, str(ROOT / "examples" / name), *args], capture_output=True, text=True, timeout=timeout
    )
    assert completed.returncode == 0, completed.stderr[-2000:]
    return completed.stdout


def test_voice_room_reports_the_conversation(tmp_path: Path) -> None:
    heard = tmp_path / "heard.wav"
    line = run_example("voice_room.py", "--output", str(heard))
    fields = dict(re.findall(r"(\w+)=(\S+)", line))
    assert set(fields) == {"join", "sent", "received", "loss", "concealed", "fec_recovered", "mouth_to_ear", "snr",
                           "pesq_wb", "output"}, line
    assert int(fields["sent"]) > 100 and int(fields["received"]) > 0
    float(fields["mouth_to_ear"].removesuffix("ms"))  # a figure, whatever this machine's load makes of it
    assert heard.stat().st_size > 44


def test_loopback_reports_the_round_trip(tmp_path: Path) -> None:
    line = run_example("loopback.py", "--output", str(tmp_path / "decoded.wav"), "--loss", "0")
    fields = dict(re.findall(r"(\w+)=(\S+)", line))
    assert set(fields) == {"packets", "bytes", "bitrate", "dropped", "lost", "concealed", "fec_recovered", "delay",
                           "snr", "pesq_wb", "output"}, line
    # Scored when the package is there (requirements-dev.txt has it): a
    # lossless round trip is well above "bad".
    if fields["pesq_wb"] != "n/a":
        assert 2.0 < float(fields["pesq_wb"]) <= 4.65, line


def test_room_events_prints_no_token(room_server: Any) -> None:
    token = room_server.token("printed")
    printed = run_example("room_events.py", "--gateway", room_server.gateway, "--token", token, "--seconds", "1",
                          timeout=60)
    events = [json.loads(line) for line in printed.splitlines()]
    assert {"NewReconnectToken": {"token": "<redacted>"}} in events, printed
    # A compact token: a JSON header ("{" encodes as "eyJ"), payload, signature.
    assert not re.search(r"eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+", printed), printed
