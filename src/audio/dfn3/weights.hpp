// The DeepFilterNet3 weight blob: named float32 tensors and the model's
// configuration values, as written by scripts/dfn3_convert.py and embedded
// in the module's read-only data. Parsing copies nothing: tensors are views
// into the blob, which must outlive them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace vorn::audio::dfn3 {

struct ModelError {
  std::string text;
  const std::string& message() const { return text; }
};

class WeightBlob {
 public:
  // Checks the layout: magic, table bounds, every tensor inside the blob and
  // 4-byte aligned in memory.
  static Result<WeightBlob, ModelError> parse(std::span<const unsigned char> bytes);

  // The tensor `name` (e.g. "enc.erb_conv0.weight"), which must have exactly
  // `shape`.
  Result<const float*, ModelError> tensor(std::string_view name, std::initializer_list<uint32_t> shape) const;
  // A configuration value such as "df.hop_size", as a number.
  Result<double, ModelError> config_value(std::string_view key) const;

  size_t tensor_count() const { return tensors_.size(); }

 private:
  struct Tensor {
    std::string_view name;
    std::vector<uint32_t> shape;
    const float* data;
  };
  std::vector<std::pair<std::string_view, std::string_view>> config_;
  std::vector<Tensor> tensors_;
};

// The blob embedded at build time.
std::span<const unsigned char> embedded_weights();

}  // namespace vorn::audio::dfn3
