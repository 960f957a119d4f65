/*
 * Builds UserData in either form, names a Call's alternative and formats the unknown-variant error
 * text.
 */
#include "common/codec/messages.hpp"

#include <fmt/format.h>

#include "common/codec/fields.hpp"

namespace vorn::codec {

UserData UserData::from_bytes(std::vector<uint8_t> bytes) {
  UserData d;
  d.v_ = std::move(bytes);
  return d;
}

UserData UserData::from_value(JsonValue value) {
  UserData d;
  d.v_ = std::move(value);
  return d;
}

// The variant index selects the table name directly; this relies on the table's order matching the
// variant's alternatives.
std::string_view Call::variant_name() const { return kCallVariants.names[value.index()]; }

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> variants) {
  std::string expected;
  // With one variant the text reads "expected `Room`"; with more it reads "expected one of …".
  if (variants.size() == 1) {
    expected = fmt::format("`{}`", variants[0]);
  } else {
    expected = "one of ";
    for (size_t i = 0; i < variants.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", variants[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

}  // namespace vorn::codec
