"""VornEncoder and VornAudioEncoderConfig from Python."""
import array
import gc
import math
import sys
import threading

import numpy as np
import pytest

import vorn_voice as vv


def tone(n, amplitude=0.3):
    return [amplitude * math.sin(i * 0.05) for i in range(n)]


def parse_header(datagram):
    """Minimal reader of the prefix, kind, peer and positions (test fixture)."""
    assert datagram[0] == 0x00
    kind = datagram[1]
    peer = datagram[2]
    assert peer < 0x80, "test fixture only reads fixint peer IDs"
    count = datagram[3] & 0x0F
    positions, pos = [], 4
    for _ in range(count):
        n = datagram[pos] & 0x0F
        positions.append(tuple(datagram[pos + 1 : pos + 1 + n]))
        pos += 1 + n
    return kind, peer, positions, datagram[pos:]


def test_config_defaults_and_bitrate_rule():
    c = vv.VornAudioEncoderConfig()
    assert (c.sample_rate, c.stereo, c.application_voip, c.bitrate_bps, c.packet_loss_perc,
            c.position_update_interval_ms) == (48000, False, True, 32000, 15, 0)
    assert vv.VornAudioEncoderConfig(stereo=True).bitrate_bps == 128000
    assert vv.VornAudioEncoderConfig(stereo=True, bitrate_bps=64000).bitrate_bps == 64000
    assert vv.VornAudioEncoderConfig.voice_mono(16000).bitrate_bps == 32000
    m = vv.VornAudioEncoderConfig.music_stereo(44100)
    assert (m.sample_rate, m.stereo, m.application_voip, m.bitrate_bps) == (44100, True, False, 128000)
    c.stereo = True
    assert c.bitrate_bps == 32000  # changing the layout later keeps the bitrate
    with pytest.raises(TypeError):
        c.bitrate_bps = None
    with pytest.raises(OverflowError):
        c.sample_rate = -1
    with pytest.raises(OverflowError):
        vv.VornAudioEncoderConfig(sample_rate=2**32)
    with pytest.raises(TypeError):
        vv.VornAudioEncoderConfig(sample_rate=48000.0)


def test_config_is_copied_into_the_encoder():
    c = vv.VornAudioEncoderConfig()
    enc = vv.VornEncoder(c)
    c.sample_rate = 16000
    assert enc.sample_rate == 48000 and enc.stereo is False


def test_one_block_one_datagram():
    enc = vv.VornEncoder(vv.VornAudioEncoderConfig())
    assert enc.is_silent is True
    enc.push(tone(959))
    assert enc.pop() is None
    enc.push([0.0])
    data, changed, silent = enc.pop()
    assert (changed, silent) == (True, False)
    kind, peer, positions, _ = parse_header(data)
    assert (kind, peer, positions) == (1, 0, [()])
    assert enc.pop() is None
    assert enc.is_silent is False


def test_peer_id_is_written():
    enc = vv.VornEncoder(vv.VornAudioEncoderConfig(), peer_id=42)
    enc.push(tone(960))
    assert parse_header(enc.pop()[0])[1] == 42
    with pytest.raises(OverflowError):
        vv.VornEncoder(vv.VornAudioEncoderConfig(), peer_id=2**32)


@pytest.mark.parametrize("make", [
    lambda s: s,
    lambda s: tuple(s),
    lambda s: np.asarray(s, dtype=np.float32),
    lambda s: np.asarray(s, dtype=np.float64),
    lambda s: array.array("f", s),
], ids=["list", "tuple", "numpy32", "numpy64", "array"])
def test_push_accepts_sequences_and_float_buffers(make):
    enc = vv.VornEncoder(vv.VornAudioEncoderConfig(sample_rate=16000))
    enc.push(make(tone(320 * 3)))
    count = 0
    while enc.pop() is not None:
        count += 1
    assert count >= 2


def decoded(blocks, stereo=False):
    """What a fresh encoder and decoder make of `blocks` pushed one by one."""
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig(stereo=stereo))
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig(stereo=stereo))
    out = []
    for block in blocks:
        encoder.push(block)
        while (popped := encoder.pop()) is not None:
            decoder.push(popped[0])
        out.extend(decoder.pop(1920 if stereo else 960)[0])
    return np.array(out, dtype=np.float32)


def test_int16_is_scaled_and_any_float_layout_is_read_as_floats():
    rng = np.random.default_rng(5)
    # Whole multiples of 1/32768, so that int16 and float input are equal.
    ints = [(12000 * np.sin(np.arange(1920) * 0.03 + k) + rng.integers(-99, 99, 1920)).astype(np.int16)
            for k in range(6)]
    floats = [(i / 32768).astype(np.float32) for i in ints]
    reference = decoded(floats, stereo=True)
    assert np.abs(reference).max() > 0.2
    variants = {
        "int16": ints,
        "int16 (frames, 2)": [i.reshape(960, 2) for i in ints],
        "float64": [f.astype(np.float64) for f in floats],
        "list": [f.tolist() for f in floats],
        "strided": [np.repeat(f, 2)[::2] for f in floats],
        "fortran (frames, 2)": [np.asfortranarray(f.reshape(960, 2)) for f in floats],
        "big-endian": [f.astype(">f4") for f in floats],
        "array('h')": [array.array("h", i.tobytes()) for i in ints],
    }
    for name, blocks in variants.items():
        assert np.array_equal(decoded(blocks, stereo=True), reference), name


def test_lists_of_ints_stay_floats():
    enc = vv.VornEncoder(vv.VornAudioEncoderConfig())
    enc.push([1] * 960)  # full scale, not 1/32768
    dec = vv.VornDecoder(vv.VornAudioDecoderConfig())
    dec.push(enc.pop()[0])
    assert max(abs(x) for x in dec.pop(960 * 4)[0]) > 0.5


BYTES_HINT = "pass a float32 or int16 array (for 16-bit PCM bytes: numpy.frombuffer(data, numpy.int16))"
UNSCALED_HINT = "have no known scale; pass a float32 or int16 array (int16 is scaled by 1/32768)"


@pytest.mark.parametrize("bad, error", [
    (b"\x00\x00\x80\x3f", TypeError(f"bytes are not PCM samples; {BYTES_HINT}")),
    (bytearray(8), TypeError(f"bytearray are not PCM samples; {BYTES_HINT}")),
    (np.zeros(960, dtype=np.int32), TypeError(f"samples of type int32 {UNSCALED_HINT}")),
    (np.zeros(960, dtype=np.uint8), TypeError(f"samples of type uint8 {UNSCALED_HINT}")),
    (np.zeros(960, dtype=bool), TypeError(f"samples of type bool {UNSCALED_HINT}")),
    (array.array("i", [0] * 960), TypeError(f"samples of type format 'i' {UNSCALED_HINT}")),
    (np.zeros((10, 2, 2), dtype=np.float32), TypeError("samples must be 1-D, or 2-D as (frames, channels), not 3-D")),
    ("abc", TypeError("samples must be an array or a sequence of floats, not str")),
    (1.0, TypeError("samples must be an array or a sequence of floats, not float")),
    (None, TypeError("samples must be an array or a sequence of floats, not NoneType")),
    ([0.1, "x"], TypeError("samples[1] must be a number, not str")),
    (np.zeros((960, 2), dtype=np.float32), vv.VornError(
        "samples of shape (960, 2) do not match mono input; pass shape (frames, 1) or 1-D samples")),
], ids=["bytes", "bytearray", "int32", "uint8", "bool", "array-i", "3-D", "str", "float", "None", "list-str", "2-ch-mono"])
def test_push_refuses_what_is_not_pcm_without_echoing_it(bad, error):
    enc = vv.VornEncoder(vv.VornAudioEncoderConfig())
    with pytest.raises(type(error)) as info:
        enc.push(bad)
    assert info.value.args == error.args
    enc.push(tone(960))
    assert enc.pop() is not None  # still usable


def test_planar_stereo_is_refused():
    enc = vv.VornEncoder(vv.VornAudioEncoderConfig(stereo=True))
    with pytest.raises(vv.VornError) as info:
        enc.push(np.zeros((2, 960), dtype=np.float32))
    assert info.value.args == (
        "samples of shape (2, 960) do not match stereo input; pass shape (frames, 2) or 1-D interleaved samples",)
    enc.push(np.zeros((960, 2), dtype=np.float32))
    assert enc.pop() is not None


def test_positions():
    enc = vv.VornEncoder(vv.VornAudioEncoderConfig())
    for channel in range(12):
        enc.set_position(0, 0.5, 0, channel=channel)
    with pytest.raises(vv.VornError, match=r"^position limit reached \(12\)$"):
        enc.set_position(0, 0, 0, channel=12)
    enc.set_position(1.0, 0, 0, channel=11)
    with pytest.raises(vv.VornError, match="invalid channel; must be in range 0..=63"):
        enc.set_position(0, 0, 0, channel=64)
    for bad in (256, -1):
        with pytest.raises(OverflowError):
            enc.set_position(0, 0, 0, channel=bad)
    with pytest.raises(vv.VornError):
        enc.set_position(float("nan"), 0, 0)
    with pytest.raises(vv.VornError):
        enc.set_position(0, float("inf"), 0)
    with pytest.raises(vv.VornError):
        enc.set_position(0, 0, 1e12)
    enc.push(tone(960))
    _, _, positions, _ = parse_header(enc.pop()[0])
    assert len(positions) == 12
    # channel, x, y as raw fixed point (1/16 units), trailing zeros omitted
    assert positions[0] == (0, 0, 8)
    assert positions[1] == (1, 0, 8)
    assert positions[11] == (11, 16)
    enc.clear_position(5)
    enc.clear_position(5)  # absent: ignored
    enc.clear_position(40)
    with pytest.raises(vv.VornError):
        enc.clear_position(64)


def test_position_change_sends_header_only_in_silence_only_while_pushing():
    enc = vv.VornEncoder(vv.VornAudioEncoderConfig())
    enc.set_position(1, 2, 3, channel=4)
    assert enc.pop() is None  # nothing pushed since the last pop


def test_dump():
    enc = vv.VornEncoder(vv.VornAudioEncoderConfig(bitrate_bps=64000))
    enc.push(tone(960 * 2))
    d = enc.dump()
    assert list(d) == ["encoder", "pipeline", "queue", "sample_rate", "stereo"]
    assert list(d["encoder"]) == ["is_silent", "opus", "sequence_number", "timestamp"]
    assert d["queue"] == {"entries": 2, "size": 3840}
    assert d["pipeline"] == []
    opus = d["encoder"]["opus"]
    assert list(opus) == sorted(opus)
    assert opus["bitrate"] == "Bits(64000)"
    assert opus["sample_rate"] == 48000
    assert opus["inband_fec"] == 2  # FEC without forcing SILK, which libopus 1.5 accepts
    seq = d["encoder"]["sequence_number"]
    enc.pop()
    assert enc.dump()["encoder"]["sequence_number"] == (seq + 1) % 2**32


def test_thread_binding():
    enc = vv.VornEncoder(vv.VornAudioEncoderConfig())
    errors = []

    def use():
        try:
            enc.push(tone(960))
        except Exception as e:  # noqa: BLE001
            errors.append(e)
        try:
            enc.is_silent
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(errors) == 2
    assert all("VornEncoder is unsendable, but sent to another thread" in str(e) for e in errors)
    enc.push(tone(960))
    assert enc.pop() is not None


def test_drop_on_another_thread_is_reported_and_leaked():
    reports = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: reports.append(str(unraisable.exc_value))
    try:
        holder = [vv.VornEncoder(vv.VornAudioEncoderConfig())]

        def drop():
            holder.clear()
            gc.collect()

        t = threading.Thread(target=drop)
        t.start()
        t.join()
    finally:
        sys.unraisablehook = old_hook
    assert any("VornEncoder is unsendable, but is being dropped on another thread" in r for r in reports)
