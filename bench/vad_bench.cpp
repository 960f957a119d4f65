// Cost of the voice activity processor per 20 ms block (downmix, two RNNoise
// frames, the level), and a check that a block costs no heap allocation.
#include <benchmark/benchmark.h>

#include <random>

#include "allocation_counter.hpp"
#include "audio/pipeline/vad_effect.hpp"
#include "audio/vad.hpp"

namespace vorn::audio {
namespace {

BlockPtr noise_block(std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-0.1f, 0.1f);
  BlockPtr block = make_block();
  for (float& s : block->samples) s = dist(rng);
  return block;
}

void run(benchmark::State& state, const VadProcessorConfig& config) {
  VadProcessor vad(config);
  std::mt19937 rng(7);
  // A few blocks circulate: the released block goes back in as the next input.
  BlockPtr slot;
  for (int i = 0; i < 3; ++i) {
    slot = noise_block(rng);
    vad.process(slot);
  }
  if (!slot) slot = noise_block(rng);
  const size_t before = bench::allocations();
  for (auto _ : state) {
    vad.process(slot);
    benchmark::DoNotOptimize(slot);
  }
  state.counters["allocs_per_block"] =
      static_cast<double>(bench::allocations() - before) / static_cast<double>(state.iterations());
}

void BM_VadVoiceDetector(benchmark::State& state) { run(state, VadProcessorConfig::standard()); }
void BM_VadBothDetectors(benchmark::State& state) {
  run(state, {SensitivityRange{}, SensitivityRange{-40.0f, -50.0f}});
}
void BM_VadVolumeGateOnly(benchmark::State& state) { run(state, {std::nullopt, SensitivityRange{-40.0f, -50.0f}}); }

// The same through a pipeline holding the effect, as the encoder runs it.
void BM_VadEffectInPipeline(benchmark::State& state) {
  Pipeline pipeline;
  if (!insert_vad(pipeline, 0, VadProcessorConfig::standard()).ok()) {
    state.SkipWithError("insert_vad failed");
    return;
  }
  std::mt19937 rng(7);
  BlockSlot slot;
  for (int i = 0; i < 3; ++i) {
    slot = noise_block(rng);
    (void)pipeline.process(slot);
  }
  if (!slot) slot = noise_block(rng);
  const size_t before = bench::allocations();
  for (auto _ : state) {
    auto processed = pipeline.process(slot);
    benchmark::DoNotOptimize(processed);
    benchmark::DoNotOptimize(slot);
  }
  state.counters["allocs_per_block"] =
      static_cast<double>(bench::allocations() - before) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_VadVoiceDetector)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VadBothDetectors)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VadVolumeGateOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VadEffectInPipeline)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorn::audio
