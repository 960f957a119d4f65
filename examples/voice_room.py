"""A real voice room: two peers on the reference room server, one speaks, one listens.

Starts the reference room server (vorn_devserver, installed by
scripts/setup.sh) on free loopback ports, joins two peers through its gateway,
and sends speech from the speaker through encoder -> room -> server -> room ->
decoder on the listener, in real time (one 20 ms block every 20 ms). The
listener plays out 20 ms every 20 ms on the same clock, so the delay between
the input and what it heard (found by cross-correlation), plus the 20 ms a
sample waits for its block and the listener's offset, is the measured
mouth-to-ear delay. Writes what the listener heard and prints one line: join
time, packets sent and received, loss, concealed and FEC-recovered packets,
delay and SNR against the input.

    python3 examples/voice_room.py [--input speech.wav] [--output heard.wav] [--text "..."]

Without --input the speech comes from espeak-ng (or, without espeak-ng, a
voice-like signal).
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
from loopback import read_wav, snr_db, voice_like, write_wav

BLOCK_SECONDS = 0.02
# The listener plays block k this long after the speaker captured block k;
# what arrives later waits in the jitter buffer for the next pop.
PLAYOUT_OFFSET_SECONDS = 0.02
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


async def converse(gateway: str, signer: vv.VornTokenGenerator, samples: np.ndarray, rate: int,
                   channels: int) -> dict[str, Any]:
    async with vv.VornConnectionPool() as pool:
        started = time.perf_counter()
        listener = pool.join_room(gateway, token=token(signer, "listener", "voice"))
        await asyncio.wait_for(listener.joined(), 10)
        join_ms = (time.perf_counter() - started) * 1000
        speaker = pool.join_room(gateway, token=token(signer, "speaker", "voice"))
        await asyncio.wait_for(speaker.joined(), 10)

        stereo = channels == 2
        encoder = vv.VornEncoder(vv.VornAudioEncoderConfig(sample_rate=rate, stereo=stereo))
        decoder = vv.VornDecoder(vv.VornAudioDecoderConfig(sample_rate=rate, stereo=stereo))
        chunk = int(rate * BLOCK_SECONDS) * channels
        source = np.concatenate([samples, np.zeros(int(rate * TAIL_SECONDS) * channels, dtype=np.float32)])
        blocks = (len(source) + chunk - 1) // chunk
        counts = {"sent": 0, "received": 0}
        heard: list[np.ndarray] = []
        loop = asyncio.get_running_loop()
        start = loop.time() + 0.1  # both sides run on this clock

        async def speak() -> None:
            for i in range(blocks):
                await asyncio.sleep(max(0.0, start + i * BLOCK_SECONDS - loop.time()))
                encoder.push(source[i * chunk:(i + 1) * chunk])
                while (popped := encoder.pop()) is not None:
                    speaker.send_datagram(popped[0])
                    counts["sent"] += 1

        async def receive() -> None:
            async for datagram in listener.datagrams():
                decoder.push(datagram.data)
                counts["received"] += 1

        async def play() -> None:
            for i in range(blocks):
                await asyncio.sleep(max(0.0, start + i * BLOCK_SECONDS + PLAYOUT_OFFSET_SECONDS - loop.time()))
                out, _ = decoder.pop(chunk)
                heard.append(np.asarray(out, dtype=np.float32))

        receiving = asyncio.ensure_future(receive())
        await asyncio.gather(speak(), play())
        receiving.cancel()
        jitter = decoder.dump()["decoder"]["jitter_buffer"]
        return {"join_ms": join_ms, "heard": np.concatenate(heard), "jitter": jitter, **counts}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--input", help="16-bit PCM WAV file to speak (default: generated speech)")
    parser.add_argument("--output", default="heard.wav", help="where to write what the listener heard")
    parser.add_argument("--text", default="The quick brown fox jumps over the lazy dog. One, two, three, four.",
                        help="what espeak-ng says when no --input is given")
    args = parser.parse_args(argv)
    samples, rate, channels = read_wav(args.input) if args.input else speech(args.text)

    signer = vv.VornTokenGenerator.generate()
    with room_server(signer.access_key) as ready:
        previous = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = ready["ca_file"]  # trust the server's own CA
        try:
            result = asyncio.run(converse(ready["gateway"], signer, samples, rate, channels))
        finally:
            if previous is None:
                os.environ.pop("SSL_CERT_FILE", None)
            else:
                os.environ["SSL_CERT_FILE"] = previous

    heard = result["heard"]
    write_wav(args.output, heard, rate, channels)
    snr, lag = snr_db(samples, heard, channels, rate)
    # A sample waits for the end of its 20 ms block before it is pushed, and
    # is played when the pop of its block plays out: the delay between input
    # and output in samples plus those two.
    mouth_to_ear_ms = (lag / rate + BLOCK_SECONDS + PLAYOUT_OFFSET_SECONDS) * 1000
    jitter = result["jitter"]
    sent, received = result["sent"], result["received"]
    loss = 1 - received / sent if sent else 0.0
    print(
        f"join={result['join_ms']:.1f}ms sent={sent} received={received} loss={loss * 100:.1f}% "
        f"concealed={jitter['audio_lost'] - jitter['audio_lost_fec']} fec_recovered={jitter['audio_lost_fec']} "
        f"mouth_to_ear={mouth_to_ear_ms:.1f}ms snr={snr:.1f}dB output={args.output}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
