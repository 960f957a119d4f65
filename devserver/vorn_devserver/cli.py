"""Command line: ``python -m vorn_devserver``."""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import signal
import sys
import time
import tomllib
from pathlib import Path

from .backlog import BACKLOG_LIMIT, SLOW_PEER_TIMEOUT
from .server import DevServer, Options, run_forever
from .tokens import DEFAULT_CUSTOMER, DEFAULT_MAX_LIFETIME, AccessKey, KeyRing, TokenError

ENV_ACCESS_KEY = "VORN_DEVSERVER_ACCESS_KEY"


def parse_key_spec(spec: str) -> AccessKey:
    """KEY or KEY:customer (Base64 never contains a colon)."""
    text, _, customer = spec.partition(":")
    return AccessKey.parse(text.strip(), customer.strip() or DEFAULT_CUSTOMER)


def load_config(path: Path) -> list[AccessKey]:
    """A JSON or TOML file with ``access_keys``: a list of "KEY[:customer]" texts
    or of tables with ``key`` and optional ``customer``."""
    raw = path.read_bytes()
    data = tomllib.loads(raw.decode()) if path.suffix == ".toml" else json.loads(raw)
    keys = []
    for entry in data.get("access_keys", []):
        if isinstance(entry, str):
            keys.append(parse_key_spec(entry))
        else:
            keys.append(AccessKey.parse(entry["key"], entry.get("customer", DEFAULT_CUSTOMER)))
    return keys


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="vorn_devserver",
        description="Room server and gateway for developing and testing vorn_voice clients.",
    )
    p.add_argument("--host", default="127.0.0.1", help="address for media and gateway (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=4433, help="media UDP port; 0 picks free ports for every listener")
    p.add_argument("--gateway-port", type=int, help="gateway TCP port (default port+1)")
    p.add_argument("--admin-host", default="127.0.0.1", help="address of the admin endpoint (default 127.0.0.1)")
    p.add_argument("--admin-port", type=int, help="admin TCP port (default port+2)")
    p.add_argument("--web-port", type=int, help="port of the web peer's page on 127.0.0.1 (default port+3)")
    p.add_argument(
        "--no-web",
        action="store_true",
        help="do not serve the web peer's page (a page on loopback that joins rooms from a browser "
        "and gets tokens from this server)",
    )
    p.add_argument(
        "--allow-remote-admin",
        action="store_true",
        help="let --admin-host be an address other than loopback (anyone who can reach it "
        "and knows the admin token can steer the server)",
    )
    p.add_argument("--cert", type=Path, help="certificate chain (PEM); with --key")
    p.add_argument("--key", type=Path, help="private key (PEM); with --cert")
    p.add_argument("--cert-dir", type=Path, help="where the self-made CA and certificate go (default: a new temporary folder)")
    p.add_argument("--advertise", help="host to put in issued tokens (default: --host)")
    p.add_argument(
        "--advertise-port",
        type=int,
        metavar="PORT",
        help="media port to put in issued tokens, e.g. a relay's in front of the media port "
        "(default: the media port)",
    )
    p.add_argument(
        "--access-key",
        action="append",
        default=[],
        metavar="KEY[:customer]",
        help=f"accepted access key, repeatable (also read from ${ENV_ACCESS_KEY})",
    )
    p.add_argument("--config", type=Path, help="JSON or TOML file with access_keys")
    p.add_argument(
        "--max-token-lifetime",
        type=int,
        default=DEFAULT_MAX_LIFETIME,
        metavar="SECONDS",
        help=f"refuse tokens whose exp lies further ahead (default {DEFAULT_MAX_LIFETIME})",
    )
    p.add_argument(
        "--slow-peer-timeout",
        type=float,
        default=SLOW_PEER_TIMEOUT,
        metavar="SECONDS",
        help="close a peer that stays this long behind on what it is sent "
        f"(default {SLOW_PEER_TIMEOUT:g})",
    )
    p.add_argument(
        "--backlog-limit",
        type=int,
        default=BACKLOG_LIMIT,
        metavar="BYTES",
        help="close a peer at once when more than this many bytes sent toward it are "
        f"unacknowledged (default {BACKLOG_LIMIT}); raise it with --slow-peer-timeout to let "
        "clients fall far behind",
    )
    p.add_argument("--generate-key", action="store_true", help="print a new access key and a sample token, then exit")
    p.add_argument("--log-level", default="INFO")
    return p


def generate_key() -> None:
    key = AccessKey.generate()
    now = int(time.time())
    token = key.sign_claims(
        {"uid": "user1", "rid": "test", "aud": "gateway", "nbf": now - 5, "exp": now + 86400}
    )
    print(f"access key:   {key.text}")
    print(f"key id:       {key.key_id}")
    print(f"public key:   {key.public_key_text}")
    print(f"sample token: {token}")


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    if args.generate_key:
        generate_key()
        return 0
    logging.basicConfig(
        stream=sys.stderr,
        level=getattr(logging, str(args.log_level).upper(), logging.INFO),
        format="%(asctime)s %(levelname)s %(name)s: %(message)s",
    )
    logging.getLogger("quic").setLevel(logging.WARNING)
    logging.getLogger("aioquic").setLevel(logging.WARNING)
    specs = list(args.access_key)
    if not specs and os.environ.get(ENV_ACCESS_KEY):
        specs = [s for s in os.environ[ENV_ACCESS_KEY].split(",") if s.strip()]
    try:
        keys = [parse_key_spec(s) for s in specs]
        if args.config is not None:
            keys += load_config(args.config)
    except (TokenError, OSError, ValueError, KeyError) as exc:
        # the message names the problem, never the key text
        print(f"vorn_devserver: bad access key configuration: {exc}", file=sys.stderr)
        return 2
    if not keys:
        print(
            "vorn_devserver: no access key; give --access-key, --config or "
            f"${ENV_ACCESS_KEY} (make one with --generate-key)",
            file=sys.stderr,
        )
        return 2
    if (args.cert is None) != (args.key is None):
        print("vorn_devserver: --cert and --key go together", file=sys.stderr)
        return 2
    if args.advertise_port is not None and not 0 < args.advertise_port < 65536:
        print("vorn_devserver: --advertise-port must be from 1 to 65535", file=sys.stderr)
        return 2
    if args.max_token_lifetime <= 0 or args.slow_peer_timeout <= 0 or args.backlog_limit <= 0:
        print(
            "vorn_devserver: --max-token-lifetime, --slow-peer-timeout and --backlog-limit must be positive",
            file=sys.stderr,
        )
        return 2
    options = Options(
        host=args.host,
        port=args.port,
        gateway_port=args.gateway_port,
        admin_host=args.admin_host,
        admin_port=args.admin_port,
        allow_remote_admin=args.allow_remote_admin,
        cert_file=args.cert,
        key_file=args.key,
        cert_dir=args.cert_dir,
        advertise=args.advertise,
        advertise_port=args.advertise_port,
        slow_peer_timeout=args.slow_peer_timeout,
        backlog_limit=args.backlog_limit,
        web=not args.no_web,
        web_port=args.web_port,
    )
    # until the loop takes SIGTERM over, it ends the process through the
    # cleanup below, as SIGINT does
    signal.signal(signal.SIGTERM, _exit_on_signal)
    try:
        server = DevServer(options, KeyRing(keys, max_lifetime=args.max_token_lifetime))
    except (ValueError, OSError) as exc:
        print(f"vorn_devserver: {exc}", file=sys.stderr)
        return 2
    try:
        asyncio.run(_run(server))
    except KeyboardInterrupt:
        return 130
    finally:
        # the folder holds the certificate's private key
        server.remove_temporary_files()
    return 0


def _exit_on_signal(signum: int, frame: object) -> None:
    raise SystemExit(128 + signum)


async def _run(server: DevServer) -> None:
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await run_forever(server, stop)
