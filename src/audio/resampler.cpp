#include "audio/resampler.hpp"

#include <samplerate.h>

#include <algorithm>
#include <vector>

#include "common/log.hpp"

namespace vorn::audio {

namespace {

// libsamplerate's own text for why it refuses a conversion ratio (its error
// codes are not part of its public header, so it is asked directly).
std::string refusal_text(uint32_t from_rate, uint32_t to_rate) {
  const double ratio = from_rate == 0 ? 0.0 : static_cast<double>(to_rate) / static_cast<double>(from_rate);
  int error = 0;
  SRC_STATE* probe = src_new(SRC_LINEAR, 1, &error);
  if (!probe) return src_strerror(error);
  float in = 0.0f;
  float out = 0.0f;
  SRC_DATA data{};
  data.data_in = &in;
  data.data_out = &out;
  data.input_frames = 1;
  data.output_frames = 1;
  data.src_ratio = ratio;
  error = src_process(probe, &data);
  src_delete(probe);
  return src_strerror(error);
}

}  // namespace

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
  if (const int rc = src_process(state_, &data); rc != 0) {
    step.error = true;
    step.error_code = rc;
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
  const size_t whole = samples.size() / channels * channels;
  size_t used = 0;
  // libsamplerate may take more input than fits the output and keep it in its
  // own buffer: keep calling (with whatever input is left, possibly none)
  // until it neither takes input nor produces output, so no converted audio
  // waits inside it for the next push.
  while (true) {
    auto step = resampler_->process(samples.subspan(used, whole - used),
                                    std::span<float>(block_->samples.data() + fill_, kSamplesPerBlock - fill_));
    if (step.error) return samples.size();  // the rest of this push is dropped
    used += step.frames_used * channels;
    fill_ += step.frames_generated * channels;
    if (fill_ == kSamplesPerBlock) finish_block(out);
    if (step.frames_used == 0 && step.frames_generated == 0) break;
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

OutputConverter::OutputConverter(uint32_t sample_rate, bool stereo) : sample_rate_(sample_rate), stereo_(stereo) {
  log::debug("vorn::audio", "creating egress resampler with {} Hz (stereo: {})", sample_rate, stereo);
  if (sample_rate != kEngineRate) {
    resampler_ = Resampler::create(kEngineRate, sample_rate, stereo ? 2 : 1);
    if (!resampler_) refused_ = refusal_text(kEngineRate, sample_rate);
  }
  if (resampler_) prime();
}

// A fresh converter holds back the first part of its input (its filter's
// look-ahead), so the first block would fall short of its share of output and
// the first pop would decode a second block: with a packet already waiting
// that is a second jitter slot, and the buffer stays one packet short of the
// look-ahead that forward error correction needs. One block of silence through
// the converter, its output dropped, fills the filter: from then on each
// block yields its full share (its leading output is that silence).
void OutputConverter::prime() {
  const size_t channels = stereo_ ? 2 : 1;
  const std::vector<float> silence(kFramesPerBlock * channels, 0.0f);
  std::vector<float> sink(kFramesPerBlock * channels);
  size_t used = 0;
  while (used < silence.size()) {
    const auto step = resampler_->process(std::span<const float>(silence).subspan(used), sink);
    if (step.error || (step.frames_used == 0 && step.frames_generated == 0)) return;
    used += step.frames_used * channels;
  }
}

void OutputConverter::take(BlockPtr block) {
  last_silent_ = block->silent;
  if (stereo_) {
    length_ = kSamplesPerBlock;
  } else {
    constexpr float kGain = 1.4142135f;
    float* s = block->samples.data();
    for (size_t i = 0; i < kFramesPerBlock; ++i) s[i] = (s[2 * i] * kGain + s[2 * i + 1] * kGain) * 0.5f;
    length_ = kFramesPerBlock;
  }
  position_ = 0;
  block_ = std::move(block);
}

Result<size_t, std::string> OutputConverter::deliver(std::span<float> out) {
  size_t written = 0;
  if (carry_ && !out.empty()) {
    out[written++] = *carry_;
    carry_.reset();
  }
  if (!block_ || position_ >= length_ || written == out.size()) return written;
  if (refused_) return fail(*refused_);
  const std::span<const float> in(block_->samples.data() + position_, length_ - position_);

  if (!resampler_) {
    const size_t n = std::min(in.size(), out.size() - written);
    std::copy_n(in.data(), n, out.data() + written);
    position_ += n;
    if (position_ >= length_) block_.reset();
    return written + n;
  }

  const size_t channels = stereo_ ? 2 : 1;
  const size_t whole = (out.size() - written) / channels * channels;
  size_t used = 0;
  if (whole > 0) {
    auto step = resampler_->process(in, out.subspan(written, whole));
    if (step.error) return fail(std::string(src_strerror(step.error_code)));
    used = step.frames_used * channels;
    written += step.frames_generated * channels;
  }
  if (out.size() - written == 1 && channels == 2 && used < in.size()) {
    float frame[2] = {0.0f, 0.0f};
    auto step = resampler_->process(in.subspan(used), frame);
    if (step.error) return fail(std::string(src_strerror(step.error_code)));
    used += step.frames_used * channels;
    if (step.frames_generated == 1) {
      out[written++] = frame[0];
      carry_ = frame[1];
    }
  }
  position_ += used;
  if (position_ >= length_) block_.reset();  // used up: an idle decoder holds no block
  return written;
}

}  // namespace vorn::audio
