"""VornDecoder, VornAudioDecoderConfig and VornPosition from Python."""
import array
import gc
import inspect
import math
import os
import sys
import threading

import numpy as np
import pytest

import vorn_voice as vv

PREFIX_ERROR = "failed to decode packet; h3 frame id must be zero; the datagram is not a voice datagram"


def tone(n, start=0, amplitude=0.5):
    return [amplitude * math.sin(2 * math.pi * 440 * (start + i) / 48000) for i in range(n)]


def datagrams(count, **config):
    """Real datagrams of a 440 Hz tone, one per 20 ms."""
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig(**config))
    out = []
    for k in range(count):
        encoder.push(tone(960, 960 * k))
        out.append(encoder.pop()[0])
    return out


# A header-only datagram from peer 42: channel 0 at x=1 and channel 3 at the
# origin with y = -0.5.
HEADER_ONLY = bytes([0x00, 0x00, 0x2A, 0x92, 0x92, 0x00, 0x10, 0x93, 0x03, 0x00, 0xF8])


def test_config_defaults_and_properties():
    config = vv.VornAudioDecoderConfig()
    assert (config.sample_rate, config.stereo) == (48000, False)
    config.sample_rate = 16000
    config.stereo = True
    assert (config.sample_rate, config.stereo) == (16000, True)
    with pytest.raises(OverflowError):
        config.sample_rate = -1
    assert str(inspect.signature(vv.VornAudioDecoderConfig)) == "(sample_rate=48000, stereo=False)"


def test_config_is_copied_into_the_decoder():
    config = vv.VornAudioDecoderConfig(sample_rate=16000, stereo=True)
    decoder = vv.VornDecoder(config)
    config.sample_rate = 8000
    assert (decoder.sample_rate, decoder.stereo) == (16000, True)


def test_signatures_and_docstrings():
    assert str(inspect.signature(vv.VornDecoder)) == "(config)"
    assert str(inspect.signature(vv.VornDecoder.pop)) == "(self, /, num_samples)"
    assert str(inspect.signature(vv.VornDecoder.push)) == "(self, /, datagram)"
    assert str(inspect.signature(vv.VornDecoder.pop_into)) == "(self, /, buffer)"
    doc = vv.VornDecoder.__doc__
    assert "VORN audio decoder for decoding Opus packets into audio samples." in doc
    assert "samples, is_silent = decoder.pop(960)  # 960 samples = 20ms at 48kHz mono" in doc
    assert "Pop decoded audio samples from the decoder." in vv.VornDecoder.pop.__doc__
    assert vv.VornDecoder.peer_id.__doc__ == "Peer ID of the most recently pushed datagram, 0 before the first push."
    assert vv.VornPosition.__doc__ == "A 3D position on a channel, as carried in a datagram header."


def test_pop_before_push_and_pop_zero():
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig())
    assert decoder.pop(0) == ([], True)
    assert decoder.pop(960) == ([0.0] * 960, True)
    assert decoder.is_silent
    assert decoder.dump()["decoder"]["jitter_buffer"]["audio_silence"] == 1


def test_loopback_tone_at_unchanged_amplitude():
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig())
    out = []
    flags = []
    for dg in datagrams(30, bitrate_bps=64000):
        decoder.push(dg)
        samples, silent = decoder.pop(960)
        assert len(samples) == 960
        out.extend(samples)
        flags.append(silent)
    assert flags[0] is True and not any(flags[1:])
    steady = np.array(out[10 * 960 :])
    assert abs(np.sqrt(np.mean(steady ** 2)) - 0.5 / math.sqrt(2)) < 0.03
    dump = decoder.dump()
    assert list(dump) == ["decoder", "pipeline", "sample_rate", "stereo"]
    assert list(dump["decoder"]) == ["is_silent", "jitter_buffer", "opus", "sequence_number", "timestamp"]
    assert dump["decoder"]["jitter_buffer"]["packets_processed"] == 29
    assert isinstance(dump["decoder"]["sequence_number"], int)
    assert dump["pipeline"] == []


def test_pop_into_matches_pop():
    packets = datagrams(12)
    a = vv.VornDecoder(vv.VornAudioDecoderConfig(sample_rate=16000))
    b = vv.VornDecoder(vv.VornAudioDecoderConfig(sample_rate=16000))
    buffer = np.empty(320, dtype=np.float32)
    for dg in packets:
        a.push(dg)
        b.push(dg)
        samples, silent = a.pop(320)
        assert b.pop_into(buffer) is silent
        assert np.array_equal(buffer, np.array(samples, dtype=np.float32))
    b.pop_into(array.array("f", [0.0] * 7))
    for wrong in (np.zeros(4, dtype=np.float64), bytearray(16), np.zeros(4, dtype=np.float32)[::2], b"\0" * 16, [0.0]):
        with pytest.raises(TypeError):
            b.pop_into(wrong)
    readonly = np.zeros(4, dtype=np.float32)
    readonly.flags.writeable = False
    with pytest.raises(TypeError):
        b.pop_into(readonly)


@pytest.mark.parametrize("rate,stereo,size", [(16000, False, 320), (44100, True, 1764), (44100, True, 883), (8000, True, 3)])
def test_exact_sizes_at_any_rate(rate, stereo, size):
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig(sample_rate=rate, stereo=stereo))
    for dg in datagrams(8):
        decoder.push(dg)
        samples, _ = decoder.pop(size)
        assert len(samples) == size


def test_push_errors_leave_state_unchanged():
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig())
    assert decoder.push(HEADER_ONLY) is True
    before = (decoder.peer_id, decoder.active_channels, decoder.dump())
    socket = bytes([0x00, 0x02, 0x01, 0x00, 0x00, 0xAA])
    cases = [
        (b"", PREFIX_ERROR),
        (b"\x01\x01\x00\x90", PREFIX_ERROR),
        (socket, "failed to decode packet; not a media datagram"),
        (HEADER_ONLY + b"\x00", "failed to decode packet; trailing bytes"),
        (bytes([0x00, 0x00, 0x00, 0x91, 0x91, 0x40]), "failed to decode packet; invalid channel"),
    ]
    for data, text in cases:
        with pytest.raises(vv.VornError) as err:
            decoder.push(data)
        assert err.value.args == (text,)
    assert (decoder.peer_id, decoder.active_channels, decoder.dump()) == before
    for wrong in (bytearray(HEADER_ONLY), memoryview(HEADER_ONLY), "text", None):
        with pytest.raises(TypeError):
            decoder.push(wrong)


def test_positions_from_header():
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig())
    assert decoder.positions == [] and decoder.peer_id == 0 and decoder.ssrc_id == 0
    assert decoder.push(HEADER_ONLY) is True
    assert decoder.push(HEADER_ONLY) is False
    assert decoder.peer_id == 42
    assert decoder.active_channels == 9
    assert decoder.dump()["decoder"]["jitter_buffer"]["packets_seen"] == 0
    first, second = decoder.positions
    assert (first.channel, first.x, first.y, first.z) == (0, 1.0, 0.0, 0.0)
    assert repr(first) == "VornPosition(channel=0, x=1, y=0, z=0)"
    assert repr(second) == "VornPosition(channel=3, x=0, y=-0.5, z=0)"
    assert repr(decoder.position(3)) == repr(second)
    assert decoder.position(5) is None
    with pytest.raises(vv.VornError, match=r"^invalid channel; must be in range 0\.\.=63$"):
        decoder.position(64)
    with pytest.raises(OverflowError):
        decoder.position(256)
    with pytest.raises(TypeError):
        vv.VornPosition()
    # An unknown kind changes nothing.
    assert decoder.push(bytes([0x00, 0x07, 0xC1])) is False
    assert decoder.peer_id == 42


def test_loss_is_concealed_and_end_of_spurt_goes_silent():
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig(bitrate_bps=64000))
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig())
    for k in range(6):
        encoder.push(tone(960, 960 * k))
        dg = encoder.pop()[0]
        if k != 3:
            decoder.push(dg)
        samples, silent = decoder.pop(960)
    counters = decoder.dump()["decoder"]["jitter_buffer"]
    assert counters["audio_lost"] == 1 and counters["audio_lost_fec"] == 1
    assert counters["packets_lost"] == 1
    assert not silent
    # The sender stops; ten slots of loss, then silence.
    results = [decoder.pop(960) for _ in range(12)]
    assert not results[0][1]
    assert results[-1] == ([0.0] * 960, True)
    assert decoder.is_silent


def test_pipeline_property_shares_one_pipeline():
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig())
    a, b = decoder.pipeline, decoder.pipeline
    assert isinstance(a, vv.VornPipeline)
    assert a.effect_count == 0 and b.dump() == "[]"
    assert decoder.pipeline.__doc__.startswith("VORN audio processing pipeline.")


def test_bound_to_creating_thread():
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig())
    errors = []

    def other():
        try:
            decoder.pop(960)
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert errors and "VornDecoder is unsendable, but sent to another thread" in errors[0]
    assert decoder.pop(10) == ([0.0] * 10, True)


def test_jitter_log_from_environment(tmp_path, monkeypatch):
    monkeypatch.setenv("VORN_JITTER_LOG", str(tmp_path))
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig())
    monkeypatch.delenv("VORN_JITTER_LOG")
    for dg in datagrams(3):
        decoder.push(dg)
        decoder.pop(960)
    files = os.listdir(tmp_path)
    assert len(files) == 1 and files[0].startswith("jitter_0_") and files[0].endswith(".json")
    lines = (tmp_path / files[0]).read_text().splitlines()
    assert len(lines) == 3
    assert lines[0].startswith('{"time":') and '"pushes":[{"ssrc_id":0,' in lines[0]


def test_dropped_on_another_thread_is_reported_not_freed():
    holder = [vv.VornDecoder(vv.VornAudioDecoderConfig())]
    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda info: seen.append(str(info.exc_value))
    try:
        t = threading.Thread(target=lambda: (holder.clear(), gc.collect()))
        t.start()
        t.join()
    finally:
        sys.unraisablehook = old_hook
    assert any("VornDecoder is unsendable, but is being dropped on another thread" in s for s in seen)
