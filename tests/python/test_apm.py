"""The audio processing module effect from Python: VornApmConfig, its two
enumerations, insert_apm / set_apm_config / update_apm_playback, and the
module's work on real signals seen through an encoder and a decoder."""
import inspect
import json
import shutil
import subprocess

import numpy as np
import pytest

import vorn_voice as vv

NS = vv.VornNoiseSuppressionLevel
GC = vv.VornGainControllerVersion


def test_config_defaults_and_attributes():
    config = vv.VornApmConfig()
    assert (config.echo_canceller, config.high_pass_filter, config.transient_suppressor) == (False, False, False)
    assert config.noise_suppression_level is getattr(NS, "None")
    assert config.gain_controller_version is getattr(GC, "None")

    high = vv.VornApmConfig.with_noise_suppression(NS.High)
    assert high.noise_suppression_level is NS.High
    assert (high.echo_canceller, high.high_pass_filter, high.transient_suppressor) == (False, False, False)
    assert high.gain_controller_version is getattr(GC, "None")

    config = vv.VornApmConfig(True, high_pass_filter=True, transient_suppressor=True,
                              noise_suppression_level=NS.VeryHigh, gain_controller_version=GC.V2)
    assert (config.echo_canceller, config.high_pass_filter, config.transient_suppressor) == (True, True, True)
    assert config.noise_suppression_level is NS.VeryHigh and config.gain_controller_version is GC.V2
    config.echo_canceller = False
    config.noise_suppression_level = NS.Low
    config.gain_controller_version = GC.V1
    assert not config.echo_canceller
    assert config.noise_suppression_level is NS.Low and config.gain_controller_version is GC.V1

    with pytest.raises(TypeError):
        config.noise_suppression_level = 2  # an integer is not a member
    with pytest.raises(TypeError):
        config.gain_controller_version = NS.Low
    with pytest.raises(TypeError):
        vv.VornApmConfig.with_noise_suppression("High")


def test_signatures_and_docstrings():
    assert str(inspect.signature(vv.VornApmConfig)) == (
        "(echo_canceller=False, high_pass_filter=False, transient_suppressor=False, "
        "noise_suppression_level=VornNoiseSuppressionLevel.None, gain_controller_version=VornGainControllerVersion.None)"
    )
    assert str(inspect.signature(vv.VornApmConfig.with_noise_suppression)) == "(level)"
    assert str(inspect.signature(vv.VornPipeline.insert_apm)) == (
        "(self, /, index, playback_sample_rate, playback_stereo, config)"
    )
    assert str(inspect.signature(vv.VornPipeline.update_apm_playback)) == "(self, /, effect_id, samples, delay_ms)"
    assert vv.VornApmConfig.__doc__.startswith("Configuration for Audio Processing Module effect.")
    assert vv.VornApmConfig.__init__.__doc__.startswith("Create a new APM configuration.")
    assert vv.VornApmConfig.with_noise_suppression.__doc__.startswith(
        "Create a configuration with noise suppression enabled.")
    docs = {"echo_canceller": "Enable echo cancellation", "high_pass_filter": "Enable high-pass filter",
            "transient_suppressor": "Enable transient suppression",
            "noise_suppression_level": "Noise suppression level", "gain_controller_version": "Gain controller version"}
    for name, doc in docs.items():
        assert getattr(vv.VornApmConfig, name).__doc__ == doc
    insert = vv.VornPipeline.insert_apm.__doc__
    for line in ("Insert an APM effect at the specified index.",
                 "playback_sample_rate: Sample rate of playback audio for echo cancellation",
                 "playback_stereo: Whether playback audio is stereo", "config: APM configuration"):
        assert line in insert
    assert vv.VornPipeline.set_apm_config.__doc__.startswith("Replace the configuration of an APM effect.")
    assert vv.VornPipeline.update_apm_playback.__doc__.startswith(
        "Feed playback audio into an APM effect for echo cancellation.")


def test_insert_dump_and_effect_type_errors():
    pipeline = vv.VornEncoder(vv.VornAudioEncoderConfig()).pipeline
    vad_id = pipeline.insert_vad(0, vv.VornVadConfig())
    apm_id = pipeline.insert_apm(1, 44100, False, vv.VornApmConfig.with_noise_suppression(NS.High))
    assert pipeline.get_effect_type(apm_id) is vv.VornEffectType.Apm
    assert json.loads(pipeline.dump())[1] == {
        "type": "apm", "sample_rate": 44100, "stereo": False,
        "config": {"voice_activity_detection_mode": None, "capture_level_adjustment_enabled": False,
                   "high_pass_filter_enabled": False, "transient_suppression_enabled": False,
                   "echo_canceller_enabled": False, "noise_suppression_level": "High",
                   "gain_controller_version": None, "pre_amplifier_enabled": False},
    }
    pipeline.set_apm_config(apm_id, vv.VornApmConfig(echo_canceller=True, gain_controller_version=GC.V2))
    config = json.loads(pipeline.dump())[1]["config"]
    assert config["echo_canceller_enabled"] and config["gain_controller_version"] == "V2"
    assert config["noise_suppression_level"] is None

    cases = [
        (lambda: pipeline.set_apm_config(vad_id, vv.VornApmConfig()), "effect is not of type Apm"),
        (lambda: pipeline.update_apm_playback(vad_id, [0.0] * 10, 0), "effect is not of type Apm"),
        (lambda: pipeline.set_vad_config(apm_id, vv.VornVadConfig()), "effect is not of type Vad"),
        (lambda: pipeline.insert_apm(0, 0, True, vv.VornApmConfig()),
         "invalid playback_sample_rate 0; must be in range 8000..=384000"),
        # The playback of this effect is mono (44100 Hz, stereo False).
        (lambda: pipeline.update_apm_playback(apm_id, np.zeros((441, 2), dtype=np.float32), 0),
         "samples of shape (441, 2) do not match mono input; pass shape (frames, 1) or 1-D samples"),
        (lambda: pipeline.insert_apm(3, 48000, True, vv.VornApmConfig()), "index 3 out of bounds for index (max: 2)"),
    ]
    for call, text in cases:
        with pytest.raises(vv.VornError) as err:
            call()
        assert err.value.args == (text,)
    assert pipeline.effect_count == 2

    pipeline.update_apm_playback(apm_id, np.zeros(441, dtype=np.float32), 500)
    pipeline.update_apm_playback(apm_id, np.zeros((441, 1), dtype=np.int16), 0)
    with pytest.raises(TypeError, match="^bytes are not PCM samples"):
        pipeline.update_apm_playback(apm_id, bytes(882), 0)
    with pytest.raises(OverflowError):
        pipeline.update_apm_playback(apm_id, [0.0], 2**64)
    with pytest.raises(TypeError):
        pipeline.update_apm_playback(apm_id, "0.0", 0)
    with pytest.raises(OverflowError):
        pipeline.insert_apm(0, 2**32, True, vv.VornApmConfig())


def speech():
    if not (shutil.which("espeak-ng") and shutil.which("sox")):
        pytest.skip("espeak-ng and sox are needed for speech")
    cmd = ("espeak-ng --stdout 'The quick brown fox jumps over the lazy dog. Voice chat sounds clear today, "
           "and everyone in the room can hear you speaking.' 2>/dev/null | "
           "sox -V1 -t wav - -t raw -r 48000 -c 1 -e floating-point -b 32 - gain -n -3")
    raw = subprocess.run(["sh", "-c", cmd], check=True, capture_output=True, timeout=60).stdout
    return np.frombuffer(raw, dtype=np.float32)


def level_db(x):
    return 10 * np.log10(max(float(np.mean(np.square(x, dtype=np.float64))), 1e-20))


def round_trip(capture, config, playback=None, delay_ms=0, playback_rate=48000):
    """Sends mono 48 kHz capture through an encoder with an APM effect and a
    decoder; feeds each 20 ms of playback before the matching capture."""
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig(bitrate_bps=64000))
    apm_id = encoder.pipeline.insert_apm(0, playback_rate, False, config)
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig())
    step = playback_rate // 50
    out = []
    for k, start in enumerate(range(0, len(capture) - 959, 960)):
        if playback is not None:
            encoder.pipeline.update_apm_playback(apm_id, playback[k * step:(k + 1) * step], delay_ms)
        encoder.push(capture[start:start + 960])
        while (popped := encoder.pop()) is not None:
            decoder.push(popped[0])
        samples, _ = decoder.pop(960)
        out.append(np.asarray(samples, dtype=np.float32))
    return np.concatenate(out)


def test_noise_suppression_lowers_white_noise_by_level():
    noise = np.random.default_rng(3).uniform(-0.055, 0.055, 48000 * 3).astype(np.float32)  # about -30 dBFS
    tail = slice(48000, None)  # after the suppressor has adapted
    reference = level_db(round_trip(noise, vv.VornApmConfig())[tail])
    assert abs(reference - level_db(noise)) < 3
    drops = [reference - level_db(round_trip(noise, vv.VornApmConfig.with_noise_suppression(level))[tail])
             for level in (NS.Low, NS.Moderate, NS.High, NS.VeryHigh)]
    assert drops[0] > 3 and drops[-1] > 12
    assert drops == sorted(drops)


def test_default_config_passes_speech_and_echo_is_cancelled():
    voice = speech()
    # Far-end speech is played back; the microphone hears it 30 ms later at -6 dB.
    delay = 48000 * 30 // 1000
    echo = np.concatenate([np.zeros(delay, dtype=np.float32), 0.5 * voice]).astype(np.float32)
    tail = slice(len(echo) // 2, None)  # after the canceller has converged
    passed = round_trip(echo, vv.VornApmConfig())
    assert abs(level_db(passed[tail]) - level_db(echo[tail])) < 3
    playback = np.concatenate([voice, np.zeros(len(echo), dtype=np.float32)])
    cancelled = round_trip(echo, vv.VornApmConfig(echo_canceller=True), playback=playback, delay_ms=30)
    assert level_db(passed[tail]) - level_db(cancelled[tail]) > 10
    # Without the playback stream the canceller has nothing to subtract.
    unfed = round_trip(echo, vv.VornApmConfig(echo_canceller=True))
    assert abs(level_db(passed[tail]) - level_db(unfed[tail])) < 3


def test_gain_controller_2_raises_quiet_speech():
    quiet = (speech() * 10 ** (-45 / 20)).astype(np.float32)
    quiet = np.tile(quiet, 2)  # long enough to adapt
    tail = slice(len(quiet) // 2, None)
    raised = round_trip(quiet, vv.VornApmConfig(gain_controller_version=GC.V2))
    assert level_db(raised[tail]) - level_db(quiet[tail]) > 10
