"""The admin endpoint's controls, and the command line."""

from __future__ import annotations

import asyncio
import contextlib
import os
import subprocess
import sys
import time
import uuid

import msgpack
import pytest
from conftest import CUSTOMER, sfu_claims
from devclient import PACKAGE_ROOT, ServerInfo, client, joined_client, start_server, stop_server

from vorn_devserver.tokens import AccessKey, KeyRing

SERVER_ENV = {**os.environ, "PYTHONPATH": PACKAGE_ROOT}


def hello(key: AccessKey, r: str) -> dict:
    return {"token": key.sign_claims(sfu_claims(r))}


@pytest.mark.asyncio
async def test_kick_reject_and_connect_status(fresh_faults: ServerInfo, key: AccessKey) -> None:
    server = fresh_faults
    r = "adm-" + uuid.uuid4().hex[:6]
    async with contextlib.AsyncExitStack() as stack:
        a, pa = await joined_client(server, stack, hello(key, r))
        b, pb = await joined_client(server, stack, hello(key, r))
        assert (await server.aadmin("/kick", {"room_id": r, "peer_id": pb}))["kicked"]
        await b.wait_for(lambda: b.terminated is not None)
        assert b.terminated is not None and b.terminated.reason_phrase == "kicked"
        assert await a.next_event("PeerLeft") == {"peer_id": pb}
        missing = await server.aadmin("/kick", {"room_id": r, "peer_id": 999})
        assert missing["http_status"] == 404

    await server.aadmin("/reject_hellos", {"message": "full", "count": 2})
    for expected in ({"Rejected": {"message": "full"}},) * 2 + ({"Ok": {}},):
        async with client(server) as c:
            assert await c.request_session() == 200
            assert await c.join(hello(key, r)) == expected

    await server.aadmin("/connect_status", {"status": 404})
    for expected in (404, 200):
        async with client(server) as c:
            assert await c.request_session() == expected


@pytest.mark.asyncio
async def test_drop_and_delay_datagrams(fresh_faults: ServerInfo, key: AccessKey) -> None:
    server = fresh_faults
    r = "dg-" + uuid.uuid4().hex[:6]
    body = bytes([0]) + msgpack.packb(1) + msgpack.packb([])
    async with contextlib.AsyncExitStack() as stack:
        a, pa = await joined_client(server, stack, hello(key, r))
        b, _ = await joined_client(server, stack, hello(key, r))
        assert pa == 1
        await server.aadmin("/datagrams", {"drop_probability": 1})
        for _ in range(20):
            a.send_datagram(body)
        with pytest.raises(TimeoutError):
            await b.next_datagram(0.2)
        await server.aadmin("/datagrams", {"delay_probability": 1, "delay_ms": 300})
        loop = asyncio.get_running_loop()
        start = loop.time()
        a.send_datagram(body)
        assert await b.next_datagram(2) == body
        assert loop.time() - start >= 0.25
        bad = await server.aadmin("/datagrams", {"drop_probability": 2})
        assert bad["http_status"] == 400


@pytest.mark.asyncio
async def test_replay_and_capture(fresh_faults: ServerInfo, key: AccessKey) -> None:
    server = fresh_faults
    r = "rp-" + uuid.uuid4().hex[:6]
    async with contextlib.AsyncExitStack() as stack:
        a, pa = await joined_client(server, stack, hello(key, r))
        b, _ = await joined_client(server, stack, hello(key, r))
        body = bytes([0]) + msgpack.packb(pa) + msgpack.packb([])
        a.send_datagram(body)
        assert await b.next_datagram(2) == body
        assert await server.aadmin("/replay_datagrams", {"room_id": r, "count": 5}) == {"replayed": 1}
        assert await b.next_datagram(2) == body  # the relay sends it once more, sender check bypassed
        assert body.hex() in (await server.aadmin("/captured"))["items"]
        for request, status in (({"count": 1}, 400), ({"room_id": "nowhere"}, 404),
                                ({"room_id": r, "count": 65}, 400)):
            assert (await server.aadmin("/replay_datagrams", request))["http_status"] == status


@pytest.mark.asyncio
async def test_send_event(fresh_faults: ServerInfo, key: AccessKey) -> None:
    server = fresh_faults
    r = "ev-" + uuid.uuid4().hex[:6]
    async with contextlib.AsyncExitStack() as stack:
        a, pa = await joined_client(server, stack, hello(key, r))
        event = {"RoomStatusChanged": {"status": "closed", "message": "from the server"}}
        assert await server.aadmin("/send_event", {"room_id": r, "peer_id": pa, "event": event}) == {"ok": True}
        assert await a.next_event("RoomStatusChanged") == event["RoomStatusChanged"]
        for request, status in (({"room_id": r, "peer_id": pa, "event": [1]}, 400),
                                ({"room_id": r, "peer_id": 999, "event": {}}, 404)):
            assert (await server.aadmin("/send_event", request))["http_status"] == status


@pytest.mark.parametrize(
    "action, check",
    [
        # aioquic's own client refuses these the way ours must
        ("control_data", lambda c: c.terminated is not None and c.terminated.error_code == 0x105),
        ("second_control_stream", lambda c: c.terminated is not None and c.terminated.error_code == 0x103),
        ("control_goaway", lambda c: c.goaways == [4]),
    ],
)
@pytest.mark.asyncio
async def test_misbehave_on_joined_peer(fresh_faults: ServerInfo, key: AccessKey, action, check) -> None:
    r = "mb-" + uuid.uuid4().hex[:6]
    async with contextlib.AsyncExitStack() as stack:
        c, pc = await joined_client(fresh_faults, stack, hello(key, r))
        reply = await fresh_faults.aadmin("/misbehave", {"action": action, "room_id": r, "peer_id": pc})
        assert reply["applied"] == "now"
        await c.wait_for(lambda: check(c))


@pytest.mark.asyncio
async def test_misbehave_on_next_connections(fresh_faults: ServerInfo) -> None:
    server = fresh_faults
    await server.aadmin("/misbehave", {"action": "settings_without_datagrams"})
    async with client(server) as c:
        await c.wait_for(lambda: c.h3.received_settings is not None)
        settings = c.h3.received_settings
        assert 0x33 not in settings and 0xFFD277 not in settings
    async with client(server) as c:  # only the next connection
        await c.wait_for(lambda: c.h3.received_settings is not None)
        assert c.h3.received_settings[0x33] == 1
    await server.aadmin("/misbehave", {"action": "first_frame_data"})
    async with client(server) as c:
        await c.wait_for(lambda: c.terminated is not None)
        assert c.terminated.error_code in (0x10A, 0x105)
    bad = await server.aadmin("/misbehave", {"action": "nonsense"})
    assert bad["http_status"] == 400


@pytest.mark.asyncio
async def test_open_bidi_reports_the_clients_answer(fresh_faults: ServerInfo, key: AccessKey) -> None:
    server = fresh_faults
    r = "bidi-" + uuid.uuid4().hex[:6]
    async with contextlib.AsyncExitStack() as stack:
        c, pc = await joined_client(server, stack, hello(key, r))

        async def answer() -> None:
            # behave as a client does with a request: reply 421, stop reading
            await c.wait_for(lambda: bool(c.server_bidi))
            (sid,) = c.server_bidi
            assert c.server_bidi[sid].data[:1] == b"\x01"  # a HEADERS frame
            frame = c.h3._encode_headers(sid, [(b":status", b"421")])
            c._quic.send_stream_data(sid, b"\x01" + bytes([len(frame)]) + frame, end_stream=True)
            c._quic.stop_stream(sid, 0x100)
            c.transmit()

        reply, _ = await asyncio.gather(
            server.aadmin("/open_bidi", {"room_id": r, "peer_id": pc, "first": "request"}),
            answer(),
        )
        assert reply["status"] == "421" and reply["ended"] and reply["stop_code"] == 0x100


@pytest.mark.asyncio
async def test_restart_on_same_port(key: AccessKey) -> None:
    info = start_server("--access-key", key.text)
    try:
        async with client(info) as c:
            assert await c.request_session() == 200
            answer = await c.join(hello(key, "restart"))
            assert answer == {"Ok": {}}
            reply = await info.aadmin("/media/restart", {"down_ms": 50})
            assert reply["media"] == info.ready["media"]
            await c.wait_for(lambda: c.terminated is not None)
        async with client(info) as c:
            assert await c.request_session() == 200
        await info.aadmin("/media/stop", {})
        assert not (await info.aadmin("/health"))["media_running"]
        await info.aadmin("/media/start", {})
        async with client(info) as c:
            assert await c.request_session() == 200
        rooms = await info.aadmin("/rooms")
        assert rooms["rooms"] == []
    finally:
        stop_server(info.process)


@pytest.mark.asyncio
async def test_advertised_port_is_named_in_every_issued_token(key: AccessKey) -> None:
    # a relay would listen on this port and forward to the media socket
    info = start_server("--access-key", f"{key.text}:{CUSTOMER}", "--advertise-port", "45999")
    try:
        assert info.ready["media"] == "127.0.0.1:45999"
        listen_port = int(info.ready["media_listen"].rsplit(":", 1)[1])
        assert listen_port != 45999
        ring = KeyRing([key])
        exchanged = info.gateway(key.sign_claims({"uid": "u", "rid": "adv", "exp": int(time.time()) + 600}))
        assert ring.verify(exchanged["result"]["token"], audience="sfu", audience_default=False).claims["adr"] == "127.0.0.1:45999"
        async with client(info, port=listen_port) as c:
            assert await c.request_session() == 200
            assert await c.join(hello(key, "adv")) == {"Ok": {}}
            reconnect = await c.next_event("NewReconnectToken")
        assert ring.verify(reconnect["token"], audience="sfu", audience_default=False).claims["adr"] == "127.0.0.1:45999"
    finally:
        stop_server(info.process)


def test_cli_generate_key() -> None:
    out = subprocess.run(
        [sys.executable, "-m", "vorn_devserver", "--generate-key"],
        capture_output=True, text=True, timeout=30, check=True, env=SERVER_ENV,
    ).stdout
    fields = dict(line.split(":", 1) for line in out.splitlines())
    key = AccessKey.parse(fields["access key"].strip())
    assert fields["key id"].strip() == key.key_id
    # the sample token passes the server's own rules, an expiry included
    claims = KeyRing([key]).verify(fields["sample token"].strip(), audience="gateway", audience_default=True)
    assert claims.user_id == "user1" and claims.claims["exp"] > time.time()


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "no access key"),
        (["--admin-host", "0.0.0.0", "--access-key", "{key}"], "loopback"),
        (["--admin-host", "::", "--access-key", "{key}"], "loopback"),
        (["--max-token-lifetime", "0", "--access-key", "{key}"], "positive"),
        (["--advertise-port", "70000", "--access-key", "{key}"], "--advertise-port must be"),
    ],
)
def test_cli_refusals(key: AccessKey, args: list[str], message: str) -> None:
    refused = subprocess.run(
        [sys.executable, "-m", "vorn_devserver", "--port", "0", *(a.format(key=key.text) for a in args)],
        capture_output=True, text=True, timeout=30, env=SERVER_ENV,
    )
    assert refused.returncode == 2 and message in refused.stderr
    assert key.text not in refused.stderr


# requests a web page could make, or anyone without the token
REFUSED_ADMIN_REQUESTS = [
    ("/datagrams", {"authorization": None}, 401),
    ("/datagrams", {"authorization": "Bearer " + "A" * 43}, 401),
    ("/datagrams", {"authorization": "Basic {token}"}, 401),
    ("/datagrams", {"content-type": "text/plain"}, 415),
    ("/datagrams", {"content-type": None}, 415),  # urllib then sends a form type
    ("/media/stop", {"content-type": "text/plain;charset=UTF-8"}, 415),
    ("/datagrams", {"origin": "https://evil.example"}, 403),
    ("/datagrams", {"origin": "null"}, 403),
    ("/datagrams", {"host": "evil.example"}, 403),
    ("/media/stop", {"host": "evil.example:4435"}, 403),
    ("/datagrams", {"host": "127.0.0.1.evil.example"}, 403),
]


@pytest.mark.parametrize("path, headers, status", REFUSED_ADMIN_REQUESTS)
def test_admin_refuses_unauthenticated_and_cross_site(
    fresh_faults: ServerInfo, path: str, headers: dict, status: int
) -> None:
    server = fresh_faults
    token = server.ready["admin_token"]
    sent = {k: None if v is None else v.format(token=token) for k, v in headers.items()}
    reply = server.admin(path, {"drop_probability": 1}, headers=sent)
    assert reply["http_status"] == status
    assert token not in str(reply)
    # nothing happened
    assert server.admin("/stats")["faults"]["datagrams"]["drop_probability"] == 0
    assert server.admin("/health")["media_running"]


def test_admin_accepts_loopback_names_and_json_parameters(fresh_faults: ServerInfo) -> None:
    server = fresh_faults
    assert len(server.ready["admin_token"]) >= 32
    port = server.ready["admin"].rstrip("/").rsplit(":", 1)[1]
    for headers in (
        {"host": f"localhost:{port}"},
        {"host": f"[::1]:{port}"},
        {"host": "127.0.0.2"},
        {"content-type": "application/json; charset=utf-8"},
    ):
        assert server.admin("/reset", {}, headers=headers) == {"ok": True}, headers
    # a GET has no body to declare
    assert server.admin("/health", headers={"content-type": None})["ok"]
    assert server.admin("/health", headers={"authorization": None})["http_status"] == 401


# each once answered 500 with a traceback in the log, or was taken and broke
# the server later (a lone surrogate cannot be sent in a room message)
BAD_ADMIN_INPUT = [
    ("/kick", {"reason": "x" * 300}, 400),  # longer than a close frame carries
    ("/kick", {"reason": 7}, 400),
    ("/kick", {"room_id": ["r"]}, 400),
    ("/kick", {"customer": 5}, 400),
    ("/kick", {"peer_id": 2**40}, 400),
    ("/open_bidi", {"first": "request", "path": "/" + "x" * 70_000}, 400),
    ("/open_bidi", {"first": "hex", "hex": "zz"}, 400),
    ("/reject_hellos", {"message": "\ud800"}, 400),
    ("/gateway/reply", {"kind": "error", "message": "\ud800"}, 400),
    ("/replay_datagrams", {"customer": {}}, 400),
]


@pytest.mark.asyncio
async def test_admin_answers_bad_input_with_4xx_and_keeps_serving(key: AccessKey) -> None:
    info = start_server("--access-key", key.text)
    try:
        async with contextlib.AsyncExitStack() as stack:
            c, pc = await joined_client(info, stack, hello(key, "bad"))
            for path, fields, status in BAD_ADMIN_INPUT:
                reply = await info.aadmin(path, {"room_id": "bad", "peer_id": pc, **fields})
                assert reply.get("http_status") == status, (path, fields, reply)
            assert c.terminated is None
            async with client(info) as other:
                assert await other.request_session() == 200
                assert await other.join(hello(key, "bad")) == {"Ok": {}}
    finally:
        log = stop_server(info.process)
    assert "Traceback" not in log and " ERROR " not in log, log


@pytest.mark.asyncio
async def test_captured_redacts_reconnect_tokens_unless_asked(fresh_faults: ServerInfo, key: AccessKey) -> None:
    server = fresh_faults
    async with contextlib.AsyncExitStack() as stack:
        c, _ = await joined_client(server, stack, hello(key, "cap-" + uuid.uuid4().hex[:6]))
        token = (await c.next_event("NewReconnectToken"))["token"]

        def events(query: str) -> list:
            items = server.admin("/captured" + query)["items"]
            return [msgpack.unpackb(bytes.fromhex(i), raw=False) for i in items if "NewReconnectToken".encode().hex() in i]

        assert token.encode().hex() not in str(server.admin("/captured"))
        assert {"NewReconnectToken": {"token": "redacted"}} in events("")
        assert {"NewReconnectToken": {"token": token}} in events("?tokens=1")
