// Voice isolation: CPU time per 20 ms block (and the real-time factor, CPU
// time / 20 ms) of one effect, the worst case with every stage running on
// every hop, the model load, the memory of the shared model and of each
// further effect, and a check that a block costs no heap allocation.
//
// The audio: raw float32 mono at 48 kHz from $VORN_VI_BENCH_AUDIO (see
// bench/vi_compare.py, which also times the reference runtime on the same
// audio), else a synthetic voiced signal in noise.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "allocation_counter.hpp"
#include "audio/dfn3/network.hpp"
#include "audio/dfn3/weights.hpp"
#include "audio/pipeline/vi_effect.hpp"
#include "audio/voice_isolation.hpp"

namespace vorn::audio {
namespace {

constexpr double kBlockSeconds = 0.02;

std::vector<float> bench_audio() {
  std::vector<float> samples;
  if (const char* path = std::getenv("VORN_VI_BENCH_AUDIO")) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (in) {
      samples.resize(static_cast<size_t>(in.tellg()) / sizeof(float));
      in.seekg(0);
      in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    }
  }
  if (samples.size() >= 50 * kFramesPerBlock) return samples;
  // Five seconds of a 140 Hz voiced buzz, syllable-modulated, in noise.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  samples.resize(5 * 48000);
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    double voice = 0;
    for (int k = 1; k <= 20; ++k) voice += std::sin(2 * M_PI * 140 * k * t) / k;
    const double syllables = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    samples[i] = static_cast<float>(0.1 * syllables * voice) + noise(rng);
  }
  return samples;
}

std::vector<Block> bench_blocks() {
  const auto mono = bench_audio();
  std::vector<Block> blocks(mono.size() / kFramesPerBlock);
  for (size_t b = 0; b < blocks.size(); ++b) {
    for (size_t i = 0; i < kFramesPerBlock; ++i) {
      blocks[b].samples[2 * i] = blocks[b].samples[2 * i + 1] = mono[b * kFramesPerBlock + i];
    }
  }
  return blocks;
}

void set_rtf(benchmark::State& state) {
  // CPU seconds per block over the block's 20 ms.
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlockSeconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One effect on the audio, block after block (looping), through a pipeline
// as an encoder runs it; the block is refreshed from the audio each time.
void BM_VoiceIsolationBlock(benchmark::State& state) {
  const auto blocks = bench_blocks();
  Pipeline pipeline;
  if (!insert_vi(pipeline, 0, {}).ok()) {
    state.SkipWithError("insert_vi failed");
    return;
  }
  BlockSlot slot = make_block();
  size_t next = 0;
  const size_t before = bench::allocations();
  for (auto _ : state) {
    slot->samples = blocks[next].samples;
    next = (next + 1) % blocks.size();
    auto processed = pipeline.process(slot);
    benchmark::DoNotOptimize(processed);
    benchmark::DoNotOptimize(slot->samples.data());
  }
  const size_t allocations = bench::allocations() - before;
  set_rtf(state);
  state.counters["allocs_per_block"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// The worst case: both decoders on every hop (two hops per block), as no
// stage selection ever skips them.
void BM_VoiceIsolationAllStagesBlock(benchmark::State& state) {
  auto model = dfn3::Model::load(dfn3::embedded_weights());
  if (!model) {
    state.SkipWithError("model failed to load");
    return;
  }
  dfn3::Network network(*model.value());
  std::vector<float> feat_erb(dfn3::kErbBands, 0.1f), feat_spec(2 * dfn3::kDfBins, 0.3f);
  std::vector<float> gains(dfn3::kErbBands), coefs(dfn3::Network::kCoefs);
  for (auto _ : state) {
    for (int hop = 0; hop < 2; ++hop) {
      benchmark::DoNotOptimize(network.encode(feat_erb.data(), feat_spec.data()));
      network.decode_erb(gains.data());
      network.decode_df(coefs.data());
    }
    benchmark::ClobberMemory();
  }
  set_rtf(state);
}

// Creating the first effect of the process: the model load, the template,
// one state. Each iteration drops its effect, so the next loads again.
void BM_VoiceIsolationModelLoad(benchmark::State& state) {
  const uint64_t loads = voice_isolation_model_loads();
  for (auto _ : state) {
    auto created = VoiceIsolationProcessor::create(true, 100.0f);
    benchmark::DoNotOptimize(created);
  }
  state.counters["loads_per_iteration"] =
      static_cast<double>(voice_isolation_model_loads() - loads) / static_cast<double>(state.iterations());
}

// Heap bytes in use, including the large blocks malloc maps on their own.
size_t heap_in_use() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Memory: the shared model (its weights stay in the module's read-only
// data; the heap holds the model's tables and the template state, so the
// first effect costs the template plus its own state) and what each further
// effect adds (its own state).
void BM_VoiceIsolationMemory(benchmark::State& state) {
  double first = 0, further = 0;
  const uint64_t loads = voice_isolation_model_loads();
  for (auto _ : state) {
    const size_t start = heap_in_use();
    auto a = VoiceIsolationProcessor::create(true, 100.0f);
    const size_t one = heap_in_use();
    auto b = VoiceIsolationProcessor::create(true, 100.0f);
    auto c = VoiceIsolationProcessor::create(true, 100.0f);
    const size_t three = heap_in_use();
    first = static_cast<double>(one - start);
    further = static_cast<double>(three - one) / 2;
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
  }
  state.counters["loads"] = static_cast<double>(voice_isolation_model_loads() - loads);
  state.counters["weights_rodata_bytes"] = static_cast<double>(dfn3::embedded_weights().size());
  state.counters["first_effect_heap_bytes"] = first;
  state.counters["further_effect_heap_bytes"] = further;
}

// Memory first, on a fresh heap: after the load benchmark's many frees
// malloc's statistics no longer see every block.
BENCHMARK(BM_VoiceIsolationMemory)->Iterations(1);
BENCHMARK(BM_VoiceIsolationBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoiceIsolationAllStagesBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoiceIsolationModelLoad)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorn::audio
