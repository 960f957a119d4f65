"""Send audio through a VornEncoder and a VornDecoder over a lossy link.

Reads a WAV file (16-bit PCM, mono or stereo, any rate) or, when none is
given, makes a few seconds of a voice-like signal; pushes it through the
encoder 20 ms at a time, drops datagrams at random to simulate packet loss,
feeds the rest to a decoder popping 20 ms at a time, writes the decoded WAV
and prints a one-line summary (docs/examples.rst explains every figure).

    python3 examples/loopback.py [--input speech.wav] [--output decoded.wav] [--loss 0.1]
                                 [--vad] [--noise-suppression High]
                                 [--voice-isolation [--attenuation-limit 100]]

With --vad a voice activity effect in the encoder's pipeline stops
transmission while the input is silent, and a second line reports how many
20 ms blocks it suppressed. --noise-suppression puts the audio processing
module's noise suppressor (at the given level) in front of the encoder.
--voice-isolation cleans the input with the voice isolation effect (neural
speech enhancement; background sound is removed up to the attenuation limit
in dB) and reports the input and output levels; the output lags the input
by 30 ms more.
"""
from __future__ import annotations

import argparse
import math
import random
import sys
import wave

import numpy as np

import vorn_voice as vv


def voice_like(seconds: float, rate: int) -> np.ndarray:
    """A vowel-ish tone: a gliding fundamental with harmonics, shaped into syllables."""
    t = np.arange(int(seconds * rate)) / rate
    f0 = 140 + 30 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / rate
    signal = sum((0.6 / k) * np.sin(k * phase) for k in range(1, 8))
    syllables = np.clip(np.sin(2 * np.pi * 2.5 * t), 0, None) ** 0.5
    return (0.25 * signal * syllables).astype(np.float32)


def read_wav(path: str) -> tuple[np.ndarray, int, int]:
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise SystemExit(f"{path}: only 16-bit PCM WAV files are supported")
        channels, rate = w.getnchannels(), w.getframerate()
        if channels not in (1, 2):
            raise SystemExit(f"{path}: only mono or stereo WAV files are supported")
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return (pcm.astype(np.float32) / 32768.0), rate, channels


def write_wav(path: str, samples: np.ndarray, rate: int, channels: int) -> None:
    pcm = (np.clip(samples, -1.0, 1.0) * 32767.0).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def level_dbfs(samples: np.ndarray) -> float:
    return 10 * math.log10(max(float(np.mean(np.square(samples, dtype=np.float64))), 1e-20))


def resample(samples: np.ndarray, rate: int, channels: int, target: int) -> np.ndarray:
    """Band-limited resampling of interleaved samples (by FFT)."""
    if rate == target:
        return samples.astype(np.float32)
    frames = samples.reshape(-1, channels)
    n = len(frames)
    m = int(round(n * target / rate))
    spectrum = np.fft.rfft(frames, axis=0)
    out = np.fft.irfft(spectrum, m, axis=0) * (m / n)
    return out.astype(np.float32).reshape(-1)


def pesq_wb(reference: np.ndarray, decoded: np.ndarray, channels: int, rate: int) -> float | None:
    """Wide-band PESQ (ITU-T P.862.2) of the decoded audio against the input:
    a predicted listening score from 1 (bad) to 4.64 (no audible
    difference), which a codec's phase shifts do not lower. None without the
    `pesq` package or when the input holds no speech it can score."""
    try:
        from pesq import pesq  # type: ignore[import-untyped]
    except ImportError:
        return None
    _, lag = snr_db(reference, decoded, channels, rate)
    frames = min(len(reference) // channels, len(decoded) // channels - lag)
    ref = resample(reference.reshape(-1, channels)[:frames].mean(axis=1), rate, 1, 16000)
    deg = resample(decoded.reshape(-1, channels)[lag:lag + frames].mean(axis=1), rate, 1, 16000)
    try:
        return float(pesq(16000, ref.astype(np.float64), deg.astype(np.float64), "wb"))
    except Exception:  # the package's errors for audio without an utterance
        return None


def quality_fields(reference: np.ndarray, decoded: np.ndarray, channels: int, rate: int) -> str:
    """The printed quality figures: snr (of the waveform) and pesq_wb."""
    snr, _ = snr_db(reference, decoded, channels, rate)
    score = pesq_wb(reference, decoded, channels, rate)
    return f"snr={snr:.1f}dB pesq_wb={'n/a' if score is None else f'{score:.2f}'}"


def snr_db(reference: np.ndarray, decoded: np.ndarray, channels: int, rate: int) -> tuple[float, int]:
    """Waveform SNR after aligning the decoded signal by its delay (found by
    cross-correlation), and that delay in frames. Opus keeps how speech
    sounds, not its waveform: its phase shifts count as noise here, so a few
    dB to about 12 dB is usual for audio that sounds clean. Compare runs with
    it; judge the sound by pesq_wb."""
    ref = reference.reshape(-1, channels).mean(axis=1)
    out = decoded.reshape(-1, channels).mean(axis=1)
    max_lag = min(len(out) - 1, rate // 5)
    n = min(len(ref), len(out) - max_lag)
    if n <= 0:
        return float("nan"), 0
    window = ref[:n]
    best_lag, best = 0, -math.inf
    for lag in range(max_lag + 1):
        score = float(np.dot(window, out[lag:lag + n]))
        if score > best:
            best_lag, best = lag, score
    aligned = out[best_lag:best_lag + n]
    noise = float(np.sum((aligned - window) ** 2))
    power = float(np.sum(window ** 2))
    return (10 * math.log10(power / noise) if noise > 0 else math.inf), best_lag


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--input", help="16-bit PCM WAV file (default: a generated voice-like signal)")
    parser.add_argument("--output", default="decoded.wav", help="where to write the decoded audio")
    parser.add_argument("--loss", type=float, default=0.05, help="fraction of datagrams to drop (0..1)")
    parser.add_argument("--seconds", type=float, default=4.0, help="length of the generated signal")
    parser.add_argument("--bitrate", type=int, default=None, help="Opus bitrate in bit/s")
    parser.add_argument("--seed", type=int, default=1, help="seed of the simulated loss")
    parser.add_argument("--vad", action="store_true", help="suppress silent blocks with the voice activity effect")
    parser.add_argument("--noise-suppression", choices=["Low", "Moderate", "High", "VeryHigh"],
                        help="run the audio processing module's noise suppressor at this level")
    parser.add_argument("--voice-isolation", action="store_true",
                        help="remove background sound with the voice isolation effect")
    parser.add_argument("--attenuation-limit", type=float, default=100.0,
                        help="with --voice-isolation: at most this much attenuation in dB (100: no limit)")
    args = parser.parse_args(argv)
    if not 0.0 <= args.loss < 1.0:
        parser.error("--loss must be in [0, 1)")

    if args.input:
        samples, rate, channels = read_wav(args.input)
    else:
        rate, channels = 48000, 1
        samples = voice_like(args.seconds, rate)
    stereo = channels == 2

    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig(sample_rate=rate, stereo=stereo, bitrate_bps=args.bitrate))
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig(sample_rate=rate, stereo=stereo))
    if args.noise_suppression:
        level = getattr(vv.VornNoiseSuppressionLevel, args.noise_suppression)
        encoder.pipeline.insert_apm(0, rate, stereo, vv.VornApmConfig.with_noise_suppression(level))
    if args.voice_isolation:
        encoder.pipeline.insert_vi(encoder.pipeline.effect_count,
                                   vv.VornViConfig(attenuation_limit_db=args.attenuation_limit))
    if args.vad:
        encoder.pipeline.insert_vad(encoder.pipeline.effect_count, vv.VornVadConfig())
    # The encoder's time point advances by 1800 for every block that leaves
    # its pipeline, sent or suppressed.
    start_time_point = encoder.dump()["encoder"]["timestamp"]
    audio_packets = 0
    chunk = rate // 50 * channels  # 20 ms
    rng = random.Random(args.seed)
    packets = sent_bytes = dropped = 0
    decoded: list[np.ndarray] = []

    # Push the input, then keep going with silence until the jitter buffer
    # and the converters have handed everything back.
    tail = np.zeros(chunk * 25, dtype=np.float32)
    for stream in (samples, tail):
        for start in range(0, len(stream), chunk):
            encoder.push(stream[start:start + chunk])
            while (popped := encoder.pop()) is not None:
                datagram = popped[0]
                packets += 1
                sent_bytes += len(datagram)
                audio_packets += datagram[1] == 0x01
                if rng.random() < args.loss:
                    dropped += 1
                    continue
                decoder.push(datagram)
            out, _ = decoder.pop(chunk)
            decoded.append(np.asarray(out, dtype=np.float32))

    output = np.concatenate(decoded)
    write_wav(args.output, output, rate, channels)
    _, delay = snr_db(samples, output, channels, rate)
    seconds = packets * 0.02
    counters = decoder.dump()["decoder"]["jitter_buffer"]
    print(
        f"packets={packets} bytes={sent_bytes} bitrate={sent_bytes * 8 / seconds / 1000:.1f}kbit/s "
        f"dropped={dropped} lost={counters['packets_lost']} concealed={counters['audio_lost'] - counters['audio_lost_fec']} "
        f"fec_recovered={counters['audio_lost_fec']} delay={delay / rate * 1000:.1f}ms "
        f"{quality_fields(samples, output, channels, rate)} output={args.output}"
    )
    if args.voice_isolation:
        print(f"voice isolation: input level {level_dbfs(samples):.1f} dBFS, output level {level_dbfs(output):.1f} dBFS")
    if args.vad:
        blocks = ((encoder.dump()["encoder"]["timestamp"] - start_time_point) % 2**32) // 1800
        print(f"vad: suppressed={blocks - audio_packets} of {blocks} blocks")
    return 0


if __name__ == "__main__":
    sys.exit(main())
