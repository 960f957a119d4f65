/*
 * Builds and parses the sealed tail of every envelope: a MessagePack unsigned counter, a bin
 * header, AES-GCM ciphertext and tag. seal_payload takes a nonce from the sending key, encrypts
 * into the caller's buffer and records usage. open_payload reparses that tail, rebuilds the nonce
 * from kind and counter, verifies, and only then consults the replay window. The small writers
 * choose the most compact MessagePack form.
 */
#include "crypto/envelope.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "common/datagram.hpp"
#include "common/msgpack_io.hpp"

namespace vorn::crypto::envelope {

namespace {

// Writes the low `n` bytes of `value` most significant first. Example: 0x1234 with n = 2 gives
// 0x12, 0x34.
size_t put_be(std::span<uint8_t> out, size_t pos, uint64_t value, size_t n) {
  for (size_t i = n; i-- > 0;) out[pos++] = static_cast<uint8_t>(value >> (8 * i));
  return pos;
}

// The value behind the 8-, 16- or 32-bit marker of the smallest form that
// holds it.
size_t put_sized(std::span<uint8_t> out, size_t pos, uint32_t value, uint8_t marker8, uint8_t marker16,
                 uint8_t marker32) {
  // Example: 300 exceeds 0xff, so it takes marker16 followed by 0x01 0x2C.
  if (value <= 0xff) {
    out[pos] = marker8;
    return put_be(out, pos + 1, value, 1);
  }
  if (value <= 0xffff) {
    out[pos] = marker16;
    return put_be(out, pos + 1, value, 2);
  }
  out[pos] = marker32;
  return put_be(out, pos + 1, value, 4);
}

// Most compact unsigned form.
size_t put_uint(std::span<uint8_t> out, size_t pos, uint32_t value) {
  // Below 0x80 the value is its own one-byte positive fixint. Example: counter 1 is the byte 0x01,
  // while 200 becomes 0xcc 0xc8.
  if (value < 0x80) {
    out[pos] = static_cast<uint8_t>(value);
    return pos + 1;
  }
  return put_sized(out, pos, value, 0xcc, 0xcd, 0xce);
}

size_t put_bin_header(std::span<uint8_t> out, size_t pos, uint32_t len) {
  return put_sized(out, pos, len, 0xc4, 0xc5, 0xc6);
}

}  // namespace

bool starts_with_magic(std::span<const uint8_t> bytes) {
  // The length is checked first so std::equal never reads past a short input.
  return bytes.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}

Result<size_t, CryptoError> session_prefix_length(std::span<const uint8_t> datagram) {
  const std::optional<size_t> length = datagram::session_prefix_length(datagram);
  if (!length) return failure(CryptoError::Kind::UnexpectedEnd);
  return *length;
}

Result<size_t, CryptoError> copy_unchanged(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.size() < in.size()) return failure(CryptoError::Kind::BufferTooSmall);
  std::copy(in.begin(), in.end(), out.begin());
  return in.size();
}

Result<size_t, CryptoError> seal_payload(SendingKey& key, Kind kind, std::span<const uint8_t> plaintext,
                                         std::span<uint8_t> out, size_t aad_start, size_t pos) {
  // The bin length field holds at most 32 bits, so plaintext plus tag must fit in uint32_t.
  if (plaintext.size() > std::numeric_limits<uint32_t>::max() - kTagSize) {
    return failure(CryptoError::Kind::InvalidFormat);
  }
  const auto sealed_len = static_cast<uint32_t>(plaintext.size() + kTagSize);
  // The counter advances before encryption, so a failed seal still uses up its value and no nonce
  // is ever used twice.
  const std::optional<NextNonce> next = key.next_nonce(kind);
  if (!next) return failure(CryptoError::Kind::CounterExhausted);
  pos = put_uint(out, pos, next->counter);
  pos = put_bin_header(out, pos, sealed_len);
  uint8_t* ciphertext = out.data() + pos;
  // The associated data ends at pos, after the bin header, so the counter and the sealed length
  // are authenticated too. The tag goes right after the ciphertext.
  if (!key.gcm().seal(next->nonce, out.subspan(aad_start, pos - aad_start), plaintext, ciphertext,
                      ciphertext + plaintext.size())) {
    // Only an internal OpenSSL failure gets here; nothing half-written leaves.
    OPENSSL_cleanse(ciphertext, sealed_len);
    return failure(CryptoError::Kind::AuthenticationFailed);
  }
  // Usage is counted only for successful seals, tag bytes included.
  key.record_usage(sealed_len);
  return pos + sealed_len;
}

Result<size_t, CryptoError> open_payload(Gcm& gcm, Kind kind, ReplayWindow* window,
                                         std::span<const uint8_t> in, size_t aad_start, size_t pos,
                                         std::span<uint8_t> out) {
  msgpack_io::Reader reader(in.subspan(pos));
  // Counters above uint32_t fail as a read error, since nonces hold only 32 bits.
  auto counter = reader.read_uint(std::numeric_limits<uint32_t>::max());
  if (!counter) return fail(from_read_error(counter.error()));
  auto sealed = reader.read_bin();
  if (!sealed) return fail(from_read_error(sealed.error()));
  // The bin must hold at least a tag and be the last value, so no trailing bytes escape
  // authentication.
  if (sealed->size() < kTagSize || reader.remaining() != 0) {
    return failure(CryptoError::Kind::InvalidFormat);
  }
  // The reader ends after the bin data. Example: pos 9, a 1-byte counter, a bin8 header and 20
  // sealed bytes leave position 23, so the ciphertext starts at 9 + 23 - 20 = 12.
  const size_t ciphertext_at = pos + reader.position() - sealed->size();
  const size_t plain_len = sealed->size() - kTagSize;
  if (out.size() < plain_len) return failure(CryptoError::Kind::BufferTooSmall);
  const auto c = static_cast<uint32_t>(*counter);
  // The nonce comes from the kind too, so a payload sealed as another kind fails authentication.
  const Nonce nonce = make_nonce(kind, c);
  const std::span<const uint8_t, kTagSize> tag(sealed->data() + plain_len, kTagSize);
  if (!gcm.open(nonce, in.subspan(aad_start, ciphertext_at - aad_start), sealed->first(plain_len), tag,
                out.data())) {
    return failure(CryptoError::Kind::AuthenticationFailed);
  }
  // The replay test runs only after authentication, so forged counters never reach the window.
  if (window != nullptr && window->reject(c)) {
    OPENSSL_cleanse(out.data(), plain_len);
    return failure(CryptoError::Kind::Replayed);
  }
  return plain_len;
}

}  // namespace vorn::crypto::envelope
