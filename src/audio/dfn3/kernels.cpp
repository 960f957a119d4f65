/*
 * Implements the dense kernels with GCC vectors of eight floats. The main loops compute four
 * output rows or channels at once, so each input vector is loaded once for all four, and a loop of
 * one at a time takes the rest. On x86-64 GCC builds without AddressSanitizer, every kernel but
 * relu gets x86-64-v3 and default clones, picked at load time.
 */
#include "audio/dfn3/kernels.hpp"

#include <algorithm>

// The vector helpers below never cross a call boundary (always inlined),
// so the vector-ABI note GCC gives for them does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vorn::audio::dfn3::kernels {

namespace {

// Eight floats; on baseline x86-64 the compiler splits it into two SSE
// registers, with AVX2 it is one.
typedef float V8 __attribute__((vector_size(32)));

#define VORN_INLINE inline __attribute__((always_inline))
// Loading and storing through memcpy accepts any float pointer, aligned or not, without reading
// the floats through a vector-typed pointer.
VORN_INLINE V8 load(const float* p) {
  V8 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
VORN_INLINE void store(float* p, const V8& v) { __builtin_memcpy(p, &v, sizeof v); }
VORN_INLINE V8 splat(float a) { return V8{} + a; }
// The lanes are added in a fixed pairwise order, so a row's result can differ in the last bits
// from a sequential sum.
VORN_INLINE float sum(const V8& v) { return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7])); }
#undef VORN_INLINE

}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_DFN3_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VORN_DFN3_SANITIZED 1
#endif

// Sanitizer runtimes are not ready when load-time resolvers run: sanitized
// builds keep the baseline code, and so do clang builds (clang refuses the
// vector helpers in the baseline clone).
#if defined(__x86_64__) && !defined(VORN_DFN3_SANITIZED) && !defined(__clang__)
#define VORN_DFN3_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VORN_DFN3_CLONES
#endif

// The inner loop reads eight floats per step with no tail, so cols must be a multiple of 8 (256
// gives 32 steps); a row count not divisible by four leaves up to three rows for the loop below.
VORN_DFN3_CLONES
void matvec(const float* w, const float* x, float* y, size_t rows, size_t cols) {
  size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float* w0 = w + r * cols;
    const float* w1 = w0 + cols;
    const float* w2 = w1 + cols;
    const float* w3 = w2 + cols;
    V8 a0{}, a1{}, a2{}, a3{};
    for (size_t c = 0; c < cols; c += 8) {
      const V8 xv = load(x + c);
      a0 += load(w0 + c) * xv;
      a1 += load(w1 + c) * xv;
      a2 += load(w2 + c) * xv;
      a3 += load(w3 + c) * xv;
    }
    y[r] = sum(a0);
    y[r + 1] = sum(a1);
    y[r + 2] = sum(a2);
    y[r + 3] = sum(a3);
  }
  for (; r < rows; ++r) {
    const float* wr = w + r * cols;
    V8 a{};
    for (size_t c = 0; c < cols; c += 8) a += load(wr + c) * load(x + c);
    y[r] = sum(a);
  }
}

// Each accumulator starts from the broadcast bias and gathers eight bins of one output channel,
// and four channels share each load of an input row. With out_channels 10, the blocked loop covers
// channels 0..7 and the remainder loop channels 8 and 9.
VORN_DFN3_CLONES
void pointwise_relu(const float* w, const float* bias, const float* x, float* y, size_t out_channels,
                    size_t in_channels, size_t bins) {
  const V8 zero{};
  size_t o = 0;
  for (; o + 4 <= out_channels; o += 4) {
    const float* w0 = w + o * in_channels;
    const float* w1 = w0 + in_channels;
    const float* w2 = w1 + in_channels;
    const float* w3 = w2 + in_channels;
    for (size_t f = 0; f < bins; f += 8) {
      V8 a0 = splat(bias[o]), a1 = splat(bias[o + 1]), a2 = splat(bias[o + 2]), a3 = splat(bias[o + 3]);
      for (size_t i = 0; i < in_channels; ++i) {
        const V8 xv = load(x + i * bins + f);
        a0 += w0[i] * xv;
        a1 += w1[i] * xv;
        a2 += w2[i] * xv;
        a3 += w3[i] * xv;
      }
      // The lane-wise compare and select is the ReLU; a NaN lane compares false and becomes 0.
      store(y + o * bins + f, a0 > zero ? a0 : zero);
      store(y + (o + 1) * bins + f, a1 > zero ? a1 : zero);
      store(y + (o + 2) * bins + f, a2 > zero ? a2 : zero);
      store(y + (o + 3) * bins + f, a3 > zero ? a3 : zero);
    }
  }
  for (; o < out_channels; ++o) {
    const float* wo = w + o * in_channels;
    for (size_t f = 0; f < bins; f += 8) {
      V8 a = splat(bias[o]);
      for (size_t i = 0; i < in_channels; ++i) a += wo[i] * load(x + i * bins + f);
      store(y + o * bins + f, a > zero ? a : zero);
    }
  }
}

// Same blocking as pointwise_relu without bias or ReLU. Each input row arrives through its own
// pointer, so rows may lie anywhere, and n needs no multiple of 8 since only bins is vectorised.
VORN_DFN3_CLONES
void combine_rows(const float* w, const float* const* rows, float* y, size_t out, size_t n, size_t bins) {
  size_t o = 0;
  for (; o + 4 <= out; o += 4) {
    const float* w0 = w + o * n;
    const float* w1 = w0 + n;
    const float* w2 = w1 + n;
    const float* w3 = w2 + n;
    for (size_t f = 0; f < bins; f += 8) {
      V8 a0{}, a1{}, a2{}, a3{};
      for (size_t k = 0; k < n; ++k) {
        const V8 xv = load(rows[k] + f);
        a0 += w0[k] * xv;
        a1 += w1[k] * xv;
        a2 += w2[k] * xv;
        a3 += w3[k] * xv;
      }
      store(y + o * bins + f, a0);
      store(y + (o + 1) * bins + f, a1);
      store(y + (o + 2) * bins + f, a2);
      store(y + (o + 3) * bins + f, a3);
    }
  }
  for (; o < out; ++o) {
    const float* wo = w + o * n;
    for (size_t f = 0; f < bins; f += 8) {
      V8 a{};
      for (size_t k = 0; k < n; ++k) a += wo[k] * load(rows[k] + f);
      store(y + o * bins + f, a);
    }
  }
}

// The loads at f + 1 and f + 2 reach index bins + 1, so x must hold bins + 2 values, the padding
// included.
VORN_DFN3_CLONES
void add_conv3_padded(const float* k, const float* x, float* out, size_t bins) {
  const V8 k0 = splat(k[0]), k1 = splat(k[1]), k2 = splat(k[2]);
  for (size_t f = 0; f < bins; f += 8) {
    store(out + f, load(out + f) + k0 * load(x + f) + k1 * load(x + f + 1) + k2 * load(x + f + 2));
  }
}

VORN_DFN3_CLONES
void grouped_linear(const float* w, const float* x, float* y, size_t groups, size_t in, size_t out) {
  // Up to 32 outputs of a group at a time stay in registers over the whole
  // input chunk.
  for (size_t g = 0; g < groups; ++g) {
    const float* wg = w + g * in * out;
    const float* xg = x + g * in;
    float* yg = y + g * out;
    // Worked case: out 60 gives chunks at h0 0 (width 32, four vectors) and h0 32 (width 28, three
    // vectors and a four-value tail); neither in nor out needs to be a multiple of 8 here.
    for (size_t h0 = 0; h0 < out; h0 += 32) {
      const size_t width = std::min<size_t>(32, out - h0);
      const size_t vectors = width / 8;
      V8 acc[4] = {};
      float tail[8] = {};
      for (size_t i = 0; i < in; ++i) {
        const V8 a = splat(xg[i]);
        const float* row = wg + i * out + h0;
        for (size_t v = 0; v < vectors; ++v) acc[v] += a * load(row + 8 * v);
        for (size_t h = vectors * 8; h < width; ++h) tail[h - vectors * 8] += xg[i] * row[h];
      }
      for (size_t v = 0; v < vectors; ++v) store(yg + h0 + 8 * v, acc[v]);
      for (size_t h = vectors * 8; h < width; ++h) yg[h0 + h] = tail[h - vectors * 8];
    }
  }
}

void relu(float* x, size_t n) {
  for (size_t i = 0; i < n; ++i) x[i] = std::max(x[i], 0.0f);
}

}  // namespace vorn::audio::dfn3::kernels
