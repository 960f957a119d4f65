// Checks the linear version check against the regular expression it
// replaces (used here only, on inputs of at most a few KiB).
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "common/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::regex pattern(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)");
  if (size > 512) return 0;  // the regular expression recurses per character
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (vorn::is_semver(text) != std::regex_match(text, pattern)) __builtin_trap();
  return 0;
}
