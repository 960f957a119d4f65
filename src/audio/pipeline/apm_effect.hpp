// The audio processing module effect: an ApmProcessor (one module instance,
// 2 channels at 48 kHz both ways, and its playback input converter) as a
// link of a pipeline, with the pipeline operations that insert it,
// reconfigure it and feed it the playback stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio/apm.hpp"
#include "audio/config_ranges.hpp"
#include "audio/pipeline/effect.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "common/result.hpp"

namespace vorn::audio {

class ApmEffect final : public Effect {
 public:
  explicit ApmEffect(std::unique_ptr<ApmProcessor> processor) : processor_(std::move(processor)) {}

  EffectType type() const override { return EffectType::Apm; }
  // Capture processing of the block in place; an empty slot stays empty.
  void process(BlockSlot& slot) override { processor_->process(slot); }
  nlohmann::json dump() const override { return processor_->describe(); }

  void set_config(const ApmConfig& config) { processor_->set_config(config); }
  void update_playback(std::span<const float> samples, uint64_t delay_ms) {
    processor_->update_playback(samples, delay_ms);
  }
  const ApmProcessor& processor() const { return *processor_; }

 private:
  std::unique_ptr<ApmProcessor> processor_;
};

// Creates the module with the mapped configuration and the playback
// converter (rate and layout of the samples later fed to
// update_apm_playback), then inserts the effect at `index`; its new ID.
// Nothing is inserted when the module or the converter cannot be made.
Result<uint32_t, PipelineError> insert_apm(Pipeline& pipeline, size_t index, uint32_t playback_sample_rate,
                                           bool playback_stereo, const ApmConfig& config);
// Applies a new configuration to the running module of effect `effect_id`.
Result<void, PipelineError> set_apm_config(Pipeline& pipeline, uint32_t effect_id, const ApmConfig& config);
// Feeds playback samples (interleaved, at the effect's playback rate and
// layout) and the estimated playback-to-capture delay to effect `effect_id`.
// `shape`, when the samples came as a 2-D array, must match the playback
// layout given to insert_apm.
Result<void, PipelineError> update_apm_playback(Pipeline& pipeline, uint32_t effect_id, std::span<const float> samples,
                                                uint64_t delay_ms, const std::optional<SampleShape>& shape = {});

}  // namespace vorn::audio
