"""Module surface: exception type, enumerations, signatures, argument conversion."""
import inspect
import pydoc

import pytest

import vorn_voice as vv

CLASS_ORDER = [
    "VornConnectionPool", "VornRoom", "VornConnectionStats", "VornDatagram", "VornDatagramStream",
    "VornRpcStream", "VornRoomReceiver", "VornBlockStream", "VornSocket", "VornSocketInfo", "VornSocketMessage", "VornSocketStream",
    "VornSocketType", "VornEncoder", "VornDecoder", "VornAudioEncoderConfig", "VornAudioDecoderConfig",
    "VornPosition", "VornPipeline", "VornVadConfig", "VornVadSensitivity", "VornApmConfig",
    "VornNoiseSuppressionLevel", "VornGainControllerVersion", "VornViConfig", "VornEffectType",
    "VornTokenGenerator", "VornCipher", "VornCryptoPeerStatus",
]


def test_module_attributes_and_order():
    assert vv.__version__ == "2.0.0"
    assert vv.__doc__.startswith("VORN Python module.")
    assert "Provides Python bindings for VORN voice chat SDK, including:" in vv.__doc__
    names = [n for n in vars(vv) if n.startswith("Vorn")]
    assert names[0] == "VornError"
    present = names[1:]
    # Every class present stands in its documented place.
    assert present == [n for n in CLASS_ORDER if n in present]
    assert list(vars(vv))[-1] == "__version__"


def test_error_type():
    assert vv.VornError.__name__ == "PyVornError"
    assert vv.VornError.__module__ == "vorn_voice"
    assert issubclass(vv.VornError, Exception)
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig())
    with pytest.raises(vv.VornError) as info:
        encoder.set_position(0, 0, 0, channel=64)
    assert info.value.args == ("invalid channel; must be in range 0..=63",)


ENUMS = {
    vv.VornEffectType: {"Vad": 0, "Apm": 1, "Vi": 2, "Custom": 3},
    vv.VornNoiseSuppressionLevel: {"None": 0, "Low": 1, "Moderate": 2, "High": 3, "VeryHigh": 4},
    vv.VornGainControllerVersion: {"None": 0, "V1": 1, "V2": 2},
    vv.VornSocketType: {"Reliable": 0, "Unreliable": 1},
    vv.VornCryptoPeerStatus: {"Unknown": 0, "Unencrypted": 1, "Encrypted": 2, "PasswordMismatch": -1},
}


@pytest.mark.parametrize("cls", list(ENUMS), ids=lambda c: c.__name__)
def test_enumerations(cls):
    for name, value in ENUMS[cls].items():
        member = getattr(cls, name)
        assert member is getattr(cls, name)
        assert repr(member) == f"{cls.__name__}.{name}"
        assert int(member) == value
        assert member == value and not (member != value)
        assert member != value + 1
        assert member == member and hash(member) == hash(value)
        assert (member == name) is False
        assert member.__eq__(name) is NotImplemented
        with pytest.raises(TypeError):
            member < member  # noqa: B015
    with pytest.raises(TypeError):
        cls()


def test_members_of_different_enumerations_are_not_equal():
    assert int(vv.VornGainControllerVersion.V1) == int(vv.VornNoiseSuppressionLevel.Low)
    assert vv.VornGainControllerVersion.V1 != vv.VornNoiseSuppressionLevel.Low


def test_text_signatures():
    expected = {
        vv.VornEncoder: "(config, peer_id=0)",
        vv.VornEncoder.push: "(self, /, samples)",
        vv.VornEncoder.set_position: "(self, /, x, y, z, channel=0)",
        vv.VornAudioEncoderConfig: "(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, "
        "packet_loss_perc=15, position_update_interval_ms=0)",
        vv.VornAudioEncoderConfig.voice_mono: "(sample_rate)",
    }
    for obj, signature in expected.items():
        assert str(inspect.signature(obj)) == signature
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig())
    assert str(inspect.signature(encoder.set_position)) == "(x, y, z, channel=0)"
    assert vv.VornEncoder.push.__doc__.startswith("Push raw audio samples into the encoder.")


def public_callables():
    """(name, callable, class dict entry) of every public class, method,
    static method and constructor of the module."""
    for name in dir(vv):
        obj = getattr(vv, name)
        if name.startswith("_") or not callable(obj) or obj is vv.VornError:
            continue
        if not isinstance(obj, type):
            yield name, obj, None
            continue
        if type(vars(obj).get("__init__")).__name__ != "wrapper_descriptor":  # else not made from Python
            yield name, obj, None
        for attr, raw in vars(obj).items():
            if (attr.startswith("_") and attr != "__init__") or isinstance(raw, property):
                continue
            if callable(member := getattr(obj, attr)) and type(raw).__name__ != "wrapper_descriptor":
                yield f"{name}.{attr}", member, raw


def test_every_signature_shows_real_defaults_and_plain_names():
    seen = 0
    for name, member, raw in public_callables():
        parameters = inspect.signature(member).parameters.values()
        assert all(p.default is not Ellipsis for p in parameters), name
        if isinstance(raw, staticmethod):
            assert member.__self__ is None and member.__module__ == "vorn_voice", name
            assert "function_record" not in repr(member), name
        seen += 1
    assert seen > 60  # the walk reached them all (68 today)
    assert "function_record" not in pydoc.plain(pydoc.render_doc(vv.VornTokenGenerator))

    expected = {
        vv.VornRoom.create_socket: "(self, /, remote_peer_id, kind=VornSocketType.Reliable, priority=0, label=0)",
        vv.VornApmConfig: "(echo_canceller=False, high_pass_filter=False, transient_suppressor=False, "
        "noise_suppression_level=VornNoiseSuppressionLevel.None, gain_controller_version=VornGainControllerVersion.None)",
        vv.VornApmConfig.__init__: "(self, /, echo_canceller=False, high_pass_filter=False, transient_suppressor=False, "
        "noise_suppression_level=VornNoiseSuppressionLevel.None, gain_controller_version=VornGainControllerVersion.None)",
        vv.VornTokenGenerator.generate: "()",
        vv.VornTokenGenerator.from_access_key: "(access_key)",
    }
    for obj, signature in expected.items():
        assert str(inspect.signature(obj)) == signature
    # The defaults are the members themselves, and the wrapped methods keep
    # their names and documentation.
    kind = inspect.signature(vv.VornRoom.create_socket).parameters["kind"].default
    assert kind is vv.VornSocketType.Reliable
    assert vv.VornRoom.create_socket.__name__ == "create_socket"
    assert vv.VornRoom.create_socket.__qualname__ == "VornRoom.create_socket"
    assert vv.VornRoom.create_socket.__doc__.startswith("Open a socket to a peer for arbitrary data.")
    assert vv.VornTokenGenerator.generate.__doc__.startswith("Create a token generator with a new, random access key.")


@pytest.mark.parametrize("value, text", [
    (vv.VornAudioEncoderConfig(), "VornAudioEncoderConfig(sample_rate=48000, stereo=False, application_voip=True, "
     "bitrate_bps=32000, packet_loss_perc=15, position_update_interval_ms=0)"),
    (vv.VornAudioEncoderConfig.music_stereo(44100), "VornAudioEncoderConfig(sample_rate=44100, stereo=True, "
     "application_voip=False, bitrate_bps=128000, packet_loss_perc=15, position_update_interval_ms=0)"),
    (vv.VornAudioDecoderConfig(16000, True), "VornAudioDecoderConfig(sample_rate=16000, stereo=True, complexity=7)"),
    (vv.VornVadSensitivity(-40, -50.5), "VornVadSensitivity(attack_threshold=-40.0, release_threshold=-50.5)"),
    (vv.VornVadConfig(), "VornVadConfig(voice_activity=VornVadSensitivity(attack_threshold=0.9, "
     "release_threshold=0.8), volume_gate=None)"),
    (vv.VornApmConfig.with_noise_suppression(vv.VornNoiseSuppressionLevel.High),
     "VornApmConfig(echo_canceller=False, high_pass_filter=False, transient_suppressor=False, "
     "noise_suppression_level=VornNoiseSuppressionLevel.High, gain_controller_version=VornGainControllerVersion.None)"),
], ids=["encoder", "music_stereo", "decoder", "vad_sensitivity", "vad", "apm"])
def test_configuration_reprs_show_their_fields(value, text):
    assert repr(value) == text


@pytest.mark.parametrize("call, expected", [
    (lambda: vv.VornDecoder("x"), "config: vorn_voice.VornAudioDecoderConfig"),
    (lambda: vv.VornEncoder(1), "config: vorn_voice.VornAudioEncoderConfig"),
    (lambda: vv.VornEncoder(vv.VornAudioEncoderConfig()).pipeline.insert_vad(0, "x"), "config: vorn_voice.VornVadConfig"),
    (lambda: vv.VornEncoder(vv.VornAudioEncoderConfig()).pipeline.insert_apm(0, 48000, False, "x"),
     "config: vorn_voice.VornApmConfig"),
    (lambda: vv.VornApmConfig.with_noise_suppression(3), "level: vorn_voice.VornNoiseSuppressionLevel"),
])
def test_argument_errors_name_python_classes(call, expected):
    with pytest.raises(TypeError) as info:
        call()
    assert expected in str(info.value)
    assert "vorn::" not in str(info.value)
