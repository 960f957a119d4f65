// Opening received messages, user data and voice datagrams with the peer
// records of the receiving side. The output buffer needs the input's length;
// the result is the number of bytes written. On an error nothing that was
// decrypted is left in the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/position.hpp"
#include "common/result.hpp"
#include "crypto/error.hpp"
#include "crypto/peer_records.hpp"

namespace vorn::crypto {

// Messages from peer 0 (the service) pass unchanged. A sealed message needs
// the sender's record established; a plain one needs it unencrypted.
Result<size_t, CryptoError> open_message(PeerRecords& peers, PeerId sender, std::span<const uint8_t> in,
                                         std::span<uint8_t> out);

// Also decides the sender's record: plain data makes it unencrypted; an
// envelope makes it established when it authenticates (and passes the replay
// test) under the own master key, mismatched otherwise, except where that
// would let the relaying server steer the record (PeerRecords::receive_user_data).
Result<size_t, CryptoError> open_user_data(PeerRecords& peers, PeerId sender,
                                           std::span<const uint8_t> in, std::span<uint8_t> out);

// `in` includes the session prefix, which is copied and not authenticated.
// Kinds 0 and 2 pass unchanged; a plain datagram passes only while the own
// master key is absent.
Result<size_t, CryptoError> open_datagram(PeerRecords& peers, PeerId sender, std::span<const uint8_t> in,
                                          std::span<uint8_t> out);

// Where a datagram's session prefix and header end, as a reader of the
// whole datagram found them (the header being the two values after the kind
// byte), so that opening does not read them again.
struct DatagramLayout {
  size_t prefix_length = 1;
  size_t header_end = 0;
};
// `open_datagram` of a datagram whose layout is known; `layout` must
// describe `in` (prefix_length < header_end <= in.size()).
Result<size_t, CryptoError> open_datagram(PeerRecords& peers, PeerId sender, std::span<const uint8_t> in,
                                          DatagramLayout layout, std::span<uint8_t> out);

// The same, into a new buffer.
Result<std::vector<uint8_t>, CryptoError> open_message(PeerRecords& peers, PeerId sender,
                                                       std::span<const uint8_t> in);
Result<std::vector<uint8_t>, CryptoError> open_user_data(PeerRecords& peers, PeerId sender,
                                                         std::span<const uint8_t> in);
Result<std::vector<uint8_t>, CryptoError> open_datagram(PeerRecords& peers, PeerId sender,
                                                        std::span<const uint8_t> in);
Result<std::vector<uint8_t>, CryptoError> open_datagram(PeerRecords& peers, PeerId sender,
                                                        std::span<const uint8_t> in, DatagramLayout layout);

}  // namespace vorn::crypto
