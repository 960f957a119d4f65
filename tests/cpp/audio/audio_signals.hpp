// Test signals for the audio effects: synthetic speech (espeak-ng and sox),
// white noise, and helpers to cut mono signals into engine blocks.
#pragma once

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "audio/block.hpp"

namespace vorn::audio::test {

// Mono 48 kHz speech normalised to -3 dBFS peak; empty if the tools fail.
inline std::vector<float> synth_speech(const std::string& text) {
  const std::string command = "espeak-ng --stdout \"" + text +
                              "\" 2>/dev/null | sox -V1 -t wav - -t raw -r 48000 -c 1 "
                              "-e floating-point -b 32 - gain -n -3";
  std::vector<float> samples;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return samples;
  float chunk[4096];
  size_t n;
  while ((n = fread(chunk, sizeof(float), 4096, pipe)) > 0) samples.insert(samples.end(), chunk, chunk + n);
  if (pclose(pipe) != 0) samples.clear();
  return samples;
}

// A few sentences, made once per test binary.
inline const std::vector<float>& speech() {
  static const std::vector<float> samples = synth_speech(
      "The quick brown fox jumps over the lazy dog. Voice chat sounds clear today, "
      "and everyone in the room can hear you speaking.");
  return samples;
}

inline std::vector<float> white_noise(size_t count, float amplitude, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> samples(count);
  for (float& s : samples) s = dist(rng);
  return samples;
}

inline std::vector<float> sine(size_t count, float frequency, float amplitude, uint32_t rate = 48000) {
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) {
    samples[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate));
  }
  return samples;
}

// A voiced buzz at 48 kHz: a pulse train whose pitch glides around 120 Hz,
// each pulse ringing at 700 Hz. Speech-like enough for the codec's voice
// models, with no tools needed.
inline std::vector<float> voiced_buzz(size_t count, float amplitude = 0.3f) {
  std::vector<float> out(count);
  double phase = 0;
  for (size_t n = 0; n < count; ++n) {
    const double f0 = 120.0 + 30.0 * std::sin(static_cast<double>(n) * 0.0001);
    phase += f0 / 48000.0;
    const double t = (phase - std::floor(phase)) / f0;  // seconds since the last pulse
    out[n] = static_cast<float>(amplitude * std::exp(-200.0 * t) * std::sin(2 * 3.14159265358979 * 700 * t));
  }
  return out;
}

// Interleaved stereo block `index` of a mono signal (both channels equal,
// times `gain`); zero past the end.
inline BlockPtr mono_block(const std::vector<float>& mono, size_t index, float gain = 1.0f) {
  BlockPtr block = make_block();
  for (size_t i = 0; i < kFramesPerBlock; ++i) {
    const size_t at = index * kFramesPerBlock + i;
    const float v = at < mono.size() ? mono[at] * gain : 0.0f;
    block->samples[2 * i] = v;
    block->samples[2 * i + 1] = v;
  }
  return block;
}

inline size_t block_count(const std::vector<float>& mono) { return mono.size() / kFramesPerBlock; }

// RMS level of interleaved samples in dBFS.
inline double level_db(const float* samples, size_t count) {
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return 10.0 * std::log10(std::max(sum / static_cast<double>(count), 1e-30));
}

}  // namespace vorn::audio::test
