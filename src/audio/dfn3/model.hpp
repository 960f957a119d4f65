// DeepFilterNet3 (48 kHz, FFT 960, hop 480) as loaded from the weight blob:
// the three networks' weights, read-only and shared by every stream built
// on them. The weights stay in the blob (the module's read-only data); the
// model holds typed views and the few tables the signal chain needs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/dfn3/weights.hpp"
#include "common/result.hpp"

namespace vorn::audio::dfn3 {

inline constexpr size_t kFftSize = 960;
inline constexpr size_t kHopSize = 480;
inline constexpr size_t kBins = kFftSize / 2 + 1;  // 481
inline constexpr size_t kErbBands = 32;
inline constexpr size_t kDfBins = 96;
inline constexpr size_t kDfOrder = 5;
inline constexpr size_t kLookahead = 2;  // hops; both the convolutions' and the deep filter's
inline constexpr size_t kChannels = 64;
inline constexpr size_t kHidden = 256;
inline constexpr size_t kEmbedding = 512;
inline constexpr float kLsnrMin = -15.0f;
inline constexpr float kLsnrMax = 35.0f;

// Widths (in bins) of the 32 rectangular ERB bands, low to high; they add up
// to the 481 bins.
inline constexpr std::array<uint16_t, kErbBands> kErbWidths = {
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 5, 5, 7, 7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};

// One GRU layer (ONNX layout: gates z, r, h; reset applied after the
// recurrent product): w_ih [768][in], w_hh [768][256], bias [w_ih's 768,
// then w_hh's 768].
struct GruWeights {
  const float* w_ih;
  const float* w_hh;
  const float* bias;
};

// A depthwise 1x3 frequency convolution followed by a 1x1 convolution with
// bias: dw [64][3], pw [64][64], bias [64].
struct SeparableWeights {
  const float* dw;
  const float* pw;
  const float* bias;
};

// A per-channel scale and bias (a 1x1 depthwise convolution): [64] each.
struct ScaleWeights {
  const float* scale;
  const float* bias;
};

struct EncoderWeights {
  const float* erb_conv0;       // [64][3 time][3 freq]
  const float* erb_conv0_bias;  // [64]
  SeparableWeights erb_conv1, erb_conv2, erb_conv3;
  SeparableWeights df_conv0;  // dw here is [64][3 time][3 freq], groups of 32 per input channel
  SeparableWeights df_conv1;
  const float* df_fc_emb;  // grouped linear [32][96][16]
  const float* linear_in;  // [16][32][16]
  GruWeights gru;
  const float* linear_out;  // [16][16][32]
  const float* lsnr;        // [512]
  float lsnr_bias;
};

struct ErbDecoderWeights {
  const float* linear_in;  // [16][32][16]
  GruWeights gru0, gru1;
  const float* linear_out;  // [16][16][32]
  ScaleWeights conv3p, conv2p, conv1p, conv0p;
  SeparableWeights convt3;          // plain depthwise convolution, stride 1
  SeparableWeights convt2, convt1;  // transposed depthwise convolution, stride 2
  const float* conv0_out;           // [64][3]
  float conv0_out_bias;
};

struct DfDecoderWeights {
  const float* linear_in;  // [8][64][32]
  GruWeights gru0, gru1;
  const float* skip;      // [16][32][16]
  const float* out;       // [16][16][60]
  const float* convp;     // [10][32][5 time]
  const float* convp_pw;  // [10][10]
  const float* convp_bias;
};

struct Model {
  // Reads the networks from a weight blob, which must outlive the model.
  // Fails when a tensor is missing or misshapen, or when the configuration
  // differs from the one this implementation computes (the hop size is only
  // recorded: the caller decides whether it fits).
  static Result<std::shared_ptr<const Model>, ModelError> load(std::span<const unsigned char> blob);

  // The configured hop size in samples.
  uint32_t hop_size = 0;
  EncoderWeights encoder{};
  ErbDecoderWeights erb_decoder{};
  DfDecoderWeights df_decoder{};
  // Vorbis window: the analysis and the synthesis window.
  std::array<float, kFftSize> window{};
};

}  // namespace vorn::audio::dfn3
