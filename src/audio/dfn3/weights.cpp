/*
 * Parses the embedded weight blob without copying: a magic string, two little-endian 32-bit
 * counts, a configuration text of key=value lines, then a table giving each tensor's name, rank,
 * dimensions and byte offset into the blob. Reader walks the bytes forward and reports failure
 * instead of reading past the end. parse fills WeightBlob's configuration and tensor lists with
 * views into the input, so the bytes must outlive the blob. tensor and config_value look entries
 * up by linear search and take the first match.
 */
#include "audio/dfn3/weights.hpp"

#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

extern "C" {
// Start and one-past-end of the blob in read-only data; embedded_weights takes their difference as
// the size.
__attribute__((visibility("hidden"))) extern const unsigned char vorn_dfn3_weights_begin[];
__attribute__((visibility("hidden"))) extern const unsigned char vorn_dfn3_weights_end[];
}

namespace vorn::audio::dfn3 {

namespace {

constexpr std::string_view kMagic = "VDFN3W01";

// Reads the blob front to back; every read is bounds-checked.
class Reader {
 public:
  explicit Reader(std::span<const unsigned char> bytes) : bytes_(bytes) {}

  bool take(size_t n, std::span<const unsigned char>& out) {
    // Written as remaining bytes versus n so the check cannot overflow; pos_ never exceeds the
    // size, so the subtraction never wraps.
    if (bytes_.size() - pos_ < n) return false;
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool u8(uint32_t& out) {
    std::span<const unsigned char> b;
    if (!take(1, b)) return false;
    out = b[0];
    return true;
  }
  bool u32(uint32_t& out) {
    std::span<const unsigned char> b;
    if (!take(4, b)) return false;
    // Little-endian: the first byte is the least significant, so the bytes 01 00 00 00 read as 1.
    out = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    return true;
  }
  bool text(size_t n, std::string_view& out) {
    std::span<const unsigned char> b;
    if (!take(n, b)) return false;
    out = {reinterpret_cast<const char*>(b.data()), b.size()};
    return true;
  }

 private:
  std::span<const unsigned char> bytes_;
  size_t pos_ = 0;
};

ModelError truncated() { return {"weight blob is truncated"}; }

}  // namespace

Result<WeightBlob, ModelError> WeightBlob::parse(std::span<const unsigned char> bytes) {
  Reader reader(bytes);
  std::string_view magic;
  // Input shorter than the magic counts as truncated, not as an unknown format.
  if (!reader.text(kMagic.size(), magic)) return fail(truncated());
  if (magic != kMagic) return fail(ModelError{"weight blob has an unknown format"});
  uint32_t config_size = 0;
  uint32_t tensor_count = 0;
  std::string_view config;
  if (!reader.u32(config_size) || !reader.u32(tensor_count) || !reader.text(config_size, config))
    return fail(truncated());

  WeightBlob blob;
  // Splits on '\n' and the last line needs no terminator. A trailing newline empties config and
  // ends the loop, but an empty line in the middle has no '=' and fails.
  while (!config.empty()) {
    const size_t end = config.find('\n');
    const std::string_view line = config.substr(0, end);
    config = end == std::string_view::npos ? std::string_view{} : config.substr(end + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(ModelError{fmt::format("malformed configuration line '{}'", line)});
    // The key ends at the first '=', so "a=b=c" gives key "a" and value "b=c". Duplicate keys are
    // kept, and config_value returns the first.
    blob.config_.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }

  // Each table entry takes at least 7 bytes: a count beyond that is a lie.
  if (tensor_count > bytes.size() / 7) return fail(truncated());
  blob.tensors_.reserve(tensor_count);
  for (uint32_t i = 0; i < tensor_count; ++i) {
    uint32_t name_size = 0;
    uint32_t rank = 0;
    Tensor tensor;
    // The name length is one byte, so names hold at most 255 bytes.
    if (!reader.u8(name_size) || !reader.text(name_size, tensor.name) || !reader.u8(rank)) return fail(truncated());
    // Starting at 1 gives a rank-0 tensor one float; any zero dimension makes the count 0.
    uint64_t count = 1;
    for (uint32_t d = 0; d < rank; ++d) {
      uint32_t dim = 0;
      if (!reader.u32(dim)) return fail(truncated());
      tensor.shape.push_back(dim);
      count *= dim;
      // Checked after each dimension, so a later dimension never multiplies a count already larger
      // than the blob.
      if (count > bytes.size()) return fail(ModelError{fmt::format("tensor {} exceeds the weight blob", tensor.name)});
    }
    uint32_t offset = 0;
    if (!reader.u32(offset)) return fail(truncated());
    // The offset is checked first so bytes.size() - offset cannot wrap; then the tensor's bytes
    // must fit in what remains after it.
    if (offset > bytes.size() || count * sizeof(float) > bytes.size() - offset)
      return fail(ModelError{fmt::format("tensor {} exceeds the weight blob", tensor.name)});
    const unsigned char* at = bytes.data() + offset;
    // Tested on the real address rather than the offset, since the blob's own start in memory
    // decides the alignment.
    if (reinterpret_cast<uintptr_t>(at) % alignof(float) != 0)
      return fail(ModelError{fmt::format("tensor {} is not aligned", tensor.name)});
    tensor.data = reinterpret_cast<const float*>(at);
    blob.tensors_.push_back(std::move(tensor));
  }
  return blob;
}

Result<const float*, ModelError> WeightBlob::tensor(std::string_view name,
                                                    std::initializer_list<uint32_t> shape) const {
  for (const auto& t : tensors_) {
    if (t.name != name) continue;
    // The rank must match as well as each dimension. Only the first tensor with this name is ever
    // checked; later duplicates are never reached.
    if (!std::equal(t.shape.begin(), t.shape.end(), shape.begin(), shape.end()))
      return fail(ModelError{fmt::format("tensor {} has shape [{}], expected [{}]", name, fmt::join(t.shape, ", "),
                                         fmt::join(shape, ", "))});
    return t.data;
  }
  return fail(ModelError{fmt::format("tensor {} missing from the weight blob", name)});
}

Result<double, ModelError> WeightBlob::config_value(std::string_view key) const {
  for (const auto& [k, v] : config_) {
    if (k != key) continue;
    double value = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    // The whole value must be consumed, so "1.5x" fails rather than reading 1.5.
    if (ec != std::errc{} || end != v.data() + v.size())
      return fail(ModelError{fmt::format("configuration value {}={} is not a number", k, v)});
    return value;
  }
  return fail(ModelError{fmt::format("configuration value {} missing from the weight blob", key)});
}

std::span<const unsigned char> embedded_weights() {
  return {vorn_dfn3_weights_begin, static_cast<size_t>(vorn_dfn3_weights_end - vorn_dfn3_weights_begin)};
}

}  // namespace vorn::audio::dfn3
