/*
 * Seals each of three payload kinds into its envelope. Each span form checks its input and the
 * output bound, writes the unencrypted lead bytes, then leaves the counter, bin header, ciphertext
 * and tag to envelope::seal_payload. A null key copies the input unchanged. Datagrams first have
 * their session prefix and header checked, so only well-formed headers stay in clear. The vector
 * forms allocate the bound and run the span form into it.
 */
#include "crypto/encryption.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/msgpack_io.hpp"
#include "crypto/envelope.hpp"

namespace vorn::crypto {

namespace {

using msgpack_io::Reader;

// Copies `bytes` to out[pos..] and returns the position after them; the caller has already checked
// the output against the bound.
size_t put(std::span<uint8_t> out, size_t pos, std::span<const uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(pos));
  return pos + bytes.size();
}

// Fixed pieces (magic, datagram lead, salt): a copy of known size, no call.
template <size_t N>
size_t put(std::span<uint8_t> out, size_t pos, std::span<const uint8_t, N> bytes) {
  std::memcpy(out.data() + pos, bytes.data(), N);
  return pos + N;
}

// Evaluates one read and, on error, returns it mapped by from_read_error; the value read is
// discarded, so the macro only suits reads done to advance the reader.
#define VORN_TRY_HEADER(expr)                           \
  do {                                                  \
    auto read_ = (expr);                                \
    if (!read_) return fail(from_read_error(read_.error())); \
  } while (0)

// The header that kinds 3..127 must carry to be sealed: an unsigned peer ID,
// then an array of arrays of at most 4 integers.
Result<void, CryptoError> check_media_header(Reader& reader) {
  // The maximum of uint64_t accepts any unsigned value of any width as the peer ID.
  VORN_TRY_HEADER(reader.read_uint(std::numeric_limits<uint64_t>::max()));
  auto count = reader.read_array_len();
  if (!count) return fail(from_read_error(count.error()));
  for (uint32_t p = 0; p < *count; ++p) {
    auto len = reader.read_array_len();
    if (!len) return fail(from_read_error(len.error()));
    // More than 4 elements in an inner array makes the header malformed, whatever their types.
    if (*len > 4) return failure(CryptoError::Kind::InvalidFormat);
    for (uint32_t i = 0; i < *len; ++i) VORN_TRY_HEADER(reader.read_any_int());
  }
  return {};
}

}  // namespace

Result<size_t, CryptoError> seal_message(SendingKey* key, std::span<const uint8_t> message,
                                         std::span<uint8_t> out) {
  // Encryption off: the output holds the message as it is.
  if (key == nullptr) return envelope::copy_unchanged(message, out);
  if (out.size() < sealed_message_bound(message.size())) {
    return failure(CryptoError::Kind::BufferTooSmall);
  }
  // The associated data starts at 0, so the magic and array byte are authenticated with the
  // counter and bin header.
  size_t pos = put(out, 0, std::span(envelope::kMagic));
  out[pos++] = envelope::kMessageArray;
  return envelope::seal_payload(*key, Kind::Message, message, out, 0, pos);
}

Result<size_t, CryptoError> seal_user_data(SendingKey* key, std::span<const uint8_t> user_data,
                                           std::span<uint8_t> out) {
  if (key == nullptr) return envelope::copy_unchanged(user_data, out);
  if (out.size() < sealed_user_data_bound(user_data.size())) {
    return failure(CryptoError::Kind::BufferTooSmall);
  }
  size_t pos = put(out, 0, std::span(envelope::kMagic));
  out[pos++] = envelope::kUserDataArray;
  // A bin8 header with length kSaltSize (32 fits one byte) frames the salt, so the receiver can
  // derive this sender's key from it.
  out[pos++] = 0xc4;
  out[pos++] = static_cast<uint8_t>(kSaltSize);
  pos = put(out, pos, key->salt());
  return envelope::seal_payload(*key, Kind::UserData, user_data, out, 0, pos);
}

Result<size_t, CryptoError> seal_datagram(SendingKey* key, std::span<const uint8_t> datagram,
                                          std::span<uint8_t> out) {
  if (key == nullptr) return envelope::copy_unchanged(datagram, out);
  // Fails with "unexpected end of data" when the datagram is shorter than its prefix claims.
  auto prefix_len = envelope::session_prefix_length(datagram);
  if (!prefix_len) return fail(prefix_len.error());
  const std::span<const uint8_t> body = datagram.subspan(*prefix_len);
  // A kind byte must be a positive fixint below 0x80; an empty body is malformed as well.
  if (body.empty() || body[0] >= 0x80) return failure(CryptoError::Kind::InvalidFormat);
  const uint8_t kind = body[0];
  if (envelope::passes_unsealed(kind)) return envelope::copy_unchanged(datagram, out);

  Reader reader(body.subspan(1));
  // Kind 1 carries two header values of any type, which are skipped without checks; every other
  // kind here must carry the media header.
  if (kind == 1) {
    VORN_TRY_HEADER(reader.skip_value());
    VORN_TRY_HEADER(reader.skip_value());
  } else {
    auto checked = check_media_header(reader);
    if (!checked) return fail(checked.error());
  }
  // The size is checked only after the header, so a malformed datagram reports its format error
  // even into a small buffer.
  if (out.size() < sealed_datagram_bound(datagram.size())) {
    return failure(CryptoError::Kind::BufferTooSmall);
  }
  // Reader positions count from after the kind byte. Example: a 1-byte prefix, kind 1 and a 3-byte
  // header give 1 + 1 + 3 = 5.
  const size_t header_end = *prefix_len + 1 + reader.position();
  size_t pos = put(out, 0, datagram.first(header_end));
  pos = put(out, pos, std::span(envelope::kDatagramLead));
  // aad_start is the prefix length, so the prefix stays out of the authenticated data while the
  // kind byte, header and lead are inside it.
  return envelope::seal_payload(*key, Kind::Datagram, datagram.subspan(header_end), out, *prefix_len,
                                pos);
}

Result<std::vector<uint8_t>, CryptoError> seal_message(SendingKey* key, std::span<const uint8_t> message) {
  return envelope::into_vector(sealed_message_bound(message.size()),
                     [&](std::span<uint8_t> out) { return seal_message(key, message, out); });
}

Result<std::vector<uint8_t>, CryptoError> seal_user_data(SendingKey* key,
                                                         std::span<const uint8_t> user_data) {
  return envelope::into_vector(sealed_user_data_bound(user_data.size()),
                     [&](std::span<uint8_t> out) { return seal_user_data(key, user_data, out); });
}

Result<std::vector<uint8_t>, CryptoError> seal_datagram(SendingKey* key, std::span<const uint8_t> datagram) {
  return envelope::into_vector(sealed_datagram_bound(datagram.size()),
                     [&](std::span<uint8_t> out) { return seal_datagram(key, datagram, out); });
}

}  // namespace vorn::crypto
