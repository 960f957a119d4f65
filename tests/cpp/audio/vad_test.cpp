#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "audio/vad.hpp"
#include "audio_signals.hpp"
#include "common/log.hpp"

namespace vorn::audio {
namespace {

// A block whose every sample is `amplitude`: its level is 20*log10(amplitude).
BlockPtr level_block(float level_db) {
  BlockPtr block = make_block();
  block->samples.fill(std::pow(10.0f, level_db / 20.0f));
  return block;
}

// Runs one pipeline step; returns the released block or null.
BlockPtr step(VadProcessor& vad, BlockPtr in) {
  vad.process(in);
  return in;
}

VadProcessorConfig gate_only(float attack, float release) {
  return {std::nullopt, SensitivityRange{attack, release}};
}

TEST(VadProcessor, VoiceDetectorHoldsTwoBlocksBack) {
  VadProcessor vad(VadProcessorConfig::standard());
  std::vector<Block*> pushed;
  for (int i = 0; i < 3; ++i) {
    BlockPtr block = make_block();
    pushed.push_back(block.get());
    BlockPtr out = step(vad, std::move(block));
    if (i < 2) {
      EXPECT_EQ(out, nullptr) << "step " << i;
    } else {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(out.get(), pushed[0]);
      EXPECT_TRUE(out->silent);
    }
  }
  EXPECT_EQ(vad.buffer_size(), 2u);
  // An empty step still releases nothing while inactive.
  EXPECT_EQ(step(vad, nullptr), nullptr);
}

TEST(VadProcessor, DisabledPassesEveryBlockAtOnce) {
  VadProcessor vad(VadProcessorConfig::disabled());
  for (float level : {-200.0f, -20.0f, 0.0f}) {
    BlockPtr block = level_block(level);
    block->silent = true;
    const Block* raw = block.get();
    const auto samples = block->samples;
    BlockPtr out = step(vad, std::move(block));
    ASSERT_EQ(out.get(), raw);
    EXPECT_FALSE(out->silent);
    EXPECT_EQ(out->samples, samples);
  }
  EXPECT_EQ(vad.buffer_size(), 0u);
}

TEST(VadProcessor, PushStampsTwice) {
  for (const auto& config : {VadProcessorConfig::standard(), gate_only(-30, -40), VadProcessorConfig::disabled()}) {
    VadProcessor vad(config);
    BlockPtr block = make_block();
    const uint8_t before = block->timestamp_count;
    const Block* raw = block.get();
    vad.push(std::move(block));
    BlockPtr out = step(vad, nullptr);
    if (config.voice_activity) {  // still held back
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_EQ(out.get(), raw);
    EXPECT_EQ(out->timestamp_count, before + 2);
  }
}

// Gate decisions with hysteresis: attack -30 dBFS switches on, release
// -40 dBFS keeps it on; 15 blocks of hang-over after the last speech block.
TEST(VadProcessor, VolumeGateHysteresisAndHangover) {
  struct Case {
    const char* name;
    std::vector<float> levels;
    std::vector<bool> silent;  // marks of the released blocks, in order
  };
  const std::vector<Case> cases = {
      {"below attack stays silent", {-35, -35, -31}, {true, true, true}},
      {"attack switches on", {-50, -29, -50}, {true, false, false}},
      {"release keeps it on past the hang-over",
       {-20, -35, -35, -35, -35, -35, -35, -35, -35, -35, -35, -35, -35, -35, -35, -35, -35, -35},
       std::vector<bool>(18, false)},
  };
  for (const auto& c : cases) {
    VadProcessor vad(gate_only(-30, -40));
    std::vector<bool> marks;
    for (float level : c.levels) {
      BlockPtr out = step(vad, level_block(level));
      ASSERT_NE(out, nullptr) << c.name;
      marks.push_back(out->silent);
    }
    EXPECT_EQ(marks, c.silent) << c.name;
  }
}

TEST(VadProcessor, HangoverIsFifteenBlocks) {
  VadProcessor vad(gate_only(-30, -40));
  ASSERT_FALSE(step(vad, level_block(-10))->silent);
  for (uint32_t i = 1; i <= VadProcessor::kHangoverBlocks; ++i) {
    EXPECT_FALSE(step(vad, level_block(-60))->silent) << "silent block " << i;
    EXPECT_EQ(vad.hold_count(), VadProcessor::kHangoverBlocks - i);
  }
  EXPECT_TRUE(step(vad, level_block(-60))->silent);
  EXPECT_FALSE(vad.active());
  // Speech during the hang-over restarts it.
  step(vad, level_block(-10));
  step(vad, level_block(-60));
  step(vad, level_block(-35));  // above release: speech again
  EXPECT_EQ(vad.hold_count(), VadProcessor::kHangoverBlocks);
}

TEST(VadProcessor, DigitalSilenceIsBelowAnyRealisticGate) {
  // Digital silence sits at about -758.6 dBFS.
  VadProcessor quiet(gate_only(-700, -700));
  EXPECT_TRUE(step(quiet, make_block())->silent);
  VadProcessor open(gate_only(-758, -758));
  EXPECT_TRUE(step(open, make_block())->silent);
  VadProcessor below(gate_only(-759, -759));
  EXPECT_FALSE(step(below, make_block())->silent);
}

TEST(VadProcessor, LogsStateChanges) {
  std::vector<std::string> lines;
  log::set_sink([&](log::Level level, std::string_view, std::string_view message) {
    if (level == log::Level::Debug) lines.emplace_back(message);
  });
  VadProcessor vad(gate_only(-30, -40));
  step(vad, level_block(-10));
  step(vad, level_block(-10));
  for (uint32_t i = 0; i <= VadProcessor::kHangoverBlocks; ++i) step(vad, level_block(-60));
  log::set_sink({});
  EXPECT_EQ(lines, (std::vector<std::string>{"vad processor state changed to active",
                                             "vad processor state changed to inactive"}));
}

// Marks of the blocks released for a mono signal, in release order, with
// the input index of each (carried in the first timestamp slot), plus the
// step at which the processor first became active.
struct Marks {
  std::vector<bool> silent;
  std::vector<size_t> released_index;
  size_t first_active_step = SIZE_MAX;
};

Marks run_signal(VadProcessor& vad, const std::vector<float>& mono, float gain = 1.0f) {
  Marks r;
  for (size_t i = 0; i < test::block_count(mono); ++i) {
    BlockPtr block = test::mono_block(mono, i, gain);
    block->timestamps[0] = static_cast<double>(i);
    BlockPtr out = step(vad, std::move(block));
    if (vad.active() && r.first_active_step == SIZE_MAX) r.first_active_step = i;
    if (out) {
      r.silent.push_back(out->silent);
      r.released_index.push_back(static_cast<size_t>(out->timestamps[0]));
    }
  }
  return r;
}

std::vector<float> silence_then_speech(size_t silent_blocks) {
  std::vector<float> mono(silent_blocks * kFramesPerBlock, 0.0f);
  const auto& speech = test::speech();
  mono.insert(mono.end(), speech.begin(), speech.end());
  return mono;
}

TEST(VadProcessor, OnsetReleasesTheTwoBlocksBeforeItAsSpeech) {
  ASSERT_FALSE(test::speech().empty()) << "espeak-ng / sox produced no speech";
  VadProcessor vad(VadProcessorConfig::standard());
  const Marks r = run_signal(vad, silence_then_speech(20));
  const size_t k = r.first_active_step;
  ASSERT_GE(k, 20u);
  ASSERT_LT(k, r.silent.size() + 2);
  // Output j carries block j (the lag is two blocks while inactive).
  for (size_t j = 0; j < r.released_index.size() && j <= k; ++j) EXPECT_EQ(r.released_index[j], j);
  EXPECT_TRUE(r.silent[k - 3]);
  EXPECT_FALSE(r.silent[k - 2]) << "first block before the onset";
  EXPECT_FALSE(r.silent[k - 1]) << "second block before the onset";
  EXPECT_FALSE(r.silent[k]);
  // Speech has long stretches of activity.
  const auto speech_marks = std::count(r.silent.begin() + static_cast<long>(k), r.silent.end(), false);
  EXPECT_GT(speech_marks, static_cast<long>((r.silent.size() - k) / 2));
}

TEST(VadProcessor, BothDetectorsMustAgree) {
  ASSERT_FALSE(test::speech().empty());
  const VadProcessorConfig both{SensitivityRange{0.9f, 0.8f}, SensitivityRange{-40.0f, -50.0f}};
  {  // loud noise: the gate opens, the voice detector does not
    VadProcessor vad(both);
    const Marks r = run_signal(vad, test::white_noise(48000 * 2, 0.5f));
    EXPECT_EQ(r.first_active_step, SIZE_MAX);
    EXPECT_TRUE(std::all_of(r.silent.begin(), r.silent.end(), [](bool s) { return s; }));
  }
  {  // speech 60 dB down: the voice detector may fire, the gate stays shut
    VadProcessor vad(both);
    const Marks r = run_signal(vad, test::speech(), 0.001f);
    EXPECT_EQ(r.first_active_step, SIZE_MAX);
  }
  {  // speech at full level passes both
    VadProcessor vad(both);
    const Marks r = run_signal(vad, test::speech());
    EXPECT_NE(r.first_active_step, SIZE_MAX);
  }
}

TEST(VadProcessor, AttackAboveOneNeverActivates) {
  ASSERT_FALSE(test::speech().empty());
  VadProcessor vad({SensitivityRange{1.5f, 0.8f}, std::nullopt});
  const Marks r = run_signal(vad, test::speech());
  EXPECT_EQ(r.first_active_step, SIZE_MAX);
  EXPECT_TRUE(std::all_of(r.silent.begin(), r.silent.end(), [](bool s) { return s; }));
}

TEST(VadProcessor, SetConfigKeepsStateAndQueue) {
  VadProcessor vad(gate_only(-30, -40));
  step(vad, level_block(-10));
  ASSERT_TRUE(vad.active());
  vad.set_config(VadProcessorConfig::standard());
  EXPECT_TRUE(vad.active());
  EXPECT_EQ(vad.hold_count(), VadProcessor::kHangoverBlocks);

  // Build up the two-block lag, then switch the voice detector off: the lag
  // stays, since one block leaves per step.
  VadProcessor lagging(VadProcessorConfig::standard());
  step(lagging, make_block());
  step(lagging, make_block());
  ASSERT_EQ(lagging.buffer_size(), 2u);
  lagging.set_config(VadProcessorConfig::disabled());
  EXPECT_EQ(lagging.buffer_size(), 2u);
  for (int i = 0; i < 5; ++i) {
    BlockPtr out = step(lagging, make_block());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(lagging.buffer_size(), 2u);
  }
  // Steps without input drain it.
  EXPECT_NE(step(lagging, nullptr), nullptr);
  EXPECT_NE(step(lagging, nullptr), nullptr);
  EXPECT_EQ(step(lagging, nullptr), nullptr);
}

TEST(VadProcessor, QueueGrowsPastItsInitialCapacityInOrder) {
  VadProcessor vad(VadProcessorConfig::standard());
  std::vector<Block*> pushed;
  for (int i = 0; i < 11; ++i) {
    BlockPtr block = make_block();
    pushed.push_back(block.get());
    vad.push(std::move(block));
  }
  EXPECT_EQ(vad.buffer_size(), 11u);
  vad.set_config(VadProcessorConfig::disabled());
  for (Block* expected : pushed) EXPECT_EQ(step(vad, nullptr).get(), expected);
  EXPECT_EQ(vad.buffer_size(), 0u);
}

TEST(VadProcessor, Describe) {
  VadProcessor vad({std::nullopt, SensitivityRange{-30.0f, -40.5f}});
  EXPECT_EQ(vad.describe().dump(),
            R"({"buffer_size":0,"type":"vad","voice_activity":null,)"
            R"("volume_gate":{"attack_threshold":-30.0,"release_threshold":-40.5}})");
  VadProcessor standard(VadProcessorConfig::standard());
  step(standard, make_block());
  EXPECT_EQ(standard.describe()["buffer_size"], 1);
  EXPECT_EQ(standard.describe()["voice_activity"]["release_threshold"], 0.8);
}

}  // namespace
}  // namespace vorn::audio
