// Cost of the audio processing module effect per 20 ms stereo block with
// every sub-module on: the playback (render) feed of one block plus the
// capture processing of one block, through the pipeline as the encoder
// and the application drive it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <span>
#include <vector>

#include "audio/pipeline/apm_effect.hpp"

namespace vorn::audio {
namespace {

ApmConfig full_config() {
  return {true, true, true, NoiseSuppressionLevel::VeryHigh, GainControllerVersion::V2};
}

std::vector<float> noise(size_t count, float amplitude, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> samples(count);
  for (float& s : samples) s = dist(rng);
  return samples;
}

void run(benchmark::State& state, const ApmConfig& config, bool feed_playback) {
  Pipeline pipeline;
  auto id = insert_apm(pipeline, 0, kEngineRate, true, config);
  if (!id.ok()) {
    state.SkipWithError(id.error().text.c_str());
    return;
  }
  // A second of varied input, cycled block by block.
  const auto capture = noise(kSamplesPerBlock * 50, 0.05f, 1);
  const auto playback = noise(kSamplesPerBlock * 50, 0.2f, 2);
  BlockSlot slot = make_block();
  size_t k = 0;
  for (auto _ : state) {
    const size_t at = (k++ % 50) * kSamplesPerBlock;
    if (feed_playback) {
      auto fed = update_apm_playback(pipeline, *id, std::span<const float>(playback).subspan(at, kSamplesPerBlock), 40);
      benchmark::DoNotOptimize(fed);
    }
    std::copy_n(capture.begin() + static_cast<std::ptrdiff_t>(at), kSamplesPerBlock, slot->samples.begin());
    auto processed = pipeline.process(slot);
    benchmark::DoNotOptimize(processed);
    benchmark::DoNotOptimize(slot->samples.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ApmFullCaptureAndPlayback(benchmark::State& state) { run(state, full_config(), true); }
void BM_ApmFullCaptureOnly(benchmark::State& state) { run(state, full_config(), false); }
void BM_ApmDefaultCapture(benchmark::State& state) { run(state, ApmConfig{}, false); }

BENCHMARK(BM_ApmFullCaptureAndPlayback)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApmFullCaptureOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApmDefaultCapture)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorn::audio
