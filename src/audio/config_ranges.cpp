/*
 * Implements the configuration checks. One template compares a value against inclusive bounds and
 * formats the error text, and the typed overloads, the sensitivity check and the per-config checks
 * all go through it, returning the first failing field. The file also checks a 2-D sample shape
 * against the channel layout and gives the largest pop size.
 */
#include "audio/config_ranges.hpp"

#include <fmt/format.h>

#include "audio/pipeline/decoder.hpp"
#include "audio/pipeline/encoder.hpp"
#include "audio/vad.hpp"

namespace vorn::audio {

namespace {

template <typename T>
Result<void, ConfigError> check(std::string_view field, T value, ValueRange<T> range) {
  // Both bounds are inclusive; a NaN fails both comparisons and so reaches the error.
  if (value >= range.lo && value <= range.hi) return {};
  return fail(ConfigError{fmt::format("invalid {} {}; must be in range {}..={}", field, value, range.lo, range.hi)});
}

}  // namespace

Result<void, ConfigError> check_range(std::string_view field, uint64_t value, ValueRange<uint64_t> range) {
  return check(field, value, range);
}
Result<void, ConfigError> check_range(std::string_view field, uint32_t value, ValueRange<uint32_t> range) {
  return check(field, value, range);
}
Result<void, ConfigError> check_range(std::string_view field, float value, ValueRange<float> range) {
  return check(field, value, range);
}

Result<void, ConfigError> check_sensitivity(std::string_view prefix, const SensitivityRange& s,
                                            ValueRange<float> range) {
  auto attack = check_range(fmt::format("{}attack_threshold", prefix), s.attack_threshold, range);
  if (!attack) return attack;
  // The release bound is narrowed to lo..=attack_threshold, so attack 0.5 with release 0.6 fails
  // even though both lie inside 0..1.
  return check_range(fmt::format("{}release_threshold", prefix), s.release_threshold,
                     ValueRange<float>{range.lo, s.attack_threshold});
}

Result<void, ConfigError> check_config(const EncoderConfig& config) {
  // All four checks run when the list is built; the loop then returns the first failing one in
  // this order.
  for (auto checked : {check_range("sample_rate", config.sample_rate, kSampleRateRange),
                       check_range("bitrate_bps", config.bitrate_bps, kBitrateRange),
                       check_range("packet_loss_perc", config.packet_loss_perc, kPacketLossRange),
                       check_range("position_update_interval_ms", config.position_update_interval_ms,
                                   kPositionUpdateIntervalRange)}) {
    if (!checked) return checked;
  }
  return {};
}

Result<void, ConfigError> check_config(const DecoderConfig& config) {
  auto rate = check_range("sample_rate", config.sample_rate, kSampleRateRange);
  if (!rate) return rate;
  return check_range("complexity", config.complexity, kDecoderComplexityRange);
}

Result<void, ConfigError> check_shape(const std::optional<SampleShape>& shape, bool stereo) {
  const size_t channels = stereo ? 2 : 1;
  // A missing shape (1-D samples) always passes; shape (480, 2) fails for mono input.
  if (!shape || shape->channels == channels) return {};
  return fail(ConfigError{fmt::format("samples of shape ({}, {}) do not match {} input; pass shape (frames, {}) or 1-D {}samples",
                                      shape->frames, shape->channels, stereo ? "stereo" : "mono", channels,
                                      stereo ? "interleaved " : "")});
}

size_t max_pop_samples(uint32_t sample_rate, bool stereo) {
  // One second of samples: 48000 Hz stereo gives 96000.
  return static_cast<size_t>(sample_rate) * (stereo ? 2 : 1);
}

}  // namespace vorn::audio
