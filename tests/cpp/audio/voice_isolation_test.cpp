// The voice isolation processor and effect: mixing, bypass, configuration
// changes and resets, the shared model slot, creation errors, the failed
// state and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_signals.hpp"
#include "audio/dfn3/weights.hpp"
#include "audio/pipeline/vad_effect.hpp"
#include "audio/pipeline/vi_effect.hpp"
#include "audio/voice_isolation.hpp"
#include "common/log.hpp"
#include "dfn3_support.hpp"

namespace vorn::audio {
namespace {

using Processor = std::unique_ptr<VoiceIsolationProcessor>;

// Returns null when creation fails, after recording a test failure with the error text, so callers
// that dereference the result stop at that test.
Processor make_processor(bool enabled = true, float limit = 100.0f) {
  auto created = VoiceIsolationProcessor::create(enabled, limit);
  EXPECT_TRUE(created) << created.error().text;
  return created ? std::move(created).value() : nullptr;
}

// Noisy speech as blocks (white noise without the speech tools), from the
// second second on; the channels differ unless `equal_channels`.
std::vector<Block> noisy_blocks(size_t count, bool equal_channels = true) {
  // Built once and shared by every call. Blocks are taken from block 50 on, which at 20 ms per
  // block is the second second; the white-noise fallback is sized to cover those 50 skipped blocks
  // plus `count`.
  static const auto speech = testing::noisy_speech().noisy;
  const auto mono = speech.empty() ? test::white_noise((count + 50) * kFramesPerBlock, 0.1f) : speech;
  std::vector<Block> blocks;
  for (size_t b = 0; b < count; ++b) {
    blocks.push_back(*test::mono_block(mono, b + 50));
    if (!equal_channels) {
      // The right channel drops to a quarter of the left, giving the model's mix two different
      // channels to combine.
      for (size_t i = 0; i < kFramesPerBlock; ++i) blocks.back().samples[2 * i + 1] *= 0.25f;
    }
  }
  return blocks;
}

// Takes the blocks by value and processes that copy in place, so the caller's input stays intact
// for comparison with the output.
std::vector<Block> run(VoiceIsolationProcessor& processor, std::vector<Block> blocks) {
  for (auto& block : blocks) processor.process(block);
  return blocks;
}

// Compares block by block over the length of `a`; the tests pass vectors of equal length.
bool same_samples(const std::vector<Block>& a, const std::vector<Block>& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].samples != b[i].samples) return false;
  }
  return true;
}

// With a default configuration the effect is enabled with a 100 dB limit and has not failed.
TEST(VoiceIsolation, DefaultEffectDescribesItselfInThePipelineDump) {
  Pipeline pipeline;
  ASSERT_TRUE(insert_vi(pipeline, 0, VoiceIsolationConfig{}));
  EXPECT_EQ(pipeline.dump().value().dump(),
            R"([{"attenuation_limit_db":100.0,"enabled":true,"failed":false,"type":"vi"}])");
}

// Even with channels that differ, the effect writes one result to both channels, so every left
// sample equals its right neighbour.
TEST(VoiceIsolation, ChannelsComeOutEqualWhenEnabled) {
  auto processor = make_processor();
  const auto out = run(*processor, noisy_blocks(20, false));
  for (const auto& block : out) {
    for (size_t i = 0; i < kFramesPerBlock; ++i) ASSERT_EQ(block.samples[2 * i], block.samples[2 * i + 1]);
  }
  EXPECT_FALSE(processor->failed());
}

// Each limit here has a magnitude under 0.01 dB, so the model is skipped and every sample stays
// within 1e-6 of its input. The bypass still mixes the channels: a block with left at 1 and right
// at 0 comes out at 0.5 on both.
TEST(VoiceIsolation, LimitBelowOneHundredthOfADecibelBypassesTheModel) {
  for (const float limit : {0.0f, -0.005f, 0.009f}) {
    SCOPED_TRACE(limit);
    auto processor = make_processor(true, limit);
    auto in = noisy_blocks(5);
    in.push_back(*test::mono_block(test::white_noise(kFramesPerBlock, 1e-4f), 0));  // below the silence level
    const auto out = run(*processor, in);
    for (size_t b = 0; b < in.size(); ++b) {
      for (size_t i = 0; i < kSamplesPerBlock; ++i) ASSERT_NEAR(out[b].samples[i], in[b].samples[i], 1e-6f);
    }
    Block left_only;
    for (size_t i = 0; i < kFramesPerBlock; ++i) left_only.samples[2 * i] = 1.0f;
    processor->process(left_only);
    for (float s : left_only.samples) ASSERT_NEAR(s, 0.5f, 1e-6f);
  }
}

// A -12 dB limit gives the same samples as +12 dB, and both differ from the 100 dB run. The getter
// still reports the limit with the sign it was given.
TEST(VoiceIsolation, NegativeLimitActsAsItsMagnitude) {
  auto positive = make_processor(true, 12.0f);
  auto negative = make_processor(true, -12.0f);
  auto unlimited = make_processor(true, 100.0f);
  const auto in = noisy_blocks(30);
  const auto out = run(*positive, in);
  EXPECT_TRUE(same_samples(out, run(*negative, in)));
  EXPECT_FALSE(same_samples(out, run(*unlimited, in)));
  EXPECT_EQ(negative->attenuation_limit_db(), -12.0f);
}

// `from_scratch` is what a freshly created, enabled processor makes of `second`. The later checks
// compare against it to show which configuration changes reset the model state.
TEST(VoiceIsolation, EnablingADisabledEffectResetsItsStateAndReenablingDoesNot) {
  const auto first = noisy_blocks(10);
  const auto second = noisy_blocks(25);
  auto fresh = make_processor();
  const auto from_scratch = run(*fresh, second);

  // Disabled from the start: blocks pass unchanged, the model is loaded.
  auto toggled = make_processor(false);
  EXPECT_TRUE(same_samples(run(*toggled, first), first));
  toggled->set_config(true, 100.0f);
  (void)run(*toggled, first);
  toggled->set_config(false, 100.0f);
  EXPECT_TRUE(same_samples(run(*toggled, first), first));
  toggled->set_config(true, 100.0f);  // resets
  // Going from disabled to enabled resets the state, so the history built while processing `first`
  // leaves no trace.
  EXPECT_TRUE(same_samples(run(*toggled, second), from_scratch));

  // Enabled twice: the second configuration only changes the limit.
  auto kept = make_processor();
  auto untouched = make_processor();
  (void)run(*kept, first);
  (void)run(*untouched, first);
  // Setting enabled on an already enabled processor keeps its state, so `kept` matches
  // `untouched`, which saw the same history.
  kept->set_config(true, 100.0f);
  EXPECT_TRUE(same_samples(run(*kept, second), run(*untouched, second)));
  // `fresh` has already processed `second` once, so its state differs from a new processor's. This
  // shows that state carries over between runs and that the equalities above are not trivial.
  EXPECT_FALSE(same_samples(run(*fresh, second), from_scratch)) << "state carried over, so not equal to a fresh run";
}

// The counter rises only when the model is loaded. Three effects in two pipelines share one load,
// and removing one effect while others exist does not reload it. Once the scope ends and every
// effect is destroyed, a new processor loads the model again.
TEST(VoiceIsolation, TheModelIsLoadedOnceWhileAnyEffectExists) {
  const uint64_t before = voice_isolation_model_loads();
  {
    Pipeline encoder_side, decoder_side;
    ASSERT_TRUE(insert_vi(encoder_side, 0, {false, 6.0f}));  // a disabled effect loads it too
    EXPECT_EQ(voice_isolation_model_loads(), before + 1);
    ASSERT_TRUE(insert_vi(encoder_side, 1, {}));
    const auto id = insert_vi(decoder_side, 0, {});
    ASSERT_TRUE(id);
    EXPECT_EQ(voice_isolation_model_loads(), before + 1);
    ASSERT_TRUE(decoder_side.remove_effect(id.value()));
    ASSERT_TRUE(insert_vi(decoder_side, 0, {}));
    EXPECT_EQ(voice_isolation_model_loads(), before + 1);
  }
  auto again = make_processor();
  EXPECT_EQ(voice_isolation_model_loads(), before + 2);
}

TEST(VoiceIsolation, SetConfigReachesOnlyVoiceIsolationEffects) {
  Pipeline pipeline;
  const auto vad = insert_vad(pipeline, 0, VadProcessorConfig::standard());
  const auto vi = insert_vi(pipeline, 1, {});
  ASSERT_TRUE(vad && vi);
  // Passing the id of a voice activity effect is refused with WrongEffectType. The negative limit
  // set next is stored as given, as the dump shows.
  const auto wrong = set_vi_config(pipeline, vad.value(), {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "effect is not of type Vi");
  EXPECT_EQ(wrong.error().kind, PipelineError::Kind::WrongEffectType);
  ASSERT_TRUE(set_vi_config(pipeline, vi.value(), {false, -3.5f}));
  EXPECT_EQ(pipeline.dump().value()[1].dump(),
            R"({"attenuation_limit_db":-3.5,"enabled":false,"failed":false,"type":"vi"})");
}

// The processor does not clear a silence mark that an earlier effect set.
TEST(VoiceIsolation, SilenceFlagOfAnEarlierEffectStays) {
  auto processor = make_processor();
  for (auto& block : noisy_blocks(3)) {
    block.silent = true;
    processor->process(block);
    EXPECT_TRUE(block.silent);
  }
}

// A copy of the embedded blob with one change, for the creation errors and
// the failed state. The model reads its weights from the copy, which must
// outlive every processor built from it.
std::vector<unsigned char> embedded_copy() {
  // The copy is needed because the tests overwrite bytes in it, and the embedded weights
  // themselves are left untouched.
  const auto embedded = dfn3::embedded_weights();
  return {embedded.begin(), embedded.end()};
}

// Overwrites the first match of `from` with the bytes of `to`, starting at the match. The pairs
// used here have equal length, so the blob keeps its size. When there is no match, a failure is
// recorded and the copy is returned unchanged.
std::vector<unsigned char> patched_blob(const std::string& from, const std::string& to) {
  auto blob = embedded_copy();
  const auto at = std::search(blob.begin(), blob.end(), from.begin(), from.end());
  EXPECT_NE(at, blob.end()) << from;
  if (at != blob.end()) std::copy(to.begin(), to.end(), at);
  return blob;
}

TEST(VoiceIsolation, CreationFailsCleanlyForABrokenOrMisfittingModel) {
  // No other processor exists here, so the blob given is the one loaded.
  const struct {
    std::vector<unsigned char> blob;
    VoiceIsolationError::Kind kind;
    const char* text;
  } cases[] = {
      {patched_blob("VDFN3W01", "XXXXXXXX"), VoiceIsolationError::Kind::InitializationFailed,
       "failed to initialize voice isolation (weight blob has an unknown format)"},
      {patched_blob("df.fft_size=960", "df.fft_size=512"), VoiceIsolationError::Kind::InitializationFailed,
       "failed to initialize voice isolation (unsupported model configuration df.fft_size=512 (expected 960))"},
      {std::vector<unsigned char>(dfn3::embedded_weights().begin(), dfn3::embedded_weights().begin() + 100),
       VoiceIsolationError::Kind::InitializationFailed, "failed to initialize voice isolation (weight blob is truncated)"},
      {patched_blob("df.hop_size=480", "df.hop_size=512"), VoiceIsolationError::Kind::UnexpectedFrameSize,
       "voice isolation model expects 512 samples per frame, pipeline delivers 480"},
  };
  // No failed creation counts as a load. The last case passes parsing but fails because its hop of
  // 512 differs from the pipeline's 480 samples per frame.
  const uint64_t before = voice_isolation_model_loads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto created = VoiceIsolationProcessor::create(true, 100.0f, c.blob);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, c.kind);
    EXPECT_EQ(created.error().text, c.text);
  }
  EXPECT_EQ(voice_isolation_model_loads(), before);
  EXPECT_TRUE(make_processor()) << "a failed creation leaves the slot usable";
}

TEST(VoiceIsolation, AFailingModelRunTurnsTheEffectIntoAPassThroughUntilReenabled) {
  // A model whose local SNR weight is NaN: every hop it runs fails.
  auto blob = embedded_copy();
  // The tensor pointer points into `blob`, so writing through it changes the weights the processor
  // will read.
  auto parsed = dfn3::WeightBlob::parse(blob);
  ASSERT_TRUE(parsed);
  auto bias = parsed.value().tensor("enc.lsnr_fc.bias", {1});
  ASSERT_TRUE(bias);
  const float nan = std::nanf("");
  std::memcpy(const_cast<float*>(bias.value()), &nan, sizeof nan);

  // Only warnings are captured. The sink is removed after the processor's scope has closed, while
  // `logged` is still alive.
  std::vector<std::string> logged;
  log::set_sink([&](log::Level level, std::string_view, std::string_view message) {
    if (level == log::Level::Warning) logged.emplace_back(message);
  });
  {
    auto created = VoiceIsolationProcessor::create(true, 100.0f, blob);
    ASSERT_TRUE(created);
    auto& processor = *created.value();
    const auto in = noisy_blocks(4);
    // All four blocks come out unchanged, yet only one warning is logged, so the failure is
    // reported once rather than once per block.
    const auto out = run(processor, in);
    EXPECT_TRUE(processor.failed());
    EXPECT_TRUE(same_samples(out, in));
    EXPECT_EQ(processor.describe()["failed"], true);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "voice isolation failed, passing audio through; the model's state turned non-finite and was reset");

    // Only a disabled-then-enabled sequence clears the failed state. Setting enabled again while
    // already enabled leaves it set.
    processor.set_config(true, 12.0f);
    EXPECT_TRUE(processor.failed()) << "enabling an enabled effect does not clear the failure";
    processor.set_config(false, 12.0f);
    processor.set_config(true, 12.0f);
    EXPECT_FALSE(processor.failed());
  }
  log::set_sink({});
}

// Each bad value fills one whole block. The speech that follows must stay finite and must not put
// the processor in the failed state.
TEST(VoiceIsolation, BadSamplesNeitherCrashNorPoisonLaterBlocks) {
  const auto speech = noisy_blocks(20);
  for (const float bad : {std::nanf(""), INFINITY, -INFINITY, 1e30f}) {
    SCOPED_TRACE(bad);
    auto processor = make_processor();
    auto reference = make_processor();
    Block poisoned, silence;
    poisoned.samples.fill(bad);
    processor->process(poisoned);
    reference->process(silence);
    const auto out = run(*processor, speech);
    EXPECT_FALSE(processor->failed());
    for (const auto& block : out) {
      for (float s : block.samples) ASSERT_TRUE(std::isfinite(s));
    }
    // `silence` is a default-constructed block, fed to `reference` as silence. A NaN block must
    // leave the processor exactly where that block left `reference`.
    if (std::isnan(bad)) {
      // NaN reads as silence: the stream goes on as after a silent block.
      EXPECT_TRUE(same_samples(out, run(*reference, speech)));
    }
  }
}

}  // namespace
}  // namespace vorn::audio
