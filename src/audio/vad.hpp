// Voice activity: decides block by block whether a pipeline carries speech
// and marks every block it releases as silent or not. Two optional
// detectors with hysteresis decide together (RNNoise's voice probability on
// the mono downmix, and the block's RMS level), sharing one hang-over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/block.hpp"

struct DenoiseState;  // RNNoise

namespace vorn::audio {

// Attack decides the switch to active, release whether active continues.
// Probabilities (0 to 1) for the voice detector, dBFS for the volume gate.
struct SensitivityRange {
  float attack_threshold = 0.9f;
  float release_threshold = 0.8f;

  friend bool operator==(const SensitivityRange&, const SensitivityRange&) = default;
};

// An absent range disables that detector.
struct VadProcessorConfig {
  std::optional<SensitivityRange> voice_activity;
  std::optional<SensitivityRange> volume_gate;

  // The voice detector at 0.9 / 0.8, no volume gate.
  static VadProcessorConfig standard() { return {SensitivityRange{}, std::nullopt}; }
  // Both detectors off: every block is speech.
  static VadProcessorConfig disabled() { return {}; }

  friend bool operator==(const VadProcessorConfig&, const VadProcessorConfig&) = default;
};

// One RNNoise detector state (480-sample frames at 48 kHz, 16-bit scale).
class RnnoiseDetector {
 public:
  static constexpr size_t kFrameSize = 480;

  RnnoiseDetector();
  ~RnnoiseDetector();
  RnnoiseDetector(const RnnoiseDetector&) = delete;
  RnnoiseDetector& operator=(const RnnoiseDetector&) = delete;

  // The frame's voice probability; the denoised output is discarded.
  float process(const float* frame);

 private:
  DenoiseState* state_;
  std::array<float, kFrameSize> denoised_{};
};

class VadProcessor {
 public:
  static constexpr uint32_t kHangoverBlocks = 15;  // 300 ms
  static constexpr size_t kLookaheadBlocks = 2;    // 40 ms, voice detector only

  explicit VadProcessor(const VadProcessorConfig& config);
  VadProcessor(const VadProcessor&) = delete;
  VadProcessor& operator=(const VadProcessor&) = delete;

  // Replaces the two ranges; state, hold count, queue and RNNoise stay.
  void set_config(const VadProcessorConfig& config) { config_ = config; }
  const VadProcessorConfig& config() const { return config_; }

  // Classifies the block, queues it and updates the state.
  void push(BlockPtr block);

  // The pipeline step: takes the slot's block (if any) and puts back the
  // next block released, marked by the current state, or leaves it empty.
  void process(BlockPtr& slot);

  bool active() const { return active_; }
  uint32_t hold_count() const { return hold_; }
  size_t buffer_size() const { return queue_size_; }

  // Pipeline description entry: type, voice_activity, volume_gate, buffer_size.
  nlohmann::json describe() const;

 private:
  bool voice_says_silent(const Block& block);
  bool gate_says_silent(const Block& block) const;
  void enqueue(BlockPtr block);
  BlockPtr dequeue();

  VadProcessorConfig config_;
  bool active_ = false;
  uint32_t hold_ = 0;
  RnnoiseDetector rnnoise_;
  std::array<float, kFramesPerBlock> mono_{};
  // Ring buffer of pending blocks; grows (doubling) only past its capacity.
  std::vector<BlockPtr> queue_;
  size_t queue_head_ = 0;
  size_t queue_size_ = 0;
};

}  // namespace vorn::audio
