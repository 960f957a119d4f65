"""The voice activity effect from Python: VornVadSensitivity, VornVadConfig,
insert_vad / set_vad_config, and an encoder that stops sending in silence."""
import inspect
import json
import shutil
import subprocess

import numpy as np
import pytest

import vorn_voice as vv


def f32(x):
    return float(np.float32(x))


def speech():
    """Mono 48 kHz speech from espeak-ng and sox, -3 dBFS peak."""
    if not (shutil.which("espeak-ng") and shutil.which("sox")):
        pytest.skip("espeak-ng and sox are needed for speech")
    cmd = ("espeak-ng --stdout 'Voice chat sounds clear today, and everyone can hear you.' 2>/dev/null | "
           "sox -V1 -t wav - -t raw -r 48000 -c 1 -e floating-point -b 32 - gain -n -3")
    raw = subprocess.run(["sh", "-c", cmd], check=True, capture_output=True, timeout=60).stdout
    return np.frombuffer(raw, dtype=np.float32)


def test_sensitivity_defaults_and_values():
    s = vv.VornVadSensitivity()
    assert (s.attack_threshold, s.release_threshold) == (f32(0.9), f32(0.8))
    s = vv.VornVadSensitivity(-40, release_threshold=-50)  # ints convert
    assert (s.attack_threshold, s.release_threshold) == (-40.0, -50.0)
    s.attack_threshold = -45
    assert s.attack_threshold == -45.0
    with pytest.raises(TypeError):
        vv.VornVadSensitivity("0.5")
    with pytest.raises(TypeError):
        s.release_threshold = None


def test_config_defaults_none_and_copies():
    for config in (vv.VornVadConfig(), vv.VornVadConfig(voice_activity=None)):
        va = config.voice_activity
        assert (va.attack_threshold, va.release_threshold) == (f32(0.9), f32(0.8))
        assert config.volume_gate is None
    disabled = vv.VornVadConfig.disabled()
    assert disabled.voice_activity is None and disabled.volume_gate is None

    gate = vv.VornVadSensitivity(-40, -50)
    config = vv.VornVadConfig(vv.VornVadSensitivity(0.5, 0.4), volume_gate=gate)
    gate.attack_threshold = 0  # copied in: the config keeps -40
    assert config.volume_gate.attack_threshold == -40.0
    read = config.voice_activity
    read.attack_threshold = 0.75  # a copy: the config keeps 0.5
    assert config.voice_activity.attack_threshold == 0.5
    assert config.voice_activity is not config.voice_activity

    config.voice_activity = None  # unlike the constructor, None disables
    assert config.voice_activity is None
    config.volume_gate = vv.VornVadSensitivity(-30, -35)
    assert config.volume_gate.release_threshold == -35.0


@pytest.mark.parametrize("name", ["voice_activity", "volume_gate"])
def test_wrong_types_name_the_attribute(name):
    config = vv.VornVadConfig()
    for bad in (0.5, "x", vv.VornVadConfig()):
        with pytest.raises(TypeError, match=name):
            setattr(config, name, bad)
        with pytest.raises(TypeError, match=name):
            vv.VornVadConfig(**{name: bad})


def test_signatures_and_docstrings():
    assert str(inspect.signature(vv.VornVadConfig)) == "(voice_activity=None, volume_gate=None)"
    assert str(inspect.signature(vv.VornVadSensitivity)) == "(attack_threshold=0.9, release_threshold=0.8)"
    assert str(inspect.signature(vv.VornVadConfig.disabled)) == "()"
    assert str(inspect.signature(vv.VornPipeline.insert_vad)) == "(self, /, index, config)"
    assert str(inspect.signature(vv.VornPipeline.set_vad_config)) == "(self, /, effect_id, config)"
    assert vv.VornVadConfig.__doc__.startswith("Configuration for Voice Activity Detection effect.")
    assert vv.VornVadSensitivity.__doc__.startswith("Voice activity threshold configuration.")
    init = vv.VornVadConfig.__init__.__doc__
    assert init.startswith("Create a new VAD configuration.")
    assert "Voice activity sensitivity (default: enabled with 0.9/0.8 thresholds)" in init
    assert "Volume gate sensitivity (default: disabled)" in init
    assert vv.VornVadConfig.disabled.__doc__ == "Create a configuration that disables VAD entirely."
    assert vv.VornVadConfig.voice_activity.__doc__ == "Voice activity sensitivity (None to disable)"
    assert vv.VornVadConfig.volume_gate.__doc__ == "Volume gate sensitivity (None to disable)"
    assert vv.VornVadSensitivity.attack_threshold.__doc__ == "Threshold for triggering voice activity detection"
    assert vv.VornVadSensitivity.release_threshold.__doc__ == "Threshold for releasing voice activity detection"
    doc = vv.VornPipeline.insert_vad.__doc__
    for line in ("Insert a VAD effect at the specified index.", "index: Position to insert the effect",
                 "config: VAD configuration", "The effect ID for the inserted effect"):
        assert line in doc
    assert vv.VornPipeline.set_vad_config.__doc__.startswith("Replace the configuration of a VAD effect.")


def test_pipeline_insert_dump_and_set():
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig())
    pipeline = encoder.pipeline
    effect_id = pipeline.insert_vad(0, vv.VornVadConfig(volume_gate=vv.VornVadSensitivity(-30, -40.5)))
    assert effect_id != 0 and pipeline.effect_count == 1
    assert pipeline.get_effect_type(effect_id) is vv.VornEffectType.Vad
    assert pipeline.dump() == (
        '[{"buffer_size":0,"type":"vad","voice_activity":{"attack_threshold":0.9,"release_threshold":0.8},'
        '"volume_gate":{"attack_threshold":-30.0,"release_threshold":-40.5}}]'
    )
    with pytest.raises(vv.VornError) as err:
        pipeline.insert_vad(2, vv.VornVadConfig())
    assert err.value.args == ("index 2 out of bounds for index (max: 1)",)
    assert pipeline.effect_count == 1

    # The default configuration holds two blocks back.
    encoder.push([0.0] * 960 * 2)
    assert encoder.pop() is None
    assert json.loads(pipeline.dump())[0]["buffer_size"] == 2
    pipeline.set_vad_config(effect_id, vv.VornVadConfig.disabled())
    entry = json.loads(pipeline.dump())[0]
    assert entry["voice_activity"] is None and entry["volume_gate"] is None
    assert entry["buffer_size"] == 2  # state and queue stay
    assert encoder.dump()["pipeline"] == [entry]

    with pytest.raises(vv.VornError) as err:
        pipeline.set_vad_config(effect_id ^ 1, vv.VornVadConfig())
    assert err.value.args == (f"effect with id {effect_id ^ 1} not found",)
    with pytest.raises(TypeError):
        pipeline.insert_vad(0, vv.VornApmConfig())
    with pytest.raises(OverflowError):
        pipeline.set_vad_config(-1, vv.VornVadConfig())


def test_disabled_passes_every_block_as_speech():
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig())
    encoder.pipeline.insert_vad(0, vv.VornVadConfig.disabled())
    for _ in range(3):
        encoder.push([0.0] * 960)
        datagram, _, is_silent = encoder.pop()
        assert not is_silent


def test_encoder_stops_sending_in_silence():
    voice = speech()
    silence = np.zeros(48000, dtype=np.float32)
    signal = np.concatenate([silence[:24000], voice, silence])
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig())
    encoder.pipeline.insert_vad(0, vv.VornVadConfig())
    results = []
    for start in range(0, len(signal) - 959, 960):
        encoder.push(signal[start:start + 960])
        results.append(encoder.pop())
    sent = [r for r in results if r is not None]
    assert results[:20] == [None] * 20  # leading silence sends nothing
    assert sent[0][1:] == (True, False)  # speech starts: changed, not silent
    assert sent[-1][1:] == (True, True)  # one end-of-spurt packet
    last = max(i for i, r in enumerate(results) if r is not None)
    assert last < len(results) - 25  # and then nothing through the silence
    assert encoder.is_silent
