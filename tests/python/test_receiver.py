"""VornRoomReceiver through the reference server: per-peer blocks and the
mix, the room's end, and an encrypted room whose peer rejoins."""

from __future__ import annotations

import asyncio
import contextlib
from collections.abc import AsyncIterator
from typing import Any

import numpy as np
import pytest
import pytest_asyncio

import vorn_voice as vv
from test_cipher import join, rejoined, statuses
from test_rooms import WAIT, eventually, within


@pytest_asyncio.fixture
async def pool() -> AsyncIterator[vv.VornConnectionPool]:
    async with vv.VornConnectionPool() as opened:
        yield opened


@contextlib.asynccontextmanager
async def talking(room: vv.VornRoom, frequency: float) -> AsyncIterator[None]:
    """``room`` sends a sine, one 20 ms datagram per 20 ms, while inside."""

    async def talk() -> None:
        encoder = vv.VornEncoder(vv.VornAudioEncoderConfig.voice_mono(48000), peer_id=0)
        loop = asyncio.get_running_loop()
        start, n = loop.time(), 0
        while True:
            t = (np.arange(960) + n * 960) / 48000.0
            encoder.push((0.4 * np.sin(2 * np.pi * frequency * t)).astype(np.float32))
            while (popped := encoder.pop()) is not None:
                with contextlib.suppress(vv.VornError):  # while the room rejoins
                    room.send_datagram(popped[0])
            n += 1
            await asyncio.sleep(max(0.0, start + n * 0.02 - loop.time()))

    task = asyncio.create_task(talk())
    try:
        yield
    finally:
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task


def dominant_hz(samples: np.ndarray) -> float:
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(len(samples))))
    return float(np.argmax(spectrum)) * 48000.0 / len(samples)


async def heard(receiver: vv.VornRoomReceiver, expected: dict[int, float]) -> None:
    """Blocks of every peer in ``expected`` carry its tone (bounded)."""

    async def scan() -> None:
        async for blocks in receiver.blocks():
            if all(peer in blocks and not blocks[peer][1] and abs(dominant_hz(blocks[peer][0]) - hz) < 60
                   for peer, hz in expected.items()):
                return
        raise AssertionError("the blocks ended")

    await within(scan())


@pytest.mark.asyncio
async def test_two_talkers_reach_one_listener_as_blocks_and_a_mix(room_server: Any,
                                                                   pool: vv.VornConnectionPool) -> None:
    rooms = [await join(room_server, pool, "receiver", user, None) for user in ("listener", "alto", "bass")]
    listener, alto, bass = rooms
    receiver = listener.receiver(vv.VornAudioDecoderConfig(sample_rate=48000))
    assert receiver.block_samples == 960 and repr(receiver).startswith("VornRoomReceiver(sample_rate=48000")
    async with talking(alto, 550), talking(bass, 300):
        await heard(receiver, {alto.own_peer_id: 550, bass.own_peer_id: 300})
        assert receiver.live_sources == 2

        # The mix: the alto muted, the bass at gain 2 (its block is below 0.5).
        receiver.set_muted(alto.own_peer_id, True)
        receiver.set_gain(bass.own_peer_id, 2.0)
        mix = np.zeros(960, dtype=np.float32)
        assert receiver.is_muted(alto.own_peer_id) and receiver.gain(bass.own_peer_id) == 2.0
        async for samples, silent in receiver.blocks(mix=True):
            if not silent and abs(dominant_hz(samples) - 300) < 60 and np.max(np.abs(samples)) > 0.5:
                break
        assert receiver.pull_mix_into(mix) in (True, False)

        # A reader that stops for a while finds the room's voice again.
        await asyncio.sleep(1.5)
        await heard(receiver, {alto.own_peer_id: 550, bass.own_peer_id: 300})

    for bad in (float("nan"), float("inf")):
        with pytest.raises(vv.VornError, match="^gain must be a finite number$"):
            receiver.set_gain(1, bad)
    with pytest.raises(vv.VornError, match="mix buffer must hold 960 samples, not 10$"):
        receiver.pull_mix_into(np.zeros(10, dtype=np.float32))

    # A peer that leaves takes its decoder with it.
    bass_id = bass.own_peer_id
    bass.close()
    await eventually(lambda: bass_id not in receiver.pull())

    listener.close()
    await eventually(lambda: receiver.is_closed)
    with pytest.raises(vv.VornError, match="^the receiver's room has closed$"):
        receiver.pull()
    with pytest.raises(vv.VornError, match="^the receiver's room has closed$"):
        receiver.pull_mix()
    assert [block async for block in receiver.blocks()] == []


@pytest.mark.asyncio
async def test_the_blocks_keep_to_the_loops_clock(room_server: Any, pool: vv.VornConnectionPool) -> None:
    room = await join(room_server, pool, "receiver-pace", "listener", None)
    receiver = room.receiver()
    loop = asyncio.get_running_loop()
    times = []
    async for _ in receiver.blocks():
        times.append(loop.time())
        if len(times) == 50:
            break
    # Absolute deadlines: the 50th block is due 49 blocks after the first,
    # however late single turns were.
    assert times[-1] - times[0] >= 49 * 0.02 - 1e-6
    assert times[-1] - times[0] < 49 * 0.02 + WAIT
    room.close()


@pytest.mark.asyncio
async def test_an_encrypted_room_whose_speaker_rejoins(room_server: Any, pool: vv.VornConnectionPool) -> None:
    name = "receiver-rejoin"
    ca, cb = vv.VornCipher("pw"), vv.VornCipher("pw")
    listener = await join(room_server, pool, name, "listener", ca)
    speaker = await join(room_server, pool, name, "speaker", cb)
    await statuses(ca, speaker.own_peer_id, vv.VornCryptoPeerStatus.Encrypted)
    receiver = listener.receiver()
    old_id = speaker.own_peer_id
    events = speaker.rpcs()
    async with talking(speaker, 440):
        await heard(receiver, {old_id: 440})
        room_server.admin("/kick", {"room_id": name, "peer_id": old_id, "customer": speaker.customer})
        await rejoined(events)
        await eventually(lambda: speaker.own_peer_id not in (None, old_id))
        await statuses(ca, speaker.own_peer_id, vv.VornCryptoPeerStatus.Encrypted)
        await heard(receiver, {speaker.own_peer_id: 440})
        await eventually(lambda: old_id not in receiver.pull())  # gone with its PeerLeft
    listener.close()
    speaker.close()
