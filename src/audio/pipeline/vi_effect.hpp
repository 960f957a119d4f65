// The voice isolation effect: a VoiceIsolationProcessor as a link of a
// pipeline, with the pipeline operations that insert and reconfigure it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/pipeline/effect.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "audio/voice_isolation.hpp"
#include "common/result.hpp"

namespace vorn::audio {

class VoiceIsolationEffect final : public Effect {
 public:
  explicit VoiceIsolationEffect(std::unique_ptr<VoiceIsolationProcessor> processor)
      : processor_(std::move(processor)) {}

  EffectType type() const override { return EffectType::Vi; }
  // Processes the block in place; an empty slot stays empty.
  void process(BlockSlot& slot) override { processor_->process(slot); }
  nlohmann::json dump() const override { return processor_->describe(); }

  void set_config(const VoiceIsolationConfig& config) {
    processor_->set_config(config.enabled, config.attenuation_limit_db);
  }
  const VoiceIsolationProcessor& processor() const { return *processor_; }

 private:
  std::unique_ptr<VoiceIsolationProcessor> processor_;
};

// Builds the processor (loading or sharing the model) before taking the
// pipeline's lock, then inserts the effect at `index`; its new ID. Nothing is
// inserted when the processor cannot be built.
Result<uint32_t, PipelineError> insert_vi(Pipeline& pipeline, size_t index, const VoiceIsolationConfig& config);
// Replaces the configuration of the voice isolation effect `effect_id`.
Result<void, PipelineError> set_vi_config(Pipeline& pipeline, uint32_t effect_id, const VoiceIsolationConfig& config);

}  // namespace vorn::audio
