/*
 * Turns a parsed weight blob into a shared Model in three steps. The configuration keys must equal
 * the values this code computes, and the hop size must be a whole number in range. Every tensor is
 * then fetched by name and shape, and the window table is filled. Any failure returns a ModelError
 * before the model is handed out.
 */
#include "audio/dfn3/model.hpp"

#include <cmath>
#include <numbers>
#include <string_view>

#include <fmt/format.h>

namespace vorn::audio::dfn3 {

namespace {

// Collects tensors from the blob; the first failure sticks and later
// lookups return null, so load() reads every tensor and checks once.
class Fetcher {
 public:
  explicit Fetcher(const WeightBlob& blob) : blob_(blob) {}

  // After the first error every call returns null without touching the blob, so fields assigned
  // later hold null; load() never passes them on because it checks error() first.
  const float* operator()(std::string_view name, std::initializer_list<uint32_t> shape) {
    if (error_) return nullptr;
    auto t = blob_.tensor(name, shape);
    if (!t) {
      error_ = std::move(t).error();
      return nullptr;
    }
    return t.value();
  }
  float scalar(std::string_view name) {
    // Returns 0 on failure; the stored error makes load() fail anyway.
    const float* p = (*this)(name, {1});
    return p ? *p : 0.0f;
  }
  // The shapes fix each GRU at 256 inputs and a 768-row gate block, three gates of 256.
  GruWeights gru(const std::string& prefix) {
    return {(*this)(prefix + ".w_ih", {1, 768, 256}), (*this)(prefix + ".w_hh", {1, 768, 256}),
            (*this)(prefix + ".bias", {1, 1536})};
  }
  // time_taps 3 gives df_conv0 its 3x3 time-frequency kernel; the others are 1x3 along frequency.
  SeparableWeights separable(const std::string& prefix, uint32_t time_taps = 1) {
    return {(*this)(prefix + ".dw", {64, 1, time_taps, 3}), (*this)(prefix + ".pw", {64, 64, 1, 1}),
            (*this)(prefix + ".bias", {64})};
  }
  ScaleWeights scale(const std::string& prefix) {
    return {(*this)(prefix + ".weight", {64, 1, 1, 1}), (*this)(prefix + ".bias", {64})};
  }
  const std::optional<ModelError>& error() const { return error_; }

 private:
  const WeightBlob& blob_;
  std::optional<ModelError> error_;
};

struct ExpectedValue {
  std::string_view key;
  double value;
};

// What this implementation computes; the hop size is checked by the caller.
constexpr ExpectedValue kExpectedConfig[] = {
    {"df.sr", 48000},         {"df.fft_size", 960},      {"df.nb_erb", 32},       {"df.nb_df", 96},
    {"df.norm_tau", 1},       {"df.lsnr_max", kLsnrMax}, {"df.lsnr_min", kLsnrMin}, {"df.min_nb_erb_freqs", 2},
    {"df.df_order", 5},       {"df.df_lookahead", 2},    {"deepfilternet.conv_lookahead", 2},
};

}  // namespace

Result<std::shared_ptr<const Model>, ModelError> Model::load(std::span<const unsigned char> bytes) {
  auto parsed = WeightBlob::parse(bytes);
  if (!parsed) return fail(std::move(parsed).error());
  const WeightBlob& blob = parsed.value();

  for (const auto& expected : kExpectedConfig) {
    auto value = blob.config_value(expected.key);
    if (!value) return fail(std::move(value).error());
    // Doubles are compared exactly: df.fft_size 960 passes, while 1024 fails with both values in
    // the message.
    if (*value != expected.value)
      return fail(ModelError{
          fmt::format("unsupported model configuration {}={} (expected {})", expected.key, *value, expected.value)});
  }
  auto hop = blob.config_value("df.hop_size");
  if (!hop) return fail(std::move(hop).error());
  // Written as a negated range test so that NaN fails too; 480 passes, 480.5 fails the
  // whole-number test, and 0 and 2e6 fail the range.
  if (!(*hop >= 1 && *hop <= 1e6) || *hop != std::floor(*hop))
    return fail(ModelError{fmt::format("invalid hop size {}", *hop)});

  auto model = std::make_shared<Model>();
  // The range check keeps the value within uint32_t, so the cast is exact.
  model->hop_size = static_cast<uint32_t>(*hop);
  Fetcher get(blob);

  // Checking shapes here ties each tensor to the fixed channel, band and bin counts the network
  // indexes with.
  EncoderWeights& e = model->encoder;
  e.erb_conv0 = get("enc.erb_conv0.weight", {64, 1, 3, 3});
  e.erb_conv0_bias = get("enc.erb_conv0.bias", {64});
  e.erb_conv1 = get.separable("enc.erb_conv1");
  e.erb_conv2 = get.separable("enc.erb_conv2");
  e.erb_conv3 = get.separable("enc.erb_conv3");
  e.df_conv0 = get.separable("enc.df_conv0", 3);
  e.df_conv1 = get.separable("enc.df_conv1");
  e.df_fc_emb = get("enc.df_fc_emb.weight", {32, 96, 16});
  e.linear_in = get("enc.emb_gru.linear_in", {16, 32, 16});
  e.gru = get.gru("enc.emb_gru.gru0");
  e.linear_out = get("enc.emb_gru.linear_out", {16, 16, 32});
  e.lsnr = get("enc.lsnr_fc.weight", {512, 1});
  e.lsnr_bias = get.scalar("enc.lsnr_fc.bias");

  ErbDecoderWeights& d = model->erb_decoder;
  d.linear_in = get("erb_dec.emb_gru.linear_in", {16, 32, 16});
  d.gru0 = get.gru("erb_dec.emb_gru.gru0");
  d.gru1 = get.gru("erb_dec.emb_gru.gru1");
  d.linear_out = get("erb_dec.emb_gru.linear_out", {16, 16, 32});
  d.conv3p = get.scale("erb_dec.conv3p");
  d.conv2p = get.scale("erb_dec.conv2p");
  d.conv1p = get.scale("erb_dec.conv1p");
  d.conv0p = get.scale("erb_dec.conv0p");
  d.convt3 = get.separable("erb_dec.convt3");
  d.convt2 = get.separable("erb_dec.convt2");
  d.convt1 = get.separable("erb_dec.convt1");
  d.conv0_out = get("erb_dec.conv0_out.weight", {1, 64, 1, 3});
  d.conv0_out_bias = get.scalar("erb_dec.conv0_out.bias");

  DfDecoderWeights& f = model->df_decoder;
  f.linear_in = get("df_dec.df_gru.linear_in", {8, 64, 32});
  f.gru0 = get.gru("df_dec.df_gru.gru0");
  f.gru1 = get.gru("df_dec.df_gru.gru1");
  f.skip = get("df_dec.df_skip.weight", {16, 32, 16});
  f.out = get("df_dec.df_out.weight", {16, 16, 60});
  f.convp = get("df_dec.df_convp.weight", {10, 32, 5, 1});
  f.convp_pw = get("df_dec.df_convp.pw", {10, 10, 1, 1});
  f.convp_bias = get("df_dec.df_convp.bias", {10});

  // One check covers every lookup above because Fetcher keeps the first error.
  if (get.error()) return fail(*get.error());

  // w[n] = sin(pi/2 * sin^2(pi (n + 0.5) / 960)), computed in double. Since sin^2 at n + 480
  // equals cos^2 at n, w[n]^2 + w[n + 480]^2 = 1, so at a 480-sample hop the squared windows of
  // overlapping frames sum to one.
  for (size_t n = 0; n < kFftSize; ++n) {
    const double s = std::sin(std::numbers::pi * (static_cast<double>(n) + 0.5) / static_cast<double>(kFftSize));
    model->window[n] = static_cast<float>(std::sin(0.5 * std::numbers::pi * s * s));
  }
  return std::shared_ptr<const Model>(std::move(model));
}

}  // namespace vorn::audio::dfn3
