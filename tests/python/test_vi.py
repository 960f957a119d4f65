"""The voice isolation effect from Python: VornViConfig, insert_vi /
set_vi_config, and the effect cleaning noise in an encoder's pipeline."""
import inspect
import json

import numpy as np
import pytest

import vorn_voice as vv


def test_config_defaults_values_and_conversions():
    config = vv.VornViConfig()
    assert (config.enabled, config.attenuation_limit_db) == (True, 100.0)
    config = vv.VornViConfig(False, attenuation_limit_db=12)  # an int converts
    assert (config.enabled, config.attenuation_limit_db) == (False, 12.0)
    config.enabled = True
    config.attenuation_limit_db = 0.1
    assert config.enabled and config.attenuation_limit_db == pytest.approx(0.1)  # stored as float32
    with pytest.raises(TypeError, match="attenuation_limit_db"):
        vv.VornViConfig(attenuation_limit_db="loud")
    with pytest.raises(TypeError):
        config.attenuation_limit_db = None


def test_signatures_and_docstrings():
    assert str(inspect.signature(vv.VornViConfig)) == "(enabled=True, attenuation_limit_db=100.0)"
    assert vv.VornViConfig.__doc__.startswith(
        "Configuration for the Voice Isolation effect.\n\n"
        "The effect is based on DeepFilterNet and separates speech from background sound. The first\n"
        "instance loads the inference model, additional instances share it.")
    assert vv.VornViConfig.enabled.__doc__ == "Whether the effect is active"
    assert vv.VornViConfig.attenuation_limit_db.__doc__ == (
        "Upper bound for how much background sound is attenuated, in dB\nMust be in range 0..=100.")
    assert str(inspect.signature(vv.VornPipeline.insert_vi)) == "(self, /, index, config)"
    assert str(inspect.signature(vv.VornPipeline.set_vi_config)) == "(self, /, effect_id, config)"
    assert vv.VornPipeline.insert_vi.__doc__.startswith("Insert a Voice Isolation effect at the specified index.")
    assert "config: Voice isolation configuration" in vv.VornPipeline.insert_vi.__doc__
    assert vv.VornPipeline.set_vi_config.__doc__.startswith("Replace the configuration of a Voice Isolation effect.")


def test_insert_dump_set_and_errors():
    pipeline = vv.VornDecoder(vv.VornAudioDecoderConfig()).pipeline
    config = vv.VornViConfig()
    vi_id = pipeline.insert_vi(0, config)
    config.enabled = False  # copied at insertion: the effect does not see this
    assert pipeline.get_effect_type(vi_id) is vv.VornEffectType.Vi
    assert json.loads(pipeline.dump()) == [{"type": "vi", "enabled": True, "attenuation_limit_db": 100.0,
                                            "failed": False}]
    pipeline.set_vi_config(vi_id, vv.VornViConfig(False, 6.5))
    assert pipeline.dump() == '[{"attenuation_limit_db":6.5,"enabled":false,"failed":false,"type":"vi"}]'

    vad_id = pipeline.insert_vad(1, vv.VornVadConfig())
    cases = [
        (lambda: pipeline.set_vi_config(vad_id, vv.VornViConfig()), "effect is not of type Vi"),
        (lambda: pipeline.set_vad_config(vi_id, vv.VornVadConfig()), "effect is not of type Vad"),
        (lambda: pipeline.set_vi_config(vad_id ^ 1, vv.VornViConfig()), f"effect with id {vad_id ^ 1} not found"),
        (lambda: pipeline.insert_vi(3, vv.VornViConfig()), "index 3 out of bounds for index (max: 2)"),
    ]
    for call, text in cases:
        with pytest.raises(vv.VornError) as err:
            call()
        assert err.value.args == (text,)
    assert pipeline.effect_count == 2
    with pytest.raises(TypeError):
        pipeline.insert_vi(0, vv.VornVadConfig())


def level_db(x):
    return 10 * np.log10(max(float(np.mean(np.square(x, dtype=np.float64))), 1e-20))


def test_background_noise_is_removed_in_an_encoder_pipeline():
    noise = np.random.default_rng(5).uniform(-0.055, 0.055, 48000 * 2).astype(np.float32)  # about -30 dBFS

    def encoded_level(configure):
        encoder = vv.VornEncoder(vv.VornAudioEncoderConfig(bitrate_bps=64000))
        configure(encoder.pipeline)
        decoder = vv.VornDecoder(vv.VornAudioDecoderConfig())
        out = []
        for start in range(0, len(noise), 960):
            encoder.push(noise[start:start + 960])
            while (popped := encoder.pop()) is not None:
                decoder.push(popped[0])
            out.append(np.asarray(decoder.pop(960)[0], dtype=np.float32))
        return level_db(np.concatenate(out)[48000:])

    plain = encoded_level(lambda pipeline: None)
    cleaned = encoded_level(lambda pipeline: pipeline.insert_vi(0, vv.VornViConfig()))
    limited = encoded_level(lambda pipeline: pipeline.insert_vi(0, vv.VornViConfig(attenuation_limit_db=6)))
    assert plain - cleaned > 30
    assert 4 < plain - limited < 8
