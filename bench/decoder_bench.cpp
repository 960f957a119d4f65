// Decoder cost at each Opus decoder complexity (the argument of each
// benchmark: 0, 5 = neural loss concealment, 6 = LACE, 7 = NoLACE, 10): a pop
// of 20 ms at 48 kHz mono next to a bare opus_decode_float of the same
// packet, a bare decode with 10 % of the frames concealed, a gap of three
// frames rebuilt from deep redundancy against concealed, peers decoded in
// real time per core with 10 % of their datagrams lost, and the memory of an
// idle decoder.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "audio/pipeline/decoder.hpp"
#include "audio/pipeline/encoder.hpp"
#include "common/datagram.hpp"

namespace {

using namespace vorn::audio;

// 60 s of a voice-like signal (a gliding tone with noise) from the default
// mono voice encoder: the datagrams and their Opus payloads.
struct Stream {
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<std::vector<uint8_t>> payloads;

  static const Stream& get() {
    static const Stream stream = [] {
      Stream s;
      auto encoder = std::move(Encoder::create(EncoderConfig{}, 0)).value();
      std::mt19937 rng(1);
      std::normal_distribution<float> noise(0.0f, 0.02f);
      std::vector<float> pcm(960);
      double phase = 0;
      for (int block = 0; block < 3000; ++block) {
        for (size_t i = 0; i < pcm.size(); ++i) {
          const double f = 150.0 + 100.0 * std::sin(block * 0.05);
          phase += 2.0 * 3.14159265358979 * f / 48000.0;
          pcm[i] = 0.3f * static_cast<float>(std::sin(phase) + 0.5 * std::sin(3 * phase)) + noise(rng);
        }
        encoder->push(pcm);
        auto d = encoder->pop();
        if (!d || !d->has_value()) continue;
        s.datagrams.push_back((*d)->bytes);
        auto parsed = vorn::datagram::parse(std::span<const uint8_t>((*d)->bytes).subspan(1));
        const auto& audio = std::get<vorn::datagram::Audio>(*parsed);
        s.payloads.emplace_back(audio.content.payload.begin(), audio.content.payload.end());
      }
      return s;
    }();
    return stream;
  }
};

std::unique_ptr<Decoder> new_decoder(uint32_t complexity = kDefaultDecoderComplexity) {
  DecoderConfig config;
  config.complexity = complexity;
  return std::move(Decoder::create(config, std::nullopt)).value();
}

OpusDecoder* new_bare_decoder(int complexity) {
  int error = 0;
  OpusDecoder* bare = opus_decoder_create(48000, 2, &error);
  opus_decoder_ctl(bare, OPUS_SET_COMPLEXITY(complexity));
  return bare;
}

// Every tenth datagram, the same ones for every run.
bool lost(size_t i) { return i % 10 == 9; }

void complexities(benchmark::internal::Benchmark* b) {
  for (int c : {0, 5, 6, 7, 10}) b->Arg(c);
}

// Both paths in one loop, interleaved, on the same packets: the bare
// decoder and the full push + pop (jitter buffer, decode into a block,
// pipeline, mono downmix, output copy).
void BM_PopVersusBareOpus(benchmark::State& state) {
  const Stream& stream = Stream::get();
  const auto complexity = static_cast<uint32_t>(state.range(0));
  OpusDecoder* bare = new_bare_decoder(static_cast<int>(complexity));
  std::vector<float> bare_out(1920), pop_out(960);
  auto decoder = new_decoder(complexity);
  size_t i = 0;
  double bare_ns = 0, pop_ns = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    if (i == stream.datagrams.size()) {  // the stream's time points end: start over
      state.PauseTiming();
      decoder = new_decoder(complexity);
      i = 0;
      state.ResumeTiming();
    }
    const auto& payload = stream.payloads[i];
    auto bare_decode = [&] {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(opus_decode_float(bare, payload.data(), static_cast<opus_int32>(payload.size()),
                                                 bare_out.data(), 960, 0));
      bare_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    };
    auto push_pop = [&] {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(decoder->push(stream.datagrams[i]));
      benchmark::DoNotOptimize(decoder->pop_into(pop_out));
      pop_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    };
    // Alternate the order so that neither side always runs on a colder cache.
    if (i % 2 == 0) {
      bare_decode();
      push_pop();
    } else {
      push_pop();
      bare_decode();
    }
    benchmark::ClobberMemory();
    ++i;
  }
  opus_decoder_destroy(bare);
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_ns"] = bare_ns / n;
  state.counters["pop_ns"] = pop_ns / n;
  state.counters["ratio"] = pop_ns / bare_ns;
}
BENCHMARK(BM_PopVersusBareOpus)->Apply(complexities)->MinTime(3.0);

// A bare opus_decode_float per 20 ms, every tenth frame concealed.
void BM_BareOpusDecodeWithLoss(benchmark::State& state) {
  const Stream& stream = Stream::get();
  OpusDecoder* bare = new_bare_decoder(static_cast<int>(state.range(0)));
  std::vector<float> out(1920);
  size_t i = 0;
  for (auto _ : state) {
    const auto& payload = stream.payloads[i % stream.payloads.size()];
    const bool drop = lost(i++);
    benchmark::DoNotOptimize(opus_decode_float(bare, drop ? nullptr : payload.data(),
                                               drop ? 0 : static_cast<opus_int32>(payload.size()), out.data(), 960, 0));
  }
  opus_decoder_destroy(bare);
}
BENCHMARK(BM_BareOpusDecodeWithLoss)->Apply(complexities)->MinTime(2.0);

// A gap of three lost frames before a packet that carries deep redundancy:
// rebuilt from it (argument 1: read the redundancy once, decode three
// frames from it) or concealed (argument 0), each followed by the packet.
void BM_GapOfThree(benchmark::State& state) {
  const Stream& stream = Stream::get();
  auto decoder = std::move(OpusDecoderHandle::create()).value();
  const bool rebuild = state.range(0) != 0;
  std::vector<float> out(1920);
  size_t i = 100;
  int64_t rebuilt = 0;
  for (auto _ : state) {
    const auto& payload = stream.payloads[i];
    const uint32_t frames = rebuild ? decoder->read_redundancy(payload, 3) : 0;
    for (uint32_t distance = 3; distance >= 1; --distance) {
      if (distance <= frames) {
        benchmark::DoNotOptimize(decoder->decode_redundancy(distance, out));
        ++rebuilt;
      } else {
        benchmark::DoNotOptimize(decoder->decode({}, out, false));
      }
    }
    benchmark::DoNotOptimize(decoder->decode(payload, out, false));
    i = i + 4 < stream.payloads.size() ? i + 4 : 100;
  }
  state.counters["rebuilt_share"] = static_cast<double>(rebuilt) / (3.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_GapOfThree)->Arg(0)->Arg(1)->MinTime(2.0);

// One 20 ms tick for 100 peers: push each peer's datagram (every tenth one
// lost), pop 20 ms at 48 kHz mono.
void BM_PeersPerCore(benchmark::State& state) {
  const Stream& stream = Stream::get();
  constexpr size_t peers = 100;
  const auto complexity = static_cast<uint32_t>(state.range(0));
  std::vector<std::unique_ptr<Decoder>> decoders;
  for (size_t p = 0; p < peers; ++p) decoders.push_back(new_decoder(complexity));
  std::vector<float> out(960);
  size_t i = 0;
  for (auto _ : state) {
    if (i == stream.datagrams.size()) {
      state.PauseTiming();
      for (auto& d : decoders) d = new_decoder(complexity);
      i = 0;
      state.ResumeTiming();
    }
    for (size_t p = 0; p < peers; ++p) {
      if (!lost(i + p)) {
        benchmark::DoNotOptimize(decoders[p]->push(stream.datagrams[(i + p * 7) % stream.datagrams.size()]));
      }
      benchmark::DoNotOptimize(decoders[p]->pop_into(out));
    }
    ++i;
  }
  // Peers whose 20 ms of audio one core decodes within 20 ms.
  state.counters["peers_realtime"] =
      benchmark::Counter(0.020 * static_cast<double>(peers), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PeersPerCore)->Apply(complexities)->MinTime(3.0)->Unit(benchmark::kMillisecond);

// Heap bytes held by an idle decoder (created, a few silent pops).
void BM_IdleDecoderMemory(benchmark::State& state) {
  constexpr size_t kCount = 200;
  double per_decoder = 0;
  std::vector<float> out(960);
  for (auto _ : state) {
    std::vector<std::unique_ptr<Decoder>> decoders;
    decoders.reserve(kCount);
    const size_t before = mallinfo2().uordblks;
    for (size_t n = 0; n < kCount; ++n) {
      decoders.push_back(new_decoder());
      for (int k = 0; k < 3; ++k) benchmark::DoNotOptimize(decoders.back()->pop_into(out));
    }
    const size_t after = mallinfo2().uordblks;
    per_decoder = static_cast<double>(after - before) / kCount;
  }
  state.counters["bytes_per_decoder"] = per_decoder;
  state.counters["opus_state_bytes"] = opus_decoder_get_size(2);
}
BENCHMARK(BM_IdleDecoderMemory)->Iterations(3);

}  // namespace
