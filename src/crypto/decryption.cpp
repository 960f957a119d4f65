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

CryptoError err(CryptoError::Kind kind) { return CryptoError{kind}; }

Result<size_t, CryptoError> pass_unchanged(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.size() < in.size()) return fail(err(CryptoError::Kind::BufferTooSmall));
  std::copy(in.begin(), in.end(), out.begin());
  return in.size();
}

// The array header after the magic must have exactly `count` elements.
Result<size_t, CryptoError> after_array_header(std::span<const uint8_t> in, uint32_t count) {
  Reader reader(in.subspan(envelope::kMagic.size()));
  auto len = reader.read_array_len();
  if (!len) return fail(from_read_error(len.error()));
  if (*len != count) return fail(err(CryptoError::Kind::InvalidFormat));
  return envelope::kMagic.size() + reader.position();
}

// The encrypted datagram form after the header: a map of exactly one entry,
// key 6, an array of exactly 3, the integer 0x564F524E. Returns where the
// counter begins, or nothing when the content is plain.
std::optional<size_t> sealed_datagram_content(Reader& reader) {
  // The form this side writes, compared in one go.
  const auto rest = reader.rest();
  if (rest.size() >= envelope::kDatagramLead.size() &&
      std::equal(envelope::kDatagramLead.begin(), envelope::kDatagramLead.end(), rest.begin())) {
    return envelope::kDatagramLead.size();
  }
  auto entries = reader.read_map_len();
  if (!entries || *entries != 1) return std::nullopt;
  auto key = reader.read_pfix();
  if (!key || *key != 6) return std::nullopt;
  auto elements = reader.read_array_len();
  if (!elements || *elements != 3) return std::nullopt;
  auto marker = reader.read_any_int();
  if (!marker || marker->negative || marker->u != envelope::kDatagramMarker) return std::nullopt;
  return reader.position();
}

template <typename Open>
Result<std::vector<uint8_t>, CryptoError> into_vector(size_t size, Open&& open) {
  std::vector<uint8_t> out(size);
  auto written = open(std::span<uint8_t>(out));
  if (!written) return fail(written.error());
  out.resize(*written);
  return out;
}

}  // namespace

Result<size_t, CryptoError> open_message(PeerRecords& peers, PeerId sender, std::span<const uint8_t> in,
                                         std::span<uint8_t> out) {
  if (sender == 0) return pass_unchanged(in, out);
  PeerRecord* record = peers.find(sender);
  if (!envelope::starts_with_magic(in)) {
    if (record == nullptr || record->state != RecordState::Unencrypted) {
      return fail(err(CryptoError::Kind::MissingPeerKey));
    }
    return pass_unchanged(in, out);
  }
  auto counter_at = after_array_header(in, 2);
  if (!counter_at) return fail(counter_at.error());
  if (record == nullptr || record->state != RecordState::Established || !record->key) {
    return fail(err(CryptoError::Kind::MissingPeerKey));
  }
  ReceivingKey& key = *record->key;
  return envelope::open_payload(key.gcm(), Kind::Message, &key.window(Kind::Message), in, 0,
                                *counter_at, out);
}

Result<size_t, CryptoError> open_user_data(PeerRecords& peers, PeerId sender,
                                           std::span<const uint8_t> in, std::span<uint8_t> out) {
  PeerRecord& record = peers.ensure(sender);
  if (!envelope::starts_with_magic(in)) {
    record.make_unencrypted();
    if (peers.encrypted()) return fail(err(CryptoError::Kind::UnencryptedInEncryptedRoom));
    return pass_unchanged(in, out);
  }
  auto salt_at = after_array_header(in, 3);
  if (!salt_at) return fail(salt_at.error());
  Reader reader(in.subspan(*salt_at));
  auto salt = reader.read_bin();
  if (!salt) return fail(from_read_error(salt.error()));
  if (out.size() < in.size()) return fail(err(CryptoError::Kind::BufferTooSmall));

  KeyingMaterial material;
  material.salt.assign(salt->begin(), salt->end());
  material.envelope.assign(in.begin(), in.end());
  material.counter_pos = *salt_at + reader.position();

  if (!peers.encrypted()) {
    record.make_mismatch(std::move(material));
    return fail(err(CryptoError::Kind::EncryptedInUnencryptedRoom));
  }

  const bool same_salt = record.state == RecordState::Established && record.key && record.material &&
                         record.material->salt == material.salt;
  std::optional<ReceivingKey> fresh;
  if (!same_salt) fresh.emplace(ReceivingKey::derive(*peers.master_key(), material.salt));
  ReceivingKey& key = same_salt ? *record.key : *fresh;

  auto opened = envelope::open_payload(key.gcm(), Kind::UserData, &key.window(Kind::UserData), in, 0,
                                       material.counter_pos, out);
  if (!opened) {
    record.make_mismatch(std::move(material));
    return fail(opened.error());
  }
  if (same_salt) {
    record.material = std::move(material);
  } else {
    record.make_established(std::move(*fresh), std::move(material));
  }
  return *opened;
}

Result<size_t, CryptoError> open_datagram(PeerRecords& peers, PeerId sender, std::span<const uint8_t> in,
                                          std::span<uint8_t> out) {
  auto prefix_len = envelope::session_prefix_length(in);
  if (!prefix_len) return fail(prefix_len.error());
  const std::span<const uint8_t> body = in.subspan(*prefix_len);
  if (body.empty() || body[0] >= 0x80) return fail(err(CryptoError::Kind::InvalidFormat));
  if (envelope::passes_unsealed(body[0])) return pass_unchanged(in, out);

  Reader reader(body.subspan(1));
  for (int value = 0; value < 2; ++value) {
    auto skipped = reader.skip_value();
    if (!skipped) return fail(from_read_error(skipped.error()));
  }
  const size_t header_end = *prefix_len + 1 + reader.position();

  Reader content(in.subspan(header_end));
  const std::optional<size_t> counter_offset = sealed_datagram_content(content);
  if (!counter_offset) {
    if (peers.encrypted()) return fail(err(CryptoError::Kind::UnencryptedInEncryptedRoom));
    return pass_unchanged(in, out);
  }
  PeerRecord* record = peers.find(sender);
  if (record == nullptr || record->state != RecordState::Established || !record->key) {
    return fail(err(CryptoError::Kind::MissingPeerKey));
  }
  if (out.size() < in.size()) return fail(err(CryptoError::Kind::BufferTooSmall));
  std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(header_end), out.begin());
  ReceivingKey& key = *record->key;
  auto opened = envelope::open_payload(key.gcm(), Kind::Datagram, &key.window(Kind::Datagram), in,
                                       *prefix_len, header_end + *counter_offset,
                                       out.subspan(header_end));
  if (!opened) {
    OPENSSL_cleanse(out.data(), header_end);
    return fail(opened.error());
  }
  return header_end + *opened;
}

Result<std::vector<uint8_t>, CryptoError> open_message(PeerRecords& peers, PeerId sender,
                                                       std::span<const uint8_t> in) {
  return into_vector(in.size(), [&](std::span<uint8_t> out) { return open_message(peers, sender, in, out); });
}

Result<std::vector<uint8_t>, CryptoError> open_user_data(PeerRecords& peers, PeerId sender,
                                                         std::span<const uint8_t> in) {
  return into_vector(in.size(),
                     [&](std::span<uint8_t> out) { return open_user_data(peers, sender, in, out); });
}

Result<std::vector<uint8_t>, CryptoError> open_datagram(PeerRecords& peers, PeerId sender,
                                                        std::span<const uint8_t> in) {
  return into_vector(in.size(), [&](std::span<uint8_t> out) { return open_datagram(peers, sender, in, out); });
}

}  // namespace vorn::crypto
