// The dense arithmetic of the DeepFilterNet3 networks, on plain float
// arrays. The kernels that carry nearly all the work are built twice, for
// baseline x86-64 and for AVX2 with FMA, and the processor picks one when
// the library loads.
#pragma once

#include <cstddef>

namespace vorn::audio::dfn3::kernels {

// y[r] = sum_c w[r * cols + c] * x[c] for r < rows (row-major w); `cols` is
// a multiple of 8.
void matvec(const float* w, const float* x, float* y, size_t rows, size_t cols);

// 1x1 convolution over `bins` frequency bins: y[o][f] = bias[o] +
// sum_i w[o][i] * x[i][f] with channel-major maps ([channels][bins]), then
// ReLU; `bins` is a multiple of 8.
void pointwise_relu(const float* w, const float* bias, const float* x, float* y, size_t out_channels,
                    size_t in_channels, size_t bins);

// y[o][f] = sum_k w[o * n + k] * rows[k][f] for o < out, f < bins: a small
// matrix times rows gathered from anywhere; `bins` is a multiple of 8.
void combine_rows(const float* w, const float* const* rows, float* y, size_t out, size_t n, size_t bins);

// out[f] += k[0] * x[f] + k[1] * x[f + 1] + k[2] * x[f + 2] for f < bins:
// a 3-tap frequency convolution over an input padded by one bin on each
// side; `bins` is a multiple of 8.
void add_conv3_padded(const float* k, const float* x, float* out, size_t bins);

// Grouped linear layer: the input (groups * in) splits into `groups` chunks,
// chunk g times its own in x out matrix w[g] (w is [groups][in][out]); the
// results are concatenated (groups * out values).
void grouped_linear(const float* w, const float* x, float* y, size_t groups, size_t in, size_t out);

void relu(float* x, size_t n);

}  // namespace vorn::audio::dfn3::kernels
