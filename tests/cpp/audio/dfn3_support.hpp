// Helpers of the voice isolation tests: noisy speech, a scratch folder, raw
// float32 files and the independent side (dfn3_reference.py: ONNX Runtime
// and the reference streaming runtime).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_signals.hpp"

namespace vorn::audio::testing {

struct NoisySpeech {
  std::vector<float> clean;
  std::vector<float> noisy;
};

// Synthetic speech between 0.8 s of silence on each side, plus pink-ish
// noise and a 100 Hz hum with harmonics at about 5 dB SNR; a whole number of
// blocks. Empty when the speech tools are missing.
inline NoisySpeech noisy_speech() {
  const auto& speech = test::speech();
  if (speech.empty()) return {};
  constexpr size_t kPad = 38400;
  NoisySpeech out;
  out.clean.assign(kPad, 0.0f);
  for (float s : speech) out.clean.push_back(0.5f * s);
  out.clean.resize((out.clean.size() + kPad) / 960 * 960, 0.0f);

  std::mt19937 rng(20240611);
  std::normal_distribution<double> normal;
  std::vector<double> noise(out.clean.size());
  double acc = 0, noise_power = 0, speech_power = 0;
  size_t speech_samples = 0;
  for (size_t i = 0; i < noise.size(); ++i) {
    const double white = normal(rng);
    acc = 0.98 * acc + white;
    const double t = static_cast<double>(i) / 48000.0;
    double hum = 0;
    for (int k = 1; k <= 4; ++k) hum += std::sin(2 * M_PI * 100 * k * t) / k;
    noise[i] = acc / 7.0 + 0.5 * white + 0.5 * hum;
    noise_power += noise[i] * noise[i];
    if (std::fabs(out.clean[i]) > 0.01f) {
      speech_power += static_cast<double>(out.clean[i]) * out.clean[i];
      ++speech_samples;
    }
  }
  const double gain = std::sqrt(speech_power / static_cast<double>(speech_samples) /
                                (noise_power / static_cast<double>(noise.size())) / std::pow(10.0, 0.5));
  out.noisy.resize(noise.size());
  for (size_t i = 0; i < noise.size(); ++i) out.noisy[i] = out.clean[i] + static_cast<float>(gain * noise[i]);
  return out;
}

inline constexpr int kReferenceSkipped = 77;

class ScratchDir {
 public:
  ScratchDir() {
    path_ = std::filesystem::temp_directory_path() / ("vorn_dfn3_" + std::to_string(::getpid()) + "_" +
                                                      std::to_string(counter()++));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

// Runs `dfn3_reference.py <args>`; its exit code (kReferenceSkipped when a
// tool or package it needs is missing).
inline int run_reference(const std::string& args) {
  const std::string script = std::string(VORN_SOURCE_DIR) + "/tests/cpp/audio/dfn3_reference.py";
  const std::string command = "python3 '" + script + "' " + args;
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<float> read_f32(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<float> out(static_cast<size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  return out;
}

inline void write_f32(const std::string& path, const std::vector<float>& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(float)));
}

}  // namespace vorn::audio::testing
