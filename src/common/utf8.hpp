// UTF-8 validation as RFC 3629 defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn {

// Nothing for valid UTF-8, else the text of the error at the first invalid
// sequence ("invalid utf-8 sequence of 1 bytes from index 3", "incomplete
// utf-8 byte sequence from index 0").
std::optional<std::string> utf8_error(std::span<const uint8_t> bytes);
bool is_valid_utf8(std::string_view text);

}  // namespace vorn
