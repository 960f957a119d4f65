// Peer socket addresses: a peer ID, a port and a reply flag packed into one
// number below 2^53, their bits interleaved so that small peer IDs and ports
// give small numbers.
#pragma once

#include <cstdint>

#include "common/position.hpp"

namespace vorn::client {

inline constexpr uint32_t kMaxSocketPort = 0xFFFFF;  // 20 bits; ports start at 1

struct SocketAddress {
  PeerId peer_id = 0;
  uint32_t port = 0;   // 20 bits
  bool reply = false;  // set on data sent back by the peer that did not open the socket
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

namespace socket_address_detail {

// Moves `count` bits of `value` starting at `from` to `to`.
constexpr uint64_t move_bits(uint64_t value, unsigned from, unsigned count, unsigned to) {
  return ((value >> from) & ((uint64_t{1} << count) - 1)) << to;
}

// (field bit, count, address bit) for the peer ID and the port.
struct Run {
  unsigned field;
  unsigned count;
  unsigned address;
};
inline constexpr Run kPeerRuns[] = {{0, 4, 1}, {4, 4, 8}, {8, 8, 24}, {16, 16, 37}};
inline constexpr Run kPortRuns[] = {{0, 3, 5}, {3, 12, 12}, {15, 5, 32}};

}  // namespace socket_address_detail

// The port is cut to its 20 bits.
constexpr uint64_t pack(const SocketAddress& address) {
  using namespace socket_address_detail;
  uint64_t out = address.reply ? 1 : 0;
  for (const Run& run : kPeerRuns) out |= move_bits(address.peer_id, run.field, run.count, run.address);
  for (const Run& run : kPortRuns) out |= move_bits(address.port, run.field, run.count, run.address);
  return out;
}

// Bits at 53 and above are ignored.
constexpr SocketAddress unpack(uint64_t packed) {
  using namespace socket_address_detail;
  SocketAddress out;
  out.reply = (packed & 1) != 0;
  uint64_t peer = 0;
  uint64_t port = 0;
  for (const Run& run : kPeerRuns) peer |= move_bits(packed, run.address, run.count, run.field);
  for (const Run& run : kPortRuns) port |= move_bits(packed, run.address, run.count, run.field);
  out.peer_id = static_cast<PeerId>(peer);
  out.port = static_cast<uint32_t>(port);
  return out;
}

}  // namespace vorn::client
