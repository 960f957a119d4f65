"""Rooms from Python against the reference server: joining, the event and
datagram streams, the awaitables' bridge, closing and shutting down."""

from __future__ import annotations

import ast
import asyncio
import gc
import json
import textwrap
import threading
from pathlib import Path
from collections.abc import AsyncIterator, Callable
from typing import Any

import pytest
import pytest_asyncio

import vorn_voice as vv

WAIT = 10.0
DEVSERVER_TESTS = Path(__file__).resolve().parents[2] / "devserver" / "tests"


async def within(awaitable: Any, timeout: float = WAIT) -> Any:
    return await asyncio.wait_for(awaitable, timeout)


async def next_matching(stream: AsyncIterator[Any], accept: Callable[[Any], bool]) -> Any:
    """The next item of ``stream`` that ``accept`` takes (bounded)."""

    async def scan() -> Any:
        async for item in stream:
            if accept(item):
                return item
        raise AssertionError("the stream ended")

    return await within(scan())


def status(name: str) -> Callable[[Any], bool]:
    return lambda item: item.get("RoomStatusChanged", {}).get("status") == name


def reconnecting(item: Any) -> bool:
    return status("joining")(item) and item["RoomStatusChanged"]["message"] != "initial connect"


def named(event: str) -> Callable[[Any], bool]:
    return lambda item: event in item


async def eventually(check: Callable[[], bool]) -> None:
    for _ in range(int(WAIT / 0.02)):
        if check():
            return
        await asyncio.sleep(0.02)
    raise AssertionError("condition not reached")


def voice_datagram(peer_id: int = 0) -> bytes:
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig.voice_mono(48000), peer_id=peer_id)
    encoder.push([0.1] * 960)
    popped = encoder.pop()
    assert popped is not None
    return popped[0]


@pytest_asyncio.fixture
async def pool() -> AsyncIterator[vv.VornConnectionPool]:
    async with vv.VornConnectionPool() as opened:
        yield opened


# ---- joining, events, closing ----


@pytest.mark.asyncio
async def test_join_then_close(room_server: Any, pool: vv.VornConnectionPool) -> None:
    room = pool.join_room(room_server.gateway, token=room_server.token("lifecycle"))
    before = room.dump()
    assert before["join"] == "pending" and before["own_peer_id"] is None and before["server_address"] is None
    assert before["hello"]["token"] == "<redacted>"
    assert before["hello"]["platform_identifiers"][-2:] == ["zelp-2.0.0", "linux-x86_64"]
    assert list(before) == sorted(before)
    assert room.customer is None

    rpcs = room.rpcs()
    first = [await within(anext(rpcs)) for _ in range(3)]
    assert first[:2] == [
        {"RoomStatusChanged": {"message": "initial connect", "status": "joining"}},
        {"RoomStatusChanged": {"message": "", "status": "joined"}},
    ]
    joined_event = first[2]["Joined"]
    assert list(joined_event) == sorted(joined_event)
    own, room_id, customer = await within(room.joined())
    assert (own, room_id, customer) == (joined_event["own_peer_id"], "lifecycle", joined_event["customer"])
    assert (room.own_peer_id, room.name, room.customer) == (own, "lifecycle", customer)
    stats = room.stats
    assert stats is not None and stats.udp_tx_datagrams > 0 and stats.rtt >= 0
    assert room.dump()["server_address"].startswith("https://")
    assert room_server.token("lifecycle") not in json.dumps(room.dump())

    room.close()
    assert await next_matching(rpcs, status("closed")) == {
        "RoomStatusChanged": {"message": "room closed by user request", "status": "closed"}
    }
    with pytest.raises(vv.VornError) as info:
        await within(room.joined())
    assert info.value.args == ("failed to join room: room closed by user request",)
    await eventually(lambda: room.dump()["is_closed"])
    assert room.dump()["join"] == "failed: room closed by user request"
    assert room.stats is None
    # Once the last word is taken, the streams of a closed room end.
    with pytest.raises(StopAsyncIteration):
        await within(anext(rpcs))
    with pytest.raises(StopAsyncIteration):
        await within(anext(room.datagrams()))
    room.send_rpc({"Ping": {"id": 1}})  # discarded, no harm


@pytest.mark.asyncio
async def test_with_room_closes_it_and_binds_none(room_server: Any, pool: vv.VornConnectionPool) -> None:
    room = pool.join_room(room_server.gateway, token=room_server.token("with"))
    rpcs = room.rpcs()
    await within(room.joined())
    with room as bound:
        assert bound is None
    await next_matching(rpcs, status("closed"))
    with pytest.raises(vv.VornError, match="room closed by user request"):
        await within(room.joined())


@pytest.mark.asyncio
async def test_gateway_exchange_with_the_servers_ca(room_server: Any, pool: vv.VornConnectionPool) -> None:
    # The CA reaches the client through SSL_CERT_FILE (set by the fixture).
    address = room_server.gateway.removeprefix("https://").rstrip("/")
    room = pool.join_room(address, token=room_server.token("gatewayed", via_gateway=True))
    assert room.dump()["gateway"] == "https://" + address + "/"
    own, room_id, _ = await within(room.joined())
    assert own > 0 and room_id == "gatewayed"


@pytest.mark.asyncio
async def test_authorization_forms(room_server: Any, pool: vv.VornConnectionPool) -> None:
    token = room_server.token("auth")
    as_json_string = pool.join_room(room_server.gateway, authorization=json.dumps(token), token="ignored")
    as_bare_token = pool.join_room(room_server.gateway, authorization=token)
    as_object = pool.join_room(
        room_server.gateway,
        authorization={"token": token, "room_id": "auth", "platform_identifiers": ["app-1"]},
    )
    for room in (as_json_string, as_bare_token, as_object):
        assert (await within(room.joined()))[1] == "auth"
    assert as_object.dump()["hello"]["platform_identifiers"] == ["app-1", "zelp-2.0.0", "linux-x86_64"]


@pytest.mark.asyncio
async def test_a_token_that_does_not_parse_says_why(pool: vv.VornConnectionPool) -> None:
    # Nothing reaches the network: the token is read before any connect.
    cases = [
        ({"authorization": "not json, not a token"}, "invalid initial token; the authorization is not JSON"),
        ({"authorization": {"room_id": "lobby"}}, "invalid initial token; the authorization holds no token"),
        ({"authorization": json.dumps("not-a-token")}, "invalid initial token"),
        ({"token": "not-a-token"}, "invalid initial token"),
    ]
    for arguments, message in cases:
        room = pool.join_room("127.0.0.1:9", **arguments)
        with pytest.raises(vv.VornError) as info:
            await within(room.joined())
        assert info.value.args == (f"failed to join room: {message}",), arguments


@pytest.mark.asyncio
async def test_join_fields_reach_the_hello(room_server: Any, pool: vv.VornConnectionPool) -> None:
    # A gateway where nothing listens keeps the room connecting, so the hello
    # stays as join_room made it.
    room = pool.join_room(
        "127.0.0.1:9",
        token=room_server.token("fields", via_gateway=True),
        room_name="fields",
        user_data={"name": "alice"},
        parameters={"mode": 1},
        channel_masks={0: 3, 5: 1},
    )
    hello = room.dump()["hello"]
    assert list(hello) == sorted(hello)
    # Every connect cycle, the first included, prunes the stored masks to
    # peer 0: whether [5, 1] is still there depends on how far the room got.
    assert hello["channel_masks"] in ([[0, 3], [5, 1]], [[0, 3]])
    assert hello["parameters"] == {"mode": 1}
    assert hello["room_id"] == "fields" and room.name == "fields"
    assert isinstance(hello["user_data"], list)  # packed
    assert room.dump()["gateway"] == "https://127.0.0.1:9/"
    room.close()


@pytest.mark.asyncio
async def test_argument_errors_name_the_argument_and_never_the_value(
    room_server: Any, pool: vv.VornConnectionPool
) -> None:
    secret = "s3cr3t-token-value"
    cases: list[tuple[dict[str, Any], type[Exception], str]] = [
        ({}, TypeError, "join_room() needs either `token` or `authorization`"),
        ({"token": secret, "channel_masks": [(0, 3)]}, TypeError, "channel_masks"),
        ({"token": secret, "parameters": [1]}, TypeError, "parameters"),
        ({"token": secret, "cipher": object()}, TypeError, "cipher"),
        ({"token": 5}, TypeError, "token"),
        ({"token": secret, "channel_masks": {0: -1}}, OverflowError, "channel_masks"),
        ({"token": secret, "bogus": 1}, TypeError, "bogus"),
    ]
    for kwargs, error, text in cases:
        with pytest.raises(error) as info:
            pool.join_room(room_server.gateway, **kwargs)
        assert text in str(info.value) and secret not in str(info.value), kwargs
    with pytest.raises(TypeError) as info:
        pool.join_room(123, token=secret)
    assert "gateway" in str(info.value) and secret not in str(info.value)
    with pytest.raises(vv.VornError, match="^invalid gateway URL: "):
        pool.join_room("https://", token=secret)

    room = pool.join_room(room_server.gateway, token=room_server.token("args"))
    for call, error, text in [
        (lambda: room.send_datagram("text"), TypeError, "data"),
        (lambda: room.set_channel_masks([(0, 1)]), TypeError, "masks"),
        (lambda: room.set_channel_masks({0: 1}, reset=1), TypeError, "reset"),
        (lambda: room.set_channel_masks({0: 2**64}), OverflowError, "masks"),
        (lambda: room.send_rpc({"Ping": {1}}), TypeError, "set"),
    ]:
        with pytest.raises(error, match=text):
            call()
    room.close()


# ---- the bridge ----


def test_joined_outside_a_loop_raises_at_once(room_server: Any) -> None:
    pool = vv.VornConnectionPool()
    try:
        room = pool.join_room(room_server.gateway, token=room_server.token("no-loop"))
        with pytest.raises(RuntimeError, match="no running event loop"):
            room.joined()
        rpcs = room.rpcs()
        with pytest.raises(RuntimeError, match="no running event loop"):
            rpcs.__anext__()
        # Nothing was taken from the stream.
        async def first_item() -> Any:
            return await within(anext(rpcs))

        assert asyncio.run(first_item()) == {"RoomStatusChanged": {"message": "initial connect", "status": "joining"}}
    finally:
        pool.shutdown()
        pool.shutdown()  # a second call does nothing


@pytest.mark.asyncio
async def test_cancelled_joined_leaves_the_room_usable(room_server: Any, pool: vv.VornConnectionPool) -> None:
    room = pool.join_room(room_server.gateway, token=room_server.token("cancel"))
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(room.joined(), 0.0001)
    own, room_id, _ = await within(room.joined())
    assert room_id == "cancel"
    # A cancelled anext (it may have taken an item, which is then lost) leaves
    # the stream working.
    rpcs = room.rpcs()
    waiting = asyncio.ensure_future(anext(rpcs))
    await asyncio.sleep(0)
    waiting.cancel()
    room.send_rpc({"Ping": {"id": 7}})
    assert await next_matching(rpcs, named("Pong")) == {"Pong": {"id": 7}}


@pytest.mark.asyncio
async def test_concurrent_anext_calls_get_different_items(room_server: Any, pool: vv.VornConnectionPool) -> None:
    room = pool.join_room(room_server.gateway, token=room_server.token("concurrent"))
    one, two = room.rpcs(), room.rpcs()
    items = await within(asyncio.gather(anext(one), anext(two), anext(one)))
    kinds = sorted(json.dumps(item, sort_keys=True) for item in items)
    assert len(set(kinds)) == 3
    assert {next(iter(item)) for item in items} == {"RoomStatusChanged", "Joined"}


def test_two_loops_in_two_threads_get_their_own_results(room_server: Any) -> None:
    pool = vv.VornConnectionPool()
    results: dict[str, Any] = {}

    def run(name: str) -> None:
        async def main() -> Any:
            room = pool.join_room(room_server.gateway, token=room_server.token(name))
            joined = await within(room.joined())
            room.close()
            return joined

        try:
            results[name] = asyncio.run(main())
        except Exception as error:  # reported below
            results[name] = error

    threads = [threading.Thread(target=run, args=(name,)) for name in ("loop-a", "loop-b")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT * 2)
    pool.shutdown()
    assert results["loop-a"][1] == "loop-a" and results["loop-b"][1] == "loop-b"


def test_a_loop_closed_before_delivery_is_skipped(room_server: Any) -> None:
    pool = vv.VornConnectionPool()
    room = pool.join_room(room_server.gateway, token=room_server.token("closed-loop"))
    loop = asyncio.new_event_loop()

    async def start() -> Any:
        return room.joined()  # a future, never awaited

    pending = loop.run_until_complete(start())
    loop.close()

    async def joined_later() -> Any:
        return await within(room.joined())

    assert asyncio.run(joined_later())[1] == "closed-loop"
    assert not pending.done()
    pool.shutdown()


# ---- datagrams ----


@pytest.mark.asyncio
async def test_datagrams_are_stamped_and_delivered(room_server: Any, pool: vv.VornConnectionPool) -> None:
    speaker = pool.join_room(room_server.gateway, token=room_server.token("voice", "speaker"))
    listener = pool.join_room(room_server.gateway, token=room_server.token("voice", "listener"))
    own, _, _ = await within(speaker.joined())
    await within(listener.joined())
    await next_matching(speaker.rpcs(), named("PeerJoined"))  # the listener is in
    datagrams = listener.datagrams()

    speaker.send_datagram(voice_datagram(peer_id=0))  # stamped with the own id
    speaker.send_datagram(voice_datagram(peer_id=own))  # passed as given
    for _ in range(2):
        received = await within(anext(datagrams))
        assert received.peer_id == own and received.room_ref == listener.id
        assert received.data is not received.data
        assert repr(received) == (
            f"VornDatagram(peer_id={own}, ssrc_id={received.ssrc_id}, "
            f"channel_mask={received.channel_mask:#x}, len={len(received.data)})"
        )
        decoder = vv.VornDecoder(vv.VornAudioDecoderConfig())
        decoder.push(received.data)
        assert decoder.peer_id == own
    # The frame below ends up in a reference cycle (through `info`); the
    # collector may run on any thread, and a decoder is bound to this one.
    del decoder

    foreign = own + 1
    with pytest.raises(vv.VornError) as info:
        speaker.send_datagram(voice_datagram(peer_id=foreign))
    assert info.value.args == (f"datagram claims sender {foreign}, but own peer id is {own}",)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(anext(datagrams), 0.3)  # nothing was sent


@pytest.mark.asyncio
async def test_the_decoder_docstring_example_runs(room_server: Any, pool: vv.VornConnectionPool) -> None:
    """The example in VornDecoder's docstring, run as written: it follows the
    peers, feeds their voice to their decoders and plays them out."""
    doc = vv.VornDecoder.__doc__ or ""
    source = textwrap.dedent(doc[doc.index("Example:\n") + len("Example:\n"):])
    listener = pool.join_room(room_server.gateway, token=room_server.token("doc-example", "listener"))
    await within(listener.joined())
    names = {"room": listener, "asyncio": asyncio, "VornDecoder": vv.VornDecoder,
             "VornAudioDecoderConfig": vv.VornAudioDecoderConfig}
    example = asyncio.ensure_future(
        eval(compile(source, "<VornDecoder example>", "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT), names))
    speaker = pool.join_room(room_server.gateway, token=room_server.token("doc-example", "speaker"))
    speaker_id, _, _ = await within(speaker.joined())
    decoders = names["decoders"]
    await eventually(lambda: speaker_id in decoders)

    def played() -> int:
        return int(decoders[speaker_id].dump()["decoder"]["jitter_buffer"]["packets_processed"])

    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig.voice_mono(48000))
    for _ in range(int(WAIT / 0.02)):  # voice until the example has played some
        encoder.push([0.1] * 960)
        while (popped := encoder.pop()) is not None:
            speaker.send_datagram(popped[0])
        await asyncio.sleep(0.02)
        if played() >= 5:
            break
    assert played() >= 5
    speaker.close()
    await eventually(lambda: speaker_id not in decoders)
    assert not example.done()
    example.cancel()
    decoders.clear()  # decoders are freed on this thread, their own


# ---- reconnecting ----


@pytest.mark.asyncio
async def test_reconnect_after_a_kick(room_server: Any, pool: vv.VornConnectionPool) -> None:
    room = pool.join_room(room_server.gateway, token=room_server.token("kicked"))
    rpcs = room.rpcs()
    own, _, customer = await within(room.joined())
    room_server.admin("/kick", {"room_id": "kicked", "peer_id": own, "customer": customer, "reason": "go away"})
    joining = await next_matching(rpcs, reconnecting)
    assert joining["RoomStatusChanged"]["message"]  # why the session ended
    await next_matching(rpcs, status("joined"))
    joined_event = await next_matching(rpcs, named("Joined"))
    assert (await within(room.joined()))[0] == joined_event["Joined"]["own_peer_id"]


@pytest.mark.asyncio
async def test_while_reconnecting(room_server: Any, pool: vv.VornConnectionPool) -> None:
    room = pool.join_room(room_server.gateway, token=room_server.token("outage"))
    rpcs = room.rpcs()
    own, _, _ = await within(room.joined())
    await within(asyncio.to_thread(room_server.admin, "/media/stop", {}))
    try:
        await next_matching(rpcs, reconnecting)
        assert room.customer is None and room.own_peer_id == own
        assert room.dump()["join"] == "pending"
        await eventually(lambda: room.stats is None)
        assert room.send_datagram(voice_datagram()) is None  # dropped
        waiting = asyncio.ensure_future(room.joined())
        await asyncio.sleep(0.1)
        assert not waiting.done()
    finally:
        await within(asyncio.to_thread(room_server.admin, "/media/start", {}))
    assert (await within(waiting))[1] == "outage"


# ---- ending ----


@pytest.mark.asyncio
async def test_releasing_the_room_ends_its_streams(room_server: Any, pool: vv.VornConnectionPool) -> None:
    room = pool.join_room(room_server.gateway, token=room_server.token("released"))
    await within(room.joined())
    rpcs, datagrams = room.rpcs(), room.datagrams()
    del room
    gc.collect()
    drained = await within(_drain(rpcs))
    assert drained[0] == {"RoomStatusChanged": {"message": "initial connect", "status": "joining"}}
    assert await within(_drain(datagrams)) == []
    with pytest.raises(StopAsyncIteration):
        await within(anext(rpcs))


async def _drain(stream: AsyncIterator[Any]) -> list[Any]:
    return [item async for item in stream]


@pytest.mark.asyncio
async def test_async_with_shuts_down_on_an_exception(room_server: Any) -> None:
    with pytest.raises(ValueError, match="inside"):
        async with vv.VornConnectionPool() as pool:
            assert isinstance(pool, vv.VornConnectionPool)
            joined_room = pool.join_room(room_server.gateway, token=room_server.token("shut"))
            await within(joined_room.joined())
            silent_room = pool.join_room("127.0.0.1:9", token=room_server.token("never", via_gateway=True))
            waiting = asyncio.ensure_future(silent_room.joined())
            rpcs = silent_room.rpcs()
            raise ValueError("inside")
    with pytest.raises(vv.VornError, match="^connection pool has been shut down$"):
        pool.join_room(room_server.gateway)  # before the token check
    with pytest.raises(vv.VornError) as info:
        await within(waiting)
    assert info.value.args == ("failed to join room: connection pool has been shut down",)
    items = await within(_drain(rpcs))
    assert items[-1] == {"RoomStatusChanged": {"message": "connection pool has been shut down", "status": "closed"}}
    with pytest.raises(vv.VornError) as info:
        await within(joined_room.joined())
    assert info.value.args == ("failed to join room: connection pool has been shut down",)


# ---- hostile input ----


@pytest.mark.asyncio
async def test_deep_or_wide_payloads_arrive_as_their_bytes(room_server: Any, pool: vv.VornConnectionPool) -> None:
    import contextlib
    import sys

    sys.path.insert(0, str(DEVSERVER_TESTS))
    import devclient

    room = pool.join_room(room_server.gateway, token=room_server.token("deep", "listener"))
    rpcs = room.rpcs()
    await within(room.joined())
    server = devclient.ServerInfo(process=room_server.process, ready=room_server.ready)
    deep = b"\x91" * 1000 + b"\xc0"  # one array inside the next, 1000 times
    wide = b"\xdd\x00\x01\x00\x01" + b"\x90" * 65537  # 65,537 empty arrays
    async with contextlib.AsyncExitStack() as stack:
        peer, _ = await devclient.joined_client(server, stack, {"token": room_server.token("deep", "peer")})
        await next_matching(rpcs, named("PeerJoined"))
        for payload in (deep, wide, b"\x91" * 63 + b"\x90"):
            peer.call({"SendMessage": {"message": payload}})
        peer.call({"ChangeSelf": {"user_data": deep}})
        peer.call({"SendMessage": {"message": {"text": "after"}}})
        received = [(await next_matching(rpcs, named("MessageReceived")))["MessageReceived"]["message"]
                    for _ in range(3)]
        assert received[0] == list(deep)
        assert received[1] == list(wide)
        nested: Any = received[2]  # 64 levels: within the limit, a value
        for _ in range(63):
            assert isinstance(nested, list) and len(nested) == 1
            nested = nested[0]
        assert nested == []
        changed = await next_matching(rpcs, named("PeerChanged"))
        assert changed["PeerChanged"]["user_data"] == list(deep)
        after = await next_matching(rpcs, named("MessageReceived"))
        assert after["MessageReceived"]["message"] == {"text": "after"}


RECEIVER = """
import asyncio, json, sys
import vorn_voice as vv

def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])

def reset_peak():
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # the peak resident size starts again from the current one

async def main(gateway, token):
    async with vv.VornConnectionPool() as pool:
        room = pool.join_room(gateway, token=token)
        await asyncio.wait_for(room.joined(), 10)
        rpcs = room.rpcs()
        reset_peak()
        before = status_kib("VmRSS")
        print("ready", flush=True)
        async def first_message():
            async for item in rpcs:
                if "MessageReceived" in item:
                    return item["MessageReceived"]["message"]
        message = await asyncio.wait_for(first_message(), 20)
        after = status_kib("VmHWM")
        print(json.dumps({"kib": after - before, "length": len(message), "first": message[0]}), flush=True)
        room.close()

asyncio.run(main(sys.argv[1], sys.argv[2]))
"""


@pytest.mark.asyncio
async def test_a_megabyte_of_empty_arrays_costs_a_bounded_multiple_of_its_size(room_server: Any) -> None:
    import contextlib
    import subprocess
    import sys

    sys.path.insert(0, str(DEVSERVER_TESTS))
    import devclient

    # The receiver measures its own peak memory in a process of its own.
    receiver = subprocess.Popen(
        [sys.executable, "-c", RECEIVER, room_server.gateway, room_server.token("wide", "listener")],
        stdout=subprocess.PIPE, text=True)
    try:
        assert receiver.stdout is not None
        ready = await within(asyncio.to_thread(receiver.stdout.readline), 30)
        assert ready == "ready\n"
        server = devclient.ServerInfo(process=room_server.process, ready=room_server.ready)
        payload = b"\xdd\x00\x0f\x42\x40" + b"\x90" * 1_000_000  # a million empty arrays
        async with contextlib.AsyncExitStack() as stack:
            peer, _ = await devclient.joined_client(server, stack, {"token": room_server.token("wide", "peer")})
            peer.call({"SendMessage": {"message": payload}})
            line = await within(asyncio.to_thread(receiver.stdout.readline), 30)
        result = json.loads(line)
        assert (result["length"], result["first"]) == (len(payload), 0xDD)
        assert result["kib"] < 16 * 1024, result
    finally:
        receiver.kill()
        receiver.wait(10)
