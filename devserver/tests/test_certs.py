"""The self-made TLS files, also in a reused or tampered folder."""

from __future__ import annotations

import os
import signal
import socket
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.serialization import load_pem_private_key

from devclient import PACKAGE_ROOT

from vorn_devserver.certs import make_self_signed
from vorn_devserver.tokens import AccessKey

NAMES = ("ca.pem", "server-chain.pem", "server-key.pem")


def _mode(path: Path) -> int:
    return stat.S_IMODE(path.lstat().st_mode)


def test_new_folder_and_key_are_private(tmp_path: Path) -> None:
    tls = make_self_signed(tmp_path / "a" / "certs", [])
    assert _mode(tmp_path / "a" / "certs") == 0o700
    assert _mode(tls.key_file) == 0o600
    load_pem_private_key(tls.key_file.read_bytes(), None)
    assert sorted(os.listdir(tmp_path / "a" / "certs")) == sorted(NAMES)  # no leftovers


def test_reused_folder_gets_fresh_private_files(tmp_path: Path) -> None:
    folder = tmp_path / "certs"
    folder.mkdir()
    old_key = folder / "server-key.pem"
    old_key.write_bytes(b"old")
    old_key.chmod(0o644)
    tls = make_self_signed(folder, [])
    assert _mode(tls.key_file) == 0o600
    assert tls.key_file.read_bytes() != b"old"


def test_planted_links_are_replaced_not_followed(tmp_path: Path) -> None:
    folder = tmp_path / "certs"
    folder.mkdir()
    victims = {}
    for name in NAMES:
        victim = tmp_path / f"victim-{name}"
        victim.write_bytes(b"untouched")
        victim.chmod(0o644)
        (folder / name).symlink_to(victim)
        victims[name] = victim
    # a link to where nothing is yet must not become the key either
    (tmp_path / "victim-server-key.pem").unlink()
    tls = make_self_signed(folder, [])
    for name, victim in victims.items():
        assert not (folder / name).is_symlink()
        if name == "server-key.pem":
            assert not victim.exists()
        else:
            assert victim.read_bytes() == b"untouched"
    assert _mode(tls.key_file) == 0o600
    load_pem_private_key(tls.key_file.read_bytes(), None)


@pytest.mark.parametrize("ending", ["SIGTERM", "SIGINT", "port taken"])
def test_server_removes_its_temporary_certificate_folder(tmp_path: Path, key: AccessKey, ending: str) -> None:
    env = {**os.environ, "PYTHONPATH": PACKAGE_ROOT, "TMPDIR": str(tmp_path)}
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("127.0.0.1", 0))
        port = taken.getsockname()[1] if ending == "port taken" else 0
        server = subprocess.Popen(
            [sys.executable, "-m", "vorn_devserver", "--port", str(port), "--access-key", key.text],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
        )
        try:
            if ending != "port taken":
                assert server.stdout is not None and server.stdout.readline()  # the ready line
                (folder,) = tmp_path.glob("vorn-devserver-*")
                assert (folder / "server-key.pem").is_file()
                server.send_signal(getattr(signal, ending))
            server.wait(timeout=20)
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()
    assert list(tmp_path.iterdir()) == []
    if ending == "port taken":
        assert server.returncode != 0
    else:
        assert server.stderr is not None and "Traceback" not in server.stderr.read()
