// The voice activity effect inside a pipeline, and an encoder driven by it
// over real speech and silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/pipeline/apm_effect.hpp"
#include "audio/pipeline/encoder.hpp"
#include "audio/pipeline/vad_effect.hpp"
#include "audio_signals.hpp"
#include "common/datagram.hpp"

namespace vorn::audio {
namespace {

TEST(VadEffect, PipelineOperations) {
  Pipeline pipeline;
  auto id = insert_vad(pipeline, 0, VadProcessorConfig::standard());
  ASSERT_TRUE(id.ok());
  EXPECT_NE(*id, 0u);
  EXPECT_EQ(*pipeline.effect_type(*id), EffectType::Vad);
  auto out_of_range = insert_vad(pipeline, 2, VadProcessorConfig::standard());
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error().text, "index 2 out of bounds for index (max: 1)");
  EXPECT_EQ(pipeline.effect_count(), 1u);

  // Two blocks held back, then the third step releases the first.
  for (int i = 0; i < 2; ++i) {
    BlockSlot slot = make_block();
    ASSERT_TRUE(pipeline.process(slot).ok());
    EXPECT_EQ(slot, nullptr);
  }
  EXPECT_EQ(pipeline.dump()->dump(),
            R"([{"buffer_size":2,"type":"vad","voice_activity":{"attack_threshold":0.9,"release_threshold":0.8},)"
            R"("volume_gate":null}])");

  // Reconfiguring keeps the held blocks: with both detectors off they now
  // leave one per step, each behind the block that came in.
  ASSERT_TRUE(set_vad_config(pipeline, *id, VadProcessorConfig::disabled()).ok());
  BlockSlot slot = make_block();
  const Block* third = slot.get();
  ASSERT_TRUE(pipeline.process(slot).ok());
  ASSERT_NE(slot, nullptr);
  EXPECT_NE(slot.get(), third);
  EXPECT_FALSE(slot->silent);
  EXPECT_EQ(pipeline.dump().value()[0]["buffer_size"], 2);

  auto missing = set_vad_config(pipeline, *id + 1, VadProcessorConfig::disabled());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, PipelineError::Kind::EffectNotFound);
}

TEST(VadEffect, WrongKindIsRefused) {
  Pipeline pipeline;
  auto vad = insert_vad(pipeline, 0, VadProcessorConfig::standard());
  auto apm = insert_apm(pipeline, 1, 48000, true, ApmConfig{});
  ASSERT_TRUE(vad.ok() && apm.ok());
  auto on_apm = set_vad_config(pipeline, *apm, VadProcessorConfig::disabled());
  ASSERT_FALSE(on_apm.ok());
  EXPECT_EQ(on_apm.error().text, "effect is not of type Vad");
  EXPECT_EQ(set_apm_config(pipeline, *vad, ApmConfig{}).error().text, "effect is not of type Apm");
  const std::vector<float> samples(960, 0.0f);
  EXPECT_EQ(update_apm_playback(pipeline, *vad, samples, 0).error().text, "effect is not of type Apm");
}

// What the encoder made of each pushed 20 ms block.
struct Sent {
  size_t block;  // index of the block the packet carries
  uint32_t sequence_number;
  bool end_of_spurt;
  bool is_silent;
};

// Pushes a mono 48 kHz signal 20 ms at a time into an encoder whose
// pipeline holds a default voice activity effect, popping after each push.
std::vector<Sent> encode_with_vad(const std::vector<float>& mono) {
  auto created = Encoder::create(EncoderConfig{}, 0);
  EXPECT_TRUE(created.ok());
  auto encoder = std::move(created).value();
  EXPECT_TRUE(insert_vad(*encoder->pipeline(), 0, VadProcessorConfig::standard()).ok());
  const uint32_t start = encoder->dump()["encoder"]["timestamp"];
  std::vector<Sent> sent;
  for (size_t i = 0; i < test::block_count(mono); ++i) {
    encoder->push(std::span<const float>(mono).subspan(i * kFramesPerBlock, kFramesPerBlock));
    auto popped = encoder->pop();
    EXPECT_TRUE(popped.ok());
    if (!popped.ok() || !popped->has_value()) continue;
    auto parsed = datagram::parse(std::span<const uint8_t>((*popped)->bytes).subspan(1));
    EXPECT_TRUE(parsed.ok());
    const auto& content = std::get<datagram::Audio>(*parsed).content;
    // The time point advances by 1800 for every block released by the
    // pipeline, sent or not; block j is the (j+1)-th released.
    const uint32_t blocks = static_cast<uint32_t>(content.time_point - start) / kTimePointsPerBlock;
    EXPECT_EQ(static_cast<uint32_t>(content.time_point - start) % kTimePointsPerBlock, 0u);
    sent.push_back({blocks - 1, content.sequence_number, content.end_of_spurt, (*popped)->is_silent});
  }
  return sent;
}

// Blocks at which a standalone processor with the default configuration
// turns active, fed the blocks the encoder makes of mono input (spread to
// both channels at -3 dB).
std::vector<size_t> onset_decisions(const std::vector<float>& mono) {
  VadProcessor vad(VadProcessorConfig::standard());
  std::vector<size_t> onsets;
  for (size_t i = 0; i < test::block_count(mono); ++i) {
    const bool was_active = vad.active();
    vad.push(test::mono_block(mono, i, 0.70710677f));
    if (vad.active() && !was_active) onsets.push_back(i);
  }
  return onsets;
}

TEST(VadEffect, EncoderSkipsSilenceAndKeepsOnsets) {
  const auto& speech = test::speech();
  ASSERT_FALSE(speech.empty()) << "espeak-ng / sox produced no speech";
  // 0.5 s of silence, the speech, 1 s of silence, the speech again, 0.5 s.
  std::vector<float> mono(25 * kFramesPerBlock, 0.0f);
  mono.insert(mono.end(), speech.begin(), speech.end());
  mono.resize(mono.size() / kFramesPerBlock * kFramesPerBlock + 50 * kFramesPerBlock, 0.0f);
  const size_t second_start = test::block_count(mono);
  mono.insert(mono.end(), speech.begin(), speech.end());
  mono.resize(mono.size() / kFramesPerBlock * kFramesPerBlock + 25 * kFramesPerBlock, 0.0f);

  const std::vector<size_t> onsets = onset_decisions(mono);
  ASSERT_GE(onsets.size(), 2u);
  const std::vector<Sent> sent = encode_with_vad(mono);
  ASSERT_FALSE(sent.empty());

  // Consecutive sequence numbers, blocks in order; every spurt ends with
  // exactly one end-of-spurt packet, and silent blocks in between send
  // nothing while the time point keeps counting them.
  std::vector<size_t> spurt_starts;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(sent[i].sequence_number, sent[i - 1].sequence_number + 1);
      EXPECT_GT(sent[i].block, sent[i - 1].block);
    }
    EXPECT_EQ(sent[i].end_of_spurt, sent[i].is_silent);
    if (i == 0 || sent[i - 1].end_of_spurt) {
      spurt_starts.push_back(sent[i].block);
    } else {
      EXPECT_EQ(sent[i].block, sent[i - 1].block + 1) << "block dropped inside a spurt";
    }
  }
  EXPECT_TRUE(sent.back().end_of_spurt);

  // Every spurt starts with the two blocks before its onset decision.
  std::vector<size_t> expected_starts;
  for (size_t onset : onsets) expected_starts.push_back(onset - 2);
  EXPECT_EQ(spurt_starts, expected_starts);
  // From a fresh start, that covers the first audible block.
  size_t first_audible = 0;
  while (test::level_db(&mono[first_audible * kFramesPerBlock], kFramesPerBlock) < -60.0) ++first_audible;
  EXPECT_LE(sent.front().block, first_audible);

  // The long gap between the two utterances sends nothing.
  const size_t gap_start = 25 + test::block_count(speech) + 16;
  EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [&](const Sent& s) {
    return s.block >= gap_start && s.block + 2 < second_start;
  }));
}

}  // namespace
}  // namespace vorn::audio
