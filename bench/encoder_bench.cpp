// Encoder push + pop of one 20 ms block (48 kHz mono, no resampling), with
// and without deep redundancy, against a bare opus_encode_float of the same
// block with the encoder's settings before deep redundancy (VOIP, FEC mode 2,
// CBR 32 kbit/s, 15 % expected loss).
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cmath>
#include <vector>

#include "audio/pipeline/encoder.hpp"

namespace {

std::vector<float> voice_block(size_t n, size_t offset) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i + offset) / 48000.0;
    s[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 180 * t) + 0.1 * std::sin(2 * M_PI * 360 * t) +
                              0.05 * std::sin(2 * M_PI * 1250 * t));
  }
  return s;
}

// The argument: deep redundancy in ms (the default 200, or 0 for none).
void BM_EncoderPushPop(benchmark::State& state) {
  vorn::audio::EncoderConfig config;
  config.dred_duration_ms = static_cast<uint32_t>(state.range(0));
  auto encoder = vorn::audio::Encoder::create(config, 0).value();
  std::vector<std::vector<float>> blocks;
  for (size_t b = 0; b < 50; ++b) blocks.push_back(voice_block(960, b * 960));
  size_t i = 0;
  for (auto _ : state) {
    encoder->push(blocks[i++ % blocks.size()]);
    auto popped = encoder->pop();
    benchmark::DoNotOptimize(popped);
  }
}
BENCHMARK(BM_EncoderPushPop)->Arg(0)->Arg(vorn::audio::kDefaultDredDurationMs);

void BM_BareOpusEncode(benchmark::State& state) {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &error);
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(2));
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(15));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  // The same stereo blocks the encoder feeds to Opus (mono spread at -3 dB).
  std::vector<std::vector<float>> blocks;
  for (size_t b = 0; b < 50; ++b) {
    auto mono = voice_block(960, b * 960);
    std::vector<float> stereo(1920);
    for (size_t k = 0; k < 960; ++k) stereo[2 * k] = stereo[2 * k + 1] = mono[k] * 0.70710677f;
    blocks.push_back(std::move(stereo));
  }
  std::vector<unsigned char> packet(1270);
  size_t i = 0;
  for (auto _ : state) {
    auto n = opus_encode_float(enc, blocks[i++ % blocks.size()].data(), 960, packet.data(), 1270);
    benchmark::DoNotOptimize(n);
  }
  opus_encoder_destroy(enc);
}
BENCHMARK(BM_BareOpusEncode);

}  // namespace
