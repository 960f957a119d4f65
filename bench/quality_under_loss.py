"""Speech quality through the full voice path under packet loss.

Generated speech (espeak-ng: several voices and sentences) goes through
VornEncoder -> datagrams -> a loss model -> VornDecoder at their default
settings, 20 ms per push and pop as a real-time caller would: the encoder
takes the speech at 48 kHz mono, the decoder gives 16 kHz mono (the rate of
PESQ-WB). Each clip is scored against the same speech at 16 kHz: PESQ-WB
(ITU-T P.862.2, MOS-LQO 1.0 to 4.64), STOI (0 to 1) and the delay, found by
cross-correlation. Losses: none, random 5/10/20 %, bursts of three and of
five datagrams (10 % lost), and Gilbert-Elliott loss (10 %, bursts of four on
average), each with three seeds. Variants: the defaults (deep redundancy
sent, fixed jitter depth), the same with a jitter depth that grows under
bursty loss (burst_delay_ms 60), and without deep redundancy. Prints a Markdown table
with the bitrate the encoder actually sent (whole datagrams, 50 a second).

    PYTHONPATH=build/test/python python3 bench/quality_under_loss.py [--complexity 0 5 7 10]
        [--variants defaults "grown depth" "no DRED"] [--dred-ms 100 200] [--bitrate-bps 40000]

Needs espeak-ng (scripts/setup.sh installs it) and the test-only packages
pesq and pystoi from requirements-dev.txt.
"""
from __future__ import annotations

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import wave
from dataclasses import dataclass
from typing import Callable

import numpy as np
from scipy.signal import correlate, resample_poly

import vorn_voice as vv

INPUT_RATE = 48000  # what the encoder is given
RATE = 16000  # what the decoder gives, PESQ-WB's rate
SEEDS = (1, 2, 3)

# (espeak-ng voice, text): male and female variants of three accents.
CLIPS = (
    ("en-us", "The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background."),
    ("en-gb+f3", "It is easy to tell the depth of a well. These days a chicken leg is a rare dish."),
    ("en-us+m3", "Rice is often served in round bowls. The juice of lemons makes fine punch."),
    ("en-gb-scotland+f2", "The box was thrown beside the parked truck. Four hours of steady work faced us."),
)


@dataclass
class Clip:
    pushed: np.ndarray  # at INPUT_RATE
    reference: np.ndarray  # the same at RATE


def synthesize(voice: str, text: str) -> Clip:
    """Speech from espeak-ng, peak at -3 dBFS, with 0.3 s of silence on both sides."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", path, text], check=True, timeout=60)
        with wave.open(path, "rb") as w:
            rate = w.getframerate()
            pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
    pcm *= 0.7 / np.max(np.abs(pcm))
    pad = np.zeros(int(0.3 * rate))
    speech = np.concatenate([pad, pcm, pad])
    return Clip(pushed=resample_poly(speech, INPUT_RATE, rate).astype(np.float32),
                reference=resample_poly(speech, RATE, rate).astype(np.float32))


# A loss model says, datagram by datagram, whether the network drops it.
LossModel = Callable[[], bool]


def no_loss() -> LossModel:
    return lambda: False


def random_loss(rate: float, seed: int) -> LossModel:
    rng = random.Random(seed)
    return lambda: rng.random() < rate


def gilbert_elliott(rate: float, mean_burst: float, seed: int) -> LossModel:
    """Two states: every datagram in the bad state is lost; bursts last `mean_burst` on average."""
    rng = random.Random(seed)
    leave_bad = 1.0 / mean_burst
    enter_bad = leave_bad * rate / (1.0 - rate)
    bad = False

    def drop() -> bool:
        nonlocal bad
        bad = rng.random() >= leave_bad if bad else rng.random() < enter_bad
        return bad

    return drop


def burst_loss(rate: float, length: int, seed: int) -> LossModel:
    """Bursts of exactly `length` drops; bursts start so that `rate` of all datagrams are lost."""
    rng = random.Random(seed)
    start = rate / (length - (length - 1) * rate)
    remaining = 0

    def drop() -> bool:
        nonlocal remaining
        if remaining == 0 and rng.random() < start:
            remaining = length
        if remaining:
            remaining -= 1
            return True
        return False

    return drop


@dataclass
class Transfer:
    decoded: np.ndarray
    sent: int
    dropped: int
    datagram_bytes: int  # all datagrams the encoder sent, lost ones included


@dataclass(frozen=True)
class Variant:
    name: str
    dred_duration_ms: int | None  # None: the encoder's default
    burst_delay_ms: int | None  # None: the decoder's default


VARIANTS = (
    Variant("defaults", None, None),
    Variant("grown depth", None, 60),
    Variant("no DRED", 0, None),
)


def transfer(clip: Clip, lose: LossModel, complexity: int | None = None, variant: Variant = VARIANTS[0],
             bitrate_bps: int | None = None) -> Transfer:
    """Pushes the clip through a default encoder and decoder, 20 ms at a time."""
    encoder_config = vv.VornAudioEncoderConfig.voice_mono(INPUT_RATE)
    if bitrate_bps is not None:
        encoder_config.bitrate_bps = bitrate_bps
    if variant.dred_duration_ms is not None:
        encoder_config.dred_duration_ms = variant.dred_duration_ms
    encoder = vv.VornEncoder(encoder_config)
    config = vv.VornAudioDecoderConfig(sample_rate=RATE)
    if complexity is not None:
        config.complexity = complexity
    if variant.burst_delay_ms is not None:
        config.burst_delay_ms = variant.burst_delay_ms
    decoder = vv.VornDecoder(config)
    chunk_in, chunk_out = INPUT_RATE // 50, RATE // 50
    # Silence after the speech until the jitter buffer and the converters have handed it all back.
    source = np.concatenate([clip.pushed, np.zeros(INPUT_RATE // 2, dtype=np.float32)])
    rounds = len(source) // chunk_in
    decoded = np.zeros(rounds * chunk_out, dtype=np.float32)
    sent = dropped = datagram_bytes = 0
    for k in range(rounds):
        encoder.push(source[k * chunk_in:(k + 1) * chunk_in])
        while (popped := encoder.pop()) is not None:
            sent += 1
            datagram_bytes += len(popped[0])
            if lose():
                dropped += 1
            else:
                decoder.push(popped[0])
        decoder.pop_into(decoded[k * chunk_out:(k + 1) * chunk_out])
    return Transfer(decoded, sent, dropped, datagram_bytes)


def delay_samples(reference: np.ndarray, decoded: np.ndarray, max_delay: int = RATE // 2) -> int:
    """The lag (0 to max_delay samples) at which the decoded signal best matches the reference."""
    xc = correlate(decoded.astype(np.float64), reference.astype(np.float64), mode="full", method="fft")
    zero = len(reference) - 1
    return int(np.argmax(xc[zero:zero + max_delay + 1]))


def align(reference: np.ndarray, decoded: np.ndarray) -> tuple[np.ndarray, np.ndarray, int]:
    """The reference and the decoded signal with the delay taken out, and the delay in samples."""
    lag = delay_samples(reference, decoded)
    aligned = decoded[lag:lag + len(reference)]
    return reference[:len(aligned)], aligned, lag


def pesq_wb(reference: np.ndarray, aligned: np.ndarray) -> float:
    from pesq import pesq

    return float(pesq(RATE, reference, aligned, "wb"))


@dataclass
class Score:
    pesq_wb: float
    stoi: float
    delay_ms: float


def score(reference: np.ndarray, decoded: np.ndarray) -> Score:
    from pystoi import stoi

    ref, aligned, lag = align(reference, decoded)
    return Score(pesq_wb=pesq_wb(ref, aligned), stoi=float(stoi(ref, aligned, RATE)), delay_ms=lag * 1000.0 / RATE)


CONDITIONS: tuple[tuple[str, Callable[[int], LossModel]], ...] = (
    ("no loss", lambda seed: no_loss()),
    ("random 5 %", lambda seed: random_loss(0.05, seed)),
    ("random 10 %", lambda seed: random_loss(0.10, seed)),
    ("random 20 %", lambda seed: random_loss(0.20, seed)),
    ("bursts of 3, 10 %", lambda seed: burst_loss(0.10, 3, seed)),
    ("bursts of 5, 10 %", lambda seed: burst_loss(0.10, 5, seed)),
    ("Gilbert-Elliott 10 %, bursts of 4", lambda seed: gilbert_elliott(0.10, 4.0, seed)),
)


def measure(clips: list[Clip], condition: Callable[[int], LossModel], complexity: int,
            seeds: tuple[int, ...], variant: Variant, bitrate_bps: int | None = None) -> dict[str, float]:
    """Means over clips and seeds, and the range of the per-seed PESQ-WB means."""
    per_seed, stois, delays, sent, dropped, sent_bytes = [], [], [], 0, 0, 0
    for seed in seeds:
        scores = []
        for k, clip in enumerate(clips):
            t = transfer(clip, condition(seed * 100 + k), complexity, variant, bitrate_bps)
            sent, dropped, sent_bytes = sent + t.sent, dropped + t.dropped, sent_bytes + t.datagram_bytes
            scores.append(score(clip.reference, t.decoded))
        per_seed.append(statistics.fmean(s.pesq_wb for s in scores))
        stois += [s.stoi for s in scores]
        delays += [s.delay_ms for s in scores]
    return {"loss": 100.0 * dropped / sent, "pesq": statistics.fmean(per_seed), "pesq_min": min(per_seed),
            "pesq_max": max(per_seed), "stoi": statistics.fmean(stois), "delay": statistics.median(delays),
            "kbps": sent_bytes * 8 * 50 / sent / 1000}


def main(argv: list[str] | None = None) -> int:
    default = vv.VornAudioDecoderConfig().complexity
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--complexity", type=int, nargs="+", default=[default],
                        help=f"decoder complexities to measure (default: the decoder's default, {default})")
    parser.add_argument("--variants", nargs="+", default=[v.name for v in VARIANTS],
                        choices=[v.name for v in VARIANTS], help="what to compare (default: all)")
    parser.add_argument("--dred-ms", type=int, nargs="+", default=[],
                        help="also measure the defaults with these deep redundancy durations")
    parser.add_argument("--bitrate-bps", type=int, default=None,
                        help="encoder bitrate (default: the voice_mono default, 32000)")
    parser.add_argument("--conditions", nargs="+", default=[n for n, _ in CONDITIONS],
                        choices=[n for n, _ in CONDITIONS], help="loss conditions (default: all)")
    args = parser.parse_args(argv)
    variants = [v for v in VARIANTS if v.name in args.variants]
    variants += [Variant(f"DRED {ms} ms", ms, None) for ms in args.dred_ms]

    started = time.monotonic()
    clips = [synthesize(voice, text) for voice, text in CLIPS]
    seconds = sum(len(c.reference) for c in clips) / RATE
    print(f"{len(clips)} clips, {seconds:.1f} s of speech; encoder VornAudioEncoderConfig.voice_mono({INPUT_RATE}) "
          f"({(args.bitrate_bps or 32000) // 1000} kbit/s, 15 % expected loss), decoder at {RATE} Hz mono; "
          f"seeds {', '.join(map(str, SEEDS))}")
    print()
    print("| complexity | variant | condition | lost | PESQ-WB (seed range) | STOI | delay | sent |")
    print("|---:|---|---|---:|---|---:|---:|---:|")
    for complexity in args.complexity:
        for name, condition in CONDITIONS:
            if name not in args.conditions:
                continue
            for variant in variants:
                # Without loss every seed gives the same stream.
                m = measure(clips, condition, complexity, SEEDS[:1] if name == "no loss" else SEEDS, variant,
                            args.bitrate_bps)
                spread = f" ({m['pesq_min']:.2f}–{m['pesq_max']:.2f})" if m["pesq_max"] > m["pesq_min"] else ""
                print(f"| {complexity} | {variant.name} | {name} | {m['loss']:.1f} % | {m['pesq']:.2f}{spread} "
                      f"| {m['stoi']:.3f} | {m['delay']:.1f} ms | {m['kbps']:.1f} kbit/s |", flush=True)
    print()
    print(f"({time.monotonic() - started:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
