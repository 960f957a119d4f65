#include "audio/dfn3/network.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/dfn3/kernels.hpp"

namespace vorn::audio::dfn3 {

namespace {

using kernels::grouped_linear;
using kernels::pointwise_relu;
using kernels::relu;

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
// tanh through one exponential (several times cheaper than std::tanh; the
// absolute error stays near 1e-7).
inline float fast_tanh(float x) { return 1.0f - 2.0f / (std::exp(2.0f * x) + 1.0f); }

// Depthwise 1x3 convolution along frequency with one zero bin of padding on
// each side: out[c][f] = sum_j w[c][j] * in[c][stride * f + j - 1].
void depthwise(const float* w, const float* in, float* out, size_t in_bins, size_t stride) {
  const size_t out_bins = (in_bins - 1) / stride + 1;
  for (size_t c = 0; c < kChannels; ++c) {
    const float* x = in + c * in_bins;
    const float* k = w + c * 3;
    float* y = out + c * out_bins;
    for (size_t f = 0; f < out_bins; ++f) {
      const size_t centre = stride * f;
      float acc = k[1] * x[centre];
      if (centre > 0) acc += k[0] * x[centre - 1];
      if (centre + 1 < in_bins) acc += k[2] * x[centre + 1];
      y[f] = acc;
    }
  }
}

// Transposed depthwise 1x3 convolution along frequency, stride 2, padding 1
// and output padding 1 (in_bins -> 2 * in_bins): out[2i + j - 1] += w[j] * in[i].
void depthwise_transposed(const float* w, const float* in, float* out, size_t in_bins) {
  const size_t out_bins = 2 * in_bins;
  for (size_t c = 0; c < kChannels; ++c) {
    const float* x = in + c * in_bins;
    const float* k = w + c * 3;
    float* y = out + c * out_bins;
    for (size_t i = 0; i < in_bins; ++i) {
      // Even bins come from one tap, odd bins from two.
      y[2 * i] = k[1] * x[i];
      y[2 * i + 1] = k[2] * x[i] + (i + 1 < in_bins ? k[0] * x[i + 1] : 0.0f);
    }
  }
}

void separable(const SeparableWeights& w, const float* in, float* scratch, float* out, size_t in_bins,
               size_t stride) {
  depthwise(w.dw, in, scratch, in_bins, stride);
  pointwise_relu(w.pw, w.bias, scratch, out, kChannels, kChannels, (in_bins - 1) / stride + 1);
}

// The skip path of the ERB decoder: out = relu(scale * skip + bias) + in,
// per channel.
void add_scaled_skip(const ScaleWeights& w, const float* skip, const float* in, float* out, size_t bins) {
  for (size_t c = 0; c < kChannels; ++c) {
    for (size_t f = 0; f < bins; ++f) {
      out[c * bins + f] = std::max(skip[c * bins + f] * w.scale[c] + w.bias[c], 0.0f) + in[c * bins + f];
    }
  }
}

// One GRU step: h <- GRU(x, h), input and state of 256 values.
void gru_step(const GruWeights& w, const float* x, float* h, float* gates) {
  constexpr size_t H = kHidden;
  kernels::matvec(w.w_ih, x, gates, 3 * H, H);
  kernels::matvec(w.w_hh, h, gates + 3 * H, 3 * H, H);
  const float* b = w.bias;
  for (size_t k = 0; k < H; ++k) {
    const float z = sigmoid(gates[k] + b[k] + gates[3 * H + k] + b[3 * H + k]);
    const float r = sigmoid(gates[H + k] + b[H + k] + gates[4 * H + k] + b[4 * H + k]);
    const float n = fast_tanh(gates[2 * H + k] + b[2 * H + k] + r * (gates[5 * H + k] + b[5 * H + k]));
    h[k] = (1.0f - z) * n + z * h[k];
  }
}

// [64][bins] channel-major map -> frequency-major vector (index f * 64 + c).
void flatten(const float* in, float* out, size_t bins) {
  for (size_t c = 0; c < kChannels; ++c) {
    for (size_t f = 0; f < bins; ++f) out[f * kChannels + c] = in[c * bins + f];
  }
}

// out[f] += sum_j k[j] * x[f + j - 1], with one zero bin of padding at each
// end.
void add_conv3(const float* k, const float* x, float* out, size_t bins) {
  out[0] += k[1] * x[0] + k[2] * x[1];
  for (size_t f = 1; f + 1 < bins; ++f) out[f] += k[0] * x[f - 1] + k[1] * x[f] + k[2] * x[f + 1];
  out[bins - 1] += k[0] * x[bins - 2] + k[1] * x[bins - 1];
}

// A 3x3 convolution over the feature frames t-2..t (kernel time index 0 is
// the oldest frame), frequency padded by one zero bin at each end:
// out[f] = sum_{t,j} w[c][t][j] * frame_t[f + j - 1], with the padded frames
// taken from `history` ([3][frame_stride]) at `offset`.
void conv3x3(const float* w, const float* history, size_t frame_stride, size_t offset, float* out, size_t c,
             size_t bins) {
  std::fill(out, out + bins, 0.0f);
  for (size_t t = 0; t < 3; ++t) {
    kernels::add_conv3_padded(w + c * 9 + t * 3, history + t * frame_stride + offset, out, bins);
  }
}

}  // namespace

void Network::reset() {
  erb_history_.fill(0.0f);
  spec_history_.fill(0.0f);
  enc_h_.fill(0.0f);
  erb_h0_.fill(0.0f);
  erb_h1_.fill(0.0f);
  df_h0_.fill(0.0f);
  df_h1_.fill(0.0f);
  c0_history_.fill(0.0f);
  c0_next_ = 0;
}

float Network::encode(const float* feat_erb, const float* feat_spec) {
  const EncoderWeights& w = model_->encoder;

  // Shift the histories by one frame; the pads stay zero.
  std::memmove(erb_history_.data(), erb_history_.data() + kErbFrame, 2 * kErbFrame * sizeof(float));
  std::memcpy(erb_history_.data() + 2 * kErbFrame + 1, feat_erb, kErbBands * sizeof(float));
  std::memmove(spec_history_.data(), spec_history_.data() + kSpecFrame, 2 * kSpecFrame * sizeof(float));
  for (size_t channel = 0; channel < 2; ++channel) {
    std::memcpy(spec_history_.data() + 2 * kSpecFrame + channel * kSpecChannel + 1, feat_spec + channel * kDfBins,
                kDfBins * sizeof(float));
  }

  // ERB pathway.
  for (size_t c = 0; c < kChannels; ++c) {
    float* y = e0_.data() + c * kErbBands;
    conv3x3(w.erb_conv0, erb_history_.data(), kErbFrame, 0, y, c, kErbBands);
    for (size_t f = 0; f < kErbBands; ++f) y[f] = std::max(y[f] + w.erb_conv0_bias[c], 0.0f);
  }
  separable(w.erb_conv1, e0_.data(), conv_.data(), e1_.data(), 32, 2);
  separable(w.erb_conv2, e1_.data(), conv_.data(), e2_.data(), 16, 2);
  separable(w.erb_conv3, e2_.data(), conv_.data(), e3_.data(), 8, 1);

  // Deep-filter pathway: input channel 0 (real parts) feeds output channels
  // 0..31, channel 1 (imaginary parts) 32..63.
  for (size_t c = 0; c < kChannels; ++c) {
    conv3x3(w.df_conv0.dw, spec_history_.data(), kSpecFrame, (c / 32) * kSpecChannel, conv_.data() + c * kDfBins, c,
            kDfBins);
  }
  pointwise_relu(w.df_conv0.pw, w.df_conv0.bias, conv_.data(), c0_.data(), kChannels, kChannels, kDfBins);
  separable(w.df_conv1, c0_.data(), conv_.data(), c1_.data(), kDfBins, 2);

  // Embedding.
  flatten(c1_.data(), flat_.data(), 48);
  grouped_linear(w.df_fc_emb, flat_.data(), vec_.data(), 32, 96, 16);
  relu(vec_.data(), kEmbedding);
  for (size_t c = 0; c < kChannels; ++c) {
    for (size_t f = 0; f < 8; ++f) vec_[f * kChannels + c] += e3_[c * 8 + f];
  }
  grouped_linear(w.linear_in, vec_.data(), hidden_.data(), 16, 32, 16);
  relu(hidden_.data(), kHidden);
  gru_step(w.gru, hidden_.data(), enc_h_.data(), gates_.data());
  grouped_linear(w.linear_out, enc_h_.data(), emb_.data(), 16, 16, 32);
  relu(emb_.data(), kEmbedding);

  float acc = w.lsnr_bias;
  for (size_t k = 0; k < kEmbedding; ++k) acc += emb_[k] * w.lsnr[k];
  return sigmoid(acc) * (kLsnrMax - kLsnrMin) + kLsnrMin;
}

void Network::decode_erb(float* gains) {
  const ErbDecoderWeights& w = model_->erb_decoder;
  grouped_linear(w.linear_in, emb_.data(), hidden_.data(), 16, 32, 16);
  relu(hidden_.data(), kHidden);
  gru_step(w.gru0, hidden_.data(), erb_h0_.data(), gates_.data());
  gru_step(w.gru1, erb_h0_.data(), erb_h1_.data(), gates_.data());
  grouped_linear(w.linear_out, erb_h1_.data(), vec_.data(), 16, 16, 32);
  relu(vec_.data(), kEmbedding);
  // The embedding as a [64][8] map (it is frequency-major).
  for (size_t c = 0; c < kChannels; ++c) {
    for (size_t f = 0; f < 8; ++f) dec_b_[c * 8 + f] = vec_[f * kChannels + c];
  }

  add_scaled_skip(w.conv3p, e3_.data(), dec_b_.data(), dec_a_.data(), 8);
  separable(w.convt3, dec_a_.data(), conv_.data(), dec_b_.data(), 8, 1);
  add_scaled_skip(w.conv2p, e2_.data(), dec_b_.data(), dec_a_.data(), 8);
  depthwise_transposed(w.convt2.dw, dec_a_.data(), conv_.data(), 8);
  pointwise_relu(w.convt2.pw, w.convt2.bias, conv_.data(), dec_b_.data(), kChannels, kChannels, 16);
  add_scaled_skip(w.conv1p, e1_.data(), dec_b_.data(), dec_a_.data(), 16);
  depthwise_transposed(w.convt1.dw, dec_a_.data(), conv_.data(), 16);
  pointwise_relu(w.convt1.pw, w.convt1.bias, conv_.data(), dec_b_.data(), kChannels, kChannels, 32);
  add_scaled_skip(w.conv0p, e0_.data(), dec_b_.data(), dec_a_.data(), 32);

  // 64 -> 1 channel, 1x3 kernel, then the sigmoid.
  for (size_t f = 0; f < kErbBands; ++f) gains[f] = w.conv0_out_bias;
  for (size_t c = 0; c < kChannels; ++c) add_conv3(w.conv0_out + c * 3, dec_a_.data() + c * kErbBands, gains, kErbBands);
  for (size_t f = 0; f < kErbBands; ++f) gains[f] = sigmoid(gains[f]);
}

void Network::decode_df(float* coefs) {
  const DfDecoderWeights& w = model_->df_decoder;
  grouped_linear(w.linear_in, emb_.data(), hidden_.data(), 8, 64, 32);
  relu(hidden_.data(), kHidden);
  gru_step(w.gru0, hidden_.data(), df_h0_.data(), gates_.data());
  gru_step(w.gru1, df_h0_.data(), df_h1_.data(), gates_.data());
  grouped_linear(w.skip, emb_.data(), vec_.data(), 16, 32, 16);
  for (size_t k = 0; k < kHidden; ++k) vec_[k] += df_h1_[k];
  grouped_linear(w.out, vec_.data(), df_out_.data(), 16, 16, 60);
  for (float& v : df_out_) v = fast_tanh(v);

  // Pathway from c0: a 5-frame causal convolution, groups of 32 input
  // channels for output channels 0..4 and 5..9, then a 1x1 convolution.
  constexpr size_t kMap = kChannels * kDfBins;
  std::memcpy(c0_history_.data() + c0_next_ * kMap, c0_.data(), kMap * sizeof(float));
  c0_next_ = (c0_next_ + 1) % 5;
  float* p = conv_.data();  // [10][96]
  for (size_t group = 0; group < 2; ++group) {
    // Weights are [out][in][time]: row i * 5 + t is input channel i of the
    // group at frame t (0 = oldest).
    for (size_t i = 0; i < 32; ++i) {
      for (size_t t = 0; t < 5; ++t) {
        convp_rows_[i * 5 + t] = c0_history_.data() + ((c0_next_ + t) % 5) * kMap + (group * 32 + i) * kDfBins;
      }
    }
    kernels::combine_rows(w.convp + group * 5 * 160, convp_rows_.data(), p + group * 5 * kDfBins, 5, 160, kDfBins);
  }
  pointwise_relu(w.convp_pw, w.convp_bias, p, df_p_.data(), 10, 10, kDfBins);

  for (size_t f = 0; f < kDfBins; ++f) {
    for (size_t k = 0; k < 10; ++k) coefs[f * 10 + k] = df_out_[f * 10 + k] + df_p_[k * kDfBins + f];
  }
}

}  // namespace vorn::audio::dfn3
