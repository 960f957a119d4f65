/*
 * Reads and writes the SETTINGS payload through kFields, a table pairing each known identifier
 * with a pointer to its Settings member. Because size, encode and decode all use that table, they
 * cover the same eight fields in the same order. Zero means absent: encoding skips it, and
 * decoding leaves it at zero when the identifier never appears.
 */
#include "common/h3/settings.hpp"

#include <array>
#include <fmt/format.h>

#include "common/h3/constants.hpp"

namespace vorn::h3 {

namespace {

struct Field {
  uint64_t id;
  uint64_t Settings::*member;
};

constexpr std::array<Field, 8> kFields{{
    {kSettingQpackMaxTableCapacity, &Settings::qpack_max_table_capacity},
    {kSettingMaxFieldSectionSize, &Settings::max_field_section_size},
    {kSettingQpackBlockedStreams, &Settings::qpack_blocked_streams},
    {kSettingEnableConnectProtocol, &Settings::enable_connect_protocol},
    {kSettingH3Datagram, &Settings::h3_datagram},
    {kSettingH3DatagramDraft4, &Settings::h3_datagram_draft4},
    {kSettingEnableWebTransportDraft4, &Settings::enable_webtransport_draft4},
    {kSettingWebTransportMaxSessions, &Settings::webtransport_max_sessions},
}};

}  // namespace

std::string SettingsError::message() const {
  // For example, a repeated 0x33 reads "0x33 was repeated".
  if (kind == Kind::Repeated) return fmt::format("0x{:x} was repeated", identifier);
  return "invalid format";
}

Settings Settings::client() {
  Settings s;
  s.enable_connect_protocol = 1;
  s.h3_datagram = 1;
  s.h3_datagram_draft4 = 1;
  s.enable_webtransport_draft4 = 1;
  s.webtransport_max_sessions = 1;
  return s;
}

size_t Settings::size() const {
  size_t n = 0;
  for (const auto& f : kFields) {
    const uint64_t v = this->*f.member;
    // Under QUIC varint sizes, client() gives 2+2+5+5+9 = 23 bytes; the largest identifier alone
    // needs eight bytes.
    if (v != 0) n += var_int_size(f.id) + var_int_size(v);
  }
  return n;
}

Result<void, VarIntBoundsExceeded> Settings::encode(std::vector<uint8_t>& out) const {
  for (const auto& f : kFields) {
    const uint64_t v = this->*f.member;
    if (v == 0) continue;
    // The bound is checked field by field, so on failure out already holds the earlier pairs.
    if (v > kMaxVarInt) return fail(VarIntBoundsExceeded{});
    (void)write_var_int(f.id, out);
    (void)write_var_int(v, out);
  }
  return {};
}

Result<Settings, SettingsError> Settings::decode(ChainCursor& cursor) {
  Settings s;
  std::array<bool, kFields.size()> seen{};
  while (cursor.remaining() > 0) {
    auto id = decode_var_int(cursor);
    if (!id) return fail(SettingsError{SettingsError::Kind::InvalidFormat});
    auto value = decode_var_int(cursor);
    if (!value) return fail(SettingsError{SettingsError::Kind::InvalidFormat});
    // Unknown identifiers match no entry and are skipped even when repeated; a known one seen
    // twice fails with its identifier.
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i].id != *id) continue;
      if (seen[i]) return fail(SettingsError{SettingsError::Kind::Repeated, *id});
      seen[i] = true;
      s.*kFields[i].member = *value;
    }
  }
  return s;
}

Result<Settings, SettingsError> Settings::decode(std::span<const uint8_t> payload) {
  BufferChain chain;
  // The span is copied into a one-buffer chain so both overloads share one parser.
  chain.push(Bytes::copy_from(payload));
  ChainCursor cursor = chain.cursor();
  return decode(cursor);
}

}  // namespace vorn::h3
