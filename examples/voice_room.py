"""A real voice room: two peers on the reference room server, one speaks, one listens.

Starts the reference room server (vorn_devserver, installed by
scripts/setup.sh) on free loopback ports, joins two peers through its gateway,
and sends speech from the speaker through encoder -> room -> server -> room ->
decoder on the listener, in real time: the speaker captures at 48 kHz and
pushes one 20 ms block every 20 ms; the listener plays out 20 ms every 20 ms
from the moment the first voice datagram arrived, as a sound card started on
the first packet would. A short tone marker before the speech gives the
mouth-to-ear delay: from the moment its first sample was captured (the end of
its block minus its place in the block) to the moment the listener played it
(the pop that returned it plus its place in that block). Writes what the
listener heard and prints one line: join time, packets sent and received,
loss, concealed and FEC-recovered packets, delay, and how close what was
heard is to the input: the waveform SNR and, with the pesq package, the
wide-band PESQ score (docs/examples.rst explains every figure).

    python3 examples/voice_room.py [--input speech.wav] [--output heard.wav] [--text "..."]

Without --input the speech comes from espeak-ng (or, without espeak-ng, a
voice-like signal); input at another rate is resampled to 48 kHz first, as a
capture device would deliver it.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import numpy as np

import vorn_voice as vv
from loopback import quality_fields, read_wav, resample, voice_like, write_wav

BLOCK_SECONDS = 0.02
RATE = 48000
# The listener's first pop follows the first arrival by this much; the jitter
# buffer then holds every packet one more pop, which absorbs later ones.
PLAYOUT_MARGIN_SECONDS = 0.005
LEAD_SECONDS = 0.2  # silence before the marker
MARKER_SECONDS = 0.01  # a 1 kHz tone burst
GAP_SECONDS = 0.3  # silence between the marker and the speech
TAIL_SECONDS = 0.5  # silence after the input, so the listener hears it all


@contextmanager
def room_server(access_key: str) -> Iterator[dict[str, Any]]:
    """The reference server on free loopback ports; yields its ready line."""
    env = dict(os.environ, VORN_DEVSERVER_ACCESS_KEY=access_key)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (os.path.join(here, "..", "devserver"), env.get("PYTHONPATH")) if p
    )
    process = subprocess.Popen(
        [sys.executable, "-m", "vorn_devserver", "--port", "0", "--log-level", "WARNING"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env,
    )
    try:
        line: list[str] = []
        reader = threading.Thread(target=lambda: line.append(process.stdout.readline() if process.stdout else ""))
        reader.start()
        reader.join(30)
        if not line or not line[0]:
            raise SystemExit("the room server did not start (is vorn_devserver installed?)")
        yield dict(json.loads(line[0]))
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def speech(text: str) -> tuple[np.ndarray, int, int]:
    """Speech from espeak-ng, or a voice-like signal without it."""
    if shutil.which("espeak-ng") is None:
        return voice_like(4.0, 48000), 48000, 1
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "speech.wav")
        subprocess.run(["espeak-ng", "-w", path, text], check=True, timeout=60)
        return read_wav(path)


def token(signer: vv.VornTokenGenerator, user: str, room: str) -> str:
    now = int(time.time())
    claims = {"uid": user, "rid": room, "aud": "gateway", "nbf": now - 5, "exp": now + 3600}
    return signer.sign(json.dumps(claims))


def with_marker(speech_samples: np.ndarray, channels: int) -> tuple[np.ndarray, np.ndarray, int]:
    """The signal to speak: silence, the marker, silence, the speech, silence.
    Returns it, the marker (mono) and the frame where the marker starts."""
    t = np.arange(int(RATE * MARKER_SECONDS)) / RATE
    marker = (0.5 * np.sin(2 * np.pi * 1000 * t) * np.hanning(len(t))).astype(np.float32)

    def silence(seconds: float) -> np.ndarray:
        return np.zeros(int(RATE * seconds) * channels, dtype=np.float32)

    source = np.concatenate([
        silence(LEAD_SECONDS), np.repeat(marker, channels), silence(GAP_SECONDS), speech_samples,
        silence(TAIL_SECONDS),
    ])
    return source, marker, int(RATE * LEAD_SECONDS)


def find_marker(heard: np.ndarray, channels: int, marker: np.ndarray) -> int:
    """The frame of ``heard`` where the marker starts (best correlation
    before the speech can have arrived)."""
    mono = heard.reshape(-1, channels).mean(axis=1)[:int(RATE * (LEAD_SECONDS + MARKER_SECONDS + GAP_SECONDS))]
    scores = np.correlate(mono, marker, mode="valid")
    return int(np.argmax(scores))


async def converse(gateway: str, signer: vv.VornTokenGenerator, source: np.ndarray,
                   channels: int) -> dict[str, Any]:
    async with vv.VornConnectionPool() as pool:
        started = time.perf_counter()
        listener = pool.join_room(gateway, token=token(signer, "listener", "voice"))
        await asyncio.wait_for(listener.joined(), 10)
        join_ms = (time.perf_counter() - started) * 1000
        speaker = pool.join_room(gateway, token=token(signer, "speaker", "voice"))
        await asyncio.wait_for(speaker.joined(), 10)

        stereo = channels == 2
        encoder = vv.VornEncoder(vv.VornAudioEncoderConfig(sample_rate=RATE, stereo=stereo))
        decoder = vv.VornDecoder(vv.VornAudioDecoderConfig(sample_rate=RATE, stereo=stereo))
        chunk = int(RATE * BLOCK_SECONDS) * channels
        blocks = (len(source) + chunk - 1) // chunk
        counts = {"sent": 0, "received": 0}
        heard: list[np.ndarray] = []
        pushed_at: list[float] = []  # when each block was complete and pushed
        popped_at: list[float] = []  # when each played block was popped
        first_arrival = asyncio.get_running_loop().create_future()
        loop = asyncio.get_running_loop()
        start = loop.time() + 0.1

        async def speak() -> None:
            for i in range(blocks):
                await asyncio.sleep(max(0.0, start + i * BLOCK_SECONDS - loop.time()))
                pushed_at.append(loop.time())
                encoder.push(source[i * chunk:(i + 1) * chunk])
                while (popped := encoder.pop()) is not None:
                    speaker.send_datagram(popped[0])
                    counts["sent"] += 1

        async def receive() -> None:
            async for datagram in listener.datagrams():
                decoder.push(datagram.data)
                counts["received"] += 1
                if not first_arrival.done():
                    first_arrival.set_result(loop.time())

        async def play() -> None:
            first = await asyncio.wait_for(first_arrival, 10) + PLAYOUT_MARGIN_SECONDS
            for i in range(blocks):
                await asyncio.sleep(max(0.0, first + i * BLOCK_SECONDS - loop.time()))
                out, _ = decoder.pop(chunk)
                popped_at.append(loop.time())
                heard.append(np.asarray(out, dtype=np.float32))

        receiving = asyncio.ensure_future(receive())
        await asyncio.gather(speak(), play())
        receiving.cancel()
        jitter = decoder.dump()["decoder"]["jitter_buffer"]
        return {"join_ms": join_ms, "heard": np.concatenate(heard), "jitter": jitter, "pushed_at": pushed_at,
                "popped_at": popped_at, "chunk": chunk, **counts}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--input", help="16-bit PCM WAV file to speak (default: generated speech)")
    parser.add_argument("--output", default="heard.wav", help="where to write what the listener heard")
    parser.add_argument("--text", default="The quick brown fox jumps over the lazy dog. One, two, three, four.",
                        help="what espeak-ng says when no --input is given")
    args = parser.parse_args(argv)
    samples, rate, channels = read_wav(args.input) if args.input else speech(args.text)
    source, marker, marker_frame = with_marker(resample(samples, rate, channels, RATE), channels)

    signer = vv.VornTokenGenerator.generate()
    with room_server(signer.access_key) as ready:
        previous = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = ready["ca_file"]  # trust the server's own CA
        try:
            result = asyncio.run(converse(ready["gateway"], signer, source, channels))
        finally:
            if previous is None:
                os.environ.pop("SSL_CERT_FILE", None)
            else:
                os.environ["SSL_CERT_FILE"] = previous

    heard = result["heard"]
    write_wav(args.output, heard, RATE, channels)
    # The marker's first sample was captured when its block was pushed, less
    # the rest of the block after it; it was played when the pop that
    # returned it was made, plus its place in that block.
    frames = result["chunk"] // channels
    block, within = divmod(marker_frame, frames)
    captured = result["pushed_at"][block] - (frames - within) / RATE
    out_block, out_within = divmod(find_marker(heard, channels, marker), frames)
    played = result["popped_at"][out_block] + out_within / RATE
    mouth_to_ear_ms = (played - captured) * 1000
    jitter = result["jitter"]
    sent, received = result["sent"], result["received"]
    loss = 1 - received / sent if sent else 0.0
    print(
        f"join={result['join_ms']:.1f}ms sent={sent} received={received} loss={loss * 100:.1f}% "
        f"concealed={jitter['audio_lost'] - jitter['audio_lost_fec']} fec_recovered={jitter['audio_lost_fec']} "
        f"mouth_to_ear={mouth_to_ear_ms:.1f}ms {quality_fields(source, heard, channels, RATE)} output={args.output}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
