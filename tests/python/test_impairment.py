"""Rooms under network and server faults: peers reach the reference server
through a relay that loses, delays, reorders, duplicates or blacks out their
packets, and the server restarts, kicks and misbehaves. Each case checks what a
user of a voice room relies on. The figures (join time, quality per loss rate,
recovery times) are printed by bench/python_impairment.py."""

from __future__ import annotations

import asyncio
import threading
import time
from collections.abc import AsyncIterator, Iterator
from pathlib import Path
from typing import Any

import pytest
import pytest_asyncio

import vorn_voice as vv
from impairment_support import (
    ImpairRelay,
    Peer,
    RoomServer,
    converse,
    event_is,
    impaired_server,
    join,
    sees,
    status_is,
)

pytestmark = [pytest.mark.impairment, pytest.mark.asyncio]

# The client's QUIC idle timeout; a longer blackout ends the session.
IDLE_TIMEOUT = 30.0
POOL_THREAD = "vorn-conn-pool"  # the name the pool gives its thread


@pytest.fixture(scope="module")
def impaired() -> Iterator[tuple[RoomServer, ImpairRelay]]:
    with impaired_server() as pair:
        yield pair


@pytest.fixture
def server(impaired: tuple[RoomServer, ImpairRelay]) -> Iterator[RoomServer]:
    server, relay = impaired
    yield server
    relay.reset()
    server.admin("/reset", {})


@pytest.fixture
def relay(impaired: tuple[RoomServer, ImpairRelay]) -> ImpairRelay:
    return impaired[1]


@pytest_asyncio.fixture
async def pool() -> AsyncIterator[vv.VornConnectionPool]:
    async with vv.VornConnectionPool() as opened:
        yield opened


def pool_threads() -> int:
    count = 0
    for comm in Path("/proc/self/task").glob("*/comm"):
        try:
            count += comm.read_text().strip() == POOL_THREAD
        except OSError:
            pass  # the thread ended while we looked
    return count


async def shut_down_within(pool: vv.VornConnectionPool, seconds: float = 10.0) -> float:
    """Shut the pool down from a helper thread; fail if it hangs."""
    started = time.monotonic()
    done = threading.Event()
    worker = threading.Thread(target=lambda: (pool.shutdown(), done.set()), daemon=True)
    worker.start()
    for _ in range(int(seconds / 0.02)):
        if done.is_set():
            break
        await asyncio.sleep(0.02)
    assert done.is_set(), "shutdown hung"
    return time.monotonic() - started


async def next_datagram_after(peer: Peer, after: float, timeout: float) -> float:
    """The arrival time of the first datagram received after `after`."""
    async with asyncio.timeout(timeout):
        async for _ in peer.room.datagrams():
            now = time.monotonic()
            if now > after:
                return now
    raise AssertionError("the datagram stream ended")


async def talk(peer: Peer, stop: asyncio.Event) -> int:
    """Send a voice datagram every 20 ms until `stop`; returns how many."""
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig.voice_mono(48000))
    sent = 0
    while not stop.is_set():
        encoder.push([0.1] * 960)
        while (popped := encoder.pop()) is not None:
            try:
                peer.room.send_datagram(popped[0])
                sent += 1
            except vv.VornError:
                pass  # not joined (reconnecting): voice from now on is not kept back
        await asyncio.sleep(0.02)
    return sent


def rooms_peer(server: RoomServer, room: str, peer_id: int) -> dict[str, Any]:
    for entry in server.admin("/rooms")["rooms"]:
        if entry["room_id"] == room:
            for peer in entry["peers"]:
                if peer["peer_id"] == peer_id:
                    return dict(peer)
    raise AssertionError(f"peer {peer_id} is not in room {room}")


# ---- joining and voice under loss ----


async def test_join_completes_with_burst_loss_on_the_handshake(
    server: RoomServer, relay: ImpairRelay, pool: vv.VornConnectionPool
) -> None:
    relay.configure(loss=0.3, burst=3)
    started = time.monotonic()
    peer = await join(pool, server, "burst-join", "alice", timeout=30)
    assert peer.own_id > 0
    assert relay.stats()["up"]["lost"] + relay.stats()["down"]["lost"] > 0
    print(f"join with 30 % loss in bursts of 3: {(time.monotonic() - started) * 1000:.0f} ms")


@pytest.mark.parametrize("loss", [0.05, 0.15])
async def test_voice_under_random_loss(
    server: RoomServer, relay: ImpairRelay, pool: vv.VornConnectionPool, loss: float
) -> None:
    room = f"voice-{loss}"
    listener = await join(pool, server, room, "listener")
    speaker = await join(pool, server, room, "speaker", direct=True)
    relay.configure("down", loss=loss)
    heard = await converse(speaker, listener, seconds=3.0)

    assert heard.missing > 0 and heard.duplicates == 0
    # While the input is voiced, no gap longer than 20 ms: losses are filled.
    assert heard.longest_quiet_ms <= 20.0, heard.longest_quiet_ms
    # Every missing packet became a lost slot, filled by FEC or concealment
    # (or a slot the buffer skipped to shrink its delay), never silence.
    jitter = heard.jitter
    assert jitter["audio_silence"] <= 5, jitter  # only before the first packet
    skipped = jitter["audio_voice_accelerated"] + jitter["audio_silence_accelerated"]
    assert heard.missing <= jitter["audio_lost"] + skipped + 1, (heard.missing, jitter)
    assert 0 < jitter["audio_lost_fec"] <= jitter["audio_lost"]
    print(
        f"loss {loss:.0%}: missing={heard.missing} concealed={jitter['audio_lost'] - jitter['audio_lost_fec']} "
        f"fec={jitter['audio_lost_fec']} snr={heard.snr_db:.1f} dB mouth_to_ear={heard.mouth_to_ear_ms:.0f} ms"
    )


# ---- blackouts ----


@pytest.mark.parametrize("dark", ["listener", "both"])
async def test_short_blackout_keeps_the_session(
    server: RoomServer, relay: ImpairRelay, pool: vv.VornConnectionPool, dark: str
) -> None:
    room = f"blackout-5-{dark}"
    listener = await join(pool, server, room, "listener")
    speaker = await join(pool, server, room, "speaker", direct=dark == "listener")
    stop = asyncio.Event()
    talking = asyncio.ensure_future(talk(speaker, stop))
    try:
        await next_datagram_after(listener, 0.0, 5)
        began = time.monotonic()
        relay.blackout(5.0)
        await asyncio.sleep(5.0)
        returned = time.monotonic()
        resumed = await next_datagram_after(listener, returned, 5)
    finally:
        stop.set()
        await talking
    for peer in (listener, speaker):
        assert peer.statuses(since=began) == []  # no reconnect: the session survived
        assert peer.room.own_peer_id == peer.own_id
    # Through the outage the server probes the listener, and the speaker sends
    # a datagram, every 250 ms rather than at their backed-off loss-probe
    # timers, so voice flows again within about that of the link's return.
    assert resumed - returned < 1.0
    print(f"voice back {(resumed - returned) * 1000:.0f} ms after a 5 s blackout ({dark} dark)")


async def test_long_blackout_rejoins_with_the_stored_hello(
    server: RoomServer, relay: ImpairRelay, pool: vv.VornConnectionPool
) -> None:
    # The join token expires (beyond the server's 60 s of clock tolerance)
    # during the blackout: only the reconnect token can rejoin.
    alice = await join(
        pool, server, "blackout-40", "alice", expires_in=-45,
        user_data={"name": "alice"}, channel_masks={0: 0b101},
    )
    bob = await join(pool, server, "blackout-40", "bob", direct=True)
    old_id = alice.own_id
    began = time.monotonic()
    relay.blackout(40.0)

    _, lost = await alice.next(status_is("joining"), timeout=IDLE_TIMEOUT + 10)
    assert lost["RoomStatusChanged"]["message"] == "connection lost"
    await asyncio.sleep(max(0.0, began + 40.0 - time.monotonic()))
    returned = time.monotonic()
    rejoined_at, _ = await alice.next(status_is("joined"), timeout=15)
    _, joined = await alice.next(event_is("Joined"))
    new_id = joined["Joined"]["own_peer_id"]
    assert new_id != old_id and alice.room.own_peer_id == new_id
    assert (await asyncio.wait_for(alice.room.joined(), 5))[0] == new_id
    # Every attempt that failed while the link was down said so.
    between = alice.statuses(since=began)
    assert between[0] == ("joining", "connection lost") and between[-1] == ("joined", "")
    assert all(s == "joining" for s, _ in between[1:-1])

    _, seen = await bob.next(event_is("PeerJoined", peer_id=new_id))
    assert seen["PeerJoined"]["user_data"] == {"name": "alice"}
    assert rooms_peer(server, "blackout-40", new_id)["masks"] == [[0, 0b101]]
    # Bob said nothing for longer than the idle timeout, on a working path:
    # his session stayed.
    assert bob.statuses(since=began) == []
    recovery = rejoined_at - returned
    assert recovery < 3.0 + 2.0, recovery  # 3 s asked for, with room for a loaded machine
    print(f"rejoined {recovery * 1000:.0f} ms after a 40 s blackout")


# ---- the server ends the session ----


@pytest.mark.parametrize("fault", ["restart", "kick"])
async def test_server_restart_and_kick_rejoin_with_the_stored_hello(
    server: RoomServer, pool: vv.VornConnectionPool, fault: str
) -> None:
    room = f"ended-{fault}"
    alice = await join(pool, server, room, "alice", user_data={"name": "alice"}, channel_masks={0: 0b11})
    bob = await join(pool, server, room, "bob", direct=True)
    alice.room.set_channel_masks({0: 0b110})  # kept for reconnects
    await asyncio.sleep(0.2)
    began = time.monotonic()
    if fault == "restart":
        await asyncio.to_thread(server.admin, "/media/restart", {})
    else:
        await asyncio.to_thread(
            server.admin, "/kick", {"room_id": room, "peer_id": alice.own_id, "reason": "kicked by the test"}
        )
    _, lost = await alice.next(status_is("joining"))
    # The server's close reason does not travel: the session ends as lost.
    assert lost["RoomStatusChanged"]["message"] == "connection lost"
    rejoined_at, _ = await alice.next(status_is("joined"))
    _, joined = await alice.next(event_is("Joined"))
    new_id = joined["Joined"]["own_peer_id"]
    if fault == "kick":
        assert new_id != alice.own_id  # the room went on; a restarted server may hand out ids anew
    _, seen = await bob.next(event_is("PeerJoined", peer_id=new_id))
    assert seen["PeerJoined"]["user_data"] == {"name": "alice"}
    assert rooms_peer(server, room, new_id)["masks"] == [[0, 0b110]]
    assert rejoined_at - began < 3.0 + 2.0
    print(f"{fault}: rejoined in {(rejoined_at - began) * 1000:.0f} ms")


# ---- what is promised to arrive ----


async def test_messages_and_socket_data_arrive_exactly_once(
    server: RoomServer, relay: ImpairRelay, pool: vv.VornConnectionPool
) -> None:
    alice = await join(pool, server, "once", "alice")
    bob = await join(pool, server, "once", "bob")
    relay.configure(loss=0.1, burst=2, jitter_ms=10.0, reorder=0.1, duplicate=0.2)
    await sees(alice, bob.own_id)
    reliable = alice.room.create_socket(bob.own_id)
    unreliable = alice.room.create_socket(bob.own_id, vv.VornSocketType.Unreliable)
    count = 60
    for i in range(count):
        alice.room.send_rpc({"SendMessage": {"peer_ids": [bob.own_id], "message": {"seq": i}}})
        reliable.send(b"r%d" % i)
        unreliable.send(b"u%d" % i)
        await asyncio.sleep(0.01)

    messages = [(await bob.next(event_is("MessageReceived")))[1] for _ in range(count)]
    assert [m["MessageReceived"]["message"] for m in messages] == [{"seq": i} for i in range(count)]
    incoming = bob.room.sockets()
    reliable_data: list[bytes] = []
    unreliable_data: list[bytes] = []
    async with asyncio.timeout(20):
        while len(reliable_data) < count:
            message = await anext(incoming)
            (reliable_data if message.data.startswith(b"r") else unreliable_data).append(message.data)
    assert reliable_data == [b"r%d" % i for i in range(count)]
    # Unreliable data may be lost, never duplicated.
    await asyncio.sleep(0.5)
    while True:
        try:
            unreliable_data.append((await asyncio.wait_for(anext(incoming), 0.2)).data)
        except TimeoutError:
            break
    assert len(set(unreliable_data)) == len(unreliable_data)
    assert set(unreliable_data) <= {b"u%d" % i for i in range(count)}
    # Nothing more arrives later.
    await asyncio.sleep(0.5)
    assert sum("MessageReceived" in item for _, item in bob.events) == count
    assert relay.stats()["up"]["duplicated"] > 0 and relay.stats()["up"]["lost"] > 0


async def test_sends_during_a_reconnect_wait_or_fail(
    server: RoomServer, relay: ImpairRelay, pool: vv.VornConnectionPool
) -> None:
    alice = await join(pool, server, "during", "alice")
    bob = await join(pool, server, "during", "bob", direct=True)
    await sees(alice, bob.own_id)
    old_socket = alice.room.create_socket(bob.own_id)
    alice.room.send_rpc({"SendMessage": {"peer_ids": [bob.own_id], "message": "before"}})
    old_socket.send(b"before")
    await bob.next(event_is("MessageReceived", message="before"))

    await asyncio.to_thread(server.admin, "/kick", {"room_id": "during", "peer_id": alice.own_id})
    await alice.next(status_is("joining"))
    relay.blackout(2.0)  # keep the reconnect going for a while
    alice.room.send_rpc({"SendMessage": {"peer_ids": [bob.own_id], "message": "during"}})  # waits
    with pytest.raises(vv.VornError, match="^room is not joined; "):
        alice.room.send_datagram(bytes.fromhex("00" "01" "00" "90" "83" "01ce00000001" "02ce00000001" "04c403010203"))
    with pytest.raises(vv.VornError, match="^socket closed$"):
        old_socket.send(b"during")
    with pytest.raises(vv.VornError, match="^failed to create socket; the room is not connected$"):
        alice.room.create_socket(bob.own_id)
    await alice.next(status_is("joined"), timeout=15)
    _, joined = await alice.next(event_is("Joined"))
    alice.room.send_rpc({"SendMessage": {"peer_ids": [bob.own_id], "message": "after"}})
    with pytest.raises(vv.VornError, match="^socket closed$"):
        old_socket.send(b"after")
    await sees(alice, bob.own_id)
    new_socket = alice.room.create_socket(bob.own_id)
    new_socket.send(b"after")

    _, during = await bob.next(event_is("MessageReceived"))
    _, after = await bob.next(event_is("MessageReceived"))
    # "during" waited for the join and went first; "before" is not repeated
    assert [during["MessageReceived"]["message"], after["MessageReceived"]["message"]] == ["during", "after"]
    incoming = bob.room.sockets()
    assert (await asyncio.wait_for(anext(incoming), 10)).data == b"before"
    assert (await asyncio.wait_for(anext(incoming), 10)).data == b"after"
    await asyncio.sleep(0.3)
    texts = [item["MessageReceived"]["message"] for _, item in bob.events if "MessageReceived" in item]
    assert texts == ["before", "during", "after"]
    assert joined["Joined"]["own_peer_id"] != alice.own_id


# ---- the pool shuts down in the middle of each fault ----


@pytest.mark.parametrize(
    "phase",
    ["burst-loss join", "voice under loss", "blackout", "restart", "kick", "messages and sockets", "hanging gateway"],
)
async def test_pool_shuts_down_cleanly_mid_fault(server: RoomServer, relay: ImpairRelay, phase: str) -> None:
    before = pool_threads()
    pool = vv.VornConnectionPool()
    try:
        assert pool_threads() == before + 1
        room = f"shutdown-{phase}"
        if phase == "burst-loss join":
            relay.configure(loss=0.3, burst=3)
            alice = await join(pool, server, room, "alice", wait=False)
            await asyncio.sleep(0.05)
        elif phase == "hanging gateway":
            await asyncio.to_thread(server.admin, "/gateway/reply", {"kind": "silent"})
            alice = Peer(pool.join_room(server.gateway, token=server.token(room, via_gateway=True)))
            await asyncio.sleep(0.5)
        else:
            alice = await join(pool, server, room, "alice")
            bob = await join(pool, server, room, "bob", direct=True)
            if phase == "voice under loss":
                relay.configure("down", loss=0.15)
                stop = asyncio.Event()
                talking = asyncio.ensure_future(talk(bob, stop))
                await asyncio.sleep(0.5)
            elif phase == "blackout":
                relay.blackout(40.0)
                await asyncio.sleep(1.0)
            elif phase == "messages and sockets":
                relay.configure(loss=0.1, duplicate=0.2)
                await sees(alice, bob.own_id)
                socket = alice.room.create_socket(bob.own_id)
                for i in range(20):
                    alice.room.send_rpc({"SendMessage": {"message": i}})
                    socket.send(b"x" * 1000)
            elif phase == "restart":
                restarting = asyncio.ensure_future(
                    asyncio.to_thread(server.admin, "/media/restart", {"down_ms": 1500})
                )
                await alice.next(status_is("joining"))
            else:
                await asyncio.to_thread(server.admin, "/kick", {"room_id": room, "peer_id": alice.own_id})
                await alice.next(status_is("joining"))
        took = await shut_down_within(pool)
        assert pool_threads() == before
        # The rooms outlive the pool; using them does nothing.
        alice.room.send_rpc({"Ping": {"id": 1}})
        with pytest.raises(vv.VornError, match="^room has been closed$"):
            alice.room.send_datagram(b"\x00\x00")
        alice.room.close()
        if phase == "messages and sockets":
            try:
                socket.send(b"after")
            except vv.VornError as error:
                assert str(error) == "socket closed"
        if phase == "voice under loss":
            await asyncio.sleep(0.1)  # a few sends after the shutdown
            stop.set()
            await talking
        if phase == "restart":
            await restarting
        print(f"{phase}: shutdown took {took * 1000:.0f} ms")
    finally:
        pool.shutdown()
        relay.blackout(0)


# ---- bad input ----


async def test_garbage_after_the_hello_ends_the_session_not_the_room(
    server: RoomServer, pool: vv.VornConnectionPool
) -> None:
    alice = await join(pool, server, "garbage", "alice")
    reply = await asyncio.to_thread(
        server.admin, "/misbehave", {"action": "room_garbage", "room_id": "garbage", "peer_id": alice.own_id}
    )
    assert reply["applied"] == "now"
    _, lost = await alice.next(status_is("joining"))
    message = lost["RoomStatusChanged"]["message"]
    assert message not in ("", "connection lost"), message  # the decoder's reason
    print(f"garbage on the room stream: joining, {message!r}")
    await alice.next(status_is("joined"))
    assert (await asyncio.wait_for(alice.room.joined(), 10))[0] > 0


async def test_a_hanging_gateway_leaves_the_room_joining_until_closed(
    server: RoomServer, pool: vv.VornConnectionPool
) -> None:
    await asyncio.to_thread(server.admin, "/gateway/reply", {"kind": "silent"})
    room = pool.join_room(server.gateway, token=server.token("hanging", via_gateway=True))
    peer = Peer(room)
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(asyncio.shield(room.joined()), 2.0)
    assert peer.statuses() == [("joining", "initial connect")]
    room.close()
    await peer.next(status_is("closed", "room closed by user request"), timeout=5)
    with pytest.raises(vv.VornError, match="room closed by user request"):
        await asyncio.wait_for(room.joined(), 5)


async def test_a_relay_that_duplicates_every_packet(
    server: RoomServer, relay: ImpairRelay, pool: vv.VornConnectionPool
) -> None:
    relay.configure(duplicate=1.0)
    listener = await join(pool, server, "twice", "listener")
    speaker = await join(pool, server, "twice", "speaker")
    heard = await converse(speaker, listener, seconds=1.0)
    # Each datagram is delivered once (a loaded machine may still lose a few).
    assert heard.duplicates == 0 and heard.jitter["packets_repeated"] == 0
    assert heard.missing <= len(heard.sent) // 10
    speaker.room.send_rpc({"SendMessage": {"message": "once"}})
    await listener.next(event_is("MessageReceived", message="once"))
    await asyncio.sleep(0.3)
    assert sum("MessageReceived" in item for _, item in listener.events) == 1
    assert listener.statuses()[-1] == ("joined", "")
    assert relay.stats()["down"]["duplicated"] > 0
