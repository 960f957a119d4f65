/*
 * Keeps per-salt memory keyed by the SHA-256 digest of the salt: a map of peer salts, each with an
 * optional owner, per-kind high-water marks and a last-use stamp, plus a deque of own salts.
 * Writes (claim, raise_high_water) go through entry(), which creates the entry, stamps it and
 * evicts one first when the map is full. Reads (may_use, high_water) never create or stamp an
 * entry. Releasing only clears owners, so a released salt keeps its marks.
 */
#include "crypto/salt_registry.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace vorn::crypto {

SaltId salt_id(std::span<const uint8_t> salt) {
  SaltId id{};
  unsigned int len = 0;
  // Both the return code and the written length are checked, so a short digest never becomes an
  // id.
  if (EVP_Digest(salt.data(), salt.size(), id.data(), &len, EVP_sha256(), nullptr) != 1 || len != id.size()) {
    throw std::bad_alloc();  // SHA-256 fails only when libcrypto cannot allocate
  }
  return id;
}

size_t SaltRegistry::IdHash::operator()(const SaltId& id) const {
  size_t h = 0;
  std::memcpy(&h, id.data(), sizeof(h));  // a digest: any eight bytes are uniform
  return h;
}

void SaltRegistry::add_own(const SaltId& id) {
  // A repeated own salt keeps its place, so the deque drops own salts in the order they were first
  // added.
  if (std::find(own_.begin(), own_.end(), id) != own_.end()) return;
  if (own_.size() == kMaxOwnSalts) own_.pop_front();
  own_.push_back(id);
}

bool SaltRegistry::may_use(const SaltId& id, PeerId peer) const {
  // Own salts are refused before ownership is looked at; an unknown salt, or one without an owner,
  // is open to any peer.
  if (std::find(own_.begin(), own_.end(), id) != own_.end()) return false;
  auto it = peers_.find(id);
  return it == peers_.end() || !it->second.owner || *it->second.owner == peer;
}

// Overwrites any owner, so the callers ask may_use first; as a write it may evict another salt.
void SaltRegistry::claim(const SaltId& id, PeerId peer) { entry(id).owner = peer; }

std::vector<SaltId> SaltRegistry::release(PeerId peer) {
  std::vector<SaltId> released;
  for (auto& [id, e] : peers_) {
    // Only the owner is cleared; the entry and its marks stay, and the returned ids let the caller
    // retry records refused those salts.
    if (e.owner == peer) {
      e.owner.reset();
      released.push_back(id);
    }
  }
  return released;
}

void SaltRegistry::release_all() {
  for (auto& [id, e] : peers_) e.owner.reset();
}

HighWater SaltRegistry::high_water(const SaltId& id) const {
  auto it = peers_.find(id);
  // Creates nothing, so a salt never seen, or one already evicted, reads as all zeros.
  return it == peers_.end() ? HighWater{} : it->second.high;
}

void SaltRegistry::raise_high_water(const SaltId& id, const HighWater& marks) {
  Entry& e = entry(id);
  // Kind by kind, so marks never go down: stored {5, 9, 0} raised by {7, 3, 0} becomes {7, 9, 0}.
  for (size_t k = 0; k < marks.size(); ++k) e.high[k] = std::max(e.high[k], marks[k]);
}

SaltRegistry::Entry& SaltRegistry::entry(const SaltId& id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) {
    if (peers_.size() >= kMaxPeerSalts) evict_one();
    it = peers_.emplace(id, Entry{}).first;
  }
  // Pre-incremented, so the first stamp is 1 and a later access always carries a larger stamp.
  it->second.last_use = ++clock_;
  return it->second;
}

void SaltRegistry::evict_one() {
  // The least recently used salt that no present peer holds; only when every
  // salt has an owner, the least recently used of all.
  auto victim = peers_.end();
  bool victim_owned = true;
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    const bool owned = it->second.owner.has_value();
    // With A(owned, use 2), B(free, use 8), C(free, use 4): A is taken first, B replaces it as the
    // first free entry, C replaces B as older, so C goes.
    if (victim == peers_.end() || (victim_owned && !owned) ||
        (owned == victim_owned && it->second.last_use < victim->second.last_use)) {
      victim = it;
      victim_owned = owned;
    }
  }
  if (victim != peers_.end()) peers_.erase(victim);
}

}  // namespace vorn::crypto
