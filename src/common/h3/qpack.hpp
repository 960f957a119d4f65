// Header sections with QPACK, static table only: no dynamic table is used or
// accepted. Encoding never Huffman-codes; decoding accepts Huffman-coded
// strings. Pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/buffer_chain.hpp"
#include "common/result.hpp"

namespace vorn::h3 {

struct QpackError {
  enum class Kind : uint8_t {
    Malformed,
    UnexpectedEnd,
    NotSupported,
    RepeatedPseudoHeader,
    InvalidEncoding,
    InvalidHeaderName,
    InvalidHeaderValue,
  };
  Kind kind;
  std::string detail{};  // the UTF-8 error text for InvalidEncoding

  std::string message() const;
  friend bool operator==(const QpackError&, const QpackError&) = default;
};

// The six pseudo-header fields, in their encoding order.
struct PseudoHeaders {
  std::optional<std::string> method;
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::optional<std::string> path;
  std::optional<std::string> protocol;
  std::optional<std::string> status;

  friend bool operator==(const PseudoHeaders&, const PseudoHeaders&) = default;
};

// Multi-valued header fields keyed by lower-case name, in insertion order.
class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  void append(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The first value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  std::vector<Field> fields_;
};

struct HeaderSection {
  PseudoHeaders pseudo;
  HeaderMap fields;

  friend bool operator==(const HeaderSection&, const HeaderSection&) = default;
};

// Appends the encoded field section: the two-byte prefix, then the present
// pseudo-headers in order, then the header map's fields.
void encode_field_section(const HeaderSection& section, std::vector<uint8_t>& out);

// Decodes a field section that ends where the cursor ends.
Result<HeaderSection, QpackError> decode_field_section(ChainCursor& cursor);
Result<HeaderSection, QpackError> decode_field_section(std::span<const uint8_t> bytes);

// RFC 7541 Appendix B Huffman decoding; nothing for an invalid sequence (a
// code for EOS, padding longer than 7 bits or not all ones).
std::optional<std::string> huffman_decode(std::span<const uint8_t> bytes);

// Index of the static table entry (RFC 9204 Appendix A) that matches.
std::optional<size_t> static_find(std::string_view name, std::string_view value);
std::optional<size_t> static_find_name(std::string_view name);
inline constexpr size_t kStaticTableSize = 99;

}  // namespace vorn::h3
