"""The self-made TLS files, also in a reused or tampered folder."""

from __future__ import annotations

import os
import stat
from pathlib import Path

from cryptography.hazmat.primitives.serialization import load_pem_private_key

from vorn_devserver.certs import make_self_signed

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
