// One DeepFilterNet3 stream: 480 noisy samples in, 480 enhanced samples out
// per hop, 30 ms later (one hop of STFT overlap, two of look-ahead).
//
// Per hop: Vorbis-window STFT analysis; ERB and complex features with their
// running normalisation; the encoder; stage selection by the local SNR
// estimate (below -10 dB the hop is silenced, above 30 dB it passes as it
// is, above 20 dB only the ERB gains apply, otherwise the gains and the deep
// filter on bins 0..95); both applied to the spectrum of two hops ago; the
// attenuation limit; synthesis by overlap-add. Hops whose mean square is
// below 1e-7 come out as silence and leave every state untouched (except in
// bypass, where every hop passes as it is).
//
// The stream owns its states and shares the model's weights; copying a
// stream copies the states and shares the weights again.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <memory>
#include <span>

#include "audio/dfn3/fft.hpp"
#include "audio/dfn3/model.hpp"
#include "audio/dfn3/network.hpp"
#include "common/result.hpp"

namespace vorn::audio::dfn3 {

class Enhancer {
 public:
  // Largest sample magnitude let into the model; larger samples are clamped
  // and NaN is read as 0, so bad input cannot poison the states.
  static constexpr float kSampleLimit = 32768.0f;

  explicit Enhancer(std::shared_ptr<const Model> model);
  Enhancer(const Enhancer&) = default;
  Enhancer& operator=(const Enhancer&) = delete;

  // Every state back to its initial value (the attenuation limit stays).
  void reset();

  // The attenuation limit in dB, sign ignored: 100 and above (and NaN) means
  // no limit; below 0.01 the input passes unchanged and undelayed (the
  // network does not run); otherwise the output spectrum is (1 - g) x
  // enhanced + g x unprocessed with g = 10^(-|db| / 20), so at most |db| dB
  // of the background is removed.
  void set_attenuation_limit(float db);

  // One hop. Fails only when the states have turned non-finite; they are
  // then reset and the hop comes out silent.
  Result<void, ModelError> process(std::span<const float, kHopSize> in, std::span<float, kHopSize> out);

  // The local SNR estimate and the features of the last hop that ran the
  // encoder.
  float last_lsnr() const { return lsnr_; }
  std::span<const float, kErbBands> last_feat_erb() const { return feat_erb_; }
  std::span<const float, 2 * kDfBins> last_feat_spec() const { return feat_spec_; }

 private:
  using Spectrum = std::array<std::complex<float>, kBins>;

  void analyse(const float* hop);
  void features();
  void synthesise(float* out);
  const Spectrum& spectrum_ago(size_t hops) const { return spectra_[(spectra_next_ + 4 - hops) % 5]; }

  std::shared_ptr<const Model> model_;
  Network network_;
  RealFft fft_;
  // 0: no limit; 1: bypass; else the share of the unprocessed spectrum.
  float limit_factor_ = 0.0f;

  std::array<float, kHopSize> analysis_memory_{};
  std::array<float, kHopSize> synthesis_memory_{};
  std::array<float, kErbBands> erb_norm_{};
  std::array<float, kDfBins> unit_norm_{};
  // Unprocessed spectra of hops t-4..t, a ring; spectra_next_ is the slot
  // the next hop fills.
  std::array<Spectrum, 5> spectra_{};
  size_t spectra_next_ = 0;
  float lsnr_ = kLsnrMin;

  // Scratch.
  std::array<float, kHopSize> hop_{};
  std::array<float, kFftSize> frame_{};
  std::array<float, kErbBands> feat_erb_{};
  std::array<float, 2 * kDfBins> feat_spec_{};
  std::array<float, kErbBands> gains_{};
  std::array<float, Network::kCoefs> coefs_{};
  Spectrum output_{};
};

}  // namespace vorn::audio::dfn3
