// WebRTC's audio processing module over engine blocks: echo cancellation
// (fed with the playback stream), noise suppression, gain control, high-pass
// filter and transient suppression, at 48 kHz stereo both ways.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/apm_levels.hpp"
#include "audio/block.hpp"
#include "audio/resampler.hpp"
#include "common/result.hpp"

namespace vorn::audio {

struct ApmConfig {
  bool echo_canceller = false;
  bool high_pass_filter = false;
  bool transient_suppressor = false;
  NoiseSuppressionLevel noise_suppression_level = NoiseSuppressionLevel::None;
  GainControllerVersion gain_controller_version = GainControllerVersion::None;

  // Only noise suppression, at `level`.
  static ApmConfig with_noise_suppression(NoiseSuppressionLevel level) {
    ApmConfig config;
    config.noise_suppression_level = level;
    return config;
  }

  friend bool operator==(const ApmConfig&, const ApmConfig&) = default;
};

struct ApmError {
  std::string text;
  const std::string& message() const { return text; }
};

// The display text of one of the module's error codes.
std::string apm_error_text(int code);

class ApmProcessor {
 public:
  // Fails when the module cannot be created or the playback converter
  // refuses the playback rate.
  static Result<std::unique_ptr<ApmProcessor>, ApmError> create(uint32_t playback_sample_rate, bool playback_stereo,
                                                                const ApmConfig& config);
  ~ApmProcessor();
  ApmProcessor(const ApmProcessor&) = delete;
  ApmProcessor& operator=(const ApmProcessor&) = delete;

  // Applies the configuration to the running module; its state and the
  // playback converter stay.
  void set_config(const ApmConfig& config);
  const ApmConfig& config() const { return config_; }

  // Capture: both 10 ms halves of the block, in place. A half the module
  // fails on keeps its input (and a warning is logged).
  void process(Block& block);
  // The pipeline step: processes the slot's block, if any.
  void process(BlockPtr& slot) {
    if (slot) process(*slot);
  }

  // Playback (the reverse stream) at the rate and layout given to create():
  // sets the stream delay, then renders every 20 ms block completed so far.
  void update_playback(std::span<const float> samples, uint64_t delay_ms);

  uint32_t playback_sample_rate() const { return playback_.sample_rate(); }
  bool playback_stereo() const { return playback_.stereo(); }
  uint64_t playback_blocks() const { return playback_blocks_; }

  // Pipeline description entry: type, sample_rate, stereo, config.
  nlohmann::json describe() const;

 private:
  struct Module;
  ApmProcessor(std::unique_ptr<Module> module, uint32_t playback_sample_rate, bool playback_stereo,
               const ApmConfig& config);
  void render(const Block& block);

  std::unique_ptr<Module> module_;
  InputConverter playback_;
  std::deque<BlockPtr> playback_out_;
  ApmConfig config_;
  uint64_t playback_blocks_ = 0;
};

}  // namespace vorn::audio
