"""Joining rooms, refusals and the events peers see of one another."""

from __future__ import annotations

import contextlib
import time
import uuid

import msgpack
import pytest
from conftest import CUSTOMER, OTHER_CUSTOMER, sfu_claims
from devclient import ServerInfo, client, joined_client

from vorn_devserver.tokens import AccessKey, KeyRing


def room() -> str:
    return "room-" + uuid.uuid4().hex[:8]


@pytest.mark.asyncio
async def test_join_events_and_reconnect_token(server: ServerInfo, key: AccessKey) -> None:
    r = room()
    async with contextlib.AsyncExitStack() as stack:
        c = await stack.enter_async_context(client(server))
        assert await c.request_session() == 200
        assert await c.join({"token": key.sign_claims(sfu_claims(r))}) == {"Ok": {}}
        joined = await c.next_message()
        assert joined == {"Joined": {"own_peer_id": 1, "room_id": r, "customer": CUSTOMER}}
        token = (await c.next_event("NewReconnectToken"))["token"]
        claims = KeyRing([key]).verify(token, audience="sfu", audience_default=False).claims
        assert claims["adr"] == server.ready["media"]
        assert (claims["uid"], claims["cid"], claims["rid"]) == ("u1", CUSTOMER, r)

        # the reconnect token joins the same room
        c2, pid2 = await joined_client(server, stack, {"token": token})
        assert pid2 == 2


@pytest.mark.asyncio
async def test_customers_stay_apart(server: ServerInfo, key: AccessKey, other_key: AccessKey) -> None:
    r = room()
    async with contextlib.AsyncExitStack() as stack:
        theirs, _ = await joined_client(server, stack, {"token": other_key.sign_claims(sfu_claims(r))})
        # a token signed with another customer's key cannot claim to be theirs
        async with client(server) as intruder:
            assert await intruder.request_session() == 200
            answer = await intruder.join({"token": key.sign_claims(sfu_claims(r, cid=OTHER_CUSTOMER))})
            assert "customer id does not match" in answer["Rejected"]["message"]
        # the same room name under our own key is another room
        ours, _ = await joined_client(server, stack, {"token": key.sign_claims(sfu_claims(r, cid=CUSTOMER))})
        rooms = {(x["customer"], x["room_id"]): len(x["peers"]) for x in (await server.aadmin("/rooms"))["rooms"]}
        assert rooms[(OTHER_CUSTOMER, r)] == 1 and rooms[(CUSTOMER, r)] == 1
        with pytest.raises(TimeoutError):
            await theirs.next_event("PeerJoined", timeout=0.3)


def _none_token(key: AccessKey) -> str:
    from vorn_devserver.tokens import b64url_encode

    header = b64url_encode(b'{"alg":"none","kid":"%s"}' % key.key_id.encode())
    return header + "." + b64url_encode(b'{"uid":"u","rid":"r","aud":"sfu"}') + "."


@pytest.mark.parametrize(
    "hello, reason",
    [
        (lambda k: {"token": AccessKey.generate().sign_claims(sfu_claims("r"))}, "unknown key"),
        (lambda k: {"token": _none_token(k)}, "algorithm"),
        (lambda k: {"token": k.sign_claims(sfu_claims("r", exp=int(time.time()) - 61))}, "expired"),
        (lambda k: {"token": k.sign_claims(sfu_claims("r", exp=None))}, "no expiry"),
        (lambda k: {"token": k.sign_claims(sfu_claims("r")), "room_id": "other"}, "does not admit"),
        (lambda k: {"token": k.sign_claims(sfu_claims(["a", "b"]))}, "room_id is required"),
        (lambda k: {"token": k.sign_claims(sfu_claims("r", aud="gateway"))}, "not meant for the sfu"),
        (lambda k: {"room_id": "r"}, "no token"),
    ],
)
@pytest.mark.asyncio
async def test_join_refusals(server: ServerInfo, key: AccessKey, hello, reason: str) -> None:
    async with client(server) as c:
        assert await c.request_session() == 200
        answer = await c.join(hello(key))
        assert reason in answer["Rejected"]["message"]
        with pytest.raises(EOFError):  # the room stream ends after a refusal
            await c.next_message()
    assert key.text not in str(answer)


@pytest.mark.asyncio
async def test_two_peers_see_each_other(server: ServerInfo, key: AccessKey) -> None:
    r = room()
    async with contextlib.AsyncExitStack() as stack:
        a, pa = await joined_client(
            server, stack, {"token": key.sign_claims(sfu_claims(r, uid="alice")), "user_data": b"A"}
        )
        b, pb = await joined_client(
            server,
            stack,
            {"token": key.sign_claims(sfu_claims(r, uid="bob")), "user_data": {"name": "bob"}},
        )
        # each learns of the other, with user data as bytes (values are packed)
        assert await a.next_event("PeerJoined") == {
            "peer_id": pb,
            "user_id": "bob",
            "user_data": msgpack.packb({"name": "bob"}),
        }
        assert await b.next_event("PeerJoined") == {"peer_id": pa, "user_id": "alice", "user_data": b"A"}

        b.call({"ChangeSelf": {"user_data": b"B2", "tags": ["x"]}})
        assert await a.next_event("PeerChanged") == {"peer_id": pb, "user_data": b"B2"}

        a.call({"SendMessage": {"peer_ids": [], "message": b"hi"}})
        assert await b.next_event("MessageReceived") == {"sender_peer_id": pa, "message": b"hi"}
        b.call({"SendMessage": {"peer_ids": [pa, 999], "message": {"t": 1}}})
        assert await a.next_event("MessageReceived") == {
            "sender_peer_id": pb,
            "message": msgpack.packb({"t": 1}),
        }
        a.call({"Ping": {"id": 42}})
        assert await a.next_event("Pong") == {"id": 42}

        # a third peer sees both, with bob's changed user data
        c, pc = await joined_client(server, stack, {"token": key.sign_claims(sfu_claims(r))})
        seen = {}
        for _ in range(2):
            ev = await c.next_event("PeerJoined")
            seen[ev["peer_id"]] = ev["user_data"]
        assert seen == {pa: b"A", pb: b"B2"}

        # closing bob's connection makes him leave
        b.close()
        assert await a.next_event("PeerLeft") == {"peer_id": pb}
        assert await c.next_event("PeerLeft") == {"peer_id": pb}
        rooms = (await server.aadmin("/rooms"))["rooms"]
        mine = [x for x in rooms if x["room_id"] == r][0]
        assert sorted(p["peer_id"] for p in mine["peers"]) == [pa, pc]


@pytest.mark.asyncio
async def test_room_stream_end_leaves(server: ServerInfo, key: AccessKey) -> None:
    r = room()
    async with contextlib.AsyncExitStack() as stack:
        a, _ = await joined_client(server, stack, {"token": key.sign_claims(sfu_claims(r))})
        b, pb = await joined_client(server, stack, {"token": key.sign_claims(sfu_claims(r))})
        assert b.room_stream is not None
        b._quic.send_stream_data(b.room_stream, b"", end_stream=True)
        b.transmit()
        assert await a.next_event("PeerLeft") == {"peer_id": pb}


@pytest.mark.asyncio
async def test_garbage_on_room_stream_closes_connection(server: ServerInfo, key: AccessKey) -> None:
    async with contextlib.AsyncExitStack() as stack:
        a, _ = await joined_client(server, stack, {"token": key.sign_claims(sfu_claims(room()))})
        assert a.room_stream is not None
        a._quic.send_stream_data(a.room_stream, b"\xc1")
        a.transmit()
        await a.wait_for(lambda: a.terminated is not None)


@pytest.mark.parametrize(
    "path, status",
    [
        ("/?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=A-B", 200),
        ("/?api-version=v9&version=2.1.0&uid=A", 501),
        ("/?api-version=v2&uid=A", 400),
    ],
)
@pytest.mark.asyncio
async def test_connect_statuses(server: ServerInfo, path: str, status: int) -> None:
    async with client(server) as c:
        assert await c.request_session(path) == status
        settings = c.h3.received_settings
        assert settings is not None
        assert settings[0x33] == 1 and settings[0xFFD277] == 1
        assert settings[0x2B603742] == 1 and settings[0x08] == 1
