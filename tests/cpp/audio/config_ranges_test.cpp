/*
 * Checks the range validators: each error names the field, the value and the inclusive range.
 * Whole encoder and decoder configurations report only their first bad field, and a VAD release
 * threshold is capped by its attack threshold. Two-dimensional sample shapes must match the mono
 * or stereo layout.
 */
#include "audio/config_ranges.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "audio/pipeline/decoder.hpp"
#include "audio/pipeline/encoder.hpp"
#include "audio/vad.hpp"

namespace vorn::audio {
namespace {

template <typename R>
std::string error_text(const R& result) {
  // An ok result maps to the marker "<ok>", so every case compares a single string.
  return result ? "<ok>" : result.error().text;
}

TEST(ConfigRanges, OutOfRangeValuesNameFieldValueAndRange) {
  EXPECT_EQ(error_text(check_range("sample_rate", 48000u, kSampleRateRange)), "<ok>");
  EXPECT_EQ(error_text(check_range("sample_rate", 0u, kSampleRateRange)),
            "invalid sample_rate 0; must be in range 8000..=384000");
  // The largest uint64 is printed in full, not as a signed or floating value.
  EXPECT_EQ(error_text(check_range("n", uint64_t{18446744073709551615u}, ValueRange<uint64_t>{0, 5})),
            "invalid n 18446744073709551615; must be in range 0..=5");
  // Floats print in their shortest form; NaN is never in range.
  EXPECT_EQ(error_text(check_range("x", 1.5f, kVoiceProbabilityRange)), "invalid x 1.5; must be in range 0..=1");
  EXPECT_EQ(error_text(check_range("x", -0.25f, kAttenuationLimitRange)),
            "invalid x -0.25; must be in range 0..=100");
  // NaN fails every comparison, so it is never in range, and it prints as nan.
  EXPECT_EQ(error_text(check_range("x", std::nanf(""), kVolumeGateRange)), "invalid x nan; must be in range -100..=0");
  // The upper bound is inclusive, so exactly 100 passes.
  EXPECT_EQ(error_text(check_range("x", 100.0f, kAttenuationLimitRange)), "<ok>");
}

TEST(ConfigRanges, WholeConfigurationsReportTheirFirstWrongField) {
  EncoderConfig encoder;
  EXPECT_EQ(error_text(check_config(encoder)), "<ok>");
  encoder.packet_loss_perc = 150;
  encoder.bitrate_bps = 100;
  // bitrate_bps is checked before packet_loss_perc, so with both wrong only the bitrate is
  // reported; fixing it exposes the next error.
  EXPECT_EQ(error_text(check_config(encoder)), "invalid bitrate_bps 100; must be in range 6000..=256000");
  encoder.bitrate_bps = 64000;
  EXPECT_EQ(error_text(check_config(encoder)), "invalid packet_loss_perc 150; must be in range 0..=100");

  DecoderConfig decoder;
  decoder.complexity = 11;
  EXPECT_EQ(error_text(check_config(decoder)), "invalid complexity 11; must be in range 0..=10");
}

TEST(ConfigRanges, ReleaseMayNotLieAboveAttack) {
  struct Case {
    SensitivityRange s;
    const char* error;
  };
  // The release limit is the attack value, so attack 0.5 allows release up to 0.5; an attack of
  // 1.5 fails its own range first.
  const Case cases[] = {
      {{0.9f, 0.8f}, "<ok>"},
      {{0.5f, 0.5f}, "<ok>"},
      {{0.5f, 0.6f}, "invalid vad.release_threshold 0.6; must be in range 0..=0.5"},
      {{1.5f, 0.6f}, "invalid vad.attack_threshold 1.5; must be in range 0..=1"},
      {{0.5f, -0.1f}, "invalid vad.release_threshold -0.1; must be in range 0..=0.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(check_sensitivity("vad.", c.s, kVoiceProbabilityRange)), c.error);
  }
}

TEST(ConfigRanges, TwoDimensionalSamplesMustMatchTheLayout) {
  EXPECT_EQ(error_text(check_shape(std::nullopt, true)), "<ok>");
  EXPECT_EQ(error_text(check_shape(SampleShape{960, 2}, true)), "<ok>");
  // Mono input accepts only shape (frames, 1) or 1-D samples, so a two-column shape is refused.
  EXPECT_EQ(error_text(check_shape(SampleShape{960, 2}, false)),
            "samples of shape (960, 2) do not match mono input; pass shape (frames, 1) or 1-D samples");
  EXPECT_EQ(error_text(check_shape(SampleShape{2, 960}, true)),
            "samples of shape (2, 960) do not match stereo input; pass shape (frames, 2) or 1-D interleaved samples");
  // In both cases the limit equals one second of samples: 16000 for mono, and 48000 × 2 = 96000
  // for stereo.
  EXPECT_EQ(max_pop_samples(16000, false), 16000u);
  EXPECT_EQ(max_pop_samples(48000, true), 96000u);
}

}  // namespace
}  // namespace vorn::audio
