// The other peers of a room as its events show them: peer id to user data
// (the value a "PeerJoined" or "PeerChanged" event delivered, nil when it
// carried none). Kept by the runner from the events it delivers: "Joined"
// starts a session with nobody known, "PeerJoined" and "PeerChanged" file a
// peer's user data, "PeerLeft" removes the peer; emptied when the session
// ends. Read from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "client_lib/room/msgpack_value.hpp"
#include "common/position.hpp"

namespace vorn::client {

class Roster {
 public:
  // More peers than a room holds in practice: what a server announces
  // beyond that is not filed.
  static constexpr size_t kMaxPeers = 65536;

  // One event as the room delivers it (a map of one name to its fields,
  // after the room's rules); events of other names change nothing.
  void apply(const msgpack_value::Value& event);
  // A peer's user data that opened late (a password change); a peer not in
  // the roster stays out.
  void set_user_data(PeerId peer, msgpack_value::Value user_data);
  void clear();

  bool contains(PeerId peer) const;
  // The peers in ascending peer id order.
  std::vector<std::pair<PeerId, msgpack_value::Value>> snapshot() const;

 private:
  void file(PeerId peer, msgpack_value::Value user_data);  // under the lock

  mutable std::mutex lock_;
  std::map<PeerId, msgpack_value::Value> peers_;
};

}  // namespace vorn::client
