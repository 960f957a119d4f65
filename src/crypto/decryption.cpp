/*
 * Opens received messages, user data and datagrams. Input without the magic prefix is copied
 * through unchanged only where the sender's record or the room allows it. For encrypted input the
 * code finds where the counter begins and hands that position to envelope::open_payload, together
 * with the sender's established key and that kind's replay window. User data instead goes to
 * peers.receive_user_data with its salt and the whole envelope. Each function also has a vector
 * form that sizes the output to the input.
 */
#include "crypto/decryption.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "common/msgpack_io.hpp"
#include "crypto/envelope.hpp"

namespace vorn::crypto {

namespace {

using msgpack_io::Reader;

// The array header after the magic must have exactly `count` elements.
Result<size_t, CryptoError> after_array_header(std::span<const uint8_t> in, uint32_t count) {
  // Callers first check starts_with_magic, so the subspan stays in range; the returned offset
  // counts from the start of in.
  Reader reader(in.subspan(envelope::kMagic.size()));
  auto len = reader.read_array_len();
  if (!len) return fail(from_read_error(len.error()));
  if (*len != count) return failure(CryptoError::Kind::InvalidFormat);
  return envelope::kMagic.size() + reader.position();
}

// The encrypted datagram form after the header: a map of exactly one entry,
// key 6, an array of exactly 3, the integer 0x564F524E. Returns where the
// counter begins, or nothing when the content is plain.
std::optional<size_t> sealed_datagram_content(Reader& reader) {
  // The form this side writes, compared in one go.
  const auto rest = reader.rest();
  // The fast path matches the exact bytes this side writes. Other encodings of the same structure
  // are read field by field. Both paths return an offset from the start of the reader's input,
  // which the caller adds to header_end.
  if (rest.size() >= envelope::kDatagramLead.size() &&
      std::equal(envelope::kDatagramLead.begin(), envelope::kDatagramLead.end(), rest.begin())) {
    return envelope::kDatagramLead.size();
  }
  auto entries = reader.read_map_len();
  // A mismatch at any step means the content is plain, not an error.
  if (!entries || *entries != 1) return std::nullopt;
  auto key = reader.read_pfix();
  if (!key || *key != 6) return std::nullopt;
  auto elements = reader.read_array_len();
  if (!elements || *elements != 3) return std::nullopt;
  auto marker = reader.read_any_int();
  if (!marker || marker->negative || marker->u != envelope::kDatagramMarker) return std::nullopt;
  return reader.position();
}

}  // namespace

Result<size_t, CryptoError> open_message(PeerRecords& peers, PeerId sender, std::span<const uint8_t> in,
                                         std::span<uint8_t> out) {
  // Sender 0 is copied through without any peer lookup.
  if (sender == 0) return envelope::copy_unchanged(in, out);
  if (!envelope::starts_with_magic(in)) {
    const PeerRecord* record = peers.find(sender);
    // An unknown sender is treated like one with a key, so a plain message passes only from a
    // record marked Unencrypted.
    if (record == nullptr || record->state != RecordState::Unencrypted) {
      return failure(CryptoError::Kind::MissingPeerKey);
    }
    return envelope::copy_unchanged(in, out);
  }
  auto counter_at = after_array_header(in, 2);
  if (!counter_at) return fail(counter_at.error());
  ReceivingKey* key = peers.established_key(sender);
  if (key == nullptr) return failure(CryptoError::Kind::MissingPeerKey);
  // The 0 stands where the datagram path passes its session prefix length.
  return envelope::open_payload(key->gcm(), Kind::Message, &key->window(Kind::Message), in, 0, *counter_at, out);
}

Result<size_t, CryptoError> open_user_data(PeerRecords& peers, PeerId sender,
                                           std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (!envelope::starts_with_magic(in)) {
    // The plain receipt is reported before the room check, so it is recorded even when the call
    // then fails.
    peers.receive_plain_user_data(sender);
    if (peers.encrypted()) return failure(CryptoError::Kind::UnencryptedInEncryptedRoom);
    return envelope::copy_unchanged(in, out);
  }
  auto salt_at = after_array_header(in, 3);
  if (!salt_at) return fail(salt_at.error());
  Reader reader(in.subspan(*salt_at));
  auto salt = reader.read_bin();
  if (!salt) return fail(from_read_error(salt.error()));
  if (out.size() < in.size()) return failure(CryptoError::Kind::BufferTooSmall);

  KeyingMaterial material;
  material.salt.assign(salt->begin(), salt->end());
  material.salt_id = salt_id(*salt);
  material.envelope.assign(in.begin(), in.end());
  // The counter position is absolute in the envelope: with salt_at 5 and a bin of 1 header byte
  // plus 16 salt bytes, it is 22.
  material.counter_pos = *salt_at + reader.position();
  return peers.receive_user_data(sender, std::move(material), out);
}

Result<size_t, CryptoError> open_datagram(PeerRecords& peers, PeerId sender, std::span<const uint8_t> in,
                                          std::span<uint8_t> out) {
  auto prefix_len = envelope::session_prefix_length(in);
  if (!prefix_len) return fail(prefix_len.error());
  const std::span<const uint8_t> body = in.subspan(*prefix_len);
  // The first body byte must be a msgpack positive fixint; its value decides whether the datagram
  // passes unsealed.
  if (body.empty() || body[0] >= 0x80) return failure(CryptoError::Kind::InvalidFormat);
  if (envelope::passes_unsealed(body[0])) return envelope::copy_unchanged(in, out);

  Reader reader(body.subspan(1));
  for (int value = 0; value < 2; ++value) {
    auto skipped = reader.skip_value();
    if (!skipped) return fail(from_read_error(skipped.error()));
  }
  // Two values follow the fixint. With a 2-byte prefix and values taking 3 bytes, header_end is 2
  // + 1 + 3 = 6.
  return open_datagram(peers, sender, in, DatagramLayout{*prefix_len, *prefix_len + 1 + reader.position()}, out);
}

Result<size_t, CryptoError> open_datagram(PeerRecords& peers, PeerId sender, std::span<const uint8_t> in,
                                          DatagramLayout layout, std::span<uint8_t> out) {
  const size_t header_end = layout.header_end;
  // A caller-given layout is checked the same way: the header must extend past the prefix, fit in
  // the input and start with a fixint.
  if (layout.prefix_length >= header_end || header_end > in.size() || in[layout.prefix_length] >= 0x80) {
    return failure(CryptoError::Kind::InvalidFormat);
  }
  if (envelope::passes_unsealed(in[layout.prefix_length])) return envelope::copy_unchanged(in, out);

  Reader content(in.subspan(header_end));
  const std::optional<size_t> counter_offset = sealed_datagram_content(content);
  // Content without the sealed marker is accepted as plain only when the room is not encrypted.
  if (!counter_offset) {
    if (peers.encrypted()) return failure(CryptoError::Kind::UnencryptedInEncryptedRoom);
    return envelope::copy_unchanged(in, out);
  }
  ReceivingKey* key = peers.established_key(sender);
  if (key == nullptr) return failure(CryptoError::Kind::MissingPeerKey);
  if (out.size() < in.size()) return failure(CryptoError::Kind::BufferTooSmall);
  // The header is copied in clear, and the payload is decrypted into the space after it.
  std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(header_end), out.begin());
  auto opened = envelope::open_payload(key->gcm(), Kind::Datagram, &key->window(Kind::Datagram), in,
                                       layout.prefix_length, header_end + *counter_offset,
                                       out.subspan(header_end));
  if (!opened) {
    // The clear header copy is wiped when opening fails.
    OPENSSL_cleanse(out.data(), header_end);
    return fail(opened.error());
  }
  return header_end + *opened;
}

Result<std::vector<uint8_t>, CryptoError> open_message(PeerRecords& peers, PeerId sender,
                                                       std::span<const uint8_t> in) {
  // The output is sized to the input, which open_message requires for the copy and decryption
  // paths.
  return envelope::into_vector(in.size(), [&](std::span<uint8_t> out) { return open_message(peers, sender, in, out); });
}

Result<std::vector<uint8_t>, CryptoError> open_user_data(PeerRecords& peers, PeerId sender,
                                                         std::span<const uint8_t> in) {
  return envelope::into_vector(in.size(),
                     [&](std::span<uint8_t> out) { return open_user_data(peers, sender, in, out); });
}

Result<std::vector<uint8_t>, CryptoError> open_datagram(PeerRecords& peers, PeerId sender,
                                                        std::span<const uint8_t> in) {
  return envelope::into_vector(in.size(), [&](std::span<uint8_t> out) { return open_datagram(peers, sender, in, out); });
}

Result<std::vector<uint8_t>, CryptoError> open_datagram(PeerRecords& peers, PeerId sender,
                                                        std::span<const uint8_t> in, DatagramLayout layout) {
  return envelope::into_vector(in.size(),
                               [&](std::span<uint8_t> out) { return open_datagram(peers, sender, in, layout, out); });
}

}  // namespace vorn::crypto
