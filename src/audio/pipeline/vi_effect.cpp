/*
 * Builds voice isolation effects and changes their settings through the pipeline. Building the
 * processor can fail, and only a built processor reaches insert.
 */
#include "audio/pipeline/vi_effect.hpp"

namespace vorn::audio {

Result<uint32_t, PipelineError> insert_vi(Pipeline& pipeline, size_t index, const VoiceIsolationConfig& config) {
  // A failure is turned into a VoiceIsolationFailed error carrying the processor's own text, and
  // the pipeline is left unchanged.
  auto created = VoiceIsolationProcessor::create(config.enabled, config.attenuation_limit_db);
  if (!created) return fail(PipelineError{PipelineError::Kind::VoiceIsolationFailed, created.error().text});
  return pipeline.insert(index, std::make_unique<VoiceIsolationEffect>(std::move(created).value()));
}

Result<void, PipelineError> set_vi_config(Pipeline& pipeline, uint32_t effect_id, const VoiceIsolationConfig& config) {
  return pipeline.with_effect(effect_id, EffectType::Vi, [&](Effect& effect) -> Result<void, PipelineError> {
    // with_effect has already matched EffectType::Vi; this cast also fails for any other Effect
    // reporting that type.
    auto* vi = dynamic_cast<VoiceIsolationEffect*>(&effect);
    if (!vi) return fail(PipelineError::wrong_type(EffectType::Vi));
    vi->set_config(config);
    return {};
  });
}

}  // namespace vorn::audio
