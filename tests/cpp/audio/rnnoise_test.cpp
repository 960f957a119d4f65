// RNNoise as built from source: its voice probability separates digital
// silence, speech and white noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "audio/vad.hpp"
#include "audio_signals.hpp"

namespace vorn::audio {
namespace {

// Voice probability of every 10 ms frame of a mono signal in [-1, 1].
std::vector<float> probabilities(const std::vector<float>& mono) {
  RnnoiseDetector detector;
  std::vector<float> frame(RnnoiseDetector::kFrameSize);
  std::vector<float> out;
  for (size_t at = 0; at + frame.size() <= mono.size(); at += frame.size()) {
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = mono[at + i] * 32768.0f;
    out.push_back(detector.process(frame.data()));
  }
  return out;
}

float mean(const std::vector<float>& v) {
  float sum = 0.0f;
  for (float x : v) sum += x;
  return sum / static_cast<float>(v.size());
}

TEST(Rnnoise, DigitalSilenceIsNotVoice) {
  const auto p = probabilities(std::vector<float>(48000, 0.0f));
  EXPECT_EQ(*std::max_element(p.begin(), p.end()), 0.0f);
}

TEST(Rnnoise, SpeechScoresHigh) {
  const auto& speech = test::speech();
  ASSERT_GT(speech.size(), 48000u) << "espeak-ng / sox produced no speech";
  const auto p = probabilities(speech);
  EXPECT_GT(*std::max_element(p.begin(), p.end()), 0.95f);
  const auto voiced = std::count_if(p.begin(), p.end(), [](float x) { return x > 0.9f; });
  EXPECT_GT(voiced, static_cast<long>(p.size() / 3));
}

TEST(Rnnoise, WhiteNoiseScoresLow) {
  // From -55 to -15 dBFS: loud noise drifts towards 0.5, but never reaches
  // the default release threshold (0.8), let alone speech's scores.
  struct Case {
    float amplitude;
    float mean_below;
  };
  for (const Case c : {Case{0.003f, 0.05f}, Case{0.03f, 0.2f}, Case{0.3f, 0.5f}}) {
    const auto p = probabilities(test::white_noise(48000 * 5, c.amplitude));
    // Skip the first half second while the network's state settles.
    const std::vector<float> settled(p.begin() + 50, p.end());
    EXPECT_LT(mean(settled), c.mean_below) << "amplitude " << c.amplitude;
    EXPECT_LT(*std::max_element(settled.begin(), settled.end()), 0.8f) << "amplitude " << c.amplitude;
  }
}

TEST(Rnnoise, DetectorsKeepSeparateState) {
  // A detector that heard speech must not change what a fresh one reports.
  const auto& speech = test::speech();
  ASSERT_FALSE(speech.empty());
  const std::vector<float> noise = test::white_noise(48000, 0.1f);
  const auto alone = probabilities(noise);
  RnnoiseDetector busy;
  std::vector<float> frame(RnnoiseDetector::kFrameSize);
  for (size_t at = 0; at + frame.size() <= speech.size(); at += frame.size()) {
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = speech[at + i] * 32768.0f;
    busy.process(frame.data());
  }
  EXPECT_EQ(probabilities(noise), alone);
}

}  // namespace
}  // namespace vorn::audio
