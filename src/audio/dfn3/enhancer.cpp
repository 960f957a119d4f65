#include "audio/dfn3/enhancer.hpp"

#include <algorithm>
#include <cmath>

#include "common/log.hpp"

namespace vorn::audio::dfn3 {

namespace {

// Smoothing of both feature normalisations: exp(-hop / (sr * norm_tau))
// rounded to three decimals, as the model was trained with.
constexpr float kNormAlpha = 0.99f;
// Hops whose mean square is below this are silent: no analysis, no network.
constexpr float kSilenceMeanSquare = 1e-7f;
// Stage selection by the local SNR estimate (dB).
constexpr float kMinDbThreshold = -10.0f;
constexpr float kMaxDbErbThreshold = 30.0f;
constexpr float kMaxDbDfThreshold = 20.0f;

}  // namespace

Enhancer::Enhancer(std::shared_ptr<const Model> model) : model_(std::move(model)), network_(*model_) { reset(); }

void Enhancer::reset() {
  network_.reset();
  analysis_memory_.fill(0.0f);
  synthesis_memory_.fill(0.0f);
  // Initial means: -60 dB (band 0) to -90 dB (band 31); magnitudes 1e-3
  // (bin 0) to 1e-4 (bin 95), both evenly spaced.
  for (size_t b = 0; b < kErbBands; ++b)
    erb_norm_[b] = static_cast<float>(-60.0 - 30.0 * static_cast<double>(b) / (kErbBands - 1));
  for (size_t k = 0; k < kDfBins; ++k)
    unit_norm_[k] = static_cast<float>(0.001 - 0.0009 * static_cast<double>(k) / (kDfBins - 1));
  for (auto& spectrum : spectra_) spectrum.fill({});
  spectra_next_ = 0;
  lsnr_ = kLsnrMin;
}

void Enhancer::set_attenuation_limit(float db) {
  const float magnitude = std::fabs(db);
  if (!(magnitude < 100.0f)) {
    limit_factor_ = 0.0f;
  } else if (magnitude < 0.01f) {
    limit_factor_ = 1.0f;
    log::warn("vorn::audio", "attenuation limit below 0.01 dB: no noise reduction will be performed");
  } else {
    limit_factor_ = std::pow(10.0f, -magnitude / 20.0f);
  }
}

void Enhancer::analyse(const float* hop) {
  std::copy(analysis_memory_.begin(), analysis_memory_.end(), frame_.begin());
  std::copy(hop, hop + kHopSize, frame_.begin() + kHopSize);
  for (size_t n = 0; n < kFftSize; ++n) frame_[n] *= model_->window[n];
  Spectrum& spectrum = spectra_[spectra_next_];
  fft_.forward(frame_.data(), spectrum.data());
  constexpr float kScale = 1.0f / static_cast<float>(kFftSize);
  for (auto& bin : spectrum) bin *= kScale;
  std::copy(hop, hop + kHopSize, analysis_memory_.begin());
  spectra_next_ = (spectra_next_ + 1) % spectra_.size();
}

void Enhancer::features() {
  const Spectrum& x = spectrum_ago(0);
  size_t bin = 0;
  for (size_t b = 0; b < kErbBands; ++b) {
    float power = 0.0f;
    for (size_t i = 0; i < kErbWidths[b]; ++i, ++bin) power += std::norm(x[bin]);
    power /= static_cast<float>(kErbWidths[b]);
    const float db = 10.0f * std::log10(power + 1e-10f);
    erb_norm_[b] = db * (1.0f - kNormAlpha) + erb_norm_[b] * kNormAlpha;
    feat_erb_[b] = (db - erb_norm_[b]) / 40.0f;
  }
  for (size_t k = 0; k < kDfBins; ++k) {
    unit_norm_[k] = std::abs(x[k]) * (1.0f - kNormAlpha) + unit_norm_[k] * kNormAlpha;
    const float scale = 1.0f / std::sqrt(unit_norm_[k]);
    feat_spec_[k] = x[k].real() * scale;
    feat_spec_[kDfBins + k] = x[k].imag() * scale;
  }
}

void Enhancer::synthesise(float* out) {
  fft_.inverse(output_.data(), frame_.data());
  for (size_t n = 0; n < kFftSize; ++n) frame_[n] *= model_->window[n];
  for (size_t n = 0; n < kHopSize; ++n) out[n] = frame_[n] + synthesis_memory_[n];
  std::copy(frame_.begin() + kHopSize, frame_.end(), synthesis_memory_.begin());
}

Result<void, ModelError> Enhancer::process(std::span<const float, kHopSize> in, std::span<float, kHopSize> out) {
  float energy = 0.0f;
  for (size_t n = 0; n < kHopSize; ++n) {
    const float s = std::isnan(in[n]) ? 0.0f : std::clamp(in[n], -kSampleLimit, kSampleLimit);
    hop_[n] = s;
    energy += s * s;
  }
  const bool silent = energy / static_cast<float>(kHopSize) < kSilenceMeanSquare;
  if (limit_factor_ == 1.0f) {
    // Bypass: the input as it is, undelayed, near-silent hops included; the
    // analysis keeps up so that a later limit starts from recent spectra.
    if (!silent) analyse(hop_.data());
    std::copy(hop_.begin(), hop_.end(), out.begin());
    return {};
  }
  if (silent) {
    std::fill(out.begin(), out.end(), 0.0f);
    return {};
  }

  analyse(hop_.data());

  features();
  lsnr_ = network_.encode(feat_erb_.data(), feat_spec_.data());

  // The gains and taps computed now apply to the spectrum of two hops ago.
  const Spectrum& target = spectrum_ago(kLookahead);
  output_ = target;
  if (lsnr_ < kMinDbThreshold) {
    output_.fill({});
  } else if (lsnr_ <= kMaxDbErbThreshold) {
    network_.decode_erb(gains_.data());
    size_t bin = 0;
    for (size_t b = 0; b < kErbBands; ++b) {
      for (size_t i = 0; i < kErbWidths[b]; ++i, ++bin) output_[bin] *= gains_[b];
    }
    if (lsnr_ <= kMaxDbDfThreshold) {
      // Bins 0..95 are replaced by a 5-tap complex filter over the
      // unprocessed spectra of hops t-4..t.
      network_.decode_df(coefs_.data());
      for (size_t k = 0; k < kDfBins; ++k) {
        std::complex<float> acc{};
        for (size_t j = 0; j < kDfOrder; ++j) {
          const std::complex<float> tap(coefs_[k * 10 + 2 * j], coefs_[k * 10 + 2 * j + 1]);
          acc += tap * spectrum_ago(kDfOrder - 1 - j)[k];
        }
        output_[k] = acc;
      }
    }
  }
  if (limit_factor_ > 0.0f) {
    for (size_t k = 0; k < kBins; ++k) output_[k] = output_[k] * (1.0f - limit_factor_) + target[k] * limit_factor_;
  }
  synthesise(out.data());

  const bool finite = std::isfinite(lsnr_) && std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); });
  if (!finite) {
    reset();
    std::fill(out.begin(), out.end(), 0.0f);
    return fail(ModelError{"the model's state turned non-finite and was reset"});
  }
  return {};
}

}  // namespace vorn::audio::dfn3
