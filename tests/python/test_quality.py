"""Speech quality through the full voice path (encoder, datagrams, decoder) at
the default settings, measured the way bench/quality_under_loss.py does: a
guard against a codec build or a setting that ruins what users hear."""
import importlib.util
import pathlib
import sys

import pytest

import vorn_voice as vv

pytest.importorskip("pesq", reason="pesq (requirements-dev.txt) is not installed: speech quality cannot be measured")

_BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "quality_under_loss.py"
_spec = importlib.util.spec_from_file_location("quality_under_loss", _BENCH)
bench = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = bench
_spec.loader.exec_module(bench)


@pytest.fixture(scope="module")
def speech():
    return [bench.synthesize(voice, text) for voice, text in bench.CLIPS[:2]]


def mean_pesq_wb(speech, lose_for_clip):
    scores = []
    for k, clip in enumerate(speech):
        ref, aligned, _ = bench.align(clip.reference, bench.transfer(clip, lose_for_clip(k)).decoded)
        scores.append(bench.pesq_wb(ref, aligned))
    return sum(scores) / len(scores)


def test_speech_quality_without_loss(speech):
    # libopus 1.3 (FEC mode 1 forces SILK and narrows the band) scores about 2.2 here.
    assert mean_pesq_wb(speech, lambda k: bench.no_loss()) > 2.7


def test_speech_quality_at_ten_percent_random_loss(speech):
    assert mean_pesq_wb(speech, lambda k: bench.random_loss(0.10, seed=k + 1)) > 2.3


def test_decoder_complexity_setting():
    config = vv.VornAudioDecoderConfig()
    assert config.complexity == 7
    for complexity in (0, 5, 10):
        config.complexity = complexity
        assert vv.VornDecoder(config).pop(960) == ([0.0] * 960, True)
    with pytest.raises(vv.VornError, match=r"^invalid complexity 11; must be in range 0\.\.=10$"):
        config.complexity = 11
    assert config.complexity == 10


def test_deep_redundancy_and_burst_delay_settings():
    encoder_config = vv.VornAudioEncoderConfig()
    assert encoder_config.dred_duration_ms == 200
    encoder_config.dred_duration_ms = 0
    assert vv.VornEncoder(encoder_config).dump()["encoder"]["opus"]["dred_duration_ms"] == 0
    with pytest.raises(vv.VornError, match=r"^invalid dred_duration_ms 5000; must be in range 0\.\.=1040$"):
        encoder_config.dred_duration_ms = 5000
    assert encoder_config.dred_duration_ms == 0

    config = vv.VornAudioDecoderConfig()
    assert config.burst_delay_ms == 0
    config.burst_delay_ms = 60
    assert config.burst_delay_ms == 60
    with pytest.raises(vv.VornError, match=r"^invalid burst_delay_ms 61; must be in range 0\.\.=60$"):
        config.burst_delay_ms = 61
    assert config.burst_delay_ms == 60
    assert vv.VornDecoder(config).dump()["decoder"]["jitter_buffer"]["audio_lost_dred"] == 0
