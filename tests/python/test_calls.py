"""What the application hands a room is checked before anything is sent, and
what a server or gateway answers reaches it as a bounded VornError: calls
refused up front, the join deadline, internal parameters, hostile gateway
answers, and secrets in str arguments."""

from __future__ import annotations

import asyncio
import http.server
import logging
import threading
from collections.abc import AsyncIterator, Iterator
from typing import Any

import pytest
import pytest_asyncio

import vorn_voice as vv
from test_rooms import named, next_matching, reconnecting, status, within

LIMIT = 1 << 20


@pytest_asyncio.fixture
async def pool() -> AsyncIterator[vv.VornConnectionPool]:
    async with vv.VornConnectionPool() as p:
        yield p


# ---- send_rpc ----

BAD_CALLS: list[tuple[Any, str]] = [
    ({"NoSuchCall": {}},
     "invalid rpc format: unknown variant `NoSuchCall`, expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, "
     "`SendMessage`"),
    ("hello", "invalid rpc format: invalid type: string, expected enum Call"),
    ({"SendMessage": "s3cret"}, "invalid rpc format: invalid type: string, expected struct variant Call::SendMessage"),
    ({"SendMessage": {}}, "invalid rpc format: missing field `message`"),
    ({"Ping": {"id": "s3cret"}}, "invalid rpc format: invalid type: string, expected u32"),
    ({"Ping": {"id": 1}, "SendMessage": {"message": 1}},
     "invalid rpc format: invalid type: map, expected map with a single key"),
    ({"SendMessage": {"message": "m" * LIMIT}}, "invalid rpc format: message of "),
    ({"ChangeSelf": {"user_data": "u" * (LIMIT - 100)}}, "invalid rpc format: user data makes the hello "),
]


@pytest.mark.asyncio
async def test_calls_that_cannot_be_sent_are_refused_and_the_session_goes_on(
    room_server: Any, pool: vv.VornConnectionPool
) -> None:
    sender = pool.join_room(room_server.gateway, token=room_server.token("calls", "a"))
    receiver = pool.join_room(room_server.gateway, token=room_server.token("calls", "b"))
    events = sender.rpcs()
    received = receiver.rpcs()
    await within(sender.joined())
    await within(receiver.joined())
    await next_matching(received, named("Joined"))
    for rpc, message in BAD_CALLS:
        with pytest.raises(vv.VornError) as info:
            sender.send_rpc(rpc)
        assert len(info.value.args) == 1 and info.value.args[0].startswith(message), info.value.args
        assert "s3cret" not in repr(info.value)
    with pytest.raises(vv.VornError, match="^invalid rpc format: message of "):
        sender.set_channel_masks({peer: 2**63 for peer in range(100_000, 220_000)})

    # Nothing of that reached the server: the session is the same, and the
    # next call goes through.
    sender.send_rpc({"SendMessage": {"message": "after"}})
    message = await next_matching(received, named("MessageReceived"))
    assert message["MessageReceived"]["message"] == "after"
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(next_matching(events, reconnecting), 0.5)


@pytest.mark.asyncio
async def test_the_limit_counts_the_envelope_of_an_encrypted_room(
    room_server: Any, pool: vv.VornConnectionPool
) -> None:
    plain = pool.join_room(room_server.gateway, token=room_server.token("sealed-limit", "a"))
    sealed = pool.join_room(room_server.gateway, token=room_server.token("sealed-limit", "b"),
                            cipher=vv.VornCipher("pw"))
    # A message that fits the limit in the clear by a few bytes.
    fits = {"SendMessage": {"message": "m" * (LIMIT - 50)}}
    plain.send_rpc(fits)
    with pytest.raises(vv.VornError, match="^invalid rpc format: message of .* once packed and sealed$"):
        sealed.send_rpc(fits)
    for room in (plain, sealed):
        room.close()


@pytest.mark.asyncio
async def test_a_change_that_no_hello_could_carry_never_loops_the_room(
    room_server: Any, pool: vv.VornConnectionPool
) -> None:
    room = pool.join_room(room_server.gateway, token=room_server.token("big-change"))
    events = room.rpcs()
    own, _, customer = await within(room.joined())
    with pytest.raises(vv.VornError, match="^invalid rpc format: user data makes the hello "):
        room.send_rpc({"ChangeSelf": {"user_data": {"blob": "x" * (LIMIT - 200)}}})
    room.send_rpc({"ChangeSelf": {"user_data": {"name": "small"}}})
    room_server.admin("/kick", {"room_id": "big-change", "peer_id": own, "customer": customer})
    await next_matching(events, reconnecting)
    await next_matching(events, status("joined"))
    assert room.dump()["hello"]["user_data"] == list(b"\x81\xa4name\xa5small")

    # Initial user data that no hello can carry ends the room at once.
    too_big = pool.join_room(room_server.gateway, token=room_server.token("big-change"), user_data="x" * LIMIT)
    with pytest.raises(vv.VornError, match="^failed to join room: hello of 1048[0-9]+ bytes exceeds the limit of"):
        await within(too_big.joined())


# ---- the join deadline ----


@pytest.mark.asyncio
async def test_a_server_that_never_sends_joined_is_left_after_ten_seconds(
    room_server: Any, pool: vv.VornConnectionPool
) -> None:
    room_server.admin("/misbehave", {"action": "hello_unjoined", "count": 1})
    room = pool.join_room(room_server.gateway, token=room_server.token("unjoined"))
    events = room.rpcs()
    loop = asyncio.get_running_loop()
    started = loop.time()
    async def first_reconnect() -> Any:
        async for item in events:
            if reconnecting(item):
                return item

    timeout = await within(first_reconnect(), 20.0)
    assert timeout == {"RoomStatusChanged": {"message": "join timeout", "status": "joining"}}
    assert 9.0 <= loop.time() - started < 15.0
    assert (await within(room.joined()))[1] == "unjoined"  # the next attempt joins
    room.close()


# ---- internal parameters ----


@pytest.mark.asyncio
async def test_internal_parameters_come_only_from_the_parameters_argument(
    room_server: Any, pool: vv.VornConnectionPool, caplog: pytest.LogCaptureFixture
) -> None:
    relax = {"__internal": {"allow_invalid_certificates": True}}
    caplog.set_level(logging.WARNING)
    vv.enable_logging(logging.WARNING)
    try:
        token = room_server.token("internal")
        from_authorization = pool.join_room(room_server.gateway,
                                            authorization={"token": token, "parameters": {**relax, "mode": 1}})
        await within(from_authorization.joined())
        assert from_authorization.dump()["hello"]["parameters"] == {"mode": 1}
        from_parameters = pool.join_room(room_server.gateway, token=token, parameters=relax)
        await within(from_parameters.joined())
        assert from_parameters.dump()["hello"]["parameters"] == relax

        # Each attempt with relaxed checks warns; records arrive in order, so
        # once the second room's warning is in, the first room's would be.
        def warnings() -> int:
            return sum("TLS certificate validation disabled" in r.getMessage() for r in caplog.records)

        for _ in range(200):
            if warnings():
                break
            await asyncio.sleep(0.05)
        assert warnings() == 1
    finally:
        vv.disable_logging()
        logging.getLogger("vorn_voice").setLevel(logging.NOTSET)


# ---- gateway answers ----


class _Gateway(http.server.BaseHTTPRequestHandler):
    replies: list[tuple[int, bytes]] = []

    def do_POST(self) -> None:  # noqa: N802 (the handler's name)
        self.rfile.read(int(self.headers.get("content-length", "0")))
        code, body = self.replies[0]
        self.send_response(code)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args: Any) -> None:
        pass


@pytest.fixture
def plain_gateway() -> Iterator[tuple[str, type[_Gateway]]]:
    """A gateway over plain HTTP on a free loopback port, answering what
    ``replies[0]`` says."""
    handler = type("Gateway", (_Gateway,), {"replies": []})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/", handler
    finally:
        server.shutdown()
        server.server_close()
        thread.join(10)


TOKEN_BODY = b'{"jsonrpc":"2.0","id":1,"result":{"token":"a.b.c"}}'
ESCAPES = "\\x1b]0;owned\\x07\\x1b[2J"


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "code, body, message",
    [
        (500, TOKEN_BODY, "gateway answered HTTP 500: " + TOKEN_BODY.decode()),
        (401, b"\xff\xfe", "gateway answered HTTP 401: \\xff\\xfe"),
        (200, b"\xff\xfe\x1b[31m", "gateway returned invalid json; "),
        (200, b'{"error":{"message":"\\u001b]0;owned\\u0007\\u001b[2J' + b"A" * 900_000 + b'"}}',
         ESCAPES + "A" * 242 + "..."),
    ],
    ids=["500 with a token", "401 with bytes", "no UTF-8", "900 kB of escapes"],
)
async def test_hostile_gateway_answers_fail_with_bounded_printable_texts(
    room_server: Any, pool: vv.VornConnectionPool, plain_gateway: tuple[str, type[_Gateway]],
    code: int, body: bytes, message: str,
) -> None:
    url, handler = plain_gateway
    handler.replies.append((code, body))
    room = pool.join_room(url, token=room_server.token("hostile", via_gateway=True))
    with pytest.raises(vv.VornError) as info:
        await within(room.joined(), 20.0)
    (text,) = info.value.args
    assert text.startswith("failed to join room: " + message), text
    assert text.isprintable() and len(text) < 1200, text


@pytest.mark.asyncio
async def test_a_plain_http_address_of_a_tls_gateway_suggests_https(
    room_server: Any, pool: vv.VornConnectionPool
) -> None:
    plain = room_server.gateway.replace("https://", "http://")
    room = pool.join_room(plain, token=room_server.token("plain", via_gateway=True))
    with pytest.raises(vv.VornError) as info:
        await within(room.joined(), 20.0)
    assert info.value.args[0].endswith("; use https"), info.value.args


# ---- secrets in str arguments ----


@pytest.mark.asyncio
async def test_text_without_a_utf8_form_is_refused_without_quoting_it(
    room_server: Any, pool: vv.VornConnectionPool
) -> None:
    secret = "s3cret\udc80"
    token = room_server.token("utf8")
    room = pool.join_room(room_server.gateway, token=token)
    generator = vv.VornTokenGenerator.generate()
    cases: list[tuple[Any, str]] = [
        (lambda: vv.VornCipher(secret), "password is not valid UTF-8"),
        (lambda: vv.VornCipher("pw").set_password(secret), "password is not valid UTF-8"),
        (lambda: pool.join_room(room_server.gateway, token=secret), "token is not valid UTF-8"),
        (lambda: pool.join_room(room_server.gateway, authorization=secret), "authorization is not valid UTF-8"),
        (lambda: pool.join_room(room_server.gateway, authorization={"token": secret}),
         "authorization is not valid UTF-8"),
        (lambda: pool.join_room(room_server.gateway, token=token, user_data={"k": secret}),
         "user_data is not valid UTF-8"),
        (lambda: pool.join_room(room_server.gateway, token=token, parameters={secret: 1}),
         "parameters is not valid UTF-8"),
        (lambda: room.send_rpc({"SendMessage": {"message": secret}}), "rpc is not valid UTF-8"),
        (lambda: generator.sign(secret), "payload is not valid UTF-8"),
    ]
    for call, message in cases:
        with pytest.raises(vv.VornError) as info:
            call()
        error = info.value
        assert error.args == (message,)
        assert error.__context__ is None and error.__cause__ is None
        assert "s3cret" not in repr(error) and "s3cret" not in str(error)
    room.close()
