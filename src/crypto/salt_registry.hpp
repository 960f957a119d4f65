// What the receiving side remembers per sender salt, apart from the peer
// records: which peer showed the salt first, and the highest counter accepted
// under it per kind. Peer records come and go (a peer leaves, the connection
// status changes, the own password changes); this memory stays, so a salt
// that comes back resumes at its high-water marks instead of fresh replay
// windows. It also holds the own salts, which no peer may use.
//
// Bounded: at most kMaxPeerSalts peer salts (the least recently used one
// without an owner goes first) and the kMaxOwnSalts newest own salts. Only
// salts whose envelope authenticated under the own master key get here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/position.hpp"
#include "crypto/anti_replay.hpp"

namespace vorn::crypto {

// A salt of any length stands for itself by its SHA-256 digest, so that every
// entry has the same small size.
using SaltId = std::array<uint8_t, 32>;
SaltId salt_id(std::span<const uint8_t> salt);

class SaltRegistry {
 public:
  static constexpr size_t kMaxPeerSalts = 1024;
  static constexpr size_t kMaxOwnSalts = 64;

  void add_own(const SaltId& id);

  // False for an own salt and for a salt that another peer showed first.
  bool may_use(const SaltId& id, PeerId peer) const;
  // The salt is `peer`'s from now on (until released); no-op when it already is.
  void claim(const SaltId& id, PeerId peer);
  // Every salt `peer` showed first becomes free again; returns them.
  std::vector<SaltId> release(PeerId peer);
  void release_all();

  // Zero for a salt never seen.
  HighWater high_water(const SaltId& id) const;
  // Raises the stored marks to at least `marks`, kind by kind.
  void raise_high_water(const SaltId& id, const HighWater& marks);

  size_t peer_salt_count() const { return peers_.size(); }

 private:
  struct Entry {
    std::optional<PeerId> owner;
    HighWater high{};
    uint64_t last_use = 0;
  };
  struct IdHash {
    size_t operator()(const SaltId& id) const;
  };

  // The entry of `id`, created (evicting when full) if there is none.
  Entry& entry(const SaltId& id);
  void evict_one();

  std::unordered_map<SaltId, Entry, IdHash> peers_;
  std::deque<SaltId> own_;
  uint64_t clock_ = 0;
};

}  // namespace vorn::crypto
