/*
 * Builds the parts of the session's extended CONNECT. The client identifier is formatted from
 * random bytes and cached for the process. The request path gets the client's query appended, and
 * the header section that carries that path is fixed.
 */
#include "transport/webtransport/request.hpp"

#include <fmt/format.h>

#include <mutex>

#include "common/random.hpp"

namespace vorn::webtransport {

namespace {

// Reads four bytes as a little-endian 32-bit value: bytes 01 02 03 04 give 0x04030201, printed as
// 04030201.
uint32_t le32(const uint8_t* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
uint16_t le16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }

}  // namespace

std::string format_client_identifier(std::array<uint8_t, 16> b) {
  // Forces fixed bits in bytes 6 and 8 before printing; the array is taken by value, so the
  // caller's bytes stay unchanged.
  b[6] = static_cast<uint8_t>((b[6] & 0xb0) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x40) | 0x80);
  return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:04X}-{:08X}", le32(&b[0]), le16(&b[4]), le16(&b[6]),
                     le16(&b[8]), le16(&b[10]), le32(&b[12]));
}

std::optional<std::string> client_identifier() {
  // Made on first success; a failed attempt is retried by the next connect.
  static std::mutex mutex;
  static std::optional<std::string> id;
  std::lock_guard lock(mutex);
  if (!id) {
    std::array<uint8_t, 16> bytes{};
    if (fill_random(bytes)) id = format_client_identifier(bytes);
  }
  // Returns a copy of the cached string, made while the lock is held.
  return id;
}

std::optional<std::string> build_path(std::string_view url_path, std::string_view uid) {
  for (char c : url_path) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return std::nullopt;
  }
  // "/a?b#c" keeps "/a", and an empty result becomes "/".
  std::string_view path = url_path.substr(0, url_path.find_first_of("?#"));
  std::string out = path.empty() ? "/" : std::string(path);
  out += fmt::format("?api-version={}&version={}&platform={}-{}&uid={}", kApiVersion, kLibraryVersion, "x86_64",
                     "linux", uid);
  return out;
}

h3::HeaderSection connect_request(std::string_view path) {
  h3::HeaderSection section;
  section.pseudo.method = "CONNECT";
  section.pseudo.scheme = "https";
  section.pseudo.authority = ".";
  section.pseudo.path = std::string(path);
  section.pseudo.protocol = "webtransport";
  section.fields.append("origin", "null");
  return section;
}

}  // namespace vorn::webtransport
