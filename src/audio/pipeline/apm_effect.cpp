/*
 * Exposes the audio processing module to pipeline callers: insert_apm builds an ApmProcessor and
 * inserts it as an ApmEffect, while set_apm_config and update_apm_playback find the effect by ID
 * through with_apm, which checks its kind before running the change on it.
 */
#include "audio/pipeline/apm_effect.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace vorn::audio {

namespace {

// An empty error text is reported as an unknown error rather than as an empty parenthesis.
PipelineError initialization_failed(const ApmError& error) {
  return {PipelineError::Kind::AudioProcessingFailed,
          error.text.empty() ? std::string("unknown apm error") : fmt::format("failed to initialize apm ({})", error.text)};
}

// Runs `fn` on the effect; `fn` returns nothing or its own error.
template <typename F>
Result<void, PipelineError> with_apm(Pipeline& pipeline, uint32_t effect_id, F&& fn) {
  return pipeline.with_effect(effect_id, EffectType::Apm, [&](Effect& effect) -> Result<void, PipelineError> {
    // The cast is checked even though with_effect is given EffectType::Apm, so an effect of
    // another class reporting that type fails with wrong_type.
    auto* apm = dynamic_cast<ApmEffect*>(&effect);
    if (!apm) return fail(PipelineError::wrong_type(EffectType::Apm));
    // Chosen at compile time: a lambda returning void always succeeds, one returning a Result
    // passes its error on.
    if constexpr (std::is_void_v<decltype(fn(*apm))>) {
      fn(*apm);
      return {};
    } else {
      return fn(*apm);
    }
  });
}

}  // namespace

Result<uint32_t, PipelineError> insert_apm(Pipeline& pipeline, size_t index, uint32_t playback_sample_rate,
                                           bool playback_stereo, const ApmConfig& config) {
  auto created = ApmProcessor::create(playback_sample_rate, playback_stereo, config);
  if (!created) return fail(initialization_failed(created.error()));
  return pipeline.insert(index, std::make_unique<ApmEffect>(std::move(created).value()));
}

Result<void, PipelineError> set_apm_config(Pipeline& pipeline, uint32_t effect_id, const ApmConfig& config) {
  return with_apm(pipeline, effect_id, [&](ApmEffect& apm) { apm.set_config(config); });
}

Result<void, PipelineError> update_apm_playback(Pipeline& pipeline, uint32_t effect_id, std::span<const float> samples,
                                                uint64_t delay_ms, const std::optional<SampleShape>& shape) {
  return with_apm(pipeline, effect_id, [&](ApmEffect& apm) -> Result<void, PipelineError> {
    // A shape that does not fit the playback layout is rejected before any samples reach the
    // module.
    if (auto fits = check_shape(shape, apm.processor().playback_stereo()); !fits) {
      return fail(PipelineError{PipelineError::Kind::EffectFailed, fits.error().text});
    }
    apm.update_playback(samples, delay_ms);
    return {};
  });
}

}  // namespace vorn::audio
