/*
 * Keeps the room's roster, a map from peer id to user data, up to date from room events. apply
 * accepts only an event that is a map of exactly one name to a field map. It reads the id and user
 * data through the two local helpers and then files or erases an entry. Every public member takes
 * lock_, and file expects its caller to hold it already. snapshot copies the map, so callers get
 * ascending peer ids without holding the lock.
 */
#include "client_lib/room/roster.hpp"

#include <limits>
#include <string_view>

#include "common/log.hpp"

namespace vorn::client {

namespace {

using msgpack_value::Map;
using msgpack_value::Value;

// Linear scan that returns the first entry whose key has a text form equal to name; keys without
// text are skipped, and nullptr means no such field.
const Value* field(const Map& fields, std::string_view name) {
  for (const auto& entry : fields) {
    if (const std::string* key = entry.key.text(); key != nullptr && *key == name) return &entry.value;
  }
  return nullptr;
}

bool peer_id(const Map& fields, PeerId& out) {
  const Value* id = field(fields, "peer_id");
  uint64_t value = 0;
  // The bound is PeerId's maximum, so an id that does not fit is refused rather than truncated; a
  // missing or refused id makes the caller ignore the event.
  if (id == nullptr || !id->as_uint(std::numeric_limits<PeerId>::max(), value)) return false;
  out = static_cast<PeerId>(value);
  return true;
}

}  // namespace

void Roster::apply(const Value& event) {
  const auto* outer = event.get<Map>();
  // Anything other than a one-entry map is not an event here and changes nothing.
  if (outer == nullptr || outer->size() != 1) return;
  const std::string* name = outer->front().key.text();
  const auto* fields = outer->front().value.get<Map>();
  if (name == nullptr || fields == nullptr) return;
  std::lock_guard guard(lock_);
  PeerId peer = 0;
  if (*name == "Joined") {
    // A new session starts with nobody known, so peers from the previous session cannot linger.
    peers_.clear();
  } else if (*name == "PeerJoined") {
    if (!peer_id(*fields, peer)) return;
    const Value* user_data = field(*fields, "user_data");
    // A join without user data still files the peer, with nil.
    file(peer, user_data != nullptr ? *user_data : Value());
  } else if (*name == "PeerChanged") {
    if (!peer_id(*fields, peer)) return;
    const Value* user_data = field(*fields, "user_data");
    // A change without user data keeps what is filed, but it files nil for a peer not yet known.
    if (user_data != nullptr) {
      file(peer, *user_data);
    } else if (!peers_.contains(peer)) {
      file(peer, Value());
    }
  } else if (*name == "PeerLeft") {
    if (peer_id(*fields, peer)) peers_.erase(peer);
  }
}

void Roster::set_user_data(PeerId peer, Value user_data) {
  std::lock_guard guard(lock_);
  if (auto found = peers_.find(peer); found != peers_.end()) found->second = std::move(user_data);
}

void Roster::file(PeerId peer, Value user_data) {
  auto found = peers_.find(peer);
  if (found != peers_.end()) {
    found->second = std::move(user_data);
  } else if (peers_.size() < kMaxPeers) {
    peers_.emplace(peer, std::move(user_data));
  } else {
    log::debug("vorn::room", "peer {} not filed: the roster holds {} peers already", peer, kMaxPeers);
  }
}

void Roster::clear() {
  std::lock_guard guard(lock_);
  peers_.clear();
}

bool Roster::contains(PeerId peer) const {
  std::lock_guard guard(lock_);
  return peers_.contains(peer);
}

std::vector<std::pair<PeerId, Value>> Roster::snapshot() const {
  std::lock_guard guard(lock_);
  return {peers_.begin(), peers_.end()};
}

}  // namespace vorn::client
