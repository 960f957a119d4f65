// A room's connect cycle: attempts spaced by the room's backoff until one
// opens a session, the cycle gives up, or the application closes or drops
// the room. A thin driver of ConnectPolicy's steps on the pool's thread.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_lib/connect/policy.hpp"
#include "client_lib/gateway.hpp"
#include "client_lib/pool/connection_pool.hpp"
#include "client_lib/connect/join_state.hpp"
#include "client_lib/connect/room_error.hpp"
#include "common/result.hpp"

namespace vorn::client {

inline constexpr std::chrono::seconds kSessionOpenLimit{5};

struct ConnectCycle {
  CycleKind kind = CycleKind::InitialJoin;
  std::weak_ptr<JoinState> join;  // the hello; expires with the room
  std::weak_ptr<ConnectionPool> pool;
  std::optional<Gateway> gateway;
  // The user data the hellos of this cycle carry (the filtered copy).
  std::vector<uint8_t> user_data;
  // The delay before the next attempt (the room's backoff, under its lock).
  std::function<std::chrono::steady_clock::duration()> next_delay;
  // Ends when the application closes the room (Requested) or no longer holds
  // it (Abandoned); cancelled when an attempt ends first.
  std::function<asio::awaitable<RoomError>()> interrupted;
  // A failed attempt after which the cycle goes on.
  std::function<void(const ConnectFailure&)> on_retry;
};

// The policy of a new cycle, with the connect options of the hello's
// parameters; nothing when the room is gone.
std::optional<ConnectPolicy> new_connect_policy(const ConnectCycle& cycle);

// Connected, or why the cycle ended: Connect (gave up), Requested, Abandoned.
// `policy` keeps the cycle's counters: a session that then fails to join is
// reported to it (join_timed_out) and the cycle goes on with the same policy.
asio::awaitable<Result<SessionHalves, RoomError>> run_connect_cycle(const ConnectCycle& cycle,
                                                                    ConnectPolicy& policy);

}  // namespace vorn::client
