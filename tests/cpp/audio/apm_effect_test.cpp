// The audio processing module effect inside a pipeline: insertion,
// reconfiguration and the playback feed through the pipeline operations.
#include <gtest/gtest.h>

#include <vector>

#include "audio/pipeline/apm_effect.hpp"
#include "audio/pipeline/vad_effect.hpp"
#include "audio_signals.hpp"

namespace vorn::audio {
namespace {

// Playback blocks the effect has rendered so far.
uint64_t playback_blocks(Pipeline& pipeline, uint32_t id) {
  uint64_t blocks = 0;
  // EXPECT_TRUE wraps the lookup, so a missing effect fails the test and the helper returns 0.
  EXPECT_TRUE(pipeline
                  .with_effect(id, EffectType::Apm,
                               [&](Effect& e) -> Result<void, PipelineError> {
                                 // The callback receives a plain Effect&, so it is cast to
                                 // ApmEffect to reach its processor's playback counter.
                                 blocks = dynamic_cast<const ApmEffect&>(e).processor().playback_blocks();
                                 return {};
                               })
                  .ok());
  return blocks;
}

TEST(ApmEffect, RefusedPlaybackFormatInsertsNothing) {
  Pipeline pipeline;
  // A playback rate of 0 is refused at creation, and the processor's message is wrapped in the
  // pipeline's error text.
  auto refused = insert_apm(pipeline, 0, 0, true, ApmConfig{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, PipelineError::Kind::AudioProcessingFailed);
  EXPECT_EQ(refused.error().text, "failed to initialize apm (unsupported playback sample rate 0)");
  // A valid rate still fails at index 1, because the pipeline is empty and the largest allowed
  // index is its current count, 0.
  auto out_of_range = insert_apm(pipeline, 1, 48000, true, ApmConfig{});
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error().text, "index 1 out of bounds for index (max: 0)");
  // Neither failed insert may leave an effect behind.
  EXPECT_EQ(pipeline.effect_count(), 0u);
}

TEST(ApmEffect, ReconfiguredAndFedThroughThePipeline) {
  Pipeline pipeline;
  auto id = insert_apm(pipeline, 0, 44100, false, ApmConfig{});
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(pipeline.dump().value()[0]["sample_rate"], 44100);
  EXPECT_EQ(pipeline.dump().value()[0]["stereo"], false);

  // Three seconds of noise at 48 kHz, cut into blocks by index, so consecutive runs continue the
  // same signal.
  const auto noise = test::white_noise(48000 * 3, 0.055f);
  auto run = [&](size_t from, size_t to) {
    double in = 0.0, out = 0.0;
    for (size_t i = from; i < to; ++i) {
      BlockSlot slot = test::mono_block(noise, i);
      in += test::level_db(slot->samples.data(), kSamplesPerBlock);
      EXPECT_TRUE(pipeline.process(slot).ok());
      out += test::level_db(slot->samples.data(), kSamplesPerBlock);
    }
    // Sums per-block dB differences, so this is the mean change in dB per block rather than an
    // energy ratio.
    return (out - in) / static_cast<double>(to - from);
  };
  // The default configuration must leave the level within half a dB.
  EXPECT_NEAR(run(0, 50), 0.0, 0.5);
  ASSERT_TRUE(set_apm_config(pipeline, *id, ApmConfig::with_noise_suppression(NoiseSuppressionLevel::High)).ok());
  EXPECT_EQ(pipeline.dump().value()[0]["config"]["noise_suppression_level"], "High");
  run(50, 100);  // the suppressor adapts
  EXPECT_LT(run(100, 150), -10.0);

  // 44.1 kHz mono playback: 441 samples are less than a 48 kHz block.
  const std::vector<float> playback(441, 0.1f);
  // 441 samples at 44.1 kHz are 10 ms, half of a 20 ms block, so the first update completes no
  // block; after five updates (50 ms) at least one is done.
  ASSERT_TRUE(update_apm_playback(pipeline, *id, playback, 40).ok());
  EXPECT_EQ(playback_blocks(pipeline, *id), 0u);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(update_apm_playback(pipeline, *id, playback, 40).ok());
  EXPECT_GE(playback_blocks(pipeline, *id), 1u);
}

TEST(ApmEffect, EmptySlotStaysEmpty) {
  Pipeline pipeline;
  ASSERT_TRUE(insert_vad(pipeline, 0, VadProcessorConfig::standard()).ok());
  ASSERT_TRUE(insert_apm(pipeline, 1, 48000, true, ApmConfig{}).ok());
  BlockSlot slot = make_block();
  ASSERT_TRUE(pipeline.process(slot).ok());  // held back by the voice activity effect
  // The APM effect at index 1 receives the null slot and must pass it on as null instead of
  // filling it.
  EXPECT_EQ(slot, nullptr);
}

}  // namespace
}  // namespace vorn::audio
