// The three DeepFilterNet3 networks run one hop at a time. The published
// graphs process whole sequences (zero time padding before the sequence,
// zero initial GRU states); streaming them means carrying what those pads
// and recurrences see across calls: the last two feature frames of the
// encoder's first convolutions, the last four c0 maps of the deep-filter
// pathway, and the five GRU states. Each decoder's state advances only when
// it runs.
#pragma once

#include <array>
#include <cstddef>

#include "audio/dfn3/model.hpp"

namespace vorn::audio::dfn3 {

class Network {
 public:
  static constexpr size_t kCoefs = kDfBins * kDfOrder * 2;  // [96 bins][5 taps][re, im]

  explicit Network(const Model& model) : model_(&model) { reset(); }

  // Back to the state before the first hop.
  void reset();

  // Runs the encoder on one feature frame (32 ERB features; real then
  // imaginary parts of 96 complex features) and returns the local SNR
  // estimate in dB. The outputs stay available until the next call.
  float encode(const float* feat_erb, const float* feat_spec);
  // ERB band gains (32, in 0..1) from the last encoder outputs.
  void decode_erb(float* gains);
  // Deep-filter coefficients from the last encoder outputs.
  void decode_df(float* coefs);

  // The last encoder outputs, channel-major ([64][bins]) as in the graphs.
  const std::array<float, kChannels * 32>& e0() const { return e0_; }
  const std::array<float, kChannels * 16>& e1() const { return e1_; }
  const std::array<float, kChannels * 8>& e2() const { return e2_; }
  const std::array<float, kChannels * 8>& e3() const { return e3_; }
  const std::array<float, kEmbedding>& emb() const { return emb_; }
  const std::array<float, kChannels * kDfBins>& c0() const { return c0_; }

 private:
  const Model* model_;

  // Encoder history: feature frames t-2, t-1, t, each channel with a zero
  // bin on either side (the convolutions' frequency padding).
  static constexpr size_t kErbFrame = kErbBands + 2;
  static constexpr size_t kSpecChannel = kDfBins + 2;
  static constexpr size_t kSpecFrame = 2 * kSpecChannel;
  std::array<float, 3 * kErbFrame> erb_history_{};
  std::array<float, 3 * kSpecFrame> spec_history_{};
  std::array<float, kHidden> enc_h_{};
  std::array<float, kHidden> erb_h0_{}, erb_h1_{};
  std::array<float, kHidden> df_h0_{}, df_h1_{};
  // The last five c0 maps, a ring: entry c0_next_ is the oldest.
  std::array<float, 5 * kChannels * kDfBins> c0_history_{};
  size_t c0_next_ = 0;

  // Encoder outputs.
  std::array<float, kChannels * 32> e0_{};
  std::array<float, kChannels * 16> e1_{};
  std::array<float, kChannels * 8> e2_{};
  std::array<float, kChannels * 8> e3_{};
  std::array<float, kEmbedding> emb_{};
  std::array<float, kChannels * kDfBins> c0_{};

  // Scratch.
  std::array<float, kChannels * kDfBins> conv_{};
  std::array<float, kChannels * 48> c1_{};
  std::array<float, kChannels * 48> flat_{};
  std::array<float, kEmbedding> vec_{};
  std::array<float, kHidden> hidden_{};
  std::array<float, 6 * kHidden> gates_{};
  std::array<float, kChannels * 32> dec_a_{}, dec_b_{};
  std::array<float, kDfBins * 10> df_out_{};
  std::array<float, 10 * kDfBins> df_p_{};
  std::array<const float*, 32 * 5> convp_rows_{};
};

}  // namespace vorn::audio::dfn3
