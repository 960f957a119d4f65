/*
 * Adapts kissfft's real transforms of 960 samples to std::complex: both directions copy bins
 * through one per-instance buffer of 481 kissfft values, so forward and inverse reuse the same
 * storage.
 */
#include "audio/dfn3/fft.hpp"

#include <kiss_fftr.h>

#include <new>

namespace vorn::audio::dfn3 {

struct RealFft::Buffer {
  std::array<kiss_fft_cpx, kBins> bins;
};

void RealFft::Free::operator()(kiss_fftr_state* plan) const { kiss_fftr_free(plan); }

RealFft::RealFft()
    : forward_(kiss_fftr_alloc(static_cast<int>(kFftSize), 0, nullptr, nullptr)),
      inverse_(kiss_fftr_alloc(static_cast<int>(kFftSize), 1, nullptr, nullptr)),
      buffer_(std::make_unique<Buffer>()) {
  // Either plan failing to allocate throws std::bad_alloc, so a constructed instance holds both
  // plans.
  if (!forward_ || !inverse_) throw std::bad_alloc();
}

RealFft::~RealFft() = default;

void RealFft::forward(const float* x, std::complex<float>* spectrum) {
  kiss_fftr(forward_.get(), x, buffer_->bins.data());
  for (size_t k = 0; k < kBins; ++k) spectrum[k] = {buffer_->bins[k].r, buffer_->bins[k].i};
}

void RealFft::inverse(const std::complex<float>* spectrum, float* x) {
  for (size_t k = 0; k < kBins; ++k) buffer_->bins[k] = {spectrum[k].real(), spectrum[k].imag()};
  kiss_fftri(inverse_.get(), buffer_->bins.data(), x);
}

}  // namespace vorn::audio::dfn3
