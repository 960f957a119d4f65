"""Join a room on any server and print its events.

    python3 examples/room_events.py --gateway gateway.example.com --token TOKEN [--room lobby] [--seconds 60]

Joins with the given access token through the given gateway (a bare host
name gets "https://"), prints the join result and then every room event and
status change as JSON, one per line, until --seconds have passed or Ctrl-C.
Tokens in events (a reconnect token joins the room as this user) are printed
as "<redacted>".
"""
from __future__ import annotations

import argparse
import asyncio
import json
import sys
from typing import Any

import vorn_voice as vv


def redacted(value: Any) -> Any:
    """``value`` with every member named "token" replaced by "<redacted>"."""
    if isinstance(value, dict):
        return {key: "<redacted>" if key == "token" else redacted(item) for key, item in value.items()}
    if isinstance(value, list):
        return [redacted(item) for item in value]
    return value


async def watch(gateway: str, token: str, room_name: str | None, seconds: float) -> None:
    async with vv.VornConnectionPool() as pool:
        room = pool.join_room(gateway, token=token, room_name=room_name)

        async def print_events() -> None:
            async for rpc in room.rpcs():
                print(json.dumps(redacted(rpc)), flush=True)

        printing = asyncio.ensure_future(print_events())
        try:
            own_peer_id, room_id, customer = await asyncio.wait_for(room.joined(), 30)
            print(f"joined room {room_id} of {customer} as peer {own_peer_id}", file=sys.stderr)
            await asyncio.sleep(seconds)
        finally:
            printing.cancel()
            room.close()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--gateway", required=True, help="the gateway address")
    parser.add_argument("--token", required=True, help="an access token")
    parser.add_argument("--room", help="the room to join when the token allows several")
    parser.add_argument("--seconds", type=float, default=3600.0, help="how long to stay")
    args = parser.parse_args(argv)
    try:
        asyncio.run(watch(args.gateway, args.token, args.room, args.seconds))
    except KeyboardInterrupt:
        pass
    except vv.VornError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
