// The HTTP/3 SETTINGS record: the eight identifiers this client knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/buffer_chain.hpp"
#include "common/result.hpp"
#include "common/varint.hpp"

namespace vorn::h3 {

struct SettingsError {
  enum class Kind : uint8_t { InvalidFormat, Repeated };
  Kind kind;
  uint64_t identifier = 0;  // for Repeated

  std::string message() const;
  friend bool operator==(const SettingsError&, const SettingsError&) = default;
};

// Every field is 0 when absent; the identifiers are in constants.hpp.
struct Settings {
  uint64_t qpack_max_table_capacity = 0;    // 0x01
  uint64_t max_field_section_size = 0;      // 0x06
  uint64_t qpack_blocked_streams = 0;       // 0x07
  uint64_t enable_connect_protocol = 0;     // 0x08
  uint64_t h3_datagram = 0;                 // 0x33
  uint64_t h3_datagram_draft4 = 0;          // 0xffd277
  uint64_t enable_webtransport_draft4 = 0;  // 0x2b603742
  uint64_t webtransport_max_sessions = 0;   // 0xc671706a

  // What this client announces on its control stream.
  static Settings client();

  // Encoded length of the pairs: the SETTINGS frame's length.
  size_t size() const;
  // Appends identifier and value of each non-zero field, in table order.
  Result<void, VarIntBoundsExceeded> encode(std::vector<uint8_t>& out) const;
  // Reads pairs until the cursor ends; unknown identifiers are ignored.
  static Result<Settings, SettingsError> decode(ChainCursor& cursor);
  static Result<Settings, SettingsError> decode(std::span<const uint8_t> payload);

  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace vorn::h3
