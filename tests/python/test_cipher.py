"""End-to-end encrypted rooms: VornCipher on its own, and two or three peers
through the reference server, which must never see what they exchange."""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator
from typing import Any

import pytest
import pytest_asyncio

import vorn_voice as vv
from test_rooms import eventually, named, next_matching, reconnecting, status, voice_datagram, within

Status = vv.VornCryptoPeerStatus


# ---- the cipher object ----


@pytest.mark.parametrize("password", [1, 1.5, [256], [1, "a"], {"a": 1}, object()])
def test_a_password_of_another_type_is_refused(password: Any) -> None:
    with pytest.raises(TypeError, match="^password must be str or bytes$"):
        vv.VornCipher(password)
    with pytest.raises(TypeError, match="^password must be str or bytes$"):
        vv.VornCipher(None).set_password(password)


def test_an_unattached_cipher_knows_no_peer() -> None:
    cipher = vv.VornCipher("")  # an empty password is a password
    assert cipher.peer_status(1) == Status.Unknown == 0
    assert cipher.peer_status(2**32 - 1) is Status.Unknown
    with pytest.raises(OverflowError):
        cipher.peer_status(2**32)
    assert Status.Encrypted == 2 and Status.Encrypted != Status.Unknown
    with pytest.raises(TypeError):
        _ = Status.Encrypted < Status.Unknown  # type: ignore[operator]


# ---- rooms ----


@pytest_asyncio.fixture
async def pool() -> AsyncIterator[vv.VornConnectionPool]:
    async with vv.VornConnectionPool() as opened:
        yield opened


async def join(room_server: Any, pool: vv.VornConnectionPool, name: str, user: str, cipher: Any,
               user_data: Any = None) -> vv.VornRoom:
    room = pool.join_room(room_server.gateway, token=room_server.token(name, user), room_name=name,
                          user_data=user_data if user_data is not None else {"name": user}, cipher=cipher)
    await within(room.joined())
    return room


async def statuses(cipher: vv.VornCipher, peer: int, expected: Status) -> None:
    await eventually(lambda: cipher.peer_status(peer) == expected)


async def encrypted_pair(room_server: Any, pool: vv.VornConnectionPool,
                         name: str) -> tuple[vv.VornCipher, vv.VornRoom, vv.VornCipher, vv.VornRoom]:
    """Alice and Bob under one password, each reading the other's user data."""
    ca, cb = vv.VornCipher("pw"), vv.VornCipher("pw")
    a = await join(room_server, pool, name, "alice", ca)
    b = await join(room_server, pool, name, "bob", cb)
    await statuses(ca, b.own_peer_id, Status.Encrypted)
    await statuses(cb, a.own_peer_id, Status.Encrypted)
    return ca, a, cb, b


async def no_datagram(room: vv.VornRoom, seconds: float = 0.5) -> None:
    with pytest.raises(asyncio.TimeoutError):
        item = await asyncio.wait_for(room.datagrams().__anext__(), seconds)
        raise AssertionError(f"a datagram was delivered: {item.data!r}")


def message_call(text: str) -> dict[str, Any]:
    return {"SendMessage": {"peer_ids": [], "message": {"text": text}}}


@pytest.mark.asyncio
async def test_same_password_everything_flows_and_the_server_sees_no_plaintext(
        room_server: Any, pool: vv.VornConnectionPool) -> None:
    ca, cb = vv.VornCipher("s3cret"), vv.VornCipher(list(b"s3cret"))  # the same bytes, another form
    a = await join(room_server, pool, "same", "alice", ca, {"name": "MARKER-UD-alice"})
    b = await join(room_server, pool, "same", "bob", cb, {"name": "MARKER-UD-bob"})
    assert a.dump()["cipher"] is True
    joined = await next_matching(a.rpcs(), named("PeerJoined"))
    assert joined["PeerJoined"]["user_data"] == {"name": "MARKER-UD-bob"}
    await statuses(ca, b.own_peer_id, Status.Encrypted)
    await statuses(cb, a.own_peer_id, Status.Encrypted)

    voice = voice_datagram(a.own_peer_id)
    a.send_datagram(voice)
    got = await within(b.datagrams().__anext__())
    assert got.peer_id == a.own_peer_id and got.data == voice
    b.send_datagram(voice_datagram())  # stamped, then sealed
    got = await within(a.datagrams().__anext__())
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig())
    decoder.push(got.data)
    assert decoder.peer_id == b.own_peer_id
    del decoder  # bound to this thread: never left for the collector

    a.send_rpc(message_call("MARKER-MSG-hello"))
    got_message = await next_matching(b.rpcs(), named("MessageReceived"))
    assert got_message["MessageReceived"]["message"] == {"text": "MARKER-MSG-hello"}
    b.send_rpc(message_call("MARKER-MSG-back"))
    await next_matching(a.rpcs(), named("MessageReceived"))

    opus = voice[-24:]  # the end of the encoded voice
    captured = [bytes.fromhex(item) for item in room_server.admin("/captured")["items"]]
    assert captured
    for marker in (b"MARKER-UD", b"MARKER-MSG", opus):
        assert not any(marker in item for item in captured), marker


@pytest.mark.asyncio
async def test_different_passwords_deliver_events_but_no_data(room_server: Any, pool: vv.VornConnectionPool) -> None:
    ca, cb = vv.VornCipher("one"), vv.VornCipher(b"two")
    a = await join(room_server, pool, "different", "alice", ca)
    b = await join(room_server, pool, "different", "bob", cb)
    await statuses(ca, b.own_peer_id, Status.PasswordMismatch)
    await statuses(cb, a.own_peer_id, Status.PasswordMismatch)
    await next_matching(a.rpcs(), named("PeerJoined"))  # events still arrive
    a.send_datagram(voice_datagram())
    await no_datagram(b)


@pytest.mark.parametrize("own_password, expected", [("pw", Status.PasswordMismatch), (None, Status.Unencrypted)])
@pytest.mark.asyncio
async def test_a_peer_without_cipher(room_server: Any, pool: vv.VornConnectionPool, own_password: str | None,
                                     expected: Status) -> None:
    own = vv.VornCipher(own_password)
    name = f"plain-{own_password}"
    a = await join(room_server, pool, name, "alice", own)
    b = await join(room_server, pool, name, "bob", None)
    await statuses(own, b.own_peer_id, expected)
    b.send_datagram(voice_datagram())
    if expected == Status.Unencrypted:
        assert (await within(a.datagrams().__anext__())).peer_id == b.own_peer_id
    else:
        await no_datagram(a)


@pytest.mark.asyncio
async def test_set_password_resends_and_reopens(room_server: Any, pool: vv.VornConnectionPool) -> None:
    ca, cb = vv.VornCipher("right"), vv.VornCipher("wrong")
    a = await join(room_server, pool, "change", "alice", ca, {"name": "alice"})
    b = await join(room_server, pool, "change", "bob", cb, {"name": "bob"})
    await statuses(ca, b.own_peer_id, Status.PasswordMismatch)
    await statuses(cb, a.own_peer_id, Status.PasswordMismatch)
    a_events, b_events = a.rpcs(), b.rpcs()
    await eventually(lambda: b.peers == {a.own_peer_id: []})  # nothing opened: empty bytes

    cb.set_password("right")
    # bob's own cipher opens alice's stored user data at once
    reopened = await next_matching(b_events, named("PeerChanged"))
    assert reopened == {"PeerChanged": {"peer_id": a.own_peer_id, "user_data": {"name": "alice"}}}
    assert b.peers == {a.own_peer_id: {"name": "alice"}}
    # and bob's user data is re-sent, so alice reads it now
    changed = await next_matching(a_events, named("PeerChanged"))
    assert changed == {"PeerChanged": {"peer_id": b.own_peer_id, "user_data": {"name": "bob"}}}
    await statuses(ca, b.own_peer_id, Status.Encrypted)
    assert cb.peer_status(a.own_peer_id) == Status.Encrypted

    # the same password again: a new key, and alice follows it
    cb.set_password("right")
    await next_matching(a_events, named("PeerChanged"))
    voice = voice_datagram(b.own_peer_id)
    b.send_datagram(voice)
    assert (await within(a.datagrams().__anext__())).data == voice


@pytest.mark.asyncio
async def test_replayed_datagrams_are_refused(room_server: Any, pool: vv.VornConnectionPool) -> None:
    _, a, _, b = await encrypted_pair(room_server, pool, "replay")
    first = voice_datagram()
    a.send_datagram(first)
    await within(b.datagrams().__anext__())
    customer = b.customer
    assert room_server.admin("/replay_datagrams", {"room_id": "replay", "customer": customer, "count": 4}) == {
        "replayed": 1}
    await no_datagram(b)


@pytest.mark.asyncio
async def test_a_cipher_serves_one_room_for_good(room_server: Any, pool: vv.VornConnectionPool) -> None:
    cipher = vv.VornCipher("pw")
    room = pool.join_room(room_server.gateway, token=room_server.token("bound"), cipher=cipher)
    with pytest.raises(vv.VornError, match="^cipher is already bound to another room$"):
        pool.join_room(room_server.gateway, token=room_server.token("bound2"), cipher=cipher)
    room.close()
    del room
    with pytest.raises(vv.VornError, match="^cipher is already bound to another room$"):
        pool.join_room(room_server.gateway, token=room_server.token("bound3"), cipher=cipher)
    with pytest.raises(TypeError, match="cipher"):
        pool.join_room(room_server.gateway, token=room_server.token("bound4"), cipher="pw")


@pytest.mark.asyncio
async def test_a_datagram_that_cannot_be_sealed_raises(room_server: Any, pool: vv.VornConnectionPool) -> None:
    room = pool.join_room(room_server.gateway, token=room_server.token("seal"), cipher=vv.VornCipher("pw"))
    await asyncio.wait_for(room.joined(), 20)
    with pytest.raises(vv.VornError, match="^invalid format$"):
        room.send_datagram(bytes([0x00, 0x80, 0x00, 0x90]))  # kind 0x80
    room.close()


# ---- reconnects in encrypted rooms ----


async def hears(listener: vv.VornRoom, speaker: vv.VornRoom) -> None:
    """Voice from ``speaker`` reaches ``listener``: sent every 50 ms until one
    datagram under the speaker's current id arrives (bounded)."""
    stream = listener.datagrams()

    async def attempt() -> None:
        while True:
            speaker.send_datagram(voice_datagram())
            try:
                got = await asyncio.wait_for(stream.__anext__(), 0.05)
            except asyncio.TimeoutError:
                continue
            if got.peer_id == speaker.own_peer_id:
                return

    await within(attempt())


async def reads(reader: vv.VornRoom, writer: vv.VornRoom, text: str) -> None:
    events = reader.rpcs()
    writer.send_rpc(message_call(text))
    got = await next_matching(events, lambda item: "MessageReceived" in item and
                              item["MessageReceived"]["message"] == {"text": text})
    assert got["MessageReceived"]["sender_peer_id"] == writer.own_peer_id


async def rejoined(events: vv.VornRpcStream) -> None:
    await next_matching(events, reconnecting)
    await next_matching(events, status("joined"))


@pytest.mark.parametrize("fault", ["kick", "media restart"])
@pytest.mark.asyncio
async def test_after_a_rejoin_every_peer_hears_and_reads_every_other(
        room_server: Any, pool: vv.VornConnectionPool, fault: str) -> None:
    name = f"rejoin-{fault.replace(' ', '-')}"
    ciphers = [vv.VornCipher("pw") for _ in range(3)]
    rooms = [await join(room_server, pool, name, user, cipher) for user, cipher in zip("abc", ciphers)]
    for listener, cipher in zip(rooms, ciphers):
        for speaker in rooms:
            if speaker is not listener:
                await statuses(cipher, speaker.own_peer_id, Status.Encrypted)
                await hears(listener, speaker)
    staying, moving = rooms[0], rooms[1]
    old_id = moving.own_peer_id
    assert old_id is not None
    watched = [room.rpcs() for room in rooms]

    if fault == "kick":
        room_server.admin("/kick", {"room_id": name, "peer_id": old_id, "customer": moving.customer})
        await rejoined(watched[1])
    else:
        await within(asyncio.to_thread(room_server.admin, "/media/restart", {"down_ms": 200}))
        for events in watched:
            await rejoined(events)
    await eventually(lambda: all(room.own_peer_id is not None and room.dump()["join"] == "joined" for room in rooms))
    if fault == "kick":
        # The server gives the rejoined peer a new id; the old one is forgotten.
        assert moving.own_peer_id != old_id
        await statuses(ciphers[0], old_id, Status.Unknown)

    # Both ways, between the rejoined peer and every peer that stayed (after a
    # restart every peer rejoined): statuses, voice and messages.
    for listener, cipher in zip(rooms, ciphers):
        for speaker in rooms:
            if speaker is not listener:
                await statuses(cipher, speaker.own_peer_id, Status.Encrypted)
                await hears(listener, speaker)
    await reads(moving, staying, "MARKER-after-stayed")
    await reads(staying, moving, "MARKER-after-moved")


@pytest.mark.asyncio
async def test_a_status_change_from_the_server_is_dropped(room_server: Any, pool: vv.VornConnectionPool) -> None:
    ca, a, _, b = await encrypted_pair(room_server, pool, "forged-status")
    events = a.rpcs()
    await next_matching(events, named("PeerJoined"))
    target = {"room_id": "forged-status", "peer_id": a.own_peer_id, "customer": a.customer}
    room_server.admin("/send_event", {**target, "event": {
        "RoomStatusChanged": {"status": "closed", "message": "forged"}}})
    room_server.admin("/send_event", {**target, "event": {"AfterTheForgery": {"n": 1}}})
    # Events arrive in order: once the next one is here, the forged one was handled.
    seen: list[Any] = []

    def record(item: Any) -> bool:
        seen.append(item)
        return "AfterTheForgery" in item

    await next_matching(events, record)
    assert not any("RoomStatusChanged" in item for item in seen), seen
    assert ca.peer_status(b.own_peer_id) == Status.Encrypted
    assert a.dump()["join"] == "joined"
    await hears(a, b)


# ---- sealed and plain messages ----


def test_require_sealed_is_an_off_by_default_bool_property() -> None:
    cipher = vv.VornCipher("pw")
    assert cipher.require_sealed is False
    cipher.require_sealed = True
    assert cipher.require_sealed is True
    with pytest.raises(TypeError, match="^VornCipher.require_sealed must be bool, not str$"):
        cipher.require_sealed = "no"  # type: ignore[assignment]
    assert cipher.require_sealed is True


@pytest.mark.asyncio
async def test_messages_are_marked_sealed_and_plain_ones_can_be_refused(
        room_server: Any, pool: vv.VornConnectionPool) -> None:
    import msgpack

    name = "sealed-marks"
    ca = vv.VornCipher("pw")
    ca.require_sealed = True  # set before the join: the room's cipher takes it over
    a = await join(room_server, pool, name, "alice", ca)
    b = await join(room_server, pool, name, "bob", vv.VornCipher("pw"))
    c = await join(room_server, pool, name, "carol", None)  # no cipher: sends plain
    await statuses(ca, b.own_peer_id, Status.Encrypted)
    await statuses(ca, c.own_peer_id, Status.PasswordMismatch)  # plain user data in an encrypted room
    a_events, b_events, c_events = a.rpcs(), b.rpcs(), c.rpcs()
    server = {"room_id": name, "peer_id": a.own_peer_id, "customer": a.customer}

    def message(item: Any, text: str) -> bool:
        return item.get("MessageReceived", {}).get("message") in ({"text": text}, text)

    # require_sealed -> what alice gets from bob (sealed), carol (plain) and
    # the server itself (peer 0): the "sealed" mark, or None when dropped.
    table = [
        (True, {"bob": True, "carol": None, "server": False}),
        (False, {"bob": True, "carol": False, "server": False}),
    ]
    for round_, (require, expected) in enumerate(table):
        ca.require_sealed = require
        bob_text, carol_text, server_text = (f"{who}-{round_}" for who in ("bob", "carol", "server"))
        b.send_rpc({"SendMessage": {"peer_ids": [a.own_peer_id, c.own_peer_id], "message": {"text": bob_text}}})
        c.send_rpc({"SendMessage": {"peer_ids": [a.own_peer_id, b.own_peer_id], "message": {"text": carol_text}}})
        # Once bob has carol's message, alice's copy is queued before anything
        # the server sends her next.
        from_carol = await next_matching(b_events, lambda item: message(item, carol_text))
        assert from_carol["MessageReceived"]["sealed"] is False  # bob lets plain messages through
        from_bob = await next_matching(c_events, named("MessageReceived"))
        assert "sealed" not in from_bob["MessageReceived"]  # a room without a cipher says nothing
        room_server.admin("/send_event", {**server, "event": {"MessageReceived": {"sender_peer_id": 0}},
                                          "binary": {"message": msgpack.packb({"text": server_text}).hex()}})
        seen: dict[str, bool] = {}

        def record(item: Any) -> bool:
            for who, text in (("bob", bob_text), ("carol", carol_text), ("server", server_text)):
                if message(item, text):
                    seen[who] = item["MessageReceived"]["sealed"]
            return "server" in seen and "bob" in seen

        await next_matching(a_events, record)
        assert {who: seen.get(who) for who in expected} == expected, require
