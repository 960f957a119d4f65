"""VornPipeline container operations from Python (the built-in effects'
insert and set methods are tested with those effects)."""
import inspect
import threading

import pytest

import vorn_voice as vv


@pytest.fixture(params=["encoder", "decoder"])
def owner(request):
    if request.param == "encoder":
        return vv.VornEncoder(vv.VornAudioEncoderConfig())
    return vv.VornDecoder(vv.VornAudioDecoderConfig())


def test_empty_pipeline(owner):
    pipeline = owner.pipeline
    assert pipeline.effect_count == 0
    assert pipeline.dump() == "[]"
    assert owner.dump()["pipeline"] == []


def test_errors_name_the_argument_and_id(owner):
    pipeline = owner.pipeline
    cases = [
        (lambda: pipeline.get_effect_id(0), "index 0 out of bounds for index (max: 0)"),
        (lambda: pipeline.get_effect_index(7), "effect with id 7 not found"),
        (lambda: pipeline.get_effect_type(7), "effect with id 7 not found"),
        (lambda: pipeline.remove_effect(7), "effect with id 7 not found"),
        (lambda: pipeline.move_effect(7, 1), "index 1 out of bounds for new_index (max: 0)"),
        (lambda: pipeline.move_effect(7, 0), "effect with id 7 not found"),
    ]
    for call, text in cases:
        with pytest.raises(vv.VornError) as err:
            call()
        assert err.value.args == (text,)


def test_argument_conversion():
    pipeline = vv.VornEncoder(vv.VornAudioEncoderConfig()).pipeline
    with pytest.raises(OverflowError):
        pipeline.get_effect_id(-1)
    with pytest.raises(OverflowError):
        pipeline.remove_effect(2**32)
    with pytest.raises(TypeError):
        pipeline.get_effect_index("1")
    with pytest.raises(TypeError):
        vv.VornPipeline()


def test_signatures_and_docstrings():
    assert str(inspect.signature(vv.VornPipeline.move_effect)) == "(self, /, effect_id, new_index)"
    assert str(inspect.signature(vv.VornPipeline.get_effect_id)) == "(self, /, index)"
    doc = vv.VornPipeline.__doc__
    assert doc.startswith("VORN audio processing pipeline.\n\nThe pipeline manages a chain of audio effects")
    assert "insert_vad(0, VornVadConfig())" in doc
    assert vv.VornPipeline.effect_count.__doc__ == "Get the number of effects in the pipeline."
    assert vv.VornPipeline.dump.__doc__.splitlines()[0] == "Dump the pipeline configuration as a JSON string."
    assert "Use this to add VAD, APM, VI or custom effects to the encoder.\n" in vv.VornEncoder.pipeline.__doc__
    assert "Use this to add VAD, APM, VI or custom effects to the decoder output.\n" in vv.VornDecoder.pipeline.__doc__


def test_handle_outlives_owner_and_works_from_other_threads():
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig())
    pipeline = encoder.pipeline
    del encoder
    results = []
    t = threading.Thread(target=lambda: results.append((pipeline.effect_count, pipeline.dump())))
    t.start()
    t.join()
    assert results == [(0, "[]")]


def test_only_the_owner_thread_fetches_the_pipeline_but_any_thread_uses_it():
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig())
    pipeline = encoder.pipeline
    results = []

    def elsewhere():
        try:
            encoder.pipeline
        except RuntimeError as error:
            results.append(str(error))
        results.append(pipeline.insert_vad(0, vv.VornVadConfig()) != 0)

    t = threading.Thread(target=elsewhere)
    t.start()
    t.join()
    assert results == ["VornEncoder is unsendable, but sent to another thread", True]
    assert encoder.pipeline.effect_count == 1
