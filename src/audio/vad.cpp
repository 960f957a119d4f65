/*
 * Turns RNNoise into a per-frame voice probability and runs a queued speech/silence state machine
 * over interleaved stereo blocks. push scores each block with whichever detectors are configured,
 * queues it, and then updates active_ and the hang-over count. process feeds in at most one block
 * and hands back the oldest queued one. The handed-back block is marked with the state current
 * when it leaves the queue, not when it arrived. While inactive with the voice detector on, two
 * blocks wait in the queue, so the blocks just before detected speech come out marked active.
 */
#include "audio/vad.hpp"

#include <rnnoise.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "common/log.hpp"

namespace vorn::audio {

namespace {

// RNNoise fills its FFT and DCT tables lazily, unsynchronised, on the first
// frame any state processes. Filling them once up front keeps detectors on
// different threads from racing on them.
void init_rnnoise_tables() {
  // The once_flag runs the warm-up once per process, even when several detectors are built at the
  // same time on different threads.
  static std::once_flag once;
  std::call_once(once, [] {
    DenoiseState* state = rnnoise_create(nullptr);
    std::array<float, RnnoiseDetector::kFrameSize> frame{};
    rnnoise_process_frame(state, frame.data(), frame.data());
    rnnoise_destroy(state);
  });
}

// The shortest decimal that reads back as `value` (0.8f shows as 0.8).
double shortest(float value) { return std::strtod(fmt::format("{}", value).c_str(), nullptr); }

nlohmann::json range_json(const std::optional<SensitivityRange>& range) {
  if (!range) return nullptr;
  return {{"attack_threshold", shortest(range->attack_threshold)},
          {"release_threshold", shortest(range->release_threshold)}};
}

}  // namespace

// The comma operator warms the tables inside the member initialiser, before rnnoise_create runs.
RnnoiseDetector::RnnoiseDetector() : state_((init_rnnoise_tables(), rnnoise_create(nullptr))) {}

RnnoiseDetector::~RnnoiseDetector() { rnnoise_destroy(state_); }

float RnnoiseDetector::process(const float* frame) {
  // The denoised frame lands in denoised_ and is overwritten on every call; only the returned
  // probability is used.
  return rnnoise_process_frame(state_, denoised_.data(), frame);
}

VadProcessor::VadProcessor(const VadProcessorConfig& config) : config_(config), queue_(4) {}

bool VadProcessor::voice_says_silent(const Block& block) {
  // Hysteresis: with the defaults, a probability of 0.85 keeps an active processor active but does
  // not wake an inactive one. The optional is dereferenced without a check, so callers must first
  // check that voice_activity is set, as push does.
  const float threshold =
      active_ ? config_.voice_activity->release_threshold : config_.voice_activity->attack_threshold;
  for (size_t i = 0; i < kFramesPerBlock; ++i) {
    // Averages the left and right channels and scales to the 16-bit range RNNoise expects: L 0.5
    // and R 0.25 give 0.375 × 32768 = 12288.
    mono_[i] = (block.samples[2 * i] + block.samples[2 * i + 1]) * 0.5f * 32768.0f;
  }
  // The two halves go through in order because the RNNoise state carries from one frame to the
  // next.
  const float p1 = rnnoise_.process(mono_.data());
  const float p2 = rnnoise_.process(mono_.data() + RnnoiseDetector::kFrameSize);
  // The block counts as speech if either half reaches the threshold.
  const float p = std::max(std::max(p1, 0.0f), p2);
  return p < threshold;
}

bool VadProcessor::gate_says_silent(const Block& block) const {
  const float threshold =
      active_ ? config_.volume_gate->release_threshold : config_.volume_gate->attack_threshold;
  float sum = 0.0f;
  for (float x : block.samples) sum += x * x;
  const float rms = std::sqrt(sum / static_cast<float>(kSamplesPerBlock));
  // Clamping to the smallest normal float avoids log10(0). An all-zero block reads about -758
  // dBFS, and a full-scale sine about -3 dBFS.
  const float level = 20.0f * std::log10(std::max(rms, std::numeric_limits<float>::min()));
  return level < threshold;
}

void VadProcessor::push(BlockPtr block) {
  // Short-circuit: a disabled detector never reports silence, so with both disabled every block is
  // active.
  const bool voice_silent = config_.voice_activity && voice_says_silent(*block);
  block->stamp();
  const bool gate_silent = config_.volume_gate && gate_says_silent(*block);
  block->stamp();
  enqueue(std::move(block));

  const bool was_active = active_;
  // Each enabled detector must hear speech to refresh the hold. After the last speech block, 15
  // silent blocks count hold_ down from 15 to 0, and the 16th clears active_.
  if (!voice_silent && !gate_silent) {
    active_ = true;
    hold_ = kHangoverBlocks;
  } else if (active_ && hold_ > 0) {
    --hold_;
  } else {
    active_ = false;
  }
  if (active_ != was_active) {
    log::debug("vorn::audio", "vad processor state changed to {}", active_ ? "active" : "inactive");
  }
}

void VadProcessor::process(BlockPtr& slot) {
  if (slot) push(std::move(slot));
  // Example: inactive with two blocks queued, a third push makes three, and the oldest leaves
  // marked silent. Once active, one block leaves per pushed block, so the two-block lag stays. A
  // call with an empty slot drains one block.
  const size_t retained = (!active_ && config_.voice_activity) ? kLookaheadBlocks : 0;
  if (queue_size_ > retained) {
    slot = dequeue();
    slot->silent = !active_;
  }
}

nlohmann::json VadProcessor::describe() const {
  return {{"type", "vad"},
          {"voice_activity", range_json(config_.voice_activity)},
          {"volume_gate", range_json(config_.volume_gate)},
          {"buffer_size", queue_size_}};
}

void VadProcessor::enqueue(BlockPtr block) {
  // The ring starts with 4 slots; when full it doubles and is unwrapped so that the oldest block
  // sits at index 0.
  if (queue_size_ == queue_.size()) {
    std::vector<BlockPtr> grown(queue_.size() * 2);
    for (size_t i = 0; i < queue_size_; ++i) grown[i] = std::move(queue_[(queue_head_ + i) % queue_.size()]);
    queue_ = std::move(grown);
    queue_head_ = 0;
  }
  queue_[(queue_head_ + queue_size_) % queue_.size()] = std::move(block);
  ++queue_size_;
}

BlockPtr VadProcessor::dequeue() {
  // Requires a non-empty queue; process checks queue_size_ before calling this.
  BlockPtr block = std::move(queue_[queue_head_]);
  queue_head_ = (queue_head_ + 1) % queue_.size();
  --queue_size_;
  return block;
}

}  // namespace vorn::audio
