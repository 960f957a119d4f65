"""Configuration values are checked where they are set: a value out of range
raises VornError naming the field, the value and the range; a value of the
wrong type raises TypeError naming the property."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

import vorn_voice as vv


def _assign(target: Any, name: str, value: Any) -> Callable[[], None]:
    return lambda: setattr(target, name, value)


def _range(field: str, value: Any, lo: Any, hi: Any) -> str:
    return f"invalid {field} {value}; must be in range {lo}..={hi}"


def _pipeline() -> vv.VornPipeline:
    return vv.VornEncoder(vv.VornAudioEncoderConfig()).pipeline


OUT_OF_RANGE: list[tuple[str, Callable[[], Any], str]] = [
    # encoder
    ("voice_mono(0)", lambda: vv.VornAudioEncoderConfig.voice_mono(0), _range("sample_rate", 0, 8000, 384000)),
    ("music_stereo(500000)", lambda: vv.VornAudioEncoderConfig.music_stereo(500000),
     _range("sample_rate", 500000, 8000, 384000)),
    ("encoder bitrate 100", lambda: vv.VornAudioEncoderConfig(bitrate_bps=100), _range("bitrate_bps", 100, 6000, 256000)),
    ("encoder bitrate 10**9", _assign(vv.VornAudioEncoderConfig(), "bitrate_bps", 10**9),
     _range("bitrate_bps", 10**9, 6000, 256000)),
    ("packet loss 150", lambda: vv.VornAudioEncoderConfig(packet_loss_perc=150), _range("packet_loss_perc", 150, 0, 100)),
    ("packet loss setter", _assign(vv.VornAudioEncoderConfig(), "packet_loss_perc", 101),
     _range("packet_loss_perc", 101, 0, 100)),
    ("encoder rate setter", _assign(vv.VornAudioEncoderConfig(), "sample_rate", 7999),
     _range("sample_rate", 7999, 8000, 384000)),
    ("position interval", lambda: vv.VornAudioEncoderConfig(position_update_interval_ms=2**63),
     _range("position_update_interval_ms", 2**63, 0, 3600000)),
    # decoder
    ("decoder rate 0", lambda: vv.VornAudioDecoderConfig(0), _range("sample_rate", 0, 8000, 384000)),
    ("decoder rate setter", _assign(vv.VornAudioDecoderConfig(), "sample_rate", 384001),
     _range("sample_rate", 384001, 8000, 384000)),
    ("complexity 11", _assign(vv.VornAudioDecoderConfig(), "complexity", 11), _range("complexity", 11, 0, 10)),
    # voice activity: a sensitivity holds -100..=1 in order, each detector its own range
    ("attack above 1", lambda: vv.VornVadSensitivity(1.5), _range("attack_threshold", 1.5, -100, 1)),
    ("release above attack", lambda: vv.VornVadSensitivity(0.5, 0.8), _range("release_threshold", 0.8, -100, 0.5)),
    ("attack NaN", lambda: vv.VornVadSensitivity(float("nan")), _range("attack_threshold", "nan", -100, 1)),
    ("attack setter below release", _assign(vv.VornVadSensitivity(0.9, 0.8), "attack_threshold", 0.7),
     _range("attack_threshold", 0.7, 0.8, 1)),
    ("release setter above attack", _assign(vv.VornVadSensitivity(0.9, 0.8), "release_threshold", 0.95),
     _range("release_threshold", 0.95, -100, 0.9)),
    ("negative probability", lambda: vv.VornVadConfig(vv.VornVadSensitivity(-0.5, -0.6)),
     _range("voice_activity.attack_threshold", -0.5, 0, 1)),
    ("gate above full scale", _assign(vv.VornVadConfig(), "volume_gate", vv.VornVadSensitivity(0.5, 0.4)),
     _range("volume_gate.attack_threshold", 0.5, -100, 0)),
    # voice isolation, audio processing module
    ("negative attenuation", lambda: vv.VornViConfig(attenuation_limit_db=-12), _range("attenuation_limit_db", -12, 0, 100)),
    ("attenuation setter", _assign(vv.VornViConfig(), "attenuation_limit_db", 101.5),
     _range("attenuation_limit_db", 101.5, 0, 100)),
    ("apm playback rate", lambda: _pipeline().insert_apm(0, 0, True, vv.VornApmConfig()),
     _range("playback_sample_rate", 0, 8000, 384000)),
]


@pytest.mark.parametrize("call, text", [case[1:] for case in OUT_OF_RANGE], ids=[case[0] for case in OUT_OF_RANGE])
def test_values_out_of_range_are_refused_where_set(call: Callable[[], Any], text: str) -> None:
    with pytest.raises(vv.VornError) as info:
        call()
    assert info.value.args == (text,)


def test_a_refused_assignment_keeps_the_old_value_and_bounds_are_accepted() -> None:
    config = vv.VornAudioEncoderConfig(sample_rate=8000, bitrate_bps=6000, packet_loss_perc=0)
    config.bitrate_bps = 256000
    with pytest.raises(vv.VornError):
        config.bitrate_bps = 256001
    assert config.bitrate_bps == 256000
    vv.VornAudioDecoderConfig(384000, stereo=True)
    sensitivity = vv.VornVadSensitivity(1, 1)
    sensitivity.release_threshold = -100
    sensitivity.attack_threshold = -100
    vv.VornVadConfig(voice_activity=vv.VornVadSensitivity(0, 0), volume_gate=vv.VornVadSensitivity(0, -100))
    vv.VornViConfig(attenuation_limit_db=0)


def test_apm_playback_delay_is_checked() -> None:
    pipeline = _pipeline()
    apm_id = pipeline.insert_apm(0, 48000, False, vv.VornApmConfig())
    pipeline.update_apm_playback(apm_id, [0.0] * 10, 500)
    with pytest.raises(vv.VornError) as info:
        pipeline.update_apm_playback(apm_id, [0.0] * 10, 501)
    assert info.value.args == (_range("delay_ms", 501, 0, 500),)


WRONG_TYPES: list[tuple[Any, str, Any, str]] = [
    (vv.VornViConfig(), "enabled", "no", "VornViConfig.enabled must be bool, not str"),
    (vv.VornViConfig(), "attenuation_limit_db", None, "VornViConfig.attenuation_limit_db must be float, not NoneType"),
    (vv.VornAudioEncoderConfig(), "bitrate_bps", None, "VornAudioEncoderConfig.bitrate_bps must be int, not NoneType"),
    (vv.VornAudioEncoderConfig(), "sample_rate", 48000.0, "VornAudioEncoderConfig.sample_rate must be int, not float"),
    (vv.VornAudioEncoderConfig(), "stereo", [True], "VornAudioEncoderConfig.stereo must be bool, not list"),
    (vv.VornAudioDecoderConfig(), "complexity", "7", "VornAudioDecoderConfig.complexity must be int, not str"),
    (vv.VornVadSensitivity(), "attack_threshold", "0.5", "VornVadSensitivity.attack_threshold must be float, not str"),
    (vv.VornApmConfig(), "noise_suppression_level", 2,
     "VornApmConfig.noise_suppression_level must be VornNoiseSuppressionLevel, not int"),
    (vv.VornApmConfig(), "echo_canceller", "yes", "VornApmConfig.echo_canceller must be bool, not str"),
]


@pytest.mark.parametrize("target, name, value, text", WRONG_TYPES, ids=[f"{c[0].__class__.__name__}.{c[1]}" for c in WRONG_TYPES])
def test_assigning_the_wrong_type_names_the_property(target: Any, name: str, value: Any, text: str) -> None:
    with pytest.raises(TypeError) as info:
        setattr(target, name, value)
    assert str(info.value) == text


def test_integer_overflow_names_the_property() -> None:
    config = vv.VornAudioEncoderConfig()
    with pytest.raises(OverflowError, match=r"^VornAudioEncoderConfig\.sample_rate: "):
        config.sample_rate = -1
    with pytest.raises(OverflowError, match=r"^VornAudioEncoderConfig\.sample_rate: "):
        config.sample_rate = 2**32


def test_pop_refuses_more_than_one_second() -> None:
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig(16000, stereo=True))
    samples, silent = decoder.pop(32000)
    assert len(samples) == 32000 and silent
    with pytest.raises(vv.VornError) as info:
        decoder.pop(2**31)
    assert info.value.args == (_range("num_samples", 2**31, 0, 32000),)
    decoder.pop_into(np.zeros(32000, dtype=np.float32))
    with pytest.raises(vv.VornError) as info:
        decoder.pop_into(np.zeros(32001, dtype=np.float32))
    assert info.value.args == (_range("buffer length", 32001, 0, 32000),)
