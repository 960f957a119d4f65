// The audio processing module wrapper on real signals: each setting of the
// configuration must audibly do its job through our framing.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "audio/apm.hpp"
#include "audio_signals.hpp"

namespace vorn::audio {
namespace {

// Reports the creation error through the test failure and returns null, so callers can ASSERT on
// the pointer instead of calling value() on an error.
std::unique_ptr<ApmProcessor> make_apm(const ApmConfig& config, uint32_t rate = 48000, bool stereo = true) {
  auto created = ApmProcessor::create(rate, stereo, config);
  EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().message());
  return created.ok() ? std::move(created).value() : nullptr;
}

// Runs a mono signal (as stereo blocks) through the capture side and
// returns the level change in dB over blocks [from, to) of the signal.
double gain_db(ApmProcessor& apm, const std::vector<float>& mono, size_t from, size_t to, float in_gain = 1.0f) {
  double in_sum = 0.0, out_sum = 0.0;
  // Blocks before `from` are still processed so adaptive stages can settle, but only blocks in
  // [from, to) are scored.
  for (size_t i = 0; i < to; ++i) {
    BlockPtr block = test::mono_block(mono, i, in_gain);
    const double in_level = test::level_db(block->samples.data(), kSamplesPerBlock);
    apm.process(*block);
    if (i >= from) {
      // Levels are converted back to power before summing, so the result is total output over
      // total input energy; for example, every block 10 dB quieter gives -10.
      in_sum += std::pow(10.0, in_level / 10.0);
      out_sum += std::pow(10.0, test::level_db(block->samples.data(), kSamplesPerBlock) / 10.0);
    }
  }
  return 10.0 * std::log10(out_sum / in_sum);
}

TEST(ApmProcessor, DefaultConfigPassesStereoSpeechThrough) {
  ASSERT_FALSE(test::speech().empty()) << "espeak-ng / sox produced no speech";
  auto apm = make_apm(ApmConfig{});
  ASSERT_TRUE(apm);
  // Left speech, right a quiet tone: each channel must come back as it went in.
  const auto& speech = test::speech();
  // A 300 Hz tone at 0.05 on the right channel makes any mixing between channels, or stereo
  // handled as mono, show up as error on one side.
  const auto tone = test::sine(speech.size(), 300.0f, 0.05f);
  std::array<double, 2> diff{}, energy{};
  for (size_t i = 0; i < test::block_count(speech); ++i) {
    BlockPtr block = make_block();
    for (size_t f = 0; f < kFramesPerBlock; ++f) {
      block->samples[2 * f] = speech[i * kFramesPerBlock + f];
      block->samples[2 * f + 1] = tone[i * kFramesPerBlock + f];
    }
    // Copy of the input taken before process() changes the block in place.
    const auto in = block->samples;
    apm->process(*block);
    for (size_t s = 0; s < kSamplesPerBlock; ++s) {
      // s % 2 picks the channel: even samples are left and odd samples right, matching the
      // interleaving above.
      diff[s % 2] += (block->samples[s] - in[s]) * (block->samples[s] - in[s]);
      energy[s % 2] += in[s] * in[s];
    }
  }
  // The error energy must stay more than 40 dB below the signal energy, under one ten-thousandth,
  // on each channel.
  EXPECT_LT(10.0 * std::log10(diff[0] / energy[0]), -40.0);
  EXPECT_LT(10.0 * std::log10(diff[1] / energy[1]), -40.0);
}

TEST(ApmProcessor, NoiseSuppressionLowersWhiteNoiseByLevel) {
  // Four seconds of noise, so the second half is scored after the suppressor has adapted.
  const auto noise = test::white_noise(48000 * 4, 0.055f);  // about -30 dBFS
  const size_t blocks = test::block_count(noise);
  struct Case {
    NoiseSuppressionLevel level;
    double at_least_db;
  };
  double previous = 0.0;
  // Levels run from gentlest to strongest; each must clear its own floor and beat the previous
  // level by more than 1 dB, so reductions strictly increase.
  for (const Case c : {Case{NoiseSuppressionLevel::Low, 4.0}, Case{NoiseSuppressionLevel::Moderate, 9.0},
                       Case{NoiseSuppressionLevel::High, 14.0}, Case{NoiseSuppressionLevel::VeryHigh, 16.0}}) {
    auto apm = make_apm(ApmConfig::with_noise_suppression(c.level));
    ASSERT_TRUE(apm);
    // Negated so that a quieter output counts as a positive reduction.
    const double reduction = -gain_db(*apm, noise, blocks / 2, blocks);
    EXPECT_GT(reduction, c.at_least_db) << "level " << static_cast<int>(c.level);
    EXPECT_GT(reduction, previous + 1.0) << "level " << static_cast<int>(c.level);
    previous = reduction;
  }
}

TEST(ApmProcessor, HighPassFilter) {
  ApmConfig config;
  config.high_pass_filter = true;
  // Two processors, so filter state left by the 40 Hz run cannot carry into the 1 kHz run.
  auto low = make_apm(config);
  auto mid = make_apm(config);
  ASSERT_TRUE(low && mid);
  // The 40 Hz tone must lose more than 10 dB while the 1 kHz tone passes within 1 dB.
  EXPECT_LT(gain_db(*low, test::sine(48000 * 2, 40.0f, 0.3f), 50, 100), -10.0);
  EXPECT_NEAR(gain_db(*mid, test::sine(48000 * 2, 1000.0f, 0.3f), 50, 100), 0.0, 1.0);
}

TEST(ApmProcessor, EchoCancellerRemovesPlaybackEcho) {
  ASSERT_FALSE(test::speech().empty());
  std::vector<float> far = test::speech();
  far.insert(far.end(), test::speech().begin(), test::speech().end());  // time to converge
  const size_t blocks = test::block_count(far);
  constexpr size_t kDelayFrames = 48 * 30;  // 30 ms acoustic path, half the level
  // Runs the same echo scene with and without the playback reference, building a fresh processor
  // each time.
  auto run = [&](bool feed_playback) {
    ApmConfig config;
    config.echo_canceller = true;
    auto apm = make_apm(config);
    double out_sum = 0.0, in_sum = 0.0;
    for (size_t i = 0; i < blocks; ++i) {
      BlockPtr playback = test::mono_block(far, i);
      if (feed_playback) apm->update_playback(playback->samples, 40);
      BlockPtr capture = make_block();
      for (size_t f = 0; f < kFramesPerBlock; ++f) {
        const size_t at = i * kFramesPerBlock + f;
        // The capture is the far signal delayed by 1440 frames and halved, and zero until the
        // delay has passed; both channels are equal.
        const float echo = at >= kDelayFrames ? 0.5f * far[at - kDelayFrames] : 0.0f;
        capture->samples[2 * f] = echo;
        capture->samples[2 * f + 1] = echo;
      }
      const double in_level = test::level_db(capture->samples.data(), kSamplesPerBlock);
      apm->process(*capture);
      // Only the second copy of the speech is scored, after the canceller has had the first copy
      // to converge.
      if (i >= blocks / 2) {
        in_sum += std::pow(10.0, in_level / 10.0);
        out_sum += std::pow(10.0, test::level_db(capture->samples.data(), kSamplesPerBlock) / 10.0);
      }
    }
    return -10.0 * std::log10(out_sum / in_sum);
  };
  // With the reference fed, the echo must drop by more than 15 dB.
  EXPECT_GT(run(true), 15.0);
  EXPECT_LT(run(false), 6.0);  // without the playback stream there is nothing to subtract
}

TEST(ApmProcessor, GainController2RaisesQuietSpeech) {
  ASSERT_FALSE(test::speech().empty());
  std::vector<float> speech;
  // The speech is doubled so the controller adapts on the first copy and is judged on the second.
  for (int i = 0; i < 2; ++i) speech.insert(speech.end(), test::speech().begin(), test::speech().end());
  ApmConfig config;
  config.gain_controller_version = GainControllerVersion::V2;
  auto apm = make_apm(config);
  ASSERT_TRUE(apm);
  const size_t blocks = test::block_count(speech);
  // gain_db scales the input by 0.004, and the second half must come out more than 12 dB louder.
  EXPECT_GT(gain_db(*apm, speech, blocks / 2, blocks, 0.004f), 12.0);  // speech at about -50 dBFS
}

TEST(ApmProcessor, GainController1Runs) {
  ASSERT_FALSE(test::speech().empty());
  ApmConfig config;
  config.gain_controller_version = GainControllerVersion::V1;
  auto apm = make_apm(config);
  ASSERT_TRUE(apm);
  const size_t blocks = test::block_count(test::speech());
  // Only requires V1 to produce a finite change below 30 dB either way; no direction is asserted.
  const double gain = gain_db(*apm, test::speech(), blocks / 2, blocks, 0.1f);
  EXPECT_TRUE(std::isfinite(gain));
  EXPECT_LT(std::abs(gain), 30.0);
}

TEST(ApmProcessor, SetConfigAppliesToTheRunningModule) {
  const auto noise = test::white_noise(48000 * 4, 0.055f);
  const size_t blocks = test::block_count(noise);
  auto apm = make_apm(ApmConfig{});
  ASSERT_TRUE(apm);
  // Passes within 0.5 dB before the change, and the same instance is then measured over the second
  // half.
  EXPECT_NEAR(gain_db(*apm, noise, 0, blocks / 2), 0.0, 0.5);
  apm->set_config(ApmConfig::with_noise_suppression(NoiseSuppressionLevel::High));
  // config() must report the new settings right after set_config.
  EXPECT_EQ(apm->config(), ApmConfig::with_noise_suppression(NoiseSuppressionLevel::High));
  EXPECT_LT(gain_db(*apm, noise, blocks / 2, blocks), -10.0);
}

TEST(ApmProcessor, PlaybackIsFramedIntoEngineBlocks) {
  ApmConfig config;
  config.echo_canceller = true;
  struct Case {
    uint32_t rate;
    bool stereo;
  };
  for (const Case c : {Case{48000, true}, Case{48000, false}, Case{44100, false}, Case{16000, true}}) {
    auto apm = make_apm(config, c.rate, c.stereo);
    ASSERT_TRUE(apm);
    const size_t channels = c.stereo ? 2 : 1;
    // Counts interleaved samples: for example, 44100 / 50 = 882 for mono, and 16000 / 50 * 2 = 640
    // for stereo.
    const size_t per_block = c.rate / 50 * channels;  // 20 ms
    // Less than a block: nothing yet.
    const auto signal = test::white_noise(per_block * 10, 0.1f);
    std::span<const float> all(signal);
    // One frame short of a block, one sample per channel fewer, must not complete a block.
    apm->update_playback(all.first(per_block - channels), 10);
    EXPECT_EQ(apm->playback_blocks(), 0u) << c.rate;
    // The remaining samples bring the total to ten blocks' worth.
    apm->update_playback(all.subspan(per_block - channels), std::numeric_limits<uint64_t>::max());
    // The rest of ten blocks' worth, minus what a resampler keeps back.
    EXPECT_GE(apm->playback_blocks(), c.rate == 48000 ? 10u : 9u) << c.rate;
    EXPECT_LE(apm->playback_blocks(), 10u) << c.rate;
    // The processor keeps the rate and layout it was created with.
    EXPECT_EQ(apm->playback_sample_rate(), c.rate);
    EXPECT_EQ(apm->playback_stereo(), c.stereo);
  }
}

TEST(ApmProcessor, RefusedPlaybackRateFailsCreation) {
  // Both a too-low and a too-high rate are refused, and each message quotes the rate given.
  for (uint32_t rate : {0u, 100u, 20'000'000u}) {
    auto created = ApmProcessor::create(rate, true, ApmConfig{});
    ASSERT_FALSE(created.ok()) << rate;
    EXPECT_EQ(created.error().message(), "unsupported playback sample rate " + std::to_string(rate));
  }
}

TEST(ApmProcessor, SurvivesNonFiniteInput) {
  // Aggregate-initialised with the three leading flags on, the strongest suppression and the V2
  // controller.
  ApmConfig config{true, true, true, NoiseSuppressionLevel::VeryHigh, GainControllerVersion::V2};
  auto apm = make_apm(config);
  ASSERT_TRUE(apm);
  // NaN, infinity and a huge finite value go to both playback and capture; the loop must finish
  // without crashing or throwing.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f}) {
    BlockPtr block = make_block();
    block->samples.fill(bad);
    apm->update_playback(block->samples, 20);
    apm->process(*block);
  }
  // Still processing afterwards.
  BlockPtr block = test::mono_block(test::white_noise(kFramesPerBlock, 0.1f), 0);
  // There is no assertion; completing this call is the check.
  apm->process(*block);
}

TEST(ApmProcessor, Describe) {
  ApmConfig config;
  config.echo_canceller = true;
  config.noise_suppression_level = NoiseSuppressionLevel::VeryHigh;
  config.gain_controller_version = GainControllerVersion::V1;
  auto apm = make_apm(config, 44100, false);
  ASSERT_TRUE(apm);
  // Keys come out sorted, and settings that are unset, such as voice_activity_detection_mode,
  // appear as null.
  EXPECT_EQ(apm->describe().dump(),
            R"({"config":{"capture_level_adjustment_enabled":false,"echo_canceller_enabled":true,)"
            R"("gain_controller_version":"V1","high_pass_filter_enabled":false,)"
            R"("noise_suppression_level":"VeryHigh","pre_amplifier_enabled":false,)"
            R"("transient_suppression_enabled":false,"voice_activity_detection_mode":null},)"
            R"("sample_rate":44100,"stereo":false,"type":"apm"})");
  apm->set_config(ApmConfig{});
  // The default configuration leaves noise suppression and the gain controller unset, so both dump
  // as null.
  EXPECT_EQ(apm->describe()["config"]["noise_suppression_level"], nullptr);
  EXPECT_EQ(apm->describe()["config"]["gain_controller_version"], nullptr);
}

TEST(ApmProcessor, ErrorTexts) {
  // Known codes map to fixed texts; any other code, such as -99, gets a message that names the
  // number.
  EXPECT_EQ(apm_error_text(-2), "Creation failed");
  EXPECT_EQ(apm_error_text(-3), "This component is not supported");
  EXPECT_EQ(apm_error_text(-4), "This function is not supported");
  EXPECT_EQ(apm_error_text(-5), "Null pointer in one of the buffers encountered");
  EXPECT_EQ(apm_error_text(-8), "The given chunk size is not valid");
  EXPECT_EQ(apm_error_text(-99), "Unknown error code -99");
}

}  // namespace
}  // namespace vorn::audio
