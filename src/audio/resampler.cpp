#include "audio/resampler.hpp"

#include <samplerate.h>

#include <algorithm>

#include "common/log.hpp"

namespace vorn::audio {

std::unique_ptr<Resampler> Resampler::create(uint32_t from_rate, uint32_t to_rate, int channels) {
  if (from_rate == 0 || to_rate == 0) return nullptr;
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  if (!src_is_valid_ratio(ratio)) return nullptr;
  int error = 0;
  SRC_STATE* state = src_new(SRC_SINC_MEDIUM_QUALITY, channels, &error);
  if (!state) return nullptr;
  return std::unique_ptr<Resampler>(new Resampler(state, ratio, channels));
}

Resampler::~Resampler() { src_delete(state_); }

Resampler::Step Resampler::process(std::span<const float> in, std::span<float> out) {
  SRC_DATA data{};
  data.data_in = in.data();
  data.input_frames = static_cast<long>(in.size() / static_cast<size_t>(channels_));
  data.data_out = out.data();
  data.output_frames = static_cast<long>(out.size() / static_cast<size_t>(channels_));
  data.end_of_input = 0;
  data.src_ratio = ratio_;
  Step step;
  if (src_process(state_, &data) != 0) {
    step.error = true;
    return step;
  }
  step.frames_used = static_cast<size_t>(data.input_frames_used);
  step.frames_generated = static_cast<size_t>(data.output_frames_gen);
  return step;
}

InputConverter::InputConverter(uint32_t sample_rate, bool stereo)
    : sample_rate_(sample_rate), stereo_(stereo), block_(make_block()), fill_(stereo ? 0 : kFramesPerBlock) {
  log::debug("vorn::audio", "creating ingress resampler with {} Hz (stereo: {})", sample_rate, stereo);
  if (sample_rate != kEngineRate) resampler_ = Resampler::create(sample_rate, kEngineRate, stereo ? 2 : 1);
}

void InputConverter::finish_block(std::deque<BlockPtr>& out) {
  if (!stereo_) {
    constexpr float kSpread = 0.70710677f;
    float* s = block_->samples.data();
    for (size_t i = 0; i < kFramesPerBlock; ++i) {
      const float v = s[kFramesPerBlock + i] * kSpread;
      s[2 * i] = v;
      s[2 * i + 1] = v;
    }
  }
  out.push_back(std::move(block_));
  block_ = make_block();
  fill_ = stereo_ ? 0 : kFramesPerBlock;
}

size_t InputConverter::copy_in(std::span<const float> samples, std::deque<BlockPtr>& out) {
  size_t used = 0;
  while (used < samples.size()) {
    const size_t n = std::min(samples.size() - used, kSamplesPerBlock - fill_);
    std::copy_n(samples.data() + used, n, block_->samples.data() + fill_);
    fill_ += n;
    used += n;
    if (fill_ == kSamplesPerBlock) finish_block(out);
  }
  return used;
}

size_t InputConverter::resample_in(std::span<const float> samples, std::deque<BlockPtr>& out) {
  const size_t channels = stereo_ ? 2 : 1;
  size_t used = 0;
  while (samples.size() - used >= channels) {
    const size_t whole = (samples.size() - used) / channels * channels;
    auto step = resampler_->process(samples.subspan(used, whole),
                                    std::span<float>(block_->samples.data() + fill_, kSamplesPerBlock - fill_));
    if (step.error) return samples.size();  // the rest of this push is dropped
    used += step.frames_used * channels;
    fill_ += step.frames_generated * channels;
    if (fill_ == kSamplesPerBlock) {
      finish_block(out);
    } else if (step.frames_used == 0 && step.frames_generated == 0) {
      break;  // no progress possible; nothing left that the converter will take
    }
  }
  return used;
}

void InputConverter::push(std::span<const float> samples, std::deque<BlockPtr>& out) {
  if (!resampler_) {
    if (sample_rate_ != kEngineRate) return;  // the converter refused this rate: input is dropped
    copy_in(samples, out);
    return;
  }
  if (stereo_ && has_pending_left_) {
    if (samples.empty()) return;
    const float frame[2] = {pending_left_, samples[0]};
    has_pending_left_ = false;
    samples = samples.subspan(1);
    resample_in(frame, out);
  }
  const size_t used = resample_in(samples, out);
  if (stereo_ && used < samples.size() && (samples.size() - used) == 1) {
    pending_left_ = samples.back();
    has_pending_left_ = true;
  }
}

}  // namespace vorn::audio
