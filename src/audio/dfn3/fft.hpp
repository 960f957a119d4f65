// Real FFT of the model's frame size (960) over kissfft. Each instance owns
// its plans, which hold scratch space: one instance per stream.
#pragma once

#include <array>
#include <complex>
#include <memory>

#include "audio/dfn3/model.hpp"

struct kiss_fftr_state;

namespace vorn::audio::dfn3 {

class RealFft {
 public:
  RealFft();
  RealFft(const RealFft&) : RealFft() {}  // a copy makes plans of its own
  RealFft& operator=(const RealFft&) = delete;
  ~RealFft();

  // spectrum[k] = sum_n x[n] e^(-2 pi i k n / 960), k = 0..480; unscaled.
  void forward(const float* x, std::complex<float>* spectrum);
  // x[n] = sum over the full (Hermitian) spectrum of spectrum[k] e^(2 pi i k n / 960),
  // unscaled; the imaginary parts of bins 0 and 480 are ignored.
  void inverse(const std::complex<float>* spectrum, float* x);

 private:
  struct Free {
    void operator()(kiss_fftr_state* plan) const;
  };
  std::unique_ptr<kiss_fftr_state, Free> forward_;
  std::unique_ptr<kiss_fftr_state, Free> inverse_;
  struct Buffer;
  std::unique_ptr<Buffer> buffer_;
};

}  // namespace vorn::audio::dfn3
