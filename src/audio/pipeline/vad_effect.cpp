/*
 * Builds voice activity effects and changes their settings, always through the pipeline's locked
 * insert and with_effect operations.
 */
#include "audio/pipeline/vad_effect.hpp"

#include <memory>

namespace vorn::audio {

Result<uint32_t, PipelineError> insert_vad(Pipeline& pipeline, size_t index, const VadProcessorConfig& config) {
  // The VadEffect is built before insert takes the pipeline's lock.
  return pipeline.insert(index, std::make_unique<VadEffect>(config));
}

Result<void, PipelineError> set_vad_config(Pipeline& pipeline, uint32_t effect_id, const VadProcessorConfig& config) {
  return pipeline.with_effect(effect_id, EffectType::Vad, [&](Effect& effect) -> Result<void, PipelineError> {
    // with_effect has already matched EffectType::Vad; this cast also fails for any other Effect
    // reporting that type.
    auto* vad = dynamic_cast<VadEffect*>(&effect);
    if (!vad) return fail(PipelineError::wrong_type(EffectType::Vad));
    vad->set_config(config);
    return {};
  });
}

}  // namespace vorn::audio
