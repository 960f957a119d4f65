// Sample-rate conversion (libsamplerate, SINC medium quality) and the input
// converter that turns caller PCM into engine blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/block.hpp"
#include "common/result.hpp"

struct SRC_STATE_tag;

namespace vorn::audio {

// A streaming libsamplerate converter; end of input is never signalled.
class Resampler {
 public:
  // nullptr when libsamplerate refuses the configuration.
  static std::unique_ptr<Resampler> create(uint32_t from_rate, uint32_t to_rate, int channels);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  struct Step {
    size_t frames_used = 0;
    size_t frames_generated = 0;
    bool error = false;
    int error_code = 0;  // libsamplerate's, when `error`
  };
  // Converts as much of `in` as fits into `out` (both interleaved).
  Step process(std::span<const float> in, std::span<float> out);
  int channels() const { return channels_; }

 private:
  Resampler(SRC_STATE_tag* state, double ratio, int channels) : state_(state), ratio_(ratio), channels_(channels) {}
  SRC_STATE_tag* state_;
  double ratio_;
  int channels_;
};

// Converts pushed samples at the caller's rate and layout into full 48 kHz
// stereo blocks. Mono input fills the second half of a block and is spread
// to both channels (times 1/sqrt(2)) when that half is full.
class InputConverter {
 public:
  InputConverter(uint32_t sample_rate, bool stereo);

  uint32_t sample_rate() const { return sample_rate_; }
  bool stereo() const { return stereo_; }
  bool resampling() const { return resampler_ != nullptr; }

  // Appends every completed block to `out`. Conversion errors drop the rest
  // of this push. An odd trailing stereo sample at a resampled rate is kept
  // for the next push.
  void push(std::span<const float> samples, std::deque<BlockPtr>& out);

 private:
  void finish_block(std::deque<BlockPtr>& out);
  size_t copy_in(std::span<const float> samples, std::deque<BlockPtr>& out);
  size_t resample_in(std::span<const float> samples, std::deque<BlockPtr>& out);

  uint32_t sample_rate_;
  bool stereo_;
  std::unique_ptr<Resampler> resampler_;
  BlockPtr block_;
  size_t fill_;
  float pending_left_ = 0.0f;  // first half of an odd stereo frame
  bool has_pending_left_ = false;
};

// Delivers decoded 48 kHz stereo blocks at the caller's rate and layout.
// Mono output takes each block's downmix, (left + right) / sqrt(2). A block
// that is not used up stays pending for the next delivery. For stereo output
// at a resampled rate, where only whole frames come out of the converter, a
// request ending inside a frame gets the frame's left sample and the right
// one starts the next delivery, so any sample count works without drift.
class OutputConverter {
 public:
  OutputConverter(uint32_t sample_rate, bool stereo);

  uint32_t sample_rate() const { return sample_rate_; }
  bool stereo() const { return stereo_; }
  bool resampling() const { return resampler_ != nullptr; }

  // Samples of the last block taken remain to be delivered.
  bool has_pending() const { return carry_.has_value() || (block_ && position_ < length_); }
  // The silence flag of the last block taken.
  bool last_silent() const { return last_silent_; }

  // Makes `block` the next to deliver (replacing a used-up one).
  void take(BlockPtr block);
  // Writes pending samples into `out`; returns how many. Fails with
  // libsamplerate's text when conversion fails or the rate was refused.
  Result<size_t, std::string> deliver(std::span<float> out);

 private:
  void prime();

  uint32_t sample_rate_;
  bool stereo_;
  std::unique_ptr<Resampler> resampler_;
  std::optional<std::string> refused_;  // why no converter exists for this rate
  BlockPtr block_;
  size_t length_ = 0;    // 1920 (stereo) or 960 (mono downmix)
  size_t position_ = 0;  // read position in the block
  bool last_silent_ = true;
  std::optional<float> carry_;  // right sample of a split stereo frame
};

}  // namespace vorn::audio
