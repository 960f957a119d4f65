// Pieces shared by sealing and opening: the envelope constants, the session
// prefix, the sealed payload (counter, bin header, ciphertext and tag) that
// ends every envelope, and the pass-through and into-a-vector forms of both
// directions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "crypto/anti_replay.hpp"
#include "crypto/error.hpp"
#include "crypto/key_derivation.hpp"
#include "crypto/kind.hpp"

namespace vorn::crypto::envelope {

// "VORN", format version 1, "Zub".
inline constexpr std::array<uint8_t, 8> kMagic = {0x56, 0x4F, 0x52, 0x4E, 0x01, 0x5A, 0x75, 0x62};
inline constexpr uint8_t kMessageArray = 0x92;
inline constexpr uint8_t kUserDataArray = 0x93;
// Written after a sealed datagram's header: map of 1, key 6, array of 3,
// then 0x564F524E always in the uint32 form.
inline constexpr uint32_t kDatagramMarker = 0x564F524E;
inline constexpr std::array<uint8_t, 8> kDatagramLead = {0x81, 0x06, 0x93, 0xCE, 0x56, 0x4F, 0x52, 0x4E};

bool starts_with_magic(std::span<const uint8_t> bytes);

// Length of the QUIC variable-length integer that starts a datagram (1, 2, 4
// or 8); "unexpected end of data" when the input is shorter than that.
Result<size_t, CryptoError> session_prefix_length(std::span<const uint8_t> datagram);

// Datagram kinds that are never sealed (header-only and socket).
constexpr bool passes_unsealed(uint8_t kind) { return kind == 0 || kind == 2; }

// Data that passes unsealed (or unopened): copied to `out` as it is.
Result<size_t, CryptoError> copy_unchanged(std::span<const uint8_t> in, std::span<uint8_t> out);

// Runs `write` (a seal or open into a span) on a new buffer of `capacity`
// bytes and trims it to what was written.
template <typename Write>
Result<std::vector<uint8_t>, CryptoError> into_vector(size_t capacity, Write&& write) {
  std::vector<uint8_t> out(capacity);
  auto written = write(std::span<uint8_t>(out));
  if (!written) return fail(written.error());
  out.resize(*written);
  return out;
}

// Seals `plaintext` at out[pos..]: counter, bin header, ciphertext and tag,
// authenticating out[aad_start..] up to the ciphertext. Returns the end
// position. The caller has checked that `out` is large enough. Once the
// kind's counter is exhausted it fails before encrypting anything.
Result<size_t, CryptoError> seal_payload(SendingKey& key, Kind kind, std::span<const uint8_t> plaintext,
                                         std::span<uint8_t> out, size_t aad_start, size_t pos);

// Opens the sealed payload at in[pos..], which must run to the end of `in`,
// authenticating in[aad_start..] up to the ciphertext, then (with a window)
// runs the replay test. Writes the plaintext to `out` (at least
// in.size() - pos bytes) and returns its length. On any failure nothing
// decrypted is left in `out`, and the window is unchanged.
Result<size_t, CryptoError> open_payload(Gcm& gcm, Kind kind, ReplayWindow* window,
                                         std::span<const uint8_t> in, size_t aad_start, size_t pos,
                                         std::span<uint8_t> out);

}  // namespace vorn::crypto::envelope
