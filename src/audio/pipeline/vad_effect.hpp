// The voice activity effect: a VadProcessor as a link of a pipeline, with
// the pipeline operations that insert and reconfigure it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/pipeline/effect.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "audio/vad.hpp"
#include "common/result.hpp"

namespace vorn::audio {

class VadEffect final : public Effect {
 public:
  // One RNNoise state per effect, created here and never shared.
  explicit VadEffect(const VadProcessorConfig& config) : processor_(config) {}

  EffectType type() const override { return EffectType::Vad; }
  // Hands the block to the processor and puts back the next block it
  // releases, marked silent or not, or nothing while it holds blocks back.
  void process(BlockSlot& slot) override { processor_.process(slot); }
  nlohmann::json dump() const override { return processor_.describe(); }

  // Ranges only: state, hold count, queued blocks and RNNoise stay.
  void set_config(const VadProcessorConfig& config) { processor_.set_config(config); }
  const VadProcessor& processor() const { return processor_; }

 private:
  VadProcessor processor_;
};

// Builds a voice activity effect and inserts it at `index`; its new ID.
Result<uint32_t, PipelineError> insert_vad(Pipeline& pipeline, size_t index, const VadProcessorConfig& config);
// Replaces the configuration of the voice activity effect `effect_id`.
Result<void, PipelineError> set_vad_config(Pipeline& pipeline, uint32_t effect_id, const VadProcessorConfig& config);

}  // namespace vorn::audio
